// The process-wide identity of a job that restores as another user: set by the controller's
// start-up before the first item, read by the restore objects (owners, permission checks, the
// switch to the start-up ids for a change only they may make).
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
