// The Unix restore item: construction, small operations, its removal after a failure and the
// file-system helpers through which every item kind touches the disk, each made relative to the
// item's resolved parent (restore/objects/item_parent.cpp resolves it).
#include "restore/objects/unix_object.h"
#include "restore/objects/write_behind.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/error_codes.h"
#include "platform/events.h"
#include "platform/fileutil.h"
#include "platform/item_header.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/storage.h"
#include "platform/strings.h"
#include "restore/controller/restore_user.h"
#include "restore/factory/factory.h"
#include "restore/objects/acl_helper.h"
#include "restore/objects/inode_table.h"
#include "restore/objects/process_state.h"
#include "restore/objects/restore_job.h"
#include "restore/unix/companion.h"

// Turns a stream header, factory and job into a restore item, and gives it the helpers that touch
// the disk. The path helpers ask locate for a directory descriptor and a last name, then act on
// that one entry through ops_. One cached lstat of the item (_statReturn, statBuf_, statErrno_)
// links StatFile to OpenRestoreFile, which uses it to choose between a new file, a temporary one
// and writing in place. A change of path must go through resetFilePath, which drops that cache and
// the resolved parent. The statics below are shared by the items of the process and filled on
// first use.
int FsRestoreUnixObject::_createHoles = 0;
int FsRestoreUnixObject::_minHoleSize = 512;
// Nonzero until the first constructed item has read the registry setting; later items reuse the
// stored answer.
int FsRestoreUnixObject::_firstTime = 1;
bool FsRestoreUnixObject::_preventStickyBeforeWrite = false;
// -1 means the marker file has not been looked for yet; the constructor then stores 0 or 1.
int FsRestoreUnixObject::_DebugAppleDouble = -1;
int FsRestoreUnixObject::lastOffset = 0;
// 0 = setting not read yet, 1 = remove the old file before opening, -1 = leave it.
int StaticUtils::unlinkFlag = 0;

// The state is built on the first call and returned by reference, so a caller such as
// FsRestoreSpecial::socketsRestored can store a setting it has read for later items.
FsObjectProcessState& fsObjectProcessState()
{
    static FsObjectProcessState state;
    return state;
}

void FsRestoreUnixObject::ResetProcessStateForTests()
{
    _createHoles = 0;
    _minHoleSize = 512;
    _firstTime = 1;
    _preventStickyBeforeWrite = false;
    _DebugAppleDouble = -1;
    lastOffset = 0;
    StaticUtils::unlinkFlag = 0;
    // Assigning a fresh value replaces the contents but not the object, so references already
    // taken to the state stay valid.
    fsObjectProcessState() = FsObjectProcessState();
    WqACL::Helper::SetOptions(0);
    SetNameTakenHintForTests(false);
    g_dirMap.clear();
    g_setACL = false;
    FsRestoreResetJobTables();
}

// A null factory or header is accepted: the fields it would fill keep their defaults. The ops_
// pointer is taken once here, so the item keeps the operations that were current at its
// construction.
FsRestoreUnixObject::FsRestoreUnixObject(RZFileHeader* header, FsRestoreUnixObjectsFactory* factory)
    : factory_(factory),
      job_(factory != nullptr ? factory->getJob() : nullptr),
      event_(std::make_unique<EvEvent>()),
      ops_(FsOps::Current())
{
    FsRestoreJob* owner = job();
    FsRestoreEnterJob(factory, owner ? owner->getJobID() : 0);

    if (factory != nullptr) {
        openSpecialFile_ = factory->getOpenSpecialFileFlag() ? 1 : 0;
        _filename = factory->getFilename();
        physPath_ = factory->getFilenameA();
    }

    if (header != nullptr) {
        inode_ = header->inode();
        nlink_ = header->h_nlink;
        dev_ = header->h_dev;
        rdev_ = header->h_rdev;
        mode_ = static_cast<uint32_t>(header->h_mode);
        mtime_ = header->modifyTime();
        ctime_ = header->changeTime();
        atime_ = header->accessTime();
        platform_ = header->h_platform;
        hdrFlags_ = header->h_flags;
        _filesize = header->h_size;
        hdrOptions_ = header->h_optflags;
        // With uName set, both ids come from uPwd and the header's owner is passed over, though
        // the log line further down still prints the header's ids.
        if (!uName.empty()) {
            _uid = uPwd.pw_uid;
            _gid = uPwd.pw_gid;
        } else {
            _uid = header->h_uid;
            _gid = header->h_gid;
        }
        extentFileOffset_ = header->h_hfsDataSize;
        // In a version 1 header four bytes from this field on are read as one number, so a nonzero
        // byte in any of them sets the flag. memcpy makes no demand on the field's alignment.
        if (header->h_version == 1) {
            uint32_t word = 0;
            memcpy(&word, &header->h_isFromHFS, sizeof(word));
            isFromHFS = word;
        } else {
            isFromHFS = header->h_isFromHFS;
        }
    }

    // The resource fork is what remains of the total after the data fork and the info block: a
    // data fork of 100 and a _filesize of 100 + FSR_HFS_INFO_BLOCK_SIZE + 40 give 40. Any other
    // item counts wholly as data.
    if (isFromHFS != 0 && header != nullptr) {
        hfsDataSize = header->h_hfsDataSize;
        // A size smaller than its own forks would make the resource-fork size wrap around.
        hfsRsrcSize =
            _filesize >= hfsDataSize + FSR_HFS_INFO_BLOCK_SIZE ? _filesize - hfsDataSize - FSR_HFS_INFO_BLOCK_SIZE : 0;
        hfsAttrSize = FSR_HFS_INFO_BLOCK_SIZE;
    } else {
        hfsDataSize = _filesize;
        hfsRsrcSize = 0;
        hfsAttrSize = 0;
    }
    lastOffset = 0;

    if (_DebugAppleDouble == -1)
        _DebugAppleDouble = access("/tmp/DebugAppleDouble.HOOK", F_OK) == 0 ? 1 : 0;
    if (_DebugAppleDouble == 1)
        FSR_LOG(0,
                "file '%s':_filesize:%ld:isFromHFS:%d:hfsDataSize:%ld:hfsRsrcSize:%ld:hfsAttrSize:%ld: WQ_FInfo:%lu "
                "wq_timespec:%lu struct attrlist:%lu",
                _filename.c_str(), static_cast<long>(_filesize), static_cast<int>(isFromHFS),
                static_cast<long>(hfsDataSize), static_cast<long>(hfsRsrcSize), static_cast<long>(hfsAttrSize), 32UL,
                8UL, 24UL);
    if (header != nullptr)
        FSR_LOG(3, "%s uid=%u gid=%u mode=0x%x atime=%lld mtime=%lld", _filename.c_str(),
                static_cast<unsigned>(header->h_uid), static_cast<unsigned>(header->h_gid), mode_,
                static_cast<long long>(atime_), static_cast<long long>(mtime_));

    // Must follow the header copy: extentFileOffset_ was filled from h_hfsDataSize, which for an
    // HFS item is the size of its data fork and not a position to seek to.
    if (isFromHFS != 0 && (hdrFlags_ & RZ_FLAG_EXTENT) != 0)
        extentFileOffset_ = 0;

    if (owner != nullptr) {
        hsmFile_ = owner->storageFile();
        hsmCtx_ = owner->storageContext();
        // A job may ask for the storage context and still have none, so both are tested; the next
        // line relies on this before it calls through the pointer.
        hsmManaged_ = owner->usesStorageContext() && hsmCtx_ != nullptr;
        hsmLayer_ = hsmManaged_ && hsmCtx_->isAvailable();
    }

    stub_ = (hdrFlags_ & RZ_FLAG_STUB) != 0 || (hdrOptions_ & RZ_OPT_HSM_STUB) != 0;
    // All three conditions are needed: a stub flagged as having data, the stub flag itself, and
    // the option to restore data instead of stubs. FsRestoreSpecial then skips such an item and
    // reports success.
    _dontRestoreStubWithGUID = (hdrFlags_ & RZ_FLAG_STUB_WITH_DATA) != 0 && (hdrFlags_ & RZ_FLAG_STUB) != 0 &&
                               factory != nullptr && factory->getRestoreDataNotStubOption();
    skipAppleForks_ = factory != nullptr && factory->getSkipAppleForkOption();

    if (_firstTime) {
        _firstTime = 0;
        std::string value;
        WQPlatformInfo info;
        // Only the first letter counts, so "y", "Yes" and "YES" all switch it on; a missing or
        // empty value leaves it off.
        if (info.getString("FileSystemAgent", "preventStickyBeforeWrite", value) && !value.empty() &&
            (value[0] == 'y' || value[0] == 'Y')) {
            _preventStickyBeforeWrite = true;
            FSR_LOG(0,
                    "User set registry key 'preventStickyBeforeWriteStr=%s'. Will not enforce sticky bits before "
                    "writing the data.",
                    value.c_str());
        }
    }
}

// The order matters: the queue is drained before the descriptor is closed, because the kernel may
// give the same number to another file and a late write would land there. The parent directory is
// let go last.
FsRestoreUnixObject::~FsRestoreUnixObject()
{
    // Queued writes name this item's descriptor and buffers: none may outlive it.
    if (writeBehind_ != nullptr)
        writeBehind_->drain();
    // Never closed: the old file stays as it was.
    if (!tempName_.empty()) {
        if (descriptor_ >= 0) {
            ops_->close(descriptor_);
            descriptor_ = -1;
        }
        discardTemporary();
    }
    closeParent();
}

// The code lives on the factory, not on the item. Without a factory it is dropped and getErrCode
// reports 0.
void FsRestoreUnixObject::setErrCode(unsigned long code)
{
    if (factory_ != nullptr)
        factory_->setErrCode(code);
}

unsigned long FsRestoreUnixObject::getErrCode() const
{
    return factory_ != nullptr ? static_cast<unsigned long>(factory_->getErrCode()) : 0;
}

int FsRestoreUnixObject::IsItemExtent() const
{
    return (hdrFlags_ & RZ_FLAG_EXTENT) != 0 ? 1 : 0;
}

// Switching this on also cancels the skip chosen by the constructor; switching it off does not
// bring that skip back.
void FsRestoreUnixObject::setStubWithNoData(bool on)
{
    stubWithNoData_ = on;
    if (on)
        _dontRestoreStubWithGUID = false;
}

// No staging area is used here: the path is copied unchanged and false is returned. The copy is
// still required, since getTranslatedPathname ignores the result and returns what is in out.
bool FsRestoreUnixObject::ConvertPathToStagingPath(const std::string& path, std::string& out)
{
    out = path;
    return false;
}

bool FsRestoreUnixObject::ConvertPathFromStagingPath(const std::string& path, std::string& out)
{
    out = path;
    return false;
}

std::string FsRestoreUnixObject::getTranslatedPathname()
{
    std::string out;
    ConvertPathFromStagingPath(_filename, out);
    return out;
}

void FsRestoreUnixObject::resetFilePath(const std::string& path, RZFileHeader* hdr, int)
{
    if (factory_ != nullptr)
        factory_->preapreFileName(path.c_str(), _filename, physPath_, hdr);
    // What was learned about the old path must go with it. If _statReturn stayed 0, StatFile would
    // answer for the new path with the old file's data; 2 forces a new look.
    closeParent();
    nameChecked_ = 0;
    _statReturn = 2;
}

void FsRestoreUnixObject::SetLongPathRestore()
{
    if (longPath_ == nullptr)
        longPath_ = WqLongPathHandler::GetHandler();
    if (longPath_ != nullptr)
        FSR_LOG(4, "Setting long path restore for %s.", physPath_.c_str());
    else
        FSR_LOG(-1, "Failed to instantiate long path handler. Long path restores may fail.");
}

// Call only after resolveParent has succeeded, as replaceEntry and removeAfterFailure do:
// parentFd_ and baseName_ are used unchecked. With flags 0 a directory is refused, not removed.
int FsRestoreUnixObject::unlinkItem()
{
    entryRemoved(_filename);
    return ops_->unlinkAt(parentFd_, baseName_.c_str(), 0);
}

int FsRestoreUnixObject::removeAfterFailure()
{
    // What stands at the name then is not this item's (an old file kept, or nothing).
    if (!tempName_.empty())
        discardTemporary();
    // A settled failure leaves nothing to remove at the name, so this counts as success and the
    // entry there is not touched.
    if (failureSettled_)
        return 0;
    if (resolveParent(false) < 0)
        return -1;
    const int rc = unlinkItem();
    closeParent();
    return rc;
}

int FsCloseFailedItem(FsRestoreObject* object)
{
    // The mark must come before the close, so that closeObject can tell a failed item from a
    // complete one. Other kinds of object are just closed.
    if (auto* unixObject = dynamic_cast<FsRestoreUnixObject*>(object))
        unixObject->markFailed();
    return object->closeObject();
}

int FsRemoveFailedItem(FsRestoreObject* object, const std::string& path)
{
    if (auto* unixObject = dynamic_cast<FsRestoreUnixObject*>(object))
        return unixObject->removeAfterFailure();
    // Only objects that are not Unix items use the path argument. A Unix item works from its own
    // resolved parent instead.
    return ::unlink(path.c_str());
}

// ---- File-system helpers ----

bool FsRestoreUnixObject::seekToExtentOffset()
{
    if (descriptor_ == -1) {
        FSR_LOG(-1, "Error: Invalid file handle");
        return false;
    }
    // The offset counts from the current position, so this belongs right after the open: with an
    // offset of 4096 a fresh descriptor lands at 4096, and a second call would move it to 8192.
    if (ops_->lseek(descriptor_, static_cast<off_t>(extentFileOffset_), SEEK_CUR) < 0) {
        FSR_LOG(-1, "Error: Seek to offset=%llu failed, error=%s", static_cast<unsigned long long>(extentFileOffset_),
                strerror(errno));
        return false;
    }
    return true;
}

int FsRestoreUnixObject::SetFileExtentUtime(const std::string& path, struct utimbuf* times)
{
    return Utime(path, times);
}

// Setting an owner by name is not supported; callers get EOPNOTSUPP and have to use the forms that
// take numeric ids.
int FsRestoreUnixObject::ChownFile(const std::string&, const std::string&, const std::string&)
{
    errno = EOPNOTSUPP;
    return -1;
}

int FsRestoreUnixObject::Unlink(const std::string& path)
{
    int dirFd;
    std::string name;
    if (!locate(path, dirFd, name))
        return -1;
    entryRemoved(path);
    return ops_->unlinkAt(dirFd, name.c_str(), 0);
}

int FsRestoreUnixObject::ChmodFile(const std::string& path, mode_t mode)
{
    // An extent is one piece of a larger file, so changing the mode here reports success and does
    // nothing. lChmodFile, lChownFile and the two descriptor forms follow the same rule.
    if (IsItemExtent())
        return 0;
    int dirFd;
    std::string name;
    if (!locate(path, dirFd, name))
        return -1;
    return ops_->chmodAt(dirFd, name.c_str(), mode);
}

int FsRestoreUnixObject::lChmodFile(const std::string& path, mode_t mode)
{
    if (IsItemExtent())
        return 0;
    int dirFd;
    std::string name;
    if (!locate(path, dirFd, name))
        return -1;
    struct stat st {};
    if (ops_->lstatAt(dirFd, name.c_str(), &st) != 0)
        return -1;
    // A link's own mode cannot be changed here; a chmod would reach its target.
    if (S_ISLNK(st.st_mode)) {
        // Callers can tell this case from a real failure by ENOSYS.
        errno = ENOSYS;
        return -1;
    }
    return ops_->chmodAt(dirFd, name.c_str(), mode);
}

// _statReturn is 2 before the first look, then 0 for found or -1 for failed. Once it is set the
// path argument is ignored, so pass only the item's own path; code that needs a fresh or different
// answer calls lstatAt itself.
int FsRestoreUnixObject::StatFile(const std::string& path)
{
    if (_statReturn != 2)
        return _statReturn;
    int dirFd;
    std::string name;
    if (!locate(path, dirFd, name)) {
        // A missing parent means a missing destination.
        statErrno_ = errno;
        _statReturn = -1;
        return _statReturn;
    }
    _statReturn = ops_->lstatAt(dirFd, name.c_str(), &statBuf_);
    statErrno_ = _statReturn == 0 ? 0 : errno;
    return _statReturn;
}

int FsRestoreUnixObject::lChownFile(const std::string& path, uid_t uid, gid_t gid)
{
    if (IsItemExtent())
        return 0;
    int dirFd;
    std::string name;
    if (!locate(path, dirFd, name))
        return -1;
    return ops_->lchownAt(dirFd, name.c_str(), uid, gid);
}

int FsRestoreUnixObject::ChownFile(const std::string& path, uid_t uid, gid_t gid)
{
    // The following form is never used for the item itself: a planted link would hand its
    // target to the item's owner.
    return lChownFile(path, uid, gid);
}

// One lock for the whole process, for files that have several names. Two items restored at once
// through different links would otherwise truncate and write the same inode together.
std::mutex& FsRestoreUnixObject::sharedInodeMutex()
{
    static std::mutex mutex;
    return mutex;
}

// True does not by itself mean that a file is open: when takenNameAllowsRestore turns the item
// down, the result is also true but there is no descriptor to write to. The caller has to check
// both.
bool FsRestoreUnixObject::OpenRestoreFile(const std::string& path, int& descriptor)
{
    descriptor = -1;
    const bool removeFirst = StaticUtils::removesBeforeOpen();
    if (rulesDeferred_ && path == _filename && parentFd_ < 0) {
        // The common case in one call, without opening the parent: a new file, every level
        // there, no link on the way (the kernel refuses every one, and every escape from the
        // root). A taken name is judged through the resolved parent; anything else is left to
        // the component walk below, which gives every refusal its message.
        switch (createFromRoot(descriptor)) {
        case 1:
            rulesDeferred_ = false;
            createdByOpen_ = true;
            createdForItem_ = true;
            // The create proved that the name was free, and the cache records that. A later
            // StatFile would otherwise find the item's own new file and take it for an older one.
            _statReturn = -1;
            statErrno_ = ENOENT;
            return true;
        case 0:
            if (!takenNameAllowsRestore())
                return true;
            break;
        // This refusal is final and skips the component walk, unlike the codes handled by the
        // default case.
        case -2:
            rulesDeferred_ = false;
            return false;
        default:
            break;
        }
        descriptor = -1;
    }
    int dirFd;
    std::string name;
    if (!locate(path, dirFd, name, true)) {
        rulesDeferred_ = false;
        return false;
    }
    if (rulesDeferred_ && path == _filename) {
        // Only the item kinds that never remove the name first get here (mayCreateFirst_).
        descriptor =
            ops_->openAt(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_NOFOLLOW, createMode());
        if (descriptor >= 0) {
            rulesDeferred_ = false;
            createdByOpen_ = true;
            createdForItem_ = true;
            // What a look at the name would have found; later users of the cached lstat see it.
            _statReturn = -1;
            statErrno_ = ENOENT;
            return true;
        }
        // Only a taken name goes on to the overwrite rules. Any other error, such as a full disk
        // or a missing permission, ends the open with errno as the kernel set it.
        if (errno != EEXIST) {
            rulesDeferred_ = false;
            return false;
        }
        if (!takenNameAllowsRestore())
            return true;
    }
    FsRestoreJob* owner = job();
    const bool deleteFirst =
        owner != nullptr && owner->companion() != nullptr && owner->companion()->GetDeleteFileBeforeRestore();
    // Device nodes are never removed after a failure, nor replaced.
    const bool ownName = path == _filename && !IsItemExtent() && openSpecialFile_ == 0;
    if ((deleteFirst || removeFirst) && !IsItemExtent()) {
        entryRemoved(path);
        ops_->unlinkAt(dirFd, name.c_str(), 0);
        createdForItem_ = ownName;
    } else if (ownName && _statReturn == 0 && S_ISREG(statBuf_.st_mode) && parentDir_ != nullptr &&
               dirFd == parentFd_ && !keepsInodeInPlace()) {
        // The data go to a file beside the old one, which stays whole until the item is closed. A
        // set tempName_ tells the destructor and removeAfterFailure that there is a temporary to
        // discard.
        if (openTemporary(dirFd, name, descriptor))
            return true;
        // A directory that takes no new entry still lets a writable file be written in place.
        if (errno != EACCES && errno != EPERM)
            return false;
        FSR_LOG(3, "No temporary file beside [%s] (errno %d): written in place", path.c_str(), errno);
    } else if (ownName && _statReturn != 0 && _statReturn != 2) {
        // The cached lstat found nothing at the name, so the file about to be made belongs to this
        // item. The value 2 is left out because it means nobody has looked.
        createdForItem_ = true;
    }
    if (ownName && !createdForItem_) {
        // The item's data go into a regular file only: a FIFO at the name would hold the open
        // until some reader came, and a device or socket would take the data or refuse them. The
        // rules let the item go on over what is there, so such an entry makes way for a new file.
        struct stat st {};
        // A fresh look rather than the cached one, because the entry may have changed since. If it
        // disappears before the unlink, ENOENT is accepted: the name is free, which is all that is
        // needed.
        if (ops_->lstatAt(dirFd, name.c_str(), &st) == 0 &&
            (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
            entryRemoved(path);
            if (ops_->unlinkAt(dirFd, name.c_str(), 0) != 0 && errno != ENOENT)
                return false;
            FSR_LOG(3, "Replaced the special file at [%s] by the item's file", path.c_str());
            createdForItem_ = true;
        }
    }
    // O_NOFOLLOW makes a link at the last name fail with ELOOP, which the loop below depends on.
    // O_NOCTTY keeps a terminal from becoming the process's controlling one.
    int flags = O_WRONLY | O_CREAT | O_NOCTTY | O_NOFOLLOW;
    // An extent is written into a file that may already hold other pieces, and truncating would
    // wipe them out.
    if (!IsItemExtent())
        flags |= O_TRUNC;
    // Taken before the open, because O_TRUNC already changes the shared inode. The hold is a
    // member, so it outlasts this call, and owns_lock keeps the same item from locking the mutex
    // twice.
    if (_statReturn == 0 && S_ISREG(statBuf_.st_mode) && statBuf_.st_nlink > 1 && !sharedInodeHold_.owns_lock())
        sharedInodeHold_ = std::unique_lock<std::mutex>(sharedInodeMutex());
    bool linkReplaced = false;
    // At most two rounds: the first ELOOP removes the link and tries again, and a second one, from
    // a link put back in between, fails the open.
    for (;;) {
        descriptor = ops_->openAt(dirFd, name.c_str(), flags, 0600);
        if (descriptor >= 0)
            return true;
        if (errno != ELOOP || linkReplaced) {
            if (sharedInodeHold_.owns_lock())
                sharedInodeHold_.unlock();
            return false;
        }
        // A link at the item's own name is replaced, never written through.
        const int err = errno;
        struct stat st {};
        entryRemoved(path);
        if (ops_->lstatAt(dirFd, name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) ||
            ops_->unlinkAt(dirFd, name.c_str(), 0) != 0) {
            // The lstat and the unlink may have changed errno; the caller gets the ELOOP that
            // stopped the open.
            errno = err;
            return false;
        }
        linkReplaced = true;
        FSR_LOG(3, "Replaced symbolic link at [%s]", path.c_str());
    }
}

int FsRestoreUnixObject::FChmodFile(int descriptor, mode_t mode)
{
    if (IsItemExtent())
        return 0;
    return ops_->fchmod(descriptor, mode);
}

int FsRestoreUnixObject::FChownFile(int descriptor, uid_t uid, gid_t gid)
{
    if (IsItemExtent())
        return 0;
    return ops_->fchown(descriptor, uid, gid);
}

// The times are set on the entry itself, so a link gets them and not its target. A null argument
// sets both to the present moment; otherwise they are whole seconds with zero nanoseconds.
int FsRestoreUnixObject::Utime(const std::string& path, struct utimbuf* times)
{
    int dirFd;
    std::string name;
    if (!locate(path, dirFd, name))
        return -1;
    struct timespec ts[2];
    if (times != nullptr) {
        ts[0].tv_sec = times->actime;
        ts[0].tv_nsec = 0;
        ts[1].tv_sec = times->modtime;
        ts[1].tv_nsec = 0;
    } else {
        ts[0].tv_nsec = UTIME_NOW;
        ts[1].tv_nsec = UTIME_NOW;
        // The seconds are ignored beside UTIME_NOW and are set only so that no unset value is
        // passed on.
        ts[0].tv_sec = ts[1].tv_sec = 0;
    }
    return ops_->lutimensAt(dirFd, name.c_str(), ts);
}

// ---- StaticUtils ----

bool StaticUtils::removesBeforeOpen()
{
    // The setting is read once per process. A "no" is stored as -1 because 0 would cause it to be
    // read again on each open.
    if (unlinkFlag == 0)
        unlinkFlag = WQPI_FileSystemAgent::getRemoveBeforeOpen() ? 1 : -1;
    return unlinkFlag == 1;
}

int StaticUtils::openRestoreFile(const char* path, int* descriptor)
{
    // The result is ignored, since the file often does not exist; a name that could not be removed
    // is met again by the open that follows.
    if (removesBeforeOpen())
        unlink_utf(path);
    return openCreatingParent(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_NOFOLLOW, descriptor);
}

int StaticUtils::openImageRestoreFile(const char* path, int* descriptor, bool sync)
{
    // Without O_TRUNC an existing image keeps the contents that are not written over. O_DSYNC
    // makes each write wait until its data have reached the storage.
    return openCreatingParent(path, O_WRONLY | O_CREAT | O_NOFOLLOW | (sync ? O_DSYNC : 0), descriptor);
}

// Returns 1 for denied and 0 for allowed, and counts an empty path or a failed stat as denied. A
// path that does not exist yet is judged by its nearest existing ancestor: for /a/b/c with only /a
// present, the walk tries /a/b/c, /a/b and /a, then tests /a.
int StaticUtils::isAccessDenied(char* path)
{
    if (path == nullptr || path[0] == '\0')
        return 1;
    std::string p = path;
    if (p.size() > 1 && p.back() == '/')
        p.pop_back();
    while (access_utf(p.c_str(), F_OK) != 0) {
        if (p == "/")
            return 1;
        const size_t slash = p.rfind('/');
        // A slash at position 0 has to give "/": cutting "/a" there would leave an empty string,
        // and the test above, which ends the walk at the root, would never match.
        p = slash == std::string::npos || slash == 0 ? std::string("/") : p.substr(0, slash);
    }
    struct stat st {};
    if (stat_utf(p.c_str(), &st) != 0)
        return 1;
    // Making a new entry in a directory takes both write and search permission; an existing file
    // needs only write.
    const int want = S_ISDIR(st.st_mode) ? (W_OK | X_OK) : W_OK;
    // Under the calling thread's own ids: the restore-as user's while the access test runs.
    return FsrThreadMayAccess(p.c_str(), want) ? 0 : 1;
}
