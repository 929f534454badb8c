// Per-item results and progress: the item error-code table end to end (status, statistics and
// the results line), the lines' edge cases, byte counts when two threads record items, and the
// progress records as FIR receives them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "jobend_test_support.h"
#include "platform/events.h"
#include "restore/stream/results_table.h"
#include "restore/unix/companion.h"

namespace {

using jobendtest::ReceiveWithBody;

// Fixture that records results in the raw file, so that a test can compare the exact text written
// for each item.
class ResultsTest : public jobendtest::JobFixture {
protected:
    void SetUp() override
    {
        JobFixture::SetUp();
        MakeFactory(RESTORE_OPT_RECORD_RESULTS);
        OpenRawResults();
        // Progress by time would send reports in the middle of the checks.
        ctl_->statistics->SetTimeIntervalToUpdate(100000);
        (void)ctl_->statistics->timeToUpdateByTime();
    }
    // Builds the bracketed middle part of a results line from two catalogue texts. With T for the
    // fixed text and R for the reason it gives " [ T  R  ] ", where the double spaces are part of
    // the format.
    static std::string Reason(uint32_t code)
    {
        return " [ " + FsrCatalogueText(0x17000070) + "  " + FsrCatalogueText(code) + "  ] ";
    }
};

// Each case records one item of 100 bytes on the same controller and checks four things: the
// counter that moved, the bytes that went with it, the line written, and the status from the
// table.
TEST_F(ResultsTest, EveryCodeOfTheTableGivesItsStatusCountAndLine)
{
    // NONE stands for the quiet codes, which move no counter and write no line.
    enum Count { OK, SKIP, FAIL, NONE };
    struct Case {
        const char* what;
        int code;
        int status;
        // The code whose text is printed, which need not be the code reported: 0x17000012 is
        // explained by the text of 0x1700003e, and 0x1700005f by that of 0x17000060.
        uint32_t reason;
        Count count;
    };
    const Case cases[] = {
        {"success", 0, 5, 0, OK},
        {"pipeline read", 0x1700000a, 3, 0x1700003e, FAIL},
        {"no memory", 0x1700000b, 3, 0x1700003e, FAIL},
        {"invalid mode", 0x1700000f, 3, 0x1700003e, FAIL},
        {"write", 0x17000012, 3, 0x1700003e, FAIL},
        {"attribute", 0x17000014, 3, 0x1700003e, FAIL},
        {"create", 0x17000017, 3, 0x1700003e, FAIL},
        {"destination path", 0x1700002d, 3, 0x1700003e, FAIL},
        {"translate path", 0x1700002e, 3, 0x1700003e, FAIL},
        {"strip level", 0x17000039, 3, 0x1700003e, FAIL},
        {"impersonation", 0x1700003b, 3, 0x1700003e, FAIL},
        {"generic failure", 0x1700003e, 3, 0x1700003e, FAIL},
        {"not overwritten", 0x17000040, 4, 0x17000040, SKIP},
        {"disk full", 0x17000046, 3, 0x1700003e, FAIL},
        {"text file busy keeps the generic reason", 0x1700004c, 3, 0x1700003e, FAIL},
        {"not mapped", 0x1700005b, 7, 0x1700005b, SKIP},
        {"mapped excluded", 0x1700005c, 8, 0x1700005c, SKIP},
        {"read failed", 0x1700005e, 10, 0x1700005e, FAIL},
        {"acl unsupported gives the acl-set reason", 0x1700005f, 12, 0x17000060, FAIL},
        {"acl set", 0x17000060, 12, 0x17000060, FAIL},
        {"not present", 0x17000065, 4, 0x17000065, SKIP},
        {"conflict done", 0x17000071, 14, 0x17000071, OK},
        {"stub not restorable", 0x17000072, 3, 0x17000072, FAIL},
        {"delete entry", 0x17000076, 17, 0x17000076, OK},
        {"deleted", 0x17000077, 15, 0x17000077, OK},
        {"cloud connection", 0x1700008a, 3, 0x1700008a, FAIL},
        {"unnamed 8b", 0x1700008b, 3, 0x1700008b, FAIL},
        {"do not overwrite", 0x1700008c, 4, 0x1700008c, SKIP},
        {"extent skipped", 0x17000094, 4, 0x17000094, SKIP},
        {"acl passthrough", 0x170000a7, 4, 0x170000a7, SKIP},
        {"no read permission", 0x170000ad, 4, 0x170000ad, SKIP},
        {"unnamed b1", 0x170000b1, 4, 0x170000b1, SKIP},
        {"quiet 99998", 99998, 0, 0, NONE},
        {"quiet 99999", 99999, 0, 0, NONE},
        {"unlisted code", 0x170000b2, 3, 0x1700003e, FAIL},
        {"negative code", -5, 3, 0x1700003e, FAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FsRestoreStatistics& s = *ctl_->statistics;
        // The counters go on growing from case to case, so each check compares the difference from
        // these values and not the total.
        const uint64_t ok = s.getNumFilesSucceeded(), skip = s.getNumFilesSkipped(), fail = s.getNumFilesFailed();
        const uint64_t okBytes = s.getNumBytesSucceeded(), skipBytes = s.getNumBytesSkipped(),
                       failBytes = s.getNumBytesFailed();
        // The results file grows too. Its length before the call is where the line of this case
        // begins.
        const size_t before = RawResults().size();

        ctl_->UpdateStatistics("/a/b", c.code, 100, 40, nullptr);

        EXPECT_EQ(s.getNumFilesSucceeded() - ok, c.count == OK ? 1u : 0u);
        EXPECT_EQ(s.getNumFilesSkipped() - skip, c.count == SKIP ? 1u : 0u);
        EXPECT_EQ(s.getNumFilesFailed() - fail, c.count == FAIL ? 1u : 0u);
        // The full size of 100 is counted under one outcome, for failed and skipped items as well.
        // The 40 compressed bytes do not enter these totals.
        EXPECT_EQ(s.getNumBytesSucceeded() - okBytes, c.count == OK ? 100u : 0u);
        EXPECT_EQ(s.getNumBytesSkipped() - skipBytes, c.count == SKIP ? 100u : 0u);
        EXPECT_EQ(s.getNumBytesFailed() - failBytes, c.count == FAIL ? 100u : 0u);

        const std::string line = RawResults().substr(before);
        if (c.count == NONE) {
            EXPECT_EQ(line, "");
        } else if (c.status == 5) {
            EXPECT_EQ(line, "/a/b  5\n");
        } else {
            EXPECT_EQ(line, "/a/b " + Reason(c.reason) + " " + std::to_string(c.status) + "\n");
        }
        // The table is also asked directly, which covers the quiet codes: they write no line that
        // would show their status of 0.
        const FsrItemResult r = FsrItemResultOf(c.code);
        EXPECT_EQ(r.status, c.status);
    }
    // Status 12 and the unrestorable stub leave their job-level reports to finalisation.
    EXPECT_TRUE(ctl_->aclUnsupportedSeen);
    EXPECT_TRUE(ctl_->stubsNotRestoredSeen);
}

// The steps share one controller and one results file, so each expected count and text includes
// what the earlier steps left behind.
TEST_F(ResultsTest, LineEdgeCases)
{
    // A line feed in a name stays on one results line.
    ctl_->HandleRestoreFileUpdate("/dir/new\nline", 0, nullptr, std::string());
    // The line feed is written as the four characters <LF>, which keeps the rule of one line for
    // each item.
    EXPECT_EQ(RawResults(), "/dir/new<LF>line  5\n");

    // With the skip-add flag a failed item is counted without a line, and the next one is written.
    ctl_->SetSkipAddtoRestoreStatus(true);
    ctl_->HandleRestoreFileUpdate("/hidden", 0x17000012, nullptr, std::string("Extent"));
    EXPECT_EQ(ctl_->statistics->getNumFilesFailed(), 1u);
    // The flag holds for one recorded item and is then cleared, so "/shown" gets its line without
    // any further call.
    EXPECT_FALSE(ctl_->IsSkipAddtoRestoreStatus());
    ctl_->HandleRestoreFileUpdate("/shown", 0, nullptr, std::string());
    EXPECT_EQ(RawResults(), "/dir/new<LF>line  5\n/shown  5\n");

    // Quiet codes leave the skip-add flag as it was.
    ctl_->SetSkipAddtoRestoreStatus(true);
    // A quiet code records nothing and therefore does not use up the flag. It has to be cleared by
    // hand below, or it would still be set for the next item.
    ctl_->HandleRestoreFileUpdate("/quiet", 99999, nullptr, std::string());
    EXPECT_TRUE(ctl_->IsSkipAddtoRestoreStatus());
    ctl_->SetSkipAddtoRestoreStatus(false);

    // Without the results option the item is counted but no line is written.
    MakeFactory(0);
    ctl_->HandleRestoreFileUpdate("/unrecorded", 0, nullptr, std::string());
    // The three are the name with the line feed, "/shown" and "/unrecorded". The hidden item
    // counts as failed and the quiet one not at all.
    EXPECT_EQ(ctl_->statistics->getNumFilesSucceeded(), 3u);
    EXPECT_EQ(RawResults().find("/unrecorded"), std::string::npos);

    // In a distributed time-stamp restore nothing at all is recorded.
    MakeFactory(RESTORE_OPT_RECORD_RESULTS);
    ctl_->unixCompanion->m_bDistributedTimestampPhase = true;
    ctl_->HandleRestoreFileUpdate("/ts", 0x17000012, nullptr, std::string());
    // Still the one failure of "/hidden": the write error reported for "/ts" was not added.
    EXPECT_EQ(ctl_->statistics->getNumFilesFailed(), 1u);
    EXPECT_EQ(RawResults().find("/ts"), std::string::npos);
}

TEST_F(ResultsTest, IndexedResultsGetTheSameLines)
{
    // SetUp opened the raw form, which must be taken down first. The file pointer is cleared after
    // closing so that nothing closes or writes to it again.
    delete ctl_->resultsStore;
    std::fclose(ctl_->rawResultsFile);
    ctl_->rawResultsFile = nullptr;
    ctl_->rawResultsMode = 0;
    OpenIndexedResults();
    ctl_->HandleRestoreFileUpdate("/x", 0x17000040, nullptr, std::string());
    // The store is closed before its file is read, and false is the result expected for success.
    ASSERT_FALSE(ctl_->resultsStore->closeFile());
    EXPECT_EQ(ReadFile(IndexedResultsPath()), "/x " + Reason(0x17000040) + " 4\n");
}

// The message thread of a job: runs `work` on the thread the controller knows as its own.
struct MessageThreadWork {
    static std::function<void()>& work()
    {
        static std::function<void()> w;
        return w;
    }
    static std::atomic<bool>& go()
    {
        static std::atomic<bool> g{false};
        return g;
    }
    static void* entry(void* arg)
    {
        // Not before the controller knows the thread's id.
        while (!go().load())
            std::this_thread::yield();
        // The first call returns the stored function and the second runs it. The running flag is
        // cleared after the work has returned, so it does not announce an end too early.
        work()();
        static_cast<FclRestore*>(arg)->processMsgsRunning = 0;
        return nullptr;
    }
};

TEST_F(ResultsTest, SkippedItemsOfTheMessageThreadDoNotTakeThePipelineItemsBytes)
{
    // Switched on before the second thread exists, so both threads record their items under this
    // mode from the start.
    ctl_->statistics->switchMultiThreadModeOn();
    // The pipeline's item is half written when the message thread records a skipped one.
    ctl_->storeCurrentItemSizes(5000, 2000);
    MessageThreadWork::work() = [this] { ctl_->UpdateStatistics("/skipped", 0x17000040, 100, 0, nullptr); };
    // The signal has to be lowered before each launch: it stays true after a round, and the next
    // thread would then start without waiting for the controller.
    MessageThreadWork::go() = false;
    ASSERT_TRUE(ctl_->launchProcessRestoreMsgsThread(&MessageThreadWork::entry));
    MessageThreadWork::go() = true;
    ASSERT_TRUE(ctl_->waitForPRThreadToDie());
    ctl_->processMsgsThread->joinThread();
    EXPECT_EQ(ctl_->statistics->getNumBytesSkipped(), 100u);
    // The size passed for the skipped item was used for that item alone: 100 bytes are counted as
    // skipped, and the 5000 of the half-written item are still there for its own result.
    EXPECT_EQ(ctl_->statistics->getCurrFileSize(), 5000u);
    ctl_->HandleRestoreFileUpdate("/restored", 0, nullptr, std::string());
    EXPECT_EQ(ctl_->statistics->getNumBytesSucceeded(), 5000u);
    EXPECT_EQ(ctl_->statistics->getNumCompBytesSucceeded(), 2000u);

    // Both threads at full speed: every byte lands with its own item.
    constexpr int kItems = 2000;
    MessageThreadWork::work() = [this] {
        for (int i = 0; i < kItems; ++i)
            ctl_->UpdateStatistics("/skip", 0x17000040, 1, 0, nullptr);
    };
    MessageThreadWork::go() = false;
    ASSERT_TRUE(ctl_->launchProcessRestoreMsgsThread(&MessageThreadWork::entry));
    MessageThreadWork::go() = true;
    for (int i = 0; i < kItems; ++i) {
        // The second call replaces the sizes of the first and does not add to them, so each item
        // counts 1000 bytes and not 1500.
        ctl_->storeCurrentItemSizes(500, 0);
        ctl_->storeCurrentItemSizes(1000, 0);
        ctl_->HandleRestoreFileUpdate("/file", 0, nullptr, std::string());
    }
    // The pipeline loop can end first, so the wait is repeated until the message thread has
    // finished or the time for it runs out.
    ASSERT_TRUE(fsrtest::WaitFor([this] { return ctl_->waitForPRThreadToDie(); }));
    ctl_->processMsgsThread->joinThread();
    // With 2000 items the skipped bytes are 100 + 2000 = 2100 and the succeeded bytes 5000 + 2000
    // * 1000 = 2005000. A size taken from the other thread's item would change at least one of
    // these sums.
    EXPECT_EQ(ctl_->statistics->getNumBytesSkipped(), 100u + kItems);
    EXPECT_EQ(ctl_->statistics->getNumBytesSucceeded(), 5000u + 1000u * kItems);
}

// The guard that lockResults returns is the hold itself: another thread is kept out until it goes,
// and the holder may still record items (the lock is recursive).
TEST_F(ResultsTest, ResultsGuardKeepsOtherThreadsOutUntilItGoes)
{
    // The attempt needs a thread of its own, because a recursive lock would let the holder in
    // again. A lock that was obtained is released by the same thread, and the join comes before
    // `got` is read.
    auto otherThreadGetsTheLock = [this] {
        bool got = false;
        std::thread other([&] {
            got = ctl_->unixCompanion->m_resultLock.TryLock();
            if (got)
                ctl_->unixCompanion->m_resultLock.Unlock();
        });
        other.join();
        return got;
    };
    {
        auto_lock hold = ctl_->lockResults();
        EXPECT_FALSE(otherThreadGetsTheLock());
        // Recording an item takes the same lock again inside the held one. Leaving that inner hold
        // must lower the depth by one and not free the lock.
        ctl_->UpdateStatistics("/held", 0x17000040, 1, 0, nullptr);
        EXPECT_FALSE(otherThreadGetsTheLock()) << "a nested hold let go of the outer one";
    }
    // The guard went out of scope at the brace above, and that alone must have released the lock.
    EXPECT_TRUE(otherThreadGetsTheLock());
    EXPECT_EQ(ctl_->statistics->getNumBytesSkipped(), 1u);
}

class ProgressTest : public jobendtest::JobFixture {};

TEST_F(ProgressTest, BothReportVersionsReachFIRWithTheirFields)
{
    MakeFactory(RESTORE_OPT_RECORD_RESULTS);
    FsRestoreStatistics& s = *ctl_->statistics;
    // The expected totals come from these steps: 300 bytes of the succeeded file plus the 7 now
    // current make 307, and 30 plus 3 make 33. The failed and the skipped file do not raise them.
    s.setCurrFileSize(300);
    s.setCurrFileCompSize(30);
    s.fileSucceeded();
    s.fileFailed();
    s.fileSkipped();
    s.setCurrFileSize(7);
    s.setCurrFileCompSize(3);
    s.ObjectProcessed();

    // The argument comes back as the kind of the report: 0 here and 1 in the newer version below.
    ASSERT_FALSE(ctl_->SendRestoreProgress(0).IsError());
    jobendtest::Received first = ReceiveWithBody(*fir_.peer, 5, 16);
    ASSERT_EQ(first.code, FSR_MSG_PROGRESS_REPORT_5_9);
    auto r = first.as<FSRProgressReport_5_9>();
    EXPECT_EQ(r.sequenceNumber, 5u);
    EXPECT_EQ(r.jobId, 77u);
    EXPECT_EQ(first.text, "subA");
    EXPECT_EQ(r.numItemsToRestore, 10u);  // first report only
    EXPECT_EQ(r.succeeded, 1u);
    EXPECT_EQ(r.failed, 1u);
    EXPECT_EQ(r.skipped, 1u);
    EXPECT_EQ(r.compressedBytes, 33u);
    EXPECT_EQ(r.bytes, 307u);
    EXPECT_EQ(r.reportKind, 0);

    // Nothing is recorded between the two reports, so the shared counters must be equal. The
    // number of items is now 0 in the embedded report, while the newer record repeats it in a
    // field of its own.
    ASSERT_FALSE(ctl_->SendRestoreProgress_11_14(1).IsError());
    jobendtest::Received second = ReceiveWithBody(*fir_.peer, 5, 16);
    ASSERT_EQ(second.code, FSR_MSG_PROGRESS_REPORT_11_14);
    auto r2 = second.as<FSRProgressReport_11_14>();
    EXPECT_EQ(r2.report.numItemsToRestore, 0u);  // later reports carry 0
    EXPECT_EQ(r2.report.succeeded, 1u);
    EXPECT_EQ(r2.report.bytes, 307u);
    EXPECT_EQ(r2.report.reportKind, 1);
    EXPECT_EQ(r2.objectsProcessed, 1u);
    EXPECT_EQ(r2.numItemsToRestore, 10u);
    // The OR of the three values is zero only if each of them is zero.
    EXPECT_EQ(r2.zero96[0] | r2.zero96[1] | r2.zero96[2], 0u);
}

TEST_F(ProgressTest, UpdateSendsTheCurrentItemThenTheReport)
{
    MakeFactory(0);
    ctl_->restoreItem = new FSRRestoreItem();
    ctl_->restoreItem->name = new char[1024];
    std::strcpy(ctl_->restoreItem->name, "/data/f1");
    ctl_->restoreItem->size = 42;
    // One call sends two messages, the item and then the report. Both are read each time, since an
    // unread report would be taken for the item of the next call.
    ctl_->updateRestoreProgress(0);
    jobendtest::Received item = ReceiveWithBody(*fir_.peer, 5, 8);
    ASSERT_EQ(item.code, FSR_MSG_PROGRESS_REPORT);
    EXPECT_EQ(item.text, "/data/f1");
    EXPECT_EQ(item.as<FSRRestoreItem>().size, 42u);
    EXPECT_EQ(ReceiveWithBody(*fir_.peer, 5).code, FSR_MSG_PROGRESS_REPORT_5_9);

    // A distributed restore names the item after the reader's id (0 with no archive open).
    ctl_->unixCompanion->m_bDistributedRestore = true;
    ctl_->updateRestoreProgress(0);
    item = ReceiveWithBody(*fir_.peer, 5, 8);
    EXPECT_EQ(item.text, "0|/data/f1");
    EXPECT_EQ(ReceiveWithBody(*fir_.peer, 5).code, FSR_MSG_PROGRESS_REPORT_5_9);
}

TEST_F(ProgressTest, DependantPathGoesToFIRAsASourcePath)
{
    // A result of 1 means that the path was sent. The message carries the path as its text, with
    // index and strip level at 0.
    EXPECT_EQ(ctl_->sendSrcPathToFIR("/dep/path"), 1);
    jobendtest::Received msg = ReceiveWithBody(*fir_.peer, 5, 16);
    ASSERT_EQ(msg.code, FSR_MSG_SRC_PATH);
    EXPECT_EQ(msg.text, "/dep/path");
    EXPECT_EQ(msg.as<FSRSrcPath>().index, 0u);
    EXPECT_EQ(msg.as<FSRSrcPath>().stripLevel, 0u);
}

}  // namespace
