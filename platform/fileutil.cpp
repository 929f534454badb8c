/*
 * Wraps the file-system calls of the program: path wrappers, variants for paths longer than the
 * kernel takes, textual path handling, tree walks and removal, file copy and the mount table. The
 * long-path calls on an item go through atParent, which reaches the parent folder in relative
 * steps and runs the final call there. Failures come back either as a failure value with errno
 * set, which is why closes on those paths preserve it, or as a CYvError that errnoError makes from
 * the current errno. A tree-change counter, the long-path handler and a cached mount table are
 * shared by the whole process.
 */
#include "platform/fileutil.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <mntent.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "platform/log.h"

// ---- UTF-8 path wrappers ----

int open_utf(const char* path, int flags, mode_t mode)
{
    // The wrapper's own flag bits must not reach the kernel. Close-on-exec is added for each
    // caller, so a program started later does not inherit the descriptor.
    return open(path, (flags & ~WQ_OPEN_UTF_WRAPPER_BITS) | O_CLOEXEC, mode);
}

int lstat_utf(const char* path, struct stat* st)
{
    return lstat(path, st);
}
int stat_utf(const char* path, struct stat* st)
{
    return stat(path, st);
}
int access_utf(const char* path, int mode)
{
    return access(path, mode);
}
int chmod_utf(const char* path, mode_t mode)
{
    return chmod(path, mode);
}

int lchmod_utf(const char* path, mode_t mode)
{
    // fchmodat with AT_SYMLINK_NOFOLLOW refuses symbolic links (EOPNOTSUPP) and never follows one.
    if (fchmodat(AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW) == 0)
        return 0;
    // Both names are tested because they may be different numbers on some platforms. Callers see
    // the single code ENOSYS for a link whose mode cannot be changed.
    if (errno == EOPNOTSUPP || errno == ENOTSUP)
        errno = ENOSYS;
    return -1;
}

int chown_utf(const char* path, uid_t uid, gid_t gid)
{
    return chown(path, uid, gid);
}
int lchown_utf(const char* path, uid_t uid, gid_t gid)
{
    return lchown(path, uid, gid);
}
int utime_utf(const char* path, const struct utimbuf* times)
{
    return utime(path, times);
}
namespace {
std::atomic<uint64_t> g_treeChanges{0};
void noteTreeChange()
{
    // Relaxed order is enough for a bare counter, but seeing a new value says nothing about other
    // memory written by that thread.
    g_treeChanges.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

void fileutilNoteTreeChange()
{
    noteTreeChange();
}

// Meant for comparing two readings, not for counting removals: a failed attempt counts too, and
// CYvDirectory::Remove on a tree raises it twice. Creating folders and links through the wrappers
// does not raise it.
uint64_t fileutilTreeChanges()
{
    return g_treeChanges.load(std::memory_order_relaxed);
}

int unlink_utf(const char* path)
{
    // Counted before the call, so the counter has already moved when the name disappears.
    noteTreeChange();
    return unlink(path);
}
int mkdir_utf(const char* path, mode_t mode)
{
    return mkdir(path, mode);
}
int link_utf(const char* existing, const char* newPath)
{
    return link(existing, newPath);
}
int symlink_utf(const char* target, const char* linkPath)
{
    return symlink(target, linkPath);
}
int rename_utf(const char* from, const char* to)
{
    noteTreeChange();
    return rename(from, to);
}
ssize_t readlink_utf(const char* path, char* buffer, size_t size)
{
    return readlink(path, buffer, size);
}

// ---- Long paths ----

namespace {

// Closes a descriptor without disturbing errno.
void closeKeepErrno(int fd)
{
    // A successful close may still change errno, and the callers' callers read it to learn why the
    // step before the close failed.
    if (fd >= 0 && fd != AT_FDCWD) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
}

struct SplitPath {
    bool absolute = false;
    std::vector<std::string> parts;
};

// The path must not be null, as its first byte is read without a check. An empty path counts as
// relative.
SplitPath splitPath(const char* path)
{
    SplitPath out;
    out.absolute = path[0] == '/';
    FXString::Split(path, "/", out.parts, 0);
    return out;
}

int openStart(bool absolute)
{
    // O_PATH asks for no read permission on the folder, so a folder that may be searched but not
    // listed can still serve as a starting point.
    return open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Opens the directory that holds the last component, in relative steps short enough for the
// kernel. The descriptor (the caller closes it) and the last name, or -1 with errno.
int openParent(const char* path, std::string& last)
{
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    SplitPath sp = splitPath(path);
    int fd = openStart(sp.absolute);
    if (fd < 0)
        return -1;
    if (sp.parts.empty()) {  // "/" itself
        last = ".";
        return fd;
    }
    last = sp.parts.back();
    sp.parts.pop_back();
    // Half of PATH_MAX leaves ample room below the kernel's limit for one call. With names of 250
    // bytes, eight joined by "/" make 2007 bytes; a ninth would make 2258, over the 2048 of a
    // PATH_MAX of 4096, so the eight are opened first and the ninth starts a new step.
    constexpr size_t kStep = PATH_MAX / 2;
    std::string step;
    // The loop runs one turn past the last part so that the final, partly filled step is opened
    // too. An empty step is not opened, which covers a path with a single component.
    for (size_t i = 0; i <= sp.parts.size(); ++i) {
        bool flush = i == sp.parts.size() || step.size() + sp.parts[i].size() + 1 > kStep;
        if (flush && !step.empty()) {
            int next = openat(fd, step.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            // The old folder is closed whether or not the next one opened: on success the new
            // descriptor replaces it, on failure nothing else would close it.
            closeKeepErrno(fd);
            if (next < 0)
                return -1;
            fd = next;
            step.clear();
        }
        if (i < sp.parts.size())
            step += (step.empty() ? "" : "/") + sp.parts[i];
    }
    return fd;
}

// Runs `call(dirfd, name)` on the path's last component.
template <typename Call>
int atParent(const char* path, Call call)
{
    std::string last;
    int fd = openParent(path, last);
    if (fd < 0)
        return -1;
    // The name is valid only during the call, and so is the parent descriptor. A descriptor that
    // the call itself returns, as in open_long, stays open and belongs to the caller.
    int rc = call(fd, last.c_str());
    closeKeepErrno(fd);
    return rc;
}

}  // namespace

std::mutex WqLongPathHandler::s_mutex;
std::unique_ptr<WqLongPathHandler> WqLongPathHandler::s_handler;

// Creates the handler on first use and returns null when memory is short, since the allocation
// does not throw. The pointer remains owned here and must not be used after ReleaseHandler.
WqLongPathHandler* WqLongPathHandler::GetHandler()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    if (!s_handler)
        s_handler.reset(new (std::nothrow) WqLongPathHandler);
    return s_handler.get();
}

void WqLongPathHandler::ReleaseHandler()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_handler.reset();
}

int WqLongPathHandler::lstat_long(const char* path, struct stat* st)
{
    return atParent(path, [st](int fd, const char* name) { return fstatat(fd, name, st, AT_SYMLINK_NOFOLLOW); });
}

int WqLongPathHandler::chmod_long(const char* path, mode_t mode)
{
    // Flags of 0 make this follow a symbolic link in the last component, as chmod does; only the
    // variants with AT_SYMLINK_NOFOLLOW act on the link itself.
    return atParent(path, [mode](int fd, const char* name) { return fchmodat(fd, name, mode, 0); });
}

int WqLongPathHandler::chown_long(const char* path, uid_t uid, gid_t gid)
{
    return atParent(path, [=](int fd, const char* name) { return fchownat(fd, name, uid, gid, 0); });
}

int WqLongPathHandler::lchown_long(const char* path, uid_t uid, gid_t gid)
{
    return atParent(path, [=](int fd, const char* name) { return fchownat(fd, name, uid, gid, AT_SYMLINK_NOFOLLOW); });
}

int WqLongPathHandler::utime_long(const char* path, const struct utimbuf* times)
{
    return atParent(path, [times](int fd, const char* name) {
        // Null times mean the current time, as with utime. Otherwise the whole seconds are passed
        // on with zero nanoseconds.
        if (!times)
            return utimensat(fd, name, nullptr, 0);
        struct timespec ts[2] = {{times->actime, 0}, {times->modtime, 0}};
        return utimensat(fd, name, ts, 0);
    });
}

int WqLongPathHandler::open_long(const char* path, int flags, mode_t mode)
{
    return atParent(path, [=](int fd, const char* name) {
        return openat(fd, name, (flags & ~WQ_OPEN_UTF_WRAPPER_BITS) | O_CLOEXEC, mode);
    });
}

int WqLongPathHandler::chdir_long(const char* path)
{
    return atParent(path, [](int fd, const char* name) {
        int dir = openat(fd, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0)
            return -1;
        // The working directory belongs to the process, so relative paths used by its other
        // threads change their meaning too.
        int rc = fchdir(dir);
        closeKeepErrno(dir);
        return rc;
    });
}

int WqLongPathHandler::openRestoreFile_long(const char* path, DirMap* created, bool truncate)
{
    int flags = O_WRONLY | O_CREAT | O_NOCTTY | (truncate ? O_TRUNC : 0);
    int fd = open_long(path, flags, 0600);
    // Only a missing folder is worth a second try; for another error creating parents would not
    // help, and errno is still that of the open.
    if (fd >= 0 || errno != ENOENT)
        return fd;
    std::string parent(path);
    TrimRightSegment(parent, "/");
    if (parent.empty()) {
        errno = ENOENT;
        return -1;
    }
    if (!CreateDirsIteratively_Long(parent.c_str(), created))
        return -1;
    // The second attempt uses the same flags, and its result is final. The file starts with
    // owner-only access.
    return open_long(path, flags, 0600);
}

// Goes down one component at a time and holds a descriptor of the folder reached, so the total
// length of the path never matters to the kernel. Folders that exist are passed through; a failure
// leaves those already made in place and listed in `created`.
bool WqLongPathHandler::CreateDirsIteratively_Long(const char* path, DirMap* created)
{
    if (!path || !*path) {
        errno = EINVAL;
        return false;
    }
    SplitPath sp = splitPath(path);
    int fd = openStart(sp.absolute);
    if (fd < 0)
        return false;
    // A relative path is built with a leading "./" to keep the joining uniform: for "a/b" it grows
    // to "./a" and "./a/b", and substr(2) records "a" and "a/b".
    std::string sofar = sp.absolute ? "" : ".";
    for (const std::string& part : sp.parts) {
        sofar += "/" + part;
        int next = openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (next < 0 && errno == ENOENT) {
            if (mkdirat(fd, part.c_str(), 0700) == 0) {
                if (created)
                    (*created)[sp.absolute ? sofar : sofar.substr(2)] = true;
            } else if (errno != EEXIST) {
                closeKeepErrno(fd);
                return false;
            }
            next = openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        closeKeepErrno(fd);
        if (next < 0)
            return false;
        fd = next;
    }
    closeKeepErrno(fd);
    return true;
}

// ---- Paths ----

namespace {

// An empty path is compared as if it were "/".
SplitPath normalised(const std::string& path)
{
    SplitPath sp = splitPath(path.empty() ? "/" : path.c_str());
    return sp;
}

}  // namespace

CYvError FXPath::SplitParentPath(const std::string& path, std::string& parent, std::string& name)
{
    // Working on a copy lets the caller pass the same string as input and output. "/a/b" gives
    // "/a" and "b", "/a" gives "/" and "a", and a bare "a" gives an empty parent; "/" has no name
    // and fails.
    std::string p = path;
    RemoveTrailingDelimiter(p);
    if (p.empty())
        return FXErrorUtil::ErrorErrNo(FX_LOCATION, EINVAL, "path has no name to split off");
    size_t at = p.rfind('/');
    if (at == std::string::npos) {
        parent.clear();
        name = p;
        return CYvError::Success();
    }
    name = p.substr(at + 1);
    parent = p.substr(0, at);
    RemoveTrailingDelimiter(parent);
    if (parent.empty())
        parent = "/";
    return CYvError::Success();
}

// Joins with exactly one "/" between the two: "/a//" and "/b" give "/a/b", "///" and "b" give
// "/b". A leading "/" of the component is dropped only when there is a path in front of it; on an
// empty path the component is taken as it is. A component of slashes alone leaves a non-empty path
// unchanged.
CYvError FXPath::Append(std::string& path, const std::string& component, int)
{
    size_t start = component.find_first_not_of('/');
    if (start == std::string::npos) {
        if (path.empty())
            path = component;
        return CYvError::Success();
    }
    if (path.empty()) {
        path = component;
        return CYvError::Success();
    }
    size_t end = path.find_last_not_of('/');
    path.erase(end == std::string::npos ? 1 : end + 1);  // all "/" keeps one
    if (path != "/")
        path += '/';
    path.append(component, start, std::string::npos);
    return CYvError::Success();
}

CYvError FXPath::Append(std::string& out, const std::string& base, const std::string& name, int options)
{
    // The result is built aside and swapped in at the end, so `out` may be the same string as
    // `base` or `name`.
    std::string joined = base;
    CYvError err = Append(joined, name, options);
    out.swap(joined);
    return err;
}

// Compares whole components, so "/a/b" is above "/a/b/c" but not above "/a/bc". The disk is not
// consulted: links and ".." are not resolved, and an absolute path never matches a relative one.
bool FXPath::IsAncestorOf(const std::string& ancestor, const std::string& path, bool orSame)
{
    SplitPath a = normalised(ancestor), p = normalised(path);
    if (a.absolute != p.absolute || a.parts.size() > p.parts.size())
        return false;
    for (size_t i = 0; i < a.parts.size(); ++i)
        if (a.parts[i] != p.parts[i])
            return false;
    return orSame || a.parts.size() < p.parts.size();
}

bool FXPath::IsSamePathAs(const std::string& a, const std::string& b)
{
    SplitPath x = normalised(a), y = normalised(b);
    return x.absolute == y.absolute && x.parts == y.parts;
}

CYvError FXPath::RemoveTrailingDelimiter(std::string& path)
{
    FXString::RemoveRight(path, "/");
    return CYvError::Success();
}

// ---- Directory walks and removal ----

namespace {

CYvError errnoError(const FXCodeLocation& where, const char* what, const std::string& path)
{
    // Saved first, because building the text can change errno. Callers therefore have to come here
    // before another call that may overwrite it.
    int err = errno;
    std::string text = std::string(what) + " [" + path + "]: " + strerror(err);
    return FXErrorUtil::ErrorErrNo(where, err, text.c_str());
}

std::string joinPath(const std::string& folder, const char* name)
{
    std::string out = folder;
    FXPath::Append(out, name);
    return out;
}

bool isDots(const char* name)
{
    // Must match these two names exactly; a file called "..." or ".a" is an ordinary entry.
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Removes everything inside the open directory `dirFd` (which it takes over), never leaving
// the tree through a symbolic link: entries are reached relative to their directory and
// directories are opened with O_NOFOLLOW.
CYvError removeContents(int dirFd, const std::string& folder, void* context, const CYvWalkCallback& walker)
{
    DIR* dir = fdopendir(dirFd);
    if (!dir) {
        CYvError err = errnoError(FX_LOCATION, "cannot read folder", folder);
        // fdopendir takes the descriptor over only on success, so it has to be closed here. The
        // error is built before that, while errno is intact.
        close(dirFd);
        return err;
    }
    CYvError result;
    for (;;) {
        // readdir returns null both at the end and on failure, and leaves errno alone at the end;
        // clearing it first is what makes the two distinguishable.
        errno = 0;
        struct dirent* entry = readdir(dir);
        if (!entry) {
            if (errno)
                result = errnoError(FX_LOCATION, "cannot read folder", folder);
            break;
        }
        if (isDots(entry->d_name))
            continue;
        struct stat st;
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;  // gone meanwhile
            result = errnoError(FX_LOCATION, "cannot stat", joinPath(folder, entry->d_name));
            break;
        }
        bool isDir = S_ISDIR(st.st_mode);
        if (isDir) {
            int sub = openat(dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                result = errnoError(FX_LOCATION, "cannot open folder", joinPath(folder, entry->d_name));
                break;
            }
            result = removeContents(sub, joinPath(folder, entry->d_name), context, walker);
            if (result.IsError())
                break;
        }
        if (walker) {
            result = walker(folder.c_str(), entry->d_name, isDir, context);
            if (result.IsError())
                break;
        }
        // An entry that vanished since it was read counts as removed, so a concurrent deletion
        // does not fail the whole run.
        if (unlinkat(dirfd(dir), entry->d_name, isDir ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
            result = errnoError(FX_LOCATION, "cannot remove", joinPath(folder, entry->d_name));
            break;
        }
    }
    closedir(dir);
    return result;
}

// Removes the folder `path` (a symbolic link there is an error, not followed) and its contents.
CYvError removeTree(const std::string& path, void* context, const CYvWalkCallback& walker, bool contentsOnly)
{
    noteTreeChange();
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errnoError(FX_LOCATION, "cannot open folder", path);
    CYvError err = removeContents(fd, path, context, walker);
    if (err.IsError() || contentsOnly)
        return err;
    // The folder itself goes last, as rmdir accepts only an empty one. The walker is not called
    // for it.
    if (rmdir(path.c_str()) != 0)
        return errnoError(FX_LOCATION, "cannot remove folder", path);
    return CYvError::Success();
}

struct WalkState {
    void* context;
    bool followLinks;
    const CYvWalkCallback& callback;
    // A folder is entered here by device and inode while its branch is being walked and taken out
    // afterwards. Two links to one folder side by side are therefore both walked, while a link
    // back to a folder above is not entered.
    std::set<std::pair<dev_t, ino_t>> open;  // directories on the current branch, against loops
};

// Reports an entry before going into it. A depth of 0 stays in this folder and a negative one has
// no limit; with 2, entries are reported from the top folder, its subfolders and their subfolders.
// An error from the callback ends the walk at every level.
CYvError walkDir(int dirFd, const std::string& folder, int depth, WalkState& state)
{
    DIR* dir = fdopendir(dirFd);
    if (!dir) {
        CYvError err = errnoError(FX_LOCATION, "cannot read folder", folder);
        close(dirFd);
        return err;
    }
    CYvError result;
    for (;;) {
        errno = 0;
        struct dirent* entry = readdir(dir);
        if (!entry)
            break;
        if (isDots(entry->d_name))
            continue;
        struct stat st;
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        bool isLink = S_ISLNK(st.st_mode);
        if (isLink && state.followLinks && fstatat(dirfd(dir), entry->d_name, &st, 0) != 0)
            continue;  // dangling link: reported as a non-directory below
        bool isDir = S_ISDIR(st.st_mode) && (!isLink || state.followLinks);
        result = state.callback(folder.c_str(), entry->d_name, isDir, state.context);
        if (result.IsError())
            break;
        if (!isDir || depth == 0)
            continue;
        auto id = std::make_pair(st.st_dev, st.st_ino);
        // The folder has already been reported at this point; only the descent is left out.
        if (state.open.count(id))
            continue;
        int sub = openat(dirfd(dir), entry->d_name,
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC | (state.followLinks ? 0 : O_NOFOLLOW));
        std::string subPath = joinPath(folder, entry->d_name);
        if (sub < 0) {
            FSR_LOG(1, "cannot open folder [%s] for the walk: %s", subPath.c_str(), strerror(errno));
            // A folder that cannot be opened costs only its own subtree; the walk goes on and its
            // result stays a success.
            continue;
        }
        state.open.insert(id);
        result = walkDir(sub, subPath, depth < 0 ? -1 : depth - 1, state);
        state.open.erase(id);
        if (result.IsError())
            break;
    }
    closedir(dir);
    return result;
}

}  // namespace

// ---- Files ----

CYvError FXFile::WQCopyFile(const std::string& source, const std::string& destination, int failIfExists)
{
    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return errnoError(FX_LOCATION, "cannot open", source);
    struct stat st;
    if (fstat(in, &st) != 0) {
        CYvError err = errnoError(FX_LOCATION, "cannot stat", source);
        close(in);
        return err;
    }
    struct stat dst;
    // Compared by device and inode, because two different names can lead to one file through a
    // hard or symbolic link. Opening it with O_TRUNC would empty the source before the first byte
    // is read.
    if (stat(destination.c_str(), &dst) == 0 && dst.st_dev == st.st_dev && dst.st_ino == st.st_ino) {
        close(in);
        // errnoError takes its code from errno, and no system call has failed here to set it.
        errno = EINVAL;
        return errnoError(FX_LOCATION, "source and destination are the same file", destination);
    }
    // A symbolic link at the destination is replaced, never written through.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (failIfExists ? O_EXCL : O_TRUNC);
    // Only the permission bits are carried over, and the process's umask still applies. A
    // destination that exists keeps the mode it has.
    mode_t mode = st.st_mode & 0777;
    int out = open(destination.c_str(), flags, mode);
    // O_NOFOLLOW reports a link at the destination as ELOOP. The link itself is removed, and
    // O_EXCL on the second try refuses anything that appears under the name in between.
    if (out < 0 && errno == ELOOP && !failIfExists && unlink(destination.c_str()) == 0)
        out = open(destination.c_str(), flags | O_EXCL, mode);
    if (out < 0) {
        CYvError err = errnoError(FX_LOCATION, "cannot create", destination);
        close(in);
        return err;
    }
    CYvError result;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            result = errnoError(FX_LOCATION, "cannot read", source);
            break;
        }
        if (n == 0)
            break;
        // write may accept fewer bytes than offered, so the rest is offered again from where it
        // stopped.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0) {
                result = errnoError(FX_LOCATION, "cannot write", destination);
                break;
            }
            done += w;
        }
        if (result.IsError())
            break;
    }
    close(in);
    // Some file systems report a failed write only at close, so its result counts. An earlier
    // error is kept, as it is closer to the cause.
    if (close(out) != 0 && !result.IsError())
        result = errnoError(FX_LOCATION, "cannot write", destination);
    return result;
}

// Tries mkdir first and looks only when the name exists, so a folder made by another process in
// between does no harm. `created` receives just the folders made here, outermost first, and keeps
// them when a later one fails.
CYvError FXFile::CreateFoldersIteratively(const std::string& path, std::vector<std::string>* created)
{
    if (path.empty()) {
        errno = EINVAL;
        return errnoError(FX_LOCATION, "cannot create folder", path);
    }
    SplitPath sp = splitPath(path.c_str());
    std::string sofar = sp.absolute ? "" : ".";
    for (const std::string& part : sp.parts) {
        sofar += "/" + part;
        if (mkdir(sofar.c_str(), 0777) == 0) {
            if (created)
                created->push_back(sp.absolute ? sofar : sofar.substr(2));
            continue;
        }
        struct stat st;
        // stat follows links, so a link to a folder is accepted as a part of the path.
        if (errno == EEXIST && stat(sofar.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        if (errno == EEXIST)
            errno = ENOTDIR;
        return errnoError(FX_LOCATION, "cannot create folder", sofar);
    }
    return CYvError::Success();
}

CYvError FXFile::GetFileTimes(const std::string& path, CTimeStamp* creation, CTimeStamp* lastWrite,
                              CTimeStamp* lastAccess)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return errnoError(FX_LOCATION, "cannot stat", path);
    if (creation)
        *creation = CTimeStamp::FromUnixTime(st.st_ctime);
    if (lastWrite)
        *lastWrite = CTimeStamp::FromUnixTime(st.st_mtime);
    if (lastAccess)
        *lastAccess = CTimeStamp::FromUnixTime(st.st_atime);
    return CYvError::Success();
}

CYvError FXFile::RemoveFile(const std::string& path)
{
    noteTreeChange();
    if (unlink(path.c_str()) != 0)
        return errnoError(FX_LOCATION, "cannot remove", path);
    return CYvError::Success();
}

CYvError FXFile::RemoveFolder(const std::string& path, void* context, const CYvWalkCallback& walker, int)
{
    return removeTree(path, context, walker, false);
}

FXFile::CFileData::CFileData(const std::string& folder, const std::string& name)
{
    FXPath::Append(path_, folder, name);
}

void FXFile::CFileData::getFileInfo()
{
    // The first answer, good or bad, is kept, so later questions do not touch the disk and do not
    // see changes made since.
    if (state_ != 0)
        return;
    if (lstat_utf(path_.c_str(), &st_) == 0) {
        state_ = 1;
        errno_ = 0;
    } else {
        state_ = -1;
        errno_ = errno;
        // Clearing the fields gives a file that cannot be read the last write time 0 in
        // getLastWriteTime.
        st_ = {};
    }
}

CTimeStamp FXFile::CFileData::getLastWriteTime()
{
    getFileInfo();
    return CTimeStamp::FromUnixTime(st_.st_mtime);
}

// ---- Mount table ----

bool SortMntListInDescending(const WqMntTab::Entry& a, const WqMntTab::Entry& b)
{
    // A longer name sorts after its own prefix, so descending order puts "/data/x" before "/data"
    // and that before "/". A search from the front that tests for an enclosing mount meets the
    // deepest one first.
    return strcmp(a.mountDir.c_str(), b.mountDir.c_str()) > 0;
}

namespace {

constexpr const char* kProcMounts = "/proc/self/mounts";

// Appends to `out` without clearing it. The entry's pointers lead into the shared buffer, which
// the next read overwrites, so the strings are copied in each round.
void readMountTable(FILE* table, std::vector<WqMntTab::Entry>& out)
{
    struct mntent entry;
    std::vector<char> buffer(16384);
    while (getmntent_r(table, &entry, buffer.data(), static_cast<int>(buffer.size()))) {
        WqMntTab::Entry e;
        e.device = entry.mnt_fsname;
        e.mountDir = entry.mnt_dir;
        e.fsType = entry.mnt_type;
        e.options = entry.mnt_opts;
        // hasmntopt compares whole options, so "errors=remount-ro" does not make the entry
        // read-only.
        e.readOnly = hasmntopt(&entry, "ro") != nullptr;
        out.push_back(std::move(e));
    }
}

// This process's mount table as last read, and a descriptor of it kept open: the kernel marks
// that descriptor (POLLPRI) once anything is mounted, unmounted or remounted after it was opened,
// so the table is read again only after a change. A job asks for it several times.
struct ProcMountsCache {
    std::mutex lock;
    int fd = -1;
    pid_t pid = 0;  // the process that opened `fd` (a forked child reads its own)
    std::vector<WqMntTab::Entry> entries;
};

ProcMountsCache& procMounts()
{
    static ProcMountsCache cache;
    return cache;
}

bool unchangedSinceRead(const ProcMountsCache& cache)
{
    if (cache.fd < 0 || cache.pid != getpid())
        return false;
    struct pollfd p = {cache.fd, POLLPRI, 0};
    int n;
    // A timeout of 0 only asks and does not wait. Should poll fail for a reason other than a
    // signal, the result is not 0 and the table counts as changed, which costs no more than a
    // fresh read.
    while ((n = poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    return n == 0;
}

}  // namespace

CYvError FXFolder::getLogicalVolumeList(std::vector<WqMntTab::Entry>& out, void*)
{
    ProcMountsCache& cache = procMounts();
    // Held during the read as well, so callers that arrive together wait for one read and then use
    // its result.
    std::lock_guard<std::mutex> hold(cache.lock);
    if (unchangedSinceRead(cache)) {
        out = cache.entries;
        return CYvError::Success();
    }
    out.clear();
    // Opened before it is read: a change made while it is read is reported on this descriptor.
    int fd = open(kProcMounts, O_RDONLY | O_CLOEXEC);
    // fclose closes the descriptor it was given. Reading through a duplicate leaves `fd` open for
    // later polls.
    int copy = fd >= 0 ? dup(fd) : -1;
    FILE* table = copy >= 0 ? fdopen(copy, "r") : nullptr;
    if (!table) {
        int err = errno;
        if (copy >= 0)
            close(copy);
        if (fd >= 0)
            close(fd);
        errno = err;
        return errnoError(FX_LOCATION, "cannot read mount table", kProcMounts);
    }
    readMountTable(table, out);
    fclose(table);
    if (cache.fd >= 0)
        close(cache.fd);
    // The new descriptor replaces the old one together with the entries, since it reports changes
    // counted from its own opening.
    cache.fd = fd;
    cache.pid = getpid();
    cache.entries = out;
    return CYvError::Success();
}

CYvError FXFolder::getLogicalVolumeList(const char* tableFile, std::vector<WqMntTab::Entry>& out)
{
    // The process's own table is served from the cache; another file is read in full on each call.
    if (tableFile && std::strcmp(tableFile, kProcMounts) == 0)
        return getLogicalVolumeList(out);
    out.clear();
    FILE* table = setmntent(tableFile, "r");
    if (!table)
        return errnoError(FX_LOCATION, "cannot read mount table", tableFile);
    readMountTable(table, out);
    endmntent(table);
    return CYvError::Success();
}

// ---- CYvDirectory ----

CYvDirectory::~CYvDirectory()
{
    Close();
}

CYvError CYvDirectory::Walk(const std::string& path, void* context, int depth, bool followLinks,
                            const CYvWalkCallback& callback)
{
    // Without a callback there is nothing to report, so the walk succeeds without checking that
    // the path exists.
    if (!callback)
        return CYvError::Success();
    // There is no O_NOFOLLOW here: a link given as the starting path is followed, whatever
    // `followLinks` says about the entries below.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errnoError(FX_LOCATION, "cannot open folder", path);
    WalkState state{context, followLinks, callback, {}};
    struct stat st;
    // The starting folder is entered too, so a link back to it from below is not walked again.
    if (fstat(fd, &st) == 0)
        state.open.insert({st.st_dev, st.st_ino});
    return walkDir(fd, path, depth, state);
}

CYvError CYvDirectory::Remove(const std::string& path, bool recursive, bool contentsOnly)
{
    noteTreeChange();
    struct stat st;
    // lstat looks at the name itself, so a link to a folder is unlinked below and its target is
    // not touched. Something that is not a folder is removed even with `contentsOnly`.
    if (lstat(path.c_str(), &st) != 0)
        return errnoError(FX_LOCATION, "cannot stat", path);
    if (!S_ISDIR(st.st_mode)) {
        if (unlink(path.c_str()) != 0)
            return errnoError(FX_LOCATION, "cannot remove", path);
        return CYvError::Success();
    }
    if (recursive)
        return removeTree(path, nullptr, CYvWalkCallback(), contentsOnly);
    // rmdir fails on a folder that still has entries, so without `recursive` nothing inside is
    // lost. With `contentsOnly` as well, a folder is left as it is.
    if (!contentsOnly && rmdir(path.c_str()) != 0)
        return errnoError(FX_LOCATION, "cannot remove folder", path);
    return CYvError::Success();
}

CYvError CYvDirectory::Open(const std::string& path, const char* pattern, bool skipDots)
{
    Close();
    dir_ = opendir(path.c_str());
    if (!dir_)
        return errnoError(FX_LOCATION, "cannot open folder", path);
    // A null or empty pattern selects everything. fnmatch runs without flags, so "*" matches names
    // with a leading dot too.
    pattern_ = pattern && *pattern ? pattern : "*";
    skipDots_ = skipDots;
    return CYvError::Success();
}

// Each call delivers the next matching entry. `done` becomes true at the end, on a read error and
// when no folder is open; `entry` is filled only while it is false.
CYvError CYvDirectory::GetEntry(SYvDirEntry& entry, bool& done)
{
    done = false;
    if (!dir_) {
        done = true;
        return CYvError::Success();
    }
    for (;;) {
        errno = 0;
        struct dirent* d = readdir(dir_);
        if (!d) {
            done = true;
            if (errno)
                return errnoError(FX_LOCATION, "cannot read folder", "");
            return CYvError::Success();
        }
        if (skipDots_ && isDots(d->d_name))
            continue;
        if (fnmatch(pattern_.c_str(), d->d_name, 0) != 0)
            continue;
        unsigned char type = d->d_type;
        // Some file systems do not supply the type with the entry, so it has to be looked up. If
        // that fails too, the entry is reported as neither a folder nor a link.
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(dirfd(dir_), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        }
        entry.name = d->d_name;
        entry.isDirectory = type == DT_DIR;
        entry.isLink = type == DT_LNK;
        return CYvError::Success();
    }
}

void CYvDirectory::Close()
{
    if (dir_) {
        closedir(dir_);
        dir_ = nullptr;
    }
}

// ---- CYvPath ----

CYvString CYvPath::Append(const char* directory, const char* name)
{
    std::string out = directory ? directory : "";
    FXPath::Append(out, name ? name : "");
    return CYvString(std::move(out));
}

CYvString CYvPath::GetBaseName(const char* path)
{
    std::string p = path ? path : "";
    if (p.empty())
        return CYvString();
    FXString::RemoveRight(p, "/");
    // A path made of the delimiter alone is its own base name, whereas an empty or null path gives
    // an empty one.
    if (p.empty())
        return CYvString("/");
    size_t at = p.rfind('/');
    return CYvString(at == std::string::npos ? p : p.substr(at + 1));
}

bool CYvPath::IsLink(const char* path)
{
    struct stat st;
    // A null path or one that cannot be examined counts as no link, so false does not prove that
    // the item exists.
    return path && lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// ---- DirectoryExt ----

int DirectoryExt::openDirectory(const char* path)
{
    close();
    // A null path becomes the empty one, which opendir refuses with ENOENT, so it fails like a
    // missing folder.
    dir_ = opendir(path ? path : "");
    if (!dir_) {
        lastError_ = errno;
        return -1;
    }
    lastError_ = 0;
    return 0;
}

// Null means the end or an error; lastError_ tells which, as it was set to 0 by the open and
// changes only on failure. The entry belongs to the open folder: copy what is needed before the
// next read or close.
struct dirent* DirectoryExt::read()
{
    if (!dir_)
        return nullptr;
    errno = 0;
    struct dirent* d = readdir(dir_);
    if (!d && errno)
        lastError_ = errno;
    return d;
}

void DirectoryExt::close()
{
    if (dir_) {
        closedir(dir_);
        dir_ = nullptr;
    }
}
