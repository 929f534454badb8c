// Folder time stamps: directory times are collected while the restore runs and applied at the end,
// deepest first, because creating a child changes its parent's times.
#pragma once

#include <cstdint>
#include <functional>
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

    // The directory's own permission bits, set at the end with its times (none: left as they are).
    void SetMode(uint32_t mode)
    {
        mode_ = mode & 07777;
        hasMode_ = true;
    }
    bool HasMode() const { return hasMode_; }
    uint32_t GetMode() const { return mode_; }
    // Where the caller's opener starts its walk to the directory, and whether every symbolic
    // link on the way is refused (opaque here: only the opener reads them).
    void SetWalkFrom(const std::string& root, bool refuseEveryLink)
    {
        walkRoot_ = root;
        refuseEveryLink_ = refuseEveryLink;
    }
    const std::string& GetWalkRoot() const { return walkRoot_; }
    bool RefusesEveryLink() const { return refuseEveryLink_; }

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
    uint32_t mode_ = 0;
    bool hasMode_ = false;
    std::string walkRoot_;
    bool refuseEveryLink_ = false;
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

    // Opens an entry's directory for its fix-up: a descriptor the caller of Apply owns from then
    // on, or -1 with errno. It must not follow a symbolic link at the directory's own name.
    using DirectoryOpener = std::function<int(const CTimestampData&)>;
    // The opener Apply uses from now on (empty: open(name, O_DIRECTORY | O_NOFOLLOW)).
    void SetDirectoryOpener(DirectoryOpener opener);

    // Opens every entry's directory, deepest path first, and sets through that descriptor its
    // access and modification times and, when the entry has one, its mode. An entry whose
    // directory was replaced by a symbolic link fails and is not followed. Applies all entries;
    // the error of the first failure.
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
    DirectoryOpener opener_;
};
