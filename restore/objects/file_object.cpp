// Regular files and the files of cache-database restores.
#include "restore/objects/file_object.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <typeinfo>

#include "platform/error_codes.h"
#include "platform/fileutil.h"
#include "platform/log.h"
#include "platform/storage.h"
#include "platform/strings.h"
#include "restore/controller/app_types.h"
#include "restore/controller/restore_user.h"
#include "restore/factory/factory.h"
#include "restore/objects/process_state.h"
#include "restore/objects/restore_job.h"
#include "restore/unix/companion.h"

namespace {

// Three steps, cheapest first: an ending test that lets nearly every path leave at once, an exact
// comparison, and the comparison again on a copy with its slashes collapsed.
// "/etc//wq_backup_denylist" fails the first comparison and matches the second;
// "/home/u/wq_backup_denylist" passes the ending test and matches neither.
bool isDenyListPath(const std::string& path)
{
    if (!FXString::MatchRight(path, "wq_backup_denylist") && !FXString::MatchRight(path, "wq_backup_blacklist"))
        return false;
    auto matches = [](const std::string& p) {
        return p == "/etc/wq_backup_blacklist" || p == "/etc/wq_backup_denylist";
    };
    if (matches(path))
        return true;
    std::string copy = path;
    // Repeated until a pass replaces nothing, so that a run of three or more slashes also ends as
    // one.
    while (FXString::ReplaceAll(copy, "//", "/") > 0) {
    }
    return matches(copy);
}
// Parents created for a file take its permission and special bits, enterable by owner and group.
mode_t createdParentMode(uint64_t mode)
{
    // The type bits are dropped and execute is set for owner and group, not for others: 0100644
    // gives 0754 and 0600 gives 0710.
    return static_cast<mode_t>((mode & 07777 & ~0110u) | 0110u);
}
}  // namespace

FsRestoreFile::FsRestoreFile(RZFileHeader* header, FsRestoreUnixObjectsFactory* factory)
    : FsRestoreUnixObject(header, factory)
{
}

FsRestoreFile::~FsRestoreFile() = default;

// Returns 1 when the item is ready for its data or is to be skipped, so success does not imply an
// open descriptor; 0 means failure. The order matters: refusals by name, the base class's checks,
// the storage-management layer, the checks under a restore-as user, the ordinary open, and last
// the steps after the open.
int FsRestoreFile::openObject()
{
    FsRestoreJob* owner = job();
    FclRestoreUNIX* companion = owner != nullptr ? owner->companion() : nullptr;
    // Sets a general code without hiding a more exact one: a refused name and a missing read
    // permission keep theirs.
    auto keepOrSet = [this](unsigned long code) {
        if (nameChecked_ < 0)
            return;  // the refused name keeps its own code
        if (getErrCode() != FCL_ERR_NO_READ_PERMISSION)
            setErrCode(code);
    };

    // Tested before the base class's open, so that the file at this name is not touched at all.
    if (isDenyListPath(_filename)) {
        setErrCode(FCL_ERR_DO_NOT_OVERWRITE);
        FSR_LOG(1, "skipping denylist file %s", _filename.c_str());
        return 0;
    }

    // The rules that look at the name may be left to the exclusive create of the open when
    // nothing before the open depends on them: a plain file of this library's own kinds (whose
    // open, stat and age check are the base class's), not a multiply-linked one (its name is
    // recorded for the later links before the open), nothing removed at the name first, no
    // storage-management layer (its transparent open and stub steps), no check made under a
    // restore-as user, no synchronising rules.
    const bool ownKind = typeid(*this) == typeid(FsRestoreFile) || typeid(*this) == typeid(FsRestoreWindowsFile) ||
                         typeid(*this) == typeid(FsRestoreUnixCacheFile);
    // The type bits must be exactly those of a regular file: 0x81A4 (mode 0644) masks to 0x8000, a
    // directory's 0x41ED to 0x4000. The flag is set before openBaseObject(), the next step to run.
    mayCreateFirst_ = ownKind && (mode_ & 0xF000u) == 0x8000u && nlink_ < 2 && !IsItemExtent() && !hsmLayer_ &&
                      !_dontRestoreStubWithGUID && !g_impersonated && uName.empty() && openSpecialFile_ != 1 &&
                      (companion == nullptr || (!companion->IsHlinkBaseFile() && !companion->IsDontRestoreData() &&
                                                !companion->GetDeleteFileBeforeRestore())) &&
                      (factory_ == nullptr || !factory_->IsSyncRestore()) && !StaticUtils::removesBeforeOpen();

    if (!openBaseObject())
        return 0;

    // These items return just below, before the usual postOpenObject() at the end, so they get
    // that step here.
    if (_dontRestoreStubWithGUID && !_dontRestore) {
        if (!postOpenObject(IMPERSONATION_NONE)) {
            FSR_LOG(0, "Error [%d] while post-opening [%s] (base class)", errno, _filename.c_str());
            keepOrSet(FCL_ERR_CREATE);
            return 0;
        }
    }

    // Skipped items count as success with nothing opened. The exception is the base file of hard
    // links, which goes on to the open with _dontRestore cleared.
    if (_dontRestore || _hardLink || _dontRestoreStubWithGUID) {
        if (companion == nullptr || !companion->IsHlinkBaseFile())
            return 1;
        FSR_LOG(4, "setting dontRestore to false for HL base file");
        _dontRestore = 0;
    }

    bool transparent = false;
    if (hsmManaged_ && hsmLayer_) {
        std::string dir = _filename;
        TrimRightSegment(dir, "/");
        // A file directly below the root leaves nothing once its name is cut off, so the root
        // itself is asked about.
        if (dir.empty())
            dir.assign(1, '/');
        // The layer is asked about the parent directory here; closeObject() asks about the file
        // itself.
        hsmFile_ = hsmCtx_ != nullptr ? hsmCtx_->getByFileName(dir) : nullptr;
        // Not fatal: transparent stays false and the ordinary open below is used.
        if (hsmFile_ == nullptr) {
            FSR_LOG(0, "Error creating DMR object for %s, Probably we are not supporting it as DMR now.", dir.c_str());
        } else if (hsmFile_->isDirManaged() > 0 && hsmFile_->isStub() > 0) {
            if (hsmFile_->openTransparent(_filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) == 0) {
                transparent = true;
            } else {
                const int last = hsmFile_->getLastErrno();
                // Errno 4, and errno 6 for an item that is not a stub, fall through to the
                // ordinary open; any other error fails the item.
                if (!(last == 4 || (last == 6 && !stub_))) {
                    FSR_LOG(-1, "Failed to get transparent access to file \"%s\": %s", _filename.c_str(),
                            hsmFile_->getLastError());
                    setErrCode(FCL_ERR_CREATE);
                    return 0;
                }
            }
        }
    }
    // Kept in the object because closeObject() closes and re-stubs through the layer only when
    // this is set.
    transparentAccess_ = transparent;

    bool newForImpersonated = false;
    if (g_impersonated) {
        FSR_LOG(4, "impersonated user, calling postOpenObject");
        // Must be found out before the open, which creates the file: afterwards a new file could
        // no longer be told from an old one. The answer also decides the post-open flag and
        // whether a failure removes the file.
        const bool exists = StatFile(_filename) == 0;
        if (exists) {
            if (!postOpenObject(IMPERSONATION_EXISTING_ITEM)) {
                FSR_LOG(4, "Error while post-opening [%s]", _filename.c_str());
                keepOrSet(FCL_ERR_CREATE);
                return 0;
            }
        }
        newForImpersonated = !exists;
        FSR_LOG(4, "For impersonated user open the file. impersonatedUserNewFile = %d",
                static_cast<int>(newForImpersonated));
    }

    const bool noData = companion != nullptr && companion->IsDontRestoreData();
    // With transparent access the layer has already opened the file, and an item restored without
    // data needs no descriptor here.
    if (!transparentAccess_ && !noData) {
        if (!OpenRestoreFile(_filename, descriptor_)) {
            // Saved at once, because the logging calls below may change errno.
            const int err = errno;
            if (nameChecked_ < 0)
                return 0;
            if (err == ETXTBSY) {
                FSR_LOG(0, "Error [%d] while opening [%s] Text File Busy", err, _filename.c_str());
                setErrCode(FCL_ERR_TEXT_FILE_BUSY);
            } else {
                FSR_LOG(0, "Error [%d] while opening [%s]", err, _filename.c_str());
                setErrCode(FCL_ERR_CREATE);
            }
            descriptor_ = -1;
            return 0;
        }
        // The rules left to the open found the name taken and kept what is there.
        if (_dontRestore)
            return 1;
        // A new inode: made with the final mode, or owner-only until its mode is set.
        if (descriptor_ >= 0 && (createdForItem_ || !tempName_.empty()))
            shedInheritedAcls(descriptor_, createdByOpen_ ? createMode() : 0600);
    }

    if (isFromHFS != 0 && hfsRsrcSize != 0 && !skipAppleForks_ && parentFd_ >= 0) {
        // The AppleDouble companion beside the file, in the directory already resolved for it.
        const std::string sideName = "._" + baseName_;
        // The path is built for rsrcPath_ and the messages; the open below goes by parentFd_ and
        // the bare name. For "/d/a" the path is "/d/._a".
        std::string dir = _filename;
        TrimRightSegment(dir, "/");
        snprintf(rsrcPath_, sizeof(rsrcPath_), "%s/%s", dir.c_str(), sideName.c_str());
        if (_DebugAppleDouble == 1)
            FSR_LOG(0, "Resource for file is '%s'", rsrcPath_);
        // O_NOFOLLOW makes the open fail when a symbolic link stands at the companion's name,
        // instead of truncating the link's target.
        _rsrchandle = ops_->openAt(parentFd_, sideName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
        if (_rsrchandle < 0) {
            FSR_LOG(0, "Error [%d] while open resource fork [%s] (base class)", errno, rsrcPath_);
            setErrCode(FCL_ERR_CREATE);
            return 0;
        }
    }

    const uint64_t options = factory_ != nullptr ? factory_->getOptions() : 0;
    // For these restores the parents keep their mode and owner. The files of a cache-database
    // restore are among them; FsRestoreUnixCacheFile::openObject() handles their parents by the
    // cache path instead.
    const bool excluded = (factory_ != nullptr && factory_->IsSyncRestore()) ||
                          (owner != nullptr && owner->getAppType() == kAppTypePostgreSql) ||
                          (companion != nullptr && companion->IsCacheDBRestore()) || (options & RESTORE_OPT_NDMP) != 0;
    if (!excluded && factory_ != nullptr) {
        std::string dir = "/";
        int index = 0;
        // The file's path is passed with a slash at its end, in the form of a directory. What the
        // call leaves in dir and index is handed on to the reset.
        if (factory_->isDirectChildDir((_filename + "/").c_str(), dir, index))
            factory_->resetMkdirPermOwnerGroup(dir, index, createdParentMode(mode_), static_cast<uid_t>(_uid),
                                               static_cast<gid_t>(_gid));
    }
    // The flag lies in the shared process state, so the message is not repeated for each file.
    if (excluded && !fsObjectProcessState().notResettingLogged) {
        fsObjectProcessState().notResettingLogged = true;
        FSR_LOG(0, "Not resetting permissons/ownership for sync restore or postgres log restores....");
    }

    // The startup user is chosen only when ownership is preserved and the file is new; an existing
    // file already had its own post-open call above.
    const IMPERSONATION_FLAG flag =
        g_preserveOwnership && newForImpersonated ? IMPERSONATION_AS_STARTUP_USER : IMPERSONATION_NONE;
    if (postOpenObject(flag))
        return 1;
    FSR_LOG(0, "Error [%d] while post-opening [%s] (base class)", errno, _filename.c_str());
    keepOrSet(FCL_ERR_CREATE);
    // Only a file that was not there before is removed; an existing one stays at its name.
    if (newForImpersonated) {
        FSR_LOG(4, "Unlink opened file %s", _filename.c_str());
        Unlink(_filename);
    }
    // No data reached the temporary file: it must not take the name of the file there.
    if (!tempName_.empty())
        markFailed();
    // The call is virtual, so a FsRestoreWindowsFile runs its own close here.
    closeObject();
    return 0;
}

// The base class closes first, and only then does the storage-management layer do its part: close
// its transparent access, re-stub, or read the stub data and set the times. Items that were
// skipped or are not managed by the layer end after the base close.
int FsRestoreFile::closeObject()
{
    if (!FsRestoreUnixObject::closeObject()) {
        // A failed item keeps the code of its failure.
        if (failed_)
            return 0;
        FSR_LOG(0, "Error [%d] while closing [%s] (base class)", errno, _filename.c_str());
        setErrCode(FCL_ERR_ATTRIBUTE);
        return 0;
    }
    FSR_LOG(3, "FileName = [%s] : DontRestoreStubWithGUID = [%d], StubWithNoData = [%d], Hardlink = [%s] ",
            _filename.c_str(), static_cast<int>(_dontRestoreStubWithGUID), static_cast<int>(stubWithNoData_),
            _hardLink ? "yes" : "no");
    if (_dontRestore || _dontRestoreStubWithGUID || _hardLink)
        return 1;
    if (!hsmManaged_ || !hsmLayer_)
        return 1;
    FsRestoreJob* owner = job();
    FclRestoreUNIX* companion = owner != nullptr ? owner->companion() : nullptr;
    // A null object is only logged: each step below tests for it, and the close still returns 1.
    RZHSMLowLevel* obj = hsmCtx_ != nullptr ? hsmCtx_->getByFileName(_filename) : nullptr;
    if (obj == nullptr)
        FSR_LOG(0, "Error creating DMR object for %s, Probably we are not supporting as DMR now.", _filename.c_str());
    if (transparentAccess_ && obj != nullptr && obj->close() < 0) {
        FSR_LOG(-1, "Error [%s] while closing [%s] (base class)", obj->getLastError(), _filename.c_str());
        setErrCode(FCL_ERR_ATTRIBUTE);
        return 0;
    }
    // An item that is not itself a stub but was opened transparently is handed back to the layer.
    // The second argument tells it whether the item is free of errors so far, with NoResultErrCode
    // counting as no error.
    if (transparentAccess_ && !stub_ && obj != nullptr) {
        const unsigned long code = getErrCode();
        if (obj->reStub(_filename.c_str(), code == 0 || code == NoResultErrCode, {}) != 0) {
            FSR_LOG(-1, "%s", obj->getLastError());
            setErrCode(FCL_ERR_ATTRIBUTE);
            return 0;
        }
    }
    if (obj != nullptr && stub_) {
        stubData_.resize(1024);
        const bool noData = companion != nullptr && companion->IsDontRestoreData();
        // For an item without data the stub data is not read, but the times are still set.
        // Otherwise the read comes first, and its failure leaves the times unset.
        if ((!noData && obj->readStubData(_filename.c_str(), stubData_) < 0) ||
            obj->setTimes(_filename.c_str(), atime_, mtime_, ctime_) < 0) {
            FSR_LOG(-1, "%s", obj->getLastError());
            setErrCode(FCL_ERR_ATTRIBUTE);
            return 0;
        }
    }
    return 1;
}

FsRestoreUnixCacheFile::FsRestoreUnixCacheFile(RZFileHeader* header, FsRestoreUnixObjectsFactory* factory)
    : FsRestoreFile(header, factory)
{
}

FsRestoreUnixCacheFile::~FsRestoreUnixCacheFile() = default;

// The base open leaves the parents of a cache-database restore alone, so their mode and owner are
// set here, found through cachePath_. This happens only after success, which includes skipped
// items, and not when synchronising.
int FsRestoreUnixCacheFile::openObject()
{
    const int rc = FsRestoreFile::openObject();
    if (rc == 1 && factory_ != nullptr && !factory_->IsSyncRestore() && !cachePath_.empty()) {
        std::string dir = "/";
        int index = 0;
        // Unlike the base class's call, this one passes the cache path as the path to look up and
        // the file's real name as an extra argument.
        if (factory_->isDirectChildDir((cachePath_ + "/").c_str(), dir, index, _filename.c_str()))
            factory_->resetMkdirPermOwnerGroup(dir, index, createdParentMode(mode_), static_cast<uid_t>(_uid),
                                               static_cast<gid_t>(_gid));
    }
    return rc;
}

// The path is remembered only in a cache-database restore. Otherwise cachePath_ stays empty, and
// openObject() then adds nothing to the base class's open.
void FsRestoreUnixCacheFile::resetFilePath(const std::string& path, RZFileHeader* hdr, int unused)
{
    FsRestoreUnixObject::resetFilePath(path, hdr, unused);
    FsRestoreJob* owner = job();
    if (owner != nullptr && owner->companion() != nullptr && owner->companion()->IsCacheDBRestore())
        cachePath_ = path;
}
