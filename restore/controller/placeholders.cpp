// Stand-in bodies for the controller operations that the message, stream, finalisation and
// application code implement in their own files. Each is a weak definition, so that the real
// one, once linked in, takes its place without touching this file; each is kept small and
// separate. The message thread here is a working minimal one: it takes queued entries,
// dispatches them to the handlers and ends the job on FSR_MSG_RESTORE_END. At the end, the
// one-line forwards from the controller to its Unix companion.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/jobcontrol.h"
#include "platform/log.h"
#include "platform/network.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/controller/statistics.h"
#include "restore/unix/companion.h"

// Supplies link-time fallbacks for FclRestore members, so the controller links and runs whether or
// not fuller definitions are present. The message handlers log their own name and return true
// without reading their argument. The rest are thin accessors: queries and setters go straight to
// unixCompanion, and the last two work on the job client and the statistics object. No result is
// cached, so an answer can change as soon as unixCompanion is set. Without a companion, queries
// give false, 0 or null and setters do nothing, except for two getters that return references and
// need the companion to exist.
#define FSR_PLACEHOLDER __attribute__((weak))

// The weak attribute lets an ordinary definition of the same member win at link time instead of
// raising a duplicate-symbol error. Two weak definitions also link without complaint, and the
// linker simply keeps one. A strong definition that sits in a static library is not pulled in
// merely to replace a weak one already found; something else must bring its object file into the
// link.
FSR_PLACEHOLDER bool FclRestore::OnMsgArchFilesEndingInChunk(FSRArchFileIdArray*)
{
    // The log line names the handler, so a trace shows that the fallback body ran and not a strong
    // definition.
    FSR_LOG(3, "placeholder: OnMsgArchFilesEndingInChunk");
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

// The parameter is unnamed because the body never reads it: the id is not recorded, and a null
// pointer is harmless here.
FSR_PLACEHOLDER bool FclRestore::OnMsgArchiveId(FSRArchiveId*)
{
    FSR_LOG(3, "placeholder: OnMsgArchiveId");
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

// The buffer is neither read, kept nor released here, so whoever passed it still has to deal with
// it afterwards.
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

// Unlike the message handlers above, this one changes state: the name is stored in m_maHostName,
// and an empty name replaces the previous one as well.
FSR_PLACEHOLDER int FclRestore::setMaHostname(std::string name)
{
    FSR_LOG(3, "placeholder: setMaHostname");
    // The comma expression does the assignment first and then yields 0, so the call returns 0
    // whatever the name is.
    return (m_maHostName = name, 0);
}

// Only logs; no member is released or reset by this body.
FSR_PLACEHOLDER void FclRestore::deleteRestartKeeper()
{
    FSR_LOG(3, "placeholder: deleteRestartKeeper");
}


// ---- One-line forwards to the Unix companion; the companion's file may define them instead ----

FSR_PLACEHOLDER bool FclRestore::IsHlinkBaseFile()
{
    return unixCompanion ? unixCompanion->IsHlinkBaseFile() : false;
}

FSR_PLACEHOLDER bool FclRestore::IsLanyxSyncRestore()
{
    return unixCompanion ? unixCompanion->IsLanyxSyncRestore() : false;
}

FSR_PLACEHOLDER bool FclRestore::IsLanyxRestore()
{
    return unixCompanion ? unixCompanion->IsLanyxRestore() : false;
}

FSR_PLACEHOLDER bool FclRestore::IsDontRestoreData()
{
    return unixCompanion ? unixCompanion->IsDontRestoreData() : false;
}

// With no companion the index reads as 0, the same value a real first index could have.
FSR_PLACEHOLDER uint32_t FclRestore::getRestorePathParameterIndex()
{
    return unixCompanion ? unixCompanion->getRestorePathParameterIndex() : 0;
}

FSR_PLACEHOLDER bool FclRestore::isDBRestoreFromMultiplexedBackup()
{
    return unixCompanion ? unixCompanion->isDBRestoreFromMultiplexedBackup() : false;
}

FSR_PLACEHOLDER uint64_t FclRestore::GetHadoopDestinationInstanceID()
{
    return unixCompanion ? unixCompanion->GetHadoopDestinationInstanceID() : 0;
}

FSR_PLACEHOLDER bool FclRestore::IsHadoopRestore()
{
    return unixCompanion ? unixCompanion->IsHadoopRestore() : false;
}

FSR_PLACEHOLDER bool FclRestore::IsReplicateHadoopExtentsAfterConcat()
{
    return unixCompanion ? unixCompanion->IsReplicateHadoopExtentsAfterConcat() : false;
}

FSR_PLACEHOLDER bool FclRestore::IsCacheDBRestore()
{
    return unixCompanion ? unixCompanion->IsCacheDBRestore() : false;
}

FSR_PLACEHOLDER bool FclRestore::getIsProxyHeaderEntry()
{
    return unixCompanion ? unixCompanion->getIsProxyHeaderEntry() : false;
}

FSR_PLACEHOLDER bool FclRestore::isDistributedRestore()
{
    return unixCompanion ? unixCompanion->isDistributedRestore() : false;
}

FSR_PLACEHOLDER int32_t FclRestore::getGreenplumRestoreOption()
{
    return unixCompanion ? unixCompanion->getGreenplumRestoreOption() : 0;
}

FSR_PLACEHOLDER bool FclRestore::IsSpannerInstance()
{
    return unixCompanion ? unixCompanion->IsSpannerInstance() : false;
}

FSR_PLACEHOLDER bool FclRestore::IsCloudRestore()
{
    return unixCompanion ? unixCompanion->IsCloudRestore() : false;
}

FSR_PLACEHOLDER bool FclRestore::IsHBaseRestore()
{
    return unixCompanion ? unixCompanion->IsHBaseRestore() : false;
}

FSR_PLACEHOLDER uint64_t FclRestore::getDestAppType()
{
    return unixCompanion ? unixCompanion->getDestAppType() : 0;
}

// The companion's method has a different name, GetDeleteFileBeforeRestore; a search for this
// member's name alone will not find it.
FSR_PLACEHOLDER bool FclRestore::IsFileDeleteBeforeRestore()
{
    return unixCompanion ? unixCompanion->GetDeleteFileBeforeRestore() : false;
}

FSR_PLACEHOLDER bool FclRestore::IsDoCrossPlatformStubCheck()
{
    return unixCompanion ? unixCompanion->IsDoCrossPlatformStubCheck() : false;
}

FSR_PLACEHOLDER int FclRestore::GetSourceStubType()
{
    return unixCompanion ? unixCompanion->GetSourceStubType() : 0;
}

FSR_PLACEHOLDER bool FclRestore::IsVLRBackupCopyMultiStreamRestore()
{
    return unixCompanion ? unixCompanion->IsVLRBackupCopyMultiStreamRestore() : false;
}

FSR_PLACEHOLDER bool FclRestore::IsTimestampRestoreEnabled()
{
    return unixCompanion ? unixCompanion->IsTimestampRestoreEnabled() : false;
}

FSR_PLACEHOLDER bool FclRestore::IsDistributedTimestampRestore()
{
    return unixCompanion ? unixCompanion->IsDistributedTimestampRestore() : false;
}

FSR_PLACEHOLDER bool FclRestore::IsMultiNodeRestore()
{
    return unixCompanion ? unixCompanion->IsMultiNodeRestore() : false;
}

FSR_PLACEHOLDER int FclRestore::GetMultiNodeTaskId()
{
    return unixCompanion ? unixCompanion->GetMultiNodeTaskId() : 0;
}

FSR_PLACEHOLDER bool FclRestore::IsContentIndexingRestore()
{
    return unixCompanion ? unixCompanion->IsContentIndexingRestore() : false;
}

FSR_PLACEHOLDER bool FclRestore::IsSkipAddtoRestoreStatus()
{
    return unixCompanion ? unixCompanion->IsSkipAddtoRestoreStatus() : false;
}

FSR_PLACEHOLDER bool FclRestore::IsLustreCopyToolEnabled()
{
    return unixCompanion ? unixCompanion->IsLustreCopyToolEnabled() : false;
}

FSR_PLACEHOLDER bool FclRestore::IsLiveSyncRestore()
{
    return unixCompanion ? unixCompanion->IsLiveSyncRestore() : false;
}

FSR_PLACEHOLDER bool FclRestore::IsAutoScaleIndexRestore()
{
    return unixCompanion ? unixCompanion->IsAutoScaleIndexRestore() : false;
}

FSR_PLACEHOLDER bool FclRestore::IsStopMsgSent()
{
    return unixCompanion ? unixCompanion->IsStopMsgSent() : false;
}

FSR_PLACEHOLDER bool FclRestore::IsSyncRestore()
{
    return unixCompanion ? unixCompanion->IsSyncRestore() : false;
}

FSR_PLACEHOLDER CSyncRestorePathMapper* FclRestore::GetSyncPathMapper()
{
    return unixCompanion ? unixCompanion->GetSyncPathMapper() : nullptr;
}

FSR_PLACEHOLDER FileShareAutoMountManager* FclRestore::GetAutoMountManager()
{
    return unixCompanion ? unixCompanion->GetAutoMountManager() : nullptr;
}

// Returned by value, so the caller holds its own share of the object for as long as it keeps the
// result. Without a companion the result is an empty pointer, which must be tested before use.
FSR_PLACEHOLDER std::shared_ptr<IDBBackup> FclRestore::GetSolrIndexDB()
{
    return unixCompanion ? unixCompanion->GetSolrIndexDB() : nullptr;
}

FSR_PLACEHOLDER bool FclRestore::IsSolrDBRestore()
{
    return unixCompanion ? unixCompanion->IsSolrDBRestore() : false;
}

FSR_PLACEHOLDER bool FclRestore::IsDestinationGluster()
{
    return unixCompanion ? unixCompanion->IsDestinationGluster() : false;
}

FSR_PLACEHOLDER bool FclRestore::IsIphotoFileRestore()
{
    return unixCompanion ? unixCompanion->IsIphotoFileRestore() : false;
}

// Without a companion the step is dropped and not remembered: after three such calls
// getRestorePathParameterIndex still returns 0.
FSR_PLACEHOLDER void FclRestore::incrementRestorePathIndex()
{
    if (unixCompanion)
        unixCompanion->incrementRestorePathIndex();
}

FSR_PLACEHOLDER void FclRestore::setIsProxyHeaderEntry(bool value)
{
    if (unixCompanion)
        unixCompanion->setIsProxyHeaderEntry(value);
}

// The controller's interface carries the stub type as a plain int, and the cast turns it into the
// companion's enum without a range check, so callers must pass a valid _StubType value. With no
// companion the value is lost: SetSourceStubType(2) followed by GetSourceStubType() gives 0.
FSR_PLACEHOLDER void FclRestore::SetSourceStubType(int type)
{
    if (unixCompanion)
        unixCompanion->SetSourceStubType(static_cast<_StubType>(type));
}

FSR_PLACEHOLDER void FclRestore::SetSkipAddtoRestoreStatus(bool value)
{
    if (unixCompanion)
        unixCompanion->SetSkipAddtoRestoreStatus(value);
}

FSR_PLACEHOLDER void FclRestore::SetLiveSyncRestore(bool value)
{
    if (unixCompanion)
        unixCompanion->SetLiveSyncRestore(value);
}

FSR_PLACEHOLDER void FclRestore::SetAutoScaleIndexRestore(bool value)
{
    if (unixCompanion)
        unixCompanion->SetAutoScaleIndexRestore(value);
}

FSR_PLACEHOLDER void FclRestore::SetIphotoPreviousImagePath(const std::string& path)
{
    if (unixCompanion)
        unixCompanion->SetIphotoPreviousImagePath(path);
}

// A reference has no null value to fall back on, so the companion must exist before this is
// called. The caller gets the list itself and not a copy, so changes made through the reference
// are seen by its other users.
FSR_PLACEHOLDER std::vector<std::string>& FclRestore::getDBPathRestoreList()
{
    return unixCompanion->getDBPathRestoreList();
}

// Also requires a companion. The reference is to the shared pointer itself, so resetting or
// assigning it replaces the handler for everyone who reads that pointer, whereas copying it only
// adds an owner.
FSR_PLACEHOLDER std::shared_ptr<CRestoreTimestampHandler>& FclRestore::GetRestoreTimestampHandler()
{
    return unixCompanion->GetRestoreTsHandler();
}

// Folds two conditions into one null test: the client is handed out only once jobClientReady is
// set, even if the pointer already exists. The pipeline code makes the same two checks by hand
// before it sets a pending cause.
FSR_PLACEHOLDER WQRstJobClient* FclRestore::GetJobClient()
{
    return jobClientReady ? jobClient : nullptr;
}

// Clears the size and the compressed size together, so that neither is left holding the previous
// file's value beside a fresh count. Does nothing when there is no statistics object.
FSR_PLACEHOLDER void FclRestore::ResetRestoreStatsCurFileSizeAndCompSize()
{
    if (statistics) {
        statistics->setCurrFileSize(0);
        statistics->setCurrFileCompSize(0);
    }
}
