// File, path and directory utilities: UTF-8 path wrappers, the long-path handler, FXPath,
// FXFile, FXFolder, CYvDirectory, CYvPath and DirectoryExt. POSIX underneath.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <utime.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/strings.h"
#include "platform/timeutil.h"

// ---- UTF-8 path wrappers ----
// Paths are UTF-8 byte strings, which is what the kernel takes: each wrapper is the POSIX call
// with its result and errno.

// Flag bits that only open_utf interprets; it removes them before open(2). Callers pass them
// as hints of a restore open (0x2000, 0x1000000); they change nothing on Linux.
constexpr int WQ_OPEN_UTF_WRAPPER_BITS = 0x1002000;

int open_utf(const char* path, int flags, mode_t mode = 0);
int lstat_utf(const char* path, struct stat* st);
int stat_utf(const char* path, struct stat* st);
int access_utf(const char* path, int mode);
int chmod_utf(const char* path, mode_t mode);
// Linux cannot change the mode of a symbolic link itself: that case fails with ENOSYS, after
// which callers use chmod_utf. Other entries get their mode without following anything.
int lchmod_utf(const char* path, mode_t mode);
int chown_utf(const char* path, uid_t uid, gid_t gid);
int lchown_utf(const char* path, uid_t uid, gid_t gid);
int utime_utf(const char* path, const struct utimbuf* times);
int unlink_utf(const char* path);
int mkdir_utf(const char* path, mode_t mode);
int link_utf(const char* existing, const char* newPath);
int symlink_utf(const char* target, const char* linkPath);
int rename_utf(const char* from, const char* to);
ssize_t readlink_utf(const char* path, char* buffer, size_t size);

// How many removals and renames the helpers of this file have made (unlink_utf, rename_utf, the
// folder and file removals): code that keeps descriptors of directories from one call to the next
// starts afresh when it has moved, so that nothing lands in a directory taken away from its name.
// Any thread.
uint64_t fileutilTreeChanges();
// Counts a removal made elsewhere through descriptors (the delete replay).
void fileutilNoteTreeChange();

// ---- Long paths ----
// Serves paths of PATH_MAX and longer (the restore uses it from 1024 bytes on): each call walks
// the directories with openat, one component at a time, and makes the final call relative to
// the last directory. Symbolic links among the directories are followed as the kernel would;
// the final component is treated as the POSIX call named. Results and errno as POSIX.
// The handler has no state; any thread may use it.
class WqLongPathHandler {
public:
    // Directories created by the restore, path -> true (the objects' directory map).
    using DirMap = std::map<std::string, bool>;

    // The process-wide handler, made on first use; null when none can be made.
    static WqLongPathHandler* GetHandler();
    // Frees the process-wide handler (controller teardown). No other thread may be using it.
    static void ReleaseHandler();

    int lstat_long(const char* path, struct stat* st);
    int chmod_long(const char* path, mode_t mode);
    int chown_long(const char* path, uid_t uid, gid_t gid);
    int lchown_long(const char* path, uid_t uid, gid_t gid);
    int utime_long(const char* path, const struct utimbuf* times);
    int open_long(const char* path, int flags, mode_t mode = 0);
    int chdir_long(const char* path);
    // Opens the file for writing (created 0600, truncated when `truncate`); when its directory
    // is missing, creates the directories first (CreateDirsIteratively_Long) and tries once
    // more. The descriptor, or -1 with errno.
    int openRestoreFile_long(const char* path, DirMap* created, bool truncate);
    // true when the directory and all its ancestors exist at the end. Every directory made here
    // (mode 0700) is entered in `created` as (path, true) when it is given.
    bool CreateDirsIteratively_Long(const char* path, DirMap* created);

private:
    static std::mutex s_mutex;
    static std::unique_ptr<WqLongPathHandler> s_handler;
};

// ---- Paths ----
class FXPath {
public:
    // "/a/b" gives "/a" and "b"; "/a" gives "/" and "a"; "a" gives "" and "a". Trailing "/" are
    // ignored. An empty path or "/" (no name) is an error (EINVAL).
    static CYvError SplitParentPath(const std::string& path, std::string& parent, std::string& name);
    // Joins with exactly one "/"; an empty side gives the other. `options` is reserved (0).
    static CYvError Append(std::string& path, const std::string& component, int options = 0);
    static CYvError Append(std::string& out, const std::string& base, const std::string& name, int options = 0);
    // Whether `ancestor` is a directory above `path`, by whole components: "/data/a" is above
    // "/data/a/x" but not above "/data/ab". Trailing "/" and repeated "/" are ignored; "" is
    // read as "/". With orSame, an equal path counts too.
    static bool IsAncestorOf(const std::string& ancestor, const std::string& path, bool orSame = false);
    // The same path apart from repeated and trailing "/".
    static bool IsSamePathAs(const std::string& a, const std::string& b);
    // Removes every trailing "/" ("/" becomes ""). Always success.
    static CYvError RemoveTrailingDelimiter(std::string& path);
};

// Called for each entry of a walk: the folder, the entry's name and whether it is a directory.
// An error stops the walk and is returned by it.
using CYvWalkCallback = std::function<CYvError(const char* folder, const char* name, bool isDirectory, void* context)>;

// ---- Files ----
class FXFile {
public:
    // Copies the data and permission bits of `source`; with failIfExists an existing
    // destination is an error (EEXIST), otherwise it is replaced.
    static CYvError WQCopyFile(const std::string& source, const std::string& destination, int failIfExists = 0);
    // Creates the directory and its missing ancestors (mode 0777 less the umask); the
    // directories made are added to `created` when it is given.
    static CYvError CreateFoldersIteratively(const std::string& path, std::vector<std::string>* created = nullptr);
    // The times of the entry itself (not following a final link); a null out is skipped. There is
    // no creation time on Linux: the change time is given for it.
    static CYvError GetFileTimes(const std::string& path, CTimeStamp* creation, CTimeStamp* lastWrite,
                                 CTimeStamp* lastAccess);
    // Removes a file or symbolic link (not a directory).
    static CYvError RemoveFile(const std::string& path);
    // Removes the folder and everything below it without following symbolic links. `walker`
    // (may be empty) is called for each entry before it is removed, files before their folder;
    // an error from it stops the removal and is returned. `flags` is reserved.
    static CYvError RemoveFolder(const std::string& path, void* context, const CYvWalkCallback& walker, int flags = 0);

    // One entry's file data, read lazily.
    class CFileData {
    public:
        explicit CFileData(std::string path) : path_(std::move(path)) {}
        // An entry of a folder listing.
        CFileData(const std::string& folder, const std::string& name);
        // The first call runs lstat_utf and keeps the result; later calls do nothing.
        void getFileInfo();
        CTimeStamp getLastWriteTime();
        const std::string& path() const { return path_; }
        int state() const { return state_; }  // 0 not read, 1 read, -1 failed
        int lastErrno() const { return errno_; }
        const struct stat& statData() const { return st_; }

    private:
        std::string path_;
        struct stat st_ {};
        int state_ = 0;
        int errno_ = 0;
    };
};

// ---- Mount table ----
class WqMntTab {
public:
    struct Entry {
        std::string device;
        std::string mountDir;
        std::string fsType;
        std::string options;
        bool readOnly = false;
    };
};

// Descending strcmp order of the mount directories, for std::sort and list::sort.
bool SortMntListInDescending(const WqMntTab::Entry& a, const WqMntTab::Entry& b);

class FXFolder {
public:
    // The mounted file systems as /proc/self/mounts lists them. `reserved` is unused (null).
    static CYvError getLogicalVolumeList(std::vector<WqMntTab::Entry>& out, void* reserved = nullptr);
    // The same from a file in that format (octal escapes such as "\040" decoded).
    static CYvError getLogicalVolumeList(const char* tableFile, std::vector<WqMntTab::Entry>& out);
};

// ---- Directories ----
struct SYvDirEntry {
    std::string name;
    bool isDirectory = false;
    bool isLink = false;
};

class CYvDirectory {
public:
    CYvDirectory() = default;
    ~CYvDirectory();
    CYvDirectory(const CYvDirectory&) = delete;
    CYvDirectory& operator=(const CYvDirectory&) = delete;

    // Calls `callback` for every entry below `path`, a directory before its contents, down to
    // `depth` levels (-1: all; 0: the direct entries only). Symbolic links to directories are
    // entered only with followLinks. A subdirectory that cannot be opened is passed over.
    static CYvError Walk(const std::string& path, void* context, int depth, bool followLinks,
                         const CYvWalkCallback& callback);
    // Removes `path`; with recursive also its contents, never following symbolic links. With
    // contentsOnly the directory itself stays.
    static CYvError Remove(const std::string& path, bool recursive, bool contentsOnly);

    // Opens a listing of the names matching the shell pattern (fnmatch); skipDots leaves out
    // "." and "..".
    CYvError Open(const std::string& path, const char* pattern = "*", bool skipDots = true);
    // The next entry; done is true (and entry untouched) at the end.
    CYvError GetEntry(SYvDirEntry& entry, bool& done);
    void Close();

private:
    DIR* dir_ = nullptr;
    std::string pattern_;
    bool skipDots_ = true;
};

class CYvPath {
public:
    // The directory and the name joined with one "/".
    static CYvString Append(const char* directory, const char* name);
    // The last component, trailing "/" ignored ("/" for "/").
    static CYvString GetBaseName(const char* path);
    // true when `path` is a symbolic link (not followed).
    static bool IsLink(const char* path);
};

// Plain directory reader.
class DirectoryExt {
public:
    DirectoryExt() = default;
    ~DirectoryExt() { close(); }
    DirectoryExt(const DirectoryExt&) = delete;
    DirectoryExt& operator=(const DirectoryExt&) = delete;
    // 0 when opened, -1 with getLastError() set otherwise.
    int openDirectory(const char* path);
    // The next entry (valid until the next call), null at the end or on failure.
    struct dirent* read();
    void close();
    int getLastError() const { return lastError_; }

private:
    DIR* dir_ = nullptr;
    int lastError_ = 0;
};
