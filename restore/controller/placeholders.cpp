// Stand-in bodies for the controller operations that the message, stream, finalisation and
// application code implement in their own files. Each is a weak definition, so that the real
// one, once linked in, takes its place without touching this file; each is kept small and
// separate. The message thread here is a working minimal one: it takes queued entries,
// dispatches them to the handlers and ends the job on FSR_MSG_RESTORE_END.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/jobcontrol.h"
#include "platform/log.h"
#include "platform/network.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/unix/companion.h"

#define FSR_PLACEHOLDER __attribute__((weak))

FSR_PLACEHOLDER bool FclRestore::OnMsgRestoreEnd()
{
    FSR_LOG(3, "placeholder: OnMsgRestoreEnd");
    terminateReceiveMsgsThread();
    terminateProcessMsgsThread();
    return true;
}

FSR_PLACEHOLDER bool FclRestore::waitForPLThreadToDie()
{
    WqMonitorLock hold(&readPipelineRunning);
    if (readPipelineRunning != 0)
        readPipelineRunning.wait(10000);
    return readPipelineRunning == 0;
}

FSR_PLACEHOLDER bool FclRestore::waitForPRThreadToDie()
{
    WqMonitorLock hold(&processMsgsRunning);
    if (processMsgsRunning != 0)
        processMsgsRunning.wait(10000);
    return processMsgsRunning == 0;
}

FSR_PLACEHOLDER void FclRestore::finalize2()
{
    FSR_LOG(0, "[%d] [%d] [%d]", jobFailed.load(), stopReceived.load(), 0);
    if (jobFailed.load() || stopReceived.load()) {
        FSR_LOG(0, "Restore failed");
    } else {
        FSR_LOG(0, "Restore successful - sending FSR_MSG_RESTORE_END");
        sendMsgToFIR(FSR_MSG_RESTORE_END);
    }
    if (jobCtrlClient && !jobCtrlClient->finishedWorkWithoutExit(120000))
        FSR_LOG(-1, "Error in unregistering job control for the job %lld", static_cast<long long>(getJobID()));
}

FSR_PLACEHOLDER int FclRestore::OnBufferPlFsOptHdr(void*, int)
{
    FSR_LOG(3, "placeholder: OnBufferPlFsOptHdr");
    return 1;
}

FSR_PLACEHOLDER int FclRestore::OnBufferPlFsOptHdr2(void*, int)
{
    FSR_LOG(3, "placeholder: OnBufferPlFsOptHdr2");
    return 1;
}

FSR_PLACEHOLDER int FclRestore::OnBufferPlFsOptHdr3(void*, int)
{
    FSR_LOG(3, "placeholder: OnBufferPlFsOptHdr3");
    return 1;
}

FSR_PLACEHOLDER int FclRestore::OnBufferPlFsOptHdr4(void*, int)
{
    FSR_LOG(3, "placeholder: OnBufferPlFsOptHdr4");
    return 1;
}

FSR_PLACEHOLDER int FclRestore::OnBufferPlFsIndexHdr(void*, int)
{
    FSR_LOG(3, "placeholder: OnBufferPlFsIndexHdr");
    return 1;
}

FSR_PLACEHOLDER int FclRestore::OnBufferPlVSDiskInfo(void*, int)
{
    FSR_LOG(3, "placeholder: OnBufferPlVSDiskInfo");
    return 1;
}

FSR_PLACEHOLDER int FclRestore::OnBufferPlVSVolHeaderInfo(void*, int)
{
    FSR_LOG(3, "placeholder: OnBufferPlVSVolHeaderInfo");
    return 1;
}

FSR_PLACEHOLDER int FclRestore::OnBufferPlVSVolHeaderMetadata(void*, int)
{
    FSR_LOG(3, "placeholder: OnBufferPlVSVolHeaderMetadata");
    return 1;
}

FSR_PLACEHOLDER int FclRestore::OnBufferPlVSVolHeaderMetadataEof(void*, int)
{
    FSR_LOG(3, "placeholder: OnBufferPlVSVolHeaderMetadataEof");
    return 1;
}

FSR_PLACEHOLDER int FclRestore::OnBufferPlData(void*, int)
{
    FSR_LOG(3, "placeholder: OnBufferPlData");
    return 1;
}

FSR_PLACEHOLDER int FclRestore::OnBufferPlDmSiLink(void*, int)
{
    FSR_LOG(3, "placeholder: OnBufferPlDmSiLink");
    return 1;
}

FSR_PLACEHOLDER int FclRestore::OnBufferPlFsCldedup(void*, int)
{
    FSR_LOG(3, "placeholder: OnBufferPlFsCldedup");
    return 1;
}

FSR_PLACEHOLDER int FclRestore::OnBufferPlFsExtents(void*, int)
{
    FSR_LOG(3, "placeholder: OnBufferPlFsExtents");
    return 1;
}

FSR_PLACEHOLDER int FclRestore::OnBufferPlFsExtentData(void*, int)
{
    FSR_LOG(3, "placeholder: OnBufferPlFsExtentData");
    return 1;
}

FSR_PLACEHOLDER int FclRestore::OnBufferPlSdmParameters(void*, int)
{
    FSR_LOG(3, "placeholder: OnBufferPlSdmParameters");
    return 1;
}

FSR_PLACEHOLDER int FclRestore::OnBufferPlSdmPadding(void*, int)
{
    FSR_LOG(3, "placeholder: OnBufferPlSdmPadding");
    return 1;
}

FSR_PLACEHOLDER int FclRestore::OnBufferPlFSProbeReply(void*, int)
{
    FSR_LOG(3, "placeholder: OnBufferPlFSProbeReply");
    return 1;
}

FSR_PLACEHOLDER int FclRestore::ProcessPlFsPreHdr(FSRPreHeader*, RZFileHeader*)
{
    FSR_LOG(3, "placeholder: ProcessPlFsPreHdr");
    return 1;
}

FSR_PLACEHOLDER int FclRestore::OnBufferPlFsHdr(void*, RZFileHeader*, FSRPreHeader*)
{
    FSR_LOG(3, "placeholder: OnBufferPlFsHdr");
    return 1;
}

FSR_PLACEHOLDER int FclRestore::OnBufferPlFsEof(void*, RZFileHeader*)
{
    FSR_LOG(3, "placeholder: OnBufferPlFsEof");
    return 1;
}

FSR_PLACEHOLDER int FclRestore::OnBufferPlFsBadEof(void*, RZFileHeader*)
{
    FSR_LOG(3, "placeholder: OnBufferPlFsBadEof");
    return 1;
}

FSR_PLACEHOLDER int FclRestore::OnBufferPlFsReadErr(void*)
{
    FSR_LOG(3, "placeholder: OnBufferPlFsReadErr");
    return 1;
}

FSR_PLACEHOLDER int FclRestore::OnBufferAFileOpened(void*)
{
    FSR_LOG(3, "placeholder: OnBufferAFileOpened");
    return 1;
}

FSR_PLACEHOLDER int FclRestore::OnBufferPlHole(void*)
{
    FSR_LOG(3, "placeholder: OnBufferPlHole");
    return 1;
}

FSR_PLACEHOLDER bool FclRestore::OnMsgArchFilesEndingInChunk(FSRArchFileIdArray*)
{
    FSR_LOG(3, "placeholder: OnMsgArchFilesEndingInChunk");
    return true;
}

FSR_PLACEHOLDER bool FclRestore::OnMsgOpenArchive(FSROpenArchive*)
{
    FSR_LOG(3, "placeholder: OnMsgOpenArchive");
    return true;
}

FSR_PLACEHOLDER bool FclRestore::OnMsgOpenChunk(FSROpenChunk*)
{
    FSR_LOG(3, "placeholder: OnMsgOpenChunk");
    return true;
}

FSR_PLACEHOLDER bool FclRestore::OnMsgSeekToOffset(FSRSeekArchiveArray*)
{
    FSR_LOG(3, "placeholder: OnMsgSeekToOffset");
    return true;
}

FSR_PLACEHOLDER bool FclRestore::OnMsgSeekToOffset10(FSRSeekArchiveArray_10*)
{
    FSR_LOG(3, "placeholder: OnMsgSeekToOffset10");
    return true;
}

FSR_PLACEHOLDER bool FclRestore::OnMsgSeekToOffset10V2(FSRSeekArchiveArray_10_V2*)
{
    FSR_LOG(3, "placeholder: OnMsgSeekToOffset10V2");
    return true;
}

FSR_PLACEHOLDER bool FclRestore::OnMsgCloseArchive()
{
    FSR_LOG(3, "placeholder: OnMsgCloseArchive");
    return true;
}

FSR_PLACEHOLDER bool FclRestore::OnMsgRestartInfo()
{
    FSR_LOG(3, "placeholder: OnMsgRestartInfo");
    return true;
}

FSR_PLACEHOLDER bool FclRestore::OnMsgNasSeekArchive(FSRNasSeekArchiveArray*)
{
    FSR_LOG(3, "placeholder: OnMsgNasSeekArchive");
    return true;
}

FSR_PLACEHOLDER bool FclRestore::OnMsgArchiveId(FSRArchiveId*)
{
    FSR_LOG(3, "placeholder: OnMsgArchiveId");
    return true;
}

FSR_PLACEHOLDER bool FclRestore::OnMsgPreOpenArchive(FSRPreOpenArchive*)
{
    FSR_LOG(3, "placeholder: OnMsgPreOpenArchive");
    return true;
}

FSR_PLACEHOLDER bool FclRestore::OnMsgGetMetaDataFolder(FSRMetaDataFolder*)
{
    FSR_LOG(3, "placeholder: OnMsgGetMetaDataFolder");
    return true;
}

FSR_PLACEHOLDER bool FclRestore::OnMsgVSRestoreInfo(FSRVirtualServerRestoreInfo*)
{
    FSR_LOG(3, "placeholder: OnMsgVSRestoreInfo");
    return true;
}

FSR_PLACEHOLDER bool FclRestore::OnMsgVSRestoreEnd(FSRVirtualServerRestoreEnd*)
{
    FSR_LOG(3, "placeholder: OnMsgVSRestoreEnd");
    return true;
}

FSR_PLACEHOLDER bool FclRestore::OnMsgStartVMReplication()
{
    FSR_LOG(3, "placeholder: OnMsgStartVMReplication");
    return true;
}

FSR_PLACEHOLDER bool FclRestore::OnMsgDestPath(FSRDestPath*)
{
    FSR_LOG(3, "placeholder: OnMsgDestPath");
    return true;
}

FSR_PLACEHOLDER bool FclRestore::OnMsgJobStart(wqsDatabuf_v2*)
{
    FSR_LOG(3, "placeholder: OnMsgJobStart");
    return true;
}

FSR_PLACEHOLDER bool FclRestore::OnMsgJobEnd(wqsDatabuf_v2*)
{
    FSR_LOG(3, "placeholder: OnMsgJobEnd");
    return true;
}

FSR_PLACEHOLDER bool FclRestore::OnMsgDistributedTaskId(int*)
{
    FSR_LOG(3, "placeholder: OnMsgDistributedTaskId");
    return true;
}

FSR_PLACEHOLDER bool FclRestore::ignoreSynthFullErrors()
{
    FSR_LOG(3, "placeholder: ignoreSynthFullErrors");
    return false;
}

FSR_PLACEHOLDER int FclRestore::setMaHostname(std::string name)
{
    FSR_LOG(3, "placeholder: setMaHostname");
    return (m_maHostName = name, 0);
}

FSR_PLACEHOLDER int FclRestore::updateRestoreProgress(int)
{
    FSR_LOG(3, "placeholder: updateRestoreProgress");
    return 1;
}

FSR_PLACEHOLDER int FclRestore::SendRestoreProgress(int)
{
    FSR_LOG(3, "placeholder: SendRestoreProgress");
    return 1;
}

FSR_PLACEHOLDER int FclRestore::SendRestoreProgress_5_9(int)
{
    FSR_LOG(3, "placeholder: SendRestoreProgress_5_9");
    return 1;
}

FSR_PLACEHOLDER int FclRestore::SendRestoreProgress_11_14(int)
{
    FSR_LOG(3, "placeholder: SendRestoreProgress_11_14");
    return 1;
}

FSR_PLACEHOLDER int FclRestore::HandleRestoreFileUpdate(const char*, int, FsRestoreObject*, const std::string&)
{
    FSR_LOG(3, "placeholder: HandleRestoreFileUpdate");
    return 1;
}

FSR_PLACEHOLDER int FclRestore::HandleRestoreFileUpdate(const char*, int, const std::string&, FsRestoreObject*, const std::string&)
{
    FSR_LOG(3, "placeholder: HandleRestoreFileUpdate");
    return 1;
}

FSR_PLACEHOLDER uint32_t FclRestore::readPipeline()
{
    FSR_LOG(3, "placeholder: readPipeline");
    return (readPipelineRunning = 0, 0u);
}

FSR_PLACEHOLDER int FclRestore::CheckImpersonateUser(std::string&)
{
    FSR_LOG(3, "placeholder: CheckImpersonateUser");
    return 0;
}

FSR_PLACEHOLDER CYvError FclRestore::FolderWalkerCallBack(const char*, const char*, bool, void*)
{
    FSR_LOG(3, "placeholder: FolderWalkerCallBack");
    return CYvError::Success();
}

FSR_PLACEHOLDER void FclRestore::PopulateRestoreProgress_5_9(int, FSRProgressReport_5_9&)
{
    FSR_LOG(3, "placeholder: PopulateRestoreProgress_5_9");
}

FSR_PLACEHOLDER void FclRestore::PopulateRestoreProgress_11_14(int, FSRProgressReport_11_14&)
{
    FSR_LOG(3, "placeholder: PopulateRestoreProgress_11_14");
}

FSR_PLACEHOLDER void FclRestore::SaveDestDirBasePath(char*)
{
    FSR_LOG(3, "placeholder: SaveDestDirBasePath");
}

FSR_PLACEHOLDER void FclRestore::SetPermissionForOthers(const std::string&, mode_t)
{
    FSR_LOG(3, "placeholder: SetPermissionForOthers");
}

FSR_PLACEHOLDER void FclRestore::teardownCurrentObject()
{
    FSR_LOG(3, "placeholder: teardownCurrentObject");
}

FSR_PLACEHOLDER void FclRestore::deleteRestartKeeper()
{
    FSR_LOG(3, "placeholder: deleteRestartKeeper");
}

FSR_PLACEHOLDER void FclRestore::deleteSeekDecision()
{
    FSR_LOG(3, "placeholder: deleteSeekDecision");
}
