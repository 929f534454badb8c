// The Unix factory's choice of restore object for one item header, the raw-device rules of device
// items restored out of place, and the questions about the job that the restore objects ask the
// factory and that it forwards to the controller.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/error_codes.h"
#include "platform/item_header.h"
#include "platform/log.h"
#include "platform/taskoptions.h"
#include "restore/controller/exception.h"
#include "restore/controller/fclrestore.h"
#include "restore/factory/factory.h"
#include "restore/factory/solr_items.h"
#include "restore/objects/file_object.h"
#include "restore/unix/companion.h"
#include "restore/unix/oracle_handler.h"
#include "restore/unix/sync_path_mapper.h"

namespace {
// Links followed in one walk above a device destination; the next one is taken as a loop.
constexpr int kMaxRawDeviceLinks = 11;
// Trusted Solaris label check: task boolean option 76 of category 5.
constexpr int kTaskCategoryTsol = 5;
constexpr int kOptTsolLabelCheck = 76;

std::string withoutTrailingSlashes(std::string path)
{
    // Stopping at one character keeps "/" as it is, and an empty path never reaches back().
    // "/dev/rdsk//" becomes "/dev/rdsk".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The directory part of `path` ("" when none is left, "/" for an entry of the root).
std::string parentOf(const std::string& path)
{
    // Purely textual: "/dev/sda" gives "/dev", then "/", and a bare "sda" gives "". A path ending
    // in '/' would only lose that slash, so both device walks strip trailing slashes before they
    // start.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// The whole target of a symbolic link; false when it cannot be read.
bool readWholeLink(const std::string& path, std::string& target)
{
    std::vector<char> buf(256);
    for (;;) {
        // readlink adds no terminator and cuts a long target without an error, so the length it
        // returns is the only sign of whether the text is whole.
        const ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0)
            return false;
        // A result that fills the buffer may have been cut. A 256-byte target therefore fails this
        // test at first and is read again with 512 bytes.
        if (static_cast<size_t>(n) < buf.size()) {
            target.assign(buf.data(), static_cast<size_t>(n));
            return true;
        }
        // Doubling ends at 1 MiB; a target that still fills the buffer counts as unreadable.
        if (buf.size() >= (1u << 20))
            return false;
        buf.resize(buf.size() * 2);
    }
}

// Resolves a link target (ending in '/') against the link's directory: leading "../" steps move
// the directory up, leading "./" steps are dropped; an absolute target stands alone.
std::string resolveLinkTarget(const std::string& linkPath, std::string target)
{
    // Link "/dev/rdsk/c0" with target "../../devices/x/" starts at "/dev/rdsk", goes up to "/dev"
    // and then "/", and gives "/devices/x/".
    std::string dir = parentOf(linkPath);
    for (;;) {
        if (target.compare(0, 3, "../") == 0) {
            target.erase(0, 3);
            // The parent of "/" is "/" again, so surplus "../" steps stay at the root. A relative
            // directory that runs out of components also becomes "/".
            std::string up = parentOf(dir);
            dir = up.empty() ? "/" : up;
        } else if (target.compare(0, 2, "./") == 0) {
            target.erase(0, 2);
        } else {
            break;
        }
    }
    if (!target.empty() && target[0] == '/')
        return target;
    // Handled apart so that a root directory does not give a result beginning with "//".
    if (dir.empty() || dir == "/")
        return "/" + target;
    return dir + "/" + target;
}

bool isDevice(const struct stat& st)
{
    return S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
}
}  // namespace

FsRestoreObject* FsRestoreUnixObjectsFactory::createRestoreObject(RZFileHeader* hdr, u_long version)
{
    // The factory serves one item after another. A handler left from the item before would
    // otherwise receive this item's data through writeToDataHandler and finalizeFile.
    setErrCode(0);
    dataHandler_.reset();
    if (hdr == nullptr)
        throw ClExceptError(FCL_ERR_INVALID_MODE);

    if (hdr->h_optflags & RZ_OPT_ORACLE_ITEM) {
        FSR_LOG(2, "Creating OracleRestoreHandler object");
        auto handler = std::make_shared<OracleRestoreHandler>(event_.get());
        handler->fromString(*hdr);
        const std::string actual = handler->getActualFileName();
        // An item restored under an empty or cut name would land somewhere it was never meant to.
        if (actual.empty() || actual.size() >= sizeof hdr->h_filename) {
            FSR_LOG(-1, "The Oracle item name [%s] does not decode to a file name", hdr->h_filename);
            throw ClExceptError(FCL_ERR_TRANSLATE_PATH);
        }
        // The decoded name replaces the encoded one in the header before preapreFileName runs, so
        // paths and restore objects are built from the real name. The length check above leaves
        // room for the terminator copied here.
        memcpy(hdr->h_filename, actual.c_str(), actual.size() + 1);
        FSR_LOG(2, "Actual Filename is %s", hdr->h_filename);
        // Stored only once the name has been accepted; a throw above leaves the item without a
        // handler.
        dataHandler_ = std::move(handler);
    } else {
        FSR_LOG(2, "Not Creating OracleRestoreHandler object");
    }

    setVersion(version);
    fileType_ = hdr->h_mode & RZ_MODE_TYPE_MASK;
    openSpecialFile_ = 0;

    preapreFileName(hdr->h_filename, destPath_, physPath_, hdr);
    FSR_LOG(3, "F00 Filename is [%s][%s]", destPath_.c_str(), physPath_.c_str());

    if (owner_ && owner_->isDBRestoreFromMultiplexedBackup())
        fileType_ = hdr->h_mode & RZ_MODE_TYPE_MASK;

    const bool solr =
        owner_ && (owner_->IsSolrDBRestore() || (owner_->unixCompanion && owner_->unixCompanion->IsSolrCloudRestore()));
    if (solr) {
        // A failure here gives a null result with the error code set, while an unusable header,
        // Oracle name or mode throws ClExceptError. Callers have to handle both.
        CYvError err = processSolrDBFileHeader(*hdr);
        if (err.IsError()) {
            FSR_LOG(-1, " processSolrDBFileHeader Failed. Error : %s", err.AsString(2).c_str());
            setErrCode(FCL_ERR_CREATE);
            return nullptr;
        }
        FSR_LOG(0, " Hdr File Name : %s, Solr File Name : %s", hdr->h_filename, destPath_.c_str());
    }

    switch (fileType_) {
    case RZ_MODE_FIFO:
    case RZ_MODE_SOCK:
        return new FsRestoreSpecial(hdr, this);
    case RZ_MODE_CHR:
    case RZ_MODE_BLK:
        return createDeviceObject(hdr);
    case RZ_MODE_DIR:
        if (owner_ && owner_->IsCacheDBRestore())
            return new FsRestoreUnixCacheDirectory(hdr, this);
        return new FsRestoreDirectory(hdr, this);
    case RZ_MODE_REG: {
        FsRestoreObject* object = nullptr;
        // More than a test: it sets the case mode of the source paths and may sort or convert
        // them, so it has to run for each regular item. A Windows platform also takes precedence
        // over the cache and Solr choices.
        if (isWindowsCrossRestore(static_cast<int>(hdr->h_platform)))
            object = new FsRestoreWindowsFile(hdr, this);
        else if (owner_ && owner_->IsCacheDBRestore())
            object = new FsRestoreUnixCacheFile(hdr, this);
        else if (solr)
            object = CreateSolrDBRestoreFileObject(hdr);
        else
            object = new FsRestoreFile(hdr, this);
        // These are class-wide settings, not properties of the new object. Device items switch
        // holes off, so a job with a minimum hole size switches them on again for each regular
        // file.
        if (owner_ && owner_->GetMinHoleSize() >= 1) {
            FsRestoreUnixObject::createHoles(1);
            FsRestoreUnixObject::setMinHoleSize(owner_->GetMinHoleSize());
        }
        return object;
    }
    case RZ_MODE_LNK:
        // The rule may replace destPath_ and physPath_, so it has to come before the object is
        // built.
        applySymlinkInPlaceRule(hdr);
        return new FsRestoreSymlink(hdr, this);
    default:
        FSR_LOG(0, "Invalid mode [%d] for file [%s]", static_cast<int>(fileType_), hdr->h_filename);
        throw ClExceptError(FCL_ERR_INVALID_MODE);
    }
}

FsRestoreObject* FsRestoreUnixObjectsFactory::createDeviceObject(RZFileHeader* hdr)
{
    const short mode = static_cast<short>(fileType_);
    // In-place restores, and jobs whose restoreDataInRawDev is 0, recreate the item at its
    // computed path without looking for an existing device.
    if (!(getOptions() & RESTORE_OPT_OUT_OF_PLACE) || (owner_ && owner_->restoreDataInRawDev == 0)) {
        FSR_LOG(2, "INFO: Raw Device File [%s] is being restored. mode=%hd", destPath_.c_str(), mode);
        // Holes are off for devices: seeking over a run of zeros on a device would leave its old
        // bytes there.
        FsRestoreUnixObject::createHoles(0);
        return new FsRestoreSpecial(hdr, this);
    }

    FsRestoreObject* deviceObject = nullptr;
    bool notRestorable = false;
    if (owner_ && owner_->restoreDataInRawDev == 1) {
        // Walk up from the destination to the device the data are meant for.
        std::string candidate = withoutTrailingSlashes(destPath_);
        int linksFollowed = 0;
        // For "/dev/rdsk/c0/data" where "data" does not exist, the walk goes up to "/dev/rdsk/c0".
        // If that is a link to "../../devices/sd", the next candidate is "/devices/sd", and the
        // walk ends there if it is a device. Reaching "/" or "" means that none was found.
        while (!candidate.empty() && candidate != "/") {
            struct stat st {};
            // lstat shows the link itself, so links are followed by hand and can be counted. A
            // failed call is no error here; the walk just tries the parent.
            const bool examined = lstat(candidate.c_str(), &st) == 0;
            if (examined && isDevice(st)) {
                // Both paths move to the device before the outcome is decided, so a regular-file
                // object built at the end of this function also targets the device.
                destPath_ = candidate;
                physPath_ = candidate;
                const int destRdev = static_cast<int>(st.st_rdev);
                const int srcRdev = static_cast<int>(hdr->h_rdev);
                if (owner_->rawDeviceAsRegularFile == 0) {
                    FSR_LOG(2, "INFO: Raw Device File [%s] is being restored; destRdev=%d srcRdev=%d",
                            candidate.c_str(), destRdev, srcRdev);
                    // The node must carry the device number of this machine, not that of the
                    // backed-up one, and the header has to hold it before the object is
                    // constructed.
                    hdr->h_rdev = static_cast<uint32_t>(st.st_rdev);
                    // The flag lives in the controller and outlasts this item, so later items pass
                    // the "does not exist" check below even when their own walk finds nothing.
                    owner_->rawDeviceFound = 1;
                    FsRestoreUnixObject::createHoles(0);
                    deviceObject = new FsRestoreSpecial(hdr, this);
                } else if (!(getOptions() & RESTORE_OPT_UNCONDITIONAL_OVERWRITE)) {
                    FSR_LOG(0,
                            "INFO: Raw Device File [%s] cannot be restored as a Regular file; destRdev=%d srcRdev=%d",
                            candidate.c_str(), destRdev, srcRdev);
                    // Only noted here; the exception is thrown after the loop, once the cases that
                    // restore a device node have been ruled out.
                    notRestorable = true;
                } else {
                    FSR_LOG(2, "INFO: Raw Device File [%s] is being restored as a Regular file; destRdev=%d srcRdev=%d",
                            candidate.c_str(), destRdev, srcRdev);
                }
                break;
            }
            if (examined && S_ISLNK(st.st_mode)) {
                FSR_LOG(2, "INFO: Link=[%s] to a Raw Device found.", candidate.c_str());
                // The count covers the whole walk and is not reset on going up. Eleven links are
                // followed; a twelfth ends the search without a device.
                if (linksFollowed == kMaxRawDeviceLinks) {
                    FSR_LOG(0, "INFO: Link=[%s] May be a circular link", candidate.c_str());
                    break;
                }
                ++linksFollowed;
                std::string target;
                if (!readWholeLink(candidate, target))
                    break;
                // With the slash added, a target of just ".." or "." also matches the "../" and
                // "./" steps in resolveLinkTarget.
                target += '/';
                FSR_LOG(3, "INFO: Link=[%s] Contents=[%s]", candidate.c_str(), target.c_str());
                const std::string resolved = resolveLinkTarget(candidate, target);
                FSR_LOG(3, "INFO: Link Absolute Contents=[%s]", resolved.c_str());
                candidate = withoutTrailingSlashes(resolved);
                // The resolved target is examined next itself, not its parent, since it may be the
                // device.
                continue;
            }
            candidate = parentOf(candidate);
        }
    }

    // When data must go to a device, finding none in this or an earlier item is an error; creating
    // a node or file in its place is not an option.
    if (owner_ && owner_->rawDeviceFound == 0 && owner_->rawDeviceAsRegularFile == 0) {
        FSR_LOG(0, "INFO: Destination Raw Device does not exist. [%s]", parentOf(destPath_).c_str());
        delete deviceObject;
        throw ClExceptError(FCL_ERR_DESTINATION_PATH);
    }
    if (deviceObject)
        return deviceObject;

    if (!owner_ || owner_->rawDeviceAsRegularFile == 0) {
        // A device found by an earlier item: this one is restored as a device node.
        FSR_LOG(2, "INFO:-> Raw Device File=[%s] is being Restored. mode=%hd", destPath_.c_str(), mode);
        FsRestoreUnixObject::createHoles(0);
        return new FsRestoreSpecial(hdr, this);
    }
    if (notRestorable)
        throw ClExceptError(FCL_ERR_DESTINATION_PATH);
    FSR_LOG(2, "INFO: Contents of a Raw Device restored to a Regular File [%s]; mode=%hd", destPath_.c_str(), mode);
    // Past this point the item is written as ordinary file contents, so the object is chosen by
    // source platform, as for regular files.
    if (isWindowsCrossRestore(static_cast<int>(hdr->h_platform)))
        return new FsRestoreWindowsFile(hdr, this);
    return new FsRestoreFile(hdr, this);
}

void FsRestoreUnixObjectsFactory::applySymlinkInPlaceRule(RZFileHeader* hdr)
{
    // The rule matters only when an out-of-place job sends device contents to a real device;
    // otherwise the link keeps its translated destination.
    if (!(getOptions() & RESTORE_OPT_OUT_OF_PLACE) || !owner_ || owner_->restoreDataInRawDev != 1 ||
        owner_->rawDeviceAsRegularFile != 0)
        return;

    enum { kNone, kDevice, kPossibleDevice } result = kNone;
    // The search starts above the link, because the question is whether the place that would hold
    // it is a device.
    std::string candidate = parentOf(withoutTrailingSlashes(destPath_));
    while (!candidate.empty() && candidate != "/") {
        struct stat st {};
        if (lstat(candidate.c_str(), &st) == 0) {
            if (isDevice(st)) {
                result = kDevice;
                break;
            }
            if (S_ISLNK(st.st_mode)) {
                // Whether the link leads to a directory: a probe file can be made in it. The probe
                // is created exclusively so that an existing file of that name is never truncated
                // or removed; an existing entry shows a directory just as well.
                const std::string probe = candidate + "/.tempfile0";
                const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, 0600);
                if (fd >= 0) {
                    close(fd);
                    unlink(probe.c_str());
                } else if (errno != EEXIST) {
                    // Any failure other than an existing entry counts, missing write permission
                    // included, which is why the result is only "possible" and is logged at a more
                    // visible level.
                    result = kPossibleDevice;
                    break;
                }
            }
        }
        // Unlike the walk in createDeviceObject, this one goes up the text of the path and does
        // not follow link targets.
        candidate = parentOf(candidate);
    }

    if (result == kNone)
        return;
    if (result == kDevice)
        FSR_LOG(2, "INFO: Link=[%s] to Raw Device File is being restored in place.", hdr->h_filename);
    else
        FSR_LOG(0, "INFO: Link=[%s] possibly leading to a Raw Device File is being restored in place.",
                hdr->h_filename);
    // Both paths return to the header's name, undoing the out-of-place translation for this link
    // alone.
    destPath_ = hdr->h_filename;
    physPath_ = hdr->h_filename;
}

void FsRestoreUnixObjectsFactory::SetGUIFlagForTsolLLabelCheck()
{
    // False means that the check is enforced. It is set first so that each early return, including
    // a failed option query, leaves the stricter setting.
    labelCheckNotEnforced_ = false;
    if (owner_ == nullptr || owner_->getJobID() == -1)
        return;
    SchedularInterfaceNet scheduler;
    bool enforce = false;
    if (!scheduler.GetTaskOptionBoolean(owner_->getJobID(), kTaskCategoryTsol, enforce, kOptTsolLabelCheck)) {
        FSR_LOG(0,
                "Could not get GUI option value indicating whether Trusted solaris label check is to be "
                "enforced or not.Would be enforced by default");
        return;
    }
    labelCheckNotEnforced_ = !enforce;
}

// ---- Data-handler forwarding ----
// The current item's application data handler, when it has one, sees its data and its end.

long long FsRestoreUnixObjectsFactory::writeToDataHandler(const int& handle, void** buffer, long long& length)
{
    // Zero is the answer for items without a handler, so callers need not ask whether one exists.
    if (!dataHandler_)
        return 0;
    return dataHandler_->writeToDataHandler(handle, buffer, length);
}

int FsRestoreUnixObjectsFactory::finalizeData(const int& handle, void** buffer, long long& length)
{
    if (!dataHandler_)
        return 0;
    int rc = dataHandler_->finalizeData(handle, buffer, length);
    if (rc < 0)
        FSR_LOG(-1, "finalizeData failed, error=%d", rc);
    return rc;
}

bool FsRestoreUnixObjectsFactory::finalizeFile(bool ok)
{
    // A handler's verdict replaces the caller's; without one, `ok` passes through unchanged.
    return dataHandler_ ? dataHandler_->finalize(ok) : ok;
}

// ---- Questions forwarded to the controller ----

bool FsRestoreUnixObjectsFactory::IsSyncRestore()
{
    // Without a controller the answer is false, here and in the similar questions below.
    return owner_ && owner_->IsSyncRestore();
}

bool FsRestoreUnixObjectsFactory::IsLanyxRestore()
{
    return owner_ && owner_->IsLanyxRestore();
}

bool FsRestoreUnixObjectsFactory::IsLanyxSyncRestore()
{
    return owner_ && owner_->IsLanyxSyncRestore();
}

bool FsRestoreUnixObjectsFactory::IsHadoopRestore()
{
    return owner_ && owner_->IsHadoopRestore();
}

void FsRestoreUnixObjectsFactory::GetRestoreDestinationUIDGID(unsigned long long&, unsigned long long&)
{
    // The destination owner of restore-as-user jobs is not decided by this library yet: the
    // outputs stay as the caller set them, as for a job without a controller.
}

bool FsRestoreUnixObjectsFactory::ShouldPreserveModifiedFilesForSync()
{
    // IsSyncRestore is true only with a controller, so owner_ can be dereferenced here without
    // another null test.
    CSyncRestorePathMapper* mapper = IsSyncRestore() ? owner_->GetSyncPathMapper() : nullptr;
    return mapper != nullptr && mapper->ShouldPreserveModifiedFiles();
}

uint64_t FsRestoreUnixObjectsFactory::GetLastSyncBackupTime()
{
    CSyncRestorePathMapper* mapper = IsSyncRestore() ? owner_->GetSyncPathMapper() : nullptr;
    // Without a mapper the result is 65535, not 0, so zero cannot be used to recognise a job that
    // is not a sync restore.
    return mapper != nullptr ? static_cast<uint64_t>(mapper->GetLastSyncBackupTime()) : 65535;
}

bool FsRestoreUnixObjectsFactory::GetCurrentUserAndGroup(UserGroupID* out)
{
    if (out == nullptr)
        return false;
    *out = UserGroupID{};
    // The output has already been reset, so a caller that ignores a false result sees default
    // values and not those of an earlier item.
    CSyncRestorePathMapper* mapper = IsSyncRestore() ? owner_->GetSyncPathMapper() : nullptr;
    if (mapper == nullptr)
        return false;
    const bool found = mapper->GetUserAndGroupIDForPath(currentMappedBasePath_, *out);
    FSR_LOG(30, "Using uid=[%d] gid=[%d] for currentMappedPath=[%s]", static_cast<int>(out->uid),
            static_cast<int>(out->gid), currentMappedBasePath_.c_str());
    return found;
}

bool FsRestoreUnixObjectsFactory::ShouldResetOwnershipForLaptop()
{
    // Lanyx and sync restores are excluded even on a personal workstation client; each of the
    // three must answer false.
    return owner_ && owner_->isRunningOnPersonalWorstationClient() && !IsLanyxRestore() && !IsSyncRestore() &&
           !IsLanyxSyncRestore();
}
