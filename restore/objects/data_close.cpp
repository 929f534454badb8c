// Data, holes and close of the Unix item: writes and seeks on the item's descriptor, a trailing
// hole made by extending the file, the mode bits held back until the data are written, and the
// times last (writing the data changes them).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/log.h"
#include "restore/factory/factory.h"
#include "restore/objects/item_errors.h"
#include "restore/objects/unix_object.h"

namespace {
// Maps an errno to the item's code: a spent quota counts as a full disk, anything else as a write
// error. isDataFailure lists both codes, so either one makes itemFailed true.
void handleError(FsRestoreUnixObject* object, unsigned long error)
{
    if (error == ENOSPC || error == EDQUOT) {
        FSR_LOG(-1, "Disk full error");
        object->setErrCode(FCL_ERR_DISK_FULL);
    } else {
        FSR_LOG(-1, "Write data error = %ld", static_cast<long>(error));
        object->setErrCode(FCL_ERR_WRITE);
    }
}
}  // namespace

// Writes at the current offset until all bytes are out, since one write may take fewer than asked.
// Returns length, or -1 with the item's code set; the code is set even for a caller that ignores
// the result, as writeAppleDoubleCompanion does for the side file.
int FsRestoreUnixObject::_writeData(int& descriptor, const std::string& path, void* data, int length)
{
    const char* p = static_cast<const char*>(data);
    int done = 0;
    while (done < length) {
        const ssize_t n = ops_->write(descriptor, p + done, static_cast<size_t>(length - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Logging and handleError may change errno, so it is kept for the caller.
            const int err = errno;
            FSR_LOG(-1, "write [%s] toWrite %lld Written %d errno %d.", path.c_str(),
                    static_cast<long long>(length), done, err);
            handleError(this, static_cast<unsigned long>(err));
            errno = err;
            return -1;
        }
        // No progress would loop forever, so it ends as a write error. The negated count matches
        // no errno: after 4096 bytes the log shows -4096.
        if (n == 0) {
            handleError(this, static_cast<unsigned long>(-done));
            return -1;
        }
        done += static_cast<int>(n);
    }
    return done;
}

// Returns 1 when the bytes are written, kept in stubData_ or deliberately dropped, and 0 only when
// the write fails.
int FsRestoreUnixObject::writeData(void* buffer, int length)
{
    if (_dontRestore || _hardLink || _dontRestoreStubWithGUID)
        return 1;
    if (stub_ && hsmManaged_ && !transparentAccess_) {
        const char* p = static_cast<const char*>(buffer);
        stubData_.insert(stubData_.end(), p, p + length);
        trailingHole_ = 0;
        return 1;
    }
    if (descriptor_ < 0 || length <= 0)
        return 1;
    if (_writeData(descriptor_, _filename, buffer, length) != length)
        return 0;
    // Data now follow any earlier hole, so the file's size already covers it.
    trailingHole_ = 0;
    return 1;
}

int FsRestoreUnixObject::makeHole(int length)
{
    if (_dontRestore || _hardLink || _dontRestoreStubWithGUID)
        return 1;
    if (stub_ && hsmManaged_ && !transparentAccess_) {
        // stubData_ has no offsets to skip, so the hole becomes real zeros and leaves nothing to
        // extend at close.
        stubData_.insert(stubData_.end(), static_cast<size_t>(length > 0 ? length : 0), 0);
        trailingHole_ = 0;
        return 1;
    }
    if (descriptor_ < 0 || length <= 0)
        return 1;
    if (ops_->lseek(descriptor_, length, SEEK_CUR) < 0) {
        handleError(this, static_cast<unsigned long>(errno));
        return 0;
    }
    // Seeking does not change the size: 4096 bytes and then a hole of 8192 leave the offset at
    // 12288 but the size at 4096 until a later write or closeObject extends it.
    trailingHole_ = 1;
    return 1;
}

int FsRestoreUnixObject::writeOptHeader(void*, int)
{
    return 1;
}

// A failed step makes the result 0 but does not stop the later ones, so the descriptors are closed
// in every case.
int FsRestoreUnixObject::closeObject()
{
    int result = 1;
    if (descriptor_ >= 0) {
        if (trailingHole_) {
            // The offset after the last seek is the full size of the file.
            const off_t end = ops_->lseek(descriptor_, 0, SEEK_CUR);
            if (end < 0 || ops_->ftruncate(descriptor_, end) != 0) {
                FSR_LOG(-1, "Error [%d] while extending [%s] over its last hole", errno, _filename.c_str());
                result = 0;
            }
            trailingHole_ = 0;
        }
        // 0x0E00 is 07000, the set-id and sticky bits.
        if (deferredMode_ || (_preventStickyBeforeWrite && (mode_ & 0x0E00) != 0)) {
            mode_t mode = static_cast<mode_t>(mode_ & 07777);
            // Set-id bits would give the rights of the wrong owner: 04755 becomes 0755.
            if (!ownerSet_)
                mode &= ~static_cast<mode_t>(06000);
            if (FChmodFile(descriptor_, mode) != 0) {
                FSR_LOG(-1, "Error [%d] while fchmod [%s] (mode %lu)", errno, _filename.c_str(),
                        static_cast<unsigned long>(mode_));
                result = 0;
            }
            deferredMode_ = false;
        }
        struct timespec times[2];
        times[0].tv_sec = atime_;
        times[0].tv_nsec = 0;
        times[1].tv_sec = mtime_;
        times[1].tv_nsec = 0;
        // Must follow the writes and the ftruncate, which change the modification time; fchmod
        // leaves it alone.
        if (!IsItemExtent() && ops_->futimens(descriptor_, times) != 0) {
            FSR_LOG(-1, "Error [%d] while setting times of [%s]", errno, _filename.c_str());
            result = 0;
        }
        if (ops_->close(descriptor_) != 0 && result) {
            FSR_LOG(-1, "Error [%d] while closing [%s]", errno, _filename.c_str());
            result = 0;
        }
        descriptor_ = -1;
    }
    if (_rsrchandle >= 0) {
        ops_->close(_rsrchandle);
        _rsrchandle = -1;
    }
    return result;
}
