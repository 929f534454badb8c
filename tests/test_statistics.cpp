/*
 * Checks the progress counters of a restore job: the percentage done, the byte and item totals,
 * and the three rules that decide when a progress update is due. Items enter through the
 * succeeded, failed and skipped calls, which also move the current item's sizes into the totals.
 * The rules by files and by bytes compare against a value stored by a separate update call, so
 * asking does not change the answer. The rule by time stores the new time itself whenever it says
 * yes. The last test runs two threads in locked mode and expects exact totals.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "restore/controller/statistics.h"

namespace {

// One set of item counts with the percentage it must give. The value is (succeeded + failed) * 100
// / toRestore in whole numbers: 3 and 2 of 10 give 50, and 1 of 3 gives 33. A total of 0 counts as
// 100, which also avoids a division by zero.
struct PercentCase {
    const char* name;
    uint64_t toRestore;
    int succeeded;
    int failed;
    int skipped;
    uint64_t expected;
};

TEST(StatisticsPercent, FollowsRestoredAndFailedItemsOnly)
{
    const PercentCase cases[] = {
        {"skipped items do not count", 10, 3, 2, 5, 50},
        {"nothing to restore is done from the start", 0, 0, 0, 0, 100},
        {"rounds down, not to nearest", 3, 1, 0, 0, 33},
        {"all restored", 4, 4, 0, 0, 100},
        {"only failures still progress", 4, 0, 3, 0, 75},
        {"more items than announced goes past 100", 2, 3, 0, 0, 150},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FsRestoreStatistics stats(c.toRestore);
        for (int i = 0; i < c.succeeded; ++i)
            stats.fileSucceeded();
        for (int i = 0; i < c.failed; ++i)
            stats.fileFailed();
        for (int i = 0; i < c.skipped; ++i)
            stats.fileSkipped();
        EXPECT_EQ(stats.getPercentDone(), c.expected);
        EXPECT_EQ(stats.getNumFiles(), static_cast<uint64_t>(c.succeeded + c.failed + c.skipped));
        EXPECT_EQ(stats.getCurrFileNum(), stats.getNumFiles());
    }
}

TEST(StatisticsPercent, UpdateByFilesComparesWithLastReportedPercent)
{
    FsRestoreStatistics empty(0);
    EXPECT_TRUE(empty.timeToUpdateByFiles());  // 100 % against a last report of 0

    // With 200 items each one is worth half a percent. The first rounds down to 0, equal to the
    // last report, and the second makes it 1. Storing that 1 as reported turns the answer back to
    // false.
    FsRestoreStatistics stats(200);
    EXPECT_FALSE(stats.timeToUpdateByFiles());
    stats.updatePercentDone();
    EXPECT_FALSE(stats.timeToUpdateByFiles());
    stats.fileSucceeded();  // 0.5 % -> still 0
    EXPECT_FALSE(stats.timeToUpdateByFiles());
    stats.fileFailed();  // 1 %
    EXPECT_TRUE(stats.timeToUpdateByFiles());
    stats.updatePercentDone();
    EXPECT_EQ(stats.getLastPercent(), 1u);
    EXPECT_FALSE(stats.timeToUpdateByFiles());
}

TEST(StatisticsBytes, UpdateByBytesNeedsMoreThan64KiBMinusOne)
{
    struct Case {
        const char* name;
        uint64_t bytes;
        bool expected;
    } const cases[] = {
        {"nothing yet", 0, false},
        {"65535 is not yet enough", 65535, false},
        {"65536 is", 65536, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FsRestoreStatistics stats(1);
        // Stores the current total of 0 as the last reported one, so that the bytes added next are
        // the whole difference: 65535 is one short of the limit and 65536 reaches it.
        stats.updateNumBytesDone();
        stats.bytesSucceeded(c.bytes);
        EXPECT_EQ(stats.timeToUpdateByBytes(), c.expected);
    }
}

TEST(StatisticsBytes, UpdateByBytesCountsFromTheLastUpdate)
{
    FsRestoreStatistics stats(1);
    // Skipped and failed bytes count towards this rule as well. The update stores 100000, so the
    // 65536 bytes added later are measured from there.
    stats.bytesSkipped(100000);
    EXPECT_TRUE(stats.timeToUpdateByBytes());
    stats.updateNumBytesDone();
    EXPECT_FALSE(stats.timeToUpdateByBytes());
    stats.bytesFailed(65536);
    EXPECT_TRUE(stats.timeToUpdateByBytes());
}

TEST(StatisticsTime, UpdateIntervalRule)
{
    // Each step is a call at `offset` seconds after the first; the clock moves only on true.
    struct Step {
        long offset;
        bool expected;
    };
    struct Case {
        const char* name;
        int interval;
        std::vector<Step> steps;
    } const cases[] = {
        {"default interval: t updates, t+299 not, t+300 does", 300, {{0, true}, {299, false}, {300, true}}},
        {"interval counts from the last update, not the last call",
         300,
         {{0, true}, {200, false}, {400, true}, {650, false}, {700, true}}},
        {"interval 0 updates every time", 0, {{0, true}, {0, true}, {1, true}}},
        {"interval 5 from progress setting", 5, {{0, true}, {4, false}, {5, true}}},
    };
    // The time is passed in as an argument, so the test needs no waiting. In the second case the
    // update at +400 moves the reference: +650 is 250 seconds later and refused, while +700 is
    // exactly 300 later and accepted.
    const time_t base = 1790000000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FsRestoreStatistics stats(1);
        stats.SetTimeIntervalToUpdate(c.interval);
        for (const auto& s : c.steps)
            EXPECT_EQ(stats.timeToUpdateByTime(base + s.offset), s.expected) << "at +" << s.offset;
    }
}

TEST(StatisticsTime, FirstCallOfAJobAlwaysUpdatesEvenAfter2038)
{
    FsRestoreStatistics stats(1);
    // Beyond the 32-bit range of seconds a 32-bit difference would be negative.
    const time_t after2038 = static_cast<time_t>(2200000000LL);
    EXPECT_TRUE(stats.timeToUpdateByTime(after2038));
    EXPECT_FALSE(stats.timeToUpdateByTime(after2038 + 10));
}

TEST(StatisticsCounting, ItemSizesMoveIntoTheirCounters)
{
    FsRestoreStatistics stats(3);
    stats.setCurrFileSize(100);
    stats.fileFailed();
    EXPECT_EQ(stats.getNumBytesFailed(), 100u);
    EXPECT_EQ(stats.getNumBytes(), 100u);
    EXPECT_EQ(stats.getCurrFileSize(), 0u);

    stats.setCurrFileSize(40);
    stats.setCurrFileCompSize(10);
    stats.fileSucceeded();
    EXPECT_EQ(stats.getNumBytesSucceeded(), 40u);
    EXPECT_EQ(stats.getNumCompBytesSucceeded(), 10u);
    EXPECT_EQ(stats.getCurrFileCompSize(), 0u);

    stats.setCurrFileSize(7);
    stats.setCurrFileCompSize(3);
    stats.fileSkipped();
    EXPECT_EQ(stats.getNumBytesSkipped(), 7u);
    EXPECT_EQ(stats.getCurrFileCompSize(), 0u);
    // The total covers all three outcomes: 100 failed, 40 restored and 7 skipped bytes.
    EXPECT_EQ(stats.getNumBytes(), 147u);
    EXPECT_EQ(stats.getNumCompBytesSucceeded(), 10u);  // compressed bytes only for restored items
    EXPECT_EQ(stats.getNumFilesSucceeded() + stats.getNumFilesFailed() + stats.getNumFilesSkipped(), 3u);
}

TEST(StatisticsLocked, ConcurrentUpdatersLoseNothing)
{
    FsRestoreStatistics stats(4000);
    // Locking is switched on before the threads exist, as they share one object from their first
    // call. The second call shows that switching on twice is accepted.
    ASSERT_TRUE(stats.switchMultiThreadModeOn());
    ASSERT_TRUE(stats.switchMultiThreadModeOn());  // stays on
    auto work = [&stats](bool skip) {
        for (int i = 0; i < 2000; ++i) {
            if (skip) {
                stats.fileSkipped();
            } else {
                stats.bytesSucceeded(10);
                stats.fileSucceeded();
            }
            // The answer is dropped; the call is there to mix reads of the totals with the other
            // thread's updates.
            stats.timeToUpdateByBytes();
        }
    };
    std::thread a(work, false), b(work, true);
    a.join();
    b.join();
    EXPECT_EQ(stats.getNumFiles(), 4000u);
    EXPECT_EQ(stats.getNumFilesSucceeded(), 2000u);
    EXPECT_EQ(stats.getNumFilesSkipped(), 2000u);
    EXPECT_EQ(stats.getNumBytes(), 20000u);
    // Only the 2000 restored items of the announced 4000 count; the skipped ones add nothing to
    // the percentage.
    EXPECT_EQ(stats.getPercentDone(), 50u);
}

}  // namespace
