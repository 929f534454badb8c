#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/shares.h"
#include "platform/taskoptions.h"
#include "restore/factory/option_bits.h"
#include "restore/unix/companion.h"

namespace {

using CapturingLog = fsrtest::CapturingLog;

// A settings file of its own per test, and a log that the test can read.
class CompanionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/fsr-companion-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        log_ = std::make_shared<CapturingLog>();
        savedLog_ = g_ptrLogWriter;
        g_ptrLogWriter = log_;
        writeSettings("");
    }
    void TearDown() override
    {
        g_ptrLogWriter = savedLog_;
        unsetenv("FSR_SETTINGS");
        WQPlatformInfo::ReloadForTests();
        FsrTaskOptionsReloadForTests();
        std::filesystem::remove_all(dir_);
    }
    // `fsAgent` holds "key=value" lines of section FileSystemAgent.
    void writeSettings(const std::string& fsAgent)
    {
        const std::string path = dir_ + "/settings.ini";
        std::ofstream(path) << "[Platform]\nTaskOptionsFile=" << dir_ << "/task.ini\n"
                            << "[FileSystemAgent]\n"
                            << fsAgent << "\n";
        setenv("FSR_SETTINGS", path.c_str(), 1);
        WQPlatformInfo::ReloadForTests();
        FsrTaskOptionsReloadForTests();
    }

    std::string dir_;
    std::shared_ptr<CapturingLog> log_;
    std::shared_ptr<CLogWriterInterface> savedLog_;
};

TEST_F(CompanionTest, PerformanceCounterTableHasTheTwentyRowsInOrder)
{
    FclRestoreUNIX companion(nullptr);
    const auto& rows = companion.GetRestrePerfCounterInfo();
    const std::vector<_rstrPerfCounterInfo> expected = {
        {"recvRestMsgs", 0, false, 8033},  {"sendMsgToRestHead", 0, false, 8034}, {"NetworkRead", 0, false, 8035},
        {"sendMsgToFIR", 0, false, 8036},  {"RecvData", 0, false, 8004},          {"RecvHole", 1, false, 8037},
        {"RecvEOF", 0, false, 8005},       {"Close AFile", 0, false, 8038},       {"Hi Water", 0, false, 8039},
        {"Lo Water", 0, false, 8040},      {"Slot Wait", 0, false, 8041},         {"RestQue Msg Wait", 0, false, 8042},
        {"DiskWrite", 1, false, 8001},     {"Read recvRestMsgs", 1, true, 8043},  {"Send sendMsgToFIR", 1, true, 8044},
        {"readPipeline", 1, false, 8024},  {"sendMsgToRestHead", 1, true, 8045},  {"Open File", 0, false, 8003},
        {"Seek Decision", 0, false, 8046}, {"Write Opt Hdr", 0, false, 8047},
    };
    ASSERT_EQ(rows.size(), 20u);
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].name, expected[i].name);
        EXPECT_EQ(rows[i].type, expected[i].type);
        EXPECT_EQ(rows[i].flag, expected[i].flag);
        EXPECT_EQ(rows[i].id, expected[i].id);
    }
    // The same name twice, told apart by the id only.
    EXPECT_EQ(rows[16].name, rows[1].name);
    EXPECT_NE(rows[16].id, rows[1].id);
}

TEST_F(CompanionTest, SeekWindowFollowsTheMarkerBatchSetting)
{
    struct Case {
        const char* name;
        const char* setting;
        int batch;
        int allowed;
        bool registryLine;
    } const cases[] = {
        {"absent keeps the default", "", 4096, 8192, false},
        {"zero keeps the default", "nSeekMarkerBatchSize=0", 4096, 8192, false},
        {"100 gives 100 and 200", "nSeekMarkerBatchSize=100", 100, 200, true},
        {"a batch that would wrap the allowance keeps the default", "nSeekMarkerBatchSize=3000000000", 4096, 8192,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeSettings(c.setting);
        log_->clear();
        FclRestoreUNIX companion(nullptr);
        EXPECT_EQ(companion.m_seekMarkerBatch.load(), c.batch);
        EXPECT_EQ(companion.m_seeksAllowed.load(), c.allowed);
        EXPECT_EQ(companion.m_seeksSent.load(), 0);
        EXPECT_EQ(log_->has("Registry key nSeekMarkerBatchSize exists in FileSystemAgent section"), c.registryLine);
        EXPECT_TRUE(log_->has("Seek marker will be sent every " + std::to_string(c.batch) +
                              " msgs, Allowed=" + std::to_string(c.allowed) + " msgs"));
    }
}

TEST_F(CompanionTest, SuspendMaskHoldsReasonsUntilResumed)
{
    FclRestoreUNIX companion(nullptr);
    EXPECT_FALSE(companion.IsRestoreMessageProcessorSuspended());
    companion.SuspendRestoreMessageProcessor(RESTORE_MSG_PROCESSOR_SUSPEND_REASON_FLAG);
    companion.SuspendRestoreMessageProcessor(0x4);
    EXPECT_EQ(companion.m_suspendMask.load(), 0x5u);
    EXPECT_TRUE(log_->has("Suspending restore message processor, reason=1"));
    companion.ResumeRestoreMessageProcessor();
    EXPECT_FALSE(companion.IsRestoreMessageProcessorSuspended());
}

TEST_F(CompanionTest, RestoreTaskCacheServesRequestsItCanAnswer)
{
    FclRestoreUNIX companion(nullptr);
    std::shared_ptr<EvRstTask> plain, again, withContent, afterContent;

    ASSERT_FALSE(companion.getRestoreTaskObject(42, plain, false).IsError());
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->getJobId(), 42);

    // A cached task without content serves a request without content.
    ASSERT_FALSE(companion.getRestoreTaskObject(42, again, false).IsError());
    EXPECT_EQ(again, plain);
    EXPECT_TRUE(log_->has("Reusing cached EvRstTask with m_bFetchContent=false"));

    // A request with content replaces it.
    ASSERT_FALSE(companion.getRestoreTaskObject(42, withContent, true).IsError());
    EXPECT_NE(withContent, plain);
    EXPECT_TRUE(companion.m_bFetchContent);
    EXPECT_TRUE(log_->has("Fetching EvRstTask done with bFetchContent=true"));

    // A cached task with content serves both kinds.
    ASSERT_FALSE(companion.getRestoreTaskObject(42, afterContent, false).IsError());
    EXPECT_EQ(afterContent, withContent);
    ASSERT_FALSE(companion.getRestoreTaskObject(42, afterContent, true).IsError());
    EXPECT_EQ(afterContent, withContent);
}

TEST_F(CompanionTest, RestoreTaskWithoutJobIdUsesTheProcessJobId)
{
    FclRestoreUNIX::SetProcessJobId(777);
    for (int64_t jobId : {0, -5}) {
        FclRestoreUNIX companion(nullptr);
        std::shared_ptr<EvRstTask> task;
        ASSERT_FALSE(companion.getRestoreTaskObject(jobId, task, false).IsError());
        EXPECT_EQ(task->getJobId(), 777) << jobId;
    }
    FclRestoreUNIX::SetProcessJobId(0);
}

TEST_F(CompanionTest, FolderTimestampDecisionFirstMatchingRuleWins)
{
    struct Case {
        const char* name;
        const char* setting;
        bool unixFs;
        uint64_t options;
        bool sync;
        bool enabled;
        const char* reason;  // logged text, null when enabled
    } const cases[] = {
        {"setting 0 wins even for a synthetic full", "nPreserveFolderTimestamp=0", true, RESTORE_OPT_SYNTHETIC_FULL,
         false, false, "'nPreserveFolderTimestamp' set to 0"},
        {"not a Unix file-system type", "", false, 0, false, false, "not a unix fs apptype 33"},
        {"index cache", "", true, RESTORE_OPT_INDEX_CACHE, true, false, "an index cache restore"},
        {"sync restore", "nPreserveFolderTimestamp=1", true, RESTORE_OPT_SYNTHETIC_FULL, true, false,
         "for Sync restores"},
        {"synthetic full", "", true, RESTORE_OPT_SYNTHETIC_FULL, false, false, "for Synthfull restores"},
        {"plain restore", "", true, RESTORE_OPT_OUT_OF_PLACE, false, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeSettings(c.setting);
        log_->clear();
        FclRestoreUNIX companion(nullptr);
        companion.SetTimestampRestoreEnabled(!c.enabled);  // the decision overrides what was set
        companion.InitializeShouldRestoreFolderTimestamp(33, c.unixFs, c.options, c.sync);
        EXPECT_EQ(companion.IsTimestampRestoreEnabled(), c.enabled);
        if (c.reason) {
            EXPECT_TRUE(log_->has(c.reason));
        }
    }
}

TEST_F(CompanionTest, LustreCopyToolSettingIsReadOnce)
{
    writeSettings("bEnableLustreCopyTool=2");
    FclRestoreUNIX companion(nullptr);
    EXPECT_FALSE(companion.IsLustreCopyToolEnabled());
    writeSettings("bEnableLustreCopyTool=1");
    EXPECT_FALSE(companion.IsLustreCopyToolEnabled());  // not read again

    FclRestoreUNIX next(nullptr);
    EXPECT_TRUE(next.IsLustreCopyToolEnabled());
}

TEST_F(CompanionTest, DefaultsOfANewJob)
{
    FclRestoreUNIX companion(nullptr);
    EXPECT_TRUE(companion.ShouldUnmountShares());
    EXPECT_FALSE(companion.IsCloudRestore());
    EXPECT_FALSE(companion.IsSpannerInstance());
    EXPECT_FALSE(companion.IsStopMsgSent());
    EXPECT_FALSE(companion.IsSyncRestore());
    EXPECT_FALSE(companion.IsLanyxSyncRestore());
    EXPECT_TRUE(companion.getIsProxyHeaderEntry());
    EXPECT_EQ(companion.getRestorePathParameterIndex(), 0u);
    EXPECT_EQ(companion.m_proxySeekBatch.count, 0u);
    EXPECT_EQ(companion.m_proxySeekCapacity, 16u);
    ASSERT_NE(companion.m_proxySeekBatch.entries, nullptr);
    // The spare record past the capacity is zeroed too.
    EXPECT_EQ(companion.m_proxySeekBatch.entries[16].path, nullptr);
    EXPECT_EQ(companion.m_proxySeekBatch.entries[16].offset, 0u);
    EXPECT_EQ(companion.GetSyncPathMapper(), nullptr);
    EXPECT_EQ(companion.GetAutoMountManager(), nullptr);
    EXPECT_EQ(companion.m_lustreCopyToolSetting, -1);
}

TEST_F(CompanionTest, CrossPlatformStubCheckIsOffForAclOnlyRestores)
{
    FclRestoreUNIX companion(nullptr);
    EXPECT_TRUE(companion.IsDoCrossPlatformStubCheck());
    companion.m_bDontRestoreData = true;
    EXPECT_FALSE(companion.IsDoCrossPlatformStubCheck());
}

TEST_F(CompanionTest, SetDBRestoreAndResetClearsIndexToo)
{
    FclRestoreUNIX companion(nullptr);
    companion.setDBRestoreFromMultiplexedBackup(true);
    companion.incrementRestorePathIndex();
    companion.incrementRestorePathIndex();
    EXPECT_EQ(companion.getRestorePathParameterIndex(), 2u);
    companion.resetDBRestoreFromMultiplexedBackup();
    EXPECT_EQ(companion.getRestorePathParameterIndex(), 0u);
    EXPECT_FALSE(companion.isDBRestoreFromMultiplexedBackup());
}

TEST_F(CompanionTest, LanyxSyncObjectsCompleteness)
{
    struct Case {
        const char* name;
        bool download;
        const char* guid;
        const char* path;
        const char* tag;
        bool empty;
    } const cases[] = {
        {"sync with all three", false, "g", "/p", "v", false},
        {"sync missing the tag", false, "g", "/p", "", true},
        {"sync missing the guid", false, "", "/p", "v", true},
        {"download needs only the path", true, "", "/p", "", false},
        {"download without path", true, "g", "", "v", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FclRestoreUNIX companion(nullptr);
        companion.m_bLanyxDownloadRestore = c.download;
        companion.SetLanyxSyncObjects(c.guid, c.path, c.tag, true);
        EXPECT_EQ(companion.EmptyLanyxSyncRestoreObjects(), c.empty);
        companion.ResetLanyxObjects();
        EXPECT_TRUE(companion.EmptyLanyxSyncRestoreObjects());
        EXPECT_FALSE(companion.m_bLanyxSyncLastFile);
    }
    EXPECT_TRUE(log_->has("for LAST FILE"));
}

TEST_F(CompanionTest, DestructionFreesTheUsedProxySeekPaths)
{
    // Leak and overrun checks of the sanitizer builds guard this test.
    auto companion = std::make_unique<FclRestoreUNIX>(nullptr);
    ASSERT_NE(companion->m_proxySeekBatch.entries, nullptr);
    for (uint32_t i = 0; i < 3; ++i)
        companion->m_proxySeekBatch.entries[i].path = strdup("/some/path");
    companion->m_proxySeekBatch.count = 3;
    companion.reset();

    // A count past the array never reads beyond it.
    auto bad = std::make_unique<FclRestoreUNIX>(nullptr);
    bad->m_proxySeekBatch.count = 1000;
    bad.reset();
}

TEST_F(CompanionTest, RestoreToVMObjectIsReleasedThroughThePlugin)
{
    static int released = 0;
    released = 0;
    {
        FclRestoreUNIX companion(nullptr);
        static int object = 0;
        companion.m_restoreToVMObject = &object;
        companion.m_restoreToVMRelease = [](void* o) {
            if (o)
                ++released;
        };
    }
    EXPECT_EQ(released, 1);
}

TEST_F(CompanionTest, AutoMountOptionsReachTheManager)
{
    FclRestoreUNIX companion(nullptr);
    companion.SetAutoMountOptions("vers=3");  // no manager yet: only stored
    EXPECT_EQ(companion.GetAutoMountOptions(), "vers=3");
    auto manager = std::make_shared<FileShareAutoMountManager>(1, 2, 3, "/tmp/mnt");
    companion.SetAutoMountManager(manager);
    companion.SetAutoMountOptions("ro");
    EXPECT_EQ(manager->GetAutoMountOptions(), "ro");
}

TEST_F(CompanionTest, TimestampHandlerIsMadeOnce)
{
    FclRestoreUNIX companion(nullptr);
    EXPECT_FALSE(companion.GetRestoreTsHandler());
    ASSERT_TRUE(companion.InitializeRestoreTimestampHandler(2, 99, nullptr, nullptr));
    const auto first = companion.GetRestoreTsHandler();
    ASSERT_TRUE(first);
    EXPECT_TRUE(companion.InitializeRestoreTimestampHandler(2, 99, nullptr, nullptr));
    EXPECT_EQ(companion.GetRestoreTsHandler(), first);
}

TEST_F(CompanionTest, NullOrEmptyReservedStringChangesNothing)
{
    FclRestoreUNIX companion(nullptr);
    EXPECT_FALSE(companion.ParseInitDataReservedString(nullptr).IsError());
    EXPECT_FALSE(companion.ParseInitDataReservedString("").IsError());
    EXPECT_FALSE(companion.IsLanyxSyncRestore());
    EXPECT_FALSE(companion.isDistributedRestore());
    EXPECT_TRUE(companion.ShouldUnmountShares());
}

}  // namespace
