// The common first half of every item kind's open: overwrite, skip and synchronising rules, hard
// links to an inode this job has already restored, and the parent of stub items that the
// storage-management layer watches. Nothing is created here except links and parent directories.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/error_codes.h"
#include "platform/item_header.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/storage.h"
#include "platform/strings.h"
#include "restore/controller/app_types.h"
#include "restore/factory/factory.h"
#include "restore/objects/inode_table.h"
#include "restore/objects/unix_object.h"

namespace {

// An empty remainder after the trim becomes "/", so an entry directly under the root still has a
// usable parent.
std::string parentOf(const std::string& path)
{
    std::string dir = path;
    TrimRightSegment(dir, "/");
    if (dir.empty())
        dir.assign(1, '/');
    return dir;
}
}  // namespace

// Makes at most two attempts: the first may clear one obstacle, a missing parent or an occupied
// name, and the second failure is final whatever its cause. Returns 1 with _hardLink set, or 0.
int FsRestoreUnixObject::makeHardLink(const char* target)
{
    FSR_LOG(7, "Link found for %s :  [ %s ]", _filename.c_str(), target);
    const std::string targetPath = target;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int dirFd = -1;
        std::string name;
        const bool located = locate(_filename, dirFd, name, false);
        const int rc = located ? ops_->linkAt(targetPath.c_str(), dirFd, name.c_str()) : -1;
        if (rc == 0) {
            FSR_LOG(5, "Hard-linked [ %s ] to [ %s ]", _filename.c_str(), targetPath.c_str());
            _hardLink = 1;
            return 1;
        }
        // Holds the error of locate when the parent was not reached, otherwise that of linkAt; it
        // is saved before logging can change errno.
        const int err = errno;
        if (attempt == 1) {
            FSR_LOG(-1, "Error [%d] after creating ancestors of link [%s] to [%s]", err, _filename.c_str(),
                    targetPath.c_str());
            setErrCode(FCL_ERR_CREATE);
            return 0;
        }
        if (err == ENOENT) {
            // A name without a slash has no ancestors to create, so a retry could not help.
            if (_filename.find('/') == std::string::npos) {
                FSR_LOG(-1, "Bad link path [%s] to [%s]", _filename.c_str(), targetPath.c_str());
                setErrCode(FCL_ERR_CREATE);
                return 0;
            }
            if (!CreateDirsIteratively(parentOf(_filename))) {
                const int mkErr = errno;
                FSR_LOG(-1, "Error [%d] while creating ancestors of link [%s] to [%s]", mkErr, _filename.c_str(),
                        targetPath.c_str());
                setErrCode(FCL_ERR_CREATE);
                errno = mkErr;
                return 0;
            }
            // The parent is dropped so that the next locate looks it up again, now that the
            // directories exist.
            closeParent();
            continue;
        }
        // The name already is the link's target. This test must come before the general EEXIST
        // branch, which would delete the restored file itself.
        if (err == EEXIST && _filename == targetPath) {
            FSR_LOG(-1, "Failed to create hard link %s pointing to %s:%s %d ", _filename.c_str(), targetPath.c_str(),
                    strerror(err), err);
            FSR_LOG(0, "Not Deleting Same Path %s pointing to %s", _filename.c_str(), targetPath.c_str());
            _hardLink = 1;
            return 1;
        }
        if (err == EEXIST) {
            if (Unlink(_filename) != 0) {
                FSR_LOG(-1, "Error [%d] while cleaning [%s] to create link to [%s]", errno, _filename.c_str(),
                        targetPath.c_str());
                setErrCode(FCL_ERR_CREATE);
                return 0;
            }
            continue;
        }
        // The parent was not reached because the name or a link on its way was refused. A negative
        // nameChecked_ means the name itself failed, which has its own code.
        if (!located && (err == ELOOP || err == EINVAL || err == EXDEV)) {
            setErrCode(nameChecked_ < 0 ? FCL_ERR_DESTINATION_PATH : FCL_ERR_CREATE);
            return 0;
        }
        FSR_LOG(-1, "link(%s, %s) failed with errno %d.", targetPath.c_str(), _filename.c_str(), err);
        // No code is stored on this path; openBaseObject derives it from errno, so ENOSPC here
        // becomes FCL_ERR_DISK_FULL there.
        errno = err;
        return 0;
    }
    return 0;
}

// The qualified call avoids virtual dispatch: derived openObject methods call this one, and a
// virtual call would recurse into them. errno is saved before logging for the choice of code
// below.
bool FsRestoreUnixObject::openBaseObject()
{
    if (FsRestoreUnixObject::openObject())
        return true;
    const int err = errno;
    FSR_LOG(0, "Error [%d] while opening [%s] (base class)", err, _filename.c_str());
    // A refused name keeps its destination-path code.
    if (nameChecked_ >= 0)
        setErrCode(err == ENOSPC ? FCL_ERR_DISK_FULL : FCL_ERR_CREATE);
    return false;
}

// Settles the final name first, then tries a hard link, then prepares the parent. A result of 1
// does not mean that data should follow: it is also returned for a skipped item (_dontRestore) and
// a linked one (_hardLink), so callers must test those flags.
int FsRestoreUnixObject::openObject()
{
    if (!checkDestinationName())
        return 0;
    for (;;) {
        // An extent is written under extentPath_. The earlier check covered another name, so the
        // parent is closed and the new name checked from the start.
        if (IsItemExtent() && !extentPath_.empty()) {
            _filename = extentPath_;
            closeParent();
            nameChecked_ = 0;
            if (!checkDestinationName())
                return 0;
        }
        if (!ShouldRestoreFile())
            return 1;
        // After "a.txt" has become "a.[host].wqconflict.txt", the next pass applies
        // ShouldRestoreFile to the new name but skips both the sync test and the staging
        // conversion. The code stored here does not stop the item, as _dontRestore stays unset.
        const bool conflictDone = _filename.find("wqconflict") != std::string::npos;
        if (conflictDone) {
            setErrCode(FCL_ERR_CONFLICT_DONE);
            FSR_LOG(3, "Skipping Sync-Conflict Test for %s, already done!", _filename.c_str());
        }
        if (!conflictDone && factory_ != nullptr && factory_->IsSyncRestore()) {
            // The name may become a conflict copy's.
            const std::string saved = _filename;
            // A refusal can come after the rename, for example when the file and its conflict copy
            // are both locked. The saved name is therefore put back, and the parent closed because
            // it may belong to the other name.
            if (!ShouldRestoreSyncItem(isDirectory())) {
                setErrCode(FCL_ERR_NOT_OVERWRITTEN);
                _dontRestore = 1;
                _filename = saved;
                closeParent();
                return 1;
            }
            if (!isDirectory() && _filename.find("wqconflict") != std::string::npos) {
                if (!checkDestinationName())
                    return 0;
                continue;
            }
        }
        // The rules above judge the name before conversion; the inode table and the parent
        // handling below use the converted one.
        if (!conflictDone) {
            std::string staged;
            ConvertPathToStagingPath(_filename, staged);
            _filename = staged;
        }
        break;
    }

    const uint64_t options = factory_ != nullptr ? factory_->getOptions() : 0;
    // Directories are excluded because their link count is commonly 2 or more without any hard
    // link. The null test on factory_ must stay ahead of the calls made through it.
    const bool candidate = nlink_ >= 2 && !isDirectory() && (options & RESTORE_OPT_DMR_TRIGGERED) == 0 &&
                           factory_ != nullptr && !factory_->isWindowsCrossRestore(static_cast<int>(platform_)) &&
                           !factory_->isNovellCrossRestore(static_cast<int>(platform_)) &&
                           (options & RESTORE_OPT_INDEX_CACHE) == 0;
    if (candidate) {
        // The first name of a group is recorded and restored with its data; a later item with the
        // same inode, device, mtime and size finds that name and becomes a link to it. The link
        // path returns at once, so none of the parent handling below runs for it.
        const char* target = find_inode_file(inode_, dev_, mtime_, _filesize);
        if (target == nullptr) {
            _hardLink = 0;
            FSR_LOG(5, "Adding filepath[%s], inode[%d], device[%d]", _filename.c_str(), static_cast<int>(inode_),
                    static_cast<int>(dev_));
            if (add_inode(inode_, _filename.c_str(), dev_, mtime_, _filesize) == -1) {
                FSR_LOG(-1, "add_inode %lld failed for [%s].", static_cast<long long>(inode_), _filename.c_str());
                return 0;
            }
        } else {
            return makeHardLink(target);
        }
    } else {
        _hardLink = 0;
    }

    // These bits hold the file type; character (0x2000) and block (0x6000) devices skip the parent
    // handling.
    const uint32_t type = mode_ & 0xF000;
    // Without the layer the context asks nothing of an item but the MySQL check below.
    if (type != 0x2000 && type != 0x6000 && hsmManaged_ && (hsmLayer_ || archAppType_ == kAppTypeMySql)) {
        std::string dir = parentOf(_filename);
        // With a trailing slash lstat would follow a symbolic link and report its target, and the
        // S_ISLNK test below would miss it. The root keeps its slash.
        if (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        // Only a parent that is itself a symbolic link is removed; a real directory or a missing
        // one is left alone. Its directory is made later, either just below or by the item kind's
        // own open.
        if (archAppType_ == kAppTypeMySql) {
            struct stat st {};
            if (ops_->lstatAt(AT_FDCWD, dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
                FSR_LOG(-1, " Symlink Path exists [%s] ", dir.c_str());
                entryRemoved(dir);
                if (ops_->unlinkAt(AT_FDCWD, dir.c_str(), 0) != 0) {
                    FSR_LOG(-1, " Failed to remove mysql directory  [%d]", errno);
                    setErrCode(FCL_ERR_CREATE);
                    return 0;
                }
            }
        }
        // The rest is for the layer, which watches the parent of a stub: without it every item
        // kind creates its own parents, as any restore does.
        if (!hsmLayer_)
            return 1;
        if (!CreateDirsIteratively(dir)) {
            FSR_LOG(-1, "Failed to create directory %s", dir.c_str());
            setErrCode(FCL_ERR_CREATE);
            return 0;
        }
        if (stub_ && !_dontRestoreStubWithGUID) {
            stubData_.clear();
            // Without an object for the directory the failure is only logged, and the item
            // continues with no watch on its parent.
            RZHSMLowLevel* obj = hsmCtx_ != nullptr ? hsmCtx_->getByFileName(dir) : nullptr;
            if (obj == nullptr) {
                FSR_LOG(-1, "Error creating DMR object for %s, probably we are not supporting it as DMR now.",
                        dir.c_str());
            } else if (obj->isDirManaged() <= 0) {
                RZHSMMigratedDirTrees trees(true, WQPI_Focus::getFocusClientName(true));
                bool migrated = false;
                trees.wasDirMigrated(dir.c_str(), migrated);
                // A stub is refused when its parent is not recorded as migrated but something
                // beneath it is: with "/data/sub" recorded, a stub directly in "/data" fails.
                if (!migrated && trees.wasAnySubDirMigrated(dir.c_str())) {
                    FSR_LOG(0, "Can't restore stub to directory %s, which subdirectory has already been migrated.",
                            dir.c_str());
                    setErrCode(FCL_ERR_CREATE);
                    return 0;
                }
                if (obj->startWatching() < 0) {
                    FSR_LOG(-1, "Failed to start watching on %s: %s", dir.c_str(), obj->getLastError());
                    setErrCode(FCL_ERR_CREATE);
                    return 0;
                }
                // The tree is recorded only after watching has started, so a failed start leaves
                // no record. One already recorded is watched again but not added twice.
                if (!migrated)
                    trees.addTree(dir.c_str());
            }
        }
    }
    return 1;
}
