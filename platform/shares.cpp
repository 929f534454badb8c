#include "platform/shares.h"

#include "platform/settings.h"

namespace {
CYvError notAvailable(const FXCodeLocation& where)
{
    return FXErrorUtil::ErrorWin32(where, FXErrorUtil::kWin32FunctionFailed, "share auto-mount is not available");
}
}  // namespace

std::string FileShareAutoMount::getMountFolder()
{
    std::string folder = FsrPlatformSetting("AutoMountFolder");
    if (!folder.empty())
        return folder;
    std::string temp = FsrPlatformSetting("TempDir", "/tmp");
    if (!temp.empty() && temp.back() == '/')
        temp.pop_back();
    return temp + "/automount";
}

CYvError FileShareAutoMount::convertMountToScanFormat(const std::string&, std::string&, std::string&, bool&)
{
    return FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32NotFound, "the path names no share");
}

FileShareAutoMountManager::FileShareAutoMountManager(uint32_t backupDomain, uint64_t applicationNumber, int64_t jobId,
                                                     const std::string& mountFolder, const std::string& mountOptions)
    : backupDomain_(backupDomain),
      applicationNumber_(applicationNumber),
      jobId_(jobId),
      mountFolder_(mountFolder),
      options_(mountOptions)
{
    (void)backupDomain_;
    (void)applicationNumber_;
    (void)jobId_;
}

CYvError FileShareAutoMountManager::mountPath(int, const std::string&)
{
    return notAvailable(FX_LOCATION);
}
CYvError FileShareAutoMountManager::unmountPath(int, const std::string&)
{
    return notAvailable(FX_LOCATION);
}

CYvError FileShareAutoMountManager::getMountedShareFromPath(std::string&, std::string&, const std::string&)
{
    return notAvailable(FX_LOCATION);
}

CYvError FileShareAutoMountManager::translatePath(std::string&, const std::string&)
{
    return notAvailable(FX_LOCATION);
}

CYvError FileShareAutoMountManager::unTranslatePath(std::string&, const std::string&)
{
    return notAvailable(FX_LOCATION);
}
