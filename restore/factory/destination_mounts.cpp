// Whether an item's destination lies on Lustre or on an NFS mount. The mount table is read once
// per job; whether all, none or some of the job's destinations lie on such mounts is decided on
// the first question, and single paths are looked up only when the answer is "some" or the job
// maps its items.
//
// A path lies on the mount with the longest mount directory at or above it (of two mounts on
// the same directory, the later one, which hides the other): a local file system mounted below
// an NFS share is not NFS.
#include <cctype>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fileutil.h"
#include "platform/log.h"
#include "restore/factory/factory.h"
#include "restore/objects/restore_job.h"
#include "restore/unix/companion.h"

namespace {

constexpr int32_t kNoneOnMount = 0;
constexpr int32_t kAllOnMount = 1;
constexpr int32_t kSomeOnMount = 2;

// Indexes into the flag arrays of the factory's cached answers.
constexpr int kListBuilt = 0;
constexpr int kOutOfPlaceAnswer = 1;
constexpr int kOutOfPlaceDecided = 2;
constexpr int kInPlaceDecided = 3;

std::string orRoot(const std::string& path)
{
    return path.empty() ? std::string("/") : path;
}

// "nfs", "nfs4" and the like; the server's "nfsd" control file system is no NFS mount.
bool isNfsType(const std::string& type)
{
    if (type.compare(0, 3, "nfs") != 0)
        return false;
    for (size_t i = 3; i < type.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(type[i])))
            return false;
    }
    return true;
}

// The mount `path` lies on; null when no mount directory is at or above it.
const FsRestoreMountEntry* mountOf(const std::vector<FsRestoreMountEntry>& table, const std::string& path)
{
    const FsRestoreMountEntry* best = nullptr;
    for (const FsRestoreMountEntry& e : table) {
        if (FXPath::IsAncestorOf(e.directory, path, true) &&
            (best == nullptr || e.directory.size() >= best->directory.size()))
            best = &e;
    }
    return best;
}

}  // namespace

// What differs between the Lustre and the NFS check: the cached state and the log lines.
struct FsRestoreUnixObjectsFactory::MountCheck {
    std::vector<std::string>& list;
    bool* flags;
    int32_t& inPlace;
    bool (*isType)(const std::string&);
    const char* mappedLine;
    const char* outOfPlaceLine;
    const char* sourceLine;
    const char* allLine;
    const char* someLine;
    const char* noneLine;
    const char* containsLine;
    const char* containsFoundLine;  // null: none
};

void FsRestoreUnixObjectsFactory::getLogicalVolumeList()
{
    if (mountTableLoaded_)
        return;
    mountTableLoaded_ = true;
    std::vector<WqMntTab::Entry> entries;
    const CYvError err = FXFolder::getLogicalVolumeList(mountTableFile_.c_str(), entries);
    if (err.IsError())
        FSR_LOG(0, "Cannot read the mount table %s", mountTableFile_.c_str());
    for (WqMntTab::Entry& e : entries)
        mountTable_.push_back({std::move(e.device), std::move(e.mountDir), std::move(e.fsType)});
}

bool FsRestoreUnixObjectsFactory::checkDestinationMounts(const std::string& path, const MountCheck& check)
{
    // Whether `p` lies on a mount of the checked kind.
    auto onMount = [this, &check](const std::string& p) {
        const FsRestoreMountEntry* mount = mountOf(mountTable_, p);
        return mount != nullptr && check.isType(mount->fsType);
    };

    if (check.list.empty())
        return false;
    if (isFileMappingEnabled()) {
        if (!onMount(path))
            return false;
        FSR_LOG(6, check.mappedLine, path.c_str());
        return true;
    }
    if (getOptions() & RESTORE_OPT_OUT_OF_PLACE) {
        FsRestoreJob* job = getJob();
        if (!check.flags[kOutOfPlaceDecided] && job != nullptr) {
            const std::string dest = job->getDestPath();
            check.flags[kOutOfPlaceAnswer] = onMount(orRoot(dest));
            check.flags[kOutOfPlaceDecided] = true;
            FSR_LOG(0, check.outOfPlaceLine, dest.c_str(), check.flags[kOutOfPlaceAnswer] ? "" : "does not ");
        }
        return check.flags[kOutOfPlaceAnswer];
    }
    if (!check.flags[kInPlaceDecided]) {
        check.flags[kInPlaceDecided] = true;
        size_t on = 0;
        for (size_t i = 0; i < topLevelDestinations_.size(); ++i) {
            const std::string top = orRoot(topLevelDestinations_[i]);
            const bool lies = onMount(top);
            on += lies ? 1 : 0;
            FSR_LOG(0, check.sourceLine, static_cast<int>(i), top.c_str(), lies ? "" : "does not ");
        }
        if (on > 0 && on == topLevelDestinations_.size()) {
            check.inPlace = kAllOnMount;
            FSR_LOG(0, "%s", check.allLine);
        } else if (on > 0) {
            check.inPlace = kSomeOnMount;
            FSR_LOG(0, "%s", check.someLine);
        } else {
            check.inPlace = kNoneOnMount;
            FSR_LOG(0, "%s", check.noneLine);
            for (size_t i = 0; i < topLevelDestinations_.size() && check.inPlace == kNoneOnMount; ++i) {
                const std::string top = orRoot(topLevelDestinations_[i]);
                bool contains = false;
                for (const std::string& dir : check.list)
                    contains = contains || FXPath::IsAncestorOf(top, dir, true);
                FSR_LOG(0, check.containsLine, static_cast<int>(i), top.c_str(), contains ? "" : "does not ");
                if (contains) {
                    check.inPlace = kSomeOnMount;
                    if (check.containsFoundLine != nullptr)
                        FSR_LOG(0, "%s", check.containsFoundLine);
                }
            }
        }
    }
    if (check.inPlace == kAllOnMount)
        return true;
    return check.inPlace == kSomeOnMount && onMount(path);
}

bool FsRestoreUnixObjectsFactory::CheckIfDestinationPathIsInLustre(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mountCheckLock_);
    if (!lustreCheckFlags_[kListBuilt]) {
        lustreCheckFlags_[kListBuilt] = true;
        getLogicalVolumeList();
        for (const FsRestoreMountEntry& e : mountTable_) {
            if (e.fsType == "lustre")
                lustreCheckList_.push_back(e.directory);
        }
    }
    const MountCheck check{lustreCheckList_,
                           lustreCheckFlags_,
                           lustreCheckState_,
                           [](const std::string& type) { return type == "lustre"; },
                           "The Destination path %s belongs to the Lustre Filesystem",
                           "The Destination Path %s %sbelongs to Lustre Filesystem",
                           "srcIdx : %d destPath : %s %sbelongs to Lustre Filesystem",
                           "All Destination Paths are in Lustre Filesystem",
                           "Some destination paths are in Lustre Filesystem",
                           "All Destination paths are not in Lustre Filesystem",
                           "srcIdx : %d destPath : %s %scontain Lustre Filesystem mount point",
                           nullptr};
    return checkDestinationMounts(path, check);
}

bool FsRestoreUnixObjectsFactory::CheckIfDestinationPathIsNFS(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mountCheckLock_);
    if (nfsCheckState_ == -1) {
        // Shares the job mounts are in the mount table by the time an owner change fails: each
        // path is looked up there, so that only items on a mounted NFS share are let through.
        FsRestoreJob* job = getJob();
        const FclRestoreUNIX* companion = job != nullptr ? job->companion() : nullptr;
        nfsCheckState_ =
            companion != nullptr && (companion->ShouldAutoMountShare() || companion->ShouldAutoMountDestShare()) ? 1
                                                                                                                 : 0;
        if (nfsCheckState_ == 1)
            FSR_LOG(0, "Shares are mounted for this restore: each destination is checked for NFS");
    }
    if (!nfsCheckFlags_[kListBuilt]) {
        nfsCheckFlags_[kListBuilt] = true;
        getLogicalVolumeList();
        for (const FsRestoreMountEntry& e : mountTable_) {
            if (!isNfsType(e.fsType))
                continue;
            FSR_LOG(3, "NFS mount: device [%s] dir [%s] fstype [%s]", e.device.c_str(), e.directory.c_str(),
                    e.fsType.c_str());
            nfsCheckList_.push_back(e.directory);
        }
    }
    if (nfsCheckState_ == 1) {
        const FsRestoreMountEntry* mount = mountOf(mountTable_, path);
        return mount != nullptr && isNfsType(mount->fsType);
    }
    const MountCheck check{nfsCheckList_,
                           nfsCheckFlags_,
                           nfsCheckValue_,
                           isNfsType,
                           "The Destination path %s belongs to NFS Filesystem",
                           "The Destination Path %s %sbelongs to NFS Filesystem",
                           "srcIdx : %d destPath : %s %sbelongs to NFS Filesystem",
                           "All Destination Paths are NFS Filesystem",
                           "Some destination paths are in NFS Filesystem, need to check each file",
                           "All Destination paths are not in NFS Filesystem",
                           "srcIdx : %d destPath : %s %scontain NFS Filesystem mount point",
                           "Source path is ancestor of NFS, need to check each file"};
    return checkDestinationMounts(path, check);
}
