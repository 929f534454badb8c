// The data of a container file restored from its extents: the file takes the container's size
// first, so that whatever no extent covers stays a hole, and each extent's bytes are written at
// their own offset.
//
// Pipeline thread (a container never goes to an item worker).
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/item_header.h"
#include "platform/log.h"
#include "restore/objects/unix_object.h"

int FsRestoreUnixObject::setContainerSize(uint64_t size)
{
    settleWriteBehind();
    if (_dontRestore || _hardLink || _dontRestoreStubWithGUID || descriptor_ < 0)
        return 1;
    if (size > static_cast<uint64_t>(INT64_MAX)) {
        FSR_LOG(-1, "Container [%s] of %llu bytes is too large for this host", _filename.c_str(),
                static_cast<unsigned long long>(size));
        handleError(EFBIG);
        return 0;
    }
    // Cut to nothing first: bytes of an older file must not show through the holes.
    if (ops_->ftruncate(descriptor_, 0) != 0 || ops_->ftruncate(descriptor_, static_cast<off_t>(size)) != 0) {
        const int err = errno;
        FSR_LOG(-1, "Could not size the container [%s] to %llu bytes: %s", _filename.c_str(),
                static_cast<unsigned long long>(size), strerror(err));
        handleError(static_cast<unsigned long>(err));
        return 0;
    }
    return 1;
}

int FsRestoreUnixObject::writeExtentData(uint64_t offset, const void* data, size_t length)
{
    if (_dontRestore || _hardLink || _dontRestoreStubWithGUID || descriptor_ < 0 || length == 0)
        return 1;
    if (offset > static_cast<uint64_t>(INT64_MAX) ||
        ops_->lseek(descriptor_, static_cast<off_t>(offset), SEEK_SET) < 0) {
        const int err = offset > static_cast<uint64_t>(INT64_MAX) ? EFBIG : errno;
        FSR_LOG(-1, "Failed to seek to file offset=%llu file=%s", static_cast<unsigned long long>(offset),
                _filename.c_str());
        handleError(static_cast<unsigned long>(err));
        return 0;
    }
    const ssize_t n = writeAll(descriptor_, static_cast<const char*>(data), length);
    if (n != static_cast<ssize_t>(length)) {
        const int err = n < 0 ? errno : ENOSPC;
        FSR_LOG(-1, "write [%s] len %zu at offset %llu returns %zd, errno %d.", _filename.c_str(), length,
                static_cast<unsigned long long>(offset), n, n < 0 ? err : 0);
        handleError(static_cast<unsigned long>(err));
        return 0;
    }
    dataWritten_ = true;
    return 1;
}

bool FsRestoreUnixObject::IsItemContainer() const
{
    return (hdrFlags_ & RZ_FLAG_CONTAINER) != 0;
}
