// The record of one peer session: one line per message, ">> NAME" sent and "<< NAME" received,
// printed on standard output and written to the job's transcript file.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

class Transcript {
public:
    Transcript() = default;
    Transcript(const Transcript&) = delete;
    Transcript& operator=(const Transcript&) = delete;
    ~Transcript();

    // Opens (truncates) the transcript file. False with `error` set when it cannot be made.
    bool Open(const std::string& path, std::string* error);

    void Sent(const std::string& name) { Line(">> " + name); }
    void Received(const std::string& name) { Line("<< " + name); }
    // Any other line; printed and written as given.
    void Line(const std::string& text);
    // False: lines go to the file only (fsr-peer restore shows its own progress instead).
    void SetEcho(bool echo) { echo_ = echo; }
    // A line for the file alone (the failed step, which goes to standard error besides).
    void FileOnly(const std::string& text);

private:
    std::mutex lock_;  // the Restore Head and data mover of later sessions write from their threads
    FILE* file_ = nullptr;
    bool echo_ = true;
};
