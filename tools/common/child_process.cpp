#include "tools/common/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace {

std::string EnvName(const std::string& entry)
{
    return entry.substr(0, entry.find('='));
}

}  // namespace

ChildProcess::~ChildProcess()
{
    if (pid_ > 0 && !exited_)
        Kill();
}

bool ChildProcess::Start(const std::vector<std::string>& argv, std::string* error,
                         const std::vector<std::string>& setEnv, const std::string& outputPath)
{
    if (argv.empty()) {
        if (error)
            *error = "no program given";
        return false;
    }
    // Everything the child needs is built before it is started.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    std::vector<std::string> envCopy;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        bool replaced = false;
        for (const std::string& s : setEnv)
            if (EnvName(s) == EnvName(entry))
                replaced = true;
        if (!replaced)
            envCopy.push_back(entry);
    }
    for (const std::string& s : setEnv)
        envCopy.push_back(s);
    std::vector<char*> env;
    for (const std::string& e : envCopy)
        env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);

    int outFd = -1;
    if (!outputPath.empty()) {
        outFd = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (outFd < 0) {
            if (error)
                *error = "cannot open " + outputPath + ": " + strerror(errno);
            return false;
        }
    }
    // posix_spawn starts the child without copying this process's memory (the parent waits until
    // the child has run its exec, as with vfork) and returns the error of an exec that failed.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int failed = 0;
    if (outFd >= 0) {
        failed = posix_spawn_file_actions_adddup2(&actions, outFd, 1);
        if (failed == 0)
            failed = posix_spawn_file_actions_adddup2(&actions, outFd, 2);
    }
    // The child keeps only 0, 1 and 2.
    if (failed == 0)
        failed = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    if (failed == 0)
        failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (outFd >= 0)
        close(outFd);
    if (failed != 0) {
        // As a child whose exec failed ends (posix_spawn has reaped it).
        exited_ = true;
        status_ = 127;
        if (error)
            *error = "cannot execute " + argv[0] + ": " + strerror(failed);
        return false;
    }
    pid_ = pid;
    exited_ = false;
    signalled_ = false;
    status_ = -1;
    return true;
}

bool ChildProcess::Reap(bool block)
{
    if (pid_ <= 0)
        return true;
    if (exited_)
        return true;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0)
        return false;
    exited_ = true;
    if (r < 0) {
        // Not ours any more (reaped elsewhere): count it as ended without a known status.
        status_ = -1;
        return true;
    }
    if (WIFSIGNALED(status)) {
        signalled_ = true;
        status_ = 128 + WTERMSIG(status);
    } else {
        status_ = WEXITSTATUS(status);
    }
    return true;
}

bool ChildProcess::HasExited()
{
    return Reap(false);
}

bool ChildProcess::WaitFor(std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    if (Reap(false))
        return true;
    // A descriptor that becomes readable when the child ends: woken at once, not at the next
    // look (a job's end would otherwise wait for it). Kernels without it are looked at often.
#ifdef SYS_pidfd_open
    const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
#else
    const int ended = -1;
#endif
    bool done = false;
    while (!(done = Reap(false))) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        if (ended >= 0) {
            pollfd p{ended, POLLIN, 0};
            (void)poll(&p, 1, static_cast<int>(left.count()) + 1);
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(1)));
        }
    }
    if (ended >= 0)
        close(ended);
    return done;
}

void ChildProcess::Kill()
{
    if (pid_ <= 0 || exited_)
        return;
    kill(pid_, SIGKILL);
    Reap(true);
}
