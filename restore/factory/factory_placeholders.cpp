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

void FsRestoreUnixObjectsFactory::translatePathname(std::string&, const std::string&, RZFileHeader*, unsigned short)
{
    FSR_LOG(-1, "Path translation is not available");
    throw ClExceptError(kErrNoDestination);
}

bool FsRestoreUnixObjectsFactory::InsertInToMap()
{
    return !mappingTable_.empty();
}

int FsRestoreUnixObjectsFactory::InitializeForMappedRestores(long long jobId)
{
    return InitializeForMappedRestores(jobId, std::map<u_long, std::string>());
}

int FsRestoreUnixObjectsFactory::InitializeForMappedRestores(long long, const std::map<u_long, std::string>&)
{
    // No mapping file is read yet: nothing is mapped, everything may be restored.
    return 0;
}

void FsRestoreUnixObjectsFactory::convertWindowsPathToUnixPath(const char* path, std::string& out)
{
    if (!windowsPathToUnixPath(path, out, getOptions()))
        throw ClExceptError(0x1700002E);
}

bool FsRestoreUnixObjectsFactory::getMappingPath(std::string&, std::string&)
{
    return false;
}

bool FsRestoreUnixObjectsFactory::preapreFileName(const char* name, std::string& destPath, std::string& physPath,
                                                  RZFileHeader*)
{
    FSR_LOG(-1, "No destination can be computed for [%s]", name ? name : "");
    destPath.clear();
    physPath.clear();
    return false;
}

int FsRestoreUnixObjectsFactory::insertIntoString(char* str, char* insert, int pos)
{
    const size_t len = strlen(str);
    const size_t add = strlen(insert);
    if (pos < 0 || static_cast<size_t>(pos) > len)
        return 1;
    memmove(str + pos + add, str + pos, len - pos + 1);
    memcpy(str + pos, insert, add);
    return 1;
}

bool FsRestoreUnixObjectsFactory::isWindowsCrossRestore(int)
{
    return false;
}

bool FsRestoreUnixObjectsFactory::isNovellCrossRestore(int platform)
{
    return (platform >= 8 && platform <= 13) || platform == 31 || platform == 32 || platform == 41 ||
           platform == 99;
}

void FsRestoreUnixObjectsFactory::convertWindowsSourcePaths()
{
}

bool FsRestoreUnixObjectsFactory::windowsPathToUnixPath(const char* path, std::string& out, u_long)
{
    out = path ? path : "";
    return true;
}

int FsRestoreUnixObjectsFactory::cmpFunc(const void*, const void*)
{
    return -1;
}

int FsRestoreUnixObjectsFactory::cmpFuncCase(const void*, const void*)
{
    return -1;
}

std::string FsRestoreUnixObjectsFactory::getBasename(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(slash + 1);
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

// ---- Companion path helpers ----

int FclRestoreUNIX::TranslatePath(FsRestoreObjectsFactory* f, const std::string& hdrPath, bool isDir, std::string& out)
{
    const int mapped = ComputeMappedPath(f, hdrPath, out);
    if (mapped != -1)
        return mapped;
    return ComputeRestorePath(f, hdrPath, isDir, out);
}

int FclRestoreUNIX::ComputeMappedPath(FsRestoreObjectsFactory* f, const std::string&, std::string&)
{
    if (f == nullptr)
        return kErrNoDestination;
    return -1;
}

int FclRestoreUNIX::ComputeRestorePath(FsRestoreObjectsFactory* f, const std::string&, bool, std::string&)
{
    if (f == nullptr)
        return kErrNoDestination;
    FSR_LOG(-1, "Path translation is not available");
    return kErrNoDestination;
}
