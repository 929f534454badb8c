// The small stream handlers: the data mover's water marks, forwarded to FIR, and the buffers a
// Unix file-system restore has no use for, which are dropped (some with a line saying so).
//
// Pipeline thread only.
#include "platform/log.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"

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

// The item stays current; the next item header closes it as one whose end never came.
int FclRestore::OnBufferPlFsBadEof(void*, RZFileHeader*)
{
    return 1;
}

int FclRestore::OnBufferPlFsExtents(void*, int)
{
    FSR_LOG(0, "Don't know how to handle PL_FS_EXTENTS buffer");
    return 1;
}

int FclRestore::OnBufferPlFsExtentData(void*, int)
{
    FSR_LOG(0, "Don't know how to handle PL_FS_EXTENT_DATA buffer");
    return 1;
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
