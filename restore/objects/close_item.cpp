// Close of the Unix item: what is still to do for it (the CloseTodo bits) runs in a fixed order,
// whose reasons closeObject gives: the last byte of a file that ends in a hole (so the file
// reaches its full size), the mode bits held back while the data were written, the times of an
// item with a descriptor, the close, a ufsdump image moved out of the way, the item's application
// data, the AppleDouble companion of an item from Apple HFS, and the times of the rest last.
//
// On the thread that restores the item (see unix_object.h). The ufsdump event flag is process-wide
// and unlocked: no ufsdump image goes to an item worker.
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/error_codes.h"
#include "platform/events.h"
#include "platform/fileutil.h"
#include "platform/item_header.h"
#include "platform/log.h"
#include "platform/storage.h"
#include "restore/controller/restore_user.h"
#include "restore/factory/factory.h"
#include "restore/objects/unix_object.h"

int FsRestoreUnixObject::_ufsRestoreEventIssued = 0;

namespace {

constexpr int UFS_RENAME_RETRIES = 1024;

constexpr uint32_t kAppleDoubleMagic = 0x00051607;
constexpr uint32_t kAppleDoubleVersion = 0x00020000;
constexpr uint32_t kEntryFinderInfo = 9;
constexpr uint32_t kEntryResourceFork = 2;
constexpr uint32_t kEntryPrivateInfo = 0x80000001;
constexpr uint32_t kFinderInfoOffset = 60;
constexpr uint32_t kFinderInfoLength = 32;
constexpr uint32_t kPrivateInfoLength = 60;
// Bits of isFromHFS.
constexpr uint32_t kHfsNoFinderInfoAttribute = 0x8;
constexpr uint32_t kHfsNoPrivateInfo = 0x10;

void putBig32(std::string& out, uint32_t value)
{
    out.push_back(static_cast<char>(value >> 24));
    out.push_back(static_cast<char>(value >> 16));
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value));
}

}  // namespace

uint32_t FsRestoreUnixObject::appleDoubleForkOffset(bool withPrivateInfo)
{
    return 26 + 12u * (withPrivateInfo ? 3 : 2) + kFinderInfoLength;
}

void FsRestoreUnixObject::spoolResourceFork(const char* data, int64_t n)
{
    // Without its side file nothing of the fork would be written at close.
    if (_rsrchandle < 0 || rsrcForkTooLarge_ || n <= 0 || _dontRestore || _hardLink || _dontRestoreStubWithGUID)
        return;
    const bool withPrivate = !(isFromHFS & kHfsNoPrivateInfo);
    const uint64_t at = appleDoubleForkOffset(withPrivate) + rsrcForkBytes_;
    // hfsRsrcSize still counts these n bytes: the whole claimed fork must fit.
    if (hfsRsrcSize > UINT32_MAX || at + hfsRsrcSize + (withPrivate ? kPrivateInfoLength : 0) > UINT32_MAX) {
        FSR_LOG(-1, "Resource fork of '%s' (%llu bytes) does not fit in an AppleDouble file", _filename.c_str(),
                static_cast<unsigned long long>(rsrcForkBytes_ + hfsRsrcSize));
        rsrcForkTooLarge_ = true;
        return;
    }
    // Zeros are left to the file's holes: a hole of the stream restored without holes arrives
    // here as zeros.
    if (std::any_of(data, data + n, [](char c) { return c != 0; }) &&
        ops_->pwrite(_rsrchandle, data, static_cast<size_t>(n), static_cast<off_t>(at)) != n)
        FSR_LOG(0, "Error [%d] while writing the resource fork to [%s]", errno, rsrcPath_);
    rsrcForkBytes_ += static_cast<uint64_t>(n);
}

std::string FsRestoreUnixObject::appleDoubleHeader(bool withResourceFork, uint64_t resourceForkLength,
                                                   bool withPrivateInfo)
{
    const uint16_t entries = static_cast<uint16_t>(1 + (withResourceFork ? 1 : 0) + (withPrivateInfo ? 1 : 0));
    std::string out;
    putBig32(out, kAppleDoubleMagic);
    putBig32(out, kAppleDoubleVersion);
    out.append(16, '\0');
    out.push_back(static_cast<char>(entries >> 8));
    out.push_back(static_cast<char>(entries));
    uint32_t offset = 26 + 12u * entries;
    putBig32(out, kEntryFinderInfo);
    putBig32(out, offset);
    putBig32(out, kFinderInfoLength);
    offset += kFinderInfoLength;
    if (withResourceFork) {
        putBig32(out, kEntryResourceFork);
        putBig32(out, offset);
        putBig32(out, static_cast<uint32_t>(resourceForkLength));
        offset += static_cast<uint32_t>(resourceForkLength);
    }
    if (withPrivateInfo) {
        putBig32(out, kEntryPrivateInfo);
        putBig32(out, offset);
        putBig32(out, kPrivateInfoLength);
    }
    return out;
}

int FsRestoreUnixObject::ufsRestore(std::string* movedTo)
{
    int dirFd;
    std::string name;
    if (!locate(_filename, dirFd, name)) {
        FSR_LOG(0, "rename %s too many retries - giving up", _filename.c_str());
        return 0;
    }
    for (int n = 0; n < UFS_RENAME_RETRIES; ++n) {
        std::string candidate = name + ".ufsdump";
        if (n > 0)
            candidate += "." + std::to_string(n);
        struct stat st {};
        if (ops_->lstatAt(dirFd, candidate.c_str(), &st) == 0)
            continue;
        entryRemoved(_filename);
        if (ops_->renameAt(dirFd, name.c_str(), dirFd, candidate.c_str()) == 0) {
            const std::string moved = _filename + candidate.substr(name.size());
            FSR_LOG(0, "ufsdump format file [%s] is left on disk - ufsrestore not supported on this platform.",
                    moved.c_str());
            if (!_ufsRestoreEventIssued) {
                _ufsRestoreEventIssued = 1;
                *event_ << moved.c_str();
                event_->MajorEvent(UFSDUMP_LEFT_EVENT);
            }
            if (movedTo != nullptr)
                *movedTo = moved;
            return 1;
        }
        FSR_LOG(0, "rename %s to %s failed, errno %d", _filename.c_str(), candidate.c_str(), errno);
    }
    FSR_LOG(0, "rename %s too many retries - giving up", _filename.c_str());
    return 0;
}

unsigned FsRestoreUnixObject::initialCloseTodo() const
{
    unsigned todo = trailingHole_ ? kCloseTrailingByte : 0u;
    // A link keeps the times its creation gave it and has no mode of its own to set.
    if (isSymlinkMode())
        return todo;
    todo |= kCloseItemTimes | kCloseTimesByName;
    // The mode bits that were held back: the sticky and set-id bits a write would clear, the
    // whole mode of a deferred item, and the set-id bits that a write by a process without
    // CAP_FSETID has just cleared.
    if ((_preventStickyBeforeWrite && (mode_ & 0x0E00) != 0) || deferredMode_ ||
        (dataWritten_ && ownerSet_ && (mode_ & 06000) != 0))
        todo |= kCloseHeldBackMode;
    return todo;
}

mode_t FsRestoreUnixObject::heldBackMode() const
{
    mode_t mode = static_cast<mode_t>(mode_ & 07777);
    if (!ownerSet_)
        mode &= ~static_cast<mode_t>(06000);  // set-id bits only with the owner they belong to
    return mode;
}

bool FsRestoreUnixObject::writeTrailingByte()
{
    if (hsmManaged_ && transparentAccess_) {
        closeTodo_ &= ~kCloseTrailingByte;
        trailingHole_ = 0;
        RZHSMLowLevel* file = hsmCtx_ != nullptr ? hsmCtx_->getByFileName(_filename) : nullptr;
        if (file == nullptr) {
            FSR_LOG(-1, "Failed to create DMR object for %sprobably we are not supporting it as DMR now.",
                    _filename.c_str());
            return true;
        }
        if (file->seek(-1, SEEK_CUR) < 0) {
            FSR_LOG(-1, "seekFileTrans(%s, -1) failed: %s", physPath_.c_str(), file->getLastError());
            setErrCode(FCL_ERR_ATTRIBUTE);
            return false;
        }
        if (file->write("", 1) != 1) {
            FSR_LOG(-1, "writeFileTrans(%s, 1) failed: %s", physPath_.c_str(), file->getLastError());
            setErrCode(FCL_ERR_ATTRIBUTE);
            return false;
        }
        return true;
    }
    if (descriptor_ < 0)
        return true;
    closeTodo_ &= ~kCloseTrailingByte;
    trailingHole_ = 0;
    if (ops_->lseek(descriptor_, -1, SEEK_CUR) < 0) {
        FSR_LOG(0, "Error [%d] while lseek [%s] before close", errno, _filename.c_str());
        setErrCode(FCL_ERR_ATTRIBUTE);
        return false;
    }
    const ssize_t n = ops_->write(descriptor_, "", 1);
    if (n != 1) {
        FSR_LOG(-1, "Error [%d] while writing single nul to [%s] (ret=%d)", n < 0 ? errno : -1, _filename.c_str(),
                static_cast<int>(n));
        setErrCode(FCL_ERR_ATTRIBUTE);
        return false;
    }
    return true;
}

bool FsRestoreUnixObject::setFinderInfo()
{
    auto info = hfsPieces_.find(HFS_DATA_INFO_BLOCK);
    if (_fsetxattr_func == nullptr || (isFromHFS & kHfsNoFinderInfoAttribute) || info == hfsPieces_.end() ||
        !info->second)
        return true;
    const std::string block = info->second->str();
    if (block.size() < FSR_HFS_INFO_BLOCK_SIZE ||
        _fsetxattr_func(descriptor_, "com.apple.FinderInfo", block.data() + kFinderInfoOffset, kFinderInfoLength, 0,
                        0) == 0)
        return true;
    if (errno == EAGAIN) {
        if (_DebugAppleDouble == 1)
            FSR_LOG(0, "setxattr return EAGAIN. will ignore it.");
        return true;
    }
    const int err = errno;
    FSR_LOG(-1, "failed to write Finder Info data for '%s'. toWrite %lu ret %d errno %d.", _filename.c_str(),
            static_cast<unsigned long>(kFinderInfoLength), -1, err);
    handleError(static_cast<unsigned long>(err));
    return false;
}

bool FsRestoreUnixObject::setTimesThroughDescriptor()
{
    struct timespec times[2] = {{static_cast<time_t>(atime_), 0}, {static_cast<time_t>(mtime_), 0}};
    if (ops_->futimens(descriptor_, times) == 0 || g_impersonated)
        return true;
    FSR_LOG(0, "Error [%d] while updating file times for [%s]", errno, _filename.c_str());
    return false;
}

bool FsRestoreUnixObject::setHeldBackMode()
{
    bool ok = true;
    const bool byName = descriptor_ < 0;
    if (!byName) {
        // Times first through the descriptor; the fchmod after them does not change them. Then
        // nothing by name at the end either, not even for an AppleDouble companion.
        if (setTimesThroughDescriptor())
            closeTodo_ &= ~(kCloseItemTimes | kCloseTimesByName);
        else
            ok = false;
    }
    const int rc = byName ? ChmodFile(_filename, heldBackMode()) : FChmodFile(descriptor_, heldBackMode());
    if (rc != 0) {
        FSR_LOG(byName ? 0 : -1, "Error [%d] while %s [%s] (mode %lu)", errno, byName ? "chmod" : "fchmod",
                _filename.c_str(), static_cast<unsigned long>(mode_));
        setErrCode(FCL_ERR_ATTRIBUTE);
        ok = false;
    }
    closeTodo_ &= ~kCloseHeldBackMode;
    deferredMode_ = false;
    return ok;
}

bool FsRestoreUnixObject::setItemTimesThroughDescriptor()
{
    closeTodo_ &= ~kCloseItemTimes;
    return setTimesThroughDescriptor();
}

bool FsRestoreUnixObject::closeItemDescriptor()
{
    const int fd = descriptor_;
    descriptor_ = -1;
    if (ops_->close(fd) != 0) {
        FSR_LOG(0, "Error [%d] while closing [%s]", errno, _filename.c_str());
        setErrCode(FCL_ERR_ATTRIBUTE);
        // A failed close may have lost written data: the old file is not replaced by them.
        if (!tempName_.empty()) {
            discardTemporary();
            failed_ = true;
        }
        return false;
    }
    // The data and the attributes set through the descriptor are settled: only now does the
    // new file take the name.
    if (!tempName_.empty() && !replaceWithTemporary())
        return false;
    if (factory_ == nullptr || !factory_->isUfsDumpFile(hdrFlags_))
        return true;
    // The image keeps its times under the name it was moved to.
    std::string moved;
    if (!ufsRestore(&moved))
        return false;
    if ((closeTodo_ & kCloseTimesByName) == 0)
        return true;
    // Set before the move, the times go with the file to its new name.
    const bool ok = setItemTimesByName(moved);
    closeTodo_ &= ~kCloseTimesByName;
    return ok;
}

bool FsRestoreUnixObject::setItemTimesByName(const std::string& path)
{
    if ((closeTodo_ & kCloseItemTimes) == 0)
        return true;
    closeTodo_ &= ~kCloseItemTimes;
    struct utimbuf times {};
    times.actime = atime_;
    times.modtime = mtime_;
    if (Utime(path, &times) == 0 || g_impersonated)
        return true;
    FSR_LOG(0, "Error [%d] while updating file times for [%s]", errno, path.c_str());
    return false;
}

bool FsRestoreUnixObject::writeAppleDoubleCompanion()
{
    const bool debug = _DebugAppleDouble == 1;
    if (rsrcForkTooLarge_) {
        // No AppleDouble file can describe the fork: none is left beside the file.
        ops_->close(_rsrchandle);
        _rsrchandle = -1;
        if (parentFd_ >= 0)
            ops_->unlinkAt(parentFd_, ("._" + baseName_).c_str(), 0);
        setErrCode(FCL_ERR_ATTRIBUTE);
        return false;
    }
    if (!hfsPieces_.empty() || rsrcForkBytes_ > 0) {
        auto info = hfsPieces_.find(HFS_DATA_INFO_BLOCK);
        const bool haveRsrc = rsrcForkBytes_ > 0;
        const bool withPrivate = !(isFromHFS & kHfsNoPrivateInfo);
        const std::string header = appleDoubleHeader(haveRsrc, rsrcForkBytes_, withPrivate);
        const std::string rsrcPath = rsrcPath_;
        // What these writes return is not examined: the data file is restored either way.
        _writeData(_rsrchandle, rsrcPath, const_cast<char*>(header.data()), static_cast<int>(header.size()));
        std::string block;
        if (info != hfsPieces_.end() && info->second)
            block = info->second->str();
        block.resize(FSR_HFS_INFO_BLOCK_SIZE, '\0');
        if (info == hfsPieces_.end())
            FSR_LOG(0, "HFS_DATA_FINDERINFO not found");
        else
            _writeData(_rsrchandle, rsrcPath, block.data() + kFinderInfoOffset, kFinderInfoLength);
        // The fork is in place already (spoolResourceFork); what follows it goes after it.
        const off_t forkEnd = static_cast<off_t>(header.size() + kFinderInfoLength + rsrcForkBytes_);
        if (!haveRsrc)
            FSR_LOG(0, "HFS_DATA_RESOURCE_FORK not found");
        else if (debug)
            FSR_LOG(0, "closeObject: write RESOURCE_FORK data %ld bytes", static_cast<long>(rsrcForkBytes_));
        if (withPrivate) {
            const ssize_t n = ops_->pwrite(_rsrchandle, block.data(), kPrivateInfoLength, forkEnd);
            if (debug)
                FSR_LOG(0, "written %ld bytes for %d", static_cast<long>(n), _rsrchandle);
        } else if (haveRsrc) {
            // A fork that ends in zeros ends in a hole: the length comes from here.
            ops_->ftruncate(_rsrchandle, forkEnd);
        }
    }
    const int side = _rsrchandle;
    _rsrchandle = -1;
    if (ops_->close(side) == 0)
        return true;
    FSR_LOG(0, "Error [%d] while closing [%s (rsrc)]", errno, rsrcPath_);
    setErrCode(FCL_ERR_ATTRIBUTE);
    return false;
}

bool FsRestoreUnixObject::setTimesLast()
{
    RZHSMLowLevel* hsm = nullptr;
    if (hsmManaged_ && hsmLayer_) {
        hsm = hsmCtx_ != nullptr ? hsmCtx_->getByFileName(_filename) : nullptr;
        if (hsm == nullptr)
            FSR_LOG(0, "Failed to create DMR object for %s, Probably we are not supporting it as DMR now.",
                    _filename.c_str());
    }
    if (hsmManaged_ && transparentAccess_ && !stub_ && hsm != nullptr) {
        if (hsm->setTimes(_filename.c_str(), atime_, mtime_, ctime_) >= 0)
            return true;
        FSR_LOG(0, "setAMCTime() failed on %s with error: %s", _filename.c_str(), hsm->getLastError());
        return false;
    }
    if ((closeTodo_ & kCloseTimesByName) == 0)
        return true;
    closeTodo_ &= ~kCloseTimesByName;
    bool ok = setItemTimesByName(_filename);
    if (_DebugAppleDouble == 1)
        FSR_LOG(0, "for _rsrchandle(%d) isFromHFS=%d", _rsrchandle, static_cast<int>(isFromHFS));
    if (isFromHFS != 0 && rsrcPath_[0] != '\0') {
        // The side file lies beside the item, in the directory already resolved for it.
        const std::string side = "._" + baseName_;
        struct timespec ts[2] = {{static_cast<time_t>(atime_), 0}, {static_cast<time_t>(mtime_), 0}};
        if ((parentFd_ < 0 || ops_->lutimensAt(parentFd_, side.c_str(), ts) != 0) && !g_impersonated) {
            FSR_LOG(0, "Error [%d] while updating file times for [%s]", errno, rsrcPath_);
            ok = false;
        }
    }
    return ok;
}

namespace {
// The codes of an item whose data did not all arrive or were not all written.
bool isDataFailure(unsigned long code)
{
    switch (code) {
    case FCL_ERR_PIPELINE_READ:
    case FCL_ERR_NO_MEMORY:
    case FCL_ERR_WRITE:
    case FCL_ERR_FAILED:
    case FCL_ERR_DISK_FULL:
    case FCL_ERR_READ_FAILED:
    case FCL_ERR_CLOUD_CONNECTION:
        return true;
    default:
        return false;
    }
}
}  // namespace

bool FsRestoreUnixObject::itemFailed() const
{
    return failed_ || isDataFailure(getErrCode());
}

int FsRestoreUnixObject::closeFailedItem()
{
    failed_ = true;
    const unsigned long code = getErrCode();
    if (code == 0 || code == NoResultErrCode || code == NoResultErrCode2)
        setErrCode(FCL_ERR_FAILED);
    const bool open = descriptor_ >= 0;
    if (open) {
        // A file written where it is gets back the owner and mode its open replaced.
        if (tempName_.empty() && !createdForItem_ && _statReturn == 0 && S_ISREG(statBuf_.st_mode) && !IsItemExtent() &&
            openSpecialFile_ == 0) {
            if (ops_->fchown(descriptor_, statBuf_.st_uid, statBuf_.st_gid) != 0 ||
                ops_->fchmod(descriptor_, statBuf_.st_mode & 07777) != 0)
                FSR_LOG(0, "Error [%d] while resetting owner and mode of [%s]", errno, _filename.c_str());
        }
        ops_->close(descriptor_);
        descriptor_ = -1;
    }
    if (_rsrchandle >= 0) {
        ops_->close(_rsrchandle);
        _rsrchandle = -1;
    }
    if (!tempName_.empty()) {
        FSR_LOG(0, "Keeping [%s] as it was: the item failed", _filename.c_str());
        discardTemporary();
        failureSettled_ = true;
    } else if (open && createdForItem_) {
        FSR_LOG(0, "Removing [%s]: the item failed", _filename.c_str());
        if (removeAfterFailure() != 0 && errno != ENOENT)
            FSR_LOG(0, "Error [%d] while removing [%s]", errno, _filename.c_str());
        failureSettled_ = true;
    }
    return 0;
}

int FsRestoreUnixObject::closeObject()
{
    settleWriteBehind();
    // Whatever way the close ends, another item may then write the shared inode.
    struct ReleaseSharedInode {
        std::unique_lock<std::mutex>& hold;
        ~ReleaseSharedInode()
        {
            if (hold.owns_lock())
                hold.unlock();
        }
    } releaseSharedInode{sharedInodeHold_};
    if (_DebugAppleDouble == 1)
        FSR_LOG(0, "closeObject: _dontRestore %d _hardLink %d _dontRestoreStubWithGUID %d _statReturn %d", _dontRestore,
                _hardLink, static_cast<int>(_dontRestoreStubWithGUID), _statReturn);
    if (_dontRestore || _hardLink || _dontRestoreStubWithGUID)
        return 1;
    // Its data are not the backed-up file's: the backup's metadata would make them pass for it.
    if (itemFailed())
        return closeFailedItem();

    // What is left runs in this order, each step after every change it must not be undone by:
    // - the trailing byte first: it is the last write, and a write changes the times and clears
    //   the set-id bits;
    // - the held-back mode after the data: a write by a process without CAP_FSETID clears the
    //   set-id bits (the times go first through the descriptor: the fchmod does not change them);
    // - the item's times through its descriptor as the last change to it before the close:
    //   nothing after the close writes to it, and a call by name would look the name up again
    //   (and could meet whatever was put there since);
    // - a ufsdump image moved only once closed, its times going with it;
    // - the AppleDouble companion after the item, and every time by name last.
    closeTodo_ = initialCloseTodo();
    int result = 1;
    if ((closeTodo_ & kCloseTrailingByte) != 0 && !writeTrailingByte())
        result = 0;
    // The attributes that a write or an owner change clears, after the last write. A failure
    // there is told by the item's code (or the job's partial success), not by the close result.
    (void)ProcessACL(true);
    const bool open = descriptor_ >= 0;
    // A failed Finder information attribute fails the item at once.
    if (open && !setFinderInfo())
        return 0;
    if ((closeTodo_ & kCloseHeldBackMode) != 0 && !setHeldBackMode())
        result = 0;
    if (open) {
        if ((closeTodo_ & kCloseItemTimes) != 0 && !setItemTimesThroughDescriptor())
            result = 0;
        if (!closeItemDescriptor())
            result = 0;
        // The old file kept its name: nothing more is done to it.
        if (failed_) {
            if (_rsrchandle >= 0) {
                ops_->close(_rsrchandle);
                _rsrchandle = -1;
            }
            return 0;
        }
        // Only Oracle items have a data handler: the factory's, for the item the pipeline thread
        // holds. Items of the item workers never ask for it.
        if (factory_ != nullptr && (hdrOptions_ & RZ_OPT_ORACLE_ITEM) != 0)
            result = factory_->finalizeFile(result != 0) ? 1 : 0;
        if (isFromHFS != 0 && _rsrchandle >= 0 && !writeAppleDoubleCompanion())
            result = 0;
    }
    if (_rsrchandle >= 0) {
        ops_->close(_rsrchandle);
        _rsrchandle = -1;
    }
    if (!isSymlinkMode() && !setTimesLast())
        result = 0;
    return result;
}
