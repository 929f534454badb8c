/*
 * Works out where the host program lives and hands its command line, one argument per element, to
 * the child process the launcher owns.
 */
#include "tools/fsr-peer/host_launcher.h"

#include <filesystem>

std::string DefaultHostPath()
{
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // When the link cannot be read, the bare name is returned, without a directory.
    if (ec)
        return "fsr-host";
    return (self.parent_path() / "fsr-host").string();
}

bool HostLauncher::Start(const std::string& hostPath, const std::string& address, const std::string& settingsPath,
                         std::string* error)
{
    return process_.Start({hostPath, "--connect", address, "--settings", settingsPath}, error);
}
