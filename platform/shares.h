// Share auto-mount. The product's mounter is not present: no path names a share, nothing is
// translated and mounting answers "not available".
#pragma once

#include <cstdint>
#include <string>

#include "platform/errors.h"

class FileShareAutoMount {
public:
    // The local folder for mounts: "Platform"/"AutoMountFolder", else <TempDir>/automount.
    static std::string getMountFolder();
    // Error: the path names no share (always, here).
    static CYvError convertMountToScanFormat(const std::string& path, std::string& scanPath, std::string& otherPath,
                                             bool& flag);
};

class FileShareAutoMountManager {
public:
    FileShareAutoMountManager(uint32_t backupDomain, uint64_t applicationNumber, int64_t jobId,
                              const std::string& mountFolder, const std::string& mountOptions = "");
    virtual ~FileShareAutoMountManager() = default;

    virtual CYvError mountPath(int volumeType, const std::string& path);
    virtual CYvError unmountPath(int volumeType, const std::string& path);
    virtual CYvError getMountedShareFromPath(std::string& share, std::string& location, const std::string& path);
    // An error means no translation.
    virtual CYvError translatePath(std::string& out, const std::string& in);
    // An error means the path is not a translated one.
    virtual CYvError unTranslatePath(std::string& out, const std::string& in);

    void SetAutoMountOptions(const std::string& options) { options_ = options; }
    const std::string& GetAutoMountOptions() const { return options_; }
    const std::string& GetMountFolder() const { return mountFolder_; }

private:
    uint32_t backupDomain_;
    uint64_t applicationNumber_;
    int64_t jobId_;
    std::string mountFolder_;
    std::string options_;
};
