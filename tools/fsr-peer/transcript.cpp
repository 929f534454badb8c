/*
 * Sends each line to standard output, the file or both under one mutex, so lines from different
 * threads stay whole and in matching order.
 */
#include "tools/fsr-peer/transcript.h"

#include <cerrno>
#include <cstring>

Transcript::~Transcript()
{
    if (file_)
        fclose(file_);
}

bool Transcript::Open(const std::string& path, std::string* error)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Reopening closes the earlier file first; if fopen then fails, file_ is null and the
    // destructor closes nothing twice.
    if (file_)
        fclose(file_);
    file_ = fopen(path.c_str(), "w");
    if (!file_) {
        if (error)
            *error = "cannot create " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

void Transcript::Line(const std::string& text)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Flushed line by line: a killed or crashed session still leaves what happened so far.
    if (echo_) {
        fprintf(stdout, "%s\n", text.c_str());
        fflush(stdout);
    }
    if (file_) {
        fprintf(file_, "%s\n", text.c_str());
        fflush(file_);
    }
}

void Transcript::FileOnly(const std::string& text)
{
    std::lock_guard<std::mutex> guard(lock_);
    // With no file open the text is dropped, not echoed.
    if (file_) {
        fprintf(file_, "%s\n", text.c_str());
        fflush(file_);
    }
}
