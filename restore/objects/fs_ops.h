// The operating-system calls of the restore objects, behind one small virtual interface so that
// tests can inject a failure (EACCES, ENOSPC, EEXIST, ETXTBSY, a short write) at exactly the call
// that matters.
//
// Each operation makes one system call and reports what happened: the call's result, with errno
// as the call left it. Deciding what an error means is the caller's business.
//
// Every operation that names an entry takes a directory descriptor and a name relative to it
// (AT_FDCWD with a whole path is allowed): the objects resolve an item's parent directory once,
// without following planted symbolic links, and then work relative to it.
#pragma once

#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <ctime>

class FsOps {
public:
    virtual ~FsOps() = default;

    // fstatat without following a final symbolic link.
    virtual int lstatAt(int dirFd, const char* name, struct stat* st);
    virtual int openAt(int dirFd, const char* name, int flags, mode_t mode);
    // openat2 of `path` below `dirFd` with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS (no link on the
    // way or at the end, no escape from dirFd); nothing is created. ENOSYS where the kernel has
    // no openat2.
    virtual int openBeneath(int dirFd, const char* path, int flags);
    // The same walk, creating the last component (O_CREAT added to `flags`, with `mode`).
    virtual int createBeneath(int dirFd, const char* path, int flags, mode_t mode);
    virtual int mkdirAt(int dirFd, const char* name, mode_t mode);
    virtual int unlinkAt(int dirFd, const char* name, int flags);
    // linkat(AT_FDCWD, existing, dirFd, name, 0): an existing symbolic link is linked, not followed.
    virtual int linkAt(const char* existing, int dirFd, const char* name);
    virtual int symlinkAt(const char* target, int dirFd, const char* name);
    // fchownat with AT_SYMLINK_NOFOLLOW.
    virtual int lchownAt(int dirFd, const char* name, uid_t uid, gid_t gid);
    // fchmodat without following a final link; a link's own mode cannot be changed (ENOSYS).
    virtual int chmodAt(int dirFd, const char* name, mode_t mode);
    virtual int fchown(int fd, uid_t uid, gid_t gid);
    virtual int fchmod(int fd, mode_t mode);
    virtual int fstat(int fd, struct stat* st);
    // utimensat with AT_SYMLINK_NOFOLLOW.
    virtual int lutimensAt(int dirFd, const char* name, const struct timespec times[2]);
    virtual int futimens(int fd, const struct timespec times[2]);
    virtual ssize_t write(int fd, const void* data, size_t length);
    virtual ssize_t writev(int fd, const struct iovec* pieces, int count);
    virtual ssize_t pwrite(int fd, const void* data, size_t length, off_t offset);
    virtual off_t lseek(int fd, off_t offset, int whence);
    virtual int ftruncate(int fd, off_t length);
    virtual int close(int fd);
    // lockf(fd, F_TEST, 0).
    virtual int lockTest(int fd);
    virtual int mknodAt(int dirFd, const char* name, mode_t mode, dev_t device);
    // fallocate(FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE).
    virtual int punchHole(int fd, off_t offset, off_t length);
    // renameat within directories given by descriptors (a final link is renamed, not followed).
    virtual int renameAt(int fromDir, const char* from, int toDir, const char* to);
    // fsetxattr; a descriptor opened with O_PATH (which fsetxattr refuses) is reached through
    // its /proc/self/fd entry, which names the opened inode and is not looked up again.
    virtual int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags);
    // fgetxattr, with the same /proc/self/fd route for an O_PATH descriptor.
    virtual ssize_t fgetxattr(int fd, const char* name, void* value, size_t size);
    // fremovexattr, with the same /proc/self/fd route for an O_PATH descriptor.
    virtual int fremovexattr(int fd, const char* name);
    // The ACL of `type` (ACL_TYPE_ACCESS or ACL_TYPE_DEFAULT) on the opened inode: acl_set_fd for
    // an access ACL, else (and for an O_PATH descriptor) acl_set_file on its /proc/self/fd entry.
    virtual int aclSetFd(int fd, acl_type_t type, acl_t acl);
    // Lustre's set-stripe request on a file opened for writing: a default layout of
    // `stripeCount` stripes (pattern, stripe size and offset left to the file system). Fails
    // with ENOTTY (or the like) where the file is not on Lustre.
    virtual int lustreSetStripe(int fd, uint16_t stripeCount);

    // The operations in force for objects made from now on (the real ones unless a test set its own).
    static FsOps* Current();
    // Tests only: `ops` replaces the real operations until called again with null. The caller
    // keeps ownership.
    static void SetForTests(FsOps* ops);
};
