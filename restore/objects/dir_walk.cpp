// The safe walk to an item's parent directory, from the destination's descriptor kept between items.
// Threads: see dir_walk.h (the kept root under its lock, each walk on its own hold of it).
#include "restore/objects/dir_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include "platform/fileutil.h"
#include "platform/log.h"
#include "restore/controller/restore_user.h"
#include "restore/factory/factory.h"
#include "restore/objects/fs_ops.h"
#include "restore/objects/inode_table.h"
#include "restore/objects/unix_object.h"

namespace {

// Calls `visit` with each component of `path`, in order: "" and "." are left out.
template <class Visit>
void forEachPathComponent(std::string_view path, Visit&& visit)
{
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view comp = path.substr(start, end - start);
        if (!comp.empty() && comp != ".")
            visit(comp);
        start = end + 1;
    }
}

}  // namespace

void SplitPathComponents(std::string_view path, std::vector<std::string_view>& out)
{
    // Room for every component at once: grown one at a time, a path of eight levels costs four
    // allocations, and this runs several times an item.
    out.reserve(out.size() + static_cast<size_t>(std::count(path.begin(), path.end(), '/')) + 1);
    forEachPathComponent(path, [&out](std::string_view comp) { out.push_back(comp); });
}

void NormalisePath(std::string_view path, std::string& out)
{
    out.clear();
    out.reserve(path.size());
    if (!path.empty() && path[0] == '/')
        out += '/';
    forEachPathComponent(path, [&out](std::string_view comp) {
        if (!out.empty() && out.back() != '/')
            out += '/';
        out += comp;
    });
}

std::string NormalisedPath(std::string_view path)
{
    std::string out;
    NormalisePath(path, out);
    return out;
}

namespace {

// Components of `path` below `root`. False when `path` is not at or below it.
bool relativeComponents(const std::string& root, const std::string& path, std::vector<std::string_view>& out)
{
    out.clear();
    SplitPathComponents(path, out);
    if (root == "/" || root == ".")
        return true;
    std::vector<std::string_view> rootComps;
    SplitPathComponents(root, rootComps);
    if (rootComps.size() > out.size())
        return false;
    for (size_t i = 0; i < rootComps.size(); ++i)
        if (rootComps[i] != out[i])
            return false;
    out.erase(out.begin(), out.begin() + static_cast<long>(rootComps.size()));
    return true;
}

// The path of level `last` (inclusive) below `root`, as the objects name it.
std::string pathUpTo(const std::string& root, const std::vector<std::string_view>& comps, size_t last)
{
    std::string out = root == "." ? std::string() : root;
    for (size_t i = 0; i <= last; ++i) {
        if (!out.empty() && out.back() != '/')
            out += '/';
        out += comps[i];
    }
    return out;
}

}  // namespace

DirHandle::~DirHandle()
{
    // Only a descriptor of a directory is let go here and nothing on disk changes, so the plain
    // call serves (the operations a test installed may be gone by the end of the job).
    if (fd_ >= 0)
        ::close(fd_);
}

void SafeDirWalk::clearLocked()
{
    rootDir_.reset();
    root_.clear();
    ops_ = nullptr;
}

void SafeDirWalk::clear()
{
    std::lock_guard<std::mutex> hold(lock_);
    clearLocked();
}

std::shared_ptr<DirHandle> SafeDirWalk::keptRoot(FsOps* ops, const std::string& root, bool outOfPlace, bool verify)
{
    std::lock_guard<std::mutex> hold(lock_);
    const uint64_t changes = fileutilTreeChanges();
    if (rootDir_ && ops == ops_ && outOfPlace == outOfPlace_ && changes == treeChanges_ && root == root_) {
        if (!verify)
            return rootDir_;
        // A root removed by someone else refuses new entries: the one now at its name is taken.
        struct stat st {};
        if (ops->fstat(rootDir_->fd(), &st) == 0 && st.st_nlink > 0)
            return rootDir_;
    }
    clearLocked();
    // The root itself is a directory of the host and is used as it is.
    const int fd = ops->openAt(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0)
        return nullptr;
    rootDir_ = std::make_shared<DirHandle>(fd);
    root_ = root;
    outOfPlace_ = outOfPlace;
    ops_ = ops;
    treeChanges_ = changes;
    return rootDir_;
}

void SafeDirWalk::dropAtOrBelow(const std::string& path)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (!rootDir_)
        return;
    // Only the root is kept: it goes when the entry is the root or lies above it.
    std::vector<std::string_view> comps;
    if (!relativeComponents(root_, path, comps) || comps.empty())
        clearLocked();
}

std::shared_ptr<DirHandle> SafeDirWalk::unverifiedRoot(SafeDirWalk* cache, FsOps* ops, const std::string& root,
                                                       bool outOfPlace)
{
    SafeDirWalk scratch;
    SafeDirWalk& kept = cache != nullptr ? *cache : scratch;
    return kept.keptRoot(ops, root, outOfPlace, false);
}

std::shared_ptr<DirHandle> SafeDirWalk::walk(SafeDirWalk* cache, FsOps* ops, const std::string& root,
                                             const std::string& dirPath, bool create, bool outOfPlace)
{
    std::vector<std::string_view> comps;
    if (!relativeComponents(root, dirPath, comps)) {
        errno = EXDEV;
        return nullptr;
    }
    SafeDirWalk scratch;
    SafeDirWalk& kept = cache != nullptr ? *cache : scratch;
    std::shared_ptr<DirHandle> cur = kept.keptRoot(ops, root, outOfPlace);
    if (!cur)
        return nullptr;
    if (comps.empty())
        return cur;

    // The common case in one call: every level there, no link on the way.
    std::string relative;
    for (const std::string_view comp : comps) {
        if (!relative.empty())
            relative += '/';
        relative += comp;
    }
    const int direct = ops->openBeneath(cur->fd(), relative.c_str(), O_RDONLY | O_DIRECTORY);
    if (direct >= 0)
        return std::make_shared<DirHandle>(direct);

    auto fail = [&cur]() -> std::shared_ptr<DirHandle> {
        const int err = errno;
        cur.reset();
        errno = err;
        return nullptr;
    };
    for (size_t i = 0; i < comps.size(); ++i) {
        const std::string comp(comps[i]);
        int child = ops->openAt(cur->fd(), comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
        if (child < 0 && errno == ENOENT && create) {
            if (ops->mkdirAt(cur->fd(), comp.c_str(), 0700) == 0) {
                if (g_preserveOwnership)
                    g_dirMap[pathUpTo(root, comps, i)] = true;
                if (!uName.empty())
                    ops->lchownAt(cur->fd(), comp.c_str(), uPwd.pw_uid, uPwd.pw_gid);
            } else if (errno != EEXIST) {
                return fail();
            }
            child = ops->openAt(cur->fd(), comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
        }
        if (child < 0 && (errno == ELOOP || errno == ENOTDIR)) {
            const int err = errno;
            struct stat st {};
            if (ops->lstatAt(cur->fd(), comp.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
                const std::string next = pathUpTo(root, comps, i);
                if (outOfPlace || FsRestoreWalkRefusesLinkAt(next)) {
                    FSR_LOG(-1, "Refusing to pass through symbolic link [%s] on the way to [%s]", next.c_str(),
                            dirPath.c_str());
                    errno = ELOOP;
                    return fail();
                }
                // In place, links of the host that the stream does not restore as directories are
                // followed as they are (a merged /usr).
                child = ops->openAt(cur->fd(), comp.c_str(), O_RDONLY | O_DIRECTORY, 0);
            } else {
                errno = err;
            }
        }
        if (child < 0)
            return fail();
        cur = std::make_shared<DirHandle>(child);
    }
    return cur;
}
