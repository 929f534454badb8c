/*
 * Checks the per-job state that FclRestoreUNIX keeps next to the restore controller: its counter
 * table, cached task, seek window, time-stamp decision and the many flags filled from the reserved
 * option string. Tests mostly build the object without an owner, drive one part of it and read the
 * result back through getters, public fields and captured log lines. The fixture gives each test a
 * settings file of its own, and writeSettings has to run before the code that reads a value, since
 * some values are taken at construction and others on first use. The second half feeds option
 * strings to ParseInitDataReservedString and covers accepted values, the order in which options
 * are read, malformed input and what may appear in the log.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/shares.h"
#include "platform/taskoptions.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/perf_counter_ids.h"
#include "restore/factory/option_bits.h"
#include "restore/unix/companion.h"
#include "restore/unix/reserved_options.h"

namespace {

using CapturingLog = fsrtest::CapturingLog;

// A settings file of its own per test, and a log that the test can read.
class CompanionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/fsr-companion-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        log_ = std::make_shared<CapturingLog>();
        // The process-wide writer is kept and put back in TearDown. It is replaced before the
        // settings are loaded, so lines from that load go to the capture as well.
        savedLog_ = g_ptrLogWriter;
        g_ptrLogWriter = log_;
        writeSettings("");
    }
    void TearDown() override
    {
        g_ptrLogWriter = savedLog_;
        // The variable is removed before the reloads, so that they no longer pick up this test's
        // file, and the directory goes last, when no setting points into it any more.
        unsetenv("FSR_SETTINGS");
        WQPlatformInfo::ReloadForTests();
        FsrTaskOptionsReloadForTests();
        std::filesystem::remove_all(dir_);
    }
    // `fsAgent` holds "key=value" lines of section FileSystemAgent.
    void writeSettings(const std::string& fsAgent)
    {
        const std::string path = dir_ + "/settings.ini";
        // The stream is a temporary that is closed at the end of this statement, so the file is
        // complete on disk before the reloads below read it. The text goes in last, so a test can
        // also use it to start a further section.
        std::ofstream(path) << "[Platform]\nTaskOptionsFile=" << dir_ << "/task.ini\n"
                            << "[FileSystemAgent]\n"
                            << fsAgent << "\n";
        setenv("FSR_SETTINGS", path.c_str(), 1);
        // Settings are held in memory, so both the platform values and the task options must be
        // loaded again for a changed file to have an effect.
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
    // Each row is name, type, flag and id. The position counts as well, because timers use it as
    // an index, so a new row put in the middle would shift all that follow.
    const std::vector<_rstrPerfCounterInfo> expected = {
        {"recvRestMsgs", 0, false, 8033},  {"sendMsgToRestHead", 0, false, 8034}, {"NetworkRead", 0, false, 8035},
        {"sendMsgToFIR", 0, false, 8036},  {"RecvData", 0, false, 8004},          {"RecvHole", 1, false, 8037},
        {"RecvEOF", 0, false, 8005},       {"Close AFile", 0, false, 8038},       {"Hi Water", 0, false, 8039},
        {"Lo Water", 0, false, 8040},      {"Slot Wait", 0, false, 8041},         {"RestQue Msg Wait", 0, false, 8042},
        {"DiskWrite", 1, false, 8001},     {"Read recvRestMsgs", 1, true, 8043},  {"Send sendMsgToFIR", 1, true, 8044},
        {"readPipeline", 1, false, 8024},  {"sendMsgToRestHead", 1, true, 8045},  {"Open File", 0, false, 8003},
        {"Seek Decision", 0, false, 8046}, {"Write Opt Hdr", 0, false, 8047},
    };
    // Stops before the loop, which indexes expected by the row count of the real table.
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

// Each timer names its row; a row named wrong would time another counter without any error.
TEST_F(CompanionTest, PerformanceCounterNamesPointAtTheirRows)
{
    FclRestoreUNIX companion(nullptr);
    const auto& rows = companion.GetRestrePerfCounterInfo();
    // Pairs each index constant with the id its row must carry. The id is compared and not the
    // name, because sendMsgToRestHead stands in two rows.
    const std::vector<std::pair<FsrPerfCounter, uint32_t>> cases = {
        {kCounterRecvRestoreMsgs, 8033},
        {kCounterSendToRestoreHead, 8034},
        {kCounterNetworkRead, 8035},
        {kCounterSendToFir, 8036},
        {kCounterRecvData, 8004},
        {kCounterRecvHole, 8037},
        {kCounterRecvEof, 8005},
        {kCounterCloseAFile, 8038},
        {kCounterHiWater, 8039},
        {kCounterLoWater, 8040},
        {kCounterSlotWait, 8041},
        {kCounterQueueWait, 8042},
        {kCounterDiskWrite, 8001},
        {kCounterRecvRestoreMsgsBytes, 8043},
        {kCounterSendToFirBytes, 8044},
        {kCounterReadPipelineBytes, 8024},
        {kCounterSendToRestoreHeadBytes, 8045},
        {kCounterOpenFile, 8003},
        {kCounterSeekDecision, 8046},
        {kCounterWriteOptHeader, 8047},
    };
    for (const auto& [row, id] : cases) {
        SCOPED_TRACE(id);
        // Turning the constant into size_t makes a negative value huge, so this one comparison
        // rules out both ends before the table is indexed.
        ASSERT_LT(static_cast<size_t>(row), rows.size());
        EXPECT_EQ(rows[row].id, id);
    }
}

// The allowance is twice the batch, as in 100 and 200 or the default 4096 and 8192. A value of
// 3000000000 does not fit a 32-bit int even before doubling, so the default stays, although the
// log still says that the key exists. Zero counts as if the key were absent, without that line.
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
        // Drops the lines of the previous case, since registryLine also checks that a line is
        // missing.
        log_->clear();
        // The window is worked out in the constructor, so the companion must be made after the
        // settings are written.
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
    // The mask collects reasons as bits: this one is 1, the next is 4, and together they give 5.
    // Resuming takes no reason and ends the suspension for both at once.
    companion.SuspendRestoreMessageProcessor(RESTORE_MSG_PROCESSOR_SUSPEND_REASON_FLAG);
    companion.SuspendRestoreMessageProcessor(0x4);
    EXPECT_EQ(companion.m_suspendMask.load(), 0x5u);
    EXPECT_TRUE(log_->has("Suspending restore message processor, reason=1"));
    companion.ResumeRestoreMessageProcessor();
    EXPECT_FALSE(companion.IsRestoreMessageProcessorSuspended());
}

// Walks one companion through the cache in order, so each step depends on the task the one before
// it left. The rule is that a cached task is reused unless content is asked for and the cached one
// was fetched without it.
TEST_F(CompanionTest, RestoreTaskCacheServesRequestsItCanAnswer)
{
    FclRestoreUNIX companion(nullptr);
    std::shared_ptr<EvRstTask> plain, again, withContent, afterContent;

    ASSERT_FALSE(companion.getRestoreTaskObject(42, plain, false).IsError());
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->getJobId(), 42);

    // A cached task without content serves a request without content.
    ASSERT_FALSE(companion.getRestoreTaskObject(42, again, false).IsError());
    // Compares the pointers, so an equal but newly fetched task would fail.
    EXPECT_EQ(again, plain);
    EXPECT_TRUE(log_->has("Reusing cached EvRstTask with m_bFetchContent=false"));

    // A request with content replaces it.
    ASSERT_FALSE(companion.getRestoreTaskObject(42, withContent, true).IsError());
    // The variable plain still holds the first task, so the new one cannot have been given the
    // same address by chance.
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
    // The process job id is static and outlives the companions, which is why the test sets it back
    // to 0 at the end.
    FclRestoreUNIX::SetProcessJobId(777);
    // Zero and a negative id must both fall back to the process id. A new companion per pass keeps
    // the cached task of the first from answering the second.
    for (int64_t jobId : {0, -5}) {
        FclRestoreUNIX companion(nullptr);
        std::shared_ptr<EvRstTask> task;
        ASSERT_FALSE(companion.getRestoreTaskObject(jobId, task, false).IsError());
        EXPECT_EQ(task->getJobId(), 777) << jobId;
    }
    FclRestoreUNIX::SetProcessJobId(0);
}

// Several cases satisfy two rules at once to pin their order. The first has setting 0 and a
// synthetic full, the index cache case is also a sync restore, and the sync case is also a
// synthetic full. In each the logged reason must be that of the earlier rule. The sync case shows
// too that setting 1 does not force time stamps on.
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
        // The type number 33 is the same in all cases and appears in the logged text. Whether it
        // counts as a Unix file-system type comes from the second argument.
        companion.InitializeShouldRestoreFolderTimestamp(33, c.unixFs, c.options, c.sync);
        EXPECT_EQ(companion.IsTimestampRestoreEnabled(), c.enabled);
        if (c.reason) {
            EXPECT_TRUE(log_->has(c.reason));
        }
    }
}

TEST_F(CompanionTest, LustreCopyToolSettingIsReadOnce)
{
    // Enabled means exactly 1, so a value of 2 reads as off. The first query fixes the answer for
    // this companion, and the changed file below reaches only a new one.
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
    // The batch has room for 16 entries, but the array holds one more record, which is why index
    // 16 can be read below.
    EXPECT_EQ(companion.m_proxySeekCapacity, 16u);
    // Has to stop the test on failure, because the next checks read through this pointer.
    ASSERT_NE(companion.m_proxySeekBatch.entries, nullptr);
    // The spare record past the capacity is zeroed too.
    EXPECT_EQ(companion.m_proxySeekBatch.entries[16].path, nullptr);
    EXPECT_EQ(companion.m_proxySeekBatch.entries[16].offset, 0u);
    EXPECT_EQ(companion.GetSyncPathMapper(), nullptr);
    EXPECT_EQ(companion.GetAutoMountManager(), nullptr);
    // The value -1 marks a setting that has not been read yet. It is looked up at the first query
    // and not during construction.
    EXPECT_EQ(companion.m_lustreCopyToolSetting, -1);
}

TEST_F(CompanionTest, CrossPlatformStubCheckIsOffForAclOnlyRestores)
{
    // A restore from a Unix client to this one (id 1), so that the check applies.
    writeSettings("[Client:unixsource]\nId=7\nOperatingSystemId=30");
    // The owner is declared before the companion, which holds a pointer to it, so it is destroyed
    // after it.
    FclRestore owner;
    owner.initDataVer2 = new FSRInitDataVer2();
    // This id leads to the client section written above, where the source's operating system is
    // found.
    owner.initDataVer2->srcClientId = 7;
    owner.initDataVer2->destClientId = 1;
    FclRestoreUNIX companion(&owner);
    EXPECT_TRUE(companion.IsDoCrossPlatformStubCheck());
    // Nothing else changes between the two checks, so this flag alone turns the stub check off.
    companion.m_bDontRestoreData = true;
    EXPECT_FALSE(companion.IsDoCrossPlatformStubCheck());
}

// The restore path index belongs to the multiplexed restore, so the reset must clear the flag and
// also bring the index from 2 back to 0. Otherwise the next restore would begin at a path other
// than the first.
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
    // A sync needs guid, path and tag together, while a download is complete with the path alone.
    // The column empty is true as soon as one needed part is missing.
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
        // The mode has to be set for the check that follows, because it decides which of the three
        // texts are required.
        companion.m_bLanyxDownloadRestore = c.download;
        companion.SetLanyxSyncObjects(c.guid, c.path, c.tag, true);
        EXPECT_EQ(companion.EmptyLanyxSyncRestoreObjects(), c.empty);
        // The reset must clear the texts in both modes and also the last-file mark that the fourth
        // argument set above.
        companion.ResetLanyxObjects();
        EXPECT_TRUE(companion.EmptyLanyxSyncRestoreObjects());
        EXPECT_FALSE(companion.m_bLanyxSyncLastFile);
    }
    // The log is not cleared between the cases, so this needs the line from at least one of them.
    EXPECT_TRUE(log_->has("for LAST FILE"));
}

TEST_F(CompanionTest, DestructionFreesTheUsedProxySeekPaths)
{
    // Leak and overrun checks of the sanitizer builds guard this test.
    auto companion = std::make_unique<FclRestoreUNIX>(nullptr);
    ASSERT_NE(companion->m_proxySeekBatch.entries, nullptr);
    // The paths are allocated with strdup because the companion owns them and frees them in its
    // destructor. Three of the 16 entries are used, and count tells it where to stop.
    for (uint32_t i = 0; i < 3; ++i)
        companion->m_proxySeekBatch.entries[i].path = strdup("/some/path");
    companion->m_proxySeekBatch.count = 3;
    companion.reset();

    // A count past the array never reads beyond it.
    auto bad = std::make_unique<FclRestoreUNIX>(nullptr);
    // The count is far above the capacity of 16 while the entries are still zeroed, so the
    // destructor has to limit its loop by the array and not by count.
    bad->m_proxySeekBatch.count = 1000;
    bad.reset();
}

TEST_F(CompanionTest, RestoreToVMObjectIsReleasedThroughThePlugin)
{
    // The variable is static so that the lambda can use it without a capture and still convert to
    // a plain function pointer. It is set to 0 separately because a static keeps its value when
    // the test is repeated in one process.
    static int released = 0;
    released = 0;
    {
        FclRestoreUNIX companion(nullptr);
        // Any non-null address will do, since the release function counts and frees nothing.
        static int object = 0;
        companion.m_restoreToVMObject = &object;
        companion.m_restoreToVMRelease = [](void* o) {
            if (o)
                ++released;
        };
    }
    // The companion has left its scope by now, so this also shows that the release happens in the
    // destructor and happens once.
    EXPECT_EQ(released, 1);
}

TEST_F(CompanionTest, AutoMountOptionsReachTheManager)
{
    FclRestoreUNIX companion(nullptr);
    companion.SetAutoMountOptions("vers=3");  // no manager yet: only stored
    EXPECT_EQ(companion.GetAutoMountOptions(), "vers=3");
    // The test keeps its own reference, so it can read from the manager what the companion passed
    // on. Options set from here on must reach both.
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
    // A second call reports success but must keep the existing handler, so code that already holds
    // it goes on using the same one.
    EXPECT_TRUE(companion.InitializeRestoreTimestampHandler(2, 99, nullptr, nullptr));
    EXPECT_EQ(companion.GetRestoreTsHandler(), first);
}

// Both a missing and an empty string are valid input. They must return without an error and leave
// the defaults, such as shares being unmounted, as they were.
TEST_F(CompanionTest, NullOrEmptyReservedStringChangesNothing)
{
    FclRestoreUNIX companion(nullptr);
    EXPECT_FALSE(companion.ParseInitDataReservedString(nullptr).IsError());
    EXPECT_FALSE(companion.ParseInitDataReservedString("").IsError());
    EXPECT_FALSE(companion.IsLanyxSyncRestore());
    EXPECT_FALSE(companion.isDistributedRestore());
    EXPECT_TRUE(companion.ShouldUnmountShares());
}

// A mount description that decodes (any one root element with numbered fields).
constexpr const char* kMountXml = "<BlockLevelMountInfo><f1>vol0</f1></BlockLevelMountInfo>";

TEST_F(CompanionTest, ReservedIntegerFlagsAreSetOnlyByExactlyOne)
{
    using Get = bool (*)(const FclRestoreUNIX&);
    // Some keys are read only in the company of others, for example those that need
    // DistributedRestore to be 1. The sync key needs a web folder, since without one the whole
    // parse fails.
    struct Key {
        const char* key;
        const char* with;  // options the key needs to be read at all
        Get isSet;
    } const keys[] = {
        {"LanyxDriveRestore", "#LanyxWebFolderID=\"5\";",
         [](const FclRestoreUNIX& c) { return c.IsLanyxSyncRestore(); }},
        {"LanyxDriveDownload", "", [](const FclRestoreUNIX& c) { return c.IsLanyxRestore(); }},
        {"UseIndexingV2", "", [](const FclRestoreUNIX& c) { return c.IsUseIndexingV2(); }},
        {"OPT:automountshare", "", [](const FclRestoreUNIX& c) { return c.ShouldAutoMountShare(); }},
        {"OPT:donotunmountshares", "", [](const FclRestoreUNIX& c) { return !c.ShouldUnmountShares(); }},
        {"DistributedRestore", "", [](const FclRestoreUNIX& c) { return c.isDistributedRestore(); }},
        {"TimestampRestoreEnabled", "#DistributedRestore=\"1\";",
         [](const FclRestoreUNIX& c) { return c.IsTimestampRestoreEnabled(); }},
        {"DistributedRestoreTimestampPhase", "#DistributedRestore=\"1\";",
         [](const FclRestoreUNIX& c) { return c.IsDistributedTimestampRestore(); }},
        {"DistributedMultiNodeRestore", "#DistributedRestore=\"1\";",
         [](const FclRestoreUNIX& c) { return c.IsMultiNodeRestore(); }},
        {"DistributedVLRBackupCopyRestore", "#DistributedRestore=\"1\";",
         [](const FclRestoreUNIX& c) { return c.IsVLRBackupCopyMultiStreamRestore(); }},
        {"ExtentItemRestore", "", [](const FclRestoreUNIX& c) { return c.IsExtentItemRestore(); }},
        {"ContentIndexingRestore", "", [](const FclRestoreUNIX& c) { return c.IsContentIndexingRestore(); }},
        {"HBaseRestore", "", [](const FclRestoreUNIX& c) { return c.IsHBaseRestore(); }},
        {"CassandraRestore", "", [](const FclRestoreUNIX& c) { return c.IsCassandraRestore(); }},
        {"CassandraStagedRestore", "", [](const FclRestoreUNIX& c) { return c.IsCassandraStagedRestore(); }},
        {"SplunkRestore", "", [](const FclRestoreUNIX& c) { return c.IsSplunkRestore(); }},
        {"MongoDbRestore", "", [](const FclRestoreUNIX& c) { return c.IsMongoDbRestore(); }},
        {"DBRestoreFromMultiplexedBackup", "",
         [](const FclRestoreUNIX& c) { return c.isDBRestoreFromMultiplexedBackup(); }},
        // The two block-level keys select the live restore only together, with a mount description.
        {"fsLiveRestore", "#fsBlockLevelRestore=\"1\";#SnapMountXMLParams=\"<m><f1>v</f1></m>\";",
         [](const FclRestoreUNIX& c) { return c.IsFsBlockLevelLiveRestore(); }},
        {"fsBlockLevelRestore", "#fsLiveRestore=\"1\";#SnapMountXMLParams=\"<m><f1>v</f1></m>\";",
         [](const FclRestoreUNIX& c) { return c.IsFsBlockLevelLiveRestore(); }},
    };
    // Only 1 switches a flag on. The values 2 and -1 are valid numbers but do not count as true,
    // and an empty value is accepted and means off. Leaving the key out is a case of its own, told
    // apart by the null pointer.
    struct Value {
        const char* text;  // null: the key is left out
        bool set;
    } const values[] = {{"1", true}, {"0", false}, {"2", false}, {"-1", false}, {"", false}, {nullptr, false}};
    for (const Key& k : keys) {
        for (const Value& v : values) {
            // The key is added behind its companions with a semicolon in front, which yields an
            // empty option when with is empty or already ends in one. The parser skips empty
            // options, so this does no harm.
            std::string reserved = k.with;
            if (v.text)
                reserved += std::string(";#") + k.key + "=\"" + v.text + "\"";
            SCOPED_TRACE(reserved);
            // Flags stay set on a companion, so each string gets a new one.
            FclRestoreUNIX companion(nullptr);
            ASSERT_FALSE(companion.ParseInitDataReservedString(reserved.c_str()).IsError());
            EXPECT_EQ(k.isSet(companion), v.set);
        }
    }
}

// Each case parses one string and checks the fields it should fill, the ones it must leave alone,
// or both. The Solr client id is read as a signed int and then widened, so -1 becomes the largest
// 64-bit number, " 12abc" gives 12, and 99999999999 stops at 2147483647.
TEST_F(CompanionTest, ReservedValuesReachTheirFields)
{
    using Check = bool (*)(const FclRestoreUNIX&);
    struct Case {
        const char* name;
        const char* reserved;
        Check holds;
        const char* logged;  // a line the parse writes, null for none in particular
    } const cases[] = {
        {"the sample of the controlling side: both block-level keys but no mount description",
         ";#fsLiveRestore=\"1\";#fsBlockLevelRestore=\"1\"",
         [](const FclRestoreUNIX& c) { return !c.IsFsBlockLevelLiveRestore(); }, nullptr},
        {"Hadoop instance", "#HadoopInstance=\"4000000000\"",
         [](const FclRestoreUNIX& c) {
             // The id is above 2147483647, so it would be lost in a signed 32-bit field.
             // Replication is off here because the setting that asks for it is absent.
             return c.IsHadoopRestore() && c.GetHadoopDestinationInstanceID() == 4000000000u &&
                    !c.IsReplicateHadoopExtentsAfterConcat();
         },
         "destination instance ID=4000000000"},
        {"Hadoop REST port", "#sHadoopRestUtilPort=\"8080\"",
         [](const FclRestoreUNIX& c) { return c.m_hadoopRestUtilPort == 8080u && !c.IsHadoopRestore(); }, nullptr},
        {"Lanyx web folder", "#LanyxDriveRestore=\"1\";#LanyxWebFolderID=\"-7\"",
         [](const FclRestoreUNIX& c) { return c.m_lanyxWebFolderId == -7; }, "Lanyx Sync Restore for WebFolder(-7)"},
        {"Greenplum segment", "#GreenplumExtendedRestoreOption=\"1\"",
         [](const FclRestoreUNIX& c) { return c.getGreenplumRestoreOption() == 1; }, "Restore option [SEGMENT ]"},
        {"Greenplum option other than 1 is kept", "#GreenplumExtendedRestoreOption=\"2\"",
         [](const FclRestoreUNIX& c) { return c.getGreenplumRestoreOption() == 2; }, "Restore option [JOBRESULTS]"},
        {"Solr cloud with client id", "#DistributedRestore=\"1\";#SolrIndexRestoreType=\"2\";#SolrCloudClientID=\"12\"",
         [](const FclRestoreUNIX& c) { return c.IsSolrCloudRestore() && c.GetSolrCloudClientID() == 12u; },
         "This is Solr cloud restore"},
        {"Solr cloud id keeps its sign",
         "#DistributedRestore=\"1\";#SolrIndexRestoreType=\"2\";#SolrCloudClientID=\"-1\"",
         [](const FclRestoreUNIX& c) { return c.GetSolrCloudClientID() == UINT64_MAX; }, nullptr},
        {"Solr cloud id is read as atoi reads it",
         "#DistributedRestore=\"1\";#SolrIndexRestoreType=\"2\";#SolrCloudClientID=\" 12abc\"",
         [](const FclRestoreUNIX& c) { return c.GetSolrCloudClientID() == 12u; }, nullptr},
        {"Solr cloud id past the int range is clamped",
         "#DistributedRestore=\"1\";#SolrIndexRestoreType=\"2\";#SolrCloudClientID=\"99999999999\"",
         [](const FclRestoreUNIX& c) { return c.GetSolrCloudClientID() == 2147483647u; }, nullptr},
        {"Solr cloud without client id", "#DistributedRestore=\"1\";#SolrIndexRestoreType=\"2\"",
         [](const FclRestoreUNIX& c) { return c.IsSolrCloudRestore() && c.GetSolrCloudClientID() == 0u; },
         "Missing solr cloud client id"},
        {"single-node Solr", "#DistributedRestore=\"1\";#SolrIndexRestoreType=\"1\"",
         [](const FclRestoreUNIX& c) { return c.IsSolrDBRestore() && !c.IsSolrCloudRestore(); },
         "This is single node Solr restore"},
        {"distributed keys are ignored without a distributed restore",
         "#TimestampRestoreEnabled=\"1\";#SolrIndexRestoreType=\"2\";#DistributedVLRBackupCopyRestore=\"1\"",
         [](const FclRestoreUNIX& c) {
             // All three keys are given with values that would take effect, but DistributedRestore
             // is missing, so none of them may leave a trace.
             return !c.IsTimestampRestoreEnabled() && !c.IsSolrCloudRestore() && !c.IsVLRBackupCopyMultiStreamRestore();
         },
         nullptr},
        {"distributed device texts",
         "#DistributedRestore=\"1\";#BackupCopyRawDeviceNameMapping=\"a=b\";#BlockDeviceConfigFile=\"/etc/d\"",
         [](const FclRestoreUNIX& c) {
             // The first equals sign ends the key. A further one inside the quotes belongs to the
             // value, so the mapping arrives as a=b.
             return c.m_rawDeviceNameMapping == "a=b" && c.m_blockDeviceConfigFile == "/etc/d";
         },
         nullptr},
        {"multi-node time-stamp phase",
         "#DistributedRestore=\"1\";#DistributedMultiNodeRestore=\"1\";#DistributedRestoreTimestampPhase=\"1\"",
         [](const FclRestoreUNIX&) { return true; }, "This is a distributed multinode timestamp restore"},
        {"MongoDB log path", "#MongoDbLogRestore=\"/var/mongo/log\"",
         [](const FclRestoreUNIX& c) { return c.m_mongoDbLogRestorePath == "/var/mongo/log"; },
         "MongoDb Log Restore Path: /var/mongo/log"},
        {"PostgreSQL WAL directory", "#pgSrcWalDir=\"/pg/wal\"",
         [](const FclRestoreUNIX& c) { return c.m_pgSrcWalDir == "/pg/wal"; },
         "Postgres Log restore : Source Wal directory = /pg/wal"},
        {"Cassandra data directories need two entries",
         "#CassandraRestore=\"1\";#CassandraRestoreDataDirectory=\"a:b\"",
         [](const FclRestoreUNIX& c) { return c.m_cassandraDataDirs.empty(); }, " Cassandra data directory [a:b]"},
        {"Cassandra data directories", "#CassandraRestore=\"1\";#CassandraRestoreDataDirectory=\"a:b##c:d##a:e\"",
         [](const FclRestoreUNIX& c) {
             // Entries are separated by ## and split at the colon. The key a comes twice, and the
             // later entry wins, which gives a to e and c to d. The case before shows that a text
             // without ## leaves the map empty.
             return c.m_cassandraDataDirs == std::map<std::string, std::string>{{"a", "e"}, {"c", "d"}};
         },
         nullptr},
        {"Cassandra staging locations",
         "#CassandraStagedRestore=\"1\";#CassandraStagedRestoreStagingLoc=\"n1:/s1##n2:/s2\"",
         [](const FclRestoreUNIX& c) {
             // Staging locations use the same list form as the data directories, here with two
             // nodes that each have a path.
             return c.m_cassandraStagingLocs == std::map<std::string, std::string>{{"n1", "/s1"}, {"n2", "/s2"}};
         },
         " Cassandra staged restores [1]"},
        {"Cassandra tables",
         "#CassandraRestore=\"1\";#CassandraMeta=\"x~KEYSPACE~ks1~BEGIN~m~TABLEMETA~t1~TABLEID~42~TABLEMETA~t2\"",
         [](const FclRestoreUNIX& c) {
             // Fields are separated by a tilde. Table t1 in keyspace ks1 has the id 42, so the
             // entry ks1:t1 gets the directory ks1/t1-42. Table t2 comes without an id and gets
             // ks1/t2.
             return c.m_cassandraTableDirs ==
                    std::map<std::string, std::string>{{"ks1:t1", "ks1/t1-42"}, {"ks1:t2", "ks1/t2"}};
         },
         " Table [t1~TABLEID~42] "},
        {"Cassandra tables are read only for a Cassandra restore",
         "#CassandraMeta=\"x~KEYSPACE~ks1~BEGIN~m~TABLEMETA~t1~TABLEID~42\"",
         [](const FclRestoreUNIX& c) { return c.m_cassandraTableDirs.empty(); }, nullptr},
        {"Hadoop is handled before a Lanyx sync without web folder",
         "#HadoopInstance=\"3\";#LanyxDriveRestore=\"1\";#DBRestoreFromMultiplexedBackup=\"1\"",
         [](const FclRestoreUNIX& c) {
             // A sync without a web folder normally fails the parse, but with a Hadoop instance
             // the parse ends successfully before that check. It also ends before the multiplexed
             // key is read, which is why that flag stays off although the string sets it to 1.
             return c.IsHadoopRestore() && c.IsLanyxSyncRestore() && !c.isDBRestoreFromMultiplexedBackup();
         },
         "Holes will be restored as flat"},
        {"a Lanyx sync is handled before a block-level live restore",
         "#LanyxDriveRestore=\"1\";#LanyxWebFolderID=\"9\";#fsLiveRestore=\"1\";#fsBlockLevelRestore=\"1\";"
         "#SnapMountXMLParams=\"<m><f1>v</f1></m>\"",
         [](const FclRestoreUNIX& c) { return c.IsLanyxSyncRestore() && !c.IsFsBlockLevelLiveRestore(); }, nullptr},
        {"a mount description that does not decode leaves the live restore off",
         "#fsLiveRestore=\"1\";#fsBlockLevelRestore=\"1\";#SnapMountXMLParams=\"<m>\";#DBRestoreFromMultiplexedBackup="
         "\"1\"",
         [](const FclRestoreUNIX& c) { return !c.IsFsBlockLevelLiveRestore() && c.isDBRestoreFromMultiplexedBackup(); },
         "Failed to unserialize XML string"},
        {"blanks, empty options, bare and escaped values",
         "  ;; MongoDbLogRestore = \"/a;b\\\"c\\\\d\" ;pgSrcWalDir=/wal dir ;UseIndexingV2=1;",
         [](const FclRestoreUNIX& c) {
             // Inside quotes a semicolon is plain text, and a backslash keeps the quote or
             // backslash after it, so the first value reads /a;b"c\d. The bare value keeps its
             // inner blank but loses the trailing one. The # before a key may be left out.
             return c.m_mongoDbLogRestorePath == "/a;b\"c\\d" && c.m_pgSrcWalDir == "/wal dir" && c.IsUseIndexingV2();
         },
         "Using Indexing V2"},
        {"an unknown key is ignored", "#SomeFutureOption=\"1\";#HBaseRestore=\"1\"",
         [](const FclRestoreUNIX& c) { return c.IsHBaseRestore(); },
         "Ignoring unknown reserved option [SomeFutureOption]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_->clear();
        FclRestoreUNIX companion(nullptr);
        CYvError error = companion.ParseInitDataReservedString(c.reserved);
        // Stops on a failed parse, as the fields would say nothing then, and prints the error to
        // show which rule rejected the string.
        ASSERT_FALSE(error.IsError()) << error.AsString(2);
        EXPECT_TRUE(c.holds(companion));
        if (c.logged) {
            EXPECT_TRUE(log_->has(c.logged));
        }
    }
}

// The string names the options in a different order from the expected lines: Splunk comes first in
// it but almost last in the log. The order therefore comes from the sequence in which the parser
// asks for its keys.
TEST_F(CompanionTest, ReservedKindLinesComeInReadingOrder)
{
    FclRestoreUNIX companion(nullptr);
    ASSERT_FALSE(
        companion
            .ParseInitDataReservedString(
                "#SplunkRestore=\"1\";#MongoDbRestore=\"1\";#MongoDbLogRestore=\"/m\";#LanyxDriveDownload=\"1\";"
                "#GreenplumExtendedRestoreOption=\"1\";#UseIndexingV2=\"1\";#pgSrcWalDir=\"/w\"")
            .IsError());
    const char* const order[] = {
        "Automatic mounted shares will be unmounted",
        "Using Indexing V2",
        "This is Greenplum Restore option",
        "This is Lanyx Restore",
        "MongoDb Log Restore Path: /m",
        "MongoDb restores [1]",
        "This is a Splunk restore",
        "Source Wal directory = /w",
    };
    // Compares neighbouring lines by their place in the log. Together with the check that the
    // first index is not negative, the strict growth proves that none of the lines is missing.
    for (size_t i = 1; i < std::size(order); ++i)
        EXPECT_LT(log_->indexOf(order[i - 1]), log_->indexOf(order[i])) << order[i - 1] << " / " << order[i];
    EXPECT_GE(log_->indexOf(order[0]), 0);
}

TEST_F(CompanionTest, ReservedHadoopReplicationFollowsTheSetting)
{
    // The setting must be in place before the parse. Without it the same kind of string leaves
    // replication off, as the Hadoop case in the table above shows.
    writeSettings("nReplicateHadoopExtentsAfterConcat=1");
    FclRestoreUNIX companion(nullptr);
    ASSERT_FALSE(companion.ParseInitDataReservedString("#HadoopInstance=\"2\"").IsError());
    EXPECT_TRUE(companion.IsReplicateHadoopExtentsAfterConcat());
    EXPECT_TRUE(log_->has("Hadoop largefile extents will be replicated after concat"));
}

TEST_F(CompanionTest, LanyxSyncWithoutWebFolderFailsTheParse)
{
    // A missing folder id and an explicit 0 must end in the same error, so 0 cannot be used as a
    // real web folder.
    for (const char* reserved : {"#LanyxDriveRestore=\"1\"", "#LanyxDriveRestore=\"1\";#LanyxWebFolderID=\"0\""}) {
        SCOPED_TRACE(reserved);
        FclRestoreUNIX companion(nullptr);
        CYvError error = companion.ParseInitDataReservedString(reserved);
        ASSERT_TRUE(error.IsError());
        // The whole text is compared, so changing the wording of the message breaks this test.
        EXPECT_EQ(error.AsString(1), "Lanyx sync restore recived 0 as WebFolderID");
    }
}

TEST_F(CompanionTest, MalformedReservedStringsFailAndChangeNothing)
{
    // One character over the limit. The text has no equals sign either, but the expected message
    // is about its length, so the length has to be checked before the options are split.
    const std::string tooLong(CReservedOptions::kMaxLength + 1, 'a');
    std::string tooMany;
    // The loop includes the limit itself and so builds 1025 options, one too many. The keys are
    // numbered to keep them distinct, because a repeated key would be an error of its own.
    for (size_t i = 0; i <= CReservedOptions::kMaxOptions; ++i)
        tooMany += "k" + std::to_string(i) + "=1;";
    const std::string longKey = std::string(CReservedOptions::kMaxKeyLength + 1, 'k') + "=1";
    // The field why is a part of the message that names the broken rule. For a flag past 32 bits
    // the example is 2^32 + 1, which would turn into 1 and switch the flag on if it were simply
    // cut to 32 bits.
    struct Case {
        const char* name;
        std::string reserved;
        const char* why;
    } const cases[] = {
        {"no closing quote", "#HBaseRestore=\"1\";#MongoDbLogRestore=\"/x",
         "option [MongoDbLogRestore] has no closing quote"},
        {"no '='", "#HBaseRestore", "option [HBaseRestore] has no '=' after its key"},
        {"a blank inside the key", "#HBase Restore=\"1\"", "option [HBase] has no '=' after its key"},
        {"no key", "#HBaseRestore=\"1\";=\"1\"", "an option without a key"},
        {"only the marker", "#", "an option without a key"},
        {"text after the closing quote", "#HBaseRestore=\"1\"1", "has text after its closing quote"},
        {"a quote inside a bare value", "#pgSrcWalDir=/a\"b", "has a quote inside an unquoted value"},
        {"a key given twice", "#HBaseRestore=\"1\";#HBaseRestore=\"0\"", "option [HBaseRestore] is given twice"},
        {"a word for a flag", "#HBaseRestore=\"yes\"", "option [HBaseRestore] needs a whole number"},
        {"a flag past 32 bits", "#HBaseRestore=\"4294967297\"", "option [HBaseRestore] needs a whole number"},
        {"a sign before a flag", "#HBaseRestore=\"+1\"", "option [HBaseRestore] needs a whole number"},
        {"a negative instance id", "#HadoopInstance=\"-1\"",
         "option [HadoopInstance] needs a non-negative whole number"},
        {"too long", tooLong, "longer than"},
        {"too many options", tooMany, "more than 1024 options"},
        {"too long a key", longKey, "a key longer than 64 characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FclRestoreUNIX companion(nullptr);
        CYvError error = companion.ParseInitDataReservedString(c.reserved.c_str());
        ASSERT_TRUE(error.IsError());
        EXPECT_NE(error.AsString(1).find("Malformed reserved option string: "), std::string::npos) << error.AsString(1);
        EXPECT_NE(error.AsString(1).find(c.why), std::string::npos) << error.AsString(1);
        // Several strings hold a valid HBaseRestore="1" in front of the broken option. It must not
        // be applied either, so the whole string has to be checked before the first field is set.
        EXPECT_FALSE(companion.IsHBaseRestore());
        EXPECT_FALSE(companion.IsHadoopRestore());
        EXPECT_TRUE(companion.m_mongoDbLogRestorePath.empty());
    }
}

TEST_F(CompanionTest, ReservedValuesThatMayHoldCredentialsAreNeverLogged)
{
    const std::string secret = "hunter2-secret";
    // The root element is left open on purpose. The second case below appends the closing tag to
    // the same text, so both outcomes of decoding are tested with the secret inside.
    const std::string mount = "<m><f1>//nas/share</f1><f2>user</f2><f3>" + secret + "</f3>";  // does not decode
    // The secret sits in a mount description, under an unknown key, in front of a syntax error and
    // in place of a number. The last two must fail, and there the error text is the likeliest
    // place for it to show up.
    struct Case {
        const char* name;
        std::string reserved;
        bool fails;
    } const cases[] = {
        {"a mount description that does not decode",
         "#fsLiveRestore=\"1\";#fsBlockLevelRestore=\"1\";#SnapMountXMLParams=\"" + mount + "\"", false},
        {"a mount description that decodes",
         "#fsLiveRestore=\"1\";#fsBlockLevelRestore=\"1\";#SnapMountXMLParams=\"" + mount + "</m>\"", false},
        {"an unknown key", "#CloudPassword=\"" + secret + "\";#HBaseRestore=\"1\"", false},
        {"a malformed string after the secret", "#CloudPassword=\"" + secret + "\";#HBaseRestore=\"1", true},
        {"a malformed number", "#HBaseRestore=\"" + secret + "\"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case searches all captured lines, so those of the case before are dropped first.
        log_->clear();
        FclRestoreUNIX companion(nullptr);
        CYvError error = companion.ParseInitDataReservedString(c.reserved.c_str());
        EXPECT_EQ(error.IsError(), c.fails);
        // The error text is searched as well as the log, since a caller may write it out later.
        EXPECT_EQ(error.AsString(2).find(secret), std::string::npos);
        for (const std::string& line : log_->lines())
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        // When the parse succeeds, the line about the string must still be there with a
        // placeholder for the hidden value. Otherwise the test would also pass if nothing were
        // logged at all.
        if (!c.fails) {
            EXPECT_TRUE(log_->has("Parsing InitData reserved string ["));
            EXPECT_TRUE(log_->has("<hidden, "));
        }
    }
}

}  // namespace
