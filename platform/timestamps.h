// Folder time stamps: directory times are collected while the restore runs and applied at the end,
// deepest first, because creating a child changes its parent's times.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errors.h"

class WQJobCtrlClient;
class StoreResults;

// One directory's times, as 100-ns ticks since 1601-01-01 UTC (0 = not given). The setters also
// take any time-stamp type with a Ticks() member.
class CTimestampData {
public:
    void SetFileName(const std::string& name) { fileName_ = name; }
    void SetReportingFileName(const std::string& name) { reportingName_ = name; }
    void SetCreationTime(long long ticks) { creation_ = ticks; }
    void SetModifiedTime(long long ticks) { modified_ = ticks; }
    void SetAccessTime(long long ticks) { access_ = ticks; }
    template <class T>
    requires requires(const T& t) { t.Ticks(); }
    void SetCreationTime(const T& t) { creation_ = t.Ticks(); }
    template <class T>
    requires requires(const T& t) { t.Ticks(); }
    void SetModifiedTime(const T& t) { modified_ = t.Ticks(); }
    template <class T>
    requires requires(const T& t) { t.Ticks(); }
    void SetAccessTime(const T& t) { access_ = t.Ticks(); }

    const std::string& GetFileName() const { return fileName_; }
    // The name for results lines: the reporting name when set, else the file name.
    const std::string& GetReportingFileName() const { return reportingName_.empty() ? fileName_ : reportingName_; }
    long long GetCreationTime() const { return creation_; }
    long long GetModifiedTime() const { return modified_; }
    long long GetAccessTime() const { return access_; }

private:
    std::string fileName_;
    std::string reportingName_;
    long long creation_ = 0;
    long long modified_ = 0;
    long long access_ = 0;
};

// Collects entries from the pipeline thread and applies them at restore end. Thread-safe.
class CRestoreTimestampHandler {
public:
    // `results` (may be null, not owned) receives one restored line per directory at Apply.
    CRestoreTimestampHandler(uint32_t backupDomain, int64_t jobId, WQJobCtrlClient* jobCtrl, StoreResults* results);
    virtual ~CRestoreTimestampHandler() = default;

    // The entry is copied; the caller keeps its own. Error after Close().
    CYvError Add(const CTimestampData& entry);
    CYvError Add(const CTimestampData* entry);
    CYvError Add(const CTimestampData& entry, int64_t multiNodeTaskId);
    CYvError Add(const CTimestampData* entry, int64_t multiNodeTaskId);
    CYvError AddLongpath(const CTimestampData& entry, int64_t taskId);
    CYvError AddLongpath(const CTimestampData* entry, int64_t taskId);

    // Sets the access and modification times of every entry, deepest path first, without
    // following a symbolic link at the path. Applies all entries; the error of the first failure.
    CYvError Apply();
    // Drops what is left; further Add calls fail.
    CYvError Close();

    size_t size() const;
    // Status written to the results store for a directory whose times were applied.
    static constexpr int kRestoredStatus = 5;
    static constexpr int kFailedStatus = 3;

private:
    uint32_t backupDomain_;
    int64_t jobId_;
    WQJobCtrlClient* jobCtrl_;
    StoreResults* results_;
    mutable std::mutex lock_;
    std::vector<CTimestampData> entries_;
    bool closed_ = false;
};
