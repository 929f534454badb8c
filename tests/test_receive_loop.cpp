// The receive loop of the restore controller over real connections to FIR and the Restore Head:
// the bounded queue, the stop purge, keep-alives, receive errors and the one stop of a fatal end.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "controller_test_support.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/unix/companion.h"

namespace {

using fsrtest::PeerReceive;
using fsrtest::PeerSend;
using fsrtest::WaitFor;

// A controller wired as start-up leaves it, without the message thread: what the receive loop
// queues stays in the queue for the test to look at. No archive front, so Restore Head traffic
// goes to the Restore Head connection.
class ReceiveLoopTest : public fsrtest::ControllerTestBase {
protected:
    void SetUp() override
    {
        ControllerTestBase::SetUp();
        fir_ = fsrtest::MakeLink(dir_ + "/fir.sock");
        head_ = fsrtest::MakeLink(dir_ + "/head.sock");
        ASSERT_TRUE(fir_.peer && head_.peer);
        ctl_ = std::make_unique<FclRestore>();
        ctl_->firConnection = fir_.controller.get();
        ctl_->restoreHeadConnection = head_.controller.get();
        ctl_->msgQueue = new std::deque<FclRestoreMsg*>();
        ctl_->freeSlots = new WqSemaphore(FCL_RESTORE_MSG_Q_LEN);
        ctl_->queuedMsgs = new WqSemaphore(0);
    }
    void TearDown() override
    {
        StopLoop();
        ctl_.reset();
        ControllerTestBase::TearDown();
    }
    void StartLoop()
    {
        loop_ = std::thread([this] { ctl_->receiveRestoreMsgs(); });
    }
    void StopLoop()
    {
        if (!loop_.joinable())
            return;
        ctl_->terminateReceiveMsgsThread();
        loop_.join();
    }
    std::vector<unsigned long> QueuedCodes()
    {
        std::vector<unsigned long> codes;
        ctl_->queueLock.lock();
        for (FclRestoreMsg* m : *ctl_->msgQueue)
            codes.push_back(m->code);
        ctl_->queueLock.unlock();
        return codes;
    }
    // Free places, counted by taking them all and giving them back.
    int FreeSlots()
    {
        int n = 0;
        while (ctl_->freeSlots->wait(0))
            ++n;
        ctl_->freeSlots->release(n);
        return n;
    }
    // Takes the first entry as the message thread does: its place and bytes go back, then it is
    // freed. Returns its code (0 when the queue was empty).
    unsigned long TakeOne()
    {
        ctl_->queueLock.lock();
        if (ctl_->msgQueue->empty()) {
            ctl_->queueLock.unlock();
            return 0;
        }
        FclRestoreMsg* taken = ctl_->msgQueue->front();
        ctl_->msgQueue->pop_front();
        ctl_->freeSlots->release(1);
        ctl_->freeQueueBytes.release(taken->queuedBytes);
        ctl_->queueLock.unlock();
        unsigned long code = taken->code;
        ctl_->firConnection->FreeReceivedMessage(taken->code, taken->buf);
        std::free(taken->buf->getDataBuffer());
        delete taken->buf;
        delete taken;
        return code;
    }
    void SendSeek()
    {
        FSRSeekArchive entry;
        entry.offset = 4096;
        entry.path = const_cast<char*>("/data/file");
        FSRSeekArchiveArray seeks;
        seeks.count = 1;
        seeks.entries = &entry;
        PeerSend(*fir_.peer, FSR_MSG_SEEK_TO_OFFSET, &seeks, sizeof seeks);
    }

    fsrtest::Link fir_;
    fsrtest::Link head_;
    std::unique_ptr<FclRestore> ctl_;
    std::thread loop_;
};

TEST_F(ReceiveLoopTest, StopDropsQueuedSeeksAndGoesToTheRestoreHeadOnce)
{
    StartLoop();
    SendSeek();
    SendSeek();
    PeerSend(*fir_.peer, FSR_MSG_WAIT_ARCHIVE_CLOSED);
    SendSeek();
    ASSERT_TRUE(WaitFor([&] { return QueuedCodes().size() == 4; }));
    PeerSend(*fir_.peer, FSR_MSG_STOP);

    std::vector<unsigned long> expected = {FSR_MSG_WAIT_ARCHIVE_CLOSED, FSR_MSG_RESTORE_END, FSR_MSG_STOP};
    ASSERT_TRUE(WaitFor([&] { return QueuedCodes() == expected; }));
    // Three seeks returned their places; the added restore end takes none.
    EXPECT_EQ(FreeSlots(), FCL_RESTORE_MSG_Q_LEN - 2);
    EXPECT_EQ(ctl_->stopReceived.load(), 1);
    EXPECT_TRUE(ctl_->unixCompanion->IsStopMsgSent());
    EXPECT_EQ(PeerReceive(*head_.peer, 5), FSR_MSG_STOP);

    // A later fatal error sends no second stop.
    ctl_->terminateOnFatalError();
    EXPECT_EQ(ctl_->jobFailed.load(), 1);
    EXPECT_EQ(PeerReceive(*head_.peer, 1), 0u);
    EXPECT_TRUE(log_->has("Removing messages from the queue..."));
}

// The message thread may be held back by the seek window with the queue full of seeks: a stop
// must still reach the Restore Head and clear them.
TEST_F(ReceiveLoopTest, StopGetsThroughAQueueFullOfSeeks)
{
    StartLoop();
    for (int i = 0; i < FCL_RESTORE_MSG_Q_LEN; ++i)
        SendSeek();
    ASSERT_TRUE(WaitFor([&] { return QueuedCodes().size() == FCL_RESTORE_MSG_Q_LEN; }));
    PeerSend(*fir_.peer, FSR_MSG_STOP);
    EXPECT_EQ(PeerReceive(*head_.peer, 5), FSR_MSG_STOP);
    std::vector<unsigned long> expected = {FSR_MSG_STOP};
    EXPECT_TRUE(WaitFor([&] { return QueuedCodes() == expected; }));
    EXPECT_EQ(FreeSlots(), FCL_RESTORE_MSG_Q_LEN - 1);
}

TEST_F(ReceiveLoopTest, MessageBeyondTheQueueIsHeldUntilAPlaceFrees)
{
    StartLoop();
    for (int i = 0; i < FCL_RESTORE_MSG_Q_LEN + 1; ++i)
        PeerSend(*fir_.peer, FSR_MSG_RESTART_INFO);
    ASSERT_TRUE(WaitFor([&] { return QueuedCodes().size() == FCL_RESTORE_MSG_Q_LEN; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(QueuedCodes().size(), static_cast<size_t>(FCL_RESTORE_MSG_Q_LEN));

    // Take one entry as the message thread would; the held message follows into its place.
    ASSERT_NE(TakeOne(), 0u);
    ASSERT_TRUE(WaitFor([&] { return FreeSlots() == 0 && QueuedCodes().size() == FCL_RESTORE_MSG_Q_LEN; }));
}

// Places alone would let 256 big seek arrays pile up while the message thread lags: the byte
// budget stops the reading first, and the rest waits in the socket until entries leave.
TEST_F(ReceiveLoopTest, QueuedMessagesHoldNoMoreThanTheByteBudget)
{
    constexpr int kArrays = 40;
    constexpr int kEntries = 64;
    const std::string path(4000, 'p');
    std::vector<FSRSeekArchive> entries(kEntries);
    for (FSRSeekArchive& e : entries)
        e.path = const_cast<char*>(path.c_str());
    FSRSeekArchiveArray seeks;
    seeks.count = kEntries;
    seeks.entries = entries.data();

    StartLoop();
    // The sends block once the socket is full: from a thread of their own.
    std::thread fir([&] {
        for (int i = 0; i < kArrays; ++i)
            PeerSend(*fir_.peer, FSR_MSG_SEEK_TO_OFFSET, &seeks, sizeof seeks);
    });
    // Settled: nothing more comes in for a while.
    size_t queued = 0;
    for (int quiet = 0; quiet < 5;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        size_t now = QueuedCodes().size();
        quiet = now == queued && now > 0 ? quiet + 1 : 0;
        queued = now;
    }
    long long held = 0;
    long long largest = 0;
    ctl_->queueLock.lock();
    for (FclRestoreMsg* m : *ctl_->msgQueue) {
        held += m->queuedBytes;
        largest = std::max(largest, m->queuedBytes);
    }
    ctl_->queueLock.unlock();
    EXPECT_GT(largest, kEntries * 4000LL) << "an entry counts its decoded texts";
    EXPECT_LT(queued, static_cast<size_t>(kArrays));
    EXPECT_LE(held, FCL_RESTORE_MSG_Q_BYTES + largest);
    EXPECT_GT(held, FCL_RESTORE_MSG_Q_BYTES / 2);

    // As entries leave, the rest arrives; every array once, the budget whole again at the end.
    int taken = 0;
    while (taken < kArrays) {
        if (!WaitFor([&] { return !QueuedCodes().empty(); }, 20000))
            break;
        unsigned long code = TakeOne();
        EXPECT_EQ(code, static_cast<unsigned long>(FSR_MSG_SEEK_TO_OFFSET));
        if (code != FSR_MSG_SEEK_TO_OFFSET)
            break;
        ++taken;
    }
    fir.join();
    ASSERT_EQ(taken, kArrays);
    EXPECT_TRUE(QueuedCodes().empty());
    EXPECT_EQ(FreeSlots(), FCL_RESTORE_MSG_Q_LEN);
    EXPECT_TRUE(ctl_->freeQueueBytes.wait(0, FCL_RESTORE_MSG_Q_BYTES));
    EXPECT_FALSE(ctl_->freeQueueBytes.wait(0, 1)) << "more than the budget came back";
    ctl_->freeQueueBytes.release(FCL_RESTORE_MSG_Q_BYTES);
}

// The end of the job wakes the receive: the loop does not wait out its receive time-out.
TEST_F(ReceiveLoopTest, TerminateEndsTheLoopWithoutWaitingOutTheReceive)
{
    StartLoop();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto asked = std::chrono::steady_clock::now();
    ctl_->terminateReceiveMsgsThread();
    loop_.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
    EXPECT_TRUE(log_->has("Exiting the receiveRestoreMsgs thread..."));
}

TEST_F(ReceiveLoopTest, KeepAliveReachesTheRestoreHeadOnlyAfterTheIdleInterval)
{
    ctl_->keepAliveInterval = 1800;
    StartLoop();
    int64_t now = static_cast<int64_t>(std::time(nullptr));

    struct Case {
        const char* what;
        int64_t lastSend;
        bool sent;
    } cases[] = {
        {"no send to the Restore Head yet", 0, false},
        {"busy session", now - 10, false},
        {"exactly the interval", now - 1800 + 5, false},
        {"idle session", now - 1801 - 5, true},
    };
    for (const Case& c : cases) {
        ctl_->lastRestoreHeadSend = c.lastSend;
        PeerSend(*fir_.peer, FSR_MSG_KEEPALIVE);
        EXPECT_EQ(PeerReceive(*head_.peer, c.sent ? 5 : 1), c.sent ? FSR_MSG_KEEPALIVE : 0u) << c.what;
    }
    // The good send renewed the session; keep-alives are never queued.
    EXPECT_TRUE(WaitFor([&] { return ctl_->lastRestoreHeadSend.load() >= now; }));
    EXPECT_TRUE(QueuedCodes().empty());
    EXPECT_EQ(FreeSlots(), FCL_RESTORE_MSG_Q_LEN);
}

TEST(ReceiveLoopRules, KeepAliveDue)
{
    struct Case {
        int64_t last, interval, now;
        bool due;
    } cases[] = {
        {0, 1800, 5000, false},   {1000, 0, 5000, false},   {1000, 1800, 2800, false},
        {1000, 1800, 2801, true}, {1000, 300, 1200, false}, {1000, 300, 1301, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FclKeepAliveDue(c.last, c.interval, c.now), c.due) << c.last << " " << c.interval << " " << c.now;
}

// Set by a test that ends the stand-in message thread's last piece of work itself.
std::atomic<bool> lastWorkHeld{false};

// A stand-in message thread that ends when told to, like the real one, after a last piece of
// work: a loop that does not join it returns while it still runs. The work lasts while the test
// holds it, else 300 ms (long enough for a loop that does not join to be seen returning first).
void* WaitForTerminate(void* arg)
{
    auto* ctl = static_cast<FclRestore*>(arg);
    WaitFor([ctl] { return ctl->terminateProcessMsgs.load() != 0; }, 60000);
    if (lastWorkHeld)
        WaitFor([] { return !lastWorkHeld; }, 60000);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctl->processMsgsRunning = 0;
    return nullptr;
}

TEST_F(ReceiveLoopTest, ReceiveErrorEndsTheJobWithoutWaiting)
{
    lastWorkHeld = true;
    ASSERT_TRUE(ctl_->launchProcessRestoreMsgsThread(&WaitForTerminate));
    StartLoop();
    // FIR stops sending; it still reads what the controller answers.
    ::shutdown(fir_.peer->GetFd(), SHUT_WR);
    loop_.join();
    // Not waited for: still busy with its last piece of work.
    EXPECT_EQ(static_cast<int>(ctl_->processMsgsRunning), 1);
    lastWorkHeld = false;

    EXPECT_EQ(PeerReceive(*fir_.peer, 5), FSR_MSG_FAILURE);
    EXPECT_EQ(PeerReceive(*head_.peer, 5), FSR_MSG_STOP);
    EXPECT_EQ(PeerReceive(*head_.peer, 1), 0u);
    EXPECT_EQ(ctl_->jobFailed.load(), 1);
    EXPECT_EQ(ctl_->terminateProcessMsgs.load(), 1);
    EXPECT_EQ(ctl_->terminateReadPipeline.load(), 1);
    EXPECT_TRUE(FclRestore::suddenExitFlag.load());
    EXPECT_TRUE(log_->has("from CWqNetwork::ReceiveXDRMessage."));
    EXPECT_TRUE(log_->has("Exiting thread without waiting for children threads to complete ..."));
    // The detached thread still ends: the destructor's wait sees it go.
    EXPECT_TRUE(ctl_->waitForPRThreadToDie());
}

TEST_F(ReceiveLoopTest, ReceiveErrorInMultiStreamModeJoinsTheThreads)
{
    ctl_->multiStreamSynthFull = 1;
    ASSERT_TRUE(ctl_->launchProcessRestoreMsgsThread(&WaitForTerminate));
    StartLoop();
    ::shutdown(fir_.peer->GetFd(), SHUT_WR);
    loop_.join();
    // Joined before the loop returned.
    EXPECT_EQ(static_cast<int>(ctl_->processMsgsRunning), 0);
    EXPECT_FALSE(FclRestore::suddenExitFlag.load());
    EXPECT_EQ(PeerReceive(*fir_.peer, 5), FSR_MSG_FAILURE);
}

TEST_F(ReceiveLoopTest, FatalErrorsOnSeveralThreadsSendOneStop)
{
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([this] { ctl_->terminateOnFatalError(); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(PeerReceive(*head_.peer, 5), FSR_MSG_STOP);
    EXPECT_EQ(PeerReceive(*head_.peer, 1), 0u);
    EXPECT_EQ(log_->count("Sending FSR_MSG_STOP"), 1);
    EXPECT_FALSE(log_->has("Job Failure reason"));
    EXPECT_EQ(ctl_->terminateReceiveMsgs.load(), 1);
}

TEST_F(ReceiveLoopTest, FailureReasonIsLoggedOnTheFatalStop)
{
    std::snprintf(ctl_->failureReason, sizeof ctl_->failureReason, "Restore: disk gone");
    ctl_->terminateOnFatalError();
    EXPECT_TRUE(log_->has("Restore: Job Failure reason is Restore: disk gone."));
}

TEST_F(ReceiveLoopTest, RestoreHeadSendsWithoutSessionOrBeforeTheArchiveLibrary)
{
    ctl_->restoreHeadConnection = nullptr;
    EXPECT_EQ(ctl_->sendMsgToRestoreHead(FSR_MSG_READ_ALL), 0);
    EXPECT_TRUE(log_->has("Could not send FSR_MSG_READ_ALL to Restore Head - not connected!"));

    // Until the archive library exists the archive front takes the message as delivered.
    ctl_->archive = new FsRestoreArchive(nullptr, nullptr, "");
    EXPECT_EQ(ctl_->sendMsgToRestoreHead(FSR_MSG_KEEPALIVE), 1);
    EXPECT_EQ(ctl_->lastRestoreHeadSend.load(), 0);
}

}  // namespace
