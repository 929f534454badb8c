// Archive open and close of a running controller against a data mover on real sockets: the three
// ways a failed open goes, the forwarded open, pre-open types, the cross-machine check and closes
// without an open archive.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller_test_support.h"
#include "pipeline_test_support.h"
#include "platform/events.h"
#include "restore/codec/format.h"
#include "restore/controller/archive_front.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/controller/not_available.h"
#include "restore/factory/option_bits.h"

namespace {

using fsrtest::Buffer;
using fsrtest::MoverScript;
using fsrtest::TestDataMover;

class ArchiveOpenTest : public fsrtest::DataMoverJobTest {
protected:
    void TearDown() override
    {
        EndJob();
        DataMoverJobTest::TearDown();
    }
    void StartJob(MoverScript script, const char* srcMach = "host-a", const char* destMach = "host-a")
    {
        mover_ = std::make_unique<TestDataMover>(dir_, std::move(script));
        WriteSettings("", mover_->platformSettings());
        FSRInitData init;
        init.appType = 29;
        init.jobId = 4711;
        init.srcMachineName = const_cast<char*>(srcMach);
        init.destMachineName = const_cast<char*>(destMach);
        ASSERT_NO_FATAL_FAILURE(fsrtest::StartController(link_, ctl_, init));
    }
    // The parameters the open consults; set before the receive loop runs.
    void SetOptions(uint64_t options)
    {
        ASSERT_NE(ctl_->setParams, nullptr);  // made by start-up
        ctl_->setParams->restoreOptions = options;
    }
    void RunReceiveLoop()
    {
        loop_ = std::thread([this] { ctl_->receiveRestoreMsgs(); });
    }
    void EndJob()
    {
        if (!loop_.joinable())
            return;
        fsrtest::PeerSend(*link_.peer, FSR_MSG_RESTORE_END);
        fsrtest::WaitFor([this] { return ctl_->terminateReceiveMsgs.load() != 0; }, 20000);
        loop_.join();
    }
    void OpenArchive()
    {
        FSROpenArchive open;
        open.archFileId = 5;
        open.archGroup = 1;
        open.archFileWord = 2;
        fsrtest::PeerSend(*link_.peer, FSR_MSG_OPEN_ARCHIVE, &open, sizeof open);
    }
    unsigned long NextFirCode(int seconds = 20) { return fsrtest::PeerReceive(*link_.peer, seconds); }
};

TEST_F(ArchiveOpenTest, FailedOpenSkipsTheArchiveFailsItOrStopsTheJob)
{
    struct Case {
        const char* name;
        uint64_t options;
        unsigned long firReply;
        bool skippedEvent;
        bool jobFails;
    } cases[] = {
        {"ordinary restore skips the archive", 0, FSR_MSG_SUCCESS, true, false},
        {"index reconstruction reports the failure and goes on", RESTORE_OPT_INDEX_RECONSTRUCTION, FSR_MSG_FAILURE,
         false, false},
        {"index-cache restore fails the job", RESTORE_OPT_INDEX_CACHE, FSR_MSG_FAILURE, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        MoverScript script;
        script.status = 2;  // no such archive file
        StartJob(std::move(script));
        SetOptions(c.options);
        RunReceiveLoop();
        OpenArchive();
        EXPECT_EQ(NextFirCode(), c.firReply);
        if (c.jobFails) {
            ASSERT_TRUE(fsrtest::WaitFor([this] { return ctl_->jobFailed.load() != 0; }));
            EXPECT_TRUE(JournalHasCode(0x1c0000dd));
            EXPECT_STREQ(ctl_->failureReason,
                         "Restore: Archive file cannot be opened. Possible causes: Services "
                         "down on Hubrix, lost network connectivity to Hubrix.");
        } else {
            // The job goes on: a later message is still handled.
            fsrtest::PeerSend(*link_.peer, FSR_MSG_CLOSE_ARCHIVE);
            ASSERT_TRUE(fsrtest::WaitFor(
                [this] { return log_->has("Ignoring Close messages because no archive file is open."); }));
            EXPECT_EQ(ctl_->jobFailed.load(), 0);
        }
        EndJob();  // the fields below belong to the message thread until it has ended
        EXPECT_EQ(JournalHasCode(0x18000032), c.skippedEvent);
        EXPECT_TRUE(log_->has("Error 2 when opening archive <2 1 5>"));
        EXPECT_TRUE(log_->has("Pipeline is not running. Reset head session object"));
        EXPECT_EQ(ctl_->restoreHeadConnection, nullptr);
        EXPECT_EQ(ctl_->archiveOpen, 0);
        EXPECT_EQ(ctl_->readPipelineThread, nullptr);
    }
}

TEST_F(ArchiveOpenTest, OpenedArchiveIsForwardedWithItsCopyIdAndAnsweredWithSuccess)
{
    MoverScript script;
    script.copyId = 123;
    script.appType = 33;
    script.buffers.push_back(BuildPipelineBuffer(PL_FS_CLOSE_AFILE, nullptr, 0));
    StartJob(std::move(script), "Host-A", "host-a");
    RunReceiveLoop();
    OpenArchive();
    EXPECT_EQ(NextFirCode(), FSR_MSG_SUCCESS);
    ASSERT_TRUE(fsrtest::WaitFor([this] { return mover_->headReceived(FSR_MSG_OPEN_ARCHIVE); }));
    EXPECT_TRUE(ctl_->archive->isWQArchive());
    EXPECT_TRUE(log_->has("Cross-machine restore: srcMach = Host-A destMach = host-a"));
    EXPECT_TRUE(log_->has("Opening archive <2 1 5 0> with copyPrecdence = 0"));
    Buffer request = mover_->lastRequest();
    ASSERT_EQ(request.size(), WQA_OPEN_REQUEST_SIZE);
    EXPECT_EQ(request[51], 2);     // the archive-file word
    EXPECT_EQ(request[39], 0x67);  // job id 4711 = 0x1267, big-endian
    EXPECT_EQ(request[38], 0x12);

    // Two closes: each goes to the Restore Head and returns once the pipeline thread has ended.
    fsrtest::PeerSend(*link_.peer, FSR_MSG_CLOSE_ARCHIVE);
    fsrtest::PeerSend(*link_.peer, FSR_MSG_CLOSE_ARCHIVE);
    ASSERT_TRUE(fsrtest::WaitFor([this] { return log_->count("Waiting for readPipeline thread to exit...") == 2; }));
    ASSERT_TRUE(fsrtest::WaitFor([this] { return mover_->headCount(FSR_MSG_CLOSE_ARCHIVE) == 2; }));
    EndJob();  // the fields below belong to the message thread until it has ended
    EXPECT_EQ(ctl_->readPipelineRunning, 0);
    EXPECT_EQ(ctl_->archiveOpen, 1);  // a close leaves it set
    EXPECT_EQ(ctl_->archiveAppType, 33u);
    EXPECT_NE(ctl_->restoreHeadConnection, nullptr);
    // Names that differ only in case are different machines.
    EXPECT_TRUE(ctl_->isCrossMachineRestore());
}

TEST_F(ArchiveOpenTest, PreOpenTypesAndCloseWithoutOpenArchive)
{
    StartJob(MoverScript{});
    RunReceiveLoop();
    fsrtest::PeerSend(*link_.peer, FSR_MSG_CLOSE_ARCHIVE);
    struct Case {
        int32_t type;
        const char* line;
    } cases[] = {
        {0, "PreOpenArchive indicates that this is a Normal Archive File"},
        {1, "PreOpenArchive indicates that this is a Snap Archive File"},
        {6, "Unknown Archive File Type in PreOpenArchive [6]"},
        {8, "PreOpenArchive indicates that this is VMware Snap Archive File type [8][64]"},
    };
    for (const Case& c : cases) {
        FSRPreOpenArchive pre;
        pre.archFileType = c.type;
        fsrtest::PeerSend(*link_.peer, FSR_MSG_PRE_OPEN_ARCHIVE, &pre, sizeof pre);
    }
    for (const Case& c : cases)
        EXPECT_TRUE(fsrtest::WaitFor([&] { return log_->has(c.line); })) << c.line;
    EndJob();
    EXPECT_TRUE(log_->has("Ignoring Close messages because no archive file is open."));
    EXPECT_TRUE(ctl_->unixCompanion->m_bSnapArchive);
    EXPECT_EQ(ctl_->archive->getOptions() & 64u, 64u);
    // The first pre-open made the archive library; the option reached it too.
    ASSERT_NE(ctl_->archive->archiveLibrary(), nullptr);
    EXPECT_EQ(ctl_->archive->archiveLibrary()->getOptions() & 64u, 64u);
    EXPECT_EQ(mover_->opens(), 0);
}

TEST(ArchiveFront, OptionsSetBeforeTheLibraryReachItWhenItIsMade)
{
    FsRestoreArchive front(nullptr, nullptr, "");
    front.setOptions(2);
    EXPECT_EQ(front.archiveLibrary(), nullptr);
    EXPECT_FALSE(front.isWQArchive());
    // Before the library exists, messages for the Restore Head are taken as delivered.
    EXPECT_TRUE(front.handleRestoreHeadMessage(FSR_MSG_KEEPALIVE, nullptr));

    FSRPreOpenArchive pre;
    EXPECT_EQ(front.PreOpenArchiveFile(&pre), 0);
    ASSERT_NE(front.archiveLibrary(), nullptr);
    EXPECT_TRUE(front.isWQArchive());
    EXPECT_EQ(front.archiveLibrary()->getOptions(), 2u);
    front.setOptions(64);
    EXPECT_EQ(front.getOptions(), 0x42u);
    EXPECT_EQ(front.archiveLibrary()->getOptions(), 0x42u);
    // With the library as target the send path must send for itself.
    EXPECT_FALSE(front.handleRestoreHeadMessage(FSR_MSG_KEEPALIVE, nullptr));
}

TEST(ArchiveFront, CountersGoToThePerformanceManagerWithoutBytesForRowsOfTypeZero)
{
    PerfCounter counters;
    counters.Init(nullptr);
    std::vector<_rstrPerfCounterInfo> table = {{"Timed only", 0, false, 8001}, {"Bytes too", 1, false, 8002}};
    for (size_t i = 0; i < table.size(); ++i)
        counters.AddCounter(static_cast<int>(i), table[i].name, table[i].type, table[i].flag);
    for (int i = 0; i < 2; ++i) {
        counters.StartPerfCounter("test", i);
        counters.StopPerfCounter("test", i, 1000);
    }
    // A per-item reset leaves the job's totals alone.
    counters.ResetPerfCounters("test", "ITERRATION 1 in finalize /a", 5);

    FsRestoreArchive front(nullptr, nullptr, "");
    front.setPerfCounterInfo(&counters, &table);
    FSRPreOpenArchive pre;
    front.PreOpenArchiveFile(&pre);
    front.SendRestorePerfCounters(true);
    std::vector<WQJobPerfManager::Row> rows = front.archiveLibrary()->perfManager().rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].kind, 201);
    EXPECT_EQ(rows[0].id, 8001u);
    EXPECT_EQ(rows[0].bytes, 0u);
    EXPECT_EQ(rows[0].count, 1u);
    EXPECT_EQ(rows[1].id, 8002u);
    EXPECT_EQ(rows[1].bytes, 1000u);
}

// The counters take no lock on a measurement: threads that measure the same counter at once must
// still lose no measurement and no byte, and the report read meanwhile must not disturb them.
TEST(PerfCounterSet, ThreadsMeasuringOneCounterLoseNothingWhileTheTotalsAreRead)
{
    PerfCounter counters;
    counters.Init(nullptr);
    counters.AddCounter(0, "DiskWrite", 1, false);
    constexpr int kThreads = 4;
    constexpr int kRounds = 5000;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        double seconds = 0;
        uint32_t count = 0;
        uint64_t bytes = 0;
        while (!done.load()) {
            counters.GetStatTime(0, seconds, count);
            counters.GetStatSize(0, bytes);
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                counters.StartPerfCounter("test", 0);
                counters.StopPerfCounter("test", 0, 3);
            }
        });
    for (std::thread& w : writers)
        w.join();
    done.store(true);
    reader.join();
    double seconds = -1;
    uint32_t count = 0;
    uint64_t bytes = 0;
    ASSERT_TRUE(counters.GetStatTime(0, seconds, count));
    ASSERT_TRUE(counters.GetStatSize(0, bytes));
    EXPECT_EQ(count, static_cast<uint32_t>(kThreads * kRounds));
    EXPECT_EQ(bytes, 3u * kThreads * kRounds);
    EXPECT_GE(seconds, 0.0);
}

TEST(PerfCounterSet, MeasurementsStopsCancelsAndResets)
{
    PerfCounter counters;
    // Not initialised: nothing registers, nothing is measured.
    counters.AddCounter(0, "early", 0, false);
    counters.StartPerfCounter("test", 0);
    counters.StopPerfCounter("test", 0, 5);
    double seconds = -1;
    uint32_t count = 7;
    uint64_t bytes = 9;
    EXPECT_FALSE(counters.GetStatTime(0, seconds, count));
    EXPECT_EQ(count, 7u);

    counters.Init(nullptr);
    counters.AddCounter(0, "timed", 0, false);
    counters.AddCounter(2, "bytes", 1, false);
    EXPECT_EQ(counters.counterCount(), 3u);
    EXPECT_EQ(counters.counterName(2), "bytes");
    EXPECT_EQ(counters.counterName(1), "");
    // Unknown or out-of-range rows are refused and leave the outputs alone.
    for (int index : {-1, 1, 3, PerfCounter::kMaxCounters, 1 << 20}) {
        counters.StartPerfCounter("test", index);
        counters.StopPerfCounter("test", index, 1);
        EXPECT_FALSE(counters.GetStatTime(index, seconds, count)) << index;
        EXPECT_FALSE(counters.GetStatSize(index, bytes)) << index;
    }
    counters.AddCounter(PerfCounter::kMaxCounters, "too far", 0, false);
    EXPECT_EQ(counters.counterCount(), 3u);

    // A timed measurement adds its time; a stop without a start, or after a cancel, counts but adds
    // no time.
    counters.StartPerfCounter("test", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    counters.StopPerfCounter("test", 0);
    ASSERT_TRUE(counters.GetStatTime(0, seconds, count));
    EXPECT_EQ(count, 1u);
    EXPECT_GE(seconds, 0.019);
    const double once = seconds;
    counters.StopPerfCounter("test", 0);
    counters.StartPerfCounter("test", 0);
    counters.CancelPerfCounter("test", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    counters.StopPerfCounter("test", 0, 4);
    ASSERT_TRUE(counters.GetStatTime(0, seconds, count));
    ASSERT_TRUE(counters.GetStatSize(0, bytes));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(seconds, once);
    EXPECT_EQ(bytes, 4u);

    // Ending all running measurements adds their time once.
    counters.StartPerfCounter("test", 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    counters.StopPerfCounters("test", "For All The Files");
    ASSERT_TRUE(counters.GetStatTime(2, seconds, count));
    EXPECT_GE(seconds, 0.019);
    EXPECT_EQ(count, 0u);
    const double ended = seconds;
    counters.StopPerfCounters("test", "For All The Files");
    counters.StopPerfCounter("test", 2, 8);
    ASSERT_TRUE(counters.GetStatTime(2, seconds, count));
    EXPECT_EQ(seconds, ended);
    EXPECT_EQ(count, 1u);

    // A per-item reset keeps the totals; the job's reset clears them.
    counters.ResetPerfCounters("test", "ITERRATION 1 in finalize /a", 5);
    ASSERT_TRUE(counters.GetStatSize(2, bytes));
    EXPECT_EQ(bytes, 8u);
    counters.ResetPerfCounters("test", "For All The Files");
    for (int index : {0, 2}) {
        ASSERT_TRUE(counters.GetStatTime(index, seconds, count));
        ASSERT_TRUE(counters.GetStatSize(index, bytes));
        EXPECT_EQ(seconds, 0.0);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(bytes, 0u);
    }
}

class RevertRestoreTest : public fsrtest::ControllerTestBase {};

// There is no snapshot client to revert with: a database job that asks for a revert stops as
// when its snapshots cannot be found, instead of restoring the archive in the revert's place.
TEST_F(RevertRestoreTest, RevertWithoutTheSnapshotClientStopsTheJob)
{
    const std::string taskFile = dir_ + "/task.ini";
    std::ofstream(taskFile) << "[rst]\n0x8e66a87=1\n";
    WriteSettings("", "TaskOptionsFile=" + taskFile);
    FsrNotAvailableResetForTests();
    FclRestore ctl;
    ctl.initData = new FSRInitData();
    ctl.initData->appType = 104;
    ctl.initData->jobId = 4711;
    ctl.event = new EvEvent(4711);
    FSROpenArchive open;
    open.archFileId = 5;
    EXPECT_FALSE(ctl.OnMsgOpenArchive(&open));
    EXPECT_EQ(ctl.jobFailed.load(), 1);
    EXPECT_TRUE(JournalHasCode(0x17000075));
    EXPECT_TRUE(log_->has("The snapshot client of revert restores is not available on this host"));
    EXPECT_FALSE(log_->has("Opening archive"));
}

}  // namespace
