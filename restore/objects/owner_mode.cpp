// Owner and mode of an item, right after it was created or opened. The owner comes first: a
// chown clears the set-user-id and set-group-id bits, so the mode is applied after it.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <chrono>
#include <new>
#include <thread>

#include "platform/events.h"
#include "platform/fileutil.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "restore/controller/restore_user.h"
#include "restore/factory/factory.h"
#include "restore/objects/item_errors.h"
#include "restore/objects/process_state.h"
#include "restore/objects/restore_job.h"
#include "restore/objects/unix_object.h"

namespace {

constexpr mode_t kSetIdBits = 06000;

void readSettingsOnce()
{
    FsObjectProcessState& state = fsObjectProcessState();
    if (!state.checkRegistry)
        return;
    state.checkRegistry = false;
    WQPlatformInfo info;
    uint64_t value = 0;
    if (info.getNumber("FileSystemAgent", "ignoreChownErrors", &value)) {
        if (value == 1) {
            state.ignoreEINVAL = true;
            FSR_LOG(0, "Registry set to %s", "ignore EINVAL errors.");
        } else if (value == 2 && !g_impersonated) {
            state.ignoreAnyChownErrors = true;
            FSR_LOG(0, "Registry set to %s", "ignore chown errors.");
        }
    }
    value = 1;
    if (info.getNumber("FileSystemAgent", "RestoreUserGroupForSync", &value))
        FSR_LOG(0, "Additional Setting [%s]/[%s]=[%lu] is set", "FileSystemAgent", "RestoreUserGroupForSync",
                static_cast<unsigned long>(value));
    state.bUseSyncItemUserGroup = value == 1;
    value = 0;
    if (info.getNumber("FileSystemAgent", "nIbrixEnabled", &value) && value != 0) {
        state.ibrixEnabled = true;
        FSR_LOG(0, "IBRIX restore enabled.");
    }
    if (g_impersonated) {
        value = 0;
        if (info.getNumber("FileSystemAgent", "nRestoreOnlyUserData", &value) && value != 0) {
            state.restoreOnlyUserData = true;
            FSR_LOG(0, "registry is set to restore only user data");
        }
        const long max = sysconf(_SC_NGROUPS_MAX);
        try {
            state.gid_list.assign(static_cast<size_t>(max > 0 ? max : NGROUPS_MAX) + 1, 0);
            const int n = getgroups(static_cast<int>(state.gid_list.size()), state.gid_list.data());
            state.gid_list.resize(n > 0 ? static_cast<size_t>(n) : 0);
            state.groupListAllocated = true;
            FSR_LOG(4, "no. of groups user is part of [%d]", n);
        } catch (const std::bad_alloc&) {
            FSR_LOG(-1, "error allocating memory for group list, impersonate based on group permissions will not be "
                        "honoured");
        }
    }
}

}  // namespace

int FsRestoreUnixObject::postOpenObject(IMPERSONATION_FLAG flag)
{
    if (!_postOpenObject(descriptor_, _filename, flag))
        return 0;
    if (isFromHFS != 0 && !skipAppleForks_ && _rsrchandle >= 0) {
        if (!_postOpenObject(_rsrchandle, rsrcPath_, flag))
            return 0;
    }
    // The Lustre destination check belongs to the factory; without it the item is not on Lustre.
    onLustre_ = false;
    return 1;
}

bool FsRestoreUnixObject::ownerAlreadySet(int descriptor, const std::string& path, uint64_t uid, uint64_t gid)
{
    // Only a file the open has just made: its owner is what the create gave it, and there is no
    // set-id bit or capability yet that the change of owner would have cleared. The change would
    // alter nothing, yet cost a system call and a journalled inode update.
    if (!createdByOpen_ || descriptor != descriptor_ || path != _filename || IsItemExtent())
        return false;
    struct stat st {};
    return ops_->fstat(descriptor, &st) == 0 && static_cast<uint64_t>(st.st_uid) == uid &&
           static_cast<uint64_t>(st.st_gid) == gid;
}

int FsRestoreUnixObject::_postOpenObject(int descriptor, const std::string& path, IMPERSONATION_FLAG flag)
{
    readSettingsOnce();
    FsObjectProcessState& state = fsObjectProcessState();
    FSR_LOG(3, "_postOpenObject _dontRestore:%d _dontRestoreStubWithGUID:%d StubWithNoData=%d impersonate %d",
            _dontRestore, static_cast<int>(_dontRestoreStubWithGUID), static_cast<int>(stubWithNoData_),
            static_cast<int>(flag));

    const uint64_t options = factory_ != nullptr ? factory_->getOptions() : 0;
    if (_hardLink || (options & RESTORE_OPT_DMR_TRIGGERED) != 0)
        return 1;
    if (_dontRestore && !_dontRestoreStubWithGUID)
        return 1;

    if (IsItemExtent() && openSpecialFile_ != 1) {
        if (!seekToExtentOffset()) {
            FSR_LOG(-1, "Failed to seek to file offset=%llu file=%s",
                    static_cast<unsigned long long>(extentFileOffset_), path.c_str());
            return 0;
        }
    }

    mode_t mode = static_cast<mode_t>(mode_ & ~0xF000u);
    if (_preventStickyBeforeWrite)
        mode &= ~static_cast<mode_t>(0x0E00);
    if (state.ibrixEnabled)
        deferredMode_ = true;
    if (deferredMode_)
        mode = (mode & ~static_cast<mode_t>(0777)) | 0600;

    uint64_t uid = _uid;
    uint64_t gid = _gid;
    if (factory_ != nullptr) {
        if (factory_->IsSyncRestore() && state.bUseSyncItemUserGroup) {
            UserGroupID ids;
            factory_->GetCurrentUserAndGroup(&ids);
            uid = ids.uid;
            gid = ids.gid;
        }
        if (factory_->IsLanyxSyncRestore() || factory_->IsLanyxRestore()) {
            unsigned long long u = uid, g = gid;
            factory_->GetRestoreDestinationUIDGID(u, g);
            uid = u;
            gid = g;
        }
        if (factory_->ShouldResetOwnershipForLaptop()) {
            if (options & RESTORE_OPT_OUT_OF_PLACE) {
                unsigned long long u = uid, g = gid;
                factory_->GetRestoreDestinationUIDGID(u, g);
                uid = u;
                gid = g;
            } else if (FsRestoreJob* owner = job()) {
                std::string parent = _filename;
                TrimRightSegment(parent, "/");
                owner->PickUIDGIDFromDestDir(parent.empty() ? std::string("/") : parent, uid, gid);
            }
        }
    }

    bool readable = false;
    if (g_impersonated) {
        if (static_cast<uint64_t>(uPwd.pw_uid) == uid) {
            if (state.restoreOnlyUserData && (mode & 0400) == 0) {
                FSR_LOG(4, "user [%lld] is the owner but has no read permission ", static_cast<long long>(uid));
                setErrCode(FCL_ERR_NO_READ_PERMISSION);
                return 0;
            }
            readable = true;
        } else if ((mode & 0004) != 0 && !state.restoreOnlyUserData) {
            FSR_LOG(4, "read is allowed for others, ignoring all errors");
            readable = true;
        } else if ((mode & 0040) != 0) {
            FSR_LOG(4, "read is allowed for group, checking if user is part of group");
            if (static_cast<uint64_t>(uPwd.pw_gid) == gid) {
                FSR_LOG(4, "read is allowed for group, ignoring all errors");
                readable = true;
            } else if (state.groupListAllocated) {
                for (gid_t g : state.gid_list) {
                    if (static_cast<uint64_t>(g) == gid) {
                        FSR_LOG(4, "user is part of group where read is allowed, ignoring all errors");
                        readable = true;
                        break;
                    }
                }
            }
        }
        if (!readable && !isDirectory()) {
            FSR_LOG(4, "user has no read permission [0%o] ", static_cast<unsigned>(mode));
            setErrCode(FCL_ERR_NO_READ_PERMISSION);
            return 0;
        }
        if (flag == IMPERSONATION_AS_STARTUP_USER) {
            if (setgid(gid_orig) != 0 || setuid(uid_orig) != 0)
                FSR_LOG(-1, "error [%d] impersonating to root user", errno);
        }
    }

    FSR_LOG(3, "%s uid=%u gid=%u mode=0x%X", path.c_str(), static_cast<unsigned>(uid), static_cast<unsigned>(gid),
            mode_);

    int result = 1;
    bool ownerOk = false;
    const bool isLink = (mode_ & 0xF000u) == 0xA000u;
    // Without the backed-up owner a set-id bit would hand the owner's rights to foreign content.
    auto applicableMode = [&]() {
        if (ownerOk || (mode & kSetIdBits) == 0)
            return mode;
        FSR_LOG(0, "Owner of [%s] not set: set-user-id and set-group-id bits not applied", path.c_str());
        return static_cast<mode_t>(mode & ~kSetIdBits);
    };

    if (descriptor == -1) {
        if (_DebugAppleDouble == 1)
            FSR_LOG(0, "lchown %s %u %u mode 0x%X", path.c_str(), static_cast<unsigned>(uid),
                    static_cast<unsigned>(gid), mode_);
        int rc;
        if (state.nochown) {
            rc = ChownFile(path, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
        } else {
            rc = lChownFile(path, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
            if (rc != 0 && errno == ENOSYS) {
                state.nochown = 1;
                rc = ChownFile(path, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
            }
        }
        ownerOk = rc == 0;
        bool tolerated = rc == 0;
        const int err = errno;
        if (!tolerated) {
            if (state.ignoreEINVAL && err == EINVAL) {
                FSR_LOG(0, "chown failed (EINVAL) when called with _uid:%llX _gid:%llX",
                        static_cast<unsigned long long>(uid), static_cast<unsigned long long>(gid));
                tolerated = true;
            } else if (state.ignoreAnyChownErrors || readable) {
                FSR_LOG(0, "chown failed (%d) when called with _uid:%llX _gid:%llX", err,
                        static_cast<unsigned long long>(uid), static_cast<unsigned long long>(gid));
                tolerated = true;
            } else if (err == ENOENT && _dontRestoreStubWithGUID) {
                FSR_LOG(4, "chown() error ENOENT ignored");
                tolerated = true;
            }
        }
        if (g_impersonated && flag == IMPERSONATION_EXISTING_ITEM) {
            if (!tolerated) {
                FSR_LOG(4, " Returning form _postOpenObject [%d] while chown [%s] (uid %lu, gid %lu)", err,
                        path.c_str(), static_cast<unsigned long>(uid), static_cast<unsigned long>(gid));
                return 0;
            }
            FSR_LOG(4, " Returning form _postOpenObject without chmod file %s", path.c_str());
            return result;
        }
        if (!tolerated) {
            FSR_LOG(-1, "Error [%d] while chown [%s] (uid %lu, gid %lu)", err, path.c_str(),
                    static_cast<unsigned long>(uid), static_cast<unsigned long>(gid));
            setErrCode(FCL_ERR_ATTRIBUTE);
            result = 0;
            while (access("/tmp/longpath.sleep", F_OK) == 0) {
                FSR_LOG(0, "Failed Attach Debugger.");
                std::this_thread::sleep_for(std::chrono::seconds(2));
            }
        }
        const mode_t applied = applicableMode();
        int mrc = lChmodFile(path, applied);
        if (mrc != 0 && errno == ENOSYS) {
            if (isLink)
                mrc = 0;
            else
                mrc = ChmodFile(path, applied);
        }
        if (mrc != 0) {
            const int merr = errno;
            if (merr == ENOENT && _dontRestoreStubWithGUID) {
                FSR_LOG(4, "chmod() error ENOENT ignored");
            } else if (!readable) {
                FSR_LOG(-1, "Error [%d] while chmod [%s] (mode %lu)", merr, path.c_str(),
                        static_cast<unsigned long>(mode_));
                setErrCode(FCL_ERR_ATTRIBUTE);
                result = 0;
            }
        }
    } else {
        if (_DebugAppleDouble == 1)
            FSR_LOG(0, "chown %s %u %u mode 0x%X", path.c_str(), static_cast<unsigned>(uid),
                    static_cast<unsigned>(gid), mode_);
        const int rc = ownerAlreadySet(descriptor, path, uid, gid)
                           ? 0
                           : FChownFile(descriptor, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
        ownerOk = rc == 0;
        if (rc != 0) {
            const int err = errno;
            if (state.ignoreEINVAL && err == EINVAL) {
                FSR_LOG(0, "fchown failed (EINVAL) when called with _uid:%llX _gid:%llX",
                        static_cast<unsigned long long>(uid), static_cast<unsigned long long>(gid));
            } else if (state.ignoreAnyChownErrors || readable) {
                FSR_LOG(0, "fchown failed (%d) when called with _uid:%llX _gid:%llX", err,
                        static_cast<unsigned long long>(uid), static_cast<unsigned long long>(gid));
            } else {
                FSR_LOG(0, "Error [%d] while fchown [%s] (uid %lu, gid %lu)", err, path.c_str(),
                        static_cast<unsigned long>(uid), static_cast<unsigned long>(gid));
                setErrCode(FCL_ERR_ATTRIBUTE);
                result = 0;
            }
        }
        if (FChmodFile(descriptor, applicableMode()) != 0 && !readable) {
            FSR_LOG(0, "Error [%d] while fchmod [%s] (mode %lu)", errno, path.c_str(),
                    static_cast<unsigned long>(mode_));
            setErrCode(FCL_ERR_ATTRIBUTE);
            result = 0;
        }
    }
    if (path == _filename)
        ownerSet_ = ownerOk;

    if (g_impersonated && flag == IMPERSONATION_AS_STARTUP_USER) {
        if (setregid(gid_orig, uPwd.pw_gid) != 0 || setreuid(uid_orig, uPwd.pw_uid) != 0) {
            const int err = errno;
            FSR_LOG(-1, "error [%d] impersonating with user [%s] uid [%d] gid [%d]", err, uName.c_str(),
                    static_cast<int>(uPwd.pw_uid), static_cast<int>(uPwd.pw_gid));
            if (event_) {
                *event_ << err;
                event_->MajorEvent(FCL_ERR_IMPERSONATION);
            }
            setErrCode(FCL_ERR_IMPERSONATION);
            result = 0;
        }
    }
    return result;
}
