// The log writer of the tests: it keeps every line with its level, in the order written, so a
// test can look for the texts the restore writes and for their order. Any thread may write and
// ask at once (the controller's threads write concurrently). Made from a log file, it holds what
// a child process logged, for the same questions.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log.h"

namespace fsrtest {

class CapturingLog : public CLogWriterInterface {
public:
    CapturingLog() = default;
    // The lines of `logFile` as FileLogWriter writes them ("PID TID MM/DD HH:MM:SS.mmm LEVEL JOB
    // FUNCTION:LINE TEXT"), each kept whole; none when the file cannot be read.
    explicit CapturingLog(const std::string& logFile)
    {
        std::ifstream in(logFile);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string pid, tid, date, time;
            int level = kNoLevel;
            if (!(fields >> pid >> tid >> date >> time >> level))
                level = kNoLevel;
            lines_.push_back({level, line});
        }
    }

    int GetCurrentLevel() override { return 10; }
    void WriteV(int level, const char*, int, uint64_t, const char* format, va_list args) override
    {
        char line[4096];
        vsnprintf(line, sizeof line, format, args);
        std::lock_guard<std::mutex> hold(lock_);
        lines_.push_back({level, line});
    }
    // How many lines hold `text`.
    int count(const std::string& text) const
    {
        std::lock_guard<std::mutex> hold(lock_);
        int n = 0;
        for (const Line& l : lines_)
            n += l.text.find(text) != std::string::npos;
        return n;
    }
    // The position of the first line holding `text`, -1 when none does.
    int indexOf(const std::string& text) const
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i].text.find(text) != std::string::npos)
                return static_cast<int>(i);
        return -1;
    }
    bool has(const std::string& text) const { return indexOf(text) >= 0; }
    // Whether an error line (level -1) holds `text`.
    bool hasError(const std::string& text) const
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (const Line& l : lines_)
            if (l.level == -1 && l.text.find(text) != std::string::npos)
                return true;
        return false;
    }
    // The highest level of a line, -1 when there is none.
    int highestLevel() const
    {
        std::lock_guard<std::mutex> hold(lock_);
        int highest = -1;
        for (const Line& l : lines_)
            highest = std::max(highest, l.level);
        return highest;
    }
    // The texts so far, in the order written.
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<std::string> out;
        for (const Line& l : lines_)
            out.push_back(l.text);
        return out;
    }
    void clear()
    {
        std::lock_guard<std::mutex> hold(lock_);
        lines_.clear();
    }

private:
    // A line of a log file whose level could not be read.
    static constexpr int kNoLevel = INT_MIN;
    struct Line {
        int level;
        std::string text;
    };
    mutable std::mutex lock_;
    std::vector<Line> lines_;
};

}  // namespace fsrtest
