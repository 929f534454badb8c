/*
 * Mounts network shares for a job through an external program, remembers who mounted each one, and
 * turns share paths into local paths and back. A path is split by parseShare, and its
 * "//server/share" root is the key of known_, which tells whether the job mounted the share, found
 * it mounted or released it. The mount table, not only the exit status, decides whether a mount
 * worked. translatePath and unTranslatePath consult known_ alone, so mountPath or
 * getMountedShareFromPath must have recorded the share first. lock_ guards known_ and options_ and
 * is not held while a program runs.
 */
#include "platform/shares.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/fileutil.h"
#include "platform/log.h"
#include "platform/settings.h"

extern char** environ;

namespace {

constexpr int kDefaultMountTimeoutSeconds = 120;
// How often a running mount program is looked at.
constexpr auto kChildPoll = std::chrono::milliseconds(20);

CYvError failed(const FXCodeLocation& where, const std::string& text)
{
    return FXErrorUtil::ErrorWin32(where, FXErrorUtil::kWin32FunctionFailed, text.c_str());
}

// A name that can serve as one directory below the mount folder.
bool isPlainName(const std::string& name)
{
    // "." and ".." would move the mount location out of its own directory. A slash needs no test
    // here, because parseShare has already split the text at slashes.
    if (name.empty() || name == "." || name == "..")
        return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

// The parts of a share path after parseShare, with forward slashes only. Both spellings of a path
// therefore give the same root(), which serves as key in known_ and as the source handed to the
// mount program.
struct ShareName {
    std::string server;
    std::string share;
    std::string rest;  // "" or "/..." below the share
    bool windowsForm = false;

    std::string root() const { return "//" + server + "/" + share; }
};

// "//server/share[/rest]" or "\\server\share[\rest]"; false for anything else.
bool parseShare(const std::string& path, ShareName& out)
{
    if (path.size() < 2)
        return false;
    // The first two characters must be the same separator and the third must not be one, so
    // "/\srv/data" and "///srv/data" are both refused.
    const char sep = path[0];
    if ((sep != '/' && sep != '\\') || path[1] != sep || (path.size() > 2 && (path[2] == '/' || path[2] == '\\')))
        return false;
    std::string text = path.substr(2);
    for (char& c : text) {
        if (c == '\\')
            c = '/';
    }
    const size_t serverEnd = text.find('/');
    if (serverEnd == std::string::npos)
        return false;
    // For "srv/data/a/b" serverEnd is 3 and shareEnd is 8, which gives server "srv", share "data"
    // and rest "/a/b". Without a third part shareEnd is npos and rest stays empty.
    const size_t shareEnd = text.find('/', serverEnd + 1);
    out.server = text.substr(0, serverEnd);
    out.share =
        text.substr(serverEnd + 1, shareEnd == std::string::npos ? std::string::npos : shareEnd - serverEnd - 1);
    out.rest = shareEnd == std::string::npos ? std::string() : text.substr(shareEnd);
    // Trailing slashes go, so "/a//" becomes "/a" and a lone "/" becomes "". Callers can then
    // append rest to a root or a location as it is.
    while (out.rest.size() > 1 && out.rest.back() == '/')
        out.rest.pop_back();
    if (out.rest == "/")
        out.rest.clear();
    out.windowsForm = sep == '\\';
    // An empty server or share, as in "//srv//data", fails here. `out` has been filled by then, so
    // its content counts only when the result is true.
    return isPlainName(out.server) && isPlainName(out.share);
}

// The part below a share must not climb out of it.
bool climbsOut(const std::string& rest)
{
    // Looks at each piece between slashes and compares it whole: "/a/../b" is caught, while a file
    // named "..b" passes. An empty rest yields one empty piece and ends the loop.
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find('/', start);
        if (end == std::string::npos)
            end = rest.size();
        if (rest.compare(start, end - start, "..") == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// Falls back unless the whole text is a decimal number from 1 to 86399: "300" gives 300, while
// "5m", "0" and "86400" give the fallback. A number too large for long is clamped by strtol and
// fails the range test as well.
int settingNumber(const char* key, int fallback)
{
    const std::string text = FsrPlatformSetting(key);
    if (text.empty())
        return fallback;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    return (end && *end == '\0' && value > 0 && value < 86400) ? static_cast<int>(value) : fallback;
}

// A directory the mount location goes through must be this user's and writable by no one else:
// another user could otherwise swap a part of the location for a symbolic link and move the
// mount elsewhere. One just made gets its mode whatever the umask.
CYvError checkOwnDirectory(int fd, const std::string& name, bool made)
{
    // The mode given to mkdirat is cut by the umask, so a new directory has its mode set through
    // the open descriptor before it is examined.
    if (made)
        (void)fchmod(fd, 0755);
    struct stat st;
    if (fstat(fd, &st) != 0)
        return FXErrorUtil::ErrorErrNo(FX_LOCATION, errno, ("cannot examine [" + name + "]").c_str());
    // Mode 0755 passes and 0775 does not. The owner must be the effective user, so a directory of
    // root is refused when the process runs as somebody else.
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
        return failed(FX_LOCATION, "[" + name + "] may be changed by other users; no share is mounted below it");
    return CYvError::Success();
}

// Makes the mount location `parts` below `base` one directory at a time, following no symbolic
// link on the way.
CYvError makeLocation(const std::string& base, const std::vector<std::string>& parts)
{
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing; the open below,
    // with O_NOFOLLOW, then refuses it.
    const bool madeBase = lstat(base.c_str(), &st) != 0 && errno == ENOENT;
    if (madeBase && FXFile::CreateFoldersIteratively(base).IsError())
        return failed(FX_LOCATION, "cannot create the mount folder [" + base + "]");
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return FXErrorUtil::ErrorErrNo(FX_LOCATION, errno, ("cannot open the mount folder [" + base + "]").c_str());
    CYvError error = checkOwnDirectory(fd, base, madeBase);
    for (size_t i = 0; i < parts.size() && !error.IsError(); ++i) {
        const std::string& part = parts[i];
        // Working relative to the descriptor of the parent just checked keeps the walk inside that
        // directory, even if its path is renamed meanwhile. EEXIST is fine: the existing entry is
        // opened and checked like a new one.
        const bool made = mkdirat(fd, part.c_str(), 0755) == 0;
        if (!made && errno != EEXIST) {
            error = FXErrorUtil::ErrorErrNo(FX_LOCATION, errno, ("cannot create [" + part + "] for a mount").c_str());
            break;
        }
        const int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            error = FXErrorUtil::ErrorErrNo(FX_LOCATION, errno, ("[" + part + "] is no directory to mount on").c_str());
            break;
        }
        // The parent is closed only once the child is open, so `fd` is one valid descriptor on
        // every way out of the loop and the close after it fits them all.
        close(fd);
        fd = next;
        error = checkOwnDirectory(fd, part, made);
    }
    close(fd);
    return error;
}

// Takes away the directories a mount was made on, as far as they are empty.
void removeLocation(const std::string& base, const std::string& location)
{
    // For base "/m" and location "/m/srv/data" this tries "/m/srv/data", then "/m/srv", and stops
    // at "/m", which is kept. rmdir refuses a directory that is not empty or still a mount point,
    // so another share of the same server ends the walk.
    std::string dir = location;
    while (dir.size() > base.size() && dir.compare(0, base.size() + 1, base + "/") == 0) {
        if (rmdir(dir.c_str()) != 0)
            break;
        dir.erase(dir.rfind('/'));
    }
}

// The options go to the mount program in a file only its user can read.
class OptionsFile {
public:
    // Removes the file first, since rmdir works only on an empty directory. Either name is empty
    // when its object was never made. The object must outlive the run of the mount program, which
    // reads the file.
    ~OptionsFile()
    {
        if (!file_.empty())
            unlink(file_.c_str());
        if (!dir_.empty())
            rmdir(dir_.c_str());
    }
    CYvError write(const std::string& options)
    {
        std::string temp = FsrPlatformSetting("TempDir", "/tmp");
        if (temp.empty())
            temp = "/tmp";
        std::string pattern = temp + "/fsr-mount-XXXXXX";
        // mkdtemp replaces the X's in place and makes the directory with mode 0700. dir_ is set
        // only after that succeeds, so the destructor never tries to remove a mere pattern.
        if (!mkdtemp(pattern.data()))
            return FXErrorUtil::ErrorErrNo(FX_LOCATION, errno, "cannot make a private folder for the mount options");
        dir_ = pattern;
        file_ = dir_ + "/options";
        const int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            // errno is saved before other calls can change it. file_ is cleared because O_EXCL may
            // have failed on a file this object did not make, which the destructor must not
            // unlink.
            const int err = errno;
            file_.clear();
            return FXErrorUtil::ErrorErrNo(FX_LOCATION, err, "cannot write the mount options");
        }
        size_t done = 0;
        // A write may take only part of the text, so the loop goes on from `done`. An interrupted
        // call is repeated; a result of 0 counts as failure, which keeps the loop from spinning.
        while (done < options.size()) {
            const ssize_t n = ::write(fd, options.data() + done, options.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                const int err = errno;
                close(fd);
                return FXErrorUtil::ErrorErrNo(FX_LOCATION, err, "cannot write the mount options");
            }
            done += static_cast<size_t>(n);
        }
        // Some file systems report a failed write only at close, so its result counts too.
        if (close(fd) != 0)
            return FXErrorUtil::ErrorErrNo(FX_LOCATION, errno, "cannot write the mount options");
        return CYvError::Success();
    }
    const std::string& path() const { return file_; }

private:
    std::string dir_;
    std::string file_;
};

}  // namespace

// Returns the exit status, 128 plus the signal number when a signal ended the program (SIGTERM,
// 15, gives 143), or -1 with `error` set when it could not be started, waited for or finished in
// time. Blocks the calling thread until then.
int FsrRunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int timeoutSeconds,
                  std::string& error)
{
    // posix_spawn does not search PATH, and a relative name would depend on the current directory
    // of the host.
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
        error = "the program must be given by its absolute path";
        return -1;
    }
    std::vector<char*> args;
    // The arrays only borrow the strings of argv and extraEnv, which must stay unchanged until
    // posix_spawn returns. Both arrays need the closing null pointer.
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; e && *e; ++e)
        env.push_back(*e);
    for (const std::string& e : extraEnv)
        env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // These actions run in the child in the order they are added: descriptor 2 can copy 1 only
    // after 1 is open. Input from /dev/null means a program that asks for a password reads end of
    // file instead of waiting. Descriptors from 3 up are closed, so the program inherits no files
    // or sockets of the host.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The host ignores SIGPIPE and others; the program gets the defaults and an open mask.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Without these flags posix_spawn ignores the two signal sets stored in the attributes.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself, so the text comes from `rc` and not from errno.
    if (rc != 0) {
        error = std::string("cannot start [") + argv[0] + "]: " + std::strerror(rc);
        return -1;
    }

    // The steady clock keeps the limit right when the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        int status = 0;
        // The status is asked for before the deadline is tested, so a program that has just ended
        // is reported by its status even when the time is up.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0 && errno != EINTR) {
            error = std::string("cannot wait for [") + argv[0] + "]: " + std::strerror(errno);
            return -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            // The killed child must still be waited for, or it would remain as a zombie for the
            // life of the host.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            error = std::string("[") + argv[0] + "] did not end within " + std::to_string(timeoutSeconds) +
                    " seconds and was killed";
            return -1;
        }
        std::this_thread::sleep_for(kChildPoll);
    }
}

std::string FileShareAutoMount::getMountFolder()
{
    std::string folder = FsrPlatformSetting("AutoMountFolder");
    if (!folder.empty())
        return folder;
    std::string temp = FsrPlatformSetting("TempDir", "/tmp");
    // Keeps "/tmp/" from giving "/tmp//automount"; locations are later compared with the mount
    // table as plain text.
    if (!temp.empty() && temp.back() == '/')
        temp.pop_back();
    return temp + "/automount";
}

CYvError FileShareAutoMount::convertMountToScanFormat(const std::string& path, std::string& scanPath,
                                                      std::string& sharePath, bool& windowsForm)
{
    ShareName name;
    if (!parseShare(path, name))
        return FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32NotFound, "the path names no share");
    // "\\srv\data\a" gives scanPath "//srv/data/a", sharePath "//srv/data" and windowsForm true,
    // from which a caller can tell how the path was written. The outputs stay untouched on
    // failure.
    scanPath = name.root() + name.rest;
    sharePath = name.root();
    windowsForm = name.windowsForm;
    return CYvError::Success();
}

FileShareAutoMountManager::FileShareAutoMountManager(uint32_t backupDomain, uint64_t applicationNumber, int64_t jobId,
                                                     const std::string& mountFolder, const std::string& mountOptions)
    : backupDomain_(backupDomain),
      applicationNumber_(applicationNumber),
      jobId_(jobId),
      mountFolder_(mountFolder),
      mountTable_(FsrPlatformSetting("AutoMountTable", "/proc/self/mounts")),
      options_(mountOptions)
{
    (void)backupDomain_;
    (void)applicationNumber_;
    (void)jobId_;
    // Locations are built by appending "/server/share" and must equal the text in the mount table,
    // so trailing slashes would make the comparisons miss. A lone "/" is kept.
    while (mountFolder_.size() > 1 && mountFolder_.back() == '/')
        mountFolder_.pop_back();
}

void FileShareAutoMountManager::SetAutoMountOptions(const std::string& options)
{
    std::lock_guard<std::mutex> hold(lock_);
    options_ = options;
}

std::string FileShareAutoMountManager::GetAutoMountOptions() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return options_;
}

std::string FileShareAutoMountManager::defaultLocation(const std::string& server, const std::string& share) const
{
    return mountFolder_ + "/" + server + "/" + share;
}

// Finds where a share is mounted, or gives an empty string when it is not or the table cannot be
// read. An entry at `location` wins at once; otherwise the first entry whose device is the share
// is used, wherever it is mounted.
std::string FileShareAutoMountManager::mountedLocation(const std::string& share, const std::string& location) const
{
    std::vector<WqMntTab::Entry> table;
    if (FXFolder::getLogicalVolumeList(mountTable_.c_str(), table).IsError())
        return std::string();
    std::string bySource;
    for (const WqMntTab::Entry& e : table) {
        if (e.mountDir == location)
            return location;
        std::string source = e.device;
        // The table may name the source as "//srv/data/" while root() never ends in a slash.
        while (source.size() > 2 && source.back() == '/')
            source.pop_back();
        if (bySource.empty() && source == share)
            bySource = e.mountDir;
    }
    return bySource;
}

bool FileShareAutoMountManager::isMountedAt(const std::string& location) const
{
    std::vector<WqMntTab::Entry> table;
    if (FXFolder::getLogicalVolumeList(mountTable_.c_str(), table).IsError())
        return false;
    for (const WqMntTab::Entry& e : table) {
        if (e.mountDir == location)
            return true;
    }
    return false;
}

bool FileShareAutoMountManager::knownLocation(const std::string& share, std::string& location) const
{
    std::lock_guard<std::mutex> hold(lock_);
    auto it = known_.find(share);
    // A released share counts as unknown, so a later mountPath mounts it again instead of handing
    // out a directory that is gone.
    if (it == known_.end() || it->second.held == Held::Released)
        return false;
    location = it->second.location;
    return true;
}

CYvError FileShareAutoMountManager::runMount(const std::string& share, const std::string& location)
{
    const std::string program = FsrPlatformSetting("AutoMountProgram");
    if (program.empty())
        return failed(FX_LOCATION, "share auto-mount is not available: no mount program is set");
    std::string type = FsrPlatformSetting("AutoMountType", "cifs");
    // A type that starts with "-" would reach the mount program as an option, so it is replaced
    // like an empty one.
    if (type.empty() || type[0] == '-')
        type = "cifs";
    OptionsFile options;
    std::vector<std::string> env;
    // Takes a copy under lock_, so SetAutoMountOptions may run meanwhile and affects only later
    // mounts.
    const std::string optionText = GetAutoMountOptions();
    if (!optionText.empty()) {
        CYvError written = options.write(optionText);
        if (written.IsError())
            return written.Push(FX_LOCATION);
        // Only the path of the file goes into the environment; the options themselves appear
        // neither there nor among the arguments.
        env.push_back("FSR_MOUNT_OPTIONS_FILE=" + options.path());
    }
    std::string why;
    const int status = FsrRunProgram({program, "-t", type, share, location}, env,
                                     settingNumber("AutoMountTimeout", kDefaultMountTimeoutSeconds), why);
    // The table is read whatever the status, because a program that failed or was killed may still
    // have mounted the share. Success needs both status 0 and an entry at the location.
    const bool mounted = isMountedAt(location);
    if (status == 0 && mounted)
        return CYvError::Success();
    if (mounted) {
        // A program that failed half-way leaves nothing mounted behind it.
        (void)runUnmount(location);
    }
    if (status == 0)
        return failed(FX_LOCATION, "the mount program reported success but nothing is mounted at [" + location + "]");
    if (status < 0)
        return failed(FX_LOCATION, why);
    return failed(FX_LOCATION, "the mount program ended with status " + std::to_string(status));
}

CYvError FileShareAutoMountManager::runUnmount(const std::string& location)
{
    const std::string program = FsrPlatformSetting("AutoUnmountProgram");
    if (program.empty()) {
        // UMOUNT_NOFOLLOW makes the call refuse a symbolic link at the location instead of
        // unmounting what it points to.
        if (umount2(location.c_str(), UMOUNT_NOFOLLOW) != 0)
            return FXErrorUtil::ErrorErrNo(FX_LOCATION, errno, ("cannot unmount [" + location + "]").c_str());
    } else {
        std::string why;
        const int status =
            FsrRunProgram({program, location}, {}, settingNumber("AutoMountTimeout", kDefaultMountTimeoutSeconds), why);
        if (status < 0)
            return failed(FX_LOCATION, why);
        if (status != 0)
            return failed(FX_LOCATION, "the unmount program ended with status " + std::to_string(status));
    }
    // A status of 0 alone is not enough: a location still in the table is reported as failure,
    // which keeps unmountPath from removing directories and marking the share released.
    if (isMountedAt(location))
        return failed(FX_LOCATION, "[" + location + "] is still mounted");
    return CYvError::Success();
}

CYvError FileShareAutoMountManager::mountPath(int, const std::string& path)
{
    ShareName name;
    if (!parseShare(path, name))
        return FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32NotFound, "the path names no share");
    const std::string share = name.root();
    std::string location;
    // Mounting a share twice is harmless: the second call finds the record and runs no program.
    // There is no count of calls, so one unmountPath releases the share for all of them.
    if (knownLocation(share, location))
        return CYvError::Success();

    location = defaultLocation(name.server, name.share);
    const std::string already = mountedLocation(share, location);
    if (!already.empty()) {
        FSR_LOG(0, "Share [%s] is mounted at [%s] already; the job leaves it mounted", share.c_str(), already.c_str());
        std::lock_guard<std::mutex> hold(lock_);
        // Recording the share as BeforeTheJob lets paths be translated while unmountPath leaves
        // the mount alone.
        known_[share] = Known{already, Held::BeforeTheJob};
        return CYvError::Success();
    }
    // The parts must match what defaultLocation builds, since the share is mounted on that path.
    CYvError error = makeLocation(mountFolder_, {name.server, name.share});
    if (!error.IsError())
        error = runMount(share, location);
    if (error.IsError()) {
        removeLocation(mountFolder_, location);
        return error.Push(FX_LOCATION, "mounting [%s] at [%s]", share.c_str(), location.c_str());
    }
    // lock_ is taken only after the mount. Holding it across runMount would deadlock, because
    // GetAutoMountOptions takes the same mutex.
    std::lock_guard<std::mutex> hold(lock_);
    known_[share] = Known{location, Held::ByThisJob};
    return CYvError::Success();
}

CYvError FileShareAutoMountManager::unmountPath(int, const std::string& path)
{
    ShareName name;
    if (!parseShare(path, name))
        return FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32NotFound, "the path names no share");
    const std::string share = name.root();
    // The starting value makes an unknown share look released, so unmounting it succeeds without
    // doing anything. The record is copied so that the lock is free during the unmount.
    Known known{std::string(), Held::Released};
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = known_.find(share);
        if (it != known_.end())
            known = it->second;
    }
    if (known.held == Held::BeforeTheJob)
        FSR_LOG(0, "Share [%s] was mounted before the job; left mounted at [%s]", share.c_str(),
                known.location.c_str());
    if (known.held != Held::ByThisJob)
        return CYvError::Success();
    CYvError error = runUnmount(known.location);
    // On failure the record stays ByThisJob, so a later call tries the unmount again.
    if (error.IsError())
        return error.Push(FX_LOCATION, "unmounting [%s] from [%s]", share.c_str(), known.location.c_str());
    removeLocation(mountFolder_, known.location);
    std::lock_guard<std::mutex> hold(lock_);
    known_[share].held = Held::Released;
    return CYvError::Success();
}

CYvError FileShareAutoMountManager::getMountedShareFromPath(std::string& share, std::string& location,
                                                            const std::string& path)
{
    ShareName name;
    if (!parseShare(path, name))
        return FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32NotFound, "the path names no share");
    const std::string root = name.root();
    std::string where;
    // Answers from known_ first and reads the mount table only for a share not recorded there. It
    // never mounts anything.
    if (!knownLocation(root, where)) {
        where = mountedLocation(root, defaultLocation(name.server, name.share));
        if (where.empty())
            return failed(FX_LOCATION, "the share [" + root + "] is not mounted");
        // Mounted, but not by this job: it stays mounted at the end.
        std::lock_guard<std::mutex> hold(lock_);
        known_[root] = Known{where, Held::BeforeTheJob};
    }
    share = root;
    location = where;
    return CYvError::Success();
}

CYvError FileShareAutoMountManager::translatePath(std::string& out, const std::string& in)
{
    ShareName name;
    if (!parseShare(in, name))
        return FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32NotFound, "the path names no share");
    // The check comes before the location is joined with rest; "//srv/data/../x" would otherwise
    // lead to a directory beside the mount.
    if (climbsOut(name.rest))
        return failed(FX_LOCATION, "the path climbs out of its share");
    std::string location;
    if (!knownLocation(name.root(), location))
        return failed(FX_LOCATION, "the share [" + name.root() + "] is not mounted");
    // With "//srv/data" mounted at "/m/srv/data", "\\srv\data\a" becomes "/m/srv/data/a".
    out = location + name.rest;
    return CYvError::Success();
}

CYvError FileShareAutoMountManager::unTranslatePath(std::string& out, const std::string& in)
{
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& [share, known] : known_) {
        if (known.held == Held::Released)
            continue;
        const std::string& location = known.location;
        // The character after the prefix must be a slash or the end: location "/m/srv/data"
        // matches "/m/srv/data/a", giving "//srv/data/a", but not "/m/srv/database". The result
        // has forward slashes at its start even if the share was first named in Windows form.
        if (in.compare(0, location.size(), location) == 0 &&
            (in.size() == location.size() || in[location.size()] == '/')) {
            out = share + in.substr(location.size());
            return CYvError::Success();
        }
    }
    return FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32NotFound, "the path lies on no mounted share");
}
