/*
 * Prepares a session's directory and gathers the host's settings in memory until they are written
 * out. Make has to come first, because the paths derive from path_ and it seeds the Platform
 * defaults. Later Set calls replace those or add to them, and WriteSettings puts out what has been
 * gathered by then.
 */
#include "tools/fsr-peer/job_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

bool JobDir::Make(const std::string& dir, std::string* error)
{
    std::error_code ec;
    if (dir.empty()) {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fsr-job-XXXXXX";
        // mkdtemp replaces the X's in place, so it needs a writable copy that ends in a NUL.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data())) {
            *error = "cannot make a job directory from " + pattern + ": " + strerror(errno);
            return false;
        }
        path_ = buffer.data();
    } else {
        fs::create_directories(dir, ec);
        if (ec) {
            *error = "cannot make job directory " + dir + ": " + ec.message();
            return false;
        }
        path_ = fs::absolute(dir, ec).lexically_normal().string();
        // Normalising keeps a final slash ("/tmp/job/" stays so), which would double up in the
        // paths appended later; "/" itself is left alone.
        if (path_.size() > 1 && path_.back() == '/')
            path_.pop_back();
    }
    // A reused directory starts clean of what a session writes, so what it shows is this run's.
    for (const std::string& stale : {LogPath(), PeerLogPath(), TranscriptPath(), ResultsDir() + "/job-events.jsonl"})
        fs::remove(stale, ec);
    // This sets ec anew, so a failed removal above does not fail Make.
    fs::create_directories(ResultsDir(), ec);
    if (ec) {
        *error = "cannot make " + ResultsDir() + ": " + ec.message();
        return false;
    }
    Set("Platform", "JobResultsDir", ResultsDir());
    Set("Platform", "LogFile", LogPath());
    Set("Platform", "LogLevel", "10");
    return true;
}

void JobDir::Set(const std::string& section, const std::string& key, const std::string& value)
{
    auto found = sections_.find(section);
    if (found == sections_.end()) {
        // The map sorts by name; this list keeps the order of first use for the file.
        sectionOrder_.push_back(section);
        sections_[section].emplace_back(key, value);
        return;
    }
    for (auto& entry : found->second)
        if (entry.first == key) {
            entry.second = value;
            return;
        }
    found->second.emplace_back(key, value);
}

bool JobDir::WriteSettings(std::string* error) const
{
    std::ofstream out(SettingsPath(), std::ios::trunc);
    for (const std::string& section : sectionOrder_) {
        out << '[' << section << "]\n";
        for (const auto& entry : sections_.at(section))
            out << entry.first << '=' << entry.second << '\n';
        out << '\n';
    }
    // Closing flushes, so a write error held back by buffering shows in the test below, as does a
    // failed open.
    out.close();
    if (!out) {
        *error = "cannot write " + SettingsPath();
        return false;
    }
    return true;
}
