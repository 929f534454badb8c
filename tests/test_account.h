// A user with its own primary group, made with the system's account tools for one test and
// removed after it.
#pragma once

#include <crypt.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/child_process.h"

namespace fsrtest {

// Runs a program of the system with an argument vector; true when it exits with 0. The account
// tools refuse while another one holds the account files (tests run in parallel): tried again.
inline bool RunTool(const std::vector<std::string>& argv, const std::string& output)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        ChildProcess child;
        std::string error;
        if (!child.Start(argv, &error, {}, output))
            return false;
        if (!child.WaitFor(std::chrono::seconds(30))) {
            child.Kill();
            return false;
        }
        if (child.ExitStatus() == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// A user with its own primary group and the password `password`, removed with the object.
class TestAccount {
public:
    TestAccount(const std::string& dir, const std::string& password)
        : name_("fsrtu" + std::to_string(getpid())), output_(dir + "/account-tools.txt")
    {
        char salt[CRYPT_GENSALT_OUTPUT_SIZE];
        struct crypt_data work {};
        const char* hash = crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt)
                               ? crypt_r(password.c_str(), salt, &work)
                               : nullptr;
        groupMade_ = RunTool({"/usr/sbin/groupadd", name_}, output_);
        userMade_ =
            groupMade_ && hash &&
            RunTool({"/usr/sbin/useradd", "-M", "-N", "-g", name_, "-s", "/usr/sbin/nologin", "-p", hash, name_},
                    output_);
        if (struct passwd* p = userMade_ ? getpwnam(name_.c_str()) : nullptr) {
            uid_ = p->pw_uid;
            gid_ = p->pw_gid;
        }
    }
    ~TestAccount()
    {
        if (userMade_)
            RunTool({"/usr/sbin/userdel", name_}, output_);
        if (groupMade_)
            RunTool({"/usr/sbin/groupdel", name_}, output_);
    }
    bool made() const { return userMade_ && uid_ != 0; }
    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

private:
    std::string name_;
    std::string output_;
    bool groupMade_ = false;
    bool userMade_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

}  // namespace fsrtest
