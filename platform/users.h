// Accounts of this host: the passwd entry of a user and the check of a user's password, and the
// component that turns a job's stored password back into its text.
//
// The password check asks the system's own account database (the shadow entry through libcrypt);
// there is no password of our own anywhere. Any thread may call these.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "platform/errors.h"

// The passwd entry of `name` copied into `entry` (its texts live in `buffer`); null when there is
// no such user or the buffer is too small.
struct passwd* WQ_getpwnam(const char* name, struct passwd* entry, char* buffer, size_t size);

// One account, looked up by uid or by name when constructed.
class WqPwEnt {
public:
    explicit WqPwEnt(uid_t uid);
    explicit WqPwEnt(const std::string& name);

    bool found() const { return found_; }
    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

    // Success when `clearText` is the account's password. An account without a readable shadow
    // entry, a locked account or an empty password never passes. The text is not kept.
    CYvError checkPassword(const char* clearText) const;

private:
    bool found_ = false;
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// The job's stored password. In this build the job stores the text itself, in the task options
// file; it is handed over only when that file can be read by its owner alone.
class WQPassword {
public:
    // Writes the text and a terminator into `out` (`size` bytes, the rest zeroed); false when the
    // stored form is refused or does not fit. The caller wipes `out` after use.
    static bool decipher(const std::string& stored, char* out, size_t size);
};
