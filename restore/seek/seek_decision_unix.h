// The seek decision of Unix file-system backup sets: an item that the restore objects would skip
// anyway (newer or unchanged on disk, missing with restore-only-if-exists, present with
// do-not-overwrite) is not requested from the media, and deletes of synchronising restores are
// replayed only inside the job's scope.
//
// Where this decision cannot see what the objects' overwrite rule will see (an entry without a
// change time, a symbolic link standing at the destination), it asks for the item and lets the
// objects decide: an item the objects would restore is never skipped unread.
//
// Threads: the message thread only, like the base.
#pragma once

#include <cstdint>
#include <string>

#include "restore/seek/seek_decision.h"

class SeekDecisionUnixFS : public SeekDecisionBase {
public:
    SeekDecisionUnixFS() = default;
    ~SeekDecisionUnixFS() override;

    // 0 without a factory or controller; else reads the settings, the trace list and the job's
    // options. 1.
    int init(FsRestoreObjectsFactory* factory, FclRestore* controller, EvEvent* event, bool replayDeletes,
             CTimeStamp* lastBackupTime) override;
    int shouldFileBeRestored(const char* path, unsigned long mtime, uint64_t flags) override;
    int shouldFileBeRestored(const char* path, unsigned long mtime, uint64_t flags, unsigned long version) override;
    int shouldFileBeRestored(const char* path, unsigned long mtime, uint64_t flags, unsigned long version,
                             unsigned long ctime) override;
    void GetRestoredPath(std::string& out) override;
    void SetRestoredPath(const std::string& path) override;
    void printStats() override;
    bool isSeekOptimizationAvailable() override;
    bool computeRestoredPath(const char* path, bool isDir, std::string* out, unsigned long version) override;
    int computeMappedPath(const char* path, std::string* out) override;
    void enableTracingIfNecessary(const char* path) override;

    virtual bool shouldFileNeverBeRestored(const char* path, bool isDir);
    virtual bool shouldFileAlwaysBeRestored(const char* path, bool isDir);
    virtual int readRegistryHook();

    uint64_t GetSkippedCount() const { return skippedCount; }

protected:
    // Refuses a delete outside the job's scope, then removes through no-follow descriptors.
    int removeMapped(const char* entryPath, const std::string& mapped, bool isDir) override;

private:
    int shouldFileBeRestoredPrivate(const char* path, unsigned long mtime, uint64_t flags, unsigned long version,
                                    unsigned long ctime);
    int shouldFileBeRestoredBasedOnJobOptions(const std::string& path, unsigned long mtime, bool isDir,
                                              unsigned long ctime);
    bool disableSeekOptimizationBasedOnRestoreOptions(const char* path);
    void loadFilesToTraceList();
    void loadJobOptions();
    void updatePathBasedOnFileVersion(unsigned long version, std::string& path);
    void updatePathBasedOnRestoreSuffix(std::string& path);
    // The directory a delete of `path` must stay under (empty = outside every scope of the job).
    std::string deleteScopeOf(const std::string& path);

    uint64_t skippedCount = 0;
    bool m_bOverwriteStubsOnly = false;
    bool m_bRestoreOnlyIfExists = false;
    bool m_bIndexCacheRestore = false;
    bool m_bDonotOverwrite = false;
    bool m_bUnconditionalOverwrite = false;
    std::string restoredPath;
};
