// Overwrite and skip rules: whether an item may be written at all, and, in a synchronising
// restore, whether it must go under a conflict-copy name instead. A refused item is not an
// error: _dontRestore is set, a skip code stored, and every later operation returns 1.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/error_codes.h"
#include "platform/item_header.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/storage.h"
#include "restore/controller/app_types.h"
#include "restore/controller/messages.h"
#include "restore/controller/restore_user.h"
#include "restore/factory/factory.h"
#include "restore/objects/process_state.h"
#include "restore/objects/restore_job.h"
#include "restore/objects/unix_object.h"
#include "restore/unix/companion.h"

namespace {
const char* const kMarkerGuid = "{20d03aa2-7726-42d8-8381-fdda7a8a1c47}";
}

int FsRestoreUnixObject::isArchiveOlder()
{
    if (StatFile(_filename) != 0)
        return 0;
    return static_cast<int64_t>(mtime_) <= static_cast<int64_t>(statBuf_.st_mtime) &&
                   static_cast<int64_t>(ctime_) <= static_cast<int64_t>(statBuf_.st_ctime)
               ? 1
               : 0;
}

int FsRestoreUnixObject::isSyncObjectOlder()
{
    if (StatFile(_filename) != 0 || factory_ == nullptr)
        return 0;
    return factory_->GetLastSyncBackupTime() <= static_cast<uint64_t>(statBuf_.st_mtime) ? 1 : 0;
}

namespace {
// Whether a recent eligible item found its name taken: a restore over an existing tree then
// looks first, as before, instead of paying a failed exclusive create as well. Only a hint for
// the order of two calls (either order gives the same result), so relaxed.
std::atomic<bool> g_namesFoundTaken{false};
}  // namespace

void FsRestoreUnixObject::SetNameTakenHintForTests(bool taken)
{
    g_namesFoundTaken.store(taken, std::memory_order_relaxed);
}

bool FsRestoreUnixObject::ShouldRestoreFile()
{
    FsRestoreJob* owner = job();
    FsObjectProcessState& state = fsObjectProcessState();
    // Nothing below changes _filename before a skip, so a skip leaves it as it is.
    auto skip = [&](unsigned long code) {
        _dontRestore = 1;
        setErrCode(code);
        return false;
    };

    if (_filename.size() >= 1024)
        SetLongPathRestore();
    else
        longPath_ = nullptr;

    if (IsItemExtent())
        return true;

    const uint64_t options = factory_ != nullptr ? factory_->getOptions() : 0;
    bool overwrite = (options & RESTORE_OPT_UNCONDITIONAL_OVERWRITE) != 0;
    const bool stubsOnly = factory_ != nullptr && factory_->getOverwriteStubsOnlyOption();

    if (hsmManaged_) {
        if (!state.bChecked && stub_ && owner != nullptr) {
            std::string top;
            if (options & RESTORE_OPT_OUT_OF_PLACE) {
                top = owner->getDestPath();
            } else {
                const size_t slash = _filename.rfind('/');
                top = (slash == std::string::npos ? std::string() : _filename.substr(0, slash)) + "/";
            }
            FSR_LOG(3, "Using toplevel directory - %s", top.c_str());
            auto entry = RZHSMMntTab::find(top.c_str());
            if (entry) {
                FSR_LOG(3, "MountType %s found", entry->type.c_str());
                if (entry->type == "lustre" && owner->IsLustreCopyToolEnabled()) {
                    FSR_LOG(0, "Enabling lustre copy tool restores");
                    if (hsmCtx_ != nullptr)
                        hsmCtx_->setuseDriver(4);
                } else if (entry->type == "fuse.glusterfs") {
                    FSR_LOG(0, "Enabling Gluster xlator stub restores");
                    if (hsmCtx_ != nullptr)
                        hsmCtx_->setuseDriver(5);
                }
            }
            state.bChecked = true;
        }
        if (stubsOnly && hsmLayer_) {
            RZHSMLowLevel* obj = hsmCtx_ != nullptr ? hsmCtx_->getByFileName(_filename) : nullptr;
            if (obj == nullptr)
                FSR_LOG(-1, "Error creating DMR object for %s, probably we are not supporting it as DMR now.",
                        _filename.c_str());
            else
                overwrite = obj->isStub() == 1;
        }
        if (stub_ && hsmCtx_ != nullptr && hsmCtx_->getuseDriver() == 2 && !_dontRestoreStubWithGUID &&
            owner != nullptr && isUnixFileSystemAppType(owner->getAppType())) {
            if ((options & RESTORE_OPT_OUT_OF_PLACE) == 0) {
                RZHSMLowLevel* obj = hsmCtx_->getByFileName(_filename);
                if (obj != nullptr) {
                    const size_t slash = _filename.rfind('/');
                    const std::string parent =
                        (slash == std::string::npos ? std::string() : _filename.substr(0, slash)) + "/";
                    if (obj->isDMRFSforInPlaceRestore(parent.c_str()) == 0) {
                        FSR_LOG(-1, "Stub %s cannot be restored. Skipping", _filename.c_str());
                        return skip(FCL_ERR_STUB_NOT_RESTORABLE);
                    }
                }
            } else {
                const std::string dest = owner->getDestPath();
                if (!dest.empty() && !owner->isStubRestoreSupported(dest)) {
                    FSR_LOG(-1, "Stub %s cannot be restored to %s. Skipping", _filename.c_str(), dest.c_str());
                    return skip(FCL_ERR_STUB_NOT_RESTORABLE);
                }
            }
        }
    }

    if (owner != nullptr && owner->GetSiloJobFlag())
        overwrite = true;

    if (_filename.find(kMarkerGuid) != std::string::npos)
        return skip(NoResultErrCode);

    // Every rule that looks at the name lets an absent name through unless one of these is set:
    // then an item that creates its file exclusively needs the look only when the create finds
    // the name taken (FsRestoreUnixObject::OpenRestoreFile).
    const bool absentMaySkip =
        stubsOnly || (factory_ != nullptr && factory_->getRestoreOnlyIfExistsOption()) ||
        (owner != nullptr && owner->companion() != nullptr && owner->companion()->IsDontRestoreData());
    if (mayCreateFirst_ && !hsmLayer_ && !absentMaySkip && !isDirectory()) {
        if (!g_namesFoundTaken.load(std::memory_order_relaxed)) {
            rulesDeferred_ = true;
            deferredOverwrite_ = overwrite;
            return true;
        }
        const bool go = existingNameAllowsRestore(overwrite, stubsOnly);
        if (_statReturn != 0)
            g_namesFoundTaken.store(false, std::memory_order_relaxed);
        return go;
    }
    return existingNameAllowsRestore(overwrite, stubsOnly);
}

bool FsRestoreUnixObject::existingNameAllowsRestore(bool overwrite, bool stubsOnly)
{
    FsRestoreJob* owner = job();
    auto skip = [&](unsigned long code) {
        _dontRestore = 1;
        setErrCode(code);
        return false;
    };
    const uint64_t options = factory_ != nullptr ? factory_->getOptions() : 0;
    const int older = isArchiveOlder();
    const bool exists = _statReturn == 0;

    const bool onlyIfExists = factory_ != nullptr && factory_->getRestoreOnlyIfExistsOption();
    const bool doNotOverwrite = factory_ != nullptr && factory_->getDoNotOverwriteOption();

    if (!stubsOnly && onlyIfExists && !exists && (options & RESTORE_OPT_INDEX_CACHE) == 0)
        return skip(_dontRestoreStubWithGUID ? NoResultErrCode2 : FCL_ERR_NOT_PRESENT);

    if (!stubsOnly && doNotOverwrite && !isDirectory() && exists)
        return skip(_dontRestoreStubWithGUID ? NoResultErrCode : FCL_ERR_DO_NOT_OVERWRITE);

    if (!isDirectory() && !overwrite && (stubsOnly || older == 1)) {
        if (_dontRestoreStubWithGUID)
            return skip(exists ? NoResultErrCode : NoResultErrCode2);
        return skip(FCL_ERR_NOT_OVERWRITTEN);
    }

    if (owner != nullptr && owner->companion() != nullptr && owner->companion()->IsDontRestoreData() && !exists) {
        FSR_LOG(3, "Skipping the file as it does not exists");
        return skip(FCL_ERR_NOT_PRESENT);
    }
    return true;
}

int FsRestoreUnixObject::takenNameAllowsRestore()
{
    g_namesFoundTaken.store(true, std::memory_order_relaxed);
    rulesDeferred_ = false;
    return existingNameAllowsRestore(deferredOverwrite_, false) ? 1 : 0;
}

int FsRestoreUnixObject::IsFileLocked()
{
    if (StatFile(_filename) != 0)
        return 0;
    int dirFd;
    std::string name;
    if (!locate(_filename, dirFd, name))
        return 0;
    const int fd = ops_->openAt(dirFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0);
    if (fd < 0)
        return 0;
    const int rc = ops_->lockTest(fd);
    const int err = errno;
    ops_->close(fd);
    if (rc != 0 && (err == EACCES || err == EAGAIN)) {
        FSR_LOG(7, "%s is locked", _filename.c_str());
        return 1;
    }
    return 0;
}

int FsRestoreUnixObject::ShouldRestoreSyncItem(bool isDir)
{
    if (StatFile(_filename) != 0)
        return 1;
    const bool diskIsDir = S_ISDIR(statBuf_.st_mode);
    if (isDir && !diskIsDir) {
        FSR_LOG(0, "Restoring Directory and Exists as File, skipping restore of %s", _filename.c_str());
        return 0;
    }
    const bool conflict = _filename.find("wqconflict") != std::string::npos;
    bool makeCopy = false;
    if (!isDir && diskIsDir) {
        if (conflict)
            return 0;
        FSR_LOG(7, "Restoring File %s, and it exists as Directory, will be restored as 'wqconflict'",
                _filename.c_str());
        makeCopy = true;
    } else if (!isDir && !conflict && factory_ != nullptr && factory_->ShouldPreserveModifiedFilesForSync() &&
               isSyncObjectOlder() == 1) {
        FSR_LOG(0, "File[%s] is not backed up yet, will be restored as wqconflict", _filename.c_str());
        makeCopy = true;
    } else {
        if (!IsFileLocked())
            return 1;
        if (conflict)
            return 0;
        FSR_LOG(0, "[%s] is locked, will be restored as wqconflict", _filename.c_str());
        makeCopy = true;
    }
    if (!makeCopy)
        return 1;
    if (!CanCreateWqConflictFile())
        return 0;
    _statReturn = 2;
    closeParent();
    return ShouldRestoreSyncItem(isDir);
}

int FsRestoreUnixObject::CanCreateWqConflictFile()
{
    FsObjectProcessState& state = fsObjectProcessState();
    if (!state.bGetSrcMachineName) {
        state.bGetSrcMachineName = true;
        FsRestoreJob* owner = job();
        if (owner != nullptr && owner->sourceMachineName() != nullptr)
            state.sSrcMachineName = owner->sourceMachineName();
    }
    if (_filename.size() >= 201)
        return 0;
    const std::string old = _filename;
    const size_t dot = _filename.rfind('.');
    if (dot == std::string::npos)
        _filename = _filename + ".[" + state.sSrcMachineName + "].wqconflict";
    else
        _filename =
            _filename.substr(0, dot) + ".[" + state.sSrcMachineName + "].wqconflict." + _filename.substr(dot + 1);
    FSR_LOG(0, "[%s] is being restored as [%s]", old.c_str(), _filename.c_str());
    // The machine name comes from the peer: the new name is checked again before use.
    nameChecked_ = 0;
    closeParent();
    return 1;
}

// ---- Replacing an existing file ----

namespace {

// Attempts at a free temporary name before the item fails: each clash is already unlikely.
constexpr int kTemporaryNameAttempts = 16;

// A dot-name with a random part and a suffix that no backup tool gives its own files; of fixed
// length, so that an item name of the longest allowed length still has its temporary file.
std::string temporaryName()
{
    uint64_t random = 0;
    if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        static std::atomic<uint64_t> counter{0};
        random = (static_cast<uint64_t>(getpid()) << 32) ^ static_cast<uint64_t>(time(nullptr)) ^
                 (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    }
    char name[32];
    std::snprintf(name, sizeof name, ".fsr-%016llx.part", static_cast<unsigned long long>(random));
    return name;
}

}  // namespace

bool FsRestoreUnixObject::keepsInodeInPlace() const
{
    // Device data, a container's extent and a byte range write into what is there; the storage
    // layer knows a stub by its inode; a restore-as user may write the file but not the
    // directory that the rename needs, nor give a new inode the old one's owner.
    if (openSpecialFile_ != 0 || IsItemExtent() || fileRange.start != 0 || fileRange.end >= 0 || stub_ ||
        _dontRestoreStubWithGUID || (hsmManaged_ && (hsmLayer_ || transparentAccess_)) || g_impersonated)
        return true;
    // Other names of the inode on disk that the item's own hard-link group covers are the
    // group's: they take the new data with it. Names beyond the group are not the item's.
    return statBuf_.st_nlink > 1 && static_cast<uint64_t>(statBuf_.st_nlink) <= nlink_;
}

bool FsRestoreUnixObject::openTemporary(int dirFd, const std::string& name, int& descriptor)
{
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        const std::string temporary = temporaryName();
        descriptor = ops_->openAt(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_NOFOLLOW, 0600);
        if (descriptor >= 0) {
            FSR_LOG(5, "Data of [%s] go to [%s] until complete", _filename.c_str(), temporary.c_str());
            tempName_ = temporary;
            tempTarget_ = name;
            tempDir_ = parentDir_;
            tempDirFd_ = dirFd;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    errno = EEXIST;
    return false;
}

bool FsRestoreUnixObject::replaceWithTemporary()
{
    entryRemoved(_filename);
    if (ops_->renameAt(tempDirFd_, tempName_.c_str(), tempDirFd_, tempTarget_.c_str()) == 0) {
        tempName_.clear();
        tempTarget_.clear();
        tempDir_.reset();
        tempDirFd_ = -1;
        return true;
    }
    const int err = errno;
    FSR_LOG(0, "Error [%d] while replacing [%s] with its restored data", err, _filename.c_str());
    setErrCode(FCL_ERR_CREATE);
    discardTemporary();
    failed_ = true;
    errno = err;
    return false;
}

void FsRestoreUnixObject::discardTemporary()
{
    if (ops_->unlinkAt(tempDirFd_, tempName_.c_str(), 0) != 0)
        FSR_LOG(0, "Error [%d] while removing [%s] beside [%s]", errno, tempName_.c_str(), _filename.c_str());
    tempName_.clear();
    tempDir_.reset();
    tempDirFd_ = -1;
    failureSettled_ = true;
}
