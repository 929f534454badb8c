// The small stream handlers: the data mover's water marks, forwarded to FIR, the end of an item
// the backup could not read whole, and the buffers a Unix file-system restore has no use for,
// which are dropped (some with a line saying so).
//
// Pipeline thread only.
#include "platform/error_codes.h"
#include "platform/log.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/factory/factory.h"

void FclRestore::OnBufferPlFsHiWaterMark()
{
    sendMsgToFIR(FSR_MSG_HI_WATER_MARK);
}

void FclRestore::OnBufferPlFsLoWaterMark()
{
    sendMsgToFIR(FSR_MSG_LO_WATER_MARK);
}

// The pre-header's work is done by OnBufferPlFsPreHdr, which the pipeline thread calls first.
int FclRestore::ProcessPlFsPreHdr(FSRPreHeader*, RZFileHeader*)
{
    return 1;
}

// The end of an item the backup could not read whole: closed as any item, keeping what arrived,
// but recorded as unreadable rather than restored.
int FclRestore::OnBufferPlFsBadEof(void* buffer, RZFileHeader* header)
{
    // An item held for a worker is restored here, where its code can be set.
    if (pendingItemJob)
        demoteItemJob();
    const bool hasObject = _ro != nullptr || (bDelayOpenObject && hlRestoreObject != nullptr);
    if (hasObject && factory) {
        // A code already set (a skip, a failure, a quiet one) says more and stays.
        if (factory->getErrCode() == 0)
            factory->setErrCode(FCL_ERR_READ_FAILED);
    }
    FSR_LOG(0, "[%s] could not be read whole by the backup; it is not restored",
            header != nullptr ? header->h_filename : "");
    return OnBufferPlFsEof(buffer, header);
}

int FclRestore::OnBufferPlSdmParameters(void*, int)
{
    FSR_LOG(0, "Don't know how to handle PL_SDM_PARAMERTERS buffer");
    return 1;
}

int FclRestore::OnBufferPlSdmPadding(void*, int)
{
    FSR_LOG(0, "Don't know how to handle PL_SDM_PADDING buffer");
    return 1;
}

int FclRestore::OnBufferPlFsOptHdr3(void*, int)
{
    FSR_LOG(0, "WARNING:  Ignoring PL_FS_OPT_HDR3 buffer as not relevant on Unix.");
    return 1;
}

int FclRestore::OnBufferPlFsOptHdr4(void*, int)
{
    FSR_LOG(0, "WARNING:  Ignoring PL_FS_OPT_HDR4 buffer as not relevant on Unix.");
    return 1;
}

// Virtual-machine disk and volume descriptions: items of virtual-server restores, which a Unix
// file-system restore does not make.
int FclRestore::OnBufferPlVSDiskInfo(void*, int)
{
    return 1;
}

int FclRestore::OnBufferPlVSVolHeaderInfo(void*, int)
{
    return 1;
}

int FclRestore::OnBufferPlVSVolHeaderMetadata(void*, int)
{
    return 1;
}

int FclRestore::OnBufferPlVSVolHeaderMetadataEof(void*, int)
{
    return 1;
}

int FclRestore::OnBufferPlDmSiLink(void*, int)
{
    return 1;
}

int FclRestore::OnBufferPlFsCldedup(void*, int)
{
    return 1;
}

int FclRestore::OnBufferAFileOpened(void*)
{
    return 1;
}

void FclRestore::SaveDestDirBasePath(char*) {}

// Seek failures of a synthetic full fail it (the parameters handler sets fail-on-seek-failure).
bool FclRestore::ignoreSynthFullErrors()
{
    return false;
}
