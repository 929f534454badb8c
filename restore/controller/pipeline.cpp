// The pipeline thread: reads the data stream of the open archive buffer by buffer from the archive
// front and hands each buffer to the stream handler of its type, as the type's row in the table of
// buffer types says (buffer_types.h). It owns the current item header and the pending pre-header,
// runs as the restore-as user while it reads, and ends on the end-of-archive-file buffer, its
// terminate flag or the first failed read.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/archive.h"
#include "platform/error_codes.h"
#include "platform/events.h"
#include "platform/jobcontrol.h"
#include "platform/log.h"
#include "restore/codec/format.h"
#include "restore/controller/app_types.h"
#include "restore/controller/archive_front.h"
#include "restore/controller/buffer_types.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/controller/perf_counter_ids.h"
#include "restore/factory/factory.h"
#include "restore/objects/restore_object.h"
#include "restore/objects/unix_object.h"
#include "restore/unix/companion.h"

namespace {

const char* kReadFailureText =
    "Restore: Failed to get messages from the Media Agent. Possible causes: Services down on Client, Media "
    "Agent or Hubrix, lost network connectivity to Hubrix or Media Agent, out of process memory or handles, or "
    "corrupted install.";

}  // namespace

int FclRestore::readOneBuffer(void** buffer, size_t* length, unsigned long* type)
{
    perfCounters.StartPerfCounter(__func__, kCounterNetworkRead);
    perfCounters.StartPerfCounter(__func__, kCounterReadPipelineBytes);
    ReadBufArgs_t args;
    ReadBufRet_t ret;
    if (!archive || archive->readBuffer(&args, &ret) == 0) {
        perfCounters.CancelPerfCounter(__func__, kCounterNetworkRead);
        perfCounters.CancelPerfCounter(__func__, kCounterReadPipelineBytes);
        FSR_LOG(-1, "WQArchive returned read error, %d", archive ? ret.errorCode : ENOTCONN);
        return 0;
    }
    if (!ret.buffer) {
        perfCounters.CancelPerfCounter(__func__, kCounterNetworkRead);
        perfCounters.CancelPerfCounter(__func__, kCounterReadPipelineBytes);
    } else {
        perfCounters.StopPerfCounter(__func__, kCounterNetworkRead);
        perfCounters.StopPerfCounter(__func__, kCounterReadPipelineBytes, ret.length);
    }
    *type = ret.type;
    *buffer = ret.buffer;
    *length = ret.length;
    return 1;
}

uint32_t FclRestore::readPipeline()
{
    EvDebugFileInstance debugInstance;
    if (multiStreamSynthFull)
        debugInstance.initialize(getJobID());
    EvDebug debug(&debugInstance);

    if (factory)
        factory->initializeThread();
    if (impersonated && !impersonateRestoreAsUser()) {
        readPipelineRunning = 0;
        return 0xFFFFFFFFu;
    }

    FsPipelineItemState item;
    int failedReads = 0;
    while (terminateReadPipeline.load() == 0) {
        void* buf = nullptr;
        size_t len = 0;
        unsigned long type = 0;
        if (!readOneBuffer(&buf, &len, &type)) {
            if (++failedReads >= FCL_MAX_DATAPIPE_ERRORS)
                failPipelineReads();
            continue;
        }
        if (!buf)
            continue;
        failedReads = 0;
        handleBuffer(item, buf, len, type);
        // An item that stepped back to the start-up ids and could not return: no further item
        // is restored with them.
        if (impersonated && FsrThreadLostRestoreUser() && !impersonateRestoreAsUser())
            break;
    }

    // Nothing queued or running outlives the thread; a job or an item cut off in the middle goes
    // the way of any item.
    stopWriteBehind();
    stopItemWorkers();
    closeCutOffItem(item.header);

    if (impersonated)
        endImpersonation();
    if (!suddenExitFlag.load() && factory)
        factory->terminateThread();

    FSR_LOG(0, "Exiting the readPipeline thread...");
    readPipelineRunning = 0;
    return 0;
}

bool FclRestore::impersonateRestoreAsUser()
{
    FSR_LOG(4, "impersonating with user uid [%d] gid [%d]", static_cast<int>(uPwd.pw_uid),
            static_cast<int>(uPwd.pw_gid));
    // This thread only: the message and host threads keep the start-up ids for the agent's files.
    if (FsrThreadBecomeRestoreUser())
        return true;
    int err = errno;
    FSR_LOG(-1, "error [%d] impersonating with user [%s] uid [%d] gid [%d]", err, uName.c_str(),
            static_cast<int>(uPwd.pw_uid), static_cast<int>(uPwd.pw_gid));
    if (event) {
        *event << static_cast<int32_t>(err);
        event->MajorEvent(FCL_ERR_IMPERSONATION);
    }
    setFailureReason("Restore: Error impersonating as user.");
    if (jobClientReady && jobClient) {
        *jobClient << static_cast<int32_t>(err);
        jobClient->setPendingCause(FCL_ERR_IMPERSONATION, {}, false, 300);
    }
    terminateOnFatalError();
    return false;
}

void FclRestore::endImpersonation()
{
    ::umask(orig_mask);
    if (FsrThreadBecomeStartupUser())
        return;
    // A thread left with the restore-as user's ids must not end the job as a success.
    FSR_LOG(-1, "error [%d] impersonating to root user uid [%d] gid [%d]", errno, static_cast<int>(uid_orig),
            static_cast<int>(gid_orig));
    setFailureReason("Restore: Error impersonating as user.");
    jobFailed = 1;
    terminateOnFatalError();
}

void FclRestore::failPipelineReads()
{
    if (factory)
        factory->setErrCode(FCL_ERR_PIPELINE_READ);
    setFailureReason(kReadFailureText);
    if (jobClientReady && jobClient) {
        *jobClient << "";
        jobClient->setPendingCause(FCL_ERR_PIPELINE_READ, {}, false, 300);
    }
    terminateOnFatalError();
    sendMsgToFIR(FSR_MSG_FATAL_ERROR);
}

namespace {

// A buffer of the item in progress, not the first of the next.
bool itemBodyBuffer(const void* buffer, unsigned long type)
{
    FsrPipelineHeader header;
    return FsrIsItemBodyType(static_cast<uint32_t>(type)) &&
           !DecodePipelineHeader(buffer, FSR_PIPELINE_HEADER_SIZE, &header).IsError() &&
           !(header.flags & FSR_BUF_FLAG_ITEM_START);
}

}  // namespace

bool FclRestore::dropBufferOfFailedItem(FsPipelineItemState& item, void* buffer, unsigned long type)
{
    if (!droppingFailedItem)
        return false;
    if (!itemBodyBuffer(buffer, type)) {
        droppingFailedItem = false;
        return false;
    }
    FSR_LOG(5, "Dropping a buffer of type %lu of the failed item", type);
    if (type == PL_FS_EOF || type == PL_FS_BAD_FILE) {
        droppingFailedItem = false;
        item.clearPreHeader();
    }
    FreeBufArgs_t freeArgs;
    FreeBufRet_t freeRet;
    freeArgs.buffer = buffer;
    archive->freeBuffer(&freeArgs, &freeRet);
    return true;
}

void FclRestore::handleBuffer(FsPipelineItemState& item, void* buffer, size_t length, unsigned long type)
{
    if (dropBufferOfFailedItem(item, buffer, type))
        return;
    const FsBufferType& kind = FsBufferTypeOf(static_cast<uint32_t>(type));
    if (kind.settleBefore)
        settleWriteBehind();
    prepareBufferForItemWorkers(kind);

    if (kind.logLevel != FsBufferType::kNoLog)
        FSR_LOG(kind.logLevel, "Received %s buffer%s", kind.name, kind.logNote);
    if (kind.timeCounter != FsBufferType::kNoCounter)
        perfCounters.StartPerfCounter(__func__, kind.timeCounter);
    if (kind.bytesCounter != FsBufferType::kNoCounter)
        perfCounters.StartPerfCounter(__func__, kind.bytesCounter);
    if (kind.handle)
        kind.handle(*this, item, buffer, length);
    if (kind.timeCounter != FsBufferType::kNoCounter)
        perfCounters.StopPerfCounter(__func__, kind.timeCounter);
    if (kind.bytesCounter != FsBufferType::kNoCounter)
        perfCounters.StopPerfCounter(__func__, kind.bytesCounter, length);
    if (kind.after)
        kind.after(*this, item);

    // A buffer queued for writing is given back by the writer.
    if (!bufferQueuedBehind) {
        FreeBufArgs_t freeArgs;
        FreeBufRet_t freeRet;
        freeArgs.buffer = buffer;
        archive->freeBuffer(&freeArgs, &freeRet);
    }
    bufferQueuedBehind = false;
}

void FclRestore::closeCutOffItem(const RZFileHeader& header)
{
    // A hard-link carrier held for its names fails with them, as a new header would fail it;
    // one that took data is the current object and is closed below.
    abandonHeldCarrier();
    // An item cut off by the end of the thread is closed and, unless it is a device, removed. The
    // virtual-server factory keeps its objects for itself.
    if (!_ro)
        return;
    const bool vsObjects = getAppType() == kAppTypeVirtualServer && unixCompanion && unixCompanion->m_bVSRestoreFactory;
    std::string path = _ro->getTranslatedPathname();
    if (!vsObjects)
        (void)FsCloseFailedItem(_ro);
    // The item never got its end: it is failed by name, never left without a result.
    if (!vsObjects && !path.empty()) {
        uint64_t code = factory ? factory->getErrCode() : 0;
        if (code == 0)
            code = FCL_ERR_FAILED;
        HandleRestoreFileUpdate(path.c_str(), static_cast<int>(code), _ro, std::string());
    }
    uint64_t fileType = header.h_mode & RZ_MODE_TYPE_MASK;
    if (fileType == RZ_MODE_CHR || fileType == RZ_MODE_BLK) {
        FSR_LOG(0, "Will not unlink [%s] since it is a device file", path.c_str());
    } else if (bRemoveFileOnError && !path.empty()) {
        FSR_LOG(0, "Removing file %s on error", path.c_str());
        (void)FsRemoveFailedItem(_ro, path);
    }
    if (!vsObjects) {
        delete _ro;
        _ro = nullptr;
    }
}
