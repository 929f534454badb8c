// Small helpers shared by tests that make scratch directories or start the tools as children.
#pragma once

#include <stdlib.h>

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
