/*
 * Passes the restore objects' questions and requests on to the controller behind owner_. Answers
 * come from its methods or fields at the moment of the call and nothing is cached here, so two
 * calls can differ once a parameters message has changed the controller. A few methods adapt the
 * result: flags become bool, and a missing part or an error becomes null, 0 or false.
 */
#include "restore/controller/objects_job.h"

#include "platform/shares.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/unix/companion.h"

int64_t FclObjectsJob::getJobID() const
{
    return owner_.getJobID();
}

uint64_t FclObjectsJob::getAppType()
{
    return owner_.getAppType();
}

bool FclObjectsJob::GetSiloJobFlag()
{
    return owner_.GetSiloJobFlag();
}

bool FclObjectsJob::isRunningOnPersonalWorstationClient() const
{
    return owner_.isRunningOnPersonalWorstationClient();
}

const char* FclObjectsJob::sourceMachineName() const
{
    // Null stands for both missing init data and an unset name. The pointer is handed on without a
    // copy, so it must not outlive the init data.
    const FSRInitData* init = owner_.getInitData();
    return init != nullptr ? init->srcMachineName : nullptr;
}

std::string FclObjectsJob::getDestPath()
{
    return owner_.getDestPath();
}

FclRestoreUNIX* FclObjectsJob::companion() const
{
    return owner_.unixCompanion;
}

bool FclObjectsJob::IsLustreCopyToolEnabled()
{
    return owner_.IsLustreCopyToolEnabled();
}

bool FclObjectsJob::IsDestinationGluster()
{
    return owner_.IsDestinationGluster();
}

bool FclObjectsJob::usesStorageContext() const
{
    return owner_.useHsmContext;
}

RZHSMLowLevelCtx* FclObjectsJob::storageContext() const
{
    return owner_.hsmContext;
}

// Null when no object was made for the destination, for instance when the host has no storage
// management, so callers must test it.
RZHSMLowLevel* FclObjectsJob::storageFile() const
{
    return owner_.destDmrObject;
}

bool FclObjectsJob::isStubRestoreSupported(const std::string& path)
{
    return owner_.isStubRestoreSupported(path);
}

void FclObjectsJob::PickUIDGIDFromDestDir(const std::string& dir, uint64_t& uid, uint64_t& gid)
{
    owner_.PickUIDGIDFromDestDir(dir, uid, gid);
}

bool FclObjectsJob::isCrossMachineRestore() const
{
    return owner_.crossMachineRestore;
}

void FclObjectsJob::GetRestoreDestinationUIDGID(uint64_t& uid, uint64_t& gid)
{
    owner_.GetRestoreDestinationUIDGID(uid, gid);
}

void FclObjectsJob::GetUIDGIDForDestDir(const std::string& dir, uint64_t& uid, uint64_t& gid)
{
    owner_.GetUIDGIDForDestDir(dir, uid, gid);
}

bool FclObjectsJob::restoresDataIntoDevices() const
{
    // Zero here also makes setArchiveCompatibility ask the archive to send no raw device data.
    return owner_.restoreDataInRawDev != 0;
}

bool FclObjectsJob::rawDeviceFound() const
{
    return owner_.rawDeviceFound != 0;
}

void FclObjectsJob::reportPartialSuccess()
{
    owner_.reportPartialSuccess();
}

bool FclObjectsJob::IsTimestampRestoreEnabled()
{
    return owner_.IsTimestampRestoreEnabled();
}

bool FclObjectsJob::isDistributedRestore()
{
    return owner_.isDistributedRestore();
}

bool FclObjectsJob::IsDistributedTimestampRestore()
{
    return owner_.IsDistributedTimestampRestore();
}

int64_t FclObjectsJob::GetMultiNodeTaskId()
{
    // Without a companion the task id is 0, so a caller can't tell that case from a companion that
    // returns 0.
    return owner_.unixCompanion ? owner_.unixCompanion->GetMultiNodeTaskId() : 0;
}

CRestoreTimestampHandler* FclObjectsJob::InitializeRestoreTimestampHandler()
{
    // The handler is fetched after its initialization has succeeded; a failure gives null. The
    // result is a bare pointer that carries no ownership, so the caller must not delete it.
    if (!owner_.InitializeRestoreTimestampHandler())
        return nullptr;
    return owner_.GetRestoreTimestampHandler().get();
}

bool FclObjectsJob::unTranslatePath(const std::string& local, std::string& share)
{
    FileShareAutoMountManager* manager = owner_.GetAutoMountManager();
    // The manager takes the output first, the reverse of this method's order. False means either
    // no manager or a failed translation, so share is meaningful when true is returned.
    return manager != nullptr && !manager->unTranslatePath(share, local).IsError();
}

void FclObjectsJob::SetSkipAddtoRestoreStatus(bool value)
{
    // Read by every item record, also by the item workers', under the results lock.
    auto_lock hold = owner_.lockResults();
    // The lock is held until the function returns, which covers this write.
    owner_.SetSkipAddtoRestoreStatus(value);
}
