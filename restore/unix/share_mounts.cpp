// Share auto-mount of the companion: which shares the job mounts (its source paths, or its
// destination), the mounts when the parameters and the last source path arrive, and the unmounts
// at the end of the job. The mounting itself is the manager's (platform/shares.h).
//
// The job's mount options may hold credentials: they reach the manager only, never a log line.
#include <new>
#include <string>

#include "platform/error_codes.h"
#include "platform/events.h"
#include "platform/jobcontrol.h"
#include "platform/log.h"
#include "platform/shares.h"
#include "restore/controller/fclrestore.h"
#include "restore/factory/option_bits.h"
#include "restore/unix/companion.h"

namespace {

// The location comes in as a parameter so that the error names the method that found no manager,
// not this helper.
CYvError noManager(const FXCodeLocation& where)
{
    return FXErrorUtil::ErrorWin32(where, FXErrorUtil::kWin32FunctionFailed,
                                   "AutoMount Manager has not been instantiated");
}

// "C:" alone, or "C:\" followed by anything.
bool isWindowsDrive(const char* d)
{
    // The tests run left to right and stop at the first mismatch, so an empty or one-character
    // string is never read past its terminating zero.
    const bool letter = (d[0] >= 'A' && d[0] <= 'Z') || (d[0] >= 'a' && d[0] <= 'z');
    return letter && d[1] == ':' && (d[2] == '\0' || d[2] == '\\');
}

// Adds `note` to the error and logs it.
CYvError& noted(CYvError& error, const FXCodeLocation& where, const std::string& note)
{
    error.Push(where, "%s", note.c_str());
    FSR_LOG(-1, "%s: %s", note.c_str(), error.AsString(2).c_str());
    return error;
}

}  // namespace

// Decides whether the destination needs a mount. It does only for an out-of-place restore with a
// non-empty destination that is not a Windows drive and that converts to scan format. The later
// mount and unmount steps read the flag set here.
void FclRestoreUNIX::SetAutoMountDestShare(const FSRSetParams* params)
{
    // Cleared first, so that each early return leaves the flag false even if an earlier call had
    // set it.
    m_bAutoMountDestShare = false;
    if (!params || !(params->restoreOptions & RESTORE_OPT_OUT_OF_PLACE) || !params->destDir || !*params->destDir ||
        isWindowsDrive(params->destDir))
        return;
    // The conversion serves only as a test here. Its results are dropped, and MountDestPath and
    // UnmountDestPath convert the path again when they need it.
    std::string scanPath, sharePath;
    bool windowsForm = false;
    m_bAutoMountDestShare =
        !FileShareAutoMount::convertMountToScanFormat(params->destDir, scanPath, sharePath, windowsForm).IsError();
}

// Has to run before MountShares or UnmountShares when either auto-mount flag is set, since those
// return an error without a manager. `m_autoMountOptions` must already hold its value, because it
// is handed over in the constructor call.
CYvError FclRestoreUNIX::CreateAutoMountMgr(uint32_t backupDomain, uint64_t applicationNumber, int64_t jobId,
                                            const std::string& mountFolder)
{
    auto* manager = new (std::nothrow)
        FileShareAutoMountManager(backupDomain, applicationNumber, jobId, mountFolder, m_autoMountOptions);
    if (!manager)
        return FXErrorUtil::ErrorErrNo(FX_LOCATION, 12,
                                       "Failed to instantiate FileShareAutoMountManager, Memory Error!!!");
    // The companion owns the manager from here on. A manager from an earlier call is destroyed
    // only now, so a failed allocation leaves it in place.
    m_autoMountManager.reset(manager);
    FSR_LOG(
        0,
        "FileShareAutoMountManager Instantiated ulBrolmId %ld ulApplicationNumber %ld llJobId %lld sAutoMountDir [%s] "
        "sAutoMountOptions [%s]",
        static_cast<long>(backupDomain), static_cast<long>(applicationNumber), static_cast<long long>(jobId),
        mountFolder.c_str(), m_autoMountOptions.empty() ? "" : "(not logged)");
    return CYvError::Success();
}

// Mounts one side only: with both flags set, the source paths win and `destination` is not used.
// UnmountShares chooses in the same way, so the flags must not change between the two calls.
CYvError FclRestoreUNIX::MountShares(const FSRSrcPath* paths, uint64_t count, const char* destination,
                                     WQRstJobClient* jobClient)
{
    if (!m_bAutoMountShare && !m_bAutoMountDestShare)
        return CYvError::Success();
    if (!m_autoMountManager)
        return noManager(FX_LOCATION);
    CYvError error = m_bAutoMountShare ? MountSrcPaths(paths, count, jobClient) : MountDestPath(destination);
    if (error.IsError())
        error.Push(FX_LOCATION);
    return error;
}

// Tries every path even after a failure, so that the log names each source that could not be
// mounted, and judges the outcome by the count at the end. No paths at all counts as success.
CYvError FclRestoreUNIX::MountSrcPaths(const FSRSrcPath* paths, uint64_t count, WQRstJobClient* jobClient)
{
    if (!paths || count == 0 || !m_bAutoMountShare)
        return CYvError::Success();
    if (!m_autoMountManager)
        return noManager(FX_LOCATION);
    uint64_t mounted = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const char* path = paths[i].path;
        if (!path)
            continue;
        // A mount error does not end the turn: it is logged and reported, and the lookup below
        // decides whether the path counts as mounted.
        CYvError error = m_autoMountManager->mountPath(0, path);
        if (error.IsError()) {
            FSR_LOG(-1, "Error in mounting the srcPath [%s]. Error=[%s].", path, error.AsString(2).c_str());
            if (jobClient && m_owner && m_owner->event) {
                *m_owner->event << path << error.AsString(1);
                m_owner->event->MajorEvent(FCL_ERR_AUTOMOUNT_SOURCE, 0, 0);
            }
        }
        // A share already mounted (by an earlier job, say) serves as well as one mounted now.
        std::string share, location;
        error = m_autoMountManager->getMountedShareFromPath(share, location, path);
        if (error.IsError()) {
            FSR_LOG(-1, "Successfully Mounted srcPath [%s] but failed to retrieve mounted location. Error=[%s].", path,
                    error.AsString(2).c_str());
            continue;
        }
        FSR_LOG(0, "Successfully Mounted srcPath [%s] using share [%s] to [%s].", path, share.c_str(),
                location.c_str());
        ++mounted;
    }
    // Items of a source whose share is not mounted would land on the local disk below the mount
    // folder: every source must be mounted.
    if (mounted == count)
        return CYvError::Success();
    return FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32FunctionFailed,
                                   "AutoMount Manager failed to mount all source paths");
}

// Unlike the source paths, the destination must pass each step: a failed conversion, mount or
// lookup ends the call with a logged error. The manager is given the scan form of the path, not
// the text the job supplied.
CYvError FclRestoreUNIX::MountDestPath(const char* destination)
{
    if (!m_bAutoMountDestShare || !destination)
        return CYvError::Success();
    if (!m_autoMountManager)
        return noManager(FX_LOCATION);
    std::string scanPath, sharePath;
    bool windowsForm = false;
    CYvError error = FileShareAutoMount::convertMountToScanFormat(destination, scanPath, sharePath, windowsForm);
    if (error.IsError())
        return noted(error, FX_LOCATION,
                     "Error in converting the destDir to scan format [" + std::string(destination) + "]. Error=[" +
                         error.AsString(1) + "].");
    error = m_autoMountManager->mountPath(0, scanPath);
    if (error.IsError())
        return noted(error, FX_LOCATION,
                     "Error in mounting the destDir [" + scanPath + "]. Error=[" + error.AsString(1) + "].");
    std::string share, location;
    // The lookup confirms that the manager knows a location for the path, and supplies the share
    // and location for the log line.
    error = m_autoMountManager->getMountedShareFromPath(share, location, scanPath);
    if (error.IsError())
        return noted(error, FX_LOCATION,
                     "Successfully Mounted destDir [" + std::string(destination) + "][" + scanPath +
                         "] but failed to retrieve mounted location. Error=[" + error.AsString(1) + "].");
    FSR_LOG(0, "Successfully Mounted destDir [%s] using share [%s] to location [%s].", scanPath.c_str(), share.c_str(),
            location.c_str());
    return CYvError::Success();
}

// The counterpart of MountShares. For sources it expects the same path array, while the
// destination is read from the companion itself.
CYvError FclRestoreUNIX::UnmountShares(const FSRSrcPath* paths, uint64_t count)
{
    if (!m_bAutoMountShare && !m_bAutoMountDestShare)
        return CYvError::Success();
    if (!m_autoMountManager)
        return noManager(FX_LOCATION);
    CYvError error = m_bAutoMountShare ? UnmountSrcPaths(paths, count) : UnmountDestPath();
    if (error.IsError())
        error.Push(FX_LOCATION);
    return error;
}

// One path that fails does not keep the others mounted: the loop goes on and the first error is
// returned at the end. If paths 2 and 4 fail, both are logged and the error of path 2 comes back.
CYvError FclRestoreUNIX::UnmountSrcPaths(const FSRSrcPath* paths, uint64_t count)
{
    if (!m_bAutoMountShare)
        return CYvError::Success();
    if (!m_autoMountManager)
        return noManager(FX_LOCATION);
    CYvError first;
    // A null array makes the loop end at once, whatever `count` says, and no error is returned.
    for (uint64_t i = 0; paths && i < count; ++i) {
        const char* path = paths[i].path;
        if (!path)
            continue;
        FSR_LOG(0, "Unmounting [%s]", path);
        CYvError error = m_autoMountManager->unmountPath(0, path);
        if (!error.IsError())
            continue;
        FSR_LOG(-1, "Could not unmount the srcPath [%s], may already be unmounted. Error=[%s].", path,
                error.AsString(2).c_str());
        if (!first.IsError())
            first = error;
    }
    return first;
}

CYvError FclRestoreUNIX::UnmountDestPath()
{
    if (!m_bAutoMountDestShare)
        return CYvError::Success();
    if (!m_autoMountManager)
        return noManager(FX_LOCATION);
    // The destination is converted again to get the scan path that the manager was given at mount
    // time, so this must be the same destination that MountDestPath received.
    const std::string& destination = GetDestDirOrig();
    std::string scanPath, sharePath;
    bool windowsForm = false;
    CYvError error = FileShareAutoMount::convertMountToScanFormat(destination, scanPath, sharePath, windowsForm);
    if (error.IsError())
        return noted(
            error, FX_LOCATION,
            "Error in converting the destDir to scan format [" + destination + "]. Error=[" + error.AsString(1) + "].");
    std::string share, location;
    // Looked up before unmounting, while the share and location can still be had for the final log
    // line. If the lookup fails, the method returns without trying to unmount.
    error = m_autoMountManager->getMountedShareFromPath(share, location, scanPath);
    if (error.IsError())
        return noted(error, FX_LOCATION,
                     "Trying to Unmount destDir [" + destination + "][" + scanPath +
                         "] but failed to retrieve mounted location. Error=[" + error.AsString(1) + "].");
    error = m_autoMountManager->unmountPath(0, scanPath);
    if (error.IsError())
        return noted(error, FX_LOCATION,
                     "Error in unmounting the destDir [" + scanPath + "]. Error=[" + error.AsString(1) + "].");
    FSR_LOG(0, "Successfully Unmounted destDir [%s] using share [%s] from location [%s].", scanPath.c_str(),
            share.c_str(), location.c_str());
    return CYvError::Success();
}
