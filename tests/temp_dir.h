// Small helpers shared by tests that make scratch directories or start the tools as children.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fsrtest {

// A new private directory under $TMPDIR (or /tmp) named `prefix`-XXXXXX; empty on failure.
inline std::string MakeTempDir(const char* prefix)
{
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// Removes `path` and everything below it, read-only directories too (a restore not run as root
// cannot unlink the children of a directory without its owner's write bit).
inline void RemoveTree(const std::filesystem::path& path)
{
    std::error_code ec;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
        chmod(path.c_str(), 0700);
        for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec))
                chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path, ec);
}

// Environment for a child under the sanitizers: a report ends it with 86, not 1, so a crashed
// child cannot pass for a job that failed (status 1).
inline std::vector<std::string> SanitizerExitCode()
{
    std::vector<std::string> env;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char* old = getenv(name);
        env.push_back(std::string(name) + "=" + (old && *old ? std::string(old) + ":" : "") + "exitcode=86");
    }
    return env;
}

}  // namespace fsrtest
