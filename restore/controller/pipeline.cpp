// The pipeline thread: reads the data stream of the open archive buffer by buffer from the archive
// front and hands each buffer to the stream handler of its type. It owns the current item header
// and the pending pre-header, runs as the restore-as user while it reads, and ends on the
// end-of-archive-file buffer, its terminate flag or the first failed read.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/archive.h"
#include "platform/error_codes.h"
#include "platform/events.h"
#include "platform/jobcontrol.h"
#include "platform/log.h"
#include "restore/controller/app_types.h"
#include "restore/controller/archive_front.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/factory/factory.h"
#include "restore/objects/restore_object.h"
#include "restore/objects/unix_object.h"
#include "restore/codec/format.h"
#include "restore/unix/companion.h"

namespace {


// Counter indexes of the companion's table.
enum : int {
    kCounterRead = 2,
    kCounterData = 4,
    kCounterEof = 6,
    kCounterClose = 7,
    kCounterHiWater = 8,
    kCounterLoWater = 9,
    kCounterDataBytes = 12,
    kCounterReadBytes = 15,
    kCounterHeader = 17,
    kCounterOptHeader = 19,
};

const char* kReadFailureText =
    "Restore: Failed to get messages from the Media Agent. Possible causes: Services down on Client, Media "
    "Agent or Hubrix, lost network connectivity to Hubrix or Media Agent, out of process memory or handles, or "
    "corrupted install.";

}  // namespace

int FclRestore::readOneBuffer(void** buffer, size_t* length, unsigned long* type)
{
    perfCounters.StartPerfCounter(__func__, kCounterRead);
    perfCounters.StartPerfCounter(__func__, kCounterReadBytes);
    ReadBufArgs_t args;
    ReadBufRet_t ret;
    if (!archive || archive->readBuffer(&args, &ret) == 0) {
        perfCounters.CancelPerfCounter(__func__, kCounterRead);
        perfCounters.CancelPerfCounter(__func__, kCounterReadBytes);
        FSR_LOG(-1, "WQArchive returned read error, %d", archive ? ret.errorCode : ENOTCONN);
        return 0;
    }
    if (!ret.buffer) {
        perfCounters.CancelPerfCounter(__func__, kCounterRead);
        perfCounters.CancelPerfCounter(__func__, kCounterReadBytes);
    } else {
        perfCounters.StopPerfCounter(__func__, kCounterRead);
        perfCounters.StopPerfCounter(__func__, kCounterReadBytes, ret.length);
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

    if (impersonated) {
        FSR_LOG(4, "impersonating with user uid [%d] gid [%d]", static_cast<int>(uPwd.pw_uid),
                static_cast<int>(uPwd.pw_gid));
        if (::setregid(gid_orig, uPwd.pw_gid) != 0 || ::setreuid(uid_orig, uPwd.pw_uid) != 0) {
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
            readPipelineRunning = 0;
            return 0xFFFFFFFFu;
        }
    }

    RZFileHeader header;
    FSRPreHeader preHeader;
    std::memset(static_cast<void*>(&header), 0, sizeof header);
    std::memset(static_cast<void*>(&preHeader), 0, sizeof preHeader);
    long itemCounter = 1;
    int failedReads = 0;

    while (terminateReadPipeline.load() == 0) {
        void* buf = nullptr;
        size_t len = 0;
        unsigned long type = 0;
        if (!readOneBuffer(&buf, &len, &type)) {
            if (++failedReads >= FCL_MAX_DATAPIPE_ERRORS) {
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
            continue;
        }
        if (!buf)
            continue;
        failedReads = 0;
        const int size = static_cast<int>(len);
        if (type != PL_DATA && type != PL_HOLE)
            settleWriteBehind();
        prepareBufferForItemWorkers(type);

        switch (type) {
        case PL_DATA:
            FSR_LOG(5, "Received PL_DATA buffer");
            perfCounters.StartPerfCounter(__func__, kCounterData);
            perfCounters.StartPerfCounter(__func__, kCounterDataBytes);
            OnBufferPlData(buf, size);
            perfCounters.StopPerfCounter(__func__, kCounterData);
            perfCounters.StopPerfCounter(__func__, kCounterDataBytes, len);
            break;
        case PL_FS_HDR: {
            FSR_LOG(5, "Received PL_FS_HDR buffer");
            perfCounters.StartPerfCounter(__func__, kCounterHeader);
            OnBufferPlFsHdr(buf, &header, &preHeader);
            perfCounters.StopPerfCounter(__func__, kCounterHeader);
            char setName[128];
            std::snprintf(setName, sizeof setName, "ITERRATION %ld in finalize ", itemCounter++);
            std::string name(setName);
            name.append(header.h_filename, strnlen(header.h_filename, sizeof header.h_filename));
            perfCounters.ResetPerfCounters(__func__, name.c_str(), static_cast<int64_t>(header.h_size));
            break;
        }
        case PL_FS_OPT_HDR:
            FSR_LOG(5, "Received PL_FS_OPT_HDR buffer");
            perfCounters.StartPerfCounter(__func__, kCounterOptHeader);
            OnBufferPlFsOptHdr(buf, size);
            perfCounters.StopPerfCounter(__func__, kCounterOptHeader);
            break;
        case PL_FS_EOF:
            FSR_LOG(5, "Received PL_FS_EOF buffer");
            perfCounters.StartPerfCounter(__func__, kCounterEof);
            OnBufferPlFsEof(buf, &header);
            perfCounters.StopPerfCounter(__func__, kCounterEof);
            std::memset(static_cast<void*>(&preHeader), 0, sizeof preHeader);
            break;
        case PL_FS_CLOSE_AFILE:
            FSR_LOG(2, "Received PL_FS_CLOSE_AFILE buffer. Exiting thread...");
            perfCounters.StartPerfCounter(__func__, kCounterClose);
            terminateReadPipelineThread();
            perfCounters.StopPerfCounter(__func__, kCounterClose);
            break;
        case PL_FS_BAD_FILE:
            FSR_LOG(5, "Received PL_FS_BAD_FILE buffer");
            OnBufferPlFsBadEof(buf, &header);
            std::memset(static_cast<void*>(&preHeader), 0, sizeof preHeader);
            break;
        case PL_FS_READ_ERR:
            FSR_LOG(0, "Received PL_FS_READ_ERR buffer");
            OnBufferPlFsReadErr(buf);
            break;
        case PL_FS_PREHDR:
            FSR_LOG(5, "Received PL_FS_PREHDR buffer");
            std::memset(static_cast<void*>(&preHeader), 0, sizeof preHeader);
            OnBufferPlFsPreHdr(buf, &preHeader);
            ProcessPlFsPreHdr(&preHeader, &header);
            break;
        case PL_DM_SI_LINK:
            OnBufferPlDmSiLink(buf, size);
            break;
        case PL_RESTORE_HEAD_NAME: {
            // The payload is a text of the peer's: bounded by its length, not by a terminator.
            const char* text = static_cast<const char*>(buf) + FSR_PIPELINE_HEADER_SIZE;
            std::string name(text, strnlen(text, len));
            FSR_LOG(0, "Restore Head Name = %s", name.c_str());
            break;
        }
        case PL_FS_HI_WATER_MARK:
            FSR_LOG(0, "Received PL_FS_HI_WATER_MARK buffer");
            perfCounters.StartPerfCounter(__func__, kCounterHiWater);
            OnBufferPlFsHiWaterMark();
            perfCounters.StopPerfCounter(__func__, kCounterHiWater);
            break;
        case PL_FS_LO_WATER_MARK:
            FSR_LOG(0, "Received PL_FS_LO_WATER_MARK buffer");
            perfCounters.StartPerfCounter(__func__, kCounterLoWater);
            OnBufferPlFsLoWaterMark();
            perfCounters.StopPerfCounter(__func__, kCounterLoWater);
            break;
        case PL_FS_EXTENTS:
            OnBufferPlFsExtents(buf, size);
            break;
        case PL_FS_OPT_HDR2:
            FSR_LOG(5, "Received PL_FS_OPT_HDR2 buffer");
            OnBufferPlFsOptHdr2(buf, size);
            break;
        case PL_FS_EXTENT_DATA:
            OnBufferPlFsExtentData(buf, size);
            break;
        case PL_SDM_PARAMERTERS:
            OnBufferPlSdmParameters(buf, size);
            break;
        case PL_SDM_PADDING:
            OnBufferPlSdmPadding(buf, size);
            break;
        case PL_FS_INDEX_HDR:
            FSR_LOG(5, "Received PL_FS_INDEX_HDR buffer");
            OnBufferPlFsIndexHdr(buf, size);
            break;
        case PL_VS_DISK_INFO:
            FSR_LOG(5, "Received PL_VS_DISK_INFO buffer");
            OnBufferPlVSDiskInfo(buf, size);
            break;
        case PL_VS_VOL_HEADER_INFO:
            FSR_LOG(5, "Received PL_VS_VOL_HEADER_INFO buffer");
            OnBufferPlVSVolHeaderInfo(buf, size);
            break;
        case PL_VS_VOL_HEADER_METADATA:
            FSR_LOG(5, "Received PL_VS_VOL_HEADER_METADATA buffer");
            OnBufferPlVSVolHeaderMetadata(buf, size);
            break;
        case PL_VS_VOL_HEADER_METADATA_EOF:
            FSR_LOG(5, "Received PL_VS_VOL_HEADER_METADATA_EOF buffer");
            OnBufferPlVSVolHeaderMetadataEof(buf, size);
            break;
        case PL_AFILE_OPENED:
            OnBufferAFileOpened(buf);
            break;
        case PL_FS_OPT_HDR3:
            FSR_LOG(5, "Received PL_FS_OPT_HDR3 buffer");
            OnBufferPlFsOptHdr3(buf, size);
            break;
        case PL_HOLE:
            FSR_LOG(5, "Received PL_HOLE buffer");
            OnBufferPlHole(buf);
            break;
        case PL_FS_OPT_HDR4:
            FSR_LOG(5, "Received PL_FS_OPT_HDR4 buffer");
            OnBufferPlFsOptHdr4(buf, size);
            break;
        case PL_FS_CLDEDUP:
            OnBufferPlFsCldedup(buf, size);
            break;
        case PL_FS_PROBE_REPLY:
            OnBufferPlFSProbeReply(buf, size);
            break;
        case PL_FS_SYSTEM_STATE_ITEM_METADATA_HDR:
            OnBufferPlFSSystemStateItemMetadataHdr(buf, size);
            break;
        default:
            break;  // no handler: only given back
        }

        // A buffer queued for writing is given back by the writer.
        if (!bufferQueuedBehind) {
            FreeBufArgs_t freeArgs;
            FreeBufRet_t freeRet;
            freeArgs.buffer = buf;
            archive->freeBuffer(&freeArgs, &freeRet);
        }
        bufferQueuedBehind = false;
    }

    // Nothing queued or running outlives the thread; a job or an item cut off in the middle goes
    // the way of any item.
    stopWriteBehind();
    stopItemWorkers();

    // An item cut off by the end of the thread is closed and, unless it is a device, removed. The
    // virtual-server factory keeps its objects for itself.
    if (_ro) {
        const bool vsObjects = getAppType() == kAppTypeVirtualServer && unixCompanion &&
                               unixCompanion->m_bVSRestoreFactory;
        std::string path = _ro->getTranslatedPathname();
        if (!vsObjects)
            _ro->closeObject();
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

    if (impersonated) {
        if (::setgid(gid_orig) != 0 || ::setuid(uid_orig) != 0)
            FSR_LOG(-1, "error [%d] impersonating to root user uid [%d] gid [%d]", errno,
                    static_cast<int>(uid_orig), static_cast<int>(gid_orig));
        ::umask(orig_mask);
    }

    if (!suddenExitFlag.load() && factory)
        factory->terminateThread();

    FSR_LOG(0, "Exiting the readPipeline thread...");
    readPipelineRunning = 0;
    return 0;
}
