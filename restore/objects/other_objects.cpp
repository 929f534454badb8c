// Directories, symbolic links and Windows-source files.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/error_codes.h"
#include "platform/log.h"
#include "platform/strings.h"
#include "restore/factory/factory.h"
#include "restore/objects/file_object.h"
#include "restore/objects/inode_table.h"
#include "restore/objects/restore_job.h"
#include "restore/unix/companion.h"

// ---- Windows-source files ----

FsRestoreWindowsFile::FsRestoreWindowsFile(RZFileHeader* header, FsRestoreUnixObjectsFactory* factory)
    : FsRestoreFile(header, factory)
{
}

FsRestoreWindowsFile::~FsRestoreWindowsFile() = default;

int FsRestoreWindowsFile::openObject()
{
    return FsRestoreFile::openObject();
}

int FsRestoreWindowsFile::writeData(void* buffer, int length)
{
    return FsRestoreUnixObject::writeData(buffer, length);
}

int FsRestoreWindowsFile::closeObject()
{
    return FsRestoreFile::closeObject();
}

// ---- Directories ----

FsRestoreDirectory::FsRestoreDirectory(RZFileHeader* header, FsRestoreUnixObjectsFactory* factory)
    : FsRestoreUnixObject(header, factory)
{
}

FsRestoreDirectory::~FsRestoreDirectory() = default;

int FsRestoreDirectory::openObject()
{
    if (!openBaseObject())
        return 0;
    FSR_LOG(2, "_dontRestoreStubWithGUID %d", static_cast<int>(_dontRestoreStubWithGUID));
    if (_dontRestore || _dontRestoreStubWithGUID)
        return 1;
    if (makeItemDirectory() != 0) {
        const int err = errno;
        FSR_LOG(0, "Error [%d] while opening [%s]", err, _filename.c_str());
        if (nameChecked_ >= 0)
            setErrCode(FCL_ERR_CREATE);
        return 0;
    }
    if (factory_ != nullptr && (factory_->isWindowsCrossRestore(static_cast<int>(platform_)) ||
                                factory_->isNovellCrossRestore(static_cast<int>(platform_)))) {
        _uid = 0;
        _gid = 0;
        FsRestoreJob* owner = job();
        const uint32_t bits = owner != nullptr && owner->isRunningOnPersonalWorstationClient() ? 0777 : 0700;
        mode_ = (mode_ & ~0777u) | bits;
    }
    IMPERSONATION_FLAG flag = IMPERSONATION_NONE;
    if (g_preserveOwnership) {
        std::string path = _filename;
        if (path.size() >= 2 && path.back() == '/')
            path.pop_back();
        auto it = g_dirMap.find(path);
        if (it != g_dirMap.end()) {
            g_dirMap.erase(it);
            flag = IMPERSONATION_AS_STARTUP_USER;
        }
    }
    if (!postOpenObject(flag)) {
        FSR_LOG(0, "Error [%d] while post-opening [%s] (base class)", errno, _filename.c_str());
        if (getErrCode() != FCL_ERR_NO_READ_PERMISSION)
            setErrCode(FCL_ERR_CREATE);
        return 0;
    }
    return 1;
}

int FsRestoreDirectory::closeObject()
{
    // Directory times are applied at the end of the job: restoring the contents changes them.
    return FsRestoreUnixObject::closeObject();
}

FsRestoreUnixCacheDirectory::FsRestoreUnixCacheDirectory(RZFileHeader* header, FsRestoreUnixObjectsFactory* factory)
    : FsRestoreDirectory(header, factory)
{
}

FsRestoreUnixCacheDirectory::~FsRestoreUnixCacheDirectory() = default;

int FsRestoreUnixCacheDirectory::openObject()
{
    return FsRestoreDirectory::openObject();
}

void FsRestoreUnixCacheDirectory::resetFilePath(const std::string& path, RZFileHeader* hdr, int unused)
{
    FsRestoreUnixObject::resetFilePath(path, hdr, unused);
    FsRestoreJob* owner = job();
    if (owner != nullptr && owner->companion() != nullptr && owner->companion()->IsCacheDBRestore())
        cachePath_ = path;
}

// ---- Symbolic links ----

FsRestoreSymlink::FsRestoreSymlink(RZFileHeader* header, FsRestoreUnixObjectsFactory* factory)
    : FsRestoreUnixObject(header, factory)
{
}

FsRestoreSymlink::~FsRestoreSymlink()
{
    delete[] savedOptHeader_;
}

int FsRestoreSymlink::openObject()
{
    target_.clear();
    targetTooLong_ = false;
    if (!openBaseObject())
        return 0;
    return 1;
}

int FsRestoreSymlink::writeData(void* buffer, int length)
{
    // No link holds more than the system's path limit, its terminator included: more data (a
    // hole of gigabytes written as zeros, say) fails the item instead of being held in memory.
    constexpr size_t kMaxTarget = PATH_MAX;
    const char* p = static_cast<const char*>(buffer);
    if (targetTooLong_)
        return 0;
    if (length <= 0 || _dontRestore || _hardLink || _dontRestoreStubWithGUID)
        return 1;  // nothing is made of a skipped item's target
    size_t skip = 0;
    if (length >= 10 && memcmp(p, "///device/", 10) == 0)
        skip = 10;
    const size_t more = static_cast<size_t>(length) - skip;
    if (more > kMaxTarget - target_.size()) {
        FSR_LOG(-1, "Target of symbolic link [%s] would exceed %zu bytes; the item fails", _filename.c_str(),
                kMaxTarget);
        targetTooLong_ = true;
        target_.clear();
        handleError(ENAMETOOLONG);
        return 0;
    }
    target_.append(p + skip, more);
    return 1;
}

int FsRestoreSymlink::writeOptHeader(void* payload, int length)
{
    savedOptHeaderLength_ = 0;
    if (_DebugAppleDouble == 1)
        FSR_LOG(0, "data:%p len:%d(%d)", payload, length, savedOptHeaderLength_);
    return 1;
}

int FsRestoreSymlink::closeObject()
{
    FSR_LOG(2, "_dontRestoreStubWithGUID %d", static_cast<int>(_dontRestoreStubWithGUID));
    if (_dontRestore || _hardLink || _dontRestoreStubWithGUID)
        return 1;
    if (targetTooLong_)
        return 0;  // the item failed with its data: no link with part of a target
    // The target may hold a NUL from the stream; the link gets the text before it.
    const std::string target = target_.c_str();
    FSR_LOG(2, "creating symlink... %s -> %s", _filename.c_str(), target.c_str());
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (resolveParent(true) < 0) {
            FSR_LOG(-1, "Error [%d] while creating ancestors of symlink [%s]", errno, _filename.c_str());
            if (nameChecked_ >= 0)
                setErrCode(FCL_ERR_CREATE);
            return 0;
        }
        if (ops_->symlinkAt(target.c_str(), parentFd_, baseName_.c_str()) == 0)
            break;
        const int err = errno;
        struct stat st {};
        if (attempt == 0 && err == EEXIST && ops_->lstatAt(parentFd_, baseName_.c_str(), &st) == 0 &&
            !S_ISDIR(st.st_mode) && unlinkItem() == 0)
            continue;
        FSR_LOG(-1, "Error [%d] while creating symlink [%s] -> [%s]", err, _filename.c_str(), target.c_str());
        setErrCode(FCL_ERR_CREATE);
        return 0;
    }
    // Later items of this job never pass through this link.
    FsRestoreRecordRestoredSymlink(normalizedFilename());
    if (!postOpenObject(IMPERSONATION_NONE)) {
        if (getErrCode() != FCL_ERR_NO_READ_PERMISSION)
            setErrCode(FCL_ERR_ATTRIBUTE);
        return 0;
    }
    return 1;
}
