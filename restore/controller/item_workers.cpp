// The controller's side of the item workers (see item_workers.h): which items may go to a worker,
// and the steps of the pipeline thread and of the workers around a job.
#include "restore/controller/item_workers.h"

#include <cstring>
#include <typeinfo>
#include <utility>

#include "platform/error_codes.h"
#include "platform/events.h"
#include "platform/jobcontrol.h"
#include "platform/log.h"
#include "platform/storage.h"
#include "restore/codec/format.h"
#include "restore/controller/app_types.h"
#include "restore/controller/buffer_types.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/controller/statistics.h"
#include "restore/controller/sync.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/objects/dir_walk.h"
#include "restore/objects/file_object.h"
#include "restore/objects/process_state.h"
#include "restore/objects/restore_object.h"
#include "restore/objects/unix_object.h"
#include "restore/unix/companion.h"

// ---- Which items may go to a worker, and which may go on beside the jobs in flight --------------

namespace {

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
    if (!itemWorkers || header == nullptr || (header->h_mode & RZ_MODE_TYPE_MASK) != RZ_MODE_DIR || g_preserveOwnership)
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
    // An Oracle item's data handler is the factory's, replaced by the next item on this thread.
    if ((header->h_optflags & (RZ_OPT_HSM_STUB | RZ_OPT_ORACLE_ITEM)) != 0 ||
        (header->h_optflags & RZ_OPT_HL_EXCHANGE) == RZ_OPT_HL_EXCHANGE || fromHfsOf(header) != 0)
        return false;
    // No hard-link or delayed-open state of an earlier item.
    if (bDelayOpenObject || hlRestoreObject != nullptr || bHLExchange || bOpenDelayed || g_bStubWithNoData ||
        !previousName.empty())
        return false;
    // A job of no special kind: every check of the restore-as user is made under that identity,
    // and the special restores keep state of the pipeline thread per item.
    if (impersonated || g_impersonated || !uName.empty() || multiStreamSynthFull || factory->getValidateOnlyOption())
        return false;
    const uint64_t options = factory->getOptions();
    if ((options & (RESTORE_OPT_NDMP | RESTORE_OPT_DMR_TRIGGERED | RESTORE_OPT_INDEX_CACHE)) != 0)
        return false;
    const uint64_t appType = getAppType();
    if (appType == kAppTypeVirtualServer || appType == kAppTypePostgreSql || archiveAppType == kAppTypeMySql)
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
        itemWorkers->conflicts(NormalisedPath(name)))
        return false;
    FSR_LOG(5, "Directory '%s' restored beside the item workers' jobs", name.c_str());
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
        return !itemWorkers->conflicts(NormalisedPath(name));
    return startItemWorkers();
}

// ---- The pipeline thread's steps ----------------------------------------------------------------

bool FclRestore::startItemWorkers()
{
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
            },
            [this](FsItemJob& job) { discardItemJob(job); });
    } catch (const std::exception& e) {
        FSR_LOG(-1, "Restore item workers could not be started (%s); every item is restored in turn", e.what());
        itemWorkers.reset();
        itemWorkerThreads = 0;
        return false;
    }
    FSR_LOG(2, "Restore item workers started: %d threads", itemWorkerThreads);
    return true;
}

bool FclRestore::deferDirectoryRecord()
{
    const uint64_t code = factory ? factory->getErrCode() : 0;
    std::string name = _ro->getTranslatedPathname();
    if (code != 0 || name.empty())
        return false;
    return deferItemRecord(std::move(name), code);
}

bool FclRestore::deferItemRecord(std::string name, uint64_t code)
{
    if (!itemWorkers)
        return false;
    auto job = std::make_unique<FsItemJob>();
    job->object = _ro;
    _ro = nullptr;
    job->resultName = std::move(name);
    {
        // The flag is the current item's: the record made later carries its own.
        auto_lock hold = lockResults();
        job->skipResultsLine = IsSkipAddtoRestoreStatus();
        SetSkipAddtoRestoreStatus(false);
    }
    job->errCode = code;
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

void FclRestore::beginItemJob(const RZFileHeader* header)
{
    std::unique_ptr<FsItemJob> job = itemWorkers ? itemWorkers->newJob() : std::make_unique<FsItemJob>();
    job->headerName.assign(header->h_filename, strnlen(header->h_filename, sizeof header->h_filename));
    NormalisePath(_ro->getTranslatedPathname(), job->destName);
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
    // ACL passthrough: the open waits for the item's ACLs, in its first optional header.
    if (unixCompanion && unixCompanion->IsDisableACLPassthroughFeatureConfigured()) {
        FSR_LOG(4, "ACL Passthrough is configured. Will delay open based on ACLs set on the file : %s",
                _ro->getTranslatedPathname().c_str());
        unixCompanion->m_bACLPassthroughOpenHeld = true;
        unixCompanion->SetIphotoFileRestore(false);
        return;
    }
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

// ---- The workers' steps ------------------------------------------------------------------------

void FclRestore::runItemJob(FsItemJob& job)
{
    FsItemErrCodeScope ownCode(&job.errCode);
    fileRange = fileRange_t();
    FsRestoreObject* object = job.object;
    // As the full-disk end of the job treats the item in progress: closed and removed.
    auto diskFull = [&]() {
        const std::string name = object->getTranslatedPathname();
        (void)FsCloseFailedItem(object);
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

void FclRestore::discardItemJob(FsItemJob& job)
{
    // Restored on another worker after the item that filled the disk: no item after that one
    // is recorded, so none stays on disk either. An item that wrote nothing keeps what was there.
    if (job.object == nullptr || job.errCode != 0 || job.resultName.empty())
        return;
    FSR_LOG(0, "Removing file %s: restored after the disk filled up", job.resultName.c_str());
    (void)FsRemoveFailedItem(job.object, job.resultName);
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
    auto_lock hold = lockResults();
    // The current-item slot is the pipeline thread's: lent to this record, then given back.
    const uint64_t keptSize = statistics ? statistics->getCurrFileSize() : 0;
    const uint64_t keptCompSize = statistics ? statistics->getCurrFileCompSize() : 0;
    if (statistics) {
        statistics->setCurrFileSize(job.size);
        statistics->setCurrFileCompSize(job.compSize);
    }
    // The flag of the item the pipeline thread is on meanwhile is kept for that item's record.
    const bool keptSkip = IsSkipAddtoRestoreStatus();
    SetSkipAddtoRestoreStatus(job.skipResultsLine);
    HandleRestoreFileUpdate(job.resultName.c_str(), code, job.object, std::string());
    SetSkipAddtoRestoreStatus(keptSkip);
    if (statistics) {
        statistics->setCurrFileSize(keptSize);
        statistics->setCurrFileCompSize(keptCompSize);
    }
    if (job.object != nullptr && unixCompanion && (code == 0 || code == static_cast<int>(FCL_ERR_NOT_OVERWRITTEN))) {
        CYvError err =
            unixCompanion->MarkLanyxDriveFileRestoreComplete(code == static_cast<int>(FCL_ERR_NOT_OVERWRITTEN));
        if (err.IsError())
            FSR_LOG(-1, "%s", err.AsString(2).c_str());
    }
}
