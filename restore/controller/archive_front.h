// The archive front and the controller's performance counters.
//
// FsRestoreArchive is the controller's one way to the archive library (WQArchive,
// platform/archive.h): it opens and pre-opens archive files, reads and frees pipeline buffers,
// closes the pipeline and passes options and the sequence number on. The archive library is made on
// the first operation that needs it (target 1 from then on); until then messages meant for the
// Restore Head are taken as delivered. Through CUpdatePerfCounter it hands the restore's counters to
// the archive library's performance manager.
//
// Threads: the message thread (open, pre-open, options, Restore Head checks), the pipeline thread
// (read and free) and the host thread (close); the archive library serialises its own state. The
// target is atomic because the send path of any thread asks for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/archive.h"
#include "restore/unix/companion.h"

class EvEvent;
class WQJobCtrlClient;
class ProxyRestore;
struct wqsDatabuf;
struct FSRPreOpenArchive;

// The restore's counter set: one counter per row of the companion's table, by index. Each counter
// keeps its total time, the number of measurements and the bytes counted. Every operation does
// nothing while the set is not initialised. Any thread: the pipeline thread, its item workers, the
// message and receive threads all measure, and the receive and message threads read the totals
// for the periodic and the final report. A measurement is a few relaxed atomic operations on its
// own counter and one clock read, no lock: it is taken around every archive read and item. The
// lock only serialises registering, resetting and reading the names. Counters are registered
// before the threads that measure start (a later registration is still safe to race with).
class PerfCounter {
public:
    // Indices at or above this are not registered (the companion's table has about 20 rows).
    static constexpr int kMaxCounters = 64;

    PerfCounter() = default;
    PerfCounter(const PerfCounter&) = delete;
    PerfCounter& operator=(const PerfCounter&) = delete;

    // Enables the set for the job's event object (which may be null).
    void Init(EvEvent* event);
    bool isEnabled() const;
    // Registers counter `index` (the table's row number).
    void AddCounter(int index, const std::string& name, uint32_t type, bool flag);

    void StartPerfCounter(const char* caller, int index);
    // Ends the running measurement of `index`, adding its time and `bytes`.
    void StopPerfCounter(const char* caller, int index, uint64_t bytes = 0);
    // Drops the running measurement of `index`.
    void CancelPerfCounter(const char* caller, int index);
    void ResetPerfCounters(const char* caller, const char* setName = nullptr, int64_t value = 0);
    void StopPerfCounters(const char* caller, const char* setName = nullptr, bool flag1 = true, bool flag2 = true,
                          int64_t value = -1);

    // False for an unknown index (outputs untouched).
    bool GetStatTime(int index, double& seconds, uint32_t& count) const;
    bool GetStatSize(int index, uint64_t& bytes) const;
    size_t counterCount() const;
    std::string counterName(int index) const;

private:
    // No measurement running.
    static constexpr int64_t kIdle = INT64_MIN;

    struct Counter {
        // Written under the lock before `registered` is published, then only read.
        std::string name;
        uint32_t type = 0;
        bool flag = false;
        std::atomic<bool> registered{false};
        // Steady-clock nanoseconds of the running measurement's start, or kIdle.
        std::atomic<int64_t> started{kIdle};
        std::atomic<int64_t> nanoseconds{0};
        std::atomic<uint32_t> count{0};
        std::atomic<uint64_t> bytes{0};
    };
    Counter* find(int index);
    const Counter* find(int index) const;
    static int64_t now();

    mutable std::mutex lock_;
    std::atomic<bool> enabled_{false};
    EvEvent* event_ = nullptr;
    // One past the highest registered index.
    std::atomic<size_t> size_{0};
    Counter counters_[kMaxCounters];
};

// Archive targets.
constexpr int FSR_ARCHIVE_TARGET_NONE = 0;
constexpr int FSR_ARCHIVE_TARGET_WQARCHIVE = 1;
constexpr int FSR_ARCHIVE_TARGET_VTL = 2;
// Result of an archive-library operation when the library cannot be made.
constexpr int FSR_ARCHIVE_NOT_AVAILABLE = 0x10000001;

// The front's own record: what it was given and the archive library it made (owned).
struct FsRestoreArchivePrivate {
    FsRestoreArchivePrivate(WQJobCtrlClient* jobCtrl, ProxyRestore* proxy, const std::string& name, int64_t jobId)
        : proxy(proxy), jobCtrl(jobCtrl), name(name), jobId(jobId)
    {
    }
    ~FsRestoreArchivePrivate() { delete archive; }
    ProxyRestore* proxy;
    WQArchive* archive = nullptr;
    WQJobCtrlClient* jobCtrl;
    std::string name;
    int64_t jobId;
    std::atomic<int64_t> sequence{0};
    std::atomic<uint64_t> options{0};
    int defaultTarget = FSR_ARCHIVE_TARGET_WQARCHIVE;
    std::atomic<int> currentTarget{FSR_ARCHIVE_TARGET_NONE};
    CUpdatePerfCounter* updater = nullptr;
};

class FsRestoreArchive : public CUpdatePerfCounter {
public:
    FsRestoreArchive(WQJobCtrlClient* jobCtrl, ProxyRestore* proxy, const std::string& name);
    ~FsRestoreArchive() override;
    FsRestoreArchive(const FsRestoreArchive&) = delete;
    FsRestoreArchive& operator=(const FsRestoreArchive&) = delete;

    void setSequenceNumber(int64_t sequence);
    int64_t getSequenceNumber() const { return d_->sequence.load(); }
    // The counter set is the controller's, the table the companion's; both outlive the front.
    void setPerfCounterInfo(PerfCounter* counters, const std::vector<_rstrPerfCounterInfo>* table);
    // Accumulates restore options; with the archive library as target the new bits go on to it
    // (its result is returned), otherwise they reach it when it is made. 0 without a library.
    uint64_t setOptions(uint64_t options);
    uint64_t getOptions() const { return d_->options.load(); }
    void SendRestorePerfCounters(bool final);
    // Whether the archive library is the current target.
    bool isWQArchive() const { return d_->currentTarget.load() == FSR_ARCHIVE_TARGET_WQARCHIVE; }
    // Taken instead of a send to the Restore Head while the archive library is not the target:
    // true = delivered (dropped); false with the archive library as target.
    bool handleRestoreHeadMessage(unsigned long code, wqsDatabuf* body);

    // ---- Operations that make the archive library when there is none ----
    // 0 = opened (ret filled); FSR_ARCHIVE_NOT_AVAILABLE or the library's error number otherwise.
    int open(OpenArgs_t* args, OpenRet_t* ret);
    // 0 = done (also without a library).
    int PreOpenArchiveFile(FSRPreOpenArchive* msg);
    // Non-zero with a buffer in ret; 0 = read error (its code in ret).
    int readBuffer(ReadBufArgs_t* args, ReadBufRet_t* ret);
    int freeBuffer(FreeBufArgs_t* args, FreeBufRet_t* ret);
    int closePipeline(ClosePipelineArgs_t* args, ClosePipelineRet_t* ret);
    bool isPipeLineRunning();
    uint64_t GetResourceConsumerId();
    int getCurrentMediaAgent(char* out);
    void setSynthFullMode(bool on);
    void SetReaderId(int id);

    // Called by the archive library with its job performance manager.
    void OnUpdatePerfCounter(void* perfManager) override;

    // The archive library, null before it is made (tests and teardown checks).
    WQArchive* archiveLibrary() const { return d_->archive; }

private:
    // Target mode of one archive (always the archive library).
    int getTargetModeForArchive(const OpenArgs_t* args) const;
    // Makes the archive library for `target` when needed; false with `error` set on failure.
    bool initiateFor(int target, std::string& error);
    // initiateFor(default target) with the failure logged; true when the target is the library.
    bool ensureLibrary();

    FsRestoreArchivePrivate* d_;
    PerfCounter* counters_ = nullptr;
    const std::vector<_rstrPerfCounterInfo>* table_ = nullptr;
};
