// The cross-platform stub check: which kind of client a job's stubs come from, decided once per
// job from the initial data, the restore task and the client directory of the settings.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "controller_test_support.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/unix/companion.h"

namespace {

// This client (id 1, the destination) runs operating system 1000, which no rule names; the
// client directory holds one source of each kind.
const char kClients[] =
    "[Client:samebox]\nId=3\nOperatingSystemId=1000\n"
    "[Client:unix30]\nId=101\nOperatingSystemId=30\n"
    "[Client:unix6]\nId=102\nOperatingSystemId=6\n"
    "[Client:unix207]\nId=103\nOperatingSystemId=207\n"
    "[Client:bluearc]\nId=104\nOperatingSystemId=29\n"
    "[Client:nas16]\nId=105\nOperatingSystemId=16\n"
    "[Client:dmnas]\nId=106\nOperatingSystemId=17\n"
    "[Client:celerra]\nId=107\nOperatingSystemId=17\nCeleraCIFSPath=/cifs/share\n"
    "[Client:filer]\nId=108\nOperatingSystemId=5\nNAS=1\n"
    "[Client:windows]\nId=109\nOperatingSystemId=5\n"
    "[Client:unix31]\nId=110\nOperatingSystemId=31\n"
    "[Client:noos]\nId=111\n";

// The kClients directory has no section with this id; the destination's operating system 1000
// comes from the second argument that Configure passes to WriteSettings. A source with the same id
// is a same-machine restore and ends the check early.
constexpr uint64_t kDest = 1;
constexpr uint64_t kJobId = 4711;

// Each Configure call writes both inputs of the decision anew, the restore task file and the
// settings that point to it, so one test can change the configuration while a controller object is
// alive.
class StubCheckTest : public fsrtest::ControllerTestBase {
protected:
    // `fsAgent`: lines of section FileSystemAgent; `taskSource`: the restore task's source client
    // id (0 = the task does not say).
    void Configure(const std::string& fsAgent, uint64_t taskSource)
    {
        const std::string taskFile = dir_ + "/task.ini";
        std::ofstream task(taskFile);
        task << "[rst]\n";
        // For 0 the key is left out altogether rather than written as 0, which gives the "restore
        // task without a source" row a section with no source in it.
        if (taskSource)
            task << "SourceClientId=" << taskSource << "\n";
        // Closing flushes the buffered text, so the task file is complete before the settings name
        // it.
        task.close();
        // The fsAgent lines must directly follow the section header, and the newline after them
        // keeps the first client header on a line of its own.
        WriteSettings(std::string("[FileSystemAgent]\n") + fsAgent + "\n" + kClients,
                      "OperatingSystemId=1000\nTaskOptionsFile=" + taskFile);
    }
};

TEST_F(StubCheckTest, SourceKindDecidesTheStubType)
{
    struct Case {
        const char* name;
        const char* fsAgent;
        bool hasInitV2;
        // 0 means that the source has to come from the restore task, which happens only if
        // hasInitData is set as well.
        uint64_t source;  // word 0 of the version-2 initial data
        bool hasInitData;
        // The row without initial data sets 101 here, a Unix client, yet expects type 0: the
        // task's source must not be used in that case.
        uint64_t taskSource;
        bool check;
        // 0 goes with every row whose check is false; a check that is done gives a non-zero type.
        int stubType;
        const char* line;
    };
    // Rows that end the check early come first, then the source kinds, then the failed lookups.
    // Some neighbours differ in one input only: clients 106 and 107 both run system 17, but the
    // CIFS path turns type 4 into 3; clients 108 and 109 both run system 5, but NAS=1 gives 4
    // instead of 1.
    const Case cases[] = {
        {"disabled by the setting", "nDisableCrossPlatformStubRestoreCheck=1", true, 101, true, 0, false, 0,
         "Cross platform stub check is disabled via regkey"},
        {"setting at 0 does not disable", "nDisableCrossPlatformStubRestoreCheck=0", true, 101, true, 0, true, 6,
         "Source client is Unix"},
        {"no version-2 initial data", "", false, 0, true, 0, false, 0,
         "Cross platform stub check is disabled. No restore init data v2 found"},
        {"source 0 without initial data", "", true, 0, false, 101, false, 0,
         "Cross platform stub check is disabled. No restore init data found"},
        {"source 0 taken from the restore task", "", true, 0, true, 104, true, 4,
         "Source Client Id=[104], Destination Client Id=[1], SrcOSID=[29], DestOSID=[1000]"},
        {"same machine", "", true, kDest, true, 0, false, 0,
         "Same machine restore. Cross platform stub check will not be done"},
        {"same operating system", "", true, 3, true, 0, false, 0,
         "Source and Destination os id 1000 is same. Stub conversion check will not be done"},
        {"30 is Unix", "", true, 101, true, 0, true, 6, "Source client is Unix"},
        {"first Unix id", "", true, 102, true, 0, true, 6, "Source client is Unix"},
        {"last Unix id", "", true, 103, true, 0, true, 6, "Source client is Unix"},
        {"29 is Bluearc", "", true, 104, true, 0, true, 4, "Source client is Bluearc"},
        {"16 is NAS", "", true, 105, true, 0, true, 4, "Source client is NAS"},
        {"17 without a CIFS path", "", true, 106, true, 0, true, 4, "Source client is Celerra DMNas"},
        {"17 with a CIFS path", "", true, 107, true, 0, true, 3, "Source client is Celerra"},
        {"other id of a NAS client", "", true, 108, true, 0, true, 4, "Source client is NAS"},
        {"other id, not NAS", "", true, 109, true, 0, true, 1, "Source client is Windows"},
        {"31 is not in the Unix list", "", true, 110, true, 0, true, 1, "Source client is Windows"},
        // A failed lookup of the source's operating system decides nothing (not Windows).
        {"source not in the directory", "", true, 999, true, 0, false, 0,
         "Operating system of source client 999 is not known. Cross platform stub check will not be done"},
        {"source without an operating system", "", true, 111, true, 0, false, 0,
         "Operating system of source client 111 is not known"},
        {"restore task without a source", "", true, 0, true, 0, false, 0,
         "Operating system of source client 0 is not known"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Configure(c.fsAgent, c.taskSource);
        // Lines left by an earlier row would falsify the log checks: client 110 logs "Source
        // client is Windows", which the next row, client 999, must not find.
        log_->clear();
        // A new object is needed for each row, because a controller keeps its first decision.
        FclRestore ctl;
        if (c.hasInitData) {
            ctl.initData = new FSRInitData();
            ctl.initData->jobId = kJobId;
        }
        if (c.hasInitV2) {
            ctl.initDataVer2 = new FSRInitDataVer2();
            ctl.initDataVer2->srcClientId = c.source;
            ctl.initDataVer2->destClientId = kDest;
        }
        // The initial data was set after construction, so this first query has to trigger the
        // decision itself; the next one reads the same result.
        EXPECT_EQ(ctl.GetSourceStubType(), c.stubType);
        EXPECT_EQ(ctl.IsDoCrossPlatformStubCheck(), c.check);
        EXPECT_TRUE(log_->has(c.line)) << c.line;
        // A check that is not done must not fall through to the Windows default either, which the
        // type alone would not show in the log.
        if (!c.check) {
            EXPECT_FALSE(log_->has("Source client is Windows"));
        }
    }
}

TEST_F(StubCheckTest, DecidedOnceAndAStoredTypeStays)
{
    Configure("", 0);
    FclRestore ctl;
    ctl.initData = new FSRInitData();
    ctl.initDataVer2 = new FSRInitDataVer2();
    ctl.initDataVer2->srcClientId = 109;
    ctl.initDataVer2->destClientId = kDest;
    EXPECT_EQ(ctl.GetSourceStubType(), STUB_TYPE_WINDOWS);

    // The Windows-file object may store its own finding; the decision does not run again.
    ctl.SetSourceStubType(STUB_TYPE_WINDOWS_ALT);
    // If the decision ran again, this setting would give type 0 and no check, as in the first row
    // of the table above.
    Configure("nDisableCrossPlatformStubRestoreCheck=1", 0);
    EXPECT_EQ(ctl.GetSourceStubType(), STUB_TYPE_WINDOWS_ALT);
    EXPECT_TRUE(ctl.IsDoCrossPlatformStubCheck());
    // Three queries have been made by now, but the source kind was logged only by the first.
    EXPECT_EQ(log_->count("Source client is Windows"), 1);
    EXPECT_FALSE(log_->has("disabled via regkey"));

    // An ACL-only restore writes no data, so no stub is converted.
    ctl.unixCompanion->m_bDontRestoreData = true;
    // The flag is set after the decision and still turns the answer from true to false, so it is
    // looked at on each query and is not part of the stored result.
    EXPECT_FALSE(ctl.IsDoCrossPlatformStubCheck());
    // Only the answer about the check changes; the stored type is left as it was.
    EXPECT_EQ(ctl.GetSourceStubType(), STUB_TYPE_WINDOWS_ALT);
}

}  // namespace
