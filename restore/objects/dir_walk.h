// The walk from the walk root (the job's destination directory out of place, "/" or "." in
// place) down to an item's parent directory, so that no planted symbolic link is passed through.
//
// The root's descriptor is kept for the job. From it, each item's parent is opened in one call,
// openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS): the kernel walks the components, refuses every
// link on the way and any escape from the root, even against a rename racing the walk. Whatever
// that call refuses or cannot do (a missing level to create, a link to refuse with its message or,
// in place, a link of the host to follow, a kernel without openat2) goes through the walk of one
// component at a time with openat(O_NOFOLLOW | O_DIRECTORY) from the kept root, as before.
//
// The root is opened again when it changed: another root, kind of walk or operations, a removal
// or rename at or above it reported by an object (dropAtOrBelow), any removal made through
// platform/fileutil (fileutilTreeChanges()), or the kept directory found removed (no links left).
//
// One per job, on the factory; used by the pipeline thread and the item workers at once. The lock
// guards only the kept root (its checks and its change); every walk goes down from its own hold
// of the root's descriptor, so a root let go by one thread stays open for another's walk.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class FsOps;

// The components of a path ("" and "." dropped), as views into it, appended to `out`.
void SplitPathComponents(std::string_view path, std::vector<std::string_view>& out);
// `path` with empty and "." components left out: "/a//./b/" is "/a/b". Keeps a leading '/'.
std::string NormalisedPath(std::string_view path);
// The same into `out`, which keeps its room.
void NormalisePath(std::string_view path, std::string& out);

// An open directory, closed when the last holder (the kept root or an item) lets go of it.
class DirHandle {
public:
    explicit DirHandle(int fd) : fd_(fd) {}
    ~DirHandle();
    DirHandle(const DirHandle&) = delete;
    DirHandle& operator=(const DirHandle&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

class SafeDirWalk {
public:
    // The directory `dirPath` (at or below `root`), creating missing levels (mode 0700) when
    // `create`. Out of place every link on the way is refused; in place only the links this job
    // restored and those standing where a directory item of the job made no directory are.
    // Null with errno on failure (EXDEV when `dirPath` is not below `root`). `cache` null opens
    // the root for this call only.
    static std::shared_ptr<DirHandle> walk(SafeDirWalk* cache, FsOps* ops, const std::string& root,
                                           const std::string& dirPath, bool create, bool outOfPlace);

    // The kept root itself without the check that it was not removed meanwhile, for a create
    // below it: in a removed directory the create fails with ENOENT, and the caller then takes
    // walk(), which checks. Null with errno when the root cannot be opened.
    static std::shared_ptr<DirHandle> unverifiedRoot(SafeDirWalk* cache, FsOps* ops, const std::string& root,
                                                     bool outOfPlace);

    // The entry at `path` was (or may have been) removed or renamed: a kept root at or below it
    // is let go.
    void dropAtOrBelow(const std::string& path);
    void clear();

    // Tests: whether a root is kept.
    bool holdsRoot() const
    {
        std::lock_guard<std::mutex> hold(lock_);
        return rootDir_ != nullptr;
    }

private:
    // The kept root for this walk, opened again unless it was kept for the same root, kind of
    // walk and operations, and nothing was removed through platform/fileutil since. Null with
    // errno when the root cannot be opened. `verify`: also opened again when the kept one was
    // removed. Takes lock_.
    std::shared_ptr<DirHandle> keptRoot(FsOps* ops, const std::string& root, bool outOfPlace, bool verify = true);
    void clearLocked();

    mutable std::mutex lock_;

    std::string root_;
    bool outOfPlace_ = false;
    FsOps* ops_ = nullptr;
    uint64_t treeChanges_ = 0;
    std::shared_ptr<DirHandle> rootDir_;
};
