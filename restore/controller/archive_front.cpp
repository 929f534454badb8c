// The archive front and the counter set.
#include "restore/controller/archive_front.h"

#include <cstring>
#include <new>

#include "platform/jobcontrol.h"
#include "platform/log.h"
#include "restore/controller/messages.h"

// Measurements use relaxed order: each total is exact on its own, and a report taken while
// threads measure may see one counter's time and count from slightly different moments, as it could
// with the lock between two reads.
namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
}

// Steady-clock time cannot step backwards, so the difference of two readings stays correct when
// the system time is changed during a measurement.
int64_t PerfCounter::now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Must come before AddCounter, which ignores registrations while the set is disabled. The flag is
// stored last with release order, so a thread that sees it through isEnabled also sees what was
// written before it. Calling it again changes the event but leaves rows and totals as they are.
void PerfCounter::Init(EvEvent* event)
{
    std::lock_guard<std::mutex> hold(lock_);
    event_ = event;
    enabled_.store(true, std::memory_order_release);
}

bool PerfCounter::isEnabled() const
{
    return enabled_.load(std::memory_order_acquire);
}

void PerfCounter::AddCounter(int index, const std::string& name, uint32_t type, bool flag)
{
    if (index < 0 || index >= kMaxCounters)
        return;
    std::lock_guard<std::mutex> hold(lock_);
    if (!enabled_.load(kRelaxed))
        return;
    Counter& c = counters_[index];
    // Withdraws the row while its fields are rewritten: find returns null for it until the release
    // store below publishes the new name and zeroed totals together.
    c.registered.store(false, std::memory_order_release);
    c.name = name;
    c.type = type;
    c.flag = flag;
    c.started.store(kIdle, kRelaxed);
    c.nanoseconds.store(0, kRelaxed);
    c.count.store(0, kRelaxed);
    c.bytes.store(0, kRelaxed);
    c.registered.store(true, std::memory_order_release);
    // Tracks the highest index, not the number of rows: registering 0 and then 5 gives 6, with the
    // gap included.
    if (size_.load(kRelaxed) <= static_cast<size_t>(index))
        size_.store(static_cast<size_t>(index) + 1, kRelaxed);
}

// Null for an index out of range or a row not registered. The measuring calls turn into no-ops
// through this result, before Init as well, because no row can be registered until then.
PerfCounter::Counter* PerfCounter::find(int index)
{
    // A plain index: the registered flag alone says whether the row exists (enabled comes first).
    if (index < 0 || index >= kMaxCounters)
        return nullptr;
    Counter& c = counters_[index];
    return c.registered.load(std::memory_order_acquire) ? &c : nullptr;
}

const PerfCounter::Counter* PerfCounter::find(int index) const
{
    // Casting const away is harmless here, since the other overload only reads the row.
    return const_cast<PerfCounter*>(this)->find(index);
}

// Each counter has one start slot, so a second start before a stop replaces the first and the time
// up to then is not counted.
void PerfCounter::StartPerfCounter(const char*, int index)
{
    if (Counter* c = find(index))
        c->started.store(now(), kRelaxed);
}

// Adds elapsed time, one count and the bytes. Started at 100 ns and stopped at 350 ns with 4096
// bytes, a counter gains 250 ns, 1 and 4096.
void PerfCounter::StopPerfCounter(const char*, int index, uint64_t bytes)
{
    Counter* c = find(index);
    if (!c)
        return;
    // Taking the start ends the measurement once, even when two threads stop the same counter.
    if (c->started.load(kRelaxed) != kIdle) {
        // The plain load above spares an idle counter the costlier exchange. The result is checked
        // again because another thread may have taken the start in between.
        const int64_t started = c->started.exchange(kIdle, kRelaxed);
        if (started != kIdle)
            c->nanoseconds.fetch_add(now() - started, kRelaxed);
    }
    // Counted even when no measurement was running, so a stop without a start still records an
    // event and its bytes, with no time.
    c->count.fetch_add(1, kRelaxed);
    if (bytes != 0)
        c->bytes.fetch_add(bytes, kRelaxed);
}

// Neither time nor count changes, and a later stop without a new start adds no time.
void PerfCounter::CancelPerfCounter(const char*, int index)
{
    if (Counter* c = find(index))
        c->started.store(kIdle, kRelaxed);
}

// A null set name resets everything, just as the full-set name does. Names and registrations
// survive; only measurements and totals are cleared.
void PerfCounter::ResetPerfCounters(const char*, const char* setName, int64_t)
{
    // Per-item sets are not kept: resetting one leaves the job's totals alone.
    if (setName && std::strcmp(setName, "For All The Files") != 0)
        return;
    std::lock_guard<std::mutex> hold(lock_);
    if (!enabled_.load(kRelaxed))
        return;
    for (Counter& c : counters_) {
        // Also drops measurements in progress, so a stop that follows the reset raises the count
        // but adds no time from before it.
        c.started.store(kIdle, kRelaxed);
        c.nanoseconds.store(0, kRelaxed);
        c.count.store(0, kRelaxed);
        c.bytes.store(0, kRelaxed);
    }
}

// Closes whatever is still running so that its time reaches the totals. The set name and the other
// arguments are ignored, and counts and bytes stay unchanged.
void PerfCounter::StopPerfCounters(const char*, const char*, bool, bool, int64_t)
{
    if (!enabled_.load(kRelaxed))
        return;
    // One clock reading serves as the common end of all counters stopped here.
    const int64_t end = now();
    for (Counter& c : counters_) {
        if (c.started.load(kRelaxed) == kIdle)
            continue;
        const int64_t started = c.started.exchange(kIdle, kRelaxed);
        if (started != kIdle)
            c.nanoseconds.fetch_add(end - started, kRelaxed);
    }
}

// A measurement still running is not included until it is stopped. A stored total of 2,500,000,000
// ns is returned as 2.5 seconds.
bool PerfCounter::GetStatTime(int index, double& seconds, uint32_t& count) const
{
    const Counter* c = find(index);
    if (!c)
        return false;
    seconds = static_cast<double>(c->nanoseconds.load(kRelaxed)) / 1e9;
    count = c->count.load(kRelaxed);
    return true;
}

bool PerfCounter::GetStatSize(int index, uint64_t& bytes) const
{
    const Counter* c = find(index);
    if (!c)
        return false;
    bytes = c->bytes.load(kRelaxed);
    return true;
}

size_t PerfCounter::counterCount() const
{
    return size_.load(kRelaxed);
}

std::string PerfCounter::counterName(int index) const
{
    // AddCounter may be rewriting the string, so it is copied under the same lock.
    std::lock_guard<std::mutex> hold(lock_);
    const Counter* c = find(index);
    return c ? c->name : std::string();
}

FsRestoreArchive::FsRestoreArchive(WQJobCtrlClient* jobCtrl, ProxyRestore* proxy, const std::string& name)
    : d_(new FsRestoreArchivePrivate(jobCtrl, proxy, name, jobCtrl ? jobCtrl->GetJobID() : 0))
{
    // Kept for initiateFor, which registers the front with the library so that OnUpdatePerfCounter
    // gets called.
    d_->updater = this;
}

FsRestoreArchive::~FsRestoreArchive()
{
    delete d_;
}

// The value is always remembered; if the library is not the target yet, initiateFor passes it on
// when making it.
void FsRestoreArchive::setSequenceNumber(int64_t sequence)
{
    d_->sequence.store(sequence);
    if (isWQArchive())
        d_->archive->SetSequenceNumber(sequence);
}

void FsRestoreArchive::setPerfCounterInfo(PerfCounter* counters, const std::vector<_rstrPerfCounterInfo>* table)
{
    counters_ = counters;
    table_ = table;
}

static const char* targetText(int target)
{
    switch (target) {
    case FSR_ARCHIVE_TARGET_NONE:
        return "None";
    case FSR_ARCHIVE_TARGET_WQARCHIVE:
        return "WQArhive";
    case FSR_ARCHIVE_TARGET_VTL:
        return "VTL";
    default:
        return "Unknown";
    }
}

uint64_t FsRestoreArchive::setOptions(uint64_t options)
{
    // fetch_or returns the bits from before, so the new ones are added again to get the full set.
    // With 0x1 held and 0x4 given, this is 0x5, while an existing library receives only 0x4. Bits
    // are never cleared.
    uint64_t all = d_->options.fetch_or(options) | options;
    int target = d_->currentTarget.load();
    FSR_LOG(2, "Setting restore options[0X%llX],[0X%llX], mode[%s]", (unsigned long long)options,
            (unsigned long long)all, targetText(target));
    if (target == FSR_ARCHIVE_TARGET_WQARCHIVE)
        return d_->archive->setOptions(options);
    return 0;
}

int FsRestoreArchive::getTargetModeForArchive(const OpenArgs_t* args) const
{
    FSR_LOG(2, "For aFile (%lu %lu) target mode is WQArchive", args ? (unsigned long)args->archFileId : 0ul,
            args ? (unsigned long)args->archGroup : 0ul);
    return FSR_ARCHIVE_TARGET_WQARCHIVE;
}

bool FsRestoreArchive::initiateFor(int target, std::string& error)
{
    // Returns true without making a library or changing the target, so success alone does not
    // prove there is a library; callers check isWQArchive afterwards.
    if (target != FSR_ARCHIVE_TARGET_WQARCHIVE) {
        FSR_LOG(-1, "Unsupported target mode %d", target);
        return true;
    }
    // The library is made once and reused by later opens.
    if (d_->archive) {
        d_->currentTarget.store(target);
        return true;
    }
    auto* library = new (std::nothrow) WQArchive(d_->jobCtrl, 1, d_->name.empty() ? nullptr : d_->name.c_str());
    if (!library) {
        error = "Failed allocate WQArchive";
        return false;
    }
    // What was set before the library existed reaches it now. The target is published last:
    // other threads use the library as soon as they see it.
    library->setOptions(d_->options.load());
    library->SetSequenceNumber(d_->sequence.load());
    library->SetUpdateCounterModule2(d_->updater);
    d_->archive = library;
    d_->currentTarget.store(target);
    return true;
}

// After a failed attempt the target is still none, so the next operation tries again.
bool FsRestoreArchive::ensureLibrary()
{
    if (d_->currentTarget.load() == FSR_ARCHIVE_TARGET_NONE) {
        std::string error;
        if (!initiateFor(d_->defaultTarget, error)) {
            FSR_LOG(-1, "%s", error.c_str());
            return false;
        }
    }
    return isWQArchive();
}

int FsRestoreArchive::open(OpenArgs_t* args, OpenRet_t* ret)
{
    int target = getTargetModeForArchive(args);
    int current = d_->currentTarget.load();
    // Checked before initiateFor, so a refused open leaves the current target and library
    // untouched.
    if (current != FSR_ARCHIVE_TARGET_NONE && current != target) {
        FSR_LOG(-1, "Archive target is changed from %d to %d with open archive (%lu %lu)", current, target,
                args ? (unsigned long)args->archFileId : 0ul, args ? (unsigned long)args->archGroup : 0ul);
        return FSR_ARCHIVE_NOT_AVAILABLE;
    }
    std::string error;
    if (!initiateFor(target, error)) {
        FSR_LOG(-1, "%s", error.c_str());
        return FSR_ARCHIVE_NOT_AVAILABLE;
    }
    if (!isWQArchive())
        return 0;
    FSR_LOG(3, "Open Archive %lu group %lu copy:%lu", args ? (unsigned long)args->archFileId : 0ul,
            args ? (unsigned long)args->archGroup : 0ul, args ? (unsigned long)args->copyPrecedence : 0ul);
    return d_->archive->openArchiveFile(args, ret);
}

int FsRestoreArchive::PreOpenArchiveFile(FSRPreOpenArchive* msg)
{
    if (!ensureLibrary())
        return 0;
    FSR_LOG(3, "Pre-open archive of type %d", msg ? msg->archFileType : -1);
    return d_->archive->PreOpenArchiveFile(msg);
}

int FsRestoreArchive::readBuffer(ReadBufArgs_t* args, ReadBufRet_t* ret)
{
    if (!ensureLibrary())
        return d_->archive ? 0 : FSR_ARCHIVE_NOT_AVAILABLE;
    return d_->archive->readBuffer(args, ret);
}

int FsRestoreArchive::freeBuffer(FreeBufArgs_t* args, FreeBufRet_t* ret)
{
    if (!ensureLibrary())
        return d_->archive ? 0 : FSR_ARCHIVE_NOT_AVAILABLE;
    return d_->archive->freeBuffer(args, ret);
}

int FsRestoreArchive::closePipeline(ClosePipelineArgs_t* args, ClosePipelineRet_t* ret)
{
    if (!ensureLibrary())
        return d_->archive ? 0 : FSR_ARCHIVE_NOT_AVAILABLE;
    return d_->archive->closePipeline(args, ret);
}

// Even this query makes the library if there is none yet.
bool FsRestoreArchive::isPipeLineRunning()
{
    return ensureLibrary() && d_->archive->isPipeLineRunning();
}

uint64_t FsRestoreArchive::GetResourceConsumerId()
{
    return ensureLibrary() ? d_->archive->GetResourceConsumerId() : 0;
}

int FsRestoreArchive::getCurrentMediaAgent(char* out)
{
    return ensureLibrary() ? d_->archive->getCurrentMediaAgent(out) : 0;
}

// Unlike options and the sequence number, the mode is not stored in the front, so the library must
// exist to receive it.
void FsRestoreArchive::setSynthFullMode(bool on)
{
    if (ensureLibrary())
        d_->archive->setSynthFullMode(on);
}

void FsRestoreArchive::SetReaderId(int id)
{
    if (ensureLibrary())
        d_->archive->SetReaderId(id);
}

void FsRestoreArchive::SendRestorePerfCounters(bool final)
{
    // Tests the target instead of calling ensureLibrary, so a report never creates a library just
    // to send counters.
    if (isWQArchive())
        d_->archive->SendRestorePerfCounters(final);
}

bool FsRestoreArchive::handleRestoreHeadMessage(unsigned long, wqsDatabuf*)
{
    if (!isWQArchive())
        return true;
    FSR_LOG(-1, "Unexpected call");
    return false;
}

void FsRestoreArchive::OnUpdatePerfCounter(void* perfManager)
{
    if (!counters_ || !table_ || !perfManager)
        return;
    auto* manager = static_cast<WQJobPerfManager*>(perfManager);
    // A row's position in the table is its counter index, so counters must be registered in table
    // order; row.id is only what the manager is told.
    for (size_t i = 0; i < table_->size(); ++i) {
        const _rstrPerfCounterInfo& row = (*table_)[i];
        // Zeroed for each row because the getters leave their outputs untouched for an
        // unregistered counter, which is then reported as zeros.
        double seconds = 0;
        uint32_t count = 0;
        uint64_t bytes = 0;
        counters_->GetStatTime(static_cast<int>(i), seconds, count);
        counters_->GetStatSize(static_cast<int>(i), bytes);
        if (row.type == 0)
            bytes = 0;
        // The cast drops the fraction: 2.9 seconds are reported as 2.
        manager->AddPerfCounter(201, row.id, static_cast<uint32_t>(seconds), bytes, count, nullptr);
    }
}
