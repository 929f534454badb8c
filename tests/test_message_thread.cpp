// The message thread over a real connection: a whole job conversation, the unknown-code event and
// the wait-for-archive-closed rule.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "controller_test_support.h"
#include "platform/jobcontrol.h"
#include "platform/results.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/unix/companion.h"
#include "seek_test_support.h"

namespace {

using fsrtest::PeerReceive;
using fsrtest::PeerSend;

// Both numbers go into the initial data and into the folder name in ResultsText; if they differed,
// the results file would not be found.
constexpr uint64_t kJobId = 5150;
constexpr uint64_t kDomain = 2;

// The test thread plays FIR on the peer end of a real link, while `host_` runs the controller's
// receive loop and the message thread handles what it queues. A test calls Start, sends messages,
// reads the replies in order and finishes with EndJob. Replies are the main way to synchronise:
// once one has arrived, the message behind it has been handled.
class MessageThreadTest : public fsrtest::ControllerTestBase {
protected:
    void SetUp() override
    {
        // The base class goes first, because the socket and the destination are placed in its
        // `dir_`.
        ControllerTestBase::SetUp();
        link_ = fsrtest::MakeLink(dir_ + "/fir.sock");
        ASSERT_TRUE(link_.peer && link_.controller);
        dest_ = dir_ + "/dest";
    }

    // Start-up with the initial data; the message thread runs afterwards.
    void Start()
    {
        FSRInitData init;
        init.backupDomainNumber = kDomain;
        init.appType = 29;
        init.jobId = kJobId;
        init.numItemsToRestore = 2;
        init.srcMachineName = const_cast<char*>("src-host");
        init.destMachineName = const_cast<char*>("dst-host");
        init.subclientName = const_cast<char*>("default");
        // Sent before initialize is called: that call runs on this same thread and takes the
        // message from the link, so nobody could send it afterwards.
        PeerSend(*link_.peer, FSR_MSG_INIT_DATA, &init, sizeof init);
        char text[] = "test-job";
        ASSERT_EQ(ctl_.initialize(link_.controller.get(), text, nullptr), 1);
        // Takes the start-up reply off the link, so that the first PeerReceive of a test sees the
        // reply to the test's own message.
        ASSERT_EQ(PeerReceive(*link_.peer, 5), FSR_MSG_SUCCESS);
        // The host thread's receive loop, so that FIR's messages reach the queue as they come.
        host_ = std::thread([this] { ctl_.receiveRestoreMsgs(); });
    }

    // Ends the job from FIR and runs the host's side of the end.
    void EndJob()
    {
        // This message makes the receive loop return, so the join below can finish. Finalizing
        // comes last, when the host thread no longer uses the controller.
        PeerSend(*link_.peer, FSR_MSG_RESTORE_END);
        if (host_.joinable())
            host_.join();
        ctl_.finalize();
    }

    // The index is the position FIR assigns, which need not be the position in the factory's array
    // after sorting.
    void SendSrcPath(uint64_t index, const char* path, uint64_t strip = 0)
    {
        FSRSrcPath src;
        src.index = index;
        src.stripLevel = strip;
        src.path = const_cast<char*>(path);
        PeerSend(*link_.peer, FSR_MSG_SRC_PATH, &src, sizeof src);
    }

    // A missing file yields an empty string, so the comparison in the test fails with a readable
    // message.
    std::string ResultsText()
    {
        std::ifstream in(StoreResults::JobFolder(dir_, kDomain, kJobId) + "/RestoreResults.txt");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    void TearDown() override
    {
        // Still joinable only when a test stopped before EndJob, for instance on a failed ASSERT.
        // Destroying a running std::thread would end the whole process, so the loop is told to
        // stop and joined first.
        if (host_.joinable()) {
            ctl_.terminateReceiveMsgsThread();
            host_.join();
        }
        ControllerTestBase::TearDown();
    }

    // Members are destroyed in reverse order: the thread object first, then the controller, and
    // the link last, since the controller was given a raw pointer to its end.
    fsrtest::Link link_;
    std::string dest_;
    FclRestore ctl_;
    std::thread host_;
};

TEST_F(MessageThreadTest, JobConversationIsDispatchedInOrder)
{
    Start();
    FSRSetParams params;
    params.destDir = const_cast<char*>(dest_.c_str());
    // Announces how many source path messages follow; the factory is there once the second has
    // been handled.
    params.numSrcPaths = 2;
    params.restoreOptions = RESTORE_OPT_RECORD_RESULTS;
    PeerSend(*link_.peer, FSR_MSG_SET_PARAMS, &params, sizeof params);
    // Sent in reverse alphabetical order, so that the sorting shows. The strip level of 1 given to
    // /home/alpha must move to the front with its path.
    SendSrcPath(0, "/home/zeta");
    SendSrcPath(1, "/home/alpha", 1);
    EndJob();

    // With results recorded the restore end sends a last progress report; then the end of the job is
    // the only further reply FIR gets.
    unsigned long reply = PeerReceive(*link_.peer, 5);
    // Any of the three report codes is skipped. The loop cannot hang, because a time-out returns
    // 0, which is none of them.
    while (reply == FSR_MSG_PROGRESS_REPORT_11_14 || reply == FSR_MSG_PROGRESS_REPORT_5_9 ||
           reply == FSR_MSG_PROGRESS_REPORT)
        reply = PeerReceive(*link_.peer, 5);
    EXPECT_EQ(reply, FSR_MSG_RESTORE_END);
    // A full second of silence shows that nothing follows the end of the job.
    EXPECT_EQ(PeerReceive(*link_.peer, 1), 0u);

    EXPECT_EQ(log_->count("Processing FSR_MSG_SET_PARAMS"), 1);
    EXPECT_EQ(log_->count("Processing FSR_MSG_SRC_PATH"), 2);
    EXPECT_EQ(log_->count("Processing FSR_MSG_RESTORE_END"), 1);
    EXPECT_TRUE(log_->has("Exiting the processRestoreMsgs thread..."));

    ASSERT_NE(ctl_.setParams, nullptr);
    EXPECT_STREQ(ctl_.setParams->destDir, dest_.c_str());
    // Masked, so the check does not depend on other option bits.
    EXPECT_EQ(ctl_.setParams->restoreOptions & RESTORE_OPT_RECORD_RESULTS, RESTORE_OPT_RECORD_RESULTS);

    // The last path built the factory from the sorted array.
    ASSERT_NE(ctl_.factory, nullptr);
    ASSERT_EQ(ctl_.factory->getNumSrcPaths(), 2);
    EXPECT_STREQ(ctl_.factory->getSrcPaths()[0].path, "/home/alpha");
    EXPECT_EQ(ctl_.factory->getSrcPaths()[0].stripLevel, 1u);
    EXPECT_STREQ(ctl_.factory->getSrcPaths()[1].path, "/home/zeta");

    const std::string begin = "BeginIndexedRestore pid:" + std::to_string(getpid());
    // rfind with position 0 tests for a prefix: the begin line must be the very first in the file.
    // The controller runs inside the test process, hence getpid.
    EXPECT_EQ(ResultsText().rfind(begin + "\n", 0), 0u) << ResultsText();
}

TEST_F(MessageThreadTest, UnknownCodeRaisesEventAndTheThreadGoesOn)
{
    Start();
    // The initial data is taken once; a second one is an unknown message here.
    PeerSend(*link_.peer, FSR_MSG_INIT_DATA);
    // A message the thread does know. Its reply coming first shows both that the unknown one got
    // no answer and that the thread survived it.
    PeerSend(*link_.peer, FSR_MSG_WAIT_ARCHIVE_CLOSED);
    EXPECT_EQ(PeerReceive(*link_.peer, 5), FSR_MSG_WAIT_ARCHIVE_CLOSED);
    EndJob();

    EXPECT_TRUE(log_->has("Unrecognized message [18000001][FSR_MSG_INIT_DATA] from WQRestoreFiles object"));
    // The event is checked apart from the log line, because it is stored in the journal.
    EXPECT_TRUE(JournalHasCode(0x1700000e));
}

TEST_F(MessageThreadTest, WaitArchiveClosedWaitsForOutstandingReadErrorReplies)
{
    Start();
    // As the pipeline thread leaves it after sending two reports.
    ctl_.errorReportDeadline = static_cast<int64_t>(std::time(nullptr)) + 180;
    // The count holds the answer back until it reaches zero or the deadline passes, so both values
    // have to be in place before the message is sent.
    ctl_.outstandingErrorReports = 2;

    PeerSend(*link_.peer, FSR_MSG_WAIT_ARCHIVE_CLOSED);
    EXPECT_EQ(PeerReceive(*link_.peer, 1), 0u) << "two reports are outstanding";

    FSRErrorReport reply;
    reply.itemName = const_cast<char*>("/home/alpha/unreadable");
    // Each reply from FIR lowers the count by one: from 2 to 1 here, and to 0 with the second
    // reply further down, which releases the answer.
    PeerSend(*link_.peer, FSR_MSG_ERROR_REPORT_7_0, &reply, sizeof reply);
    EXPECT_EQ(PeerReceive(*link_.peer, 1), 0u) << "one report is still outstanding";
    // Polled, since the line is written by another thread and may appear a little later.
    EXPECT_TRUE(fsrtest::WaitFor([&] { return log_->has("Will wait all (1) reply"); }));
    // About two seconds have gone by, so an untouched deadline is still some 178 seconds away. The
    // check fails if a reply pulls it closer.
    EXPECT_GT(ctl_.errorReportDeadline.load(), static_cast<int64_t>(std::time(nullptr)) + 170);

    PeerSend(*link_.peer, FSR_MSG_ERROR_REPORT_7_0, &reply, sizeof reply);
    EXPECT_EQ(PeerReceive(*link_.peer, 5), FSR_MSG_WAIT_ARCHIVE_CLOSED);
    EXPECT_EQ(static_cast<int>(ctl_.outstandingErrorReports), 0);
    EndJob();
}

TEST_F(MessageThreadTest, WaitArchiveClosedGoesOutAtTheDeadline)
{
    Start();
    ctl_.errorReportDeadline = static_cast<int64_t>(std::time(nullptr)) + 180;
    // No reply is ever sent for this report, so only the deadline can release the answer.
    ctl_.outstandingErrorReports = 1;
    PeerSend(*link_.peer, FSR_MSG_WAIT_ARCHIVE_CLOSED);
    // Shows that the answer is really held back before the deadline is moved; otherwise the next
    // receive would prove nothing.
    EXPECT_EQ(PeerReceive(*link_.peer, 1), 0u);
    // The most recent report was long ago: the answer no longer waits for its reply.
    ctl_.errorReportDeadline = static_cast<int64_t>(std::time(nullptr)) - 1;
    // No message arrives to wake the thread, so it has to look at the deadline again by itself
    // while it waits.
    EXPECT_EQ(PeerReceive(*link_.peer, 5), FSR_MSG_WAIT_ARCHIVE_CLOSED);
    EXPECT_TRUE(log_->has("Sending FSR_MSG_WAIT_ARCHIVE_CLOSED after timeout for FSR_MSG_ERROR_REPORT"));
    EndJob();
}

TEST_F(MessageThreadTest, SuspendedThreadTakesNoMessageUntilTheSeekWindowOpens)
{
    Start();
    FclRestoreUNIX& companion = *ctl_.unixCompanion;
    // Sent equal to allowed means that the window is used up.
    companion.m_seeksSent = 8192;
    companion.m_seeksAllowed = 8192;
    companion.SuspendRestoreMessageProcessor(RESTORE_MSG_PROCESSOR_SUSPEND_REASON_FLAG);
    PeerSend(*link_.peer, FSR_MSG_WAIT_ARCHIVE_CLOSED);
    // Two seconds span at least one of the once-a-second checks, so the thread has looked at the
    // full window and stayed suspended.
    EXPECT_EQ(PeerReceive(*link_.peer, 2), 0u) << "the window is full";

    // A marker reply widens the window; the next once-a-second check resumes the thread.
    companion.m_seeksAllowed = 8192 + 4096;
    EXPECT_EQ(PeerReceive(*link_.peer, 5), FSR_MSG_WAIT_ARCHIVE_CLOSED);
    // Resuming must also clear the suspended state, not just let one message through.
    EXPECT_FALSE(companion.IsRestoreMessageProcessorSuspended());
    EndJob();
}

// The marker reply wakes a thread held back by the seek window: it does not wait for its next
// keep-alive check.
TEST_F(MessageThreadTest, MarkerReplyResumesAHeldBackThreadAtOnce)
{
    Start();
    FclRestoreUNIX& companion = *ctl_.unixCompanion;
    // The size of the step by which a marker reply widens the window: the reply for 8192 raises
    // the limit to 8192 + 4096 = 12288.
    companion.m_seekMarkerBatch = 4096;
    companion.m_seeksSent = 8192;
    companion.m_seeksAllowed = 8192;
    companion.SuspendRestoreMessageProcessor(RESTORE_MSG_PROCESSOR_SUSPEND_REASON_FLAG);
    PeerSend(*link_.peer, FSR_MSG_WAIT_ARCHIVE_CLOSED);
    // Long enough for the thread to be waiting; short of its one-second time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Taken before the reply is delivered, so the measured time includes the delivery itself.
    auto replied = std::chrono::steady_clock::now();
    fsrtest::DeliverProbeReply(ctl_, 8192, 1);
    EXPECT_EQ(PeerReceive(*link_.peer, 5), FSR_MSG_WAIT_ARCHIVE_CLOSED);
    // The thread began its one-second wait at most about 300 ms before the reply, so its own
    // time-out would come roughly 700 ms after it. An answer within 500 ms can therefore only come
    // from being woken.
    EXPECT_LT(std::chrono::steady_clock::now() - replied, std::chrono::milliseconds(500));
    EXPECT_EQ(companion.m_seeksAllowed.load(), 8192 + 4096);
    EXPECT_FALSE(companion.IsRestoreMessageProcessorSuspended());
    EndJob();
}

// Skips every message of one code.
class SkipCode : public RestoreArbiterRules {
public:
    explicit SkipCode(unsigned long code) : code_(code) {}
    // The decision travels in `skip`, which is written for every message, so nothing remains from
    // an earlier one. The return value is 0 whether or not the message is skipped.
    int messageHandler(const void*, const void*, const void*, const void* entry, bool& skip) override
    {
        skip = static_cast<const FclRestoreMsg*>(entry)->code == code_;
        return 0;
    }

private:
    unsigned long code_;
};

TEST_F(MessageThreadTest, ArbiterSkipsAreAnsweredOrDropped)
{
    struct Case {
        const char* what;
        unsigned long code;
        // 0 stands for no reply, which is also what PeerReceive returns on a time-out.
        unsigned long reply;
    } cases[] = {
        {"skipped open is answered without opening", FSR_MSG_OPEN_ARCHIVE, FSR_MSG_SUCCESS},
        {"skipped parameters are dropped", FSR_MSG_SET_PARAMS, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SkipCode rules(c.code);
        // Installs a pointer to a local object, so it has to be taken out again before the loop
        // body ends and `rules` is destroyed.
        RestoreArbiter::SetRulesForTests(&rules);
        {
            // The code in the socket name keeps the two cases from using the same path.
            fsrtest::Link link = fsrtest::MakeLink(dir_ + "/fir-" + std::to_string(c.code) + ".sock");
            link_ = std::move(link);
            // A fresh controller for each case, not the fixture's. The inner block destroys it
            // while its link and the rules still exist.
            FclRestore ctl;
            FSRInitData init;
            init.jobId = kJobId;
            init.appType = 29;
            PeerSend(*link_.peer, FSR_MSG_INIT_DATA, &init, sizeof init);
            char text[] = "test-job";
            ASSERT_EQ(ctl.initialize(link_.controller.get(), text, nullptr), 1);
            ASSERT_EQ(PeerReceive(*link_.peer, 5), FSR_MSG_SUCCESS);
            std::thread host([&] { ctl.receiveRestoreMsgs(); });
            if (c.code == FSR_MSG_OPEN_ARCHIVE) {
                FSROpenArchive open;
                PeerSend(*link_.peer, FSR_MSG_OPEN_ARCHIVE, &open, sizeof open);
            } else {
                FSRSetParams params;
                params.destDir = const_cast<char*>("/somewhere");
                PeerSend(*link_.peer, FSR_MSG_SET_PARAMS, &params, sizeof params);
            }
            // An expected reply may take up to five seconds, while expected silence always costs
            // the whole time-out and is kept to one.
            EXPECT_EQ(PeerReceive(*link_.peer, c.reply ? 5 : 1), c.reply);
            PeerSend(*link_.peer, FSR_MSG_RESTORE_END);
            host.join();
            ctl.finalize();
            // A skipped message must not reach its handler, which would log this line. The log is
            // shared by both cases, so each also confirms the other.
            EXPECT_FALSE(log_->has("Processing FSR_MSG_OPEN_ARCHIVE"));
            EXPECT_FALSE(log_->has("Processing FSR_MSG_SET_PARAMS"));
            // The parameter record itself exists after start-up; a null destination shows that the
            // dropped message did not fill it.
            EXPECT_EQ(ctl.setParams->destDir, nullptr);
        }
        RestoreArbiter::SetRulesForTests(nullptr);
    }
}

TEST_F(MessageThreadTest, InitDataVersion2MarksTheBackupTypeOfVirtualServerJobs)
{
    // Calls the handler directly, with no link traffic or threads. Start is not run, so the two
    // records the handler works with are created by hand.
    FclRestore& ctl = ctl_;
    ctl.initData = new FSRInitData();
    ctl.initData->appType = 106;
    ctl.setParams = new FSRSetParams();
    FSRInitDataVer2 first;
    first.backupType = 1;
    first.srcClientId = 11;
    EXPECT_TRUE(ctl.OnMsgInitDataVer2(&first));
    // Backup type 1 together with this application type sets exactly this one option bit.
    EXPECT_EQ(ctl.setParams->restoreOptions, RESTORE_OPT_BKP_TYPE_1);

    // A second record replaces the first.
    FSRInitDataVer2 second;
    // A type that adds no bit of its own. The bit from the first record stays set, although the
    // record itself is replaced.
    second.backupType = 7;
    second.srcClientId = 22;
    second.snapshotRestore = 1;
    EXPECT_TRUE(ctl.OnMsgInitDataVer2(&second));
    EXPECT_EQ(ctl.getInitDataVer2()->srcClientId, 22u);
    EXPECT_EQ(ctl.setParams->restoreOptions, RESTORE_OPT_BKP_TYPE_1);
}

}  // namespace
