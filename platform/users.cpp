/*
 * Looks up accounts through the reentrant passwd calls, checks a password against the shadow
 * entry, and hands out a job's stored password. WqPwEnt copies what it needs when constructed, and
 * checkPassword later uses that copied name to find the hash. Buffers that held a hash or crypt's
 * work are wiped before they are freed.
 */
#include "platform/users.h"

#include <crypt.h>
#include <shadow.h>
#include <string.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/settings.h"

namespace {

// Room for the texts of one entry; an entry needing more makes the lookup fail like an unknown
// user.
constexpr size_t kEntrySpace = 16384;

// Copies the name because p's texts lie in the caller's temporary buffer.
void take(const struct passwd& p, bool& found, std::string& name, uid_t& uid, gid_t& gid)
{
    found = true;
    name = p.pw_name ? p.pw_name : "";
    uid = p.pw_uid;
    gid = p.pw_gid;
}

CYvError refused(const char* why)
{
    return FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32FunctionFailed, why);
}

}  // namespace

struct passwd* WQ_getpwnam(const char* name, struct passwd* entry, char* buffer, size_t size)
{
    struct passwd* found = nullptr;
    if (!name || !*name || !entry || !buffer)
        return nullptr;
    // A nonzero result is a lookup error; an unknown user gives 0 with found left null. Both reach
    // the caller as null.
    if (getpwnam_r(name, entry, buffer, size, &found) != 0)
        return nullptr;
    return found;
}

// A failed lookup leaves uid and gid at 0, which are root's, so test found() before using them.
WqPwEnt::WqPwEnt(uid_t uid)
{
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> space(kEntrySpace);
    if (getpwuid_r(uid, &entry, space.data(), space.size(), &found) == 0 && found)
        take(*found, found_, name_, uid_, gid_);
}

WqPwEnt::WqPwEnt(const std::string& name)
{
    struct passwd entry {};
    std::vector<char> space(kEntrySpace);
    if (struct passwd* found = WQ_getpwnam(name.c_str(), &entry, space.data(), space.size()))
        take(*found, found_, name_, uid_, gid_);
}

CYvError WqPwEnt::checkPassword(const char* clearText) const
{
    if (!found_)
        return refused("no such user");
    if (!clearText || !*clearText)
        return refused("empty password");
    struct spwd entry {};
    struct spwd* shadow = nullptr;
    std::vector<char> space(kEntrySpace);
    if (getspnam_r(name_.c_str(), &entry, space.data(), space.size(), &shadow) != 0 || !shadow || !shadow->sp_pwdp) {
        explicit_bzero(space.data(), space.size());
        return refused("the user's shadow entry cannot be read");
    }
    // "!" or "*" in front: locked or no password; anything not a hash never matches.
    const char* hash = shadow->sp_pwdp;
    bool match = false;
    if (hash[0] != '\0' && hash[0] != '!' && hash[0] != '*') {
        // crypt_data is large, so it lives on the heap rather than on the stack.
        auto work = std::make_unique<struct crypt_data>();
        const char* computed = crypt_r(clearText, hash, work.get());
        // The stored hash also serves as the setting, giving crypt_r its method and salt. A null
        // or a result starting with "*" means crypt_r failed and must not count as a match.
        match = computed && computed[0] != '*' && std::strcmp(computed, hash) == 0;
        explicit_bzero(work.get(), sizeof *work);
    }
    explicit_bzero(space.data(), space.size());
    return match ? CYvError::Success() : refused("wrong password");
}

bool WQPassword::decipher(const std::string& stored, char* out, size_t size)
{
    if (!out || size == 0)
        return false;
    // Cleared before any check, so every later refusal leaves an empty text.
    std::memset(out, 0, size);
    // A password in a file that others may read is refused rather than used.
    const std::string file = FsrPlatformSetting("TaskOptionsFile");
    struct stat st {};
    // Any group or other permission bit refuses: 0600 passes, 0640 leaves 040 and fails.
    if (file.empty() || stat(file.c_str(), &st) != 0 || (st.st_mode & 077) != 0)
        return false;
    // Equal length is refused too, since the terminator needs a byte: a buffer of 8 takes at most
    // 7 characters.
    if (stored.size() >= size)
        return false;
    std::memcpy(out, stored.data(), stored.size());
    return true;
}
