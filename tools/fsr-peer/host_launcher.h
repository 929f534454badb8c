// Starts fsr-host connected to the peer's address, as a child process with an argument vector.
#pragma once

#include <string>

#include "tools/common/child_process.h"

// fsr-host beside the running executable (the directory of /proc/self/exe).
std::string DefaultHostPath();

class HostLauncher {
public:
    // Runs `hostPath --connect ADDRESS --settings SETTINGS`. False with `error` when it could not run.
    bool Start(const std::string& hostPath, const std::string& address, const std::string& settingsPath,
               std::string* error);

    ChildProcess& Process() { return process_; }

private:
    ChildProcess process_;
};
