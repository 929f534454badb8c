// The queue of item jobs and its worker threads (see item_workers.h).
#include "restore/controller/item_workers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "platform/events.h"
#include "platform/jobcontrol.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/storage.h"
#include "restore/controller/buffer_types.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/controller/statistics.h"
#include "restore/controller/sync.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/objects/dir_walk.h"
#include "restore/objects/file_object.h"
#include "restore/objects/item_errors.h"
#include "restore/objects/process_state.h"
#include "restore/objects/restore_object.h"
#include "restore/objects/unix_object.h"
#include "restore/codec/format.h"
#include "restore/unix/companion.h"

FsItemJob::~FsItemJob()
{
    delete object;
}

FsItemWorkers::FsItemWorkers(unsigned threads, size_t maxJobs, size_t maxBytes, Step run, Step commit,
                             ThreadHook threadStart, ThreadHook threadEnd)
    : maxJobs_(maxJobs > 0 ? maxJobs : 1),
      maxBytes_(maxBytes),
      run_(std::move(run)),
      commit_(std::move(commit)),
      threadStart_(std::move(threadStart)),
      threadEnd_(std::move(threadEnd))
{
    runningDirs_.assign(threads, 0);
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i)
        threads_.emplace_back([this, i]() { workerLoop(i); });
}

FsItemWorkers::~FsItemWorkers()
{
    drain();
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

void FsItemWorkers::submit(std::unique_ptr<FsItemJob> job)
{
    if (!job)
        return;
    {
        const size_t slash = job->destName.rfind('/');
        const std::string_view dir(job->destName.data(), slash == std::string::npos ? 0 : slash);
        job->dirKey = std::hash<std::string_view>()(dir) | 1;  // never 0, which means none
    }
    std::unique_lock<std::mutex> hold = acquire();
    job->bytes = job->data.size();
    // An empty queue takes any job, so one larger than the byte bound cannot wait forever.
    changed_.wait(hold, [&]() {
        return diskFull() || order_.empty() || (order_.size() < maxJobs_ && bytes_ + job->bytes <= maxBytes_);
    });
    if (diskFull())
        return;  // never run, never recorded: no item after a full disk is
    bytes_ += job->bytes;
    names_.insert(job->destName);
    queue_.push_back(job.get());
    order_.push_back(std::move(job));
    // Waking a sleeping thread costs the waker a system call and, on a virtual machine, often an
    // interrupt to another processor: more than a small file's whole restore. A running worker
    // looks at the queue before it sleeps, so one is woken only for a directory no worker is in.
    const bool wake = running_ < threads_.size() && !dirRunningLocked(queue_.back()->dirKey, threads_.size());
    hold.unlock();
    if (wake)
        work_.notify_one();
}

void FsItemWorkers::submitDone(std::unique_ptr<FsItemJob> job)
{
    if (!job)
        return;
    std::unique_lock<std::mutex> hold = acquire();
    if (diskFull())
        return;
    job->state = FsItemJob::State::Done;
    job->bytes = 0;
    order_.push_back(std::move(job));
    // Nothing before it left to record: recorded now, on this thread.
    if (order_.front()->state == FsItemJob::State::Done)
        commitReadyLocked(hold);
}

std::unique_lock<std::mutex> FsItemWorkers::acquire() const
{
    std::unique_lock<std::mutex> hold(lock_, std::defer_lock);
    LockAfterTries(hold);
    return hold;
}

bool FsItemWorkers::dirRunningLocked(size_t dirKey, size_t except) const
{
    for (size_t i = 0; i < runningDirs_.size(); ++i)
        if (i != except && runningDirs_[i] == dirKey)
            return true;
    return false;
}

std::deque<FsItemJob*>::iterator FsItemWorkers::pickLocked(size_t self, bool* moreForOthers)
{
    *moreForOthers = false;
    auto picked = queue_.end();
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (dirRunningLocked((*it)->dirKey, self))
            continue;
        if (picked == queue_.end()) {
            picked = it;
        } else if ((*it)->dirKey != (*picked)->dirKey) {
            *moreForOthers = true;
            break;
        }
    }
    return picked;
}

void FsItemWorkers::drain()
{
    std::unique_lock<std::mutex> hold(lock_);
    // The committer takes a job off the order before recording it: done means nothing left to
    // record either, or a later item's record could come before it.
    changed_.wait(hold, [&]() { return order_.empty() && !committing_; });
}

bool FsItemWorkers::idle() const
{
    const std::unique_lock<std::mutex> hold = acquire();
    return order_.empty() && !committing_;
}

bool FsItemWorkers::conflicts(const std::string& destName) const
{
    const std::unique_lock<std::mutex> hold = acquire();
    if (names_.empty())
        return false;
    if (names_.count(destName) != 0)
        return true;
    // A job below this name (the name would be its directory).
    const std::string below = destName == "/" ? destName : destName + "/";
    auto it = names_.lower_bound(below);
    if (it != names_.end() && it->compare(0, below.size(), below) == 0)
        return true;
    // A job at one of this name's directories.
    for (size_t slash = destName.find('/', 1); slash != std::string::npos; slash = destName.find('/', slash + 1))
        if (names_.count(destName.substr(0, slash)) != 0)
            return true;
    return false;
}

std::string FsItemWorkers::normalisedName(const std::string& path)
{
    std::vector<std::string_view> comps;
    SplitPathComponents(path, comps);
    std::string out = !path.empty() && path[0] == '/' ? "/" : "";
    for (const std::string_view comp : comps) {
        if (!out.empty() && out.back() != '/')
            out += '/';
        out += comp;
    }
    return out;
}

unsigned FsItemWorkers::configuredThreads()
{
    WQPlatformInfo info;
    uint64_t value = 0;
    if (info.getNumber("FileSystemAgent", "nRestoreItemWorkers", &value))
        return static_cast<unsigned>(std::min<uint64_t>(value, 16));
    // The same from the environment, for measurements of a host started by another program.
    if (const char* text = std::getenv("FSR_RESTORE_ITEM_WORKERS"); text != nullptr && *text != '\0')
        return static_cast<unsigned>(std::min<unsigned long>(std::strtoul(text, nullptr, 10), 16));
    // A few: the kernel's per-file work spreads well over four threads, and a small machine keeps
    // a core for the pipeline thread.
    const unsigned cores = std::thread::hardware_concurrency();
    if (cores >= 6)
        return 4;
    if (cores >= 3)
        return 2;
    return 0;
}

void FsItemWorkers::workerLoop(size_t self)
{
    if (threadStart_)
        threadStart_();
    std::unique_lock<std::mutex> hold(lock_);
    ++running_;
    for (;;) {
        bool moreForOthers = false;
        auto next = pickLocked(self, &moreForOthers);
        if (next == queue_.end()) {
            if (stopping_ && queue_.empty())
                break;
            --running_;
            work_.wait(hold, [&]() {
                next = pickLocked(self, &moreForOthers);
                return next != queue_.end() || (stopping_ && queue_.empty());
            });
            ++running_;
            if (next == queue_.end())
                break;  // stopping, nothing left
        }
        FsItemJob* job = *next;
        queue_.erase(next);
        job->state = FsItemJob::State::Running;
        runningDirs_[self] = job->dirKey;
        if (moreForOthers && running_ < threads_.size())
            work_.notify_one();
        hold.unlock();
        run_(*job);
        hold.lock();
        runningDirs_[self] = 0;
        finishLocked(*job);
        if (job->diskFull && !diskFull()) {
            // Later jobs would write on a full disk; the stream order says none of them has
            // been restored yet.
            diskFull_.store(true, std::memory_order_release);
            FSR_LOG(0, "Restore item workers: the disk is full, later items are not restored");
            dropQueuedLocked();
        }
        commitReadyLocked(hold);
    }
    --running_;
    hold.unlock();
    if (threadEnd_)
        threadEnd_();
}

void FsItemWorkers::finishLocked(FsItemJob& job)
{
    job.state = FsItemJob::State::Done;
    auto name = names_.find(job.destName);
    if (name != names_.end())
        names_.erase(name);
    bytes_ -= job.bytes;
    job.bytes = 0;
}

void FsItemWorkers::dropQueuedLocked()
{
    for (FsItemJob* job : queue_) {
        job->dropped = true;
        finishLocked(*job);
    }
    queue_.clear();
}

void FsItemWorkers::commitReadyLocked(std::unique_lock<std::mutex>& hold)
{
    // One committer at a time: it takes every job that is done at the front, also those that
    // other workers finish meanwhile, so results keep the stream's order.
    if (committing_)
        return;
    committing_ = true;
    while (!order_.empty() && order_.front()->state == FsItemJob::State::Done) {
        std::unique_ptr<FsItemJob> job = std::move(order_.front());
        order_.pop_front();
        if (job->diskFull)
            fullCommitted_ = true;
        const bool record = !job->dropped && !job->diskFull && !fullCommitted_;
        hold.unlock();
        if (record)
            commit_(*job);
        job.reset();
        hold.lock();
        changed_.notify_all();
    }
    committing_ = false;
    changed_.notify_all();
}

// ================= The controller's side: which items, the pipeline's steps, the worker's =================

namespace {

constexpr uint32_t FCL_ERR_CLOUD_CONNECTION = 0x1700008a;
constexpr uint64_t kAppTypeMySql = 104;
constexpr uint64_t kAppTypeVirtualServer = 106;
constexpr uint64_t kAppTypePostgreSQL = 125;
// Item flag of a ufsdump image, which its close moves aside.
constexpr uint32_t kItemFlagUfsDump = 0x1;
// Names this long go through the long-path handler.
constexpr size_t kLongPathName = 1024;

// The process-wide switch of hole creation in the data, read without making an object.
struct HoleCreation : FsRestoreUnixObject {
    static bool on() { return _createHoles != 0; }
};

uint32_t fromHfsOf(const RZFileHeader* header)
{
    if (header->h_version != 1)
        return header->h_isFromHFS;
    uint32_t word = 0;
    std::memcpy(&word, &header->h_isFromHFS, sizeof word);
    return word;
}

// The object choice made an object of exactly `kind` and set no code (no skip, no refused
// name), the item has no byte range of its own, and its name fits the queue's checks.
bool plainObjectOf(const std::type_info& kind, FsRestoreObject& object, uint64_t code, std::string* name)
{
    if (code != 0 || typeid(object) != kind)
        return false;
    if (fileRange.start != 0 || fileRange.end >= 0)
        return false;
    *name = object.getTranslatedPathname();
    return !name->empty() && name->size() < kLongPathName;
}

}  // namespace

bool FclRestore::itemHeaderMayRunOnWorker(const RZFileHeader* header)
{
    if (header == nullptr)
        return false;
    // A plain regular file of its own: no hard-link group, stub, long path, extent, HFS forks,
    // ufsdump image or hard-link exchange.
    if ((header->h_mode & RZ_MODE_TYPE_MASK) != RZ_MODE_REG || header->h_nlink >= 2 ||
        header->h_size > FsItemWorkers::kMaxItemBytes)
        return false;
    return itemMayOverlapWorkers(header);
}

bool FclRestore::directoryMayOverlapWorkers(const RZFileHeader* header)
{
    // A plain directory beside the jobs in flight: opened and closed here, recorded after them.
    // Not with kept ownership: its map of created directories is this thread's alone.
    if (!itemWorkers || header == nullptr || (header->h_mode & RZ_MODE_TYPE_MASK) != RZ_MODE_DIR ||
        g_preserveOwnership)
        return false;
    return itemMayOverlapWorkers(header);
}

bool FclRestore::itemMayOverlapWorkers(const RZFileHeader* header)
{
    if (itemWorkerThreads < 0)
        itemWorkerThreads = static_cast<int>(FsItemWorkers::configuredThreads());
    if (itemWorkerThreads == 0 || factory == nullptr)
        return false;
    if ((header->h_flags & (RZ_FLAG_STUB | RZ_FLAG_STUB_WITH_DATA | RZ_FLAG_LONG_PATH | RZ_FLAG_CONTAINER |
                            RZ_FLAG_EXTENT | kItemFlagUfsDump)) != 0)
        return false;
    if ((header->h_optflags & RZ_OPT_HSM_STUB) != 0 ||
        (header->h_optflags & RZ_OPT_HL_EXCHANGE) == RZ_OPT_HL_EXCHANGE || fromHfsOf(header) != 0)
        return false;
    // No hard-link or delayed-open state of an earlier item.
    if (bDelayOpenObject || hlRestoreObject != nullptr || bHLExchange || bOpenDelayed || g_bStubWithNoData)
        return false;
    // A job of no special kind: every check of the restore-as user is made under that identity,
    // and the special restores keep state of the pipeline thread per item.
    if (impersonated || g_impersonated || !uName.empty() || multiStreamSynthFull || factory->getValidateOnlyOption())
        return false;
    const uint64_t options = factory->getOptions();
    if ((options & (RESTORE_OPT_NDMP | RESTORE_OPT_DMR_TRIGGERED | RESTORE_OPT_INDEX_CACHE)) != 0)
        return false;
    const uint64_t appType = getAppType();
    if (appType == kAppTypeVirtualServer || appType == kAppTypePostgreSQL || archiveAppType == kAppTypeMySql)
        return false;
    if (IsCacheDBRestore() || IsContentIndexingRestore())
        return false;
    if (unixCompanion == nullptr || unixCompanion->IsLanyxRestore() || unixCompanion->IsLanyxSyncRestore() ||
        unixCompanion->IsSyncRestore() || unixCompanion->IsDistributedTimestampRestore() ||
        unixCompanion->IsHlinkBaseFile() || unixCompanion->IsDontRestoreData() ||
        unixCompanion->IsIphotoFileRestore() || unixCompanion->m_bVSRestoreFactory)
        return false;
    if (useHsmContext && hsmContext != nullptr && hsmContext->isAvailable())
        return false;
    // The settings the objects read on first use are decided on this thread, by an item of its
    // own, before any worker could read them at the same time.
    const FsObjectProcessState& state = fsObjectProcessState();
    if (state.checkRegistry || StaticUtils::unlinkFlag == 0 || (HoleCreation::on() && !FsRestoreUnixObject::bRead))
        return false;
    return true;
}

bool FclRestore::directoryOverlapsWorkers(const RZFileHeader* header)
{
    if (_ro == nullptr || !directoryMayOverlapWorkers(header) || itemWorkers->idle())
        return false;
    std::string name;
    if (!plainObjectOf(typeid(FsRestoreDirectory), *_ro, factory->getErrCode(), &name) ||
        itemWorkers->conflicts(FsItemWorkers::normalisedName(name)))
        return false;
    FSR_LOG(5, "Directory '%s' restored beside the item workers' jobs", name.c_str());
    return true;
}

bool FclRestore::deferDirectoryRecord()
{
    const uint64_t code = factory ? factory->getErrCode() : 0;
    std::string name = _ro->getTranslatedPathname();
    if (!itemWorkers || code != 0 || name.empty())
        return false;
    auto job = std::make_unique<FsItemJob>();
    job->object = _ro;
    _ro = nullptr;
    job->resultName = std::move(name);
    job->size = currentItemSize;
    job->compSize = currentItemCompSize;
    // The slot goes to the job's record, as for a job a worker ran.
    storeCurrentItemSizes(0, 0);
    if (unixCompanion)
        unixCompanion->ResetLanyxObjects();
    g_bStubWithNoData = false;
    itemWorkers->submitDone(std::move(job));
    checkItemWorkers();
    return true;
}

bool FclRestore::itemRunsOnWorker(const RZFileHeader* header)
{
    if (_ro == nullptr || !itemHeaderMayRunOnWorker(header))
        return false;
    std::string name;
    if (!plainObjectOf(typeid(FsRestoreFile), *_ro, factory->getErrCode(), &name))
        return false;
    if (itemWorkers)
        return !itemWorkers->conflicts(FsItemWorkers::normalisedName(name));
    // The first job: the counters go to locked mode before a second thread updates them.
    if (statistics == nullptr || !statistics->switchMultiThreadModeOn()) {
        itemWorkerThreads = 0;
        return false;
    }
    try {
        itemWorkers = std::make_unique<FsItemWorkers>(
            static_cast<unsigned>(itemWorkerThreads), FsItemWorkers::kMaxJobs, FsItemWorkers::kMaxQueuedBytes,
            [this](FsItemJob& job) { runItemJob(job); }, [this](FsItemJob& job) { commitItemJob(job); },
            [this]() {
                if (factory)
                    factory->initializeThread();
            },
            [this]() {
                if (!suddenExitFlag.load() && factory)
                    factory->terminateThread();
            });
    } catch (const std::exception& e) {
        FSR_LOG(-1, "Restore item workers could not be started (%s); every item is restored in turn", e.what());
        itemWorkers.reset();
        itemWorkerThreads = 0;
        return false;
    }
    FSR_LOG(2, "Restore item workers started: %d threads", itemWorkerThreads);
    return true;
}

void FclRestore::beginItemJob(const RZFileHeader* header)
{
    auto job = std::make_unique<FsItemJob>();
    job->headerName.assign(header->h_filename, strnlen(header->h_filename, sizeof header->h_filename));
    job->destName = FsItemWorkers::normalisedName(_ro->getTranslatedPathname());
    job->data.reserve(static_cast<size_t>(header->h_size));
    pendingItemJob = std::move(job);
    // What the open at the header would leave behind for the next item.
    if (unixCompanion)
        unixCompanion->SetIphotoFileRestore(false);
}

void FclRestore::openCurrentItem()
{
    if (_ro == nullptr)
        return;
    // ACL passthrough (open at the first optional header) is not configurable here: the item is
    // opened at once.
    if (_ro->openObject() == 0) {
        FSR_LOG(1, "openObject() failed for '%s'", _ro->getTranslatedPathname().c_str());
        const uint64_t code = factory ? factory->getErrCode() : 0;
        if (code == FCL_ERR_DISK_FULL)
            processDiskFullError();
        if (code == FCL_ERR_CLOUD_CONNECTION) {
            FSR_LOG(0, "openObject() failed for '%s', with cloud connection error",
                    _ro->getTranslatedPathname().c_str());
            if (jobClientReady && jobClient)
                jobClient->setPendingCause(FCL_ERR_CLOUD_CONNECTION, {}, false, 300);
            if (event)
                event->CriticalEvent(FCL_ERR_CLOUD_CONNECTION, 0, 0);
            sendMsgToFIR(FSR_MSG_FAILURE);
        }
        // The item's result is recorded at its end of item, from the code on the factory.
        delete _ro;
        _ro = nullptr;
    }
    if (unixCompanion)
        unixCompanion->SetIphotoFileRestore(false);
}

void FclRestore::demoteItemJob()
{
    std::unique_ptr<FsItemJob> job = std::move(pendingItemJob);
    if (!job)
        return;
    drainItemWorkers();
    openCurrentItem();
    size_t at = 0;
    for (const uint32_t piece : job->pieces) {
        if (_ro == nullptr)
            break;
        _ro->writeData(job->data.data() + at, static_cast<int>(piece));
        at += piece;
        if (factory && factory->getErrCode() == FCL_ERR_DISK_FULL)
            processDiskFullError();
    }
}

void FclRestore::prepareBufferForItemWorkers(const FsBufferType& kind)
{
    if (!itemWorkers && !pendingItemJob)
        return;
    checkItemWorkers();
    if (pendingItemJob) {
        if (!kind.itemFlow)
            demoteItemJob();
        return;
    }
    // A header decides for itself (an independent item does not wait).
    if (!kind.itemFlow && kind.type != PL_FS_HDR)
        drainItemWorkers();
}

void FclRestore::drainItemWorkers()
{
    if (!itemWorkers)
        return;
    itemWorkers->drain();
    checkItemWorkers();
}

void FclRestore::checkItemWorkers()
{
    if (!itemWorkers || !itemWorkers->diskFull())
        return;
    // Every job before the one that filled the disk is recorded first; none after it is.
    itemWorkers->drain();
    if (pendingItemJob) {
        // Never opened: nothing of it is on disk.
        pendingItemJob->object = _ro;
        _ro = nullptr;
        pendingItemJob.reset();
    }
    processDiskFullError();
}

void FclRestore::stopItemWorkers()
{
    if (pendingItemJob)
        demoteItemJob();
    if (!itemWorkers)
        return;
    drainItemWorkers();
    itemWorkers.reset();
}

void FclRestore::runItemJob(FsItemJob& job)
{
    FsItemErrCodeScope ownCode(&job.errCode);
    fileRange = fileRange_t();
    FsRestoreObject* object = job.object;
    // As the full-disk end of the job treats the item in progress: closed and removed.
    auto diskFull = [&]() {
        const std::string name = object->getTranslatedPathname();
        object->closeObject();
        FSR_LOG(0, "Removing file %s on error", name.c_str());
        if (!name.empty())
            (void)FsRemoveFailedItem(object, name);
        delete object;
        job.object = nullptr;
        job.diskFull = true;
    };

    if (object->openObject() == 0) {
        FSR_LOG(1, "openObject() failed for '%s'", object->getTranslatedPathname().c_str());
        if (job.errCode == FCL_ERR_DISK_FULL)
            return diskFull();
        if (job.errCode == FCL_ERR_CLOUD_CONNECTION) {
            FSR_LOG(0, "openObject() failed for '%s', with cloud connection error",
                    object->getTranslatedPathname().c_str());
            job.cloudFailure = true;
        }
        // Recorded under the header's name, without an object, as the end of item does.
        delete object;
        job.object = nullptr;
        job.resultName = job.headerName;
        return;
    }
    size_t at = 0;
    for (const uint32_t piece : job.pieces) {
        object->writeData(job.data.data() + at, static_cast<int>(piece));
        at += piece;
        if (job.errCode == FCL_ERR_DISK_FULL)
            return diskFull();
    }
    std::vector<char>().swap(job.data);
    object->closeObject();
    job.resultName = object->getTranslatedPathname();
}

void FclRestore::commitItemJob(FsItemJob& job)
{
    const int code = static_cast<int>(job.errCode);
    if (job.cloudFailure) {
        if (jobClientReady && jobClient)
            jobClient->setPendingCause(FCL_ERR_CLOUD_CONNECTION, {}, false, 300);
        if (event)
            event->CriticalEvent(FCL_ERR_CLOUD_CONNECTION, 0, 0);
        sendMsgToFIR(FSR_MSG_FAILURE);
    }
    if (job.object != nullptr) {
        if (char* dependant = job.object->getDependantPath()) {
            if (sendSrcPathToFIR(dependant))
                FSR_LOG(0, "Sending Path,%s, to FIR", dependant);
            else
                FSR_LOG(0, "Failed Sending Path,%s, to FIR", dependant);
        }
    }
    std::unique_ptr<auto_lock> hold;
    if (unixCompanion)
        hold = std::make_unique<auto_lock>(&unixCompanion->m_resultLock);
    // The current-item slot is the pipeline thread's: lent to this record, then given back.
    const uint64_t keptSize = statistics ? statistics->getCurrFileSize() : 0;
    const uint64_t keptCompSize = statistics ? statistics->getCurrFileCompSize() : 0;
    if (statistics) {
        statistics->setCurrFileSize(job.size);
        statistics->setCurrFileCompSize(job.compSize);
    }
    HandleRestoreFileUpdate(job.resultName.c_str(), code, job.object, std::string());
    if (statistics) {
        statistics->setCurrFileSize(keptSize);
        statistics->setCurrFileCompSize(keptCompSize);
    }
    if (job.object != nullptr && unixCompanion &&
        (code == 0 || code == static_cast<int>(FCL_ERR_NOT_OVERWRITTEN))) {
        CYvError err = unixCompanion->MarkLanyxDriveFileRestoreComplete(code == static_cast<int>(FCL_ERR_NOT_OVERWRITTEN));
        if (err.IsError())
            FSR_LOG(-1, "%s", err.AsString(2).c_str());
    }
}
