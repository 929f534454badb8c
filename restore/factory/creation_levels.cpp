// How many levels of an item's parents a restore creates, and with whose mode and owner. Which
// leading directories of each source path's top-level destination exist is measured once, when
// the job starts; a directory the restore creates later beyond that level takes the mode and
// owner of the source path's own item when that item is opened.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/error_codes.h"
#include "platform/fileutil.h"
#include "platform/log.h"
#include "platform/strings.h"
#include "restore/controller/app_types.h"
#include "restore/controller/exception.h"
#include "restore/controller/messages.h"
#include "restore/factory/factory.h"
#include "restore/objects/fs_ops.h"
#include "restore/objects/restore_job.h"
#include "restore/unix/companion.h"

// State that isDirectChildDir keeps for each source path. processed goes from 0 to 1 at the first
// match and is compared with a claim of 1 for names ending in "/" and 2 for others, so after that
// match only the latter are still tried.
struct PathPermissions_info {
    uint8_t processed = 0;
    std::string strippedPath;  // "" until first needed
};

namespace {

// Null and "/" both come out as "", so callers keep a separate hasDest flag to tell a destination
// of "/" from none.
std::string withoutTrailingSlash(const char* dir)
{
    std::string out = dir != nullptr ? dir : "";
    while (!out.empty() && out.back() == '/')
        out.pop_back();
    return out;
}

// The leading directories of `path` that exist, up to the first missing one.
int32_t countExistingLevels(const std::string& path)
{
    int32_t level = 0;
    // Starting at 1 leaves the root uncounted, and a name counts only when a "/" follows it: with
    // /a and /a/b present and /a/b/c missing, "/a/b/c/" gives 2 but "/a/b" gives 1.
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/')
            continue;
        if (access_utf(path.substr(0, i).c_str(), F_OK) != 0)
            break;
        ++level;
    }
    return level;
}

}  // namespace

std::string FsRestoreUnixObjectsFactory::unixSourcePath(int index)
{
    const char* raw = srcPaths_[index].path != nullptr ? srcPaths_[index].path : "";
    std::string out;
    try {
        convertWindowsPathToUnixPath(raw, out);
    } catch (const ClExceptError&) {
        out = raw;  // too long to convert: used as sent
    }
    return out;
}

void FsRestoreUnixObjectsFactory::calculateMkdirLevel()
{
    // The per-path lists stay empty for these jobs, so resetMkdirPermOwnerGroup returns at its
    // range check.
    if (getOptions() & RESTORE_OPT_NDMP) {
        FSR_LOG(0, "Skipping calculateMkdirLevel for NDMP restores");
        return;
    }
    const bool hasDest = destDir_ != nullptr && destDir_[0] != '\0';
    const std::string dest = withoutTrailingSlash(destDir_);
    for (int i = 0; srcPaths_ != nullptr && i < numSrcPaths_; ++i) {
        pathPermissions_[i] = std::make_shared<PathPermissions_info>();
        std::string p = unixSourcePath(i);
        if (p.empty())
            p = "/";
        if (p.back() != '/')
            p += '/';

        // cut ends on the "/" before the first name that is kept. For "/a/b/c/" with stripLevel 2
        // it goes 0, 2, 4, which leaves "/c/".
        size_t cut = 0;
        for (uint64_t s = 0; s < srcPaths_[i].stripLevel; ++s) {
            ++cut;
            cut = cut < p.size() ? p.find('/', cut) : std::string::npos;
            if (cut == std::string::npos)
                break;
        }
        // There were more levels to strip than the path has, such as 4 for "/a/b/c/": all its
        // names are kept, without the leading "/". A relative path keeps npos and so gets the bare
        // destination below.
        if (cut == std::string::npos && p[0] == '/')
            cut = 1;

        std::string top;
        if (!hasDest) {
            top = p.substr(0, std::min(cut, p.size()));
        } else if (cut < p.size()) {
            if (p == "/%Photo%/")
                FXPath::Append(top, dest, p);
            else  // exactly one "/" between: a cut kept past a leading "/" must not glue the names
                FXPath::Append(top, dest.empty() ? std::string("/") : dest, p.substr(cut));
        } else {
            top = dest;
        }
        // Exactly one closing "/" makes countExistingLevels count the last directory too. "" and
        // "/" hold no name and stay as they are.
        if (top.size() > 1) {
            while (!top.empty() && top.back() == '/')
                top.pop_back();
            top += '/';
        }

        // In place the top-level destination is empty: the level is then measured on the source
        // path itself, so that directories which were there before the job keep their modes.
        const int32_t level = countExistingLevels(top.empty() ? p : top);
        FSR_LOG(2, "dest path :%s: srcPath :%s: topLevelDestPath :%s: mkdirLevel=%d, srcPathIdx =%d", dest.c_str(),
                p.c_str(), top.c_str(), level, i);
        // Both lists get one entry per source path in the same order, so that a source index
        // selects its own level later. Skipping an entry would shift those after it.
        topLevelDestinations_.push_back(top);
        mkdirLevels_.push_back(level);

        FsRestoreJob* job = getJob();
        if (job != nullptr && job->isRunningOnPersonalWorstationClient() &&
            !(getOptions() & RESTORE_OPT_OUT_OF_PLACE) && job->isCrossMachineRestore()) {
            uint64_t uid = 0, gid = 0;
            job->GetUIDGIDForDestDir(top.empty() ? std::string("/") : top, uid, gid);
        }
    }
}

bool FsRestoreUnixObjectsFactory::isDirectChildDir(const char* toPath, std::string& topLevelDestPath, int& srcIndex)
{
    return isDirectChildDir(toPath, topLevelDestPath, srcIndex, toPath);
}

// Finds the source path whose top-level item toPath is, and hands back the directory holding it
// and the source index. Names are compared on toPath, locations on toPathPhys. On false both
// outputs stay as the caller set them.
bool FsRestoreUnixObjectsFactory::isDirectChildDir(const char* toPath, std::string& topLevelDestPath, int& srcIndex,
                                                   const char* toPathPhys)
{
    const bool hasDest = destDir_ != nullptr && destDir_[0] != '\0';
    const std::string dest = withoutTrailingSlash(destDir_);
    std::string t = toPath != nullptr ? toPath : "";
    while (t.size() > 1 && t[0] == '/' && t[1] == '/')
        t.erase(0, 1);
    uint8_t claim = 2;
    if (t.size() >= 2 && t.back() == '/') {
        t.pop_back();
        claim = 1;
    }
    std::string phys = toPathPhys != nullptr ? toPathPhys : "";
    if (phys.size() >= 2 && phys.back() == '/')
        phys.pop_back();

    FsRestoreJob* job = getJob();
    FclRestoreUNIX* companion = job != nullptr ? job->companion() : nullptr;
    // Here no matching is done: the item's own parent is the answer, with index 0, and the
    // per-path state is not touched.
    if (companion != nullptr && companion->IsIphotoFileRestore()) {
        std::string parent, name;
        FXPath::SplitParentPath(t, parent, name);
        FSR_LOG(7, "strParentOfToPath %s, strNameofToPath %s", parent.c_str(), name.c_str());
        topLevelDestPath = parent;
        srcIndex = 0;
        return true;
    }
    const uint64_t appType = job != nullptr ? job->getAppType() : 0;
    const bool cacheRestore = companion != nullptr && companion->IsCacheDBRestore();
    // Held for the whole search, because testing and setting processed must be one step: otherwise
    // two threads could both claim a source path for a directory.
    std::lock_guard<std::mutex> hold(pathPermissionsLock_);

    for (int i = 0; srcPaths_ != nullptr && i < numSrcPaths_; ++i) {
        auto found = pathPermissions_.find(i);
        if (found == pathPermissions_.end())
            continue;
        PathPermissions_info& info = *found->second;
        if (info.processed >= claim)
            continue;
        std::string s = unixSourcePath(i);
        // The first name is dropped for this type: "/m/a/b" becomes "/a/b", and a path of one name
        // becomes empty.
        if (appType == kAppTypeVirtualServer) {
            const size_t second = s.find('/', 1);
            s = second != std::string::npos ? s.substr(second) : std::string();
        }
        // Worked out once per source path. For "/a/b/c" with stripLevel 2, pos goes 0, 2, 4 and
        // the result is "/c"; 3 or more levels give "/". The result is never empty, so "" can mean
        // not yet computed.
        if (info.strippedPath.empty()) {
            std::string slashed = s;
            if (slashed.empty() || slashed.back() != '/')
                slashed += '/';
            size_t pos = 0;
            for (uint64_t k = 0; k < srcPaths_[i].stripLevel && pos != std::string::npos; ++k)
                pos = slashed.find('/', pos + 1);
            if (pos == std::string::npos) {
                info.strippedPath = "/";
            } else {
                // The source path's own name ends it, so that its parent is what is cut below.
                info.strippedPath = slashed.substr(pos);
                if (info.strippedPath.size() > 1)
                    info.strippedPath.pop_back();
            }
        }
        const std::string& stripped = info.strippedPath;
        // In place the target is the full source path, not the stripped one. With stripped "/c", a
        // destination "/d" gives "/d/c" and a destination "/" gives "/c".
        std::string top;
        if (!hasDest)
            top = s;
        else if (dest.empty())
            top = stripped[0] == '/' ? stripped : "/" + stripped;
        else
            top = dest + (stripped[0] == '/' ? "" : "/") + stripped;
        // An empty top lets the prefix test below accept any path, so that for a qualified item
        // "/x" is a direct child of the root and "/x/y" is not.
        if (stripped == "/" && top == "/")
            top.clear();
        // Cutting the last name turns the target into the directory that holds it, "/d/c" into
        // "/d". A target directly under the root is kept, as the cut would leave nothing.
        const size_t last = top.rfind('/');
        if (last != std::string::npos && last > 0)
            top.resize(last);
        FSR_LOG(30, "dest path :%s:%d srcPath :%s: strippedPath:%s: topLevelDestPath:%s: toPath:%s: toPathPhys:%s:",
                dest.c_str(), i, s.c_str(), stripped.c_str(), top.c_str(), t.c_str(), phys.c_str());

        bool qualified = s == "/";
        if (!qualified) {
            std::string srcParent, srcName, toParent, toName;
            if (!FXPath::SplitParentPath(s, srcParent, srcName).IsError() &&
                !FXPath::SplitParentPath(t, toParent, toName).IsError()) {
                qualified = srcName == toName;
                // For cache restores with few stripped levels, an item under the source path is
                // accepted although its name differs.
                if (!qualified && cacheRestore && srcPaths_[i].stripLevel < 4 && info.processed < claim &&
                    FXPath::IsAncestorOf(s, t)) {
                    qualified = true;
                    FSR_LOG(4, "Cache FORCING FAKE MATCH source [%s] ToPath [%s] striplevel %d", s.c_str(), t.c_str(),
                            static_cast<int>(srcPaths_[i].stripLevel));
                }
                FSR_LOG(4, "strNameOfSrc = %s, strNameofToPath = %s", srcName.c_str(), toName.c_str());
            }
        }
        FSR_LOG(4, "checkSourceQualified = %d", qualified ? 1 : 0);
        if (appType == kAppTypeVirtualServer)
            t = FXString::CopyAndReplaceAll(t, "//", "/");

        if (qualified && phys.size() > top.size() && phys.compare(0, top.size(), top) == 0) {
            // With top "/d", "/d/c" has no "/" from position 3 on and is a direct child. "/d/c/e"
            // has one, and the search ends there without trying later source paths.
            if (phys.find('/', top.size() + 1) != std::string::npos)
                return false;
            info.processed = 1;
            FSR_LOG(2, "target path :%s: belongs to :%s: and it is direct child, set processed=%d", phys.c_str(),
                    top.c_str(), 1);
            topLevelDestPath = top;
            srcIndex = i;
            return true;
        }
        // The item is the holding directory itself, given with a closing "/". No name match is
        // needed, and top moves up one level, from "/d/e" to "/d".
        if (phys == top && claim == 1) {
            const size_t cutAt = top.rfind('/');
            if (cutAt != std::string::npos && cutAt > 1)
                top.resize(cutAt);
            info.processed = 1;
            FSR_LOG(30, "target path :%s: is file and belongs to :%s: and as direct child, set processed=%d",
                    phys.c_str(), top.c_str(), 1);
            topLevelDestPath = top;
            srcIndex = i;
            return true;
        }
    }
    FSR_LOG(30, "target path :%s: belongs to :%s: but not a direct child", phys.c_str(), topLevelDestPath.c_str());
    return false;
}

bool FsRestoreUnixObjectsFactory::setCreatedDirOwner(const std::string& dir, mode_t mode, uid_t uid, gid_t gid)
{
    // The directory is reached by the walk of the restore itself (no planted link on the way)
    // and opened without following a link at its own name, so that only a directory of the
    // destination tree is changed, whatever a path names meanwhile.
    FsOps* ops = FsOps::Current();
    std::string parent, name;
    if (FXPath::SplitParentPath(dir, parent, name).IsError() || parent.empty()) {
        errno = EINVAL;
        return false;
    }
    const bool outOfPlace =
        (getOptions() & RESTORE_OPT_OUT_OF_PLACE) != 0 && destDir_ != nullptr && destDir_[0] != '\0';
    std::string root = outOfPlace ? withoutTrailingSlash(destDir_) : std::string("/");
    if (root.empty())
        root = "/";
    // The destination directory and those above it were created on the way to it: they are
    // walked from "/" refusing every link.
    const bool below = root == "/" || FXPath::IsAncestorOf(root, parent, true);
    // The walk starts at root only if the parent lies at or under it. For destination "/d/e" and
    // dir "/d" the parent is "/", so the walk must start from "/".
    const std::shared_ptr<DirHandle> parentDir = below
                                                     ? SafeDirWalk::walk(nullptr, ops, root, parent, false, outOfPlace)
                                                     : SafeDirWalk::walk(nullptr, ops, "/", parent, false, true);
    if (!parentDir)
        return false;
    const int fd = ops->openAt(parentDir->fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // The mode goes first, because an unprivileged process may no longer change it once the
    // directory belongs to someone else. The owner change is tried even when this fails, and the
    // first error is the one reported.
    bool ok = ops->fchmod(fd, mode) == 0;
    int err = ok ? 0 : errno;
    if (ops->fchown(fd, uid, gid) != 0 && ok) {
        ok = false;
        err = errno;
    }
    ops->close(fd);
    // Set after close, which may itself overwrite errno; the caller logs this value.
    errno = err;
    return ok;
}

// Changes the directories of path that lie deeper than the level measured for srcIndex. With level
// 1 and "/d/x/y", "/d" is left alone while "/d/x" and "/d/x/y" get the mode and owner.
void FsRestoreUnixObjectsFactory::resetMkdirPermOwnerGroup(const std::string& path, int srcIndex, mode_t mode,
                                                           uid_t uid, gid_t gid)
{
    if (srcIndex < 0 || static_cast<size_t>(srcIndex) >= mkdirLevels_.size())
        return;
    int32_t level = mkdirLevels_[srcIndex];
    if (IsLanyxRestore()) {
        unsigned long long u = uid, g = gid;
        GetRestoreDestinationUIDGID(u, g);
        uid = static_cast<uid_t>(u);
        gid = static_cast<gid_t>(g);
    }
    FsRestoreJob* job = getJob();
    // Runs after the block above, so its owner wins when both apply. In place, a cross-machine
    // restore is considered before item mapping.
    if (job != nullptr && ShouldResetOwnershipForLaptop()) {
        uint64_t u = 0, g = 0;
        if (getOptions() & RESTORE_OPT_OUT_OF_PLACE)
            job->GetRestoreDestinationUIDGID(u, g);
        else if (job->isCrossMachineRestore())
            job->GetUIDGIDForDestDir(path, u, g);
        else if (isCurrentItemMapped())
            job->PickUIDGIDFromDestDir(path, u, g);
        uid = static_cast<uid_t>(u);
        gid = static_cast<gid_t>(g);
    }
    FSR_LOG(4, "getMkdirLevel=%d reset path :%s:, srcPathIdx = %d", level, path.c_str(), srcIndex);
    if (path.empty() || path == "/")
        return;
    std::string p = path;
    if (p.back() != '/')
        p += '/';
    for (size_t i = 1; i < p.size(); ++i) {
        if (p[i] != '/')
            continue;
        // The directories that existed use up the level from the top down. It is a local copy, so
        // the measured value still holds for the next item.
        if (level > 0) {
            --level;
            continue;
        }
        const std::string dir = p.substr(0, i + 1);
        // A failure is only logged, and the deeper directories are still tried.
        if (setCreatedDirOwner(p.substr(0, i), mode, uid, gid))
            FSR_LOG(0, "changed %s to mode 0%o owner %d group %d", dir.c_str(), static_cast<unsigned>(mode),
                    static_cast<int>(uid), static_cast<int>(gid));
        else
            FSR_LOG(-1, "Error [%d] while setting mode 0%o owner %d group %d on created directory [%s]", errno,
                    static_cast<unsigned>(mode), static_cast<int>(uid), static_cast<int>(gid), dir.c_str());
    }
    FSR_LOG(4, "complete for reset path :%s:", path.c_str());
}
