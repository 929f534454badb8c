// The job's restore counters and the three rules that decide when progress is worth reporting.
//
// One object per job, owned by the controller. Until switchMultiThreadModeOn() only one thread
// updates it at a time; afterwards every updater and the three update rules hold the lock. The
// getters never lock: they may read a counter while another thread updates it.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>

#include "restore/controller/sync.h"

class FsRestoreStatistics {
public:
    static constexpr int kDefaultUpdateIntervalSeconds = 300;
    // Progress by bytes is due after more than this many bytes since the last update.
    static constexpr uint64_t kBytesUpdateThreshold = 65535;

    explicit FsRestoreStatistics(uint64_t numFilesToRestore);
    virtual ~FsRestoreStatistics();
    FsRestoreStatistics(const FsRestoreStatistics&) = delete;
    FsRestoreStatistics& operator=(const FsRestoreStatistics&) = delete;

    // Creates the lock (once); true when it exists. Locked mode stays on.
    bool switchMultiThreadModeOn();
    bool isMultiThreadMode() const { return lock_ != nullptr; }

    // Item counting: each counts the item and moves the current sizes into its byte counters.
    void fileSucceeded();
    void fileFailed();
    void fileSkipped();

    void bytesSucceeded(uint64_t n);
    void bytesFailed(uint64_t n);
    void bytesSkipped(uint64_t n);
    void bytesCompressedSucceeded(uint64_t n);
    void ObjectProcessed();

    void setCurrFileSize(uint64_t n);
    void setCurrFileCompSize(uint64_t n);
    void setNumFilesToRestore(uint64_t n);
    // Not locked: set once at start-up or by the restart code before the pipeline runs.
    void setFilesSucceeded(uint64_t n) { filesSucceeded_ = n; }
    void SetTimeIntervalToUpdate(int seconds) { updateInterval_ = seconds; }

    uint64_t getNumFilesSucceeded() const { return filesSucceeded_; }
    uint64_t getNumFilesFailed() const { return filesFailed_; }
    uint64_t getNumFilesSkipped() const { return filesSkipped_; }
    uint64_t getNumFiles() const { return filesProcessed_; }
    uint64_t getCurrFileNum() const { return currFileNum_; }
    uint64_t getCurrFileSize() const { return currFileSize_; }
    uint64_t getCurrFileCompSize() const { return currFileCompSize_; }
    uint64_t getNumBytesSucceeded() const { return bytesSucceeded_; }
    uint64_t getNumCompBytesSucceeded() const { return compBytesSucceeded_; }
    uint64_t getNumBytesFailed() const { return bytesFailed_; }
    uint64_t getNumBytesSkipped() const { return bytesSkipped_; }
    uint64_t getNumBytes() const { return totalBytes_; }
    uint64_t getNumFilesToRestore() const { return filesToRestore_; }
    uint64_t getObjectsProcessed() const { return objectsProcessed_; }
    int getTimeIntervalToUpdate() const { return updateInterval_; }
    uint32_t getLastPercent() const { return lastPercent_; }

    // 100 with nothing to restore; else floor(100 * (succeeded + failed) / files to restore).
    // Skipped items do not count, so a job that skips items can end below 100.
    uint64_t getPercentDone() const;
    void updatePercentDone();
    void updateNumBytesDone();
    bool timeToUpdateByFiles();
    bool timeToUpdateByBytes();
    // True, and the clock of the last update moved to now, when the interval has passed.
    virtual bool timeToUpdateByTime();
    // The same rule against a given clock (tests and callers that already hold the time).
    bool timeToUpdateByTime(time_t now);

private:
    // One item counted into `files` with its current size added to `bytes`.
    void countItem(std::atomic<uint64_t>& files, std::atomic<uint64_t>& bytes);

    // The counters are plain integers: one updater at a time, under lock_ in locked mode. They
    // are atomics with relaxed order only so that the lock-free getters read whole values.
    std::atomic<uint64_t> currFileNum_{0};
    std::atomic<uint64_t> filesToRestore_;
    std::atomic<uint64_t> filesSucceeded_{0};
    std::atomic<uint64_t> filesSkipped_{0};
    std::atomic<uint64_t> filesFailed_{0};
    std::atomic<uint64_t> filesProcessed_{0};
    std::atomic<uint32_t> lastPercent_{0};
    std::atomic<uint64_t> currFileSize_{0};
    std::atomic<uint64_t> currFileCompSize_{0};
    std::atomic<uint64_t> bytesSucceeded_{0};
    std::atomic<uint64_t> compBytesSucceeded_{0};
    std::atomic<uint64_t> bytesSkipped_{0};
    std::atomic<uint64_t> bytesFailed_{0};
    std::atomic<uint64_t> totalBytes_{0};
    std::atomic<uint64_t> bytesAtLastUpdate_{0};
    std::atomic<int> updateInterval_{kDefaultUpdateIntervalSeconds};
    std::atomic<time_t> lastUpdateTime_{0};
    std::atomic<uint64_t> objectsProcessed_{0};
    std::unique_ptr<WqCriticalSection> lock_;  // null until locked mode
};
