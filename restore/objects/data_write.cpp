// Data and holes of the Unix item: writes and seeks on the item's descriptor, zero runs inside
// data buffers turned into holes, the byte range of a mapped restore, the stub data of items kept
// by the storage-management layer, and the split of an Apple HFS item into its data fork,
// resource fork and information block.
//
// On the thread that restores the item (see unix_object.h). Process-wide and unlocked: the hole
// settings, set by the factory as it makes an object (pipeline thread), and the block size, read
// on the first hole search before any item goes to a worker (FclRestore::itemMayOverlapWorkers
// waits for it); the HFS offset, used only by items from Apple HFS, which never go to a worker.
#include <fcntl.h>
#include <linux/falloc.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/error_codes.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/storage.h"
#include "restore/factory/factory.h"
#include "restore/objects/unix_object.h"
#include "restore/objects/write_behind.h"

extern "C" {
// Null until something sets it. writeData tests it for each resource-fork piece: when set, the
// piece goes to a file attribute, otherwise it is collected in memory for the AppleDouble file.
// The fifth argument is the piece's position within the attribute.
int (*_fsetxattr_func)(int, const char*, const void*, size_t, uint32_t, int) = nullptr;
}

// Smallest data run the hole search cuts off while more of the buffer remains. The configured
// value replaces it only when above 1024 and below 2^30, so a setting of 512 leaves 1024 in force
// and the narrowing to int cannot overflow.
int FsRestoreUnixObject::giBlockSize = 1024;
// Set before the block size is looked up, so the setting is asked for once per process even when
// it is absent or out of bounds.
bool FsRestoreUnixObject::bRead = false;

namespace {

// Device items are written through this much aligned memory at a time.
constexpr size_t kScratchSize = 65536;
constexpr size_t kScratchAlign = 1024;
// Zeros written over old bytes where a hole cannot be punched.
constexpr size_t kZeroChunk = 65536;
const char kZeros[kZeroChunk] = {};

// The bytes of a piece in what is left of the buffer; sizes from the header may exceed the
// signed range and are compared unsigned.
int64_t piecePart(int64_t left, uint64_t pieceSize)
{
    // With left = 100 and a header size of 2^63 + 5, a signed comparison would see a negative size
    // and pick it; unsigned, the result is 100. The result is never above left, so the cast back
    // fits. left must not be negative, which the callers ensure by testing r > 0.
    return pieceSize < static_cast<uint64_t>(left) ? static_cast<int64_t>(pieceSize) : left;
}

bool aligned8(const char* p)
{
    return (reinterpret_cast<uintptr_t>(p) & 7) == 0;
}

}  // namespace

int FsOps::punchHole(int fd, off_t offset, off_t length)
{
    // Linux accepts PUNCH_HOLE only together with KEEP_SIZE. The call neither changes the file
    // size nor moves the descriptor's offset, so skipHole still has to seek over the range
    // afterwards.
    return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length);
}

int FsOps::renameAt(int fromDir, const char* from, int toDir, const char* to)
{
    return ::renameat(fromDir, from, toDir, to);
}

// Returns the length of the zero run at the very start of the buffer, not the position of a later
// one: 0 when the first byte is data, length when all bytes are zero. In an aligned buffer with 20
// zero bytes before the first data byte, the word loop passes 16 and the last loop adds 4.
long FsRestoreUnixObject::find_hole(const char* buffer, long length)
{
    long i = 0;
    while (i < length && !aligned8(buffer + i)) {
        if (buffer[i] != 0)
            return i;
        ++i;
    }
    while (i + 8 <= length) {
        uint64_t word;
        std::memcpy(&word, buffer + i, 8);
        if (word != 0)
            break;
        i += 8;
    }
    // Counts the zero bytes that lead the word which stopped the loop above, or the tail of fewer
    // than 8 bytes that no whole word covers.
    while (i < length && buffer[i] == 0)
        ++i;
    return i;
}

// Returns a data length that is only roughly exact. Past the unaligned head, nothing but a whole
// zero word ends the run: 12 data bytes followed by zeros, from an aligned start, give 16. A tail
// of fewer than 8 bytes is not looked at, so 13 data bytes give 8, and 0 is possible. The caller
// must cope with both.
long FsRestoreUnixObject::find_data(const char* buffer, long length)
{
    long i = 0;
    while (i < length && !aligned8(buffer + i)) {
        if (buffer[i] == 0)
            return i;
        ++i;
    }
    while (i + 8 <= length) {
        uint64_t word;
        std::memcpy(&word, buffer + i, 8);
        if (word == 0)
            break;
        i += 8;
    }
    return i;
}

bool FsRestoreUnixObject::stubDataFits(uint64_t more)
{
    // A stub carries a little metadata, not file contents: a stream that claims more is refused
    // rather than held in memory.
    constexpr uint64_t kMaxStubData = 16u << 20;
    // The first test keeps the sum in the second from wrapping when the claimed size is near 2^64.
    // The limit itself is allowed: with 16777000 bytes held, 216 more fit and 217 are refused. A
    // refusal records the error here, so callers just return their own failure value.
    if (more <= kMaxStubData && stubData_.size() + more <= kMaxStubData)
        return true;
    FSR_LOG(-1, "Stub data of [%s] would exceed %llu bytes; the item is refused", _filename.c_str(),
            static_cast<unsigned long long>(kMaxStubData));
    handleError(EFBIG);
    return false;
}

// Turns an errno value into the item's error code. Only ENOSPC and EDQUOT become the disk-full
// code, so a caller that wants a full disk reported as such must pass on the real errno, saved
// before any logging can change it.
void FsRestoreUnixObject::handleError(unsigned long error)
{
    if (error == ENOSPC || error == EDQUOT) {
        FSR_LOG(-1, "Disk full error");
        setErrCode(FCL_ERR_DISK_FULL);
    } else {
        FSR_LOG(-1, "Write data error = %ld", static_cast<long>(error));
        setErrCode(FCL_ERR_WRITE);
    }
}

// Returns the bytes written, or -1 with errno set when a write fails, even if earlier pieces went
// out. A short count is not an error here, so callers must compare the result with the length they
// asked for.
ssize_t FsRestoreUnixObject::writeAll(int descriptor, const char* data, size_t length)
{
    // A device wants aligned memory; the scratch buffer takes at most its own size per call, so
    // a larger buffer is written in pieces instead of overrunning it.
    alignas(kScratchAlign) char scratch[kScratchSize];
    const bool device = openSpecialFile_ == 1;
    size_t done = 0;
    while (done < length) {
        // For a device, 150000 bytes go out as 65536, 65536 and 18928. Any other file gets the
        // whole rest in one call from the caller's own memory, without the copy.
        const size_t piece = device ? std::min(length - done, kScratchSize) : length - done;
        const char* from = data + done;
        if (device) {
            std::memcpy(scratch, from, piece);
            from = scratch;
        }
        const ssize_t n = ops_->write(descriptor, from, piece);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;  // errno says why (a full disk is told apart from other failures)
        }
        done += static_cast<size_t>(n);
        // This also ends the loop when write returns 0, which would otherwise repeat without
        // progress.
        if (static_cast<size_t>(n) < piece)
            break;  // short: the caller reports it
    }
    return static_cast<ssize_t>(done);
}

// Moves the offset forward by length so that the range reads as zeros in a regular file; returns
// 0, or -1 with errno set. At offset 4096 in a file of 10000 bytes, a hole of 8192 punches the
// 5904 old bytes and seeks to 12288. Seeking past the end does not lengthen the file, which is why
// callers note a hole at the end in trailingHole_.
int FsRestoreUnixObject::skipHole(int descriptor, int64_t length)
{
    if (length <= 0)
        return 0;
    const off_t here = ops_->lseek(descriptor, 0, SEEK_CUR);
    if (here < 0)
        return -1;
    // A file opened without truncation (an extent of a container, a device) may hold old bytes
    // where the hole goes: seeking over them would leave them in place.
    struct stat st {};
    if (ops_->fstat(descriptor, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > here) {
        const int64_t old = std::min<int64_t>(length, st.st_size - here);
        if (ops_->punchHole(descriptor, here, old) != 0) {
            FSR_LOG(3, "Hole of [%s] not punched (errno %d), writing %lld zero bytes", _filename.c_str(), errno,
                    static_cast<long long>(old));
            int64_t left = old;
            while (left > 0) {
                const size_t piece = static_cast<size_t>(std::min<int64_t>(left, kZeroChunk));
                const ssize_t n = writeAll(descriptor, kZeros, piece);
                if (n != static_cast<ssize_t>(piece)) {
                    // A short write leaves no meaningful errno, and the callers read errno on
                    // failure, so one is supplied.
                    if (n >= 0)
                        errno = EIO;
                    return -1;
                }
                left -= static_cast<int64_t>(piece);
            }
            // The zeros written have already moved the offset over the old bytes, so only the part
            // beyond the old end is left to seek: 2288 bytes where 5904 of 8192 were overwritten.
            if (length - old > 0 && ops_->lseek(descriptor, static_cast<off_t>(length - old), SEEK_CUR) < 0)
                return -1;
            return 0;
        }
    }
    return ops_->lseek(descriptor, static_cast<off_t>(length), SEEK_CUR) < 0 ? -1 : 0;
}

// Returns 1 when the hole is made or there is nothing to make, 0 on a failure whose error code is
// already set. The target is picked in order: stub memory, the storage-management layer, the
// write-behind queue, then the descriptor. With no descriptor open it does nothing and reports
// success.
int FsRestoreUnixObject::makeHole(int64_t length)
{
    if (_dontRestore || _hardLink || _dontRestoreStubWithGUID)
        return 1;
    if (length <= 0)
        return 1;
    if (hsmManaged_) {
        if (stub_) {
            if (!stubDataFits(static_cast<uint64_t>(length)))
                return 0;
            try {
                // The zeros are really stored, so that stub bytes arriving later keep their
                // position. They are complete as they stand, hence no trailing hole is noted.
                stubData_.insert(stubData_.end(), static_cast<size_t>(length), 0);
            } catch (const std::bad_alloc&) {
                handleError(ENOMEM);
                return 0;
            }
            trailingHole_ = 0;
            return 1;
        }
        if (transparentAccess_) {
            RZHSMLowLevel* file = hsmCtx_ != nullptr ? hsmCtx_->getByFileName(_filename) : nullptr;
            if (file == nullptr) {
                FSR_LOG(-1, "Error creating DMR object for %s, probably we are not supporting it as DMR now.",
                        _filename.c_str());
                return 1;
            }
            if (file->seek(length, SEEK_CUR) < 0) {
                FSR_LOG(-1, "seekFileTrans(%s, %llu) failed: %s", _filename.c_str(),
                        static_cast<unsigned long long>(length), file->getLastError());
                handleError(EIO);
                return 0;
            }
            trailingHole_ = 1;
            return 1;
        }
    }
    if (writeBehind_ != nullptr && descriptor_ >= 0) {
        // After this item's queued data, in order; the file has nothing here to punch out.
        FSR_LOG(3, "Creating hole of size=[%llu] file=[%s] behind the queued data",
                static_cast<unsigned long long>(length), _filename.c_str());
        // Seeking at once would move the offset under writes still waiting in the queue and put
        // them in the wrong place. A failure of this skip therefore shows up later, when
        // settleWriteBehind drains the queue.
        writeBehind_->skip(*ops_, descriptor_, static_cast<off_t>(length));
        trailingHole_ = 1;
        return 1;
    }
    if (descriptor_ >= 0) {
        FSR_LOG(3, "Creating hole of size=[%llu] file=[%s]", static_cast<unsigned long long>(length),
                _filename.c_str());
        if (skipHole(descriptor_, length) != 0) {
            // Kept before the log call, which may change errno; handleError needs the value to
            // tell a full disk from other failures.
            const int err = errno;
            FSR_LOG(-1, "seek(%s, %llu) failed: %s", _filename.c_str(), static_cast<unsigned long long>(length),
                    strerror(err));
            handleError(static_cast<unsigned long>(err));
            return 0;
        }
        trailingHole_ = 1;
    }
    return 1;
}

// Returns length on success and also when the item is not to be written or has no file; -1 on
// failure, with errno and the error code set. The descriptor is taken by reference because a
// device is opened here, on its first data.
int FsRestoreUnixObject::_writeData(int& descriptor, const std::string& path, void* data, int length)
{
    FSR_LOG(5, "handle:%d filename:%s len:%d _dontRestoreStubWithGUID:%d", descriptor, path.c_str(), length,
            static_cast<int>(_dontRestoreStubWithGUID));
    trailingHole_ = 0;
    if (_dontRestore || _hardLink || _dontRestoreStubWithGUID)
        return length;
    if (length <= 0)
        return length < 0 ? 0 : length;
    const char* bytes = static_cast<const char*>(data);

    if (hsmManaged_) {
        if (stub_) {
            if (!stubDataFits(static_cast<uint64_t>(length))) {
                errno = EFBIG;
                return -1;
            }
            stubData_.insert(stubData_.end(), bytes, bytes + length);
            return length;
        }
        if (transparentAccess_) {
            RZHSMLowLevel* file = hsmCtx_ != nullptr ? hsmCtx_->getByFileName(path) : nullptr;
            if (file == nullptr) {
                FSR_LOG(-1, "Failed to create DMR object for %s, probably we are not supporting it as DMR now.",
                        path.c_str());
                return length;
            }
            if (file->write(bytes, static_cast<size_t>(length)) != length) {
                FSR_LOG(-1, "Failed to write %d bytes to %s: %s", length, path.c_str(), file->getLastError());
                // The layer's EIO is passed on as ENOSPC and so recorded as a full disk; its other
                // errors are recorded as a plain write failure. The caller still sees the layer's
                // own errno.
                handleError(file->getLastErrno() == EIO ? ENOSPC : EIO);
                errno = file->getLastErrno();
                return -1;
            }
            return length;
        }
    }

    if (openSpecialFile_ == 1 && descriptor == -1) {
        if (!OpenRestoreFile(path, descriptor)) {
            const int err = errno;
            // Back to -1, so that a later call tries the open again instead of writing to a
            // leftover number.
            descriptor = -1;
            if (err == ETXTBSY) {
                FSR_LOG(-1, "Error [%d] while opening [%s] Text File Busy", err, path.c_str());
                setErrCode(FCL_ERR_TEXT_FILE_BUSY);
            } else {
                FSR_LOG(-1, "Error [%d] while opening [%s]", err, path.c_str());
                setErrCode(FCL_ERR_CREATE);
            }
            errno = err;
            return -1;
        }
        // The seek is needed only right after the open; later buffers continue from the offset the
        // previous write left.
        if (IsItemExtent() && !seekToExtentOffset()) {
            FSR_LOG(-1, "Failed to seek to file offset=%llu file=%s",
                    static_cast<unsigned long long>(extentFileOffset_), path.c_str());
            handleError(EIO);
            return -1;
        }
    }
    if (descriptor == -1)
        return length;

    // When set, each pass of the loop below takes all that is left as data, so the buffer goes out
    // in one write whatever zeros it holds.
    const bool wantsNoHoles = (hdrOptions_ & (1ULL << 63)) != 0;
    if (!_createHoles) {
        const ssize_t n = writeAll(descriptor, bytes, static_cast<size_t>(length));
        if (n != length) {
            const int err = errno;
            FSR_LOG(-1, "write [%s] len %d returns %d, errno %d.", path.c_str(), length, static_cast<int>(n),
                    n < 0 ? err : 0);
            handleError(n < 0 ? static_cast<unsigned long>(err) : static_cast<unsigned long>(-n));
            errno = err;
            return -1;
        }
        dataWritten_ = true;
        return length;
    }

    if (!bRead) {
        bRead = true;
        FSR_LOG(0, "Will create hole if found in PL_DATA of size >= %d bytes", _minHoleSize);
        WQPlatformInfo info;
        uint64_t value = 0;
        if (info.getNumber("Ovkerel", "nBlockSize", &value) && value > 1024 && value < (1ULL << 30))
            giBlockSize = static_cast<int>(value);
    }
    // At least 1, or the loop could hang: with a minimum of 0, a buffer starting with data gives z
    // = 0, takes the hole branch and advances by nothing.
    const long minHole = std::max(_minHoleSize, 1);
    const long block = std::max(giBlockSize, 1);
    long p = 0;
    long r = length;
    // Each pass consumes one hole or one data run. Take an aligned buffer of 65536 bytes with
    // minHole 4096 and block 1024: 8192 zeros, 100 data bytes, then zeros. The first pass makes a
    // hole of 8192. The second finds a run of 104, raised to 1024. The third makes a hole of the
    // remaining 56320.
    while (r > 0) {
        const long z = find_hole(bytes + p, r);
        // A zero run shorter than the minimum is written together with the data after it. A rest
        // shorter than the minimum cannot contain a large enough hole and is written whole. Runs
        // are judged within one buffer and are not joined across calls.
        if (r < minHole || wantsNoHoles || z < minHole) {
            long run;
            if (r < minHole || wantsNoHoles) {
                run = r;
            } else {
                run = z + find_data(bytes + p + z, r - z);
                // Raising short runs avoids many tiny writes between holes. It also guarantees
                // progress: when the rest is an aligned tail of fewer than 8 bytes starting with
                // data, z and find_data are both 0, and only this minimum makes the run longer
                // than 0.
                if (run < block) {
                    FSR_LOG(3, "toWrite<blocksize (%ld<%ld)", run, block);
                    run = std::min(r, block);
                }
            }
            run = std::min(run, r);
            FSR_LOG(3, "write1 %ld data data_size[%ld] hole_size[%ld] file=[%s] size=[%d]", run, run - z, z,
                    path.c_str(), length);
            const ssize_t n = writeAll(descriptor, bytes + p, static_cast<size_t>(run));
            if (n != run) {
                const int err = errno;
                FSR_LOG(-1, "write1 [%s] len %ld returns %ld, errno %d.", path.c_str(), run, static_cast<long>(n),
                        n < 0 ? err : 0);
                handleError(n < 0 ? static_cast<unsigned long>(err) : static_cast<unsigned long>(-n));
                errno = err;
                return -1;
            }
            dataWritten_ = true;
            p += run;
            r -= run;
            trailingHole_ = 0;
        } else {
            FSR_LOG(3, "creating hole of [%ld] len, minHoleSize=[%ld] file=[%s]", z, minHole, path.c_str());
            if (skipHole(descriptor, z) == 0) {
                trailingHole_ = 1;
            } else {
                FSR_LOG(-1, "Seek failed error=[%s], writing to file=[%s]", strerror(errno), path.c_str());
                const ssize_t n = writeAll(descriptor, bytes + p, static_cast<size_t>(z));
                if (n != z) {
                    const int err = errno;
                    FSR_LOG(-1, "write2 [%s] len %ld returns %ld, errno %d.", path.c_str(), z, static_cast<long>(n),
                            n < 0 ? err : 0);
                    handleError(n < 0 ? static_cast<unsigned long>(err) : static_cast<unsigned long>(-n));
                    errno = err;
                    return -1;
                }
                dataWritten_ = true;
                trailingHole_ = 0;
            }
            p += z;
            r -= z;
        }
    }
    return length;
}

// Returns false when the buffer does not qualify; nothing is queued then and the caller must use
// the ordinary write. True means queued, not written: a failure is reported by settleWriteBehind.
// An item stays with the first writer that accepted its data until it is settled.
bool FsRestoreUnixObject::queueData(FsWriteBehind& writer, const char* data, int length, void* token)
{
    // Only what the ordinary write would hand to the descriptor whole: no stub, no fork split,
    // no zero runs to find, no byte range, no device, no extent of a container.
    if (length <= 0 || descriptor_ < 0 || _dontRestore || _hardLink || _dontRestoreStubWithGUID ||
        (hsmManaged_ && (stub_ || transparentAccess_)) || openSpecialFile_ != 0 || _createHoles || isFromHFS != 0 ||
        hfsRsrcSize + hfsAttrSize != 0 || onLustre_ || IsItemExtent() || getErrCode() != 0 || fileRange.start != 0 ||
        fileRange.end >= 0 || (writeBehind_ != nullptr && writeBehind_ != &writer))
        return false;
    // 0 is undecided, 1 fits, -1 does not. The question is settled before anything is queued,
    // because afterwards the descriptor's offset may lag behind the queued data and would no
    // longer show where the next byte goes.
    if (writeBehindFit_ == 0) {
        // A hole is only a seek when nothing lies beyond the offset (the open truncated or made
        // the file and only this item has written it since).
        struct stat st {};
        const off_t here = ops_->lseek(descriptor_, 0, SEEK_CUR);
        writeBehindFit_ =
            here >= 0 && ops_->fstat(descriptor_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= here ? 1 : -1;
    }
    if (writeBehindFit_ < 0)
        return false;
    writeBehind_ = &writer;
    writer.write(*ops_, descriptor_, data, static_cast<size_t>(length), token);
    trailingHole_ = 0;
    dataWritten_ = true;
    // Leaves the counters as writeData would for an item without forks: no data-fork bytes
    // outstanding, and the range position moved past this buffer.
    hfsDataSize = 0;
    fileRange.current += length;
    return true;
}

// Waits for the queued writes and skips and returns true only if one failed. False also covers an
// item that queued nothing.
bool FsRestoreUnixObject::settleWriteBehind()
{
    if (writeBehind_ == nullptr)
        return false;
    FsWriteBehind* writer = writeBehind_;
    // Cleared before the drain, so a second call finds nothing to settle and one failure is not
    // reported twice.
    writeBehind_ = nullptr;
    const FsWriteBehind::Failure failure = writer->drain();
    if (!failure)
        return false;
    if (failure.kind == FsWriteBehind::Failure::Kind::Skip) {
        FSR_LOG(-1, "seek(%s, %llu) failed: %s", _filename.c_str(), static_cast<unsigned long long>(failure.length),
                strerror(failure.error));
    } else {
        FSR_LOG(-1, "write [%s] len %zu returns %zu, errno %d.", _filename.c_str(), failure.length, failure.done,
                failure.error);
    }
    handleError(static_cast<unsigned long>(failure.error));
    return true;
}

// Returns 1 or 0, not a byte count. p is the part of the buffer consumed and r the part left. The
// three HFS sizes shrink across calls, so a buffer may end inside any piece: sizes 1000, 300 and
// 92 in buffers of 700 and 692 give 700 data bytes, then 300 data, 300 resource and 92 information
// bytes.
int FsRestoreUnixObject::writeData(void* buffer, int length)
{
    // The direct writes below use the same descriptor, so queued data must reach the file first or
    // the bytes would land out of order.
    settleWriteBehind();
    trailingHole_ = 0;
    if (_dontRestore || _hardLink || _dontRestoreStubWithGUID)
        return 1;
    if ((isFromHFS & 0x1) && (isFromHFS & 0x4))
        return 1;
    if (length <= 0)
        return 1;

    FsRestoreJob* owner = job();
    // Lustre fixes a file's layout once it has data, so the stripe is set ahead of the first
    // write. EEXIST means a layout is already there and is logged quietly. One attempt is made
    // whatever the outcome, and a failure does not stop the restore.
    if (owner != nullptr && onLustre_ && defaultStripe_ && !stripeSet_ && !isDirectory() && !isSymlinkMode() &&
        descriptor_ >= 0) {
        if (ops_->lustreSetStripe(descriptor_, 1) == 0)
            FSR_LOG(6, "ioctl setstripe for %s successful", _filename.c_str());
        else if (errno == EEXIST)
            FSR_LOG(6, "ioctl setstripe for %s failed due to %d", _filename.c_str(), errno);
        else
            FSR_LOG(0, "ioctl setstripe for %s failed due to %d", _filename.c_str(), errno);
        stripeSet_ = true;
    }

    const char* data = static_cast<const char*>(buffer);
    const bool debug = _DebugAppleDouble == 1;
    int64_t r = length;
    int64_t p = 0;

    // Data fork (the whole buffer for an item that is not from HFS).
    if ((hfsRsrcSize + hfsAttrSize) == 0 || openSpecialFile_ != 0)
        hfsDataSize = static_cast<uint64_t>(length);
    if (debug)
        FSR_LOG(0, "remain-1:%lld ", static_cast<long long>(r));
    if (r > 0 && hfsDataSize > 0) {
        const int64_t fork = piecePart(r, hfsDataSize);
        if (debug)
            FSR_LOG(0, "Write data fork for '%s':%lld", _filename.c_str(), static_cast<long long>(fork));
        int64_t n = fork;
        int64_t skip = 0;
        // fileRange.current is the offset of this buffer in the data fork; start is included and
        // end is not. For the range 1000 to 5000, a first buffer of 4096 skips 1000 and writes
        // 3096. The next starts at 4096 and is cut to 904, making 4000 bytes in all.
        if (fileRange.current <= fileRange.start) {
            skip = std::max<int64_t>(0, fileRange.start - fileRange.current);
            n = std::max<int64_t>(0, n - skip);
        }
        if (n > 0 && fileRange.end > 0 && fileRange.end - (skip + fileRange.current) < n)
            n = std::max<int64_t>(0, fileRange.end - (skip + fileRange.current));
        if (n > 0) {
            const int written =
                _writeData(descriptor_, _filename, const_cast<char*>(data + p + skip), static_cast<int>(n));
            if (debug)
                FSR_LOG(0, "write toWrite:%lld range(%lld,%lld) offset:%lld written:%d", static_cast<long long>(n),
                        static_cast<long long>(fileRange.start), static_cast<long long>(fileRange.end),
                        static_cast<long long>(fileRange.current), written);
            if (written != n) {
                const int err = errno;
                FSR_LOG(-1, "write [%s] toWrite %lld Written %d errno %d.", _filename.c_str(),
                        static_cast<long long>(n), written, err);
                // _writeData has normally set a more exact code, such as a busy text file, which
                // must not be replaced by a general write error.
                if (getErrCode() == 0)
                    handleError(written < 0 ? static_cast<unsigned long>(err) : static_cast<unsigned long>(-written));
                return 0;
            }
        } else if (debug) {
            FSR_LOG(0, "write skipped toWrite:%lld range(%lld,%lld) offset:%lld", static_cast<long long>(fork),
                    static_cast<long long>(fileRange.start), static_cast<long long>(fileRange.end),
                    static_cast<long long>(fileRange.current));
        }
        // The whole piece counts as consumed, including bytes outside the range; otherwise the
        // next buffer's offset and the start of the resource fork would be wrong.
        hfsDataSize -= static_cast<uint64_t>(fork);
        r -= fork;
        p += fork;
        fileRange.current += fork;
    }

    // Resource fork: to the file's attribute when the host offers it, else collected for the
    // AppleDouble file written at close.
    if (debug)
        FSR_LOG(0, "remain-2:%lld ", static_cast<long long>(r));
    if (r > 0 && hfsRsrcSize > 0) {
        const int64_t n = piecePart(r, hfsRsrcSize);
        if (debug)
            FSR_LOG(0, "Collect rsrc fork for '%s':%lld", _filename.c_str(), static_cast<long long>(n));
        if (_fsetxattr_func != nullptr) {
            if (_fsetxattr_func(descriptor_, "com.apple.ResourceFork", data + p, static_cast<size_t>(n),
                                static_cast<uint32_t>(lastOffset), 0) != 0) {
                if (errno == EAGAIN) {
                    if (debug)
                        FSR_LOG(0, "setxattr return EAGAIN. will ignore it.");
                } else {
                    const int err = errno;
                    FSR_LOG(-1, "failed to write resource data for '%s' (fd=%d. toWrite %lld Written %d errno %d.",
                            _filename.c_str(), descriptor_, static_cast<long long>(n), -1, err);
                    handleError(static_cast<unsigned long>(err));
                    return 0;
                }
            }
            // Moves the attribute position on, so that a fork spread over several buffers is
            // stored piece after piece rather than each piece at the same place.
            lastOffset += static_cast<int>(n);
        } else {
            spoolResourceFork(data + p, n);
        }
        hfsRsrcSize -= static_cast<uint64_t>(n);
        r -= n;
        p += n;
    }

    // The 92-byte HFS information block.
    if (debug)
        FSR_LOG(0, "remain-3:%lld hfsAttrSize:%d", static_cast<long long>(r), static_cast<int>(hfsAttrSize));
    if (r > 0 && hfsAttrSize > 0) {
        const int64_t n = piecePart(r, hfsAttrSize);
        if (debug)
            FSR_LOG(0, "Write HFS attributes for '%s':%lld", _filename.c_str(), static_cast<long long>(n));
        auto& piece = hfsPieces_[HFS_DATA_INFO_BLOCK];
        // Created with the first piece and kept between calls, because the block may straddle two
        // buffers, for instance 60 bytes in one and 32 in the next.
        if (!piece)
            piece = std::make_unique<std::stringstream>();
        piece->write(data + p, static_cast<std::streamsize>(n));
        hfsAttrSize -= static_cast<uint64_t>(n);
        r -= n;
        p += n;
    }

    if (debug)
        FSR_LOG(0, "remain-4:%lld ", static_cast<long long>(r));
    // An item without forks gets here with nothing left, since its data size was set to the buffer
    // length. For an HFS item, bytes beyond the three announced sizes mean that stream and header
    // disagree, and the write fails.
    if (r == 0 && p == length)
        return 1;
    FSR_LOG(-1, "write [%s (hfs data+rsrc+attr)] offset %lld remains %lld data size %lld.", _filename.c_str(),
            static_cast<long long>(p), static_cast<long long>(r), static_cast<long long>(hfsDataSize));
    handleError(static_cast<unsigned long>(-r));
    return 0;
}
