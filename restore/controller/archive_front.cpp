// Start-up form of the archive front and the counter set.
#include "restore/controller/archive_front.h"

#include "platform/log.h"

void PerfCounter::Init(EvEvent* event)
{
    std::lock_guard<std::mutex> hold(lock_);
    event_ = event;
    enabled_ = true;
}

bool PerfCounter::isEnabled() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return enabled_;
}

void PerfCounter::AddCounter(int index, const std::string& name, uint32_t type, bool flag)
{
    if (index < 0)
        return;
    std::lock_guard<std::mutex> hold(lock_);
    if (!enabled_)
        return;
    if (counters_.size() <= static_cast<size_t>(index))
        counters_.resize(static_cast<size_t>(index) + 1);
    Counter& c = counters_[static_cast<size_t>(index)];
    c = Counter{};
    c.name = name;
    c.type = type;
    c.flag = flag;
    c.registered = true;
}

PerfCounter::Counter* PerfCounter::find(int index)
{
    if (!enabled_ || index < 0 || static_cast<size_t>(index) >= counters_.size())
        return nullptr;
    Counter& c = counters_[static_cast<size_t>(index)];
    return c.registered ? &c : nullptr;
}

const PerfCounter::Counter* PerfCounter::find(int index) const
{
    return const_cast<PerfCounter*>(this)->find(index);
}

void PerfCounter::StartPerfCounter(const char*, int index)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (Counter* c = find(index)) {
        c->running = true;
        c->started = std::chrono::steady_clock::now();
    }
}

void PerfCounter::StopPerfCounter(const char*, int index, uint64_t bytes)
{
    std::lock_guard<std::mutex> hold(lock_);
    Counter* c = find(index);
    if (!c)
        return;
    if (c->running) {
        c->seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - c->started).count();
        c->running = false;
    }
    c->count++;
    c->bytes += bytes;
}

void PerfCounter::CancelPerfCounter(const char*, int index)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (Counter* c = find(index))
        c->running = false;
}

void PerfCounter::ResetPerfCounters(const char*, const char*, int64_t)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (!enabled_)
        return;
    for (Counter& c : counters_) {
        c.running = false;
        c.seconds = 0;
        c.count = 0;
        c.bytes = 0;
    }
}

void PerfCounter::StopPerfCounters(const char*, const char*, bool, bool, int64_t)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (!enabled_)
        return;
    auto now = std::chrono::steady_clock::now();
    for (Counter& c : counters_) {
        if (c.running) {
            c.seconds += std::chrono::duration<double>(now - c.started).count();
            c.running = false;
        }
    }
}

bool PerfCounter::GetStatTime(int index, double& seconds, uint32_t& count) const
{
    std::lock_guard<std::mutex> hold(lock_);
    const Counter* c = find(index);
    if (!c)
        return false;
    seconds = c->seconds;
    count = c->count;
    return true;
}

bool PerfCounter::GetStatSize(int index, uint64_t& bytes) const
{
    std::lock_guard<std::mutex> hold(lock_);
    const Counter* c = find(index);
    if (!c)
        return false;
    bytes = c->bytes;
    return true;
}

size_t PerfCounter::counterCount() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return counters_.size();
}

std::string PerfCounter::counterName(int index) const
{
    std::lock_guard<std::mutex> hold(lock_);
    const Counter* c = find(index);
    return c ? c->name : std::string();
}

FsRestoreArchive::FsRestoreArchive(WQJobCtrlClient* jobCtrl, ProxyRestore* proxy, const std::string& name)
    : jobCtrl_(jobCtrl), proxy_(proxy), name_(name)
{
}

FsRestoreArchive::~FsRestoreArchive() = default;

void FsRestoreArchive::setSequenceNumber(int64_t sequence)
{
    sequence_ = sequence;
}

void FsRestoreArchive::setPerfCounterInfo(PerfCounter* counters, const std::vector<_rstrPerfCounterInfo>* table)
{
    counters_ = counters;
    table_ = table;
}

static const char* targetText(int target)
{
    switch (target) {
    case 0: return "None";
    case 1: return "WQArhive";
    case 2: return "VTL";
    default: return "Unknown";
    }
}

uint64_t FsRestoreArchive::setOptions(uint64_t options)
{
    options_ |= options;
    FSR_LOG(2, "Setting restore options[0X%llX],[0X%llX], mode[%s]", (unsigned long long)options,
            (unsigned long long)options_, targetText(currentTarget_));
    return 0;
}

void FsRestoreArchive::SendRestorePerfCounters(bool)
{
    // Only the archive library reports counters; there is none yet.
}

bool FsRestoreArchive::handleRestoreHeadMessage(unsigned long, wqsDatabuf*)
{
    if (currentTarget_ != 1)
        return true;
    FSR_LOG(-1, "Unexpected call");
    return false;
}
