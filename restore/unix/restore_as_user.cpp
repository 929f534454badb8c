// The restore-as user: who it is, the check of its password, the access it is given to the
// agent's directories, and the owner of a destination directory.
//
// Fail closed: every step that cannot establish the user ends the job at start-up; nothing is
// opened to others before the password has been checked; the clear password lives in one buffer
// that is wiped after the check. The switch to the user's ids is made per thread (see
// restore/controller/restore_user.h).
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <string.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <acl/libacl.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "platform/errors.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/taskoptions.h"
#include "platform/users.h"
#include "restore/controller/fclrestore.h"
#include "restore/unix/companion.h"
#include "restore/unix/restore_task.h"

namespace {

// Task options of the job.
constexpr uint32_t kOptionRestoreAsUser = 0x3dc4af91;
constexpr uint32_t kOptionRestoreUserName = 0x4322b07d;
constexpr uint32_t kOptionRestoreUserPassword = 0x646e91de;
constexpr uint32_t kOptionJobOwnerId = 120010;

// Room for the clear password: 32 characters and the terminator.
constexpr size_t kPasswordBuffer = 33;

// The clear password, wiped on every way out of the scope.
class ClearPassword {
public:
    ClearPassword() { explicit_bzero(text_, sizeof text_); }
    ~ClearPassword() { explicit_bzero(text_, sizeof text_); }
    ClearPassword(const ClearPassword&) = delete;
    ClearPassword& operator=(const ClearPassword&) = delete;
    char* data() { return text_; }
    size_t size() const { return sizeof text_; }

private:
    char text_[kPasswordBuffer];
};

// A whole decimal uid ("1005"); none for anything else, so that a malformed text never becomes
// uid 0.
bool parseUid(const std::string& text, long& uid)
{
    if (text.empty() || text.size() > 10)
        return false;
    for (char ch : text)
        if (ch < '0' || ch > '9')
            return false;
    uid = std::strtol(text.c_str(), nullptr, 10);
    return true;
}

// Takes `uid`/`gid` (named `name`) as the restore-as user: its groups for the whole process,
// its ids for the pipeline thread. False when the groups cannot be set.
bool takeRestoreUser(FclRestore& c, const char* name, uid_t uid, gid_t gid)
{
    if (initgroups(name, gid) != 0) {
        FSR_LOG(-1, "Failed to set groups for impersonate user ");
        return false;
    }
    uPwd.pw_uid = uid;
    uPwd.pw_gid = gid;
    g_impersonated = 1;
    c.impersonated = 1;
    return true;
}

// ---- Access for the restore-as user, by a named-user ACL entry ----

// Adds `perms` for uPwd's uid to the access ACL of `fd`. The mask grows by `perms` only, so no
// other named entry or group gains what the mask held back.
bool addUserEntry(int fd, acl_perm_t perms)
{
    acl_t acl = acl_get_fd(fd);
    if (!acl)
        return false;
    const uid_t uid = uPwd.pw_uid;
    acl_entry_t entry = nullptr;
    acl_entry_t user = nullptr;
    acl_entry_t mask = nullptr;
    acl_permset_t groupPerms = nullptr;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag = ACL_UNDEFINED_TAG;
        acl_get_tag_type(entry, &tag);
        if (tag == ACL_MASK) {
            mask = entry;
        } else if (tag == ACL_GROUP_OBJ) {
            acl_get_permset(entry, &groupPerms);
        } else if (tag == ACL_USER) {
            void* q = acl_get_qualifier(entry);
            if (q && *static_cast<uid_t*>(q) == uid)
                user = entry;
            acl_free(q);
        }
    }
    bool ok = true;
    if (!user)
        ok = acl_create_entry(&acl, &user) == 0 && acl_set_tag_type(user, ACL_USER) == 0 &&
             acl_set_qualifier(user, &uid) == 0;
    acl_permset_t set = nullptr;
    ok = ok && acl_get_permset(user, &set) == 0;
    // Without a mask the group class was the owning group's bits: the new mask starts from those.
    if (ok && !mask) {
        ok = acl_create_entry(&acl, &mask) == 0 && acl_set_tag_type(mask, ACL_MASK) == 0;
        acl_permset_t maskSet = nullptr;
        if (ok && acl_get_permset(mask, &maskSet) == 0) {
            acl_clear_perms(maskSet);
            for (acl_perm_t p : {ACL_READ, ACL_WRITE, ACL_EXECUTE})
                if (groupPerms && acl_get_perm(groupPerms, p) == 1)
                    acl_add_perm(maskSet, p);
        }
    }
    acl_permset_t maskSet = nullptr;
    ok = ok && acl_get_permset(mask, &maskSet) == 0;
    for (acl_perm_t p : {ACL_READ, ACL_WRITE, ACL_EXECUTE}) {
        if (ok && (perms & p)) {
            acl_add_perm(set, p);
            acl_add_perm(maskSet, p);
        }
    }
    ok = ok && acl_valid(acl) == 0 && acl_set_fd(fd, acl) == 0;
    acl_free(acl);
    return ok;
}

// The entry `name` of the directory `dirFd`, opened without following a link; -1 for a link or
// anything but a directory or a regular file (a device is never opened for this).
int openEntryNoFollow(int dirFd, const char* name, struct stat& st)
{
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        errno = S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
        return -1;
    }
    const int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat now {};
    if (fd >= 0 && (fstat(fd, &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev ||
                    (now.st_mode & S_IFMT) != (st.st_mode & S_IFMT))) {
        close(fd);
        errno = EAGAIN;  // replaced between the look and the open
        return -1;
    }
    return fd;
}

void grantEntry(int dirFd, const char* name, const std::string& shown, const FsrRestoreUserAccess& access)
{
    struct stat st {};
    const int fd = openEntryNoFollow(dirFd, name, st);
    const acl_perm_t perms = S_ISDIR(st.st_mode) ? access.directories : access.files;
    if (fd < 0 || !addUserEntry(fd, perms))
        FSR_LOG(1, "Cannot give the restore user access to [%s]: errno %d", shown.c_str(), errno);
    if (fd >= 0)
        close(fd);
}

// Every entry below the open directory `dirFd` (which it closes), each directory before what
// it holds; links are neither followed nor changed.
void grantBelow(int dirFd, const std::string& shown, const FsrRestoreUserAccess& access, int depth)
{
    DIR* dir = fdopendir(dirFd);
    if (!dir) {
        close(dirFd);
        return;
    }
    while (struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = shown + "/" + name;
        grantEntry(dirfd(dir), name.c_str(), path, access);
        struct stat st {};
        if (depth > 64 || fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            continue;
        const int sub = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0)
            grantBelow(sub, path, access, depth + 1);
    }
    closedir(dir);
}

// Splits "/a/b/c" into its directory "/a/b" and its name "c".
bool splitPath(const std::string& path, std::string& parent, std::string& name)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const size_t slash = p.rfind('/');
    if (p.empty() || p == "/")
        return false;
    parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    name = slash == std::string::npos ? p : p.substr(slash + 1);
    return true;
}

}  // namespace

void FsrGrantRestoreUserAccess(const std::string& path, unsigned perms)
{
    std::string parent, name;
    if (!splitPath(path, parent, name))
        return;
    const int dirFd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        FSR_LOG(1, "Cannot give the restore user access to [%s]: errno %d", path.c_str(), errno);
        return;
    }
    grantEntry(dirFd, name.c_str(), path, {perms, perms});
    close(dirFd);
}

void FsrGrantRestoreUserAccessBelow(const std::string& root, const FsrRestoreUserAccess& access)
{
    const int dirFd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        FSR_LOG(1, "cannot open folder [%s] for the walk: errno %d", root.c_str(), errno);
        return;
    }
    grantBelow(dirFd, root, access, 0);
}

int FclRestore::VerifyUserPassword(std::string& user)
{
    std::shared_ptr<EvRstTask> task = FsrRestoreTaskOrLog(unixCompanion, getJobID());
    if (!task)
        return -1;
    // An option the job does not carry counts as not chosen.
    int64_t restoreAsUser = 0;
    (void)task->getOptionInt(kOptionRestoreAsUser, restoreAsUser);
    FSR_LOG(0, "restore as user [%d]", static_cast<int>(restoreAsUser));
    if (restoreAsUser == 0)
        return 0;
    if (task->getOptionString(kOptionRestoreUserName, user) != 0 || user.empty()) {
        FSR_LOG(-1, "error getting user name for restore or username is empty");
        return -1;
    }
    WqPwEnt account(user);
    if (!account.found()) {
        FSR_LOG(-1, "impersonate user [%s] does not exist", user.c_str());
        return -1;
    }
    std::string stored;
    if (task->getOptionString(kOptionRestoreUserPassword, stored) != 0) {
        FSR_LOG(-1, "error getting password for impersonation");
        return -1;
    }
    {
        ClearPassword clear;
        const bool deciphered = WQPassword::decipher(stored, clear.data(), clear.size());
        explicit_bzero(stored.data(), stored.size());
        FSR_LOG(0, "verifying passwd for user [%s]", user.c_str());
        CYvError checked = deciphered ? account.checkPassword(clear.data())
                                      : FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32FunctionFailed,
                                                                "the stored password cannot be read");
        if (checked.IsError()) {
            FSR_LOG(-1, "%s", checked.AsString(1).c_str());
            return -1;
        }
    }
    // Only a user whose password was right gets the agent's directories opened to it.
    WQPlatformInfo info;
    std::string baseDir;
    if (info.getString("Base", "dBASEHOME", baseDir) && !baseDir.empty()) {
        SetPermissionForOthers(baseDir, 0111);
        SetPermissionForOthers(baseDir + "/sshf", 0111);
    }
    uPwd.pw_uid = 0;
    uPwd.pw_gid = 0;
    uid_orig = getuid();
    gid_orig = getgid();
    if (account.uid() == uid_orig) {
        FSR_LOG(-1, "restore process is already running as impersonate user");
        return 1;
    }
    if (!takeRestoreUser(*this, user.c_str(), account.uid(), account.gid()))
        return -1;
    FSR_LOG(0, "impersonate user=%s, gid=%d, uid=%d", user.c_str(), static_cast<int>(account.gid()),
            static_cast<int>(account.uid()));
    return 1;
}

int FclRestore::CheckImpersonateUser(std::string& user)
{
    std::shared_ptr<EvRstTask> task = FsrRestoreTaskOrLog(unixCompanion, getJobID());
    if (!task)
        return -1;
    switch (VerifyUserPassword(user)) {
    case 1:
        return 0;
    case -1:
        return -1;
    default:
        break;
    }

    // The domain may enforce the job owner's identity instead.
    std::string enforced;
    if (WQGlobalParam::getProperty("EnforceUnixUserPermissionsOnRestore", enforced) == 0 ||
        std::atoi(enforced.c_str()) != 1) {
        FSR_LOG(0, "impersonation is not enforced");
        return 0;
    }
    FSR_LOG(0, "global param is set to enforce impersonate user");
    // Enforced: a job whose owner cannot be told does not run with the agent's identity.
    std::string owner;
    if (task->getOptionString(kOptionJobOwnerId, owner) != 0 || owner.empty()) {
        FSR_LOG(-1, "User ID is not set");
        return -1;
    }
    owner = owner.substr(0, owner.find(':'));
    FSR_LOG(0, "User ID [%s] is set", owner.c_str());
    user = owner;
    long uid = -1;
    if (!parseUid(owner, uid)) {
        FSR_LOG(-1, "user ID [%s] is not a user id", owner.c_str());
        return -1;
    }
    WqPwEnt account(static_cast<uid_t>(uid));
    if (!account.found()) {
        FSR_LOG(-1, "user ID [%d] not found in system", static_cast<int>(uid));
        return -1;
    }
    uid_orig = getuid();
    gid_orig = getgid();
    if (account.uid() == uid_orig) {
        FSR_LOG(0, "no need to impersonate as restore user [%d] is same as current user", static_cast<int>(uid));
        return 0;
    }
    return takeRestoreUser(*this, account.name().c_str(), account.uid(), account.gid()) ? 0 : -1;
}

void FclRestore::SetPermissionForOthers(const std::string& path, mode_t bits)
{
    if (path.empty())
        return;
    FSR_LOG(4, "setting permission [%o] for [%s]", static_cast<unsigned>(bits), path.c_str());
    std::string parent, name;
    if (!splitPath(path, parent, name))
        return;
    // The entry itself, never what a link there points to.
    const int dirFd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    const int fd = dirFd >= 0 ? openEntryNoFollow(dirFd, name.c_str(), st) : -1;
    if (dirFd >= 0)
        close(dirFd);
    if (fd < 0)
        return;
    const mode_t mode = st.st_mode & 07777;
    if ((mode & bits) != bits) {
        const int rc = fchmod(fd, mode | bits);
        FSR_LOG(4, "setting permission [%o] for [%s] ret [%d]", static_cast<unsigned>(mode | bits), path.c_str(), rc);
    }
    close(fd);
}

CYvError FclRestore::FolderWalkerCallBack(const char* folder, const char* name, bool isDirectory, void* context)
{
    (void)isDirectory;  // the entry's own type decides, read without following a link
    static const FsrRestoreUserAccess kDefault{ACL_EXECUTE, ACL_READ};
    const FsrRestoreUserAccess& access = context ? *static_cast<const FsrRestoreUserAccess*>(context) : kDefault;
    if (!folder || !name)
        return CYvError::Success();
    const int dirFd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        FSR_LOG(1, "Cannot give the restore user access below [%s]: errno %d", folder, errno);
        return CYvError::Success();
    }
    grantEntry(dirFd, name, std::string(folder) + "/" + name, access);
    close(dirFd);
    return CYvError::Success();
}

void FclRestore::GetRestoreDestinationUIDGID(uint64_t& uid, uint64_t& gid)
{
    // Taken from the destination at start-up for the restores that give items its owner.
    uid = unixCompanion ? unixCompanion->m_destOwnerUid : 0;
    gid = unixCompanion ? unixCompanion->m_destOwnerGid : 0;
}

void FclRestore::GetUIDGIDForDestDir(const std::string& dir, uint64_t& uid, uint64_t& gid)
{
    // Asked for every item, by whichever thread restores it: each directory is read once, a
    // failed lookup too.
    std::lock_guard<std::mutex> hold(destDirOwnersLock);
    auto known = destDirOwners.find(dir);
    if (known == destDirOwners.end()) {
        uint64_t u = 0, g = 0;
        PickUIDGIDFromDestDir(dir, u, g);
        known = destDirOwners.emplace(dir, std::make_pair(u, g)).first;
    }
    uid = known->second.first;
    gid = known->second.second;
}

void FclRestore::PickUIDGIDFromDestDir(const std::string& dir, uint64_t& uid, uint64_t& gid)
{
    // The directory, or the nearest ancestor that exists yet; a path without any then gives 0/0.
    std::string path = dir;
    for (;;) {
        struct stat st {};
        if (!path.empty() && ::lstat(path.c_str(), &st) == 0) {
            uid = st.st_uid;
            gid = st.st_gid;
            FSR_LOG(0, "This restored will restore files/folders with uid=%d, gid=%d, as collected from '%s'",
                    static_cast<int>(uid), static_cast<int>(gid), path.c_str());
            return;
        }
        const int err = path.empty() ? ENOENT : errno;
        const size_t slash = path.rfind('/');
        if (err != ENOENT || path == "/" || slash == std::string::npos) {
            FSR_LOG(-1, "stat(%s) failed, error=%s, restored files/folders will have uid=0, gid=0", path.c_str(),
                    strerror(err));
            uid = 0;
            gid = 0;
            return;
        }
        path = slash == 0 ? std::string("/") : path.substr(0, slash);
    }
}
