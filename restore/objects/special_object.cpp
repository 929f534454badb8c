// Character and block devices, FIFOs and sockets.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/error_codes.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "restore/factory/factory.h"
#include "restore/objects/file_object.h"
#include "restore/objects/process_state.h"
#include "restore/objects/restore_job.h"

namespace {
// The buffer holds at least this much, so that small device blocks still go out in large writes.
constexpr int32_t kMinBufferCapacity = 65536;
// A node that reports no preferred I/O size is written in pages.
constexpr int32_t kDefaultBlockSize = 4096;
// A preferred I/O size beyond this is taken as this: the buffer is allocated from it.
constexpr int32_t kMaxBlockSize = 1 << 24;

bool isDeviceType(mode_t type)
{
    return type == S_IFCHR || type == S_IFBLK;
}
}  // namespace

FsRestoreSpecial::FsRestoreSpecial(RZFileHeader* header, FsRestoreUnixObjectsFactory* factory)
    : FsRestoreUnixObject(header, factory),
      createNodes_(factory != nullptr && factory->ShouldCreateRawDeviceOnRestore())
{
}

FsRestoreSpecial::~FsRestoreSpecial() = default;

mode_t FsRestoreSpecial::itemType() const
{
    return static_cast<mode_t>(mode_ & S_IFMT);
}

bool FsRestoreSpecial::socketsRestored()
{
    long& policy = fsObjectProcessState().restoreSockets;
    if (policy < 0) {
        policy = 0;
        WQPlatformInfo info;
        uint64_t value = 0;
        if (info.getNumber("FileSystemAgent", "nRestoreSockets", &value) && value != 0) {
            policy = static_cast<long>(std::min<uint64_t>(value, 0x7fffffff));
            FSR_LOG(0, "nRestoreSockets exists under %s with value [%lu]", "FileSystemAgent",
                    static_cast<unsigned long>(value));
        }
        FSR_LOG(0, "Sockets will be %s", policy == 0 ? "skipped from restore" : "restored");
    }
    return policy != 0;
}

bool FsRestoreSpecial::isItemNode(const struct stat& st) const
{
    if (!isDeviceType(itemType()) || st.st_rdev != static_cast<dev_t>(rdev_))
        return false;
    // A device the job found for a database's data is the item's whatever its type (its number
    // is the item's already).
    FsRestoreJob* owner = job();
    if (owner != nullptr && owner->rawDeviceFound())
        return isDeviceType(st.st_mode & S_IFMT);
    return (st.st_mode & S_IFMT) == itemType();
}

bool FsRestoreSpecial::failNode()
{
    setErrCode(FCL_ERR_CREATE);
    return false;
}

bool FsRestoreSpecial::prepareNode()
{
    const unsigned long mode = mode_;
    const unsigned long rdev = rdev_;
    const bool exists = StatFile(_filename) == 0;
    if (exists && isItemNode(statBuf_)) {
        FSR_LOG(0, "INFO: Reusing Exiting Device File [%s] mode=0%lo rdev=0%lo", _filename.c_str(),
                static_cast<unsigned long>(statBuf_.st_mode), static_cast<unsigned long>(statBuf_.st_rdev));
        return true;
    }
    const uint64_t options = factory_ != nullptr ? factory_->getOptions() : 0;
    if (exists && (options & RESTORE_OPT_UNCONDITIONAL_OVERWRITE) == 0) {
        FSR_LOG(0, "There is exiting non-device file '%s' exists and overwrite option not selected.",
                _filename.c_str());
        return failNode();
    }
    FsRestoreJob* owner = job();
    if (owner != nullptr && owner->rawDeviceFound())
        FSR_LOG(0, "INFO: Reusing Device File [%s] mode=0%lo rdev=X%lX ", _filename.c_str(), mode, rdev);
    const bool socketPolicyCreates = itemType() == S_IFSOCK && fsObjectProcessState().restoreSockets == 1;
    if (!createNodes_ && !socketPolicyCreates) {
        FSR_LOG(3, "device file '%s', mode=0%lo rdev=X%lX will not be created", _filename.c_str(), mode, rdev);
        if (!exists)
            FSR_LOG(1, "restore of device file '%s' will fail, since it does not exist", _filename.c_str());
        else
            FSR_LOG(1, "restore of device file '%s' will fail, since what stands there is not its node",
                    _filename.c_str());
        // What stands there is not the item's node: it keeps its own owner and mode.
        return failNode();
    }
    if (exists && !replaceEntry())
        return failNode();
    return createNode();
}

bool FsRestoreSpecial::replaceEntry()
{
    // Only the one entry in the way goes; a directory is never removed to make room for a node.
    if (S_ISDIR(statBuf_.st_mode)) {
        FSR_LOG(0, "Error [%d] while mknod [%s] mode 0%lo rdev=X%lX: a directory is in the way", EISDIR,
                _filename.c_str(), static_cast<unsigned long>(mode_), static_cast<unsigned long>(rdev_));
        return false;
    }
    if (resolveParent(true) < 0 || (unlinkItem() != 0 && errno != ENOENT)) {
        FSR_LOG(0, "Error [%d] while removing [%s] to make room for its node", errno, _filename.c_str());
        return false;
    }
    return true;
}

bool FsRestoreSpecial::createNode()
{
    const unsigned long mode = mode_;
    const unsigned long rdev = rdev_;
    FSR_LOG(0, "INFO: Creating Device File [%s] mode=0%lo rdev=X%lX ", _filename.c_str(), mode, rdev);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (resolveParent(true) < 0) {
            FSR_LOG(0, "Error [%d] while creating ancestors of [%s] mode 0%lo rdev=X%lX", errno, _filename.c_str(),
                    mode, rdev);
            return failNode();
        }
        // Owner-only until postOpenObject sets the owner and then the item's mode.
        if (ops_->mknodAt(parentFd_, baseName_.c_str(), itemType() | 0600, static_cast<dev_t>(rdev_)) == 0) {
            FSR_LOG(0, "INFO: Device File [%s] created with mode=0%lo rdev=X%lX ", _filename.c_str(), mode, rdev);
            shedInheritedAcls(-1, 0600);
            return true;
        }
        const int err = errno;
        if (err == ENOENT && attempt == 0) {
            closeParent();  // the parent went away since it was resolved: walk again
            continue;
        }
        if (err == EEXIST) {
            // Something appeared at the name since it was looked at: only the item's own node will do.
            struct stat st {};
            if (ops_->lstatAt(parentFd_, baseName_.c_str(), &st) == 0 && isItemNode(st)) {
                FSR_LOG(0, "INFO: Reusing Exiting Device File [%s] mode=0%lo rdev=0%lo", _filename.c_str(),
                        static_cast<unsigned long>(st.st_mode), static_cast<unsigned long>(st.st_rdev));
                return true;
            }
        }
        if (attempt == 0)
            FSR_LOG(0, "Error [%d] while mknod [%s] mode 0%lo rdev=X%lX", err, _filename.c_str(), mode, rdev);
        else
            FSR_LOG(0, "Error [%d] after creating ancestors of [%s] mode 0%lo rdev=X%lX", err, _filename.c_str(), mode,
                    rdev);
        return failNode();
    }
    return failNode();
}

int FsRestoreSpecial::openObject()
{
    if (itemType() == S_IFSOCK && !socketsRestored()) {
        _dontRestore = 1;
        setErrCode(FCL_ERR_NOT_PRESENT);
        return 1;
    }
    if (!openBaseObject())
        return 0;
    FSR_LOG(2, "_dontRestoreStubWithGUID %d", static_cast<int>(_dontRestoreStubWithGUID));
    if (_dontRestore || _hardLink || _dontRestoreStubWithGUID)
        return 1;
    if (!prepareNode())
        return 0;
    FsRestoreJob* owner = job();
    // Only a device takes data: opening a FIFO for writing would wait for a reader.
    if (owner != nullptr && owner->restoresDataIntoDevices() && isDeviceType(itemType()))
        openSpecialFile_ = 1;
    else
        FSR_LOG(0, "INFO: Data in the Device File [%s] mode=0%lo rdev=0%lo would not be restored.", _filename.c_str(),
                static_cast<unsigned long>(mode_), static_cast<unsigned long>(rdev_));
    if (!postOpenObject(g_preserveOwnership ? IMPERSONATION_AS_STARTUP_USER : IMPERSONATION_NONE)) {
        FSR_LOG(0, "Error [%d] while post-opening [%s] (base class)", errno, _filename.c_str());
        if (getErrCode() != FCL_ERR_NO_READ_PERMISSION)
            setErrCode(FCL_ERR_CREATE);
        return 0;
    }
    return 1;
}

int FsRestoreSpecial::addDataToBuffer(const char* data, int length)
{
    if (buffer_ == nullptr || length < 0)
        return -1;
    const int taken = std::min(length, capacity_ - used_);
    std::memcpy(buffer_.get() + used_, data, static_cast<size_t>(taken));
    used_ += taken;
    return taken;
}

int FsRestoreSpecial::writeDataBuffer(bool final)
{
    if (buffer_ == nullptr)
        return 0;
    // Whole blocks during the data; the last partial block only at the end.
    const int32_t due = final ? used_ : used_ - used_ % blockSize_;
    if (due <= 0)
        return 1;
    const int result = FsRestoreUnixObject::writeData(buffer_.get(), due);
    std::memmove(buffer_.get(), buffer_.get() + due, static_cast<size_t>(used_ - due));
    used_ -= due;
    return result;
}

int FsRestoreSpecial::writeData(void* buffer, int length)
{
    if (_dontRestore || _hardLink || _dontRestoreStubWithGUID || openSpecialFile_ != 1 || length <= 0)
        return 1;  // the node keeps what it holds
    if (buffer_ == nullptr) {
        const blksize_t preferred = statBuf_.st_blksize;
        blockSize_ =
            preferred <= 0 ? kDefaultBlockSize : static_cast<int32_t>(std::min<blksize_t>(preferred, kMaxBlockSize));
        capacity_ = std::max(blockSize_, kMinBufferCapacity);
        buffer_ = std::make_unique<char[]>(static_cast<size_t>(capacity_));
    }
    const char* data = static_cast<const char*>(buffer);
    while (length > 0) {
        const int taken = addDataToBuffer(data, length);
        if (taken < 0)
            return 0;
        data += taken;
        length -= taken;
        if (used_ >= blockSize_ && writeDataBuffer(false) != 1)
            return 0;
    }
    return 1;
}

int FsRestoreSpecial::closeObject()
{
    const int flushed = dataInBuffer() > 0 ? writeDataBuffer(true) : 1;
    if (!FsRestoreUnixObject::closeObject())
        return 0;
    return flushed;
}
