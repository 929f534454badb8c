// Close of the Unix item, in a fixed order: the last byte of a file that ends in a hole (so the
// file reaches its full size), the mode bits held back while the data were written, the times of
// an item with a descriptor (every step before may change them; none after does), the close, a
// ufsdump image moved out of the way, the item's application data, the AppleDouble companion of
// an item from Apple HFS, and the times of the rest last.
//
// Pipeline thread only; the ufsdump event flag is process-wide and unguarded.
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/events.h"
#include "platform/fileutil.h"
#include "platform/log.h"
#include "platform/storage.h"
#include "restore/controller/restore_user.h"
#include "restore/factory/factory.h"
#include "restore/objects/item_errors.h"
#include "restore/objects/unix_object.h"

int FsRestoreUnixObject::_ufsRestoreEventIssued = 0;

namespace {

constexpr int UFS_RENAME_RETRIES = 1024;
constexpr uint32_t UFSDUMP_LEFT_EVENT = 0x18000030;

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
    const bool debug = _DebugAppleDouble == 1;
    if (debug)
        FSR_LOG(0, "closeObject: _dontRestore %d _hardLink %d _dontRestoreStubWithGUID %d _statReturn %d", _dontRestore,
                _hardLink, static_cast<int>(_dontRestoreStubWithGUID), _statReturn);
    if (_dontRestore || _hardLink || _dontRestoreStubWithGUID)
        return 1;
    int result = 1;

    if (hsmManaged_ && transparentAccess_ && trailingHole_) {
        trailingHole_ = 0;
        RZHSMLowLevel* file = hsmCtx_ != nullptr ? hsmCtx_->getByFileName(_filename) : nullptr;
        if (file == nullptr) {
            FSR_LOG(-1, "Failed to create DMR object for %sprobably we are not supporting it as DMR now.",
                    _filename.c_str());
        } else if (file->seek(-1, SEEK_CUR) < 0) {
            FSR_LOG(-1, "seekFileTrans(%s, -1) failed: %s", physPath_.c_str(), file->getLastError());
            setErrCode(FCL_ERR_ATTRIBUTE);
            result = 0;
        } else if (file->write("", 1) != 1) {
            FSR_LOG(-1, "writeFileTrans(%s, 1) failed: %s", physPath_.c_str(), file->getLastError());
            setErrCode(FCL_ERR_ATTRIBUTE);
            result = 0;
        }
    }

    // The mode bits that were held back: the sticky and set-id bits a write would clear, the
    // whole mode of a deferred item, and the set-id bits that a write by a process without
    // CAP_FSETID has just cleared.
    const bool heldBack = (_preventStickyBeforeWrite && (mode_ & 0x0E00) != 0) || deferredMode_ ||
                          (dataWritten_ && ownerSet_ && (mode_ & 06000) != 0);
    mode_t finalMode = static_cast<mode_t>(mode_ & 07777);
    if (!ownerSet_)
        finalMode &= ~static_cast<mode_t>(06000);  // set-id bits only with the owner they belong to
    // timesSet: the item's (and its AppleDouble companion's) times need nothing more.
    // itemTimesSet: the item's own times were set through its descriptor before the close.
    bool timesSet = false;
    bool itemTimesSet = false;

    if (descriptor_ < 0) {
        if (!isSymlinkMode() && heldBack) {
            if (ChmodFile(_filename, finalMode) != 0) {
                FSR_LOG(0, "Error [%d] while chmod [%s] (mode %lu)", errno, _filename.c_str(),
                        static_cast<unsigned long>(mode_));
                setErrCode(FCL_ERR_ATTRIBUTE);
                result = 0;
            }
            deferredMode_ = false;
        }
    } else {
        if (trailingHole_) {
            // One zero byte at the end gives a file that ends in a hole its full size.
            trailingHole_ = 0;
            if (ops_->lseek(descriptor_, -1, SEEK_CUR) < 0) {
                FSR_LOG(0, "Error [%d] while lseek [%s] before close", errno, _filename.c_str());
                setErrCode(FCL_ERR_ATTRIBUTE);
                result = 0;
            } else {
                const ssize_t n = ops_->write(descriptor_, "", 1);
                if (n != 1) {
                    FSR_LOG(-1, "Error [%d] while writing single nul to [%s] (ret=%d)", n < 0 ? errno : -1,
                            _filename.c_str(), static_cast<int>(n));
                    setErrCode(FCL_ERR_ATTRIBUTE);
                    result = 0;
                }
            }
        }

        auto info = hfsPieces_.find(HFS_DATA_INFO_BLOCK);
        if (_fsetxattr_func != nullptr && !(isFromHFS & kHfsNoFinderInfoAttribute) && info != hfsPieces_.end() &&
            info->second) {
            const std::string block = info->second->str();
            if (block.size() >= FSR_HFS_INFO_BLOCK_SIZE &&
                _fsetxattr_func(descriptor_, "com.apple.FinderInfo", block.data() + kFinderInfoOffset,
                                kFinderInfoLength, 0, 0) != 0) {
                if (errno == EAGAIN) {
                    if (debug)
                        FSR_LOG(0, "setxattr return EAGAIN. will ignore it.");
                } else {
                    const int err = errno;
                    FSR_LOG(-1, "failed to write Finder Info data for '%s'. toWrite %lu ret %d errno %d.",
                            _filename.c_str(), static_cast<unsigned long>(kFinderInfoLength), -1, err);
                    handleError(static_cast<unsigned long>(err));
                    return 0;
                }
            }
        }

        if (!isSymlinkMode() && heldBack) {
            // Times first through the descriptor; the fchmod after them does not change them.
            struct timespec times[2] = {{static_cast<time_t>(atime_), 0}, {static_cast<time_t>(mtime_), 0}};
            if (ops_->futimens(descriptor_, times) != 0 && !g_impersonated) {
                FSR_LOG(0, "Error [%d] while updating file times for [%s]", errno, _filename.c_str());
                result = 0;
            } else {
                timesSet = true;
            }
            if (FChmodFile(descriptor_, finalMode) != 0) {
                FSR_LOG(-1, "Error [%d] while fchmod [%s] (mode %lu)", errno, _filename.c_str(),
                        static_cast<unsigned long>(mode_));
                setErrCode(FCL_ERR_ATTRIBUTE);
                result = 0;
            }
            deferredMode_ = false;
        }

        if (!timesSet && !isSymlinkMode()) {
            // The item's times through its descriptor, as the last change to it: nothing after
            // the close writes to it, and the by-name call at the end would look the name up
            // again (and could meet whatever was put there since).
            struct timespec times[2] = {{static_cast<time_t>(atime_), 0}, {static_cast<time_t>(mtime_), 0}};
            if (ops_->futimens(descriptor_, times) != 0 && !g_impersonated) {
                FSR_LOG(0, "Error [%d] while updating file times for [%s]", errno, _filename.c_str());
                result = 0;
            }
            itemTimesSet = true;
        }

        const int fd = descriptor_;
        descriptor_ = -1;
        if (ops_->close(fd) != 0) {
            FSR_LOG(0, "Error [%d] while closing [%s]", errno, _filename.c_str());
            setErrCode(FCL_ERR_ATTRIBUTE);
            result = 0;
        } else if (factory_ != nullptr && factory_->isUfsDumpFile(hdrFlags_)) {
            // The image keeps its times under the name it was moved to.
            std::string moved;
            if (!ufsRestore(&moved)) {
                result = 0;
            } else if (!timesSet) {
                // Set before the move, the times go with the file to its new name.
                struct utimbuf times {};
                times.actime = atime_;
                times.modtime = mtime_;
                if (!itemTimesSet && Utime(moved, &times) != 0 && !g_impersonated) {
                    FSR_LOG(0, "Error [%d] while updating file times for [%s]", errno, moved.c_str());
                    result = 0;
                }
                timesSet = true;
            }
        }

        if (factory_ != nullptr)
            result = factory_->finalizeFile(result != 0) ? 1 : 0;

        if (isFromHFS != 0 && _rsrchandle >= 0) {
            if (!hfsPieces_.empty()) {
                auto rsrc = hfsPieces_.find(HFS_DATA_RESOURCE_FORK);
                const bool haveRsrc = rsrc != hfsPieces_.end() && rsrc->second;
                const std::string fork = haveRsrc ? rsrc->second->str() : std::string();
                const bool withPrivate = !(isFromHFS & kHfsNoPrivateInfo);
                const std::string header = appleDoubleHeader(haveRsrc, fork.size(), withPrivate);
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
                if (!haveRsrc) {
                    FSR_LOG(0, "HFS_DATA_RESOURCE_FORK not found");
                } else {
                    if (debug)
                        FSR_LOG(0, "closeObject: write RESOURCE_FORK data %ld bytes", static_cast<long>(fork.size()));
                    for (size_t at = 0; at < fork.size(); at += 65536) {
                        const size_t piece = std::min<size_t>(65536, fork.size() - at);
                        const int n = _writeData(_rsrchandle, rsrcPath, const_cast<char*>(fork.data() + at),
                                                 static_cast<int>(piece));
                        if (debug)
                            FSR_LOG(0, "written %lu bytes for %d", static_cast<unsigned long>(n), _rsrchandle);
                    }
                }
                if (withPrivate) {
                    const int n = _writeData(_rsrchandle, rsrcPath, block.data(), kPrivateInfoLength);
                    if (debug)
                        FSR_LOG(0, "written %ld bytes for %d", static_cast<long>(n), _rsrchandle);
                }
            }
            const int side = _rsrchandle;
            _rsrchandle = -1;
            if (ops_->close(side) != 0) {
                FSR_LOG(0, "Error [%d] while closing [%s (rsrc)]", errno, rsrcPath_);
                setErrCode(FCL_ERR_ATTRIBUTE);
                result = 0;
            }
        }
    }
    if (_rsrchandle >= 0) {
        ops_->close(_rsrchandle);
        _rsrchandle = -1;
    }

    if (isSymlinkMode())
        return result;

    RZHSMLowLevel* hsm = nullptr;
    if (hsmManaged_ && hsmLayer_) {
        hsm = hsmCtx_ != nullptr ? hsmCtx_->getByFileName(_filename) : nullptr;
        if (hsm == nullptr)
            FSR_LOG(0, "Failed to create DMR object for %s, Probably we are not supporting it as DMR now.",
                    _filename.c_str());
    }
    if (hsmManaged_ && transparentAccess_ && !stub_ && hsm != nullptr) {
        if (hsm->setTimes(_filename.c_str(), atime_, mtime_, ctime_) < 0) {
            FSR_LOG(0, "setAMCTime() failed on %s with error: %s", _filename.c_str(), hsm->getLastError());
            result = 0;
        }
    } else if (!timesSet) {
        struct utimbuf times {};
        times.actime = atime_;
        times.modtime = mtime_;
        if (!itemTimesSet && Utime(_filename, &times) != 0 && !g_impersonated) {
            FSR_LOG(0, "Error [%d] while updating file times for [%s]", errno, _filename.c_str());
            result = 0;
        }
        if (debug)
            FSR_LOG(0, "for _rsrchandle(%d) isFromHFS=%d", _rsrchandle, static_cast<int>(isFromHFS));
        if (isFromHFS != 0 && rsrcPath_[0] != '\0') {
            // The side file lies beside the item, in the directory already resolved for it.
            const std::string side = "._" + baseName_;
            struct timespec ts[2] = {{static_cast<time_t>(atime_), 0}, {static_cast<time_t>(mtime_), 0}};
            if ((parentFd_ < 0 || ops_->lutimensAt(parentFd_, side.c_str(), ts) != 0) && !g_impersonated) {
                FSR_LOG(0, "Error [%d] while updating file times for [%s]", errno, rsrcPath_);
                result = 0;
            }
        }
    }
    return result;
}
