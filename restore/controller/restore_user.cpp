#include "restore/controller/restore_user.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Set when this thread should be the restore-as user but a switch back to it failed.
thread_local bool lostRestoreUser = false;

// setfsuid and setfsgid answer the previous id and report no error: asking with an id the
// kernel refuses (-1) gives the current one without changing it.
bool switchThreadIds(uid_t uid, gid_t gid)
{
    // The group first, while the thread still has the privilege to change it.
    setfsgid(gid);
    setfsuid(uid);
    const bool took = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == gid &&
                      static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == uid;
    if (!took)
        errno = EPERM;
    return took;
}

}  // namespace

bool FsrThreadBecomeRestoreUser()
{
    lostRestoreUser = !switchThreadIds(uPwd.pw_uid, uPwd.pw_gid);
    return !lostRestoreUser;
}

bool FsrThreadLostRestoreUser()
{
    return lostRestoreUser;
}

bool FsrThreadBecomeStartupUser()
{
    return switchThreadIds(uid_orig, gid_orig);
}

bool FsrThreadMayAccess(const char* path, int mode)
{
    if (!path || !*path)
        return false;
        // faccessat2 with AT_EACCESS tests with the thread's current credentials. Where the kernel
        // lacks it the C library would judge by the effective uid alone, which for a root process
        // grants everything: then the access is refused instead.
#ifdef SYS_faccessat2
    return syscall(SYS_faccessat2, AT_FDCWD, path, mode, AT_EACCESS) == 0;
#else
    (void)mode;
    errno = ENOSYS;
    return false;
#endif
}
