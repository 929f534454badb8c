// Shared pieces of the fuzz targets: a log writer that formats every line (so a bad format or a
// text without its terminator shows under the sanitizers) and throws it away, and the seed mode.
#pragma once

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/log.h"

namespace fsrfuzz {

class DiscardingLog : public CLogWriterInterface {
public:
    int GetCurrentLevel() override { return 10; }
    void WriteV(int, const char*, int, uint64_t, const char* format, va_list args) override
    {
        char line[4096];
        vsnprintf(line, sizeof line, format, args);
    }
};

inline void SilenceLog()
{
    g_ptrLogWriter = std::make_shared<DiscardingLog>();
}

// FSR_FUZZ_WRITE_SEEDS=<dir>: the target writes its seed corpus there and exits instead of fuzzing.
inline const char* SeedDirectory()
{
    const char* dir = getenv("FSR_FUZZ_WRITE_SEEDS");
    return dir && *dir ? dir : nullptr;
}

inline void WriteSeed(const std::string& dir, const std::string& name, const std::vector<unsigned char>& bytes)
{
    mkdir(dir.c_str(), 0755);
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void Check(bool condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "fuzz check failed: %s\n", what);
        abort();
    }
}

}  // namespace fsrfuzz
