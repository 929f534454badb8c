// The controller's accessors of the restore kinds and of the companion's state: one-line
// forwards to the Unix companion, which holds the flags (a controller without a companion answers
// as for a plain file-system restore). Also the media-agent host name the host hands in.
#include <memory>
#include <string>
#include <vector>

#include "restore/controller/fclrestore.h"
#include "restore/unix/companion.h"
#include "restore/unix/sync_path_mapper.h"

// Answers questions about the running restore by asking unixCompanion on each call, so a change in
// the companion shows at the next call and nothing is cached here. Without a companion the setters
// drop their value silently, and it is not replayed when a companion appears later; set the
// companion first. getDBPathRestoreList and GetRestoreTimestampHandler return references and have
// no fallback, so they may be called only while a companion exists. The media-agent host name is
// the exception: it is kept in the controller itself, where the MySQL index fetch reads it.
int FclRestore::setMaHostname(std::string name)
{
    m_maHostName = std::move(name);
    return 0;
}

bool FclRestore::IsHlinkBaseFile()
{
    return unixCompanion ? unixCompanion->IsHlinkBaseFile() : false;
}

bool FclRestore::IsLanyxSyncRestore()
{
    return unixCompanion ? unixCompanion->IsLanyxSyncRestore() : false;
}

bool FclRestore::IsLanyxRestore()
{
    return unixCompanion ? unixCompanion->IsLanyxRestore() : false;
}

bool FclRestore::IsDontRestoreData()
{
    return unixCompanion ? unixCompanion->IsDontRestoreData() : false;
}

// The 0 given without a companion cannot be told from a companion that answers 0 itself.
uint32_t FclRestore::getRestorePathParameterIndex()
{
    return unixCompanion ? unixCompanion->getRestorePathParameterIndex() : 0;
}

bool FclRestore::isDBRestoreFromMultiplexedBackup()
{
    return unixCompanion ? unixCompanion->isDBRestoreFromMultiplexedBackup() : false;
}

// A caller that must tell "no companion" from an instance id of 0 has to test for the companion
// itself.
uint64_t FclRestore::GetHadoopDestinationInstanceID()
{
    return unixCompanion ? unixCompanion->GetHadoopDestinationInstanceID() : 0;
}

bool FclRestore::IsHadoopRestore()
{
    return unixCompanion ? unixCompanion->IsHadoopRestore() : false;
}

bool FclRestore::IsReplicateHadoopExtentsAfterConcat()
{
    return unixCompanion ? unixCompanion->IsReplicateHadoopExtentsAfterConcat() : false;
}

bool FclRestore::IsCacheDBRestore()
{
    return unixCompanion ? unixCompanion->IsCacheDBRestore() : false;
}

bool FclRestore::getIsProxyHeaderEntry()
{
    return unixCompanion ? unixCompanion->getIsProxyHeaderEntry() : false;
}

bool FclRestore::isDistributedRestore()
{
    return unixCompanion ? unixCompanion->isDistributedRestore() : false;
}

int32_t FclRestore::getGreenplumRestoreOption()
{
    return unixCompanion ? unixCompanion->getGreenplumRestoreOption() : 0;
}

bool FclRestore::IsSpannerInstance()
{
    return unixCompanion ? unixCompanion->IsSpannerInstance() : false;
}

bool FclRestore::IsCloudRestore()
{
    return unixCompanion ? unixCompanion->IsCloudRestore() : false;
}

bool FclRestore::IsHBaseRestore()
{
    return unixCompanion ? unixCompanion->IsHBaseRestore() : false;
}

uint64_t FclRestore::getDestAppType()
{
    return unixCompanion ? unixCompanion->getDestAppType() : 0;
}

// The companion's getter goes by another name, GetDeleteFileBeforeRestore; search for that one to
// find where the flag is kept.
bool FclRestore::IsFileDeleteBeforeRestore()
{
    return unixCompanion ? unixCompanion->GetDeleteFileBeforeRestore() : false;
}

bool FclRestore::IsDoCrossPlatformStubCheck()
{
    return unixCompanion ? unixCompanion->IsDoCrossPlatformStubCheck() : false;
}

// The stub type leaves as a plain int, matching the int that SetSourceStubType takes, so callers
// of the controller do not handle _StubType.
int FclRestore::GetSourceStubType()
{
    return unixCompanion ? unixCompanion->GetSourceStubType() : 0;
}

bool FclRestore::IsVLRBackupCopyMultiStreamRestore()
{
    return unixCompanion ? unixCompanion->IsVLRBackupCopyMultiStreamRestore() : false;
}

bool FclRestore::IsTimestampRestoreEnabled()
{
    return unixCompanion ? unixCompanion->IsTimestampRestoreEnabled() : false;
}

bool FclRestore::IsDistributedTimestampRestore()
{
    return unixCompanion ? unixCompanion->IsDistributedTimestampRestore() : false;
}

bool FclRestore::IsMultiNodeRestore()
{
    return unixCompanion ? unixCompanion->IsMultiNodeRestore() : false;
}

int FclRestore::GetMultiNodeTaskId()
{
    return unixCompanion ? unixCompanion->GetMultiNodeTaskId() : 0;
}

bool FclRestore::IsContentIndexingRestore()
{
    return unixCompanion ? unixCompanion->IsContentIndexingRestore() : false;
}

bool FclRestore::IsSkipAddtoRestoreStatus()
{
    return unixCompanion ? unixCompanion->IsSkipAddtoRestoreStatus() : false;
}

bool FclRestore::IsLustreCopyToolEnabled()
{
    return unixCompanion ? unixCompanion->IsLustreCopyToolEnabled() : false;
}

bool FclRestore::IsLiveSyncRestore()
{
    return unixCompanion ? unixCompanion->IsLiveSyncRestore() : false;
}

bool FclRestore::IsAutoScaleIndexRestore()
{
    return unixCompanion ? unixCompanion->IsAutoScaleIndexRestore() : false;
}

// Read afresh each time, so a loop that polls it sees the change; without a companion it never
// turns true.
bool FclRestore::IsStopMsgSent()
{
    return unixCompanion ? unixCompanion->IsStopMsgSent() : false;
}

bool FclRestore::IsSyncRestore()
{
    return unixCompanion ? unixCompanion->IsSyncRestore() : false;
}

// The pointer is borrowed: the mapper is held through the shared_ptr made in SetSyncPathMapper. Do
// not delete it, and fetch it again after a new mapper has been set.
CSyncRestorePathMapper* FclRestore::GetSyncPathMapper()
{
    return unixCompanion ? unixCompanion->GetSyncPathMapper() : nullptr;
}

// Takes a mapper created with new that nobody else owns. Passing back the pointer from
// GetSyncPathMapper would start a second, independent reference count on the same object and
// delete it twice.
void FclRestore::SetSyncPathMapper(CSyncRestorePathMapper* mapper)
{
    // The companion owns the mapper from here on; without one it is released at once.
    std::shared_ptr<CSyncRestorePathMapper> owned(mapper);
    if (unixCompanion)
        unixCompanion->SetSyncPathMapper(std::move(owned));
}

// A plain pointer that carries no ownership; test it for null, the answer without a companion.
FileShareAutoMountManager* FclRestore::GetAutoMountManager()
{
    return unixCompanion ? unixCompanion->GetAutoMountManager() : nullptr;
}

// Returned as a shared_ptr, so the database object stays alive for as long as the caller holds the
// result, even if the companion lets go of it.
std::shared_ptr<IDBBackup> FclRestore::GetSolrIndexDB()
{
    return unixCompanion ? unixCompanion->GetSolrIndexDB() : nullptr;
}

bool FclRestore::IsSolrDBRestore()
{
    return unixCompanion ? unixCompanion->IsSolrDBRestore() : false;
}

bool FclRestore::IsDestinationGluster()
{
    return unixCompanion ? unixCompanion->IsDestinationGluster() : false;
}

bool FclRestore::IsIphotoFileRestore()
{
    return unixCompanion ? unixCompanion->IsIphotoFileRestore() : false;
}

// Without a companion nothing is counted, and getRestorePathParameterIndex keeps answering 0.
void FclRestore::incrementRestorePathIndex()
{
    if (unixCompanion)
        unixCompanion->incrementRestorePathIndex();
}

// Without a companion the value is lost and getIsProxyHeaderEntry goes on answering false, even
// right after a call with true.
void FclRestore::setIsProxyHeaderEntry(bool value)
{
    if (unixCompanion)
        unixCompanion->setIsProxyHeaderEntry(value);
}

// The cast checks nothing, so the caller must pass a number that is a valid _StubType value.
void FclRestore::SetSourceStubType(int type)
{
    if (unixCompanion)
        unixCompanion->SetSourceStubType(static_cast<_StubType>(type));
}

void FclRestore::SetSkipAddtoRestoreStatus(bool value)
{
    if (unixCompanion)
        unixCompanion->SetSkipAddtoRestoreStatus(value);
}

void FclRestore::SetLiveSyncRestore(bool value)
{
    if (unixCompanion)
        unixCompanion->SetLiveSyncRestore(value);
}

void FclRestore::SetAutoScaleIndexRestore(bool value)
{
    if (unixCompanion)
        unixCompanion->SetAutoScaleIndexRestore(value);
}

void FclRestore::SetIphotoPreviousImagePath(const std::string& path)
{
    if (unixCompanion)
        unixCompanion->SetIphotoPreviousImagePath(path);
}

// Hands out a reference rather than a copy, so what the caller adds or removes goes into the
// referenced list. There is no empty list to fall back on: the companion must exist, and the
// reference must not outlive it.
std::vector<std::string>& FclRestore::getDBPathRestoreList()
{
    return unixCompanion->getDBPathRestoreList();
}

// The reference is to the shared_ptr, so assigning to it replaces the handler for everyone who
// reads it there. Copy the shared_ptr to keep the current handler alive.
std::shared_ptr<CRestoreTimestampHandler>& FclRestore::GetRestoreTimestampHandler()
{
    return unixCompanion->GetRestoreTsHandler();
}
