// ACLs and extended attributes of a Unix item, from its option header: loaded when the header
// arrives (after the open, before the data), applied then for everything a write leaves alone and
// at the close for what a write clears (security.capability).
//
// Always through a descriptor of the item: its own open descriptor, or one opened without
// following a link at the item's name in its resolved parent. No failure to apply is silent: a
// fatal one fails the item, any other leaves the job partially successful.
//
// Pipeline thread only: an option header brings a worker's item back to it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/error_codes.h"
#include "platform/events.h"
#include "platform/log.h"
#include "platform/storage.h"
#include "restore/controller/restore_user.h"
#include "restore/factory/factory.h"
#include "restore/objects/acl_helper.h"
#include "restore/objects/inode_table.h"
#include "restore/objects/process_state.h"
#include "restore/objects/restore_job.h"
#include "restore/objects/unix_object.h"

namespace {

constexpr uint64_t kOptHeaderLoadable = 1ull << 56;
constexpr uint32_t kPlatformUnix = 25;
// The storage context's mode on a Gluster volume (set by the overwrite rules).
constexpr int kDriverModeGluster = 5;

// Whether the once-per-process `flag` is still down; it is raised.
bool firstTime(bool FsObjectProcessState::*flag)
{
    bool& seen = fsObjectProcessState().*flag;
    return !std::exchange(seen, true);
}

}  // namespace

bool FsRestoreUnixObject::configureACLHelper(void* payload, int length)
{
    const uint64_t options = factory_ != nullptr ? factory_->getOptions() : 0;
    if ((options & (RESTORE_OPT_RESTORE_ACLS | RESTORE_OPT_ACL_ONLY)) == 0) {
        if (firstTime(&FsObjectProcessState::aclDisabledLogged))
            FSR_LOG(0, "ACL Restore is disabled based on job option[0x%lX]", static_cast<unsigned long>(options));
        return false;
    }
    FsObjectProcessState& state = fsObjectProcessState();
    const bool labelCheckOff = factory_ != nullptr && factory_->GetGUIFlagForTsolLLabelCheck();
    if (!state.aclLabelOptionSet && !labelCheckOff) {
        WqACL::Helper::SetOptions(WqACL::Helper::GetOptions() | WqACL::OPTION_ENFORCE_LABELS);
        state.aclLabelOptionSet = true;
    }
    const bool hadoop = factory_ != nullptr && factory_->IsHadoopRestore();
    acl_ = WqACL::Helper::getInstance(hadoop ? WqACL::ACL_TYPE_HADOOP : WqACL::ACL_TYPE_FILE_SYSTEM);
    // Whether the destination takes ACLs at all shows at the first record applied (EOPNOTSUPP),
    // which ProcessACL reports as such.
    // A Gluster volume replaces the option set: the label bit goes with it.
    if (job_ != nullptr &&
        (job_->IsDestinationGluster() || (hsmCtx_ != nullptr && hsmCtx_->getuseDriver() == kDriverModeGluster)))
        WqACL::Helper::SetOptions(WqACL::OPTION_GLUSTER);
    if ((hdrOptions_ & kOptHeaderLoadable) == 0 && platform_ != kPlatformUnix) {
        if (firstTime(&FsObjectProcessState::aclIncompatibleHeaderRaised)) {
            FSR_LOG(0,
                    "The data contains header information incompatible with running OS (x%lX). ACL Information will "
                    "not be restored.",
                    static_cast<unsigned long>(platform_));
            event_->MajorEvent(FCL_ERR_ACL_UNSUPPORTED);
        }
        acl_.reset();
        return false;
    }
    const char* data = static_cast<const char*>(payload);
    const bool loaded = payload != nullptr && length >= static_cast<int>(FSR_OPTHDR_PREFIX_SIZE) &&
                        acl_->fromNetworkBuffer(data + FSR_OPTHDR_PREFIX_SIZE,
                                                static_cast<size_t>(length) - FSR_OPTHDR_PREFIX_SIZE, hdrOptions_) == 0;
    if (!loaded) {
        FSR_LOG(0, "WqACL::Helper::fromNetworkBuffer failed :%d:%s", acl_->getLastErrno(),
                acl_->getLastError().c_str());
        acl_.reset();
        // The item is restored without its ACLs and attributes: the job says so.
        if (job_ != nullptr)
            job_->reportPartialSuccess();
        return false;
    }
    return true;
}

int FsRestoreUnixObject::writeOptHeader(void* payload, int length)
{
    const uint64_t options = factory_ != nullptr ? factory_->getOptions() : 0;
    const bool dmr = (options & RESTORE_OPT_DMR_TRIGGERED) != 0;
    const bool windowsCross = FsRestoreUnixObjectsFactory::isWindowsPlatform(static_cast<int>(platform_));
    FSR_LOG(2,
            "_dontRestore:%d _hardLink:%d, _dontRestoreStubWtihGUID:%d, isUnixFSDM:%d isWindowsCrossRestore:%d, "
            "_filename:%s:, _statReturn:%d",
            _dontRestore, _hardLink, static_cast<int>(_dontRestoreStubWithGUID), static_cast<int>(dmr),
            static_cast<int>(windowsCross), _filename.c_str(), _statReturn);
    if ((_dontRestore && !_dontRestoreStubWithGUID) || _hardLink || dmr || windowsCross)
        return 1;
    if (!configureACLHelper(payload, length))
        return 1;
    const bool applied = ProcessACL(false);
    CheckLustreACL(applied);
    return applied ? 1 : 0;
}

bool FsRestoreUnixObject::ShouldRestoreFileBasedOnACL(void* payload, int length)
{
    return configureACLHelper(payload, length) ? checkACLPassthrough() : true;
}

bool FsRestoreUnixObject::checkACLPassthrough()
{
    if (!acl_ || isDirectory())
        return true;
    const bool extended = acl_->hasExtendedAcl();
    FSR_LOG(7, extended ? "Extended ACL is set for this file %s" : "Extended ACL is not set for this file %s",
            _filename.c_str());
    const bool owner = static_cast<uint64_t>(uPwd.pw_uid) == _uid;
    if (owner)
        FSR_LOG(7, "User = [%d] is the owner for the file %s", static_cast<int>(uPwd.pw_uid), _filename.c_str());
    else
        FSR_LOG(7, "User = [%d] is not the owner for the file %s = [%d]", static_cast<int>(uPwd.pw_uid),
                _filename.c_str(), static_cast<int>(_uid));
    if (extended && !owner) {
        FSR_LOG(4, "ACL passthrough condition not met : Don't restore this file : %s", _filename.c_str());
        setErrCode(FCL_ERR_ACL_PASSTHROUGH);
        return false;
    }
    FSR_LOG(7, "ACL passthrough condition met : Restore this file : %s", _filename.c_str());
    return true;
}

void FsRestoreUnixObject::CheckLustreACL(bool applied)
{
    if (job_ == nullptr || !onLustre_ || !applied || !acl_)
        return;
    // Asked of the item itself, like the apply, never through a path that could be followed.
    const bool own = descriptor_ >= 0;
    const int fd = own ? descriptor_ : openForAcl();
    char layout[1024];
    const bool present = fd >= 0 && acl_->getAttribute(*ops_, fd, "lustre.lov", layout, sizeof layout) >= 0;
    if (fd >= 0 && !own)
        ops_->close(fd);
    if (present) {
        FSR_LOG(6, "Retrieved XATTR: lustre.lov, Don't set stripe information through ioctl");
        defaultStripe_ = false;
    } else if (!isDirectory() && !isSymlinkMode()) {
        FSR_LOG(6, "Extended Attribute : lustre.lov not found. Set default stripe information through lustre ioctl");
    }
}

int FsRestoreUnixObject::openForAcl()
{
    int dirFd = AT_FDCWD;
    std::string name;
    if (!tempName_.empty()) {
        // The data go to a temporary file: so do the ACLs.
        dirFd = tempDirFd_;
        name = tempName_;
    } else if (!locate(_filename, dirFd, name)) {
        return -1;
    }
    const int fd = ops_->openAt(dirFd, name.c_str(), O_PATH | O_NOFOLLOW, 0);
    if (fd < 0)
        return -1;
    // Only the item itself: not a link, nor another kind of entry put at its name since.
    struct stat st {};
    if (ops_->fstat(fd, &st) != 0 || (st.st_mode & S_IFMT) != (mode_ & S_IFMT)) {
        const int err = S_ISLNK(st.st_mode) ? ELOOP : EEXIST;
        ops_->close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

bool FsRestoreUnixObject::ProcessACL(bool postData)
{
    if (!acl_ || (postData && !acl_->hasPostData()))
        return true;
    FSR_LOG(7, "bPostData ACL  %d", static_cast<int>(postData));
    // A link carries none of its own: the stream sends none for it.
    if (isSymlinkMode())
        return true;
    // An item the restore made with its backed-up owner (a new one, or a directory made on the
    // way) no longer belongs to the restore-as user, who may not set its ACLs: the start-up user
    // does, as it set the owner. Without a restore-as user the process has no other ids to take.
    const bool asStartupUser =
        g_impersonated != 0 && g_preserveOwnership && (_statReturn == -1 || (isDirectory() && g_setACL));
    if (asStartupUser && !FsrThreadBecomeStartupUser())
        FSR_LOG(-1, "error [%d] impersonating to root user", errno);
    bool result = applyLoadedAcls(postData);
    if (asStartupUser && !FsrThreadBecomeRestoreUser()) {
        const int err = errno;
        FSR_LOG(-1, "error [%d] impersonating with user [%s] uid [%d] gid [%d]", err, uName.c_str(),
                static_cast<int>(uPwd.pw_uid), static_cast<int>(uPwd.pw_gid));
        *event_ << err;
        event_->MajorEvent(FCL_ERR_IMPERSONATION);
        setErrCode(FCL_ERR_IMPERSONATION);
        result = false;
    }
    return result;
}

void FsRestoreUnixObject::shedInheritedAcls(int fd, mode_t createdMode)
{
    if (!FsRestoreParentHasRestoredDefaultAcl(_filename))
        return;
    const bool own = fd >= 0;
    if (!own)
        fd = openForAcl();
    int err = fd < 0 ? errno : 0;
    if (err == 0 && ops_->fremovexattr(fd, "system.posix_acl_access") != 0 && errno != ENODATA)
        err = errno;
    if (err == 0 && isDirectory() && ops_->fremovexattr(fd, "system.posix_acl_default") != 0 && errno != ENODATA)
        err = errno;
    // The inherited entries narrowed the mode the create asked for.
    if (err == 0 && (own ? ops_->fchmod(fd, createdMode & 07777)
                         : ops_->chmodAt(parentFd_, baseName_.c_str(), createdMode & 07777)) != 0)
        err = errno;
    if (!own && fd >= 0)
        ops_->close(fd);
    if (err == 0) {
        FSR_LOG(4, "[%s] shed the ACL it inherited from its restored directory", _filename.c_str());
        return;
    }
    FSR_LOG(0, "Error [%d] while removing the ACL [%s] inherited from its directory", err, _filename.c_str());
    if (job_ != nullptr)
        job_->reportPartialSuccess();
}

bool FsRestoreUnixObject::applyLoadedAcls(bool postData)
{
    // What this job creates in the directory from now on inherits the default ACL: it sheds it.
    if (!postData && isDirectory() && acl_->hasDefaultAcl())
        FsRestoreRecordDefaultAclDirectory(_filename);
    const bool own = descriptor_ >= 0;
    const int fd = own ? descriptor_ : openForAcl();
    int err = 0;
    std::string what;
    if (fd < 0) {
        err = errno;
        what = "the item cannot be opened for its ACLs";
    } else {
        if ((postData ? acl_->applyAfterData(*ops_, fd) : acl_->applyBeforeData(*ops_, fd)) != 0) {
            err = acl_->getLastErrno();
            what = acl_->getLastError();
        }
        if (!own)
            ops_->close(fd);
    }
    if (err == 0)
        return true;

    FSR_LOG(2, "WqACL::Helper::set failed for '%s' error:%d:%s", _filename.c_str(), err, what.c_str());
    // A destination without ACLs or attributes is told apart from a refused one.
    const bool unsupported = err == EOPNOTSUPP;
    if (firstTime(unsupported ? &FsObjectProcessState::aclUnsupportedRaised
                              : &FsObjectProcessState::aclSetFailureRaised)) {
        *event_ << _filename.c_str();
        event_->MajorEvent(unsupported ? FCL_ERR_ACL_UNSUPPORTED : FCL_ERR_ACL_SET);
    }
    if (WqACL::isFatalFailure(err)) {
        handleError(static_cast<unsigned long>(err));
        if (getErrCode() == FCL_ERR_WRITE)
            setErrCode(FCL_ERR_ACL_SET);
        return false;
    }
    if (job_ != nullptr)
        job_->reportPartialSuccess();
    return true;
}
