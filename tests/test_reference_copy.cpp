// Reference-copy restores: paths below a client's GUID are restored below the client's name.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "controller_test_support.h"
#include "pipeline_test_support.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/unix/companion.h"
#include "tests/wait_for.h"

namespace {

// Each test gets a new controller over the same client settings, so GUIDs remembered by one test's
// companion cannot change the answers another test sees.
class ReferenceCopy : public fsrtest::ControllerTestBase {
protected:
    void SetUp() override
    {
        ControllerTestBase::SetUp();
        // The clients fall into two groups. c1 and climber are found by their Guid and differ in
        // whether the ShortName can stand as a path component; the two src- clients are found by
        // name and differ only in the ReferenceCopy value.
        WriteSettings(
            "[Client:c1]\nGuid=GUID1\nShortName=c1\n"
            "[Client:climber]\nGuid=GUID2\nShortName=..\n"
            "[Client:src-ref]\nReferenceCopy=1\n"
            "[Client:src-plain]\nReferenceCopy=0\n");
        ctl_ = std::make_unique<FclRestore>();
    }
    FclRestoreUNIX& companion() { return *ctl_->unixCompanion; }
    std::unique_ptr<FclRestore> ctl_;
};

TEST_F(ReferenceCopy, PathsBelowAGuidAreShownBelowTheClientsName)
{
    // The rows run in order on one companion, and the order matters: /GUID9/data fails its lookup
    // with -2, and only because of that does /GUID9/other give -3. A result of -1 means that no
    // GUID could be taken from the path at all.
    struct Case {
        const char* what;
        const char* path;
        int result;
        const char* out;
    } const cases[] = {
        {"a file below a known GUID", "/GUID1/data/file", 0, "/c1/data/file"},
        {"the GUID alone", "/GUID1", 0, "/c1"},
        {"a GUID no client has", "/GUID9/data", -2, "/GUID9/data"},
        {"the same GUID again: known to fail, not asked again", "/GUID9/other", -3, "/GUID9/other"},
        {"a client whose name would climb out", "/GUID2/etc/passwd", -2, "/GUID2/etc/passwd"},
        {"an empty path", "", -1, ""},
        {"only a slash: no GUID", "/", -1, "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts as text that is neither an input nor a result, so a failing call passes only if
        // it really writes the unchanged path into out.
        std::string out = "unchanged?";
        EXPECT_EQ(companion().GetRefCopyPath(c.path, out), c.result);
        EXPECT_EQ(out, c.out);
    }
    std::string out = "kept";
    EXPECT_EQ(companion().GetRefCopyPath(nullptr, out), -1);
    // The key is the bare GUID, without slashes or the rest of the path, which is why /GUID9/other
    // meets the entry left by /GUID9/data.
    EXPECT_EQ(companion().m_clientGuidToShortName.count("GUID9"), 1u) << "a failed lookup is remembered";
}

TEST_F(ReferenceCopy, TheSourceClientSaysWhetherTheRestoreIsOne)
{
    struct Case {
        const char* client;
        int result;
        bool refCopy;
    } const cases[] = {
        {"src-ref", 0, true},
        {"src-plain", 0, false},
        {"unknown-client", -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.client);
        // The rows share one companion and src-ref leaves the flag true; clearing it keeps that
        // result from leaking into the rows after it.
        companion().m_bRefCopyRestore = false;
        FSRInitData init;
        init.srcMachineName = const_cast<char*>(c.client);
        EXPECT_EQ(companion().CheckIfRefCopyRestore(&init), c.result);
        EXPECT_EQ(companion().IsRefCopyRestore(), c.refCopy);
    }
}

TEST_F(ReferenceCopy, WindowsNamesAreMadeUnixOnesBeforeTheirGuidIsMapped)
{
    // Both spellings of the GUID1 name must end as the same path: backslashes become slashes, and
    // a missing leading slash is added before the GUID is looked up.
    struct Case {
        const char* name;
        bool translated;
        const char* out;
    } const cases[] = {
        {"/GUID1/a/b", true, "/c1/a/b"},
        {"GUID1\\a\\b", true, "/c1/a/b"},
        {"/GUID9/a", false, ""},
        {"", false, ""},
    };
    std::string dest = dir_ + "/dest";
    FsRestoreUnixObjectsFactory factory(nullptr, nullptr, 0, dest.data(), 0x8, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(companion().TranslateRefCopyName(&factory, c.name, 0x8, out), c.translated);
        // For a name that was not translated only the false result counts; what out then holds is
        // not checked.
        if (c.translated) {
            EXPECT_EQ(out, c.out);
        }
    }
}

}  // namespace

namespace {

class ReferenceCopyJob : public fsrtest::DataMoverJobTest {};

// The item and link names of the stream are translated before the item is made.
TEST_F(ReferenceCopyJob, ItemNamesBelowAGuidAreRestoredBelowTheClientsName)
{
    // Two items in stream order. The first has a pre-header with its link name, a header whose 4
    // agrees with the four bytes of data, and an end; the second is empty, so its end follows its
    // header directly.
    fsrtest::MoverScript script;
    std::vector<unsigned char> pre = EncodePreHeaderPayload(0, 0, "/GUID1/data/link-target");
    script.buffers.push_back(BuildPipelineBuffer(PL_FS_PREHDR, pre.data(), pre.size()));
    script.buffers.push_back(fsrtest::HeaderBuffer("/GUID1/data/file", 4));
    script.buffers.push_back(BuildPipelineBuffer(PL_DATA, "data", 4));
    script.buffers.push_back(BuildPipelineBuffer(PL_FS_EOF, nullptr, 0));
    script.buffers.push_back(fsrtest::HeaderBuffer("/GUID9/other", 0));
    script.buffers.push_back(BuildPipelineBuffer(PL_FS_EOF, nullptr, 0));
    script.buffers.push_back(BuildPipelineBuffer(PL_FS_CLOSE_AFILE, nullptr, 0));
    mover_ = std::make_unique<fsrtest::TestDataMover>(dir_, std::move(script));
    // The mover has to exist by now because it supplies the platform settings, and the settings
    // have to be in place before the controller starts.
    WriteSettings("[Client:c1]\nGuid=GUID1\nShortName=c1\n", mover_->platformSettings(20));
    ASSERT_NO_FATAL_FAILURE(fsrtest::StartController(link_, ctl_));
    const std::string dest = dir_ + "/restored";
    ctl_->setParams->destDir = strdup(dest.c_str());
    ctl_->setParams->restoreOptions = RESTORE_OPT_OUT_OF_PLACE;
    // Set by hand in place of CheckIfRefCopyRestore, so the settings above need no client with a
    // ReferenceCopy value.
    ctl_->unixCompanion->m_bRefCopyRestore = true;
    std::string destCopy = dest;
    ctl_->factory =
        new FsRestoreUnixObjectsFactory(nullptr, nullptr, 0, destCopy.data(), RESTORE_OPT_OUT_OF_PLACE, ctl_.get());
    ASSERT_NO_FATAL_FAILURE(RunJobToItsEnd());

    // The translated names are read from the log; the files below the destination are not looked
    // at.
    EXPECT_TRUE(log_->has("link name [/c1/data/link-target]"));
    EXPECT_TRUE(log_->has("From path [/c1/data/file]"));
    EXPECT_TRUE(log_->has("From path [/GUID9/other]")) << "a GUID no client has stays as it was backed up";
}

}  // namespace
