// The real operating-system calls of the restore objects.
#include "restore/objects/fs_ops.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#if defined(SYS_openat2)
// Set only when both the kernel header and the call number are there at build time; without it
// openat2Beneath() always fails with ENOSYS.
#define FSR_HAVE_OPENAT2 1
#endif
#endif

namespace {
FsOps g_realOps;

// Descriptor 7 gives "/proc/self/fd/7", which leads to the open file itself even if its name has
// changed since. It needs /proc to be mounted.
std::string procFdPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}
// Null means that the real calls are used. The object is not owned here.
FsOps* g_testOps = nullptr;
}  // namespace

int FsOps::lstatAt(int dirFd, const char* name, struct stat* st)
{
    return ::fstatat(dirFd, name, st, AT_SYMLINK_NOFOLLOW);
}

// O_CLOEXEC is always added, so that no program started meanwhile inherits the descriptor. The
// mode counts only when the flags create a file.
int FsOps::openAt(int dirFd, const char* name, int flags, mode_t mode)
{
    return ::openat(dirFd, name, flags | O_CLOEXEC, mode);
}

namespace {
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS; ENOSYS without it.
int openat2Beneath(int dirFd, const char* path, int flags, mode_t mode)
{
#ifdef FSR_HAVE_OPENAT2
    // Once the kernel said it has no openat2, it is not asked again.
    static std::atomic<bool> missing{false};
    // Relaxed order is enough, since the flag guards no other data: at worst several threads each
    // ask the kernel once more.
    if (!missing.load(std::memory_order_relaxed)) {
        struct open_how how {};
        how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
        // The kernel refuses a mode without a creating flag with EINVAL, so it is passed only with
        // O_CREAT.
        how.mode = (flags & O_CREAT) != 0 ? static_cast<uint64_t>(mode) : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        const long fd = ::syscall(SYS_openat2, dirFd, path, &how, sizeof how);
        // Any other error, such as ENOENT, ELOOP for a link or EXDEV for an escape, goes to the
        // caller unchanged and does not switch the call off.
        if (fd >= 0 || errno != ENOSYS)
            return static_cast<int>(fd);
        missing.store(true, std::memory_order_relaxed);
    }
#else
    (void)dirFd;
    (void)path;
    (void)flags;
    (void)mode;
#endif
    errno = ENOSYS;
    return -1;
}
}  // namespace

// The mode passed is 0, so the flags must not contain O_CREAT; createBeneath() is for that.
int FsOps::openBeneath(int dirFd, const char* path, int flags)
{
    return openat2Beneath(dirFd, path, flags, 0);
}

// Creates only the last component; a missing directory on the way gives ENOENT. O_EXCL is up to
// the caller.
int FsOps::createBeneath(int dirFd, const char* path, int flags, mode_t mode)
{
    return openat2Beneath(dirFd, path, flags | O_CREAT, mode);
}

int FsOps::mkdirAt(int dirFd, const char* name, mode_t mode)
{
    return ::mkdirat(dirFd, name, mode);
}

// A directory is removed only with AT_REMOVEDIR in the flags.
int FsOps::unlinkAt(int dirFd, const char* name, int flags)
{
    return ::unlinkat(dirFd, name, flags);
}

// `existing` is resolved from the working directory, not from dirFd. With flags 0 a symbolic link
// there is linked itself, not followed.
int FsOps::linkAt(const char* existing, int dirFd, const char* name)
{
    return ::linkat(AT_FDCWD, existing, dirFd, name, 0);
}

int FsOps::symlinkAt(const char* target, int dirFd, const char* name)
{
    return ::symlinkat(target, dirFd, name);
}

int FsOps::lchownAt(int dirFd, const char* name, uid_t uid, gid_t gid)
{
    return ::fchownat(dirFd, name, uid, gid, AT_SYMLINK_NOFOLLOW);
}

int FsOps::chmodAt(int dirFd, const char* name, mode_t mode)
{
    if (::fchmodat(dirFd, name, mode, AT_SYMLINK_NOFOLLOW) == 0)
        return 0;
    // Only the two errors that mean "not supported" lead to the second attempt; a real refusal
    // such as EPERM is returned as it is.
    if (errno != EOPNOTSUPP && errno != ENOSYS)
        return -1;
    // A link's own mode cannot be changed; anything else is refused only where the C library
    // cannot change a mode without following (no /proc): then the plain form is used.
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (S_ISLNK(st.st_mode)) {
        errno = ENOSYS;
        return -1;
    }
    return ::fchmodat(dirFd, name, mode, 0);
}

int FsOps::fchown(int fd, uid_t uid, gid_t gid)
{
    return ::fchown(fd, uid, gid);
}

int FsOps::fchmod(int fd, mode_t mode)
{
    return ::fchmod(fd, mode);
}

int FsOps::fstat(int fd, struct stat* st)
{
    return ::fstat(fd, st);
}

int FsOps::lutimensAt(int dirFd, const char* name, const struct timespec times[2])
{
    return ::utimensat(dirFd, name, times, AT_SYMLINK_NOFOLLOW);
}

int FsOps::futimens(int fd, const struct timespec times[2])
{
    return ::futimens(fd, times);
}

// May write fewer bytes than asked, as the system call does; the caller has to handle the rest.
ssize_t FsOps::write(int fd, const void* data, size_t length)
{
    return ::write(fd, data, length);
}

ssize_t FsOps::writev(int fd, const struct iovec* pieces, int count)
{
    return ::writev(fd, pieces, count);
}

// Leaves the descriptor's file offset where it was, unlike write().
ssize_t FsOps::pwrite(int fd, const void* data, size_t length, off_t offset)
{
    return ::pwrite(fd, data, length, offset);
}

off_t FsOps::lseek(int fd, off_t offset, int whence)
{
    return ::lseek(fd, offset, whence);
}

int FsOps::ftruncate(int fd, off_t length)
{
    return ::ftruncate(fd, length);
}

int FsOps::close(int fd)
{
    return ::close(fd);
}

// Tests from the current offset to the end of the file, however far it grows. 0 means free or
// locked by this process itself; -1 means another process holds a lock, or an error.
int FsOps::lockTest(int fd)
{
    return ::lockf(fd, F_TEST, 0);
}

int FsOps::mknodAt(int dirFd, const char* name, mode_t mode, dev_t device)
{
    return ::mknodat(dirFd, name, mode, device);
}

FsOps* FsOps::Current()
{
    return g_testOps ? g_testOps : &g_realOps;
}

// Null brings the real calls back. The pointer is stored without a lock, so it must be set while
// no other thread calls Current().
void FsOps::SetForTests(FsOps* ops)
{
    g_testOps = ops;
}

// A descriptor opened with O_PATH is refused with EBADF, so the call is then repeated through its
// /proc path. The other two attribute calls do the same.
int FsOps::fsetxattr(int fd, const char* name, const void* value, size_t size, int flags)
{
    const int r = ::fsetxattr(fd, name, value, size, flags);
    if (r == 0 || errno != EBADF)
        return r;
    return ::setxattr(procFdPath(fd).c_str(), name, value, size, flags);
}

ssize_t FsOps::fgetxattr(int fd, const char* name, void* value, size_t size)
{
    const ssize_t r = ::fgetxattr(fd, name, value, size);
    if (r >= 0 || errno != EBADF)
        return r;
    return ::getxattr(procFdPath(fd).c_str(), name, value, size);
}

int FsOps::fremovexattr(int fd, const char* name)
{
    const int r = ::fremovexattr(fd, name);
    if (r == 0 || errno != EBADF)
        return r;
    return ::removexattr(procFdPath(fd).c_str(), name);
}

namespace {
// Lustre set-stripe request and its version-1 user layout.
constexpr unsigned long kLustreSetStripe = 0x4008669a;
constexpr uint32_t kLustreLayoutMagicV1 = 0x0BD10BD0;
// Handed to the kernel as raw bytes, so order and widths must stay: 4+4+8+8+4+2+2 is 32 bytes,
// without padding.
struct LustreUserLayoutV1 {
    uint32_t magic;
    uint32_t pattern;
    uint64_t objectId;
    uint64_t objectSeq;
    uint32_t stripeSize;
    uint16_t stripeCount;
    uint16_t stripeOffset;
};
}  // namespace

int FsOps::lustreSetStripe(int fd, uint16_t stripeCount)
{
    // Zeroed first, so that every field but the magic and the stripe count goes to the kernel as
    // 0.
    LustreUserLayoutV1 layout{};
    layout.magic = kLustreLayoutMagicV1;
    layout.stripeCount = stripeCount;
    return ::ioctl(fd, kLustreSetStripe, &layout);
}

int FsOps::aclSetFd(int fd, acl_type_t type, acl_t acl)
{
    // acl_set_fd() sets only the access ACL, so a default ACL goes straight to the path form. An
    // access ACL takes that way only after EBADF.
    if (type == ACL_TYPE_ACCESS) {
        const int r = ::acl_set_fd(fd, acl);
        if (r == 0 || errno != EBADF)
            return r;
    }
    return ::acl_set_file(procFdPath(fd).c_str(), type, acl);
}
