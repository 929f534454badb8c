// Operations of the Unix factory and of the companion's path helpers that the object choice, the
// path translation and the item destination provide. Until they are in place each answers as
// "not available": the item fails with a clear error code instead of being restored wrongly.
#include <cstring>

#include "platform/log.h"
#include "restore/controller/exception.h"
#include "restore/factory/factory.h"
#include "restore/unix/companion.h"

namespace {
// Item error code for an item whose destination cannot be computed.
constexpr int kErrNoDestination = 0x1700002D;
}  // namespace

FsRestoreObject* FsRestoreUnixObjectsFactory::createRestoreObject(RZFileHeader*, u_long version)
{
    setErrCode(0);
    setVersion(version);
    openSpecialFile_ = 0;
    FSR_LOG(-1, "No restore object available for this item");
    throw ClExceptError(kErrNoDestination);
}

bool FsRestoreUnixObjectsFactory::translateSiloPathname(std::string&, const std::string& from)
{
    FSR_LOG(-1, "Silo path translation is not available for [%s]", from.c_str());
    return false;
}

void FsRestoreUnixObjectsFactory::calculateMkdirLevel()
{
}

void FsRestoreUnixObjectsFactory::SetGUIFlagForTsolLLabelCheck()
{
    labelCheckNotEnforced_ = false;
}

long long FsRestoreUnixObjectsFactory::writeToDataHandler(const int&, void**, long long&)
{
    return 0;
}

int FsRestoreUnixObjectsFactory::finalizeData(const int&, void**, long long&)
{
    return 0;
}

bool FsRestoreUnixObjectsFactory::finalizeFile(bool ok)
{
    return ok;
}

bool FsRestoreUnixObjectsFactory::IsSyncRestore()
{
    return false;
}

bool FsRestoreUnixObjectsFactory::IsLanyxRestore()
{
    return false;
}

bool FsRestoreUnixObjectsFactory::IsLanyxSyncRestore()
{
    return false;
}

bool FsRestoreUnixObjectsFactory::IsHadoopRestore()
{
    return false;
}

void FsRestoreUnixObjectsFactory::GetRestoreDestinationUIDGID(unsigned long long&, unsigned long long&)
{
}

bool FsRestoreUnixObjectsFactory::ShouldPreserveModifiedFilesForSync()
{
    return false;
}

uint64_t FsRestoreUnixObjectsFactory::GetLastSyncBackupTime()
{
    return 65535;
}

void FsRestoreUnixObjectsFactory::GetCurrentUserAndGroup(UserGroupID* out)
{
    if (out) {
        out->uid = 0;
        out->gid = 0;
    }
}

bool FsRestoreUnixObjectsFactory::ShouldResetOwnershipForLaptop()
{
    return false;
}

