#include "restore/controller/objects_job.h"

#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"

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
