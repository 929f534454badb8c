// The restore-or-skip decision for the version-10 seek entries, and the delete replay of
// synchronising restores.
//
// Seek forwarding asks the decision, entry by entry, whether an item must be read from the media
// at all; an item it skips is never sent by the data mover and its result is recorded at once
// from the message thread. The base class restores every item; a derived kind decides from the
// job options and the state of the destination (seek_decision_unix.h).
//
// Threads: created, used and deleted on the message thread (the controller's destructor deletes
// it on the host thread once the message thread has ended). No locking of its own.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "platform/errors.h"
#include "platform/timeutil.h"

class FsRestoreObjectsFactory;
class FclRestore;
class EvEvent;

// Context of the folder walk of the delete replay: the decision's last backup time (not owned;
// null = remove everything).
struct CallbackContext {
    const CTimeStamp* lastBackupTime = nullptr;
};

class SeekDecisionBase {
public:
    SeekDecisionBase() = default;
    virtual ~SeekDecisionBase();
    SeekDecisionBase(const SeekDecisionBase&) = delete;
    SeekDecisionBase& operator=(const SeekDecisionBase&) = delete;

    // Stores the pointers (not owned) and the replay flag, copies the last backup time when one
    // is given (null = files modified on the destination need not be preserved). 1.
    virtual int init(FsRestoreObjectsFactory* factory, FclRestore* controller, EvEvent* event, bool replayDeletes,
                     CTimeStamp* lastBackupTime);
    // 1 = read the item from the media, 0 = skip it (GetSkipReason and GetRestoredPath then
    // describe it). The base restores everything.
    virtual int shouldFileBeRestored(const char* path, unsigned long mtime, uint64_t flags);
    virtual int shouldFileBeRestored(const char* path, unsigned long mtime, uint64_t flags, unsigned long version);
    virtual int shouldFileBeRestored(const char* path, unsigned long mtime, uint64_t flags, unsigned long version,
                                     unsigned long ctime);
    // Item error code of the last decision or delete.
    virtual uint32_t GetSkipReason();
    // Destination computed by the last decision; the base clears `out`.
    virtual void GetRestoredPath(std::string& out);
    virtual void SetRestoredPath(const std::string& path);
    virtual void printStats();
    virtual bool isSeekOptimizationAvailable();
    virtual void printPerfCounter();
    // Replays one delete entry: 0 skipped, 2 deleted, 3 failed; the skip reason says why.
    virtual int ProcessDelete(const char* path, uint64_t flags);
    virtual bool computeRestoredPath(const char* path, bool isDir, std::string* out);
    virtual bool computeRestoredPath(const char* path, bool isDir, std::string* out, unsigned long version);
    // 0 mapped (out set), 1 mapping off, 2 rejected (skip reason set), 3 no mapping for the item.
    // The base answers 0 and leaves `out` as it is.
    virtual int computeMappedPath(const char* path, std::string* out);
    virtual void enableTracingIfNecessary(const char* path);

    // Deletes one destination file or folder (folders with everything below them, keeping files
    // newer than the last backup). 0 skipped, 2 deleted, 3 failed.
    int ProcessDelete(const std::string& path, bool isDir);
    uint64_t GetDeletedCount() const { return deletedCount; }
    // Walker of the folder removal: removes nothing itself, refuses (error 774 "NEWER") an entry
    // written after the last backup time in `context` (a CallbackContext).
    static CYvError RemoveDirectoryWalker(const char* folder, const char* name, bool isDirectory, void* context);

protected:
    // Acts on one delete entry whose destination is `mapped`. The base deletes it as it stands.
    virtual int removeMapped(const char* entryPath, const std::string& mapped, bool isDir);

    // Writes a debug line of a traced item (or any debug line of the decision) to the job's
    // debug output; nothing without an event object.
    void debugLine(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool isTraced() const { return !tracedPath.empty(); }

    bool seekAvailable = false;
    FsRestoreObjectsFactory* factory = nullptr;
    FclRestore* controller = nullptr;
    EvEvent* event = nullptr;
    uint32_t skipReason = 0;
    uint32_t replayDeletes = 0;
    uint64_t deletedCount = 0;
    std::unique_ptr<CTimeStamp> lastBackupTime;
    std::list<std::string> traceList;
    std::string tracedPath;
};

// Chooses and makes the decision object of a job.
class SeekDecisionFactoryObj {
public:
    // 7 the Unix file-system kind, 0 and 2 to 6 the base kind, any other kind null. Never throws.
    static SeekDecisionBase* allocateObj(int kind);
    // The kind from the job's options and application type, then allocateObj(kind).
    static SeekDecisionBase* allocateObj(FsRestoreObjectsFactory* factory, FclRestore* controller);
    static int chooseKind(FsRestoreObjectsFactory* factory, FclRestore* controller);
};
