// The job directory of one peer session: settings.ini, results/, fsrestore.log (the host's log),
// transcript.txt and fsr-peer.log (the peer's own connection lines).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

class JobDir {
public:
    // Uses `dir` (made when missing), or a new directory under $TMPDIR (or /tmp) when empty.
    bool Make(const std::string& dir, std::string* error);

    const std::string& Path() const { return path_; }
    std::string SettingsPath() const { return path_ + "/settings.ini"; }
    std::string ResultsDir() const { return path_ + "/results"; }
    std::string LogPath() const { return path_ + "/fsrestore.log"; }
    std::string TranscriptPath() const { return path_ + "/transcript.txt"; }
    std::string PeerLogPath() const { return path_ + "/fsr-peer.log"; }

    // Sets one key; later calls for the same key win. The defaults point the job-results
    // directory and the log into the job directory at a detailed level.
    void Set(const std::string& section, const std::string& key, const std::string& value);
    // Writes settings.ini (replacing what was there).
    bool WriteSettings(std::string* error) const;

private:
    std::string path_;
    std::vector<std::string> sectionOrder_;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> sections_;
};
