// The item header of the backup stream: the header becomes the item's restore object, which is
// opened at once or, for long paths, cache-database and content-indexing items, when the index
// header arrives. Also the optional headers (ACLs, attributes) of the current item and the
// current-item record that travels to FIR with the progress.
//
// Pipeline thread only; the object and the delayed-open state are used by that thread alone. An
// independent regular file becomes a job of the item workers here (restore/controller/item_workers.h).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/archive.h"
#include "platform/error_codes.h"
#include "platform/events.h"
#include "platform/item_header.h"
#include "platform/jobcontrol.h"
#include "platform/log.h"
#include "restore/codec/format.h"
#include "restore/controller/app_types.h"
#include "restore/controller/exception.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/controller/statistics.h"
#include "restore/controller/sync.h"
#include "restore/factory/factory.h"
#include "restore/objects/unix_object.h"
#include "restore/stream/app_item_rules.h"
#include "restore/stream/pre_header.h"
#include "restore/unix/companion.h"

namespace {
// Longest name the current-item record takes whole; longer ones keep their two ends.
constexpr size_t kRestoreItemNameMax = 1024;
constexpr size_t kRestoreItemNameEnd = 508;

size_t headerNameLength(const RZFileHeader* header)
{
    return strnlen(header->h_filename, sizeof header->h_filename);
}

// An item that an application rule skips or refuses gets no object. What the previous item
// left (an object without its end, a delayed open) is settled first, so that the end of this
// item records this item under its own code.
void endItemWithoutObject(FclRestore& job, uint32_t code)
{
    job.abandonHeldCarrier();
    job.ProcessMissingEOF();
    delete job._ro;
    job._ro = nullptr;
    job.bOpenDelayed = false;
    job.delayedOpenDone = false;
    if (job.factory)
        job.factory->setErrCode(code);
}
}  // namespace

bool FclRestore::filesToRestoreReported()
{
    // Set by the first progress report, which either thread may send, under the results lock.
    auto_lock hold = lockResults();
    return firstProgressSent != 0;
}

int FclRestore::OnBufferPlFsHdr(void* buffer, RZFileHeader* header, FSRPreHeader* preHeader)
{
    currentItemSize = 0;
    currentItemCompSize = 0;
    ++_RZHeaderCount;
    ++itemHeaderSerial;
    itemInStream = true;
    {
        // Read by every item record, also by the item workers', under the results lock.
        auto_lock hold = lockResults();
        SetSkipAddtoRestoreStatus(false);
    }

    if (unixCompanion && (unixCompanion->IsLanyxSyncRestore() || unixCompanion->IsLanyxRestore()) &&
        unixCompanion->EmptyLanyxSyncRestoreObjects()) {
        FSR_LOG(-1, "Lanyx %s Restore did not recieve valid preHdr with all required fields",
                unixCompanion->IsLanyxSyncRestore() ? "sync" : "");
        return 1;
    }
    if (buffer == nullptr || header == nullptr)
        return 1;

    // The pipeline header says how many payload bytes arrived: a short header is refused before
    // any of it is read.
    FsrPipelineHeader pipelineHeader;
    const bool shortHeader = DecodePipelineHeader(buffer, FSR_PIPELINE_HEADER_SIZE, &pipelineHeader).IsError() ||
                             pipelineHeader.payloadLength < RZ_FILE_HEADER_SIZE;
    if (shortHeader) {
        FSR_LOG(-1, "Item header buffer too short (%u bytes); the item is not restored",
                static_cast<unsigned>(pipelineHeader.payloadLength));
        ProcessMissingEOF();
        std::memset(static_cast<void*>(header), 0, sizeof *header);
        if (factory)
            factory->setErrCode(FCL_ERR_CREATE);
        return 1;
    }
    RZFileHeader net;
    std::memcpy(static_cast<void*>(&net), static_cast<const char*>(buffer) + FSR_PIPELINE_HEADER_SIZE,
                RZ_FILE_HEADER_SIZE);
    ConvertRZFileHeaderFromNetOrder(&net, header);
    FSR_LOG(9, "IsIndexingV2=%s", unixCompanion && unixCompanion->IsUseIndexingV2() ? "True" : "False");

    const FsAppItemOutcome rule = FsApplyAppItemRule(*this, *header);
    if (rule.verdict != FsAppItemVerdict::Restore) {
        endItemWithoutObject(*this, rule.code);
        return 1;
    }

    if ((header->h_optflags & RZ_OPT_HL_EXCHANGE) == RZ_OPT_HL_EXCHANGE) {
        bHLExchange = true;
        FSR_LOG(2, "+++1111111+++HLDEBUG RBJ Exchange flag has been set for %s", header->h_filename);
    }

    RZFileHeaderVersionFix(header);
    abandonHeldCarrier();
    ProcessMissingEOF();
    // An item left open for a virtual-machine restore's plug-in is not carried into this one,
    // where its object would be lost.
    delete _ro;
    _ro = nullptr;

    // An item that cannot be independent waits for the jobs in flight before its object is
    // even chosen: the choice may look at the disk those jobs are writing.
    if (itemWorkers && !itemHeaderMayRunOnWorker(header) && !directoryMayOverlapWorkers(header))
        drainItemWorkers();
    overlappedDirectory = false;

    const uint64_t fileType = header->h_mode & RZ_MODE_TYPE_MASK;
    bRemoveFileOnError =
        !(fileType == RZ_MODE_CHR || fileType == RZ_MODE_BLK || (factory && factory->getValidateOnlyOption()));

    if (factory == nullptr) {
        FSR_LOG(-1, "No restore-object factory: [%s] is not restored", header->h_filename);
        return 1;
    }
    factory->setErrCode(0);
    const uint32_t value = (preHeader && (preHeader->flags & PREHDR_FLAG_HAS_VALUE)) ? preHeader->value : 0;

    FSR_LOG(4, "_RZHeaderCount=%d previousName [%s] realLinkPathsMap.size=%zu", _RZHeaderCount, previousName.c_str(),
            realLinkPathsMap.size());
    hlPrimaryPending = false;
    if (_RZHeaderCount >= 2)
        hlGroupClose(true);
    // Reference copies: the item below its client's name rather than its client's GUID.
    std::string refCopyName;
    if (unixCompanion && unixCompanion->IsRefCopyRestore() && header->h_namelen >= 2 && setParams &&
        setParams->destDir && setParams->destDir[0] &&
        unixCompanion->TranslateRefCopyName(factory, header->h_filename, setParams->restoreOptions, refCopyName) &&
        refCopyName.size() < sizeof header->h_filename) {
        std::snprintf(header->h_filename, sizeof header->h_filename, "%s", refCopyName.c_str());
        header->h_namelen = static_cast<uint32_t>(refCopyName.size() + 1);
    }
    bIgnoreOptHeaders = false;
    if (!hlRedirectOrHold(header, preHeader))
        return 1;

    const uint64_t options = factory->getOptions();
    if ((options & RESTORE_OPT_RECORD_RESULTS) && !(options & RESTORE_OPT_NO_PERCENT_PROGRESS) && restoreItem) {
        sendRestoreItem(header);
        if (statistics &&
            ((statistics->getNumFiles() == 0 && !filesToRestoreReported()) || statistics->timeToUpdateByTime()))
            updateRestoreProgress(0);
    }

    const FsAppItemOutcome lanyx = FsApplyLanyxItemRule(*this, *header);
    if (lanyx.verdict != FsAppItemVerdict::Restore) {
        endItemWithoutObject(*this, lanyx.code);
        return 1;
    }

    _ro = nullptr;
    const uint32_t refused = preHeader ? FsrItemRefusedByPreHeader(*preHeader, options) : 0;
    if (refused)
        factory->setErrCode(refused);
    try {
        _ro = refused ? nullptr : factory->createRestoreObject(header, value);
        if (_ro && !factory->getValidateOnlyOption()) {
            _ro->setArchFileAppType(archiveAppType);
            _ro->setDocRestore(m_docRestore);
            if (auto* unixObject = dynamic_cast<FsRestoreUnixObject*>(_ro))
                unixObject->setStubWithNoData(g_bStubWithNoData);
            else
                FSR_LOG(-1, "dynamic_cast failed cannot set StubWithNoData=%d with RestoreObject",
                        g_bStubWithNoData ? 1 : 0);
            FSR_LOG(5, "HDR_NAME=%s, StubWithNoData=%d", header->h_filename, g_bStubWithNoData ? 1 : 0);
        }
    } catch (const ClExceptError& e) {
        if (previousName.empty())
            FSR_LOG(2, "++++++HLDEBUG exception creating restore obj for %s", header->h_filename);
        else
            FSR_LOG(0, "Mapping for hard-link file '%s' is not provided. The hard-link group can't be recovered.",
                    header->h_filename);
        factory->setErrCode(static_cast<uint32_t>(e.getErrCode()));
        delete _ro;
        _ro = nullptr;
    } catch (const std::bad_alloc&) {
        delete _ro;
        _ro = nullptr;
    }

    if (_ro == nullptr && factory->getErrCode() == 0)
        failObjectAllocation();

    hlGroupPrimary(header, preHeader);

    bOpenDelayed = false;
    delayedOpenDone = false;
    if (unixCompanion)
        unixCompanion->m_bACLPassthroughOpenHeld = false;
    savedOptHeaderSize = 0;
    free(savedOptHeader);
    savedOptHeader = nullptr;

    if (_ro) {
        _ro->ResetLongPathRestore();
        const bool cacheDbWithDestination =
            IsCacheDBRestore() && setParams && (setParams->restoreOptions & RESTORE_OPT_OUT_OF_PLACE);
        if ((header->h_flags & RZ_FLAG_LONG_PATH) || cacheDbWithDestination || IsContentIndexingRestore()) {
            FSR_LOG(4,
                    "'%s' from RZFileHeader seems to be a long path name OR Cache DB Or it is a CI restore job. "
                    "Will delay open.",
                    header->h_filename);
            bOpenDelayed = true;
            savedFileHeader = *header;
            delayedOpenValue = value;
        } else if (itemRunsOnWorker(header)) {
            // Opened, written and closed by an item worker once its data are in.
            beginItemJob(header);
        } else if (directoryOverlapsWorkers(header)) {
            overlappedDirectory = true;
            openCurrentItem();
        } else {
            drainItemWorkers();
            openCurrentItem();
        }
        if (_ro && getAppType() == kAppTypePostgreSql && (options & RESTORE_OPT_PG_LOG_RESTORE) && unixCompanion)
            unixCompanion->m_pgRestoredLogList.push_back(_ro->getTranslatedPathname());
    }

    if (header->h_flags & (RZ_FLAG_CONTAINER | RZ_FLAG_EXTENT)) {
        if (unixCompanion) {
            unixCompanion->setEBLongRealPath(header->h_filename);
            if (factory->isWindowsCrossRestore(static_cast<int>(header->h_platform))) {
                try {
                    std::string unixPath;
                    factory->convertWindowsPathToUnixPath(header->h_filename, unixPath);
                    unixCompanion->setEBLongRealPath(unixPath);
                } catch (const ClExceptError& e) {
                    FSR_LOG(-1, "Could not convert the Windows path [%s] (error 0x%x)", header->h_filename,
                            static_cast<unsigned>(e.getErrCode()));
                }
            }
        }
        savedFileHeader = *header;
    }
    return 1;
}

void FclRestore::failObjectAllocation()
{
    factory->setErrCode(FCL_ERR_NO_MEMORY);
    if (event)
        event->MajorEvent(FCL_ERR_NO_MEMORY, 0, 0);
    FSR_LOG(-1, "Operator new could not alloc memory for FsRestoreObject object");
    setFailureReason("Restore: Insufficient memory for process execution.");
    if (jobClientReady && jobClient)
        jobClient->setPendingCause(FCL_ERR_NO_MEMORY_JOB, {}, false, 300);
}

void FclRestore::ProcessMissingEOF()
{
    if (_ro == nullptr || factory == nullptr || event == nullptr)
        return;
    // The items of a virtual-machine restore end through its own plug-in, not here.
    if (getAppType() == kAppTypeVirtualServer && !(factory->getOptions() & RESTORE_OPT_SYNTHETIC_FULL))
        return;
    // The previous item never got its end: it is closed so that nothing stays open, and counted
    // as failed because its data may be incomplete. A delayed item never opened has nothing to close.
    const std::string name = _ro->getTranslatedPathname();
    EvDebug::Debug(__func__, "Missing EOF for %s. Closing...", name.c_str());
    // Its record comes after those of the items before it that workers restore.
    drainItemWorkers();
    if (!bOpenDelayed || delayedOpenDone)
        (void)FsCloseFailedItem(_ro);
    uint64_t code = factory ? factory->getErrCode() : 0;
    if (code == 0)
        code = FCL_ERR_FAILED;
    HandleRestoreFileUpdate(name.c_str(), static_cast<int>(code), _ro, std::string());
    delete _ro;
    _ro = nullptr;
}

void FclRestore::sendRestoreItem(RZFileHeader* header)
{
    if (restoreItem == nullptr || header == nullptr)
        return;
    // The record is read by every progress report, which item workers also send.
    auto_lock hold = lockResults();
    // By file type: block devices and sockets share the directory bit.
    restoreItem->isDirectory = (header->h_mode & RZ_MODE_TYPE_MASK) == RZ_MODE_DIR ? RZ_MODE_DIR : 0;
    if (restoreItem->name) {
        const size_t length = headerNameLength(header);
        if (length < kRestoreItemNameMax) {
            std::memcpy(restoreItem->name, header->h_filename, length);
            restoreItem->name[length] = '\0';
        } else {
            char* out = restoreItem->name;
            std::memcpy(out, header->h_filename, kRestoreItemNameEnd);
            std::memcpy(out + kRestoreItemNameEnd, "...", 3);
            std::memcpy(out + kRestoreItemNameEnd + 3, header->h_filename + length - kRestoreItemNameEnd,
                        kRestoreItemNameEnd);
            out[2 * kRestoreItemNameEnd + 3] = '\0';
        }
    }
    restoreItem->time = header->h_mtime;
    restoreItem->size = header->h_size;
    restoreItem->state = 1;
    restoreItem->errorCode = factory ? factory->getErrCode() : 0;
    restoreItem->zero48 = 0;
}

int FclRestore::OnBufferPlFsOptHdr(void* buffer, int size)
{
    if (buffer == nullptr || size < 0)
        return 1;
    const char* payload = static_cast<const char*>(buffer) + FSR_PIPELINE_HEADER_SIZE;

    if ((bOpenDelayed || IsContentIndexingRestore()) && !delayedOpenDone) {
        // Only the last optional header before the delayed open is kept.
        free(savedOptHeader);
        savedOptHeader = size > 0 ? malloc(static_cast<size_t>(size)) : nullptr;
        if (savedOptHeader) {
            std::memcpy(savedOptHeader, payload, static_cast<size_t>(size));
            savedOptHeaderSize = static_cast<uint32_t>(size);
        } else {
            savedOptHeaderSize = 0;
        }
        return 1;
    }

    if (_ro && factory) {
        const uint64_t code = factory->getErrCode();
        if (code != 0 && code != NoResultErrCode)
            return 1;
        if (unixCompanion &&
            !unixCompanion->ProcessDisableACLPassthroughFeature(_ro, const_cast<char*>(payload), size)) {
            if (factory->getErrCode() == FCL_ERR_DISK_FULL)
                processDiskFullError();
            // Refused by its ACLs or not opened: the result is recorded at its end of item.
            if (factory->getErrCode() == 0)
                factory->setErrCode(FCL_ERR_CREATE);
            delete _ro;
            _ro = nullptr;
            return 1;
        }
        _ro->writeOptHeader(const_cast<char*>(payload), size);
    }
    return 1;
}

void FclRestore::openItemHeldForAclPassthrough()
{
    if (unixCompanion == nullptr || !unixCompanion->m_bACLPassthroughOpenHeld)
        return;
    // No optional header: no ACL that could refuse the item.
    unixCompanion->m_bACLPassthroughOpenHeld = false;
    if (_ro == nullptr)
        return;
    if (_ro->openObject() == 0) {
        FSR_LOG(1, "openObject() failed for '%s'", _ro->getTranslatedPathname().c_str());
        if (factory && factory->getErrCode() == FCL_ERR_DISK_FULL)
            processDiskFullError();
        delete _ro;
        _ro = nullptr;
    }
}
