// How a job ends: the normal end in its order, a stop from FIR, fatal errors, a failed job, the
// verdicts of finalisation, and a full destination disk on a real small file system.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "jobend_test_support.h"
#include "platform/events.h"
#include "platform/jobcontrol.h"
#include "restore/controller/archive_front.h"
#include "restore/objects/restore_object.h"
#include "restore/unix/companion.h"

namespace {

using jobendtest::ReceiveWithBody;

// Fixture for a job already connected to FIR and the Restore Head: on top of the base fixture it
// gives ctl_ an empty message queue and ready job clients, so a test can call the ending methods
// directly or run the real receive loop on loop_.
class JobEndTest : public jobendtest::JobFixture {
protected:
    void SetUp() override
    {
        JobFixture::SetUp();
        ctl_->msgQueue = new std::deque<FclRestoreMsg*>();
        // The two semaphores must match the empty queue: every slot is free and no message is
        // queued.
        ctl_->freeSlots = new WqSemaphore(FCL_RESTORE_MSG_Q_LEN);
        ctl_->queuedMsgs = new WqSemaphore(0);
        ctl_->jobCtrlClient = new WQJobCtrlClient();
        ctl_->jobClient = new WQRstJobClient();
        ctl_->jobClientReady = 1;
    }
    void TearDown() override
    {
        // The loop works on ctl_, so it must be stopped and joined before the base fixture tears
        // down. A test that already joined it leaves loop_ not joinable and skips this; destroying
        // a joinable std::thread would end the whole test program.
        if (loop_.joinable()) {
            ctl_->terminateReceiveMsgsThread();
            loop_.join();
        }
        JobFixture::TearDown();
    }
    void StartLoop()
    {
        loop_ = std::thread([this] { ctl_->receiveRestoreMsgs(); });
    }
    // Journal lines of one kind ("job-complete", "job-control", ...).
    std::vector<nlohmann::json> Journal(const std::string& kind)
    {
        std::vector<nlohmann::json> out;
        std::ifstream in(dir_ + "/job-events.jsonl");
        std::string line;
        while (std::getline(in, line)) {
            // With exceptions off, a malformed line parses to a discarded value, which is not an
            // object and is skipped. A missing journal file simply gives an empty result.
            nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("kind", "") == kind)
                out.push_back(entry);
        }
        return out;
    }
    std::thread loop_;
};

// Plays the pipeline thread of an archive: ends only once finalize has begun to wait for it.
void* PipelineThatEndsLate(void* arg)
{
    auto* ctl = static_cast<FclRestore*>(arg);
    // The cast gives null for any other kind of log writer. The wait below then runs its full 60
    // seconds before the flag is cleared, rather than crashing.
    auto log = std::dynamic_pointer_cast<fsrtest::CapturingLog>(std::atomic_load(&g_ptrLogWriter));
    fsrtest::WaitFor([&] { return log && log->has("Waiting (300 sec.) for PL thread to end"); }, 60000);
    ctl->readPipelineRunning = 0;
    return nullptr;
}

TEST_F(JobEndTest, NormalEndRunsInOrder)
{
    MakeFactory(RESTORE_OPT_RECORD_RESULTS);
    OpenIndexedResults();
    // No progress by time while items are recorded: the last report is the restore end's.
    ctl_->statistics->SetTimeIntervalToUpdate(100000);
    (void)ctl_->statistics->timeToUpdateByTime();
    ctl_->HandleRestoreFileUpdate("/data/a", 0, nullptr, std::string());

    ASSERT_TRUE(ctl_->OnMsgRestoreEnd());
    EXPECT_EQ(ReceiveWithBody(*head_.peer, 5).code, FSR_MSG_RESTORE_END);
    jobendtest::Received last = ReceiveWithBody(*fir_.peer, 5);
    ASSERT_EQ(last.code, FSR_MSG_PROGRESS_REPORT_5_9);
    EXPECT_EQ(last.as<FSRProgressReport_5_9>().reportKind, 1);
    EXPECT_EQ(last.as<FSRProgressReport_5_9>().succeeded, 1u);
    EXPECT_EQ(ctl_->terminateReceiveMsgs.load(), 1);
    EXPECT_EQ(ctl_->terminateProcessMsgs.load(), 1);
    // A normal end stops the two message loops but leaves the pipeline reader alone, since it may
    // still hold data to drain. A fatal error sets this flag to 1.
    EXPECT_EQ(ctl_->terminateReadPipeline.load(), 0);
    EXPECT_EQ(ReadFile(IndexedResultsPath()), "/data/a  5\nEndIndexedRestore pid:" + std::to_string(getpid()) + "\n");

    // The pipeline thread still drains when finalize starts.
    ctl_->archive = new FsRestoreArchive(ctl_->jobCtrlClient, nullptr, "job-end");
    // Launched before finalize2() so that finalize finds the pipeline running and has to wait. The
    // thread clears its flag only after seeing the wait logged, which makes the order certain
    // instead of a matter of timing.
    ASSERT_TRUE(ctl_->launchReadPipelineThread(&PipelineThatEndsLate));
    ctl_->finalize2();
    EXPECT_EQ(static_cast<int>(ctl_->readPipelineRunning), 0);
    // The running flag drops before the thread function returns, so the flag alone does not prove
    // that the thread has ended.
    ctl_->readPipelineThread->joinThread();

    const int restoreEnd = log_->indexOf("sending FSR_MSG_RESTORE_END to FSRestoreHead");
    const int wait = log_->indexOf("Waiting (300 sec.) for PL thread to end");
    const int close = log_->indexOf("Closing pipeline...");
    const int verdict = log_->indexOf("Restore successful - sending FSR_MSG_RESTORE_END");
    // This check carries through the strict chain below: each index must exceed the one before it,
    // so a negative index anywhere fails the test.
    EXPECT_GE(restoreEnd, 0);
    EXPECT_LT(restoreEnd, wait);
    EXPECT_LT(wait, close);
    EXPECT_LT(close, verdict);
    EXPECT_FALSE(log_->has("PL thread not finished"));
    // FIR got the progress report on this same socket earlier, so reading RESTORE_END only now
    // also shows that it was not sent before finalisation.
    EXPECT_EQ(ReceiveWithBody(*fir_.peer, 5).code, FSR_MSG_RESTORE_END);
    auto control = Journal("job-control");
    ASSERT_FALSE(control.empty());
    EXPECT_EQ(control.back().value("op", ""), "finished");
    EXPECT_EQ(control.back().value("waitMs", 0), 120000);
}

TEST_F(JobEndTest, RestoreEndByApplicationType)
{
    struct Case {
        const char* what;
        uint64_t appType;
        uint64_t succeeded;
        uint64_t failed;
        bool restoreEndToHead;
        bool emptyRestoreCause;
    };
    // The empty-restore cause needs all three: an application type such as 17, no successes and at
    // least one failure. 0 succeeded with 3 failed raises it; 1 with 3 does not, 0 with 0 does
    // not, and type 2 with 0 and 3 does not.
    const Case cases[] = {
        {"application restore with nothing restored and failures", 17, 0, 3, true, true},
        {"application restore with one item restored", 17, 1, 3, true, false},
        {"application restore with nothing at all", 17, 0, 0, true, false},
        {"type 11 does not tell the Restore Head", 11, 0, 0, false, false},
        {"a type outside the set, failures only", 2, 0, 3, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The journal is appended to across cases, so a cause left by the first row would
        // otherwise be found in the later ones.
        std::filesystem::remove(dir_ + "/job-events.jsonl");
        // Fresh statistics for each row, because the counters only add up: the 3 failures of one
        // case would count in the next.
        delete ctl_->statistics;
        ctl_->statistics = new FsRestoreStatistics(10);
        for (uint64_t i = 0; i < c.succeeded; ++i)
            ctl_->statistics->fileSucceeded();
        for (uint64_t i = 0; i < c.failed; ++i)
            ctl_->statistics->fileFailed();
        ctl_->initData->appType = c.appType;
        MakeFactory(0);
        ASSERT_TRUE(ctl_->OnMsgRestoreEnd());
        // Code 0 stands for nothing received. A row that expects silence uses up its whole
        // timeout, hence 1 second there and 5 where a message is due.
        EXPECT_EQ(ReceiveWithBody(*head_.peer, c.restoreEndToHead ? 5 : 1).code,
                  c.restoreEndToHead ? FSR_MSG_RESTORE_END : 0ul);
        EXPECT_EQ(JournalHasCode(0x17000074), c.emptyRestoreCause);
        // Without option 0x20 no end line and no last progress report.
        EXPECT_EQ(ReceiveWithBody(*fir_.peer, 0).code, 0ul);
    }
}

TEST_F(JobEndTest, DatabaseRestoreLeavesItsPartialRestoreSummary)
{
    ctl_->initData->appType = 61;
    ctl_->statistics->setCurrFileSize(1000);
    ctl_->statistics->setCurrFileCompSize(400);
    ctl_->statistics->fileSucceeded();
    ctl_->statistics->fileFailed();
    MakeFactory(RESTORE_OPT_RECORD_RESULTS);
    OpenRawResults();
    std::fprintf(ctl_->rawResultsFile, "BeginIndexedRestore pid:%d\n", static_cast<int>(getpid()));
    ASSERT_TRUE(ctl_->OnMsgRestoreEnd());
    // The summary starts with the two sizes set above, 1000 and 400, followed by a count of 1.
    EXPECT_EQ(ReadFile(dir_ + "/WQ_JobResults/2/0/77/PartialRestore.txt"), "1000 400 1\n");
    // Raw results end with the raw end line and are closed.
    EXPECT_EQ(ctl_->rawResultsFile, nullptr);
    EXPECT_EQ(ReadFile(rawPath_), "BeginIndexedRestore pid:" + std::to_string(getpid()) +
                                      "\nEndRestoreByJob pid:" + std::to_string(getpid()) + " MediaGrpId\n");
}

TEST_F(JobEndTest, VerdictsOfFinalisation)
{
    struct Case {
        const char* what;
        uint64_t appType;
        int partial;
        int stopped;
        uint64_t factoryOptions;
        const char* skipSetting;  // Ovkerel/nSkipJMPartialSuccess, null = missing
        bool restoreEndToFir;
        bool partialToJobManager;
        const char* logText;
    };
    // Partial success reaches the job manager only for type 29 with no skip setting, no option
    // 0x100 and no stop. FIR gets RESTORE_END in every row except the stopped one, so partial
    // success alone still counts as a successful end.
    const Case cases[] = {
        {"success", 29, 0, 0, 0, nullptr, true, false, "Restore successful - sending FSR_MSG_RESTORE_END"},
        {"partial success of a file system", 29, 1, 0, 0, nullptr, true, true, "Restore successful"},
        {"partial success of a database", 22, 1, 0, 0, nullptr, true, false,
         "PARTIAL SUCCESS encountered for DB restores."},
        {"partial success not sent when the setting says so", 29, 1, 0, 0, "1", true, false,
         "Skip PARTIAL SUCCESS message to JM"},
        {"partial success ignored under option 0x100", 29, 1, 0, RESTORE_OPT_INDEX_CACHE, nullptr, true, false,
         "Restore successful"},
        {"stopped with partial success", 29, 1, 1, 0, nullptr, false, false, "Restore failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written for every row, with empty text when there is no setting, so the skip of the
        // fourth row does not leak into the fifth.
        WriteSettings(c.skipSetting ? std::string("[Ovkerel]\nnSkipJMPartialSuccess=") + c.skipSetting : "");
        std::filesystem::remove(dir_ + "/job-events.jsonl");
        ctl_->initData->appType = c.appType;
        ctl_->partialSuccess = c.partial;
        ctl_->stopReceived = c.stopped;
        MakeFactory(c.factoryOptions);
        ctl_->finalize2();
        EXPECT_TRUE(log_->has(c.logText));
        EXPECT_EQ(ReceiveWithBody(*fir_.peer, c.restoreEndToFir ? 5 : 1).code,
                  c.restoreEndToFir ? FSR_MSG_RESTORE_END : 0ul);
        auto completes = Journal("job-complete");
        EXPECT_EQ(completes.size(), c.partialToJobManager ? 1u : 0u);
        // Guards the index, since most rows expect no job-complete line at all. The EXPECT above
        // does not leave the test when the count is wrong.
        if (!completes.empty()) {
            EXPECT_EQ(completes[0].value("status", 0), 3);
        }
        // Job control hears of the end whatever the verdict, the stopped row included.
        EXPECT_FALSE(Journal("job-control").empty());
    }
}

TEST_F(JobEndTest, StopFromFIREndsTheJobWithoutRestoreEndToFIR)
{
    StartLoop();
    fsrtest::PeerSend(*fir_.peer, FSR_MSG_STOP);
    EXPECT_EQ(ReceiveWithBody(*head_.peer, 5).code, FSR_MSG_STOP);
    // The stop can reach the Restore Head before the loop thread sets stopReceived, so the flag is
    // polled rather than read once.
    ASSERT_TRUE(fsrtest::WaitFor([this] { return ctl_->stopReceived.load() == 1; }));
    ctl_->terminateReceiveMsgsThread();
    loop_.join();

    // A fatal error after FIR's stop was forwarded sends no second stop.
    ctl_->terminateOnFatalError();
    EXPECT_EQ(ReceiveWithBody(*head_.peer, 1).code, 0ul);
    // finalize2() sees the stop and takes the failed branch, so FIR, which asked for the stop,
    // gets no RESTORE_END.
    ctl_->finalize2();
    EXPECT_TRUE(log_->has("Restore failed"));
    EXPECT_EQ(ReceiveWithBody(*fir_.peer, 1).code, 0ul);
}

// Three threads report a fatal error at once, as separate parts of a job might. Only the first may
// send the stop: the second read of the Head's socket must time out, and the log must hold a
// single send.
TEST_F(JobEndTest, FatalErrorsSendOneStopAndNoRestoreEnd)
{
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([this] { ctl_->terminateOnFatalError(); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ReceiveWithBody(*head_.peer, 5).code, FSR_MSG_STOP);
    EXPECT_EQ(ReceiveWithBody(*head_.peer, 1).code, 0ul);
    EXPECT_EQ(log_->count("Sending FSR_MSG_STOP"), 1);
    EXPECT_FALSE(log_->has("Job Failure reason"));
    EXPECT_EQ(ctl_->jobFailed.load(), 1);
    EXPECT_EQ(ctl_->terminateReadPipeline.load(), 1);
    ctl_->finalize2();
    EXPECT_TRUE(log_->has("Restore failed"));
    EXPECT_EQ(ReceiveWithBody(*fir_.peer, 1).code, 0ul);
}

// Plays the message-processing thread: it idles until told to terminate, then clears its running
// flag as the controller expects. The 60-second limit keeps a broken test from hanging for good.
void* MessageThreadUntilTerminated(void* arg)
{
    auto* ctl = static_cast<FclRestore*>(arg);
    fsrtest::WaitFor([ctl] { return ctl->terminateProcessMsgs.load() != 0; }, 60000);
    ctl->processMsgsRunning = 0;
    return nullptr;
}

TEST_F(JobEndTest, FailedJobSendsFailureAndLogsItsReason)
{
    std::snprintf(ctl_->failureReason, sizeof ctl_->failureReason, "Restore: lost the connection to FIR");
    ctl_->multiStreamSynthFull = 1;  // the loop joins its thread, so nothing outlives the test
    ASSERT_TRUE(ctl_->launchProcessRestoreMsgsThread(&MessageThreadUntilTerminated));
    StartLoop();
    ::shutdown(fir_.peer->GetFd(), SHUT_WR);
    // Only the sending side of FIR's end was shut down. The loop sees the connection close and
    // ends by itself, while the peer can still receive the failure message read next.
    loop_.join();
    EXPECT_EQ(ReceiveWithBody(*fir_.peer, 5).code, FSR_MSG_FAILURE);
    EXPECT_EQ(ReceiveWithBody(*head_.peer, 5).code, FSR_MSG_STOP);
    EXPECT_TRUE(log_->has("Restore: Job Failure reason is Restore: lost the connection to FIR."));
    EXPECT_EQ(ctl_->jobFailed.load(), 1);
}

// ---- Full destination disk ----

// A file written through plain system calls; the data handler sees ENOSPC as the disk-full code.
class FileOnDisk : public FsRestoreObject {
public:
    explicit FileOnDisk(std::string path) : path_(std::move(path)) {}
    // Closing twice is harmless: closeObject() sets fd_ to -1, and a later call then closes
    // nothing, not even a descriptor number that has since been reused.
    ~FileOnDisk() override { closeObject(); }
    int openObject() override
    {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        return fd_ >= 0 ? 1 : 0;
    }
    // 0 with errno kept when the write failed.
    int writeData(void* buffer, int length) override
    {
        return ::write(fd_, buffer, static_cast<size_t>(length)) == length ? 1 : 0;
    }
    int closeObject() override
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        return 1;
    }
    std::string getTranslatedPathname() override { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

class DiskFullTest : public JobEndTest {
protected:
    void TearDown() override
    {
        // Unmounted before the base teardown, while dir_ is still this test's own. MNT_DETACH
        // works even if something on the mount is still open, and mounted_ keeps a skipped test
        // from unmounting anything.
        if (mounted_)
            ::umount2(mountDir_.c_str(), MNT_DETACH);
        JobEndTest::TearDown();
    }
    // A 64 KiB tmpfs of the test's own; false (with the reason) where mounting is not allowed.
    bool MountSmallFileSystem(std::string& why)
    {
        mountDir_ = dir_ + "/small";
        std::filesystem::create_directories(mountDir_);
        if (::mount("tmpfs", mountDir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0) {
            // errno is turned into text at once, before another call can overwrite it.
            why = std::strerror(errno);
            return false;
        }
        mounted_ = true;
        return true;
    }
    std::string mountDir_;
    bool mounted_ = false;
};

TEST_F(DiskFullTest, FullDiskReportsFlushesTheResultsAndExitsNonZero)
{
    std::string why;
    if (!MountSmallFileSystem(why))
        GTEST_SKIP() << "mounting a 64 KiB tmpfs for the full-disk case is not permitted here: " << why;

    MakeFactory(RESTORE_OPT_RECORD_RESULTS);
    OpenIndexedResults();
    ctl_->event = new EvEvent(77);
    // The test owns this array: the path comes from strdup and the array from new[], so they are
    // released with free and delete[] at the end.
    FSRSrcPath* paths = new FSRSrcPath[1];
    paths[0].path = strdup("/source/data");
    ctl_->srcPaths = paths;
    const std::string partial = mountDir_ + "/big.bin";

    // The disk-full end leaves the process at once, so it runs in a child of its own.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FclRestore::diskFullExitPauseSeconds = 0;
        ctl_->HandleRestoreFileUpdate("/source/data/done.txt", 0, nullptr, std::string());
        auto* file = new FileOnDisk(partial);
        ctl_->_ro = file;
        // _exit skips destructors and exit handlers inherited from the test program. The codes 90,
        // 91 and 92 tell apart a failed open, an unexpected write failure and a disk that never
        // filled.
        if (!file->openObject())
            _exit(90);
        std::vector<char> block(8192, 'x');
        // 64 KiB holds eight blocks of 8192 bytes, so the ninth write at the latest finds no room
        // and fails outright with ENOSPC instead of writing a part. The limit of 1000 only bounds
        // the loop.
        for (int i = 0; i < 1000; ++i) {
            if (!file->writeData(block.data(), static_cast<int>(block.size()))) {
                if (errno == ENOSPC) {
                    ctl_->factory->setErrCode(0x17000046);
                    ctl_->processDiskFullError();
                }
                _exit(91);
            }
        }
        _exit(92);  // the disk never filled
    }
    int status = 0;
    // Once the child has been reaped, its journal, results file and messages are complete and can
    // be checked without polling.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended on signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), FSR_DISK_FULL_EXIT_STATUS);
    EXPECT_NE(WEXITSTATUS(status), 0);

    EXPECT_TRUE(JournalHasCode(0x17000046));
    bool critical = false;
    bool pending = false;
    for (const auto& kind : {"event", "pending-cause"}) {
        for (const auto& line : Journal(kind)) {
            // The whole entry is searched as text, so the check does not depend on which field
            // carries the source path.
            std::string text = line.dump();
            if (text.find("/source/data") != std::string::npos) {
                critical |= std::string(kind) == "event";
                pending |= std::string(kind) == "pending-cause";
            }
        }
    }
    EXPECT_TRUE(pending) << "pending cause with the first source path";
    EXPECT_TRUE(critical) << "critical event with the first source path";
    auto control = Journal("job-control");
    ASSERT_FALSE(control.empty());
    EXPECT_EQ(control.back().value("op", ""), "finished");
    // The item recorded before the disk filled reached the results file; the partial file went.
    EXPECT_NE(ReadFile(IndexedResultsPath()).find("/source/data/done.txt  5\n"), std::string::npos);
    // The small file system is still mounted here, so the file's absence means it was deleted and
    // not merely hidden by an unmount.
    EXPECT_FALSE(std::filesystem::exists(partial));
    // The stop went to the Restore Head once.
    EXPECT_EQ(ReceiveWithBody(*head_.peer, 5).code, FSR_MSG_STOP);
    std::free(paths[0].path);
    delete[] paths;
    ctl_->srcPaths = nullptr;
}

}  // namespace

namespace {

// The disk fills before the job client is ready: the event, the exit status and the stop to the
// Head are still required, but no pending cause with this code may be recorded.
TEST_F(JobEndTest, FullDiskBeforeTheJobObjectsStillRaisesTheEventAndEnds)
{
    ctl_->jobClientReady = 0;
    ctl_->event = new EvEvent(77);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FclRestore::diskFullExitPauseSeconds = 0;
        ctl_->processDiskFullError();
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), FSR_DISK_FULL_EXIT_STATUS);
    EXPECT_TRUE(JournalHasCode(0x17000046));
    for (const auto& line : Journal("pending-cause"))
        EXPECT_NE(line.value("code", ""), "0x17000046");
    EXPECT_EQ(ReceiveWithBody(*head_.peer, 5).code, FSR_MSG_STOP);
}

}  // namespace
