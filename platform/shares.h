// Share auto-mount.
//
// A share is named "//server/share[/path]", or "\\server\share[\path]" as Windows writes it; its
// scan format is the first form. A share is mounted at <mount folder>/<server>/<share> by the
// site's mount program ("Platform"/"AutoMountProgram"; without that setting mounting answers
// "not available"), started from an argument vector, never through a shell:
//
//     <program> -t <type> //server/share <location>
//
// with <type> from "Platform"/"AutoMountType" (default "cifs"). The job's mount options, which may
// hold credentials, are never put on that command line nor logged: they are written to a file of
// mode 0600 in a directory of mode 0700, whose path the program finds in its environment as
// FSR_MOUNT_OPTIONS_FILE; the file is removed once the program has ended. The program's output
// is discarded for the same reason. A program still running after "Platform"/"AutoMountTimeout"
// seconds (default 120) is killed.
//
// The location is made below the mount folder through directories of this user that no one
// else may write, following no symbolic link; it is taken away again with the unmount.
//
// A share counts as mounted only when the mount table ("Platform"/"AutoMountTable", default
// /proc/self/mounts) shows a mount at its location (or, for a share mounted before the job,
// anywhere with the share as its source). The manager unmounts only what it mounted itself
// ("Platform"/"AutoUnmountProgram" <location>, or umount2 without that setting): a share mounted
// before the job stays mounted. Two jobs that use one share at the same time are not counted:
// the one that mounted it unmounts it at its end.
//
// Threads: mounts and unmounts run on one thread at a time (the message thread, then the host
// thread in finalisation); translations may come from any thread. The table of known shares is
// guarded by the manager's lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errors.h"

class FileShareAutoMount {
public:
    // The local folder for mounts: "Platform"/"AutoMountFolder", else <TempDir>/automount.
    static std::string getMountFolder();
    // Success when `path` names a share: `scanPath` is the path in scan format, `sharePath` the
    // share alone ("//server/share") and `windowsForm` whether it was written with backslashes.
    static CYvError convertMountToScanFormat(const std::string& path, std::string& scanPath, std::string& sharePath,
                                             bool& windowsForm);
};

class FileShareAutoMountManager {
public:
    FileShareAutoMountManager(uint32_t backupDomain, uint64_t applicationNumber, int64_t jobId,
                              const std::string& mountFolder, const std::string& mountOptions = "");
    virtual ~FileShareAutoMountManager() = default;

    // Mounts the share holding `path`; success at once when it is known mounted already.
    virtual CYvError mountPath(int volumeType, const std::string& path);
    // Unmounts the share holding `path` when this manager mounted it; success for a share that
    // was mounted before the job (left mounted) and for one already unmounted here.
    virtual CYvError unmountPath(int volumeType, const std::string& path);
    // Success when the share of `path` is mounted: its name and its local location.
    virtual CYvError getMountedShareFromPath(std::string& share, std::string& location, const std::string& path);
    // Share path to local path, for shares this manager knows mounted. An error means no
    // translation (also for a path that would climb out of its share with "..").
    virtual CYvError translatePath(std::string& out, const std::string& in);
    // Local path to share path. An error means the path is not a translated one.
    virtual CYvError unTranslatePath(std::string& out, const std::string& in);

    void SetAutoMountOptions(const std::string& options);
    std::string GetAutoMountOptions() const;
    const std::string& GetMountFolder() const { return mountFolder_; }

private:
    enum class Held { ByThisJob, BeforeTheJob, Released };
    struct Known {
        std::string location;
        Held held;
    };

    std::string defaultLocation(const std::string& server, const std::string& share) const;
    // The location of a mount of `share` in the mount table ("" when none): the one at
    // `location`, else the first whose source is the share.
    std::string mountedLocation(const std::string& share, const std::string& location) const;
    bool isMountedAt(const std::string& location) const;
    CYvError runMount(const std::string& share, const std::string& location);
    CYvError runUnmount(const std::string& location);
    bool knownLocation(const std::string& share, std::string& location) const;

    uint32_t backupDomain_;
    uint64_t applicationNumber_;
    int64_t jobId_;
    std::string mountFolder_;
    std::string mountTable_;  // "Platform"/"AutoMountTable", default /proc/self/mounts
    mutable std::mutex lock_;
    std::string options_;                 // guarded by lock_
    std::map<std::string, Known> known_;  // share -> where it is mounted; guarded by lock_
};

// A child started from an argument vector with `extraEnv` ("NAME=VALUE") added to the current
// environment, its standard streams on /dev/null and no other inherited descriptor. The exit
// status, 128 + signal number when a signal ended it, or -1 with `error` set when the program
// could not be started or did not end within `timeoutSeconds` (it is killed then).
int FsrRunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int timeoutSeconds,
                  std::string& error);
