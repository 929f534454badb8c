// Owner and mode of an item, right after it was created or opened. The owner comes first: a
// chown clears the set-user-id and set-group-id bits, so the mode is applied after it.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>
#include <thread>

#include "platform/error_codes.h"
#include "platform/events.h"
#include "platform/fileutil.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "restore/controller/restore_user.h"
#include "restore/factory/factory.h"
#include "restore/objects/process_state.h"
#include "restore/objects/restore_job.h"
#include "restore/objects/unix_object.h"

namespace {

// Gives an item its owner and permission bits through its open descriptor or, when there is none,
// by path. The wanted mode and owner are worked out first, from the backed-up values, the job and
// process-wide settings; then the owner is changed, then the mode. Each change yields a return
// code with its errno, and separate rules decide whether a failure is tolerated or fails the item.
// A restore running as another user also checks that this user may read the item, and may switch
// the thread's identity around the changes. The functions share the item's fields, so their order
// matters.
constexpr mode_t kSetIdBits = 06000;

// Fills the shared process state on the first call and returns at once on later ones. The flag is
// cleared before anything is read, so a setting that could not be read is not tried again.
void readSettingsOnce()
{
    FsObjectProcessState& state = fsObjectProcessState();
    if (!state.checkRegistry)
        return;
    state.checkRegistry = false;
    WQPlatformInfo info;
    uint64_t value = 0;
    if (info.getNumber("FileSystemAgent", "ignoreChownErrors", &value)) {
        // Value 1 forgives EINVAL alone. Value 2 forgives every chown error, but has no effect
        // when restoring as another user, where the read check decides what may be forgiven.
        if (value == 1) {
            state.ignoreEINVAL = true;
            FSR_LOG(0, "Registry set to %s", "ignore EINVAL errors.");
        } else if (value == 2 && !g_impersonated) {
            state.ignoreAnyChownErrors = true;
            FSR_LOG(0, "Registry set to %s", "ignore chown errors.");
        }
    }
    // The flag is computed whether or not the setting is found, so this preset 1 serves as the
    // default: use of the sync user and group stays on unless another number is read.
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
    // The group list and the user-data switch are needed only for the read check of a restore as
    // another user, so they are left at their defaults otherwise.
    if (g_impersonated) {
        value = 0;
        if (info.getNumber("FileSystemAgent", "nRestoreOnlyUserData", &value) && value != 0) {
            state.restoreOnlyUserData = true;
            FSR_LOG(0, "registry is set to restore only user data");
        }
        const long max = sysconf(_SC_NGROUPS_MAX);
        try {
            // One entry more than the group limit, because getgroups may also report the effective
            // group. With a limit of 65536 the list gets 65537 entries, then shrinks to the number
            // actually returned.
            state.gid_list.assign(static_cast<size_t>(max > 0 ? max : NGROUPS_MAX) + 1, 0);
            const int n = getgroups(static_cast<int>(state.gid_list.size()), state.gid_list.data());
            // getgroups returns -1 on failure; the list then becomes empty and the later search
            // finds no group, leaving only the user's primary group to match.
            state.gid_list.resize(n > 0 ? static_cast<size_t>(n) : 0);
            state.groupListAllocated = true;
            FSR_LOG(4, "no. of groups user is part of [%d]", n);
        } catch (const std::bad_alloc&) {
            FSR_LOG(-1,
                    "error allocating memory for group list, impersonate based on group permissions will not be "
                    "honoured");
        }
    }
}

}  // namespace

// Returns 1 on success and 0 as soon as one part fails. The resource fork of an HFS item is a
// second file with its own descriptor and path, so it goes through the same steps after the main
// file. The Lustre check is reached only when both succeeded.
int FsRestoreUnixObject::postOpenObject(IMPERSONATION_FLAG flag)
{
    if (!_postOpenObject(descriptor_, _filename, flag))
        return 0;
    if (isFromHFS != 0 && !skipAppleForks_ && _rsrchandle >= 0) {
        if (!_postOpenObject(_rsrchandle, rsrcPath_, flag))
            return 0;
    }
    onLustre_ = factory_ != nullptr && factory_->CheckIfDestinationPathIsInLustre(_filename);
    return 1;
}

bool FsRestoreUnixObject::ownerAlreadySet(int descriptor, const std::string& path, uint64_t uid, uint64_t gid)
{
    // Only a file the open has just made: its owner is what the create gave it, and there is no
    // set-id bit or capability yet that the change of owner would have cleared. The change would
    // alter nothing, yet cost a system call and a journalled inode update.
    if (!createdByOpen_ || descriptor != descriptor_ || path != _filename || IsItemExtent())
        return false;
    // If the state cannot be read, the answer is false and the ordinary chown goes ahead.
    struct stat st {};
    if (ops_->fstat(descriptor, &st) != 0)
        return false;
    // The mode is noted even when the owner turns out to differ, because modeAlreadySet needs it
    // after the chown. This is why changeOwner has to run before changeMode on the same
    // descriptor.
    createdModeKnown_ = true;
    createdMode_ = static_cast<mode_t>(st.st_mode & 07777);
    return static_cast<uint64_t>(st.st_uid) == uid && static_cast<uint64_t>(st.st_gid) == gid;
}

bool FsRestoreUnixObject::modeAlreadySet(int descriptor, const std::string& path, mode_t mode)
{
    // Once, right after the create: a change of owner between keeps a mode without set-id bits.
    const bool known = createdModeKnown_;
    // Consumed by the first question, so a later mode change cannot be skipped on an outdated
    // value. For a file created with 0644 that should have 0644 the fchmod is saved; one created
    // with 0600 that should have 0640 still gets it.
    createdModeKnown_ = false;
    return known && createdByOpen_ && descriptor == descriptor_ && path == _filename && !IsItemExtent() &&
           (mode & 07000) == 0 && createdMode_ == mode;
}

// Starts from the backed-up owner and lets each later rule override the earlier ones: the current
// owner for a sync restore, then the Lanyx destination, then the personal workstation rules.
// Without a factory the backed-up owner stands.
FsRestoreUnixObject::OwnerIds FsRestoreUnixObject::ownerOfItem()
{
    const FsObjectProcessState& state = fsObjectProcessState();
    OwnerIds ids{_uid, _gid};
    if (factory_ == nullptr)
        return ids;
    if (factory_->IsSyncRestore() && state.bUseSyncItemUserGroup) {
        UserGroupID current;
        if (factory_->GetCurrentUserAndGroup(&current))
            ids = {current.uid, current.gid};
    }
    if (factory_->IsLanyxSyncRestore() || factory_->IsLanyxRestore()) {
        // The call takes its arguments by reference as unsigned long long, which can be a
        // different type from uint64_t even at equal size, so the values pass through locals of
        // that type.
        unsigned long long u = ids.uid, g = ids.gid;
        factory_->GetRestoreDestinationUIDGID(u, g);
        ids = {u, g};
    }
    FsRestoreJob* owner = job();
    if (owner == nullptr || !factory_->ShouldResetOwnershipForLaptop())
        return ids;
    // A personal workstation: out of place, the destination's owner; in place from another
    // machine, the owner of the top-level destination the item lies below; a mapped item, its
    // parent's. Any other item keeps its backed-up owner.
    if (factory_->getOptions() & RESTORE_OPT_OUT_OF_PLACE) {
        owner->GetRestoreDestinationUIDGID(ids.uid, ids.gid);
        return ids;
    }
    if (owner->isCrossMachineRestore()) {
        // The first destination in list order that contains the item decides. If none does,
        // control falls through to the mapped-item rule below.
        for (const std::string& top : factory_->topLevelDestinations()) {
            // An empty destination stands for the root directory, so the containment test gets "/"
            // instead of an empty path.
            const std::string dir = top.empty() ? std::string("/") : top;
            if (!FsPathAtOrBelow(dir.c_str(), _filename.c_str()))
                continue;
            owner->GetUIDGIDForDestDir(dir, ids.uid, ids.gid);
            FSR_LOG(6, "The path %s is descendant of %s, so using uid = [%u] and gid = [%u]", _filename.c_str(),
                    dir.c_str(), static_cast<unsigned>(ids.uid), static_cast<unsigned>(ids.gid));
            return ids;
        }
    }
    if (factory_->isCurrentItemMapped()) {
        std::string parent = _filename;
        TrimRightSegment(parent, "/");
        owner->PickUIDGIDFromDestDir(parent.empty() ? std::string("/") : parent, ids.uid, ids.gid);
    }
    return ids;
}

// Yields the permission bits to set now, without the file type: 0100644 gives 0644. With a
// deferred mode the nine access bits are replaced by 0600 while set-id and sticky bits stay, so
// 04755 becomes 04600.
mode_t FsRestoreUnixObject::modeAfterOpen()
{
    mode_t mode = static_cast<mode_t>(mode_ & ~0xF000u);
    // 0x0E00 is octal 07000: set-user-id, set-group-id and sticky together.
    if (_preventStickyBeforeWrite)
        mode &= ~static_cast<mode_t>(0x0E00);
    // Recorded on the object as well, so the item counts as deferred from here on, not just for
    // this call.
    if (fsObjectProcessState().ibrixEnabled)
        deferredMode_ = true;
    if (deferredMode_)
        mode = (mode & ~static_cast<mode_t>(0777)) | 0600;
    return mode;
}

mode_t FsRestoreUnixObject::createMode()
{
    // The final mode at once, when no one could open the new file in the moment before its mode is
    // set who could not open it afterwards: no set-id or sticky bit (they wait for the owner), the
    // owner may read and write (as with 0600), and the group, not yet the item's, has no right the
    // others lack. With the umask at 0 the mode after the open then needs no change of its own.
    if (g_impersonated)
        return 0600;
    const mode_t mode = modeAfterOpen();
    // The last term finds group rights that others lack. For 0644 it is 4 & ~4 = 0, so the file is
    // created with 0644; for 0664 it is 6 & ~4 = 2, and for 0640 it is 4, so both start with 0600.
    if ((mode & 07000) != 0 || (mode & 0600) != 0600 || ((mode >> 3) & ~mode & 07) != 0)
        return 0600;
    return static_cast<mode_t>(mode & 0777);
}

// Compares the restore-as user with the item's future owner and mode, before anything is changed.
// Readable makes later chown and chmod failures forgivable, Unreadable lets the item continue with
// failures counting, and Denied stops it with the error code already set.
FsRestoreUnixObject::ReadRight FsRestoreUnixObject::readRightOfRestoreAsUser(mode_t mode, OwnerIds ids)
{
    const FsObjectProcessState& state = fsObjectProcessState();
    // Ownership is settled first, as in the kernel's own access check: an owner without 0400 is
    // denied under restoreOnlyUserData even if others could read. Without that switch an owner
    // counts as readable whatever the mode.
    if (static_cast<uint64_t>(uPwd.pw_uid) == ids.uid) {
        if (state.restoreOnlyUserData && (mode & 0400) == 0) {
            FSR_LOG(4, "user [%lld] is the owner but has no read permission ", static_cast<long long>(ids.uid));
            setErrCode(FCL_ERR_NO_READ_PERMISSION);
            return ReadRight::Denied;
        }
        return ReadRight::Readable;
    }
    if ((mode & 0004) != 0 && !state.restoreOnlyUserData) {
        FSR_LOG(4, "read is allowed for others, ignoring all errors");
        return ReadRight::Readable;
    }
    if ((mode & 0040) != 0) {
        FSR_LOG(4, "read is allowed for group, checking if user is part of group");
        // The primary group is compared separately, since the supplementary list need not contain
        // it and may not have been allocated. For mode 0640 and group 100, a user with primary
        // group 200 still passes if 100 is in the list.
        if (static_cast<uint64_t>(uPwd.pw_gid) == ids.gid) {
            FSR_LOG(4, "read is allowed for group, ignoring all errors");
            return ReadRight::Readable;
        }
        if (state.groupListAllocated) {
            for (gid_t g : state.gid_list) {
                if (static_cast<uint64_t>(g) == ids.gid) {
                    FSR_LOG(4, "user is part of group where read is allowed, ignoring all errors");
                    return ReadRight::Readable;
                }
            }
        }
    }
    // A directory is not refused for missing read permission; only the leniency towards later
    // errors is lost.
    if (isDirectory())
        return ReadRight::Unreadable;
    FSR_LOG(4, "user has no read permission [0%o] ", static_cast<unsigned>(mode));
    setErrCode(FCL_ERR_NO_READ_PERMISSION);
    return ReadRight::Denied;
}

// Returns the result together with errno, taken before logging or other calls can overwrite it.
// The error value means something only when rc is not 0; after a skipped or successful change it
// may be left over from an earlier call.
FsRestoreUnixObject::AttributeChange FsRestoreUnixObject::changeOwner(int descriptor, const std::string& path,
                                                                      OwnerIds ids)
{
    const uid_t uid = static_cast<uid_t>(ids.uid);
    const gid_t gid = static_cast<gid_t>(ids.gid);
    int rc;
    if (descriptor != -1) {
        if (_DebugAppleDouble == 1)
            FSR_LOG(0, "chown %s %u %u mode 0x%X", path.c_str(), static_cast<unsigned>(ids.uid),
                    static_cast<unsigned>(ids.gid), mode_);
        rc = ownerAlreadySet(descriptor, path, ids.uid, ids.gid) ? 0 : FChownFile(descriptor, uid, gid);
        return {rc, errno};
    }
    if (_DebugAppleDouble == 1)
        FSR_LOG(0, "lchown %s %u %u mode 0x%X", path.c_str(), static_cast<unsigned>(ids.uid),
                static_cast<unsigned>(ids.gid), mode_);
    FsObjectProcessState& state = fsObjectProcessState();
    if (state.nochown) {
        rc = ChownFile(path, uid, gid);
    } else {
        rc = lChownFile(path, uid, gid);
        if (rc != 0 && errno == ENOSYS) {
            // No lchown here: the following form from now on, for the whole process.
            state.nochown = 1;
            rc = ChownFile(path, uid, gid);
        }
    }
    return {rc, errno};
}

FsRestoreUnixObject::AttributeChange FsRestoreUnixObject::changeMode(int descriptor, const std::string& path,
                                                                     mode_t mode)
{
    if (descriptor != -1) {
        if (modeAlreadySet(descriptor, path, mode))
            return {0, 0};
        const int rc = FChmodFile(descriptor, mode);
        return {rc, errno};
    }
    int rc = lChmodFile(path, mode);
    if (rc != 0 && errno == ENOSYS) {
        // A chmod would reach a link's target: a link keeps its own mode.
        if ((mode_ & 0xF000u) == 0xA000u)
            rc = 0;
        else
            rc = ChmodFile(path, mode);
    }
    return {rc, errno};
}

// True means the item need not fail, not that the owner was set. The caller keeps the raw result
// separately, because set-id bits depend on the owner really having changed.
bool FsRestoreUnixObject::ownerChangeTolerated(const AttributeChange& change, bool byPath, bool readable, OwnerIds ids)
{
    if (change.rc == 0)
        return true;
    const FsObjectProcessState& state = fsObjectProcessState();
    const char* call = byPath ? "chown" : "fchown";
    const auto uid = static_cast<unsigned long long>(ids.uid);
    const auto gid = static_cast<unsigned long long>(ids.gid);
    if (factory_ != nullptr && factory_->CheckIfDestinationPathIsNFS(_filename)) {
        FSR_LOG(5, "chown() error %d ignored on NFS filesystem", change.err);
        errno = 0;
        return true;
    }
    if (state.ignoreEINVAL && change.err == EINVAL) {
        FSR_LOG(0, "%s failed (EINVAL) when called with _uid:%llX _gid:%llX", call, uid, gid);
        return true;
    }
    // Either the setting or an item the restore-as user may read anyway is enough to turn any
    // remaining error into a log line.
    if (state.ignoreAnyChownErrors || readable) {
        FSR_LOG(0, "%s failed (%d) when called with _uid:%llX _gid:%llX", call, change.err, uid, gid);
        return true;
    }
    if (byPath && change.err == ENOENT && _dontRestoreStubWithGUID) {
        FSR_LOG(4, "chown() error ENOENT ignored");
        return true;
    }
    return false;
}

void FsRestoreUnixObject::failOwnerChange(const AttributeChange& change, bool byPath, const std::string& path,
                                          OwnerIds ids)
{
    const auto uid = static_cast<unsigned long>(ids.uid);
    const auto gid = static_cast<unsigned long>(ids.gid);
    if (!byPath) {
        FSR_LOG(0, "Error [%d] while fchown [%s] (uid %lu, gid %lu)", change.err, path.c_str(), uid, gid);
        setErrCode(FCL_ERR_ATTRIBUTE);
        return;
    }
    FSR_LOG(-1, "Error [%d] while chown [%s] (uid %lu, gid %lu)", change.err, path.c_str(), uid, gid);
    setErrCode(FCL_ERR_ATTRIBUTE);
    while (access("/tmp/longpath.sleep", F_OK) == 0) {
        FSR_LOG(0, "Failed Attach Debugger.");
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
}

// Narrower than the rule for owners: NFS destinations and the chown settings excuse nothing here.
// Only a missing stub reached by path, or an item already found readable, lets a failed chmod
// pass.
bool FsRestoreUnixObject::modeChangeAccepted(const AttributeChange& change, bool byPath, bool readable,
                                             const std::string& path)
{
    if (change.rc == 0)
        return true;
    if (byPath && change.err == ENOENT && _dontRestoreStubWithGUID) {
        FSR_LOG(4, "chmod() error ENOENT ignored");
        return true;
    }
    if (readable)
        return true;
    FSR_LOG(byPath ? -1 : 0, "Error [%d] while %s [%s] (mode %lu)", change.err, byPath ? "chmod" : "fchmod",
            path.c_str(), static_cast<unsigned long>(mode_));
    setErrCode(FCL_ERR_ATTRIBUTE);
    return false;
}

// Applies owner and mode to one file, the main one or its resource fork, and returns 1 or 0. Every
// return after a switch to the startup user must pass the switch back at the end, so the early
// returns lie either before the switch or on a path whose flag excludes it.
int FsRestoreUnixObject::_postOpenObject(int descriptor, const std::string& path, IMPERSONATION_FLAG flag)
{
    readSettingsOnce();
    FSR_LOG(3, "_postOpenObject _dontRestore:%d _dontRestoreStubWithGUID:%d StubWithNoData=%d impersonate %d",
            _dontRestore, static_cast<int>(_dontRestoreStubWithGUID), static_cast<int>(stubWithNoData_),
            static_cast<int>(flag));

    const uint64_t options = factory_ != nullptr ? factory_->getOptions() : 0;
    // A hard link shares its inode with the file it links to, so there is no separate owner or
    // mode to set.
    if (_hardLink || (options & RESTORE_OPT_DMR_TRIGGERED) != 0)
        return 1;
    if (_dontRestore && !_dontRestoreStubWithGUID)
        return 1;

    // An extent holds only part of a file, so the descriptor has to stand at the extent's offset;
    // failing to get there fails the item before any attribute is touched.
    if (IsItemExtent() && openSpecialFile_ != 1) {
        if (!seekToExtentOffset()) {
            FSR_LOG(-1, "Failed to seek to file offset=%llu file=%s",
                    static_cast<unsigned long long>(extentFileOffset_), path.c_str());
            return 0;
        }
    }

    const mode_t mode = modeAfterOpen();
    const OwnerIds ids = ownerOfItem();
    bool readable = false;
    if (g_impersonated) {
        const ReadRight right = readRightOfRestoreAsUser(mode, ids);
        // Refused while the thread still has its own identity, so nothing has to be switched back.
        if (right == ReadRight::Denied)
            return 0;
        readable = right == ReadRight::Readable;
        if (flag == IMPERSONATION_AS_STARTUP_USER) {
            // A failed switch is only logged. The chown is still tried with the identity at hand,
            // and its result goes through the usual rules.
            if (!FsrThreadBecomeStartupUser())
                FSR_LOG(-1, "error [%d] impersonating to root user", errno);
        }
    }

    FSR_LOG(3, "%s uid=%u gid=%u mode=0x%X", path.c_str(), static_cast<unsigned>(ids.uid),
            static_cast<unsigned>(ids.gid), mode_);

    int result = 1;
    const bool byPath = descriptor == -1;
    const AttributeChange owner = changeOwner(descriptor, path, ids);
    const bool ownerOk = owner.rc == 0;
    const bool tolerated = ownerChangeTolerated(owner, byPath, readable, ids);
    // This flag differs from the one that switches to the startup user, so both returns below
    // leave no changed identity behind.
    if (byPath && g_impersonated && flag == IMPERSONATION_EXISTING_ITEM) {
        // An existing item of the restore-as user: only its owner is set here.
        if (!tolerated) {
            FSR_LOG(4, " Returning form _postOpenObject [%d] while chown [%s] (uid %lu, gid %lu)", owner.err,
                    path.c_str(), static_cast<unsigned long>(ids.uid), static_cast<unsigned long>(ids.gid));
            return 0;
        }
        FSR_LOG(4, " Returning form _postOpenObject without chmod file %s", path.c_str());
        return result;
    }
    // A failed owner marks the item as failed but does not end the work: the mode is still
    // applied, and the identity is still restored.
    if (!tolerated) {
        failOwnerChange(owner, byPath, path, ids);
        result = 0;
    }

    // Owner before mode: a chown clears the set-id bits. Without the backed-up owner a set-id bit
    // would hand the owner's rights to foreign content.
    mode_t applied = mode;
    // Tests the real outcome, so a tolerated failure also drops the bits: 04755 is applied as
    // 0755. The sticky bit is not in the mask, so 07755 becomes 01755.
    if (!ownerOk && (mode & kSetIdBits) != 0) {
        FSR_LOG(0, "Owner of [%s] not set: set-user-id and set-group-id bits not applied", path.c_str());
        applied = static_cast<mode_t>(mode & ~kSetIdBits);
    }
    if (!modeChangeAccepted(changeMode(descriptor, path, applied), byPath, readable, path))
        result = 0;
    // The resource fork comes through here with its own path and must not overwrite what was
    // recorded for the main file.
    if (path == _filename)
        ownerSet_ = ownerOk;

    // Failing to return to the restore-as user fails the item even when owner and mode were set,
    // since the thread would otherwise carry on with the wrong identity.
    if (g_impersonated && flag == IMPERSONATION_AS_STARTUP_USER) {
        if (!FsrThreadBecomeRestoreUser()) {
            // Saved first, because logging may change errno before the event is filled in.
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
