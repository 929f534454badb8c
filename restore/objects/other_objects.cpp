// Directories and symbolic links.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "platform/error_codes.h"
#include "platform/log.h"
#include "platform/strings.h"
#include "platform/timestamps.h"
#include "platform/timeutil.h"
#include "restore/controller/app_types.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/objects/file_object.h"
#include "restore/objects/inode_table.h"
#include "restore/objects/process_state.h"
#include "restore/objects/restore_job.h"
#include "restore/unix/companion.h"

// ---- Directories ----

FsRestoreDirectory::FsRestoreDirectory(RZFileHeader* header, FsRestoreUnixObjectsFactory* factory)
    : FsRestoreUnixObject(header, factory)
{
}

FsRestoreDirectory::~FsRestoreDirectory() = default;

int FsRestoreDirectory::openObject()
{
    // A directory item that leaves no directory of its own at its name (failed or skipped) marks
    // that name: whatever link stands there, no item below it is written through it.
    struct MarkUnmade {
        FsRestoreDirectory* item;
        bool made = false;
        ~MarkUnmade()
        {
            if (!made)
                FsRestoreRecordUnmadeDirectory(item->normalizedFilename());
        }
    } mark{this};
    if (!openBaseObject())
        return 0;
    FSR_LOG(2, "_dontRestoreStubWithGUID %d", static_cast<int>(_dontRestoreStubWithGUID));
    if (_dontRestore || _dontRestoreStubWithGUID)
        return 1;
    const int made = makeItemDirectory();
    mark.made = made == 0;
    if (made != 0) {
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
        FsRestoreJob* workstation = job();
        const uint32_t bits =
            workstation != nullptr && workstation->isRunningOnPersonalWorstationClient() ? 0777 : 0700;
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
            g_setACL = true;
            flag = IMPERSONATION_AS_STARTUP_USER;
        } else {
            g_setACL = false;
        }
    }
    // Its own mode comes with its times at the end of the job: until then the owner may create,
    // list and enter it, or a read-only directory (0555, or 0500 restored by its non-root owner)
    // would refuse its own children.
    itemMode_ = mode_;
    FsRestoreJob* owner = job();
    openedForOwner_ = (mode_ & 0700) != 0700 && owner != nullptr && owner->IsTimestampRestoreEnabled() &&
                      !owner->isDistributedRestore();
    if (openedForOwner_)
        mode_ |= 0700;
    if (!postOpenObject(flag)) {
        FSR_LOG(0, "Error [%d] while post-opening [%s] (base class)", errno, _filename.c_str());
        if (getErrCode() != FCL_ERR_NO_READ_PERMISSION)
            setErrCode(FCL_ERR_CREATE);
        return 0;
    }
    resetCreatedParents(_filename, nullptr);
    return 1;
}

void FsRestoreDirectory::resetCreatedParents(const std::string& path, const char* physPath)
{
    FsRestoreJob* owner = job();
    FclRestoreUNIX* companion = owner != nullptr ? owner->companion() : nullptr;
    const uint64_t options = factory_ != nullptr ? factory_->getOptions() : 0;
    const bool cacheItem = physPath != nullptr;
    const bool excluded =
        factory_ == nullptr || factory_->IsSyncRestore() ||
        (!cacheItem && ((owner != nullptr && owner->getAppType() == kAppTypePostgreSql) ||
                        (companion != nullptr && companion->IsCacheDBRestore()) || (options & RESTORE_OPT_NDMP) != 0));
    if (!excluded) {
        std::string dir = "/";
        int index = 0;
        const bool child = cacheItem ? factory_->isDirectChildDir(path.c_str(), dir, index, physPath)
                                     : factory_->isDirectChildDir(path.c_str(), dir, index);
        // The item's own mode, not the one it was opened with for its contents.
        if (child)
            factory_->resetMkdirPermOwnerGroup(dir, index, static_cast<mode_t>(itemMode_ & 07777),
                                               static_cast<uid_t>(_uid), static_cast<gid_t>(_gid));
    } else if (!cacheItem && !fsObjectProcessState().notResettingLogged) {
        fsObjectProcessState().notResettingLogged = true;
        FSR_LOG(0, "Not resetting permissons/ownership for sync restore or postgres log restores....");
    }
}

int FsRestoreDirectory::closeObject()
{
    const int rc = FsRestoreUnixObject::closeObject();
    if (openedForOwner_)
        mode_ = itemMode_;
    // Directory times are applied at the end of the job: restoring the contents changes them.
    const bool queued = queueTimes();
    if (openedForOwner_ && !queued && !_dontRestore && resolveParent(false) >= 0 &&
        ops_->chmodAt(parentFd_, baseName_.c_str(), static_cast<mode_t>(itemMode_ & 07777)) != 0)
        FSR_LOG(-1, "Error [%d] while setting the mode of [%s]", errno, _filename.c_str());
    openedForOwner_ = false;
    return rc;
}

bool FsRestoreDirectory::queueTimes()
{
    FsRestoreJob* owner = job();
    const unsigned long code = getErrCode();
    // Nothing to fix up for a directory this item did not make or keep.
    if (owner == nullptr || _dontRestore || _dontRestoreStubWithGUID || !owner->IsTimestampRestoreEnabled() ||
        (code != 0 && code != FCL_ERR_RESTORED))
        return false;
    std::unique_ptr<CTimestampData> entry(new (std::nothrow) CTimestampData);
    if (!entry) {
        FSR_LOG(-1, "Can not initialize TimestampData");
        return false;
    }
    CRestoreTimestampHandler* handler = owner->InitializeRestoreTimestampHandler();
    if (handler == nullptr) {
        FSR_LOG(-1, "Cannot initialize RestoreTimestampHandler");
        return false;
    }
    const std::string name = getTranslatedPathname();
    std::string share;
    if (owner->unTranslatePath(name, share)) {
        FSR_LOG(7, "unTranslated [%s] to [%s]", name.c_str(), share.c_str());
        entry->SetReportingFileName(share);
    }
    entry->SetFileName(name);
    entry->SetCreationTime(CTimeStamp::FromUnixTime(ctime_));
    entry->SetModifiedTime(CTimeStamp::FromUnixTime(mtime_));
    if (atime_ != 0)
        entry->SetAccessTime(CTimeStamp::FromUnixTime(atime_));
    entry->SetMode(itemMode_);
    entry->SetWalkFrom(walkRoot(), isOutOfPlace());

    CYvError err;
    if (owner->isDistributedRestore()) {
        if (owner->IsDistributedTimestampRestore())
            return false;
        const int64_t task = owner->GetMultiNodeTaskId();
        err = name.size() < 1024 ? handler->Add(*entry, task) : handler->AddLongpath(*entry, task);
    } else {
        err = handler->Add(*entry);
    }
    if (err.IsError()) {
        FSR_LOG(-1, "Error [%s] encountered, while trying to add timestamp for [%s]", err.AsString(2).c_str(),
                name.c_str());
        return false;
    }
    owner->SetSkipAddtoRestoreStatus(true);
    return true;
}

int FsOpenQueuedDirectory(const CTimestampData& entry)
{
    FsOps* ops = FsOps::Current();
    std::string path = entry.GetFileName();
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const size_t slash = path.rfind('/');
    if (path == "/" || slash == std::string::npos || entry.GetWalkRoot().empty())
        return ops->openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    const std::string dir = slash == 0 ? std::string("/") : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    const std::shared_ptr<DirHandle> parent =
        FsOpenItemParent(nullptr, ops, entry.GetWalkRoot(), dir, false, entry.RefusesEveryLink());
    if (!parent)
        return -1;
    return ops->openAt(parent->fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
}

FsRestoreUnixCacheDirectory::FsRestoreUnixCacheDirectory(RZFileHeader* header, FsRestoreUnixObjectsFactory* factory)
    : FsRestoreDirectory(header, factory)
{
}

FsRestoreUnixCacheDirectory::~FsRestoreUnixCacheDirectory() = default;

int FsRestoreUnixCacheDirectory::openObject()
{
    const int rc = FsRestoreDirectory::openObject();
    if (rc == 1 && !cachePath_.empty())
        resetCreatedParents(cachePath_, _filename.c_str());
    return rc;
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
    targetStarted_ = false;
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
    // The prefix marks the start of a target; later buffers are the target's own bytes.
    size_t skip = 0;
    if (!targetStarted_ && length >= 10 && memcmp(p, "///device/", 10) == 0)
        skip = 10;
    targetStarted_ = true;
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
    if (!createLink(target))
        return 0;
    // Later items of this job never pass through this link.
    FsRestoreRecordRestoredSymlink(normalizedFilename());
    // The owner of the link itself (no times and no mode: a link has none of its own to set).
    if (!postOpenObject(g_preserveOwnership ? IMPERSONATION_AS_STARTUP_USER : IMPERSONATION_NONE)) {
        FSR_LOG(0, "Error [%d] while post-opening [%s] (base class)", errno, _filename.c_str());
        if (getErrCode() != FCL_ERR_NO_READ_PERMISSION)
            setErrCode(FCL_ERR_CREATE);
        return 0;
    }
    return FsRestoreUnixObject::closeObject();
}

bool FsRestoreSymlink::createLink(const std::string& target)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The walk to the parent makes the missing ancestors, refusing planted links on the way.
        if (resolveParent(true) < 0) {
            FSR_LOG(0, "Error [%d] while creating ancestors of symlink [%s]", errno, _filename.c_str());
            if (nameChecked_ >= 0)
                setErrCode(FCL_ERR_CREATE);
            return false;
        }
        if (ops_->symlinkAt(target.c_str(), parentFd_, baseName_.c_str()) == 0)
            return true;
        const int err = errno;
        if (attempt == 1) {
            FSR_LOG(0, "Error [%d] after creating ancestors of symlink [%s]", err, _filename.c_str());
            break;
        }
        if (err == ENOENT) {
            // The parent went away after the walk: the next walk makes it again.
            closeParent();
            entryRemoved(_filename);
            continue;
        }
        if (err != EEXIST) {
            FSR_LOG(0, "Error [%d] while symlink [%s]", err, _filename.c_str());
            break;
        }
        if (!removeEntryInTheWay())
            break;
    }
    setErrCode(FCL_ERR_CREATE);
    return false;
}

bool FsRestoreSymlink::removeEntryInTheWay()
{
    if (unlinkItem() == 0)
        return true;
    const int err = errno;
    const bool unconditional =
        factory_ != nullptr && (factory_->getOptions() & RESTORE_OPT_UNCONDITIONAL_OVERWRITE) != 0;
    if (!unconditional) {
        FSR_LOG(0, "Error [%d] while unlinking [%s], and Unconditional Overwrite not selected", err, _filename.c_str());
        return false;
    }
    // Only an empty directory makes room for a link: a whole tree is never removed for one.
    if (ops_->unlinkAt(parentFd_, baseName_.c_str(), AT_REMOVEDIR) == 0)
        return true;
    FSR_LOG(0, "Error [%s] while unlinking [%s], even tried rmdir", strerror(errno), _filename.c_str());
    return false;
}
