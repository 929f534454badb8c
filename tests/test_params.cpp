// Job parameters on a constructed controller: the prevent-overwrite rule and its restart hook
// file, the access test of the restore user, option merging and the sparse setting.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "controller_test_support.h"
#include "platform/events.h"
#include "platform/results.h"
#include "restore/controller/archive_front.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/factory/option_bits.h"
#include "restore/unix/spanner_staging.h"

namespace {

using fsrtest::PeerReceive;

// The controller and JobFolder are both given these two ids, so the tests look into the folder of
// the job they started.
constexpr uint64_t kJobId = 777;
constexpr uint64_t kDomain = 3;

class ParamsTest : public fsrtest::ControllerTestBase {
protected:
    void SetUp() override
    {
        ControllerTestBase::SetUp();
        // The socket lies in the test's own directory. If either end is missing, the assertion
        // stops the set-up and the test body is not run.
        link_ = fsrtest::MakeLink(dir_ + "/fir.sock");
        ASSERT_TRUE(link_.peer && link_.controller);
        Configure("", "");
    }
    void TearDown() override
    {
        // The controller holds a plain pointer to its end of link_, so it goes first, while the
        // link still exists and before the base class tears down.
        ctl_.reset();
        ControllerTestBase::TearDown();
    }

    // Settings sections and the [rst] properties of the job's task.
    void Configure(const std::string& settings, const std::string& taskProperties)
    {
        const std::string taskFile = dir_ + "/task.ini";
        // The text lands inside the [rst] section. A caller that needs another section starts it
        // within the text, as the silo test does with "[7]".
        std::ofstream(taskFile) << "[rst]\n" << taskProperties << "\n";
        WriteSettings(settings, "TaskOptionsFile=" + taskFile);
    }

    // A controller as start-up leaves it, talking to the test's FIR end.
    FclRestore& NewController()
    {
        // The previous controller is destroyed by this assignment, so a reference returned by an
        // earlier call is no longer valid.
        ctl_ = fsrtest::NewParamsController(kDomain, kJobId, link_.controller.get());
        return *ctl_;
    }

    bool SetParams(std::string dest, uint64_t options, uint64_t numSrcPaths = 0)
    {
        // The message and the destination text live only for this call, so tests check the values
        // kept in ctl_->setParams afterwards.
        FSRSetParams msg;
        msg.destDir = dest.data();
        msg.restoreOptions = options;
        msg.numSrcPaths = numSrcPaths;
        bool ok = ctl_->OnMsgSetParams(&msg);
        FreeSourcePaths();
        return ok;
    }

    // No factory takes the array in these tests.
    void FreeSourcePaths()
    {
        if (!ctl_->srcPaths)
            return;
        // The count is read from the controller, so this must run while the array still belongs to
        // the latest parameters. A path that is null is harmless to free.
        for (uint64_t i = 0; i < ctl_->setParams->numSrcPaths; ++i)
            std::free(ctl_->srcPaths[i].path);
        delete[] ctl_->srcPaths;
        ctl_->srcPaths = nullptr;
    }

    std::string MakeDir(const std::string& name, bool withEntry)
    {
        const std::string path = dir_ + "/" + name;
        // An existing directory is accepted, so a loop may ask for the same name again. Passing
        // false for withEntry does not empty a directory that was filled before.
        std::filesystem::create_directories(path);
        if (withEntry)
            std::ofstream(path + "/existing.txt") << "x";
        return path;
    }

    std::string JobFolder() { return StoreResults::JobFolder(dir_, kDomain, kJobId); }

    fsrtest::Link link_;
    std::unique_ptr<FclRestore> ctl_;
};

TEST_F(ParamsTest, PreventOverwriteBlocksOnlyANonEmptyDestination)
{
    // With 120013=0 one entry is enough to block; with 1, or without the property, the same full
    // directory is accepted. The last case differs from "one entry" by the hook file alone.
    struct Case {
        const char* what;
        const char* taskProperties;
        const char* dir;  // null: a destination that does not exist
        bool withEntry;
        bool hookFile;
        bool blocked;
    } cases[] = {
        {"only . and ..", "120013=0", "empty", false, false, false},
        {"one entry", "120013=0", "full", true, false, true},
        {"missing destination", "120013=0", nullptr, false, false, false},
        {"overwrite allowed", "120013=1", "full", true, false, false},
        {"option not set", "", "full", true, false, false},
        {"restarted job", "120013=0", "full", true, true, false},
    };
    for (const Case& c : cases) {
        Configure("", c.taskProperties);
        NewController();
        const std::string dest = c.dir ? MakeDir(c.dir, c.withEntry) : dir_ + "/absent";
        // The parameters message is not sent in this test, so the test makes the job folder
        // itself; without it the hook file could not be written.
        std::filesystem::create_directories(JobFolder());
        const std::string hook = JobFolder() + "/SkipPreventOverwriteOnRestart";
        if (c.hookFile)
            std::ofstream(hook) << "";
        EXPECT_EQ(ctl_->IsPreventOverwriteFailJob(dest.c_str()), c.blocked) << c.what;
        // All cases share one job folder, so a hook file left behind would unblock the cases after
        // it. Removing a file that is not there is no error.
        std::filesystem::remove(hook);
    }
}

TEST_F(ParamsTest, PreventOverwriteBlocksADestinationThatCannotBeRead)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads every directory";
    Configure("", "120013=0");
    NewController();
    const std::string dest = MakeDir("locked", true);
    ::chmod(dest.c_str(), 0);
    // The directory has an entry but cannot be listed, and that counts as not empty. The mode is
    // given back right afterwards, since the tree could not be removed at teardown with the
    // directory locked.
    EXPECT_TRUE(ctl_->IsPreventOverwriteFailJob(dest.c_str()));
    ::chmod(dest.c_str(), 0755);
}

TEST_F(ParamsTest, NonEmptyDestinationFailsTheJob)
{
    Configure("", "120013=0");
    FclRestore& ctl = NewController();
    const std::string dest = MakeDir("full", true);
    EXPECT_FALSE(SetParams(dest, RESTORE_OPT_OUT_OF_PLACE));
    // One refusal has to show in several places: the peer gets the fatal message, the journal the
    // code, and the controller keeps the reason and counts one failure and one termination.
    EXPECT_EQ(PeerReceive(*link_.peer, 5), FSR_MSG_FATAL_ERROR);
    EXPECT_TRUE(JournalHasCode(0x17000078));
    EXPECT_STREQ(ctl.failureReason, "Restore: Destination directory is not empty.");
    EXPECT_EQ(ctl.jobFailed.load(), 1);
    EXPECT_EQ(ctl.terminateProcessMsgs.load(), 1);

    // Index-cache and synthetic-full restores never take the test.
    for (uint64_t kind : {RESTORE_OPT_INDEX_CACHE, RESTORE_OPT_SYNTHETIC_FULL}) {
        // A fresh controller for each kind, as the one above already counts a failed job. The
        // destination is still the full directory, so jobFailed stays 0 only if the test is left
        // out.
        NewController();
        SetParams(dest, RESTORE_OPT_OUT_OF_PLACE | kind);
        EXPECT_EQ(ctl_->jobFailed.load(), 0) << kind;
        EXPECT_EQ(ctl_->resultsStore, nullptr) << "no results file for option " << kind;
    }
}

// Parameters sent again that fail before their own array is made: the array of the earlier count
// is gone with the count, so nothing is later freed or filled with a count it was not made for.
TEST_F(ParamsTest, RepeatedParametersThatFailLetGoOfTheEarlierArray)
{
    Configure("", "120013=0");
    NewController();
    std::string empty = MakeDir("empty", false);
    FSRSetParams first;
    first.destDir = empty.data();
    first.restoreOptions = RESTORE_OPT_OUT_OF_PLACE;
    first.numSrcPaths = 2;
    // Sent directly, not through SetParams, because that helper frees the array which this test
    // needs to keep between the two messages.
    ctl_->OnMsgSetParams(&first);
    ASSERT_EQ(ctl_->jobFailed.load(), 0);
    ASSERT_NE(ctl_->srcPaths, nullptr);
    ctl_->srcPaths[0].path = strdup("/a");
    ctl_->srcPaths[1].path = strdup("/b");

    std::string full = MakeDir("full", true);
    FSRSetParams second;
    second.destDir = full.data();
    second.restoreOptions = RESTORE_OPT_OUT_OF_PLACE;
    // Six is more than the two slots of the first array, so a loop that used the new count on the
    // old array would run past its end.
    second.numSrcPaths = 6;
    EXPECT_FALSE(ctl_->OnMsgSetParams(&second));
    EXPECT_EQ(ctl_->jobFailed.load(), 1);
    // The new count is already stored while no array exists, so code that walks srcPaths has to
    // test the pointer and not rely on the count.
    EXPECT_EQ(ctl_->srcPaths, nullptr);
    EXPECT_EQ(ctl_->setParams->numSrcPaths, 6u);
    ctl_.reset();  // the sanitizer build sees any overrun or leak of the controller's end
}

TEST_F(ParamsTest, DestinationIsStoredWithoutLeadingBlanksAndTestedAsReceived)
{
    Configure("", "120013=0");
    NewController();
    const std::string dest = MakeDir("full", true);
    // The result is not checked, because without job XML in the task properties OnMsgSetParams
    // returns false even when the job is not failed. jobFailed tells the two outcomes apart.
    SetParams("  " + dest, RESTORE_OPT_OUT_OF_PLACE);
    // "  /..." names no directory: the test passes, and the job goes on.
    EXPECT_EQ(ctl_->jobFailed.load(), 0);
    EXPECT_STREQ(ctl_->setParams->destDir, dest.c_str());
    EXPECT_EQ(ctl_->destinationMap[0], dest);
}

TEST_F(ParamsTest, RestartHookFileIsCreatedOnceAndLetsTheRestartRestoreIntoTheDestination)
{
    Configure("", "120013=0");
    NewController();
    const std::string dest = MakeDir("full", true);
    // An empty destination, so that the overwrite test passes and the message gets as far as
    // opening the results store. The full directory is kept for the restart check below.
    SetParams(MakeDir("first", false), RESTORE_OPT_OUT_OF_PLACE);
    ASSERT_NE(ctl_->resultsStore, nullptr);
    const std::string hook = JobFolder() + "/SkipPreventOverwriteOnRestart";

    ctl_->CreateSkipPreventOverwriteOnRestartFile();
    ASSERT_TRUE(std::filesystem::exists(hook));
    EXPECT_EQ(std::filesystem::file_size(hook), 0u);
    // The destination is full and 120013 is 0, so without the hook file this would be blocked.
    EXPECT_FALSE(ctl_->IsPreventOverwriteFailJob(dest.c_str())) << "a restarted job";
    EXPECT_TRUE(log_->has("It is a restart job"));

    // At most once per process.
    std::filesystem::remove(hook);
    ctl_->CreateSkipPreventOverwriteOnRestartFile();
    // The file was removed before the second call and stays away, so the call remembers that it
    // has run and does not merely look for the file.
    EXPECT_FALSE(std::filesystem::exists(hook));
}

TEST_F(ParamsTest, RestoreUserWithoutWriteAccessFailsTheJob)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "switching the real ids needs root";
    FclRestore& ctl = NewController();
    const std::string dest = MakeDir("rootonly", false);
    ::chmod(dest.c_str(), 0755);
    // uPwd is shared state outside the controller. It is saved here and put back before the
    // checks, so that a failed check cannot leave it changed.
    const struct passwd savedUser = uPwd;
    // The directory belongs to root with mode 0755. The new ids are neither its owner nor its
    // group, so they may enter it but not write to it.
    uPwd.pw_uid = 65534;
    uPwd.pw_gid = 65534;
    ctl.impersonated = 1;
    EXPECT_FALSE(SetParams(dest, RESTORE_OPT_OUT_OF_PLACE));
    uPwd = savedUser;
    EXPECT_EQ(getuid(), 0u) << "the real ids are given back";
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_TRUE(JournalHasCode(0x17000047));
    EXPECT_STREQ(ctl.failureReason, "Restore: Insufficient privileges to restore to path.");
    EXPECT_EQ(ctl.jobFailed.load(), 1);
}

TEST_F(ParamsTest, OptionBitsAccumulateOverMessages)
{
    NewController();
    const std::string dest = MakeDir("dest", false);
    SetParams(dest, RESTORE_OPT_RESTART, 2);
    SetParams(dest, RESTORE_OPT_OUT_OF_PLACE, 3);
    // The second message names only its own bit, yet both must be set: bits are added, while the
    // count is replaced (2, then 3). The mask leaves out other bits the controller may set.
    EXPECT_EQ(ctl_->setParams->restoreOptions & (RESTORE_OPT_RESTART | RESTORE_OPT_OUT_OF_PLACE),
              RESTORE_OPT_RESTART | RESTORE_OPT_OUT_OF_PLACE);
    EXPECT_EQ(ctl_->setParams->numSrcPaths, 3u);
}

TEST_F(ParamsTest, SparseSettingSetsTheSparseBit)
{
    const std::string xml = "xml=<JobOption><f2><f1>1</f1></f2></JobOption>";
    struct Case {
        const char* what;
        const char* settings;
        std::string taskProperties;
        bool sparse;
    } cases[] = {
        {"small y", "[FileSystemAgent]\nisRestoreAsSparseFile=y", xml, true},
        {"capital Y", "[FileSystemAgent]\nisRestoreAsSparseFile=Yes", xml, true},
        {"other letter", "[FileSystemAgent]\nisRestoreAsSparseFile=no", xml, false},
        {"missing key", "", xml, false},
        {"job options unreadable", "[FileSystemAgent]\nisRestoreAsSparseFile=y", "", false},
    };
    for (const Case& c : cases) {
        Configure(c.settings, c.taskProperties);
        NewController();
        const bool ok = SetParams(MakeDir("dest", false), RESTORE_OPT_OUT_OF_PLACE);
        EXPECT_EQ(ok, !c.taskProperties.empty()) << c.what;
        EXPECT_EQ((ctl_->setParams->restoreOptions & RESTORE_OPT_SPARSE) != 0, c.sparse) << c.what;
    }
}

TEST_F(ParamsTest, ResultsFileBeginsWithTheBeginLineOfItsMode)
{
    const std::string pid = std::to_string(getpid());
    struct Case {
        const char* what;
        uint64_t appType;
        bool distributed;
        const char* file;
        std::string line;
        int rawMode;
    } cases[] = {
        {"file-system restore", 29, false, "RestoreResults.txt", "BeginIndexedRestore pid:" + pid, 0},
        {"database restore", 22, false, "RestoreResults.raw", "BeginIndexedRestore pid:" + pid, 1},
        {"distributed restore", 29, true, "RestoreResults.raw", "BeginDistributedRestore pid:" + pid, 1},
        {"distributed database restore", 61, true, "RestoreResults.raw", "BeginIndexedRestore pid:" + pid, 1},
    };
    for (const Case& c : cases) {
        NewController();
        // The application type and the distributed flag have to be set before the message is sent,
        // because handling it opens the results file and writes the begin line.
        ctl_->initData->appType = c.appType;
        ctl_->unixCompanion->m_bDistributedRestore = c.distributed;
        SetParams(MakeDir("dest", false), RESTORE_OPT_RECORD_RESULTS);
        ASSERT_NE(ctl_->resultsStore, nullptr) << c.what;
        EXPECT_EQ(ctl_->rawResultsMode, c.rawMode) << c.what;
        // The raw file is still open and its line may sit in the stream's buffer, where the
        // separate reader below would not see it.
        if (ctl_->rawResultsFile)
            std::fflush(ctl_->rawResultsFile);
        // The three raw cases use the same file of the same job folder, so each passes only if its
        // begin line replaces the one before.
        std::ifstream in(JobFolder() + "/" + c.file);
        std::string first;
        std::getline(in, first);
        EXPECT_EQ(first, c.line) << c.what;
    }
}

TEST_F(ParamsTest, SyncRestoreGetsAFreshMarkerFile)
{
    NewController();
    ctl_->unixCompanion->m_bSyncRestore = true;
    std::filesystem::create_directories(JobFolder());
    const std::string marker = JobFolder() + "/syncrestore";
    // Old contents make the size check meaningful: a marker that was merely left in place would
    // not be empty.
    std::ofstream(marker) << "left by an earlier job";
    SetParams(MakeDir("dest", false), 0);
    ASSERT_TRUE(std::filesystem::exists(marker));
    EXPECT_EQ(std::filesystem::file_size(marker), 0u);
}

TEST(RestoreOutTranslate, LineBreaksAreWrittenAsText)
{
    // Each character is replaced by itself and in its order, so a CR LF pair gives two marks and
    // not one.
    EXPECT_EQ(FclRestore::restoreOutTranslate("a\r\nb"), "a<CR><LF>b");
    EXPECT_EQ(FclRestore::restoreOutTranslate("\n\r"), "<LF><CR>");
    EXPECT_EQ(FclRestore::restoreOutTranslate("plain/path"), "plain/path");
}

}  // namespace

namespace {

TEST_F(ParamsTest, SiloJobsAreDetectedFromTheJobOrTheBackupSet)
{
    struct Case {
        const char* what;
        const char* settings;
        const char* taskOptions;  // the scheduler's category 7
        uint64_t appType;
        bool silo;
    } cases[] = {
        {"the job says so", "", "[7]\n63=1\n", 29, true},
        {"a single-instance silo backup set", "[App:3:0]\nSingleInstanceSilo=1\n", "", 29, true},
        {"a backup set of a database agent", "[App:3:0]\nSingleInstanceSilo=1\n", "", 104, false},
        {"an ordinary backup set", "[App:3:0]\nSingleInstanceSilo=0\n", "", 29, false},
        {"no backup set", "[App:3:0]\nBackupSet=0\nSingleInstanceSilo=1\n", "", 29, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The log is shared by all cases, so the message of an earlier silo case would otherwise
        // count for this one.
        log_->clear();
        // The leading newline ends the empty [rst] part, so that "[7]" begins a section of its own
        // in the task file.
        Configure(c.settings, std::string("\n") + c.taskOptions);
        NewController();
        ctl_->initData->appType = c.appType;
        SetParams(MakeDir("dest", false), 0);  // without job XML options the later steps fail
        EXPECT_EQ(ctl_->GetSiloJobFlag(), c.silo);
        EXPECT_EQ(log_->has("Restore is SILO"), c.silo);
    }
}

}  // namespace

namespace {

class SpannerDouble : public GoogleCloudSpannerInstance {
public:
    SpannerDouble(std::string path, int rc) : path_(std::move(path)), rc_(rc) {}
    int getCloudStagingPath(std::string& path) override
    {
        // The path is filled in even when the code reports a failure. In the case with code 5 the
        // path is usable, so it is the code alone that fails the job.
        path = path_;
        return rc_;
    }

private:
    std::string path_;
    int rc_;
};

TEST_F(ParamsTest, SpannerJobsRestoreIntoTheirInstancesStagingFolder)
{
    const std::string xml = "xml=<JobOption><f2><f7><f0>42</f0></f7></f2></JobOption>";
    struct Case {
        const char* what;
        bool instance;
        const char* staging;
        int rc;
        bool ok;
        const char* failure;
    } cases[] = {
        {"a staging path", true, "/stage//", 0, true, nullptr},
        {"no instance helper", false, "", 0, false, "Failed to initialize ptrCloudSpannerInstance"},
        {"the helper fails", true, "/stage", 5, false, "Couldn't fetch staging path for Spanner, retCode : [ 5 ]"},
        {"an empty path", true, "", 0, false, "Couldn't fetch staging path for Spanner, retCode : [ 0 ]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset for each case, so that the 42 checked below, which comes from the job XML, was
        // passed to the maker in this very case.
        uint64_t askedFor = 0;
        if (c.instance)
            FsrSetSpannerInstanceMaker([&](uint64_t id) {
                askedFor = id;
                return std::make_unique<SpannerDouble>(c.staging, c.rc);
            });
        else
            FsrSetSpannerInstanceMaker(nullptr);
        Configure("", xml);
        NewController();
        // Must be set before the message is sent, since the staging folder is chosen while the
        // parameters are handled.
        ctl_->unixCompanion->m_cloudInstanceType = 37;
        EXPECT_EQ(SetParams(MakeDir("dest", false), RESTORE_OPT_OUT_OF_PLACE), c.ok);
        if (c.ok) {
            EXPECT_EQ(askedFor, 42u);
            // The staging path replaces the destination that was sent, and its trailing slashes
            // shrink to one: "/stage//" gives "/stage/restore_777".
            const std::string expected = "/stage/restore_" + std::to_string(kJobId);
            EXPECT_STREQ(ctl_->setParams->destDir, expected.c_str());
            EXPECT_EQ(ctl_->destinationMap[0], expected);
        } else {
            EXPECT_TRUE(log_->hasError(c.failure));
            EXPECT_EQ(ctl_->jobFailed.load(), 1);
        }
    }
    // The last maker refers to variables of a loop pass that has ended, so it must not stay
    // installed.
    FsrSetSpannerInstanceMaker(nullptr);
}

}  // namespace
