// The archive front and the controller's performance counters.
//
// FsRestoreArchive here is the start-up form of the front: it holds what start-up hands it (job
// control client, sequence number, restore options, counter table) and, until an archive library
// exists (current target 0), takes the messages meant for the Restore Head as delivered. The
// archive-library operations are added with the archive open.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "restore/unix/companion.h"

class EvEvent;
class WQJobCtrlClient;
class ProxyRestore;
struct wqsDatabuf;

// The restore's counter set: one counter per row of the companion's table, by index. Each counter
// keeps its total time, the number of measurements and the bytes counted. Every operation does
// nothing while the set is not initialised. Any thread; one lock guards the set.
class PerfCounter {
public:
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
    void StopPerfCounters(const char* caller, const char* setName = nullptr, bool flag1 = true,
                          bool flag2 = true, int64_t value = -1);

    // False for an unknown index (outputs untouched).
    bool GetStatTime(int index, double& seconds, uint32_t& count) const;
    bool GetStatSize(int index, uint64_t& bytes) const;
    size_t counterCount() const;
    std::string counterName(int index) const;

private:
    struct Counter {
        std::string name;
        uint32_t type = 0;
        bool flag = false;
        bool registered = false;
        bool running = false;
        std::chrono::steady_clock::time_point started{};
        double seconds = 0;
        uint32_t count = 0;
        uint64_t bytes = 0;
    };
    Counter* find(int index);
    const Counter* find(int index) const;

    mutable std::mutex lock_;
    bool enabled_ = false;
    EvEvent* event_ = nullptr;
    std::vector<Counter> counters_;
};

class FsRestoreArchive {
public:
    FsRestoreArchive(WQJobCtrlClient* jobCtrl, ProxyRestore* proxy, const std::string& name);
    virtual ~FsRestoreArchive();
    FsRestoreArchive(const FsRestoreArchive&) = delete;
    FsRestoreArchive& operator=(const FsRestoreArchive&) = delete;

    void setSequenceNumber(int64_t sequence);
    int64_t getSequenceNumber() const { return sequence_; }
    // The counter set is the controller's, the table the companion's; both outlive the front.
    void setPerfCounterInfo(PerfCounter* counters, const std::vector<_rstrPerfCounterInfo>* table);
    // Accumulates restore options for the archive library; 0 while there is none.
    uint64_t setOptions(uint64_t options);
    uint64_t getOptions() const { return options_; }
    void SendRestorePerfCounters(bool final);
    // Whether the archive library is the current target.
    bool isWQArchive() const { return currentTarget_ == 1; }
    // Taken instead of a send to the Restore Head while the archive library is not the target:
    // true = delivered (dropped); false with the archive library as target.
    bool handleRestoreHeadMessage(unsigned long code, wqsDatabuf* body);

protected:
    WQJobCtrlClient* jobCtrl_;
    ProxyRestore* proxy_;
    std::string name_;
    int64_t sequence_ = 0;
    uint64_t options_ = 0;
    int defaultTarget_ = 1;
    int currentTarget_ = 0;
    PerfCounter* counters_ = nullptr;
    const std::vector<_rstrPerfCounterInfo>* table_ = nullptr;
};
