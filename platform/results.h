// The job results store: plain files in the job's folder of the job-results directory.
//
// The job's folder is <JobResultsDir>/WQ_JobResults/<backup-domain number>/0/<job id>; file kind 2
// is "RestoreResults.txt" there, and the raw file of kind 2 is "RestoreResults.raw" (written by the
// caller). Every call that can fail returns TRUE ON FAILURE. One store is used by one thread at a
// time (the controller serialises item lines under its results lock).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

class StoreResults {
public:
    static constexpr int kRestoreResults = 2;

    // Without a job-results directory the store has no directory and every open fails.
    StoreResults(uint32_t backupDomain, int64_t jobId, bool create, void* reserved);
    virtual ~StoreResults();
    StoreResults(const StoreResults&) = delete;
    StoreResults& operator=(const StoreResults&) = delete;

    // The job's folder (created when `create` was true), empty when there is none.
    const std::string& getDirectory() const { return directory_; }
    const char* getDirectoryText() const { return directory_.c_str(); }

    // Opens (creates or truncates, or appends when `append`) the file of `kind`. True on failure.
    virtual bool openFile(int kind, bool truncate, bool append);
    // Gives the path of the raw file of `kind` for the caller to write; a symbolic link at that
    // path is removed first. True on failure.
    virtual bool openRaw(int kind, std::string& pathOut);
    // Writes the text and a line feed; `flush` pushes it to the file at once. True on failure.
    virtual bool putLine(const std::string& text, bool flush);
    // Writes "<line> <status>\n". True on failure.
    virtual bool setRestoreStatusOnObject(const std::string& line, int status, bool flush);
    // True on failure (including "nothing open").
    virtual bool closeFile();

    // File names of the kinds (empty for an unknown kind).
    static std::string FileName(int kind);
    static std::string RawFileName(int kind);
    // <base>/WQ_JobResults/<domain>/0/<job id> (no trailing "/"); empty base gives empty.
    static std::string JobFolder(const std::string& base, uint32_t backupDomain, int64_t jobId);

private:
    std::string directory_;
    int64_t jobId_;
    FILE* file_ = nullptr;
};
