// The process-wide identity of a job that restores as another user: set by the controller's
// start-up before the first item, read by the restore objects (owners, permission checks, the
// switch to the start-up ids for a change only they may make).
//
// The switches are made per thread. On Linux setuid and its sisters change every thread of the
// process, so a switch made on the pipeline thread would also hand the message and host threads
// (which write the agent's own files) to the restore-as user. Only the calling thread's file-system
// ids (setfsuid, setfsgid) are switched: they decide who creates and may open a file, and a
// thread whose file-system uid is not 0 loses the file-system privileges of root with it.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <string>

// The restore-as user's name (empty when the job restores as the process itself) and entry.
extern std::string uName;
extern struct passwd uPwd;
// Non-zero while the process runs under the restore-as user's ids.
extern int g_impersonated;
// The process's own ids, for the switch back after impersonation.
extern uid_t uid_orig;
extern gid_t gid_orig;

// The calling thread's file accesses from now on as the restore-as user (uPwd) or back as the
// start-up ids. False when the kernel did not take the ids; the thread then keeps what it had
// (a failed switch back leaves it as the restore-as user). Other threads are not touched.
bool FsrThreadBecomeRestoreUser();
bool FsrThreadBecomeStartupUser();
// True after FsrThreadBecomeRestoreUser failed on this thread and until it succeeds again: the
// thread still has whatever ids it had before, so it must not go on restoring.
bool FsrThreadLostRestoreUser();

// Whether the calling thread may access `path` with `mode` (R_OK, W_OK, X_OK) under the ids it
// has now, its file-system ids included. Refused when the test cannot be made.
bool FsrThreadMayAccess(const char* path, int mode);

// What a grant below a directory gives the restore-as user (ACL_READ, ACL_WRITE, ACL_EXECUTE).
struct FsrRestoreUserAccess {
    unsigned directories;
    unsigned files;
};
// Gives the restore-as user `perms` on `path` by an access-ACL entry that names it; other users
// gain nothing. A link at `path` is neither followed nor changed. Failures are logged only.
void FsrGrantRestoreUserAccess(const std::string& path, unsigned perms);
// The same for every directory and regular file below `root` (not `root` itself), walked without
// following any link.
void FsrGrantRestoreUserAccessBelow(const std::string& root, const FsrRestoreUserAccess& access);
