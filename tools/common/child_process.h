// A child process started from an argument vector (never through a shell), with a bounded wait.
// Used by fsr-peer to run the host and by the tests to run fsr-peer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child still running when its owner goes away is killed and reaped.
    ~ChildProcess();

    // Starts argv[0] (a path, not searched in PATH) with the arguments and the current environment
    // plus `setEnv` ("NAME=VALUE" entries). When `outputPath` is not empty, the child's standard
    // output and standard error go to that file (created or truncated). Descriptors other than
    // 0, 1 and 2 are not inherited. Returns false with `error` set when the child could not be made;
    // a program that cannot be executed shows as exit status 127.
    bool Start(const std::vector<std::string>& argv, std::string* error, const std::vector<std::string>& setEnv = {},
               const std::string& outputPath = "");

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }

    // Waits at most `limit` for the child to end. True when it has ended (then ExitStatus and
    // Signalled tell how); false when it still runs.
    bool WaitFor(std::chrono::milliseconds limit);
    // True once the child has ended; does not block.
    bool HasExited();

    // Kills the child (SIGKILL) and reaps it.
    void Kill();

    // Valid once the child has ended: the exit status, or 128 + signal number when a signal ended it.
    int ExitStatus() const { return status_; }
    bool Signalled() const { return signalled_; }

private:
    bool Reap(bool block);

    pid_t pid_ = -1;
    bool exited_ = false;
    bool signalled_ = false;
    int status_ = -1;
};
