// A log writer that keeps every line so a test can look for the texts the restore writes.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log.h"

namespace fsrtest {

class CapturingLog : public CLogWriterInterface {
public:
    int GetCurrentLevel() override { return 10; }
    void WriteV(int, const char*, int, uint64_t, const char* format, va_list args) override
    {
        char line[4096];
        vsnprintf(line, sizeof line, format, args);
        std::lock_guard<std::mutex> hold(lock_);
        lines_.emplace_back(line);
    }
    int count(const std::string& text)
    {
        std::lock_guard<std::mutex> hold(lock_);
        int n = 0;
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos)
                ++n;
        return n;
    }
    bool has(const std::string& text) { return count(text) > 0; }
    void clear()
    {
        std::lock_guard<std::mutex> hold(lock_);
        lines_.clear();
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

}  // namespace fsrtest
