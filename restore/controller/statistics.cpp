/*
 * Keeps the item and byte counters of a restore job and answers whether progress is due by
 * percentage, by bytes or by time. A size stored ahead of an item is consumed by the next
 * fileSucceeded(), fileFailed() or fileSkipped(), which adds it to the byte counters and clears
 * it. The percentage and byte rules compare against baselines that updatePercentDone() and
 * updateNumBytesDone() store, while the time rule moves its own. The scoped lock accepts a null
 * section, so the same code runs before and after locked mode is on.
 */
#include "restore/controller/statistics.h"

#include <cmath>
#include <new>

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;

void add(std::atomic<uint64_t>& counter, uint64_t n)
{
    counter.fetch_add(n, kRelaxed);
}
}  // namespace

FsRestoreStatistics::FsRestoreStatistics(uint64_t numFilesToRestore) : filesToRestore_(numFilesToRestore) {}

FsRestoreStatistics::~FsRestoreStatistics() = default;

// Call this before a second thread starts updating: lock_ is a plain pointer that the updaters
// read without synchronisation. A repeated call keeps the existing section.
bool FsRestoreStatistics::switchMultiThreadModeOn()
{
    if (!lock_) {
        try {
            lock_ = std::make_unique<WqCriticalSection>();
        } catch (...) {
            // The section could not be made: stay in single-thread mode and say so.
            return false;
        }
    }
    return lock_ != nullptr;
}

// The caller holds the lock and clears the current sizes afterwards. With a current size of 500,
// `files`, filesProcessed_ and currFileNum_ each grow by 1, and `bytes` and totalBytes_ by 500.
void FsRestoreStatistics::countItem(std::atomic<uint64_t>& files, std::atomic<uint64_t>& bytes)
{
    const uint64_t size = currFileSize_.load(kRelaxed);
    add(files, 1);
    add(filesProcessed_, 1);
    add(currFileNum_, 1);
    add(totalBytes_, size);
    add(bytes, size);
}

void FsRestoreStatistics::fileSucceeded()
{
    WqCriticalSectionLock hold(lock_.get());
    countItem(filesSucceeded_, bytesSucceeded_);
    add(compBytesSucceeded_, currFileCompSize_.load(kRelaxed));
    // Without this reset, a following item that sets no size would add this one's bytes again.
    currFileSize_.store(0, kRelaxed);
    currFileCompSize_.store(0, kRelaxed);
}

void FsRestoreStatistics::fileFailed()
{
    WqCriticalSectionLock hold(lock_.get());
    countItem(filesFailed_, bytesFailed_);
    currFileSize_.store(0, kRelaxed);
    // The compressed size is dropped uncounted, since only successes feed compBytesSucceeded_.
    currFileCompSize_.store(0, kRelaxed);
}

void FsRestoreStatistics::fileSkipped()
{
    WqCriticalSectionLock hold(lock_.get());
    countItem(filesSkipped_, bytesSkipped_);
    currFileSize_.store(0, kRelaxed);
    currFileCompSize_.store(0, kRelaxed);
}

// Adds to the same counters as fileSucceeded(), so bytes reported here must not also be left in
// currFileSize_, or they count twice.
void FsRestoreStatistics::bytesSucceeded(uint64_t n)
{
    WqCriticalSectionLock hold(lock_.get());
    add(bytesSucceeded_, n);
    add(totalBytes_, n);
}

void FsRestoreStatistics::bytesFailed(uint64_t n)
{
    WqCriticalSectionLock hold(lock_.get());
    add(bytesFailed_, n);
    add(totalBytes_, n);
}

void FsRestoreStatistics::bytesSkipped(uint64_t n)
{
    WqCriticalSectionLock hold(lock_.get());
    add(bytesSkipped_, n);
    add(totalBytes_, n);
}

void FsRestoreStatistics::bytesCompressedSucceeded(uint64_t n)
{
    WqCriticalSectionLock hold(lock_.get());
    add(compBytesSucceeded_, n);
}

void FsRestoreStatistics::ObjectProcessed()
{
    WqCriticalSectionLock hold(lock_.get());
    add(objectsProcessed_, 1);
}

void FsRestoreStatistics::setCurrFileSize(uint64_t n)
{
    WqCriticalSectionLock hold(lock_.get());
    currFileSize_.store(n, kRelaxed);
}

void FsRestoreStatistics::setCurrFileCompSize(uint64_t n)
{
    WqCriticalSectionLock hold(lock_.get());
    currFileCompSize_.store(n, kRelaxed);
}

void FsRestoreStatistics::setNumFilesToRestore(uint64_t n)
{
    WqCriticalSectionLock hold(lock_.get());
    filesToRestore_.store(n, kRelaxed);
}

uint64_t FsRestoreStatistics::getPercentDone() const
{
    const uint64_t toRestore = filesToRestore_.load(kRelaxed);
    if (toRestore == 0)
        return 100;
    const double done =
        static_cast<double>(filesSucceeded_.load(kRelaxed)) + static_cast<double>(filesFailed_.load(kRelaxed));
    // With 200 files to restore, 150 succeeded and 1 failed, 75.5 is floored to 75. There is no
    // cap: more finished files than filesToRestore_ gives over 100.
    return static_cast<uint64_t>(std::floor(100.0 * done / static_cast<double>(toRestore)));
}

void FsRestoreStatistics::updatePercentDone()
{
    WqCriticalSectionLock hold(lock_.get());
    lastPercent_.store(static_cast<uint32_t>(getPercentDone()), kRelaxed);
}

void FsRestoreStatistics::updateNumBytesDone()
{
    WqCriticalSectionLock hold(lock_.get());
    bytesAtLastUpdate_.store(totalBytes_.load(kRelaxed), kRelaxed);
}

bool FsRestoreStatistics::timeToUpdateByFiles()
{
    WqCriticalSectionLock hold(lock_.get());
    // Tests for any difference, so a percentage lowered by a larger filesToRestore_ is due too. It
    // stays due until updatePercentDone() runs.
    return static_cast<uint32_t>(getPercentDone()) != lastPercent_.load(kRelaxed);
}

bool FsRestoreStatistics::timeToUpdateByBytes()
{
    WqCriticalSectionLock hold(lock_.get());
    // Exactly 65535 new bytes are not yet due, 65536 are. The unsigned difference cannot wrap, as
    // the baseline is a copy of a total that only grows.
    return totalBytes_.load(kRelaxed) - bytesAtLastUpdate_.load(kRelaxed) > kBytesUpdateThreshold;
}

bool FsRestoreStatistics::timeToUpdateByTime()
{
    return timeToUpdateByTime(time(nullptr));
}

bool FsRestoreStatistics::timeToUpdateByTime(time_t now)
{
    WqCriticalSectionLock hold(lock_.get());
    // A 64-bit difference: a 32-bit one turns negative from 2038 on, so the first update of a
    // job (last update time 0) would never come.
    const int64_t elapsed = static_cast<int64_t>(now) - static_cast<int64_t>(lastUpdateTime_.load(kRelaxed));
    // With the last update at 1000 and an interval of 300, 1299 is too early and 1300 is due. Test
    // and store share one hold of the lock, so in locked mode two callers cannot both claim the
    // same interval.
    if (elapsed >= updateInterval_.load(kRelaxed)) {
        lastUpdateTime_.store(now, kRelaxed);
        return true;
    }
    return false;
}
