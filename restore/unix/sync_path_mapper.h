// The path map of a synchronising restore: which source folder goes back to which destination,
// which user owns each destination, whether files modified on the destination are kept aside,
// and when the last sync backup ran.
//
// Threads: built and initialised on the host thread during start-up; source paths are fed and
// source monikers resolved on the message thread before the first item; owners, the preserve rule
// and the last backup time are read by the pipeline thread and item workers afterwards. No lock:
// nothing is written once items flow.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "restore/factory/factory.h"

class WellKnownFolderImpl;

// One source folder and the destination it is restored to (empty: not restored).
struct SrcDestMap {
    SrcDestMap(std::string source, std::string destination) : src(std::move(source)), dest(std::move(destination)) {}
    std::string src;
    std::string dest;
};

// Settings of section FileSystemAgent read here (see docs/settings.md).
constexpr const char* kSyncRestoreMapFileKey = "sSyncRestoreMapFile";  // file mode: the map file
constexpr const char* kSyncRestoreInProgressKey = "sSyncRestoreInProgress";

class CSyncRestorePathMapper {
public:
    explicit CSyncRestorePathMapper(int64_t jobId);
    ~CSyncRestorePathMapper() = default;
    CSyncRestorePathMapper(const CSyncRestorePathMapper&) = delete;
    CSyncRestorePathMapper& operator=(const CSyncRestorePathMapper&) = delete;

    // 0: a synchronising restore, ready; 1: not a synchronising restore; -1: the job must fail
    // (an option that cannot be read, a map entry that cannot be decoded, no usable pair, a map
    // file that cannot be read, a moniker without the folder service).
    int InitSyncRestore();
    // The path to restore from for a source path of the job (a smart-content path gives its real
    // source and records its moniker).
    std::string InitSrcPath(const std::string& srcPath);
    // Resolves source monikers of the pairs; error 1168 when one is not known (pairs unchanged).
    CYvError InitMappedFileRestore();
    const std::vector<SrcDestMap>& GetMappedPaths() const { return pairs_; }
    // The owner recorded for destination `absDest`; false (and `out` 0/0) when none is: the items
    // then keep their backed-up owner.
    bool GetUserAndGroupIDForPath(const std::string& absDest, UserGroupID& out) const;
    bool ShouldPreserveModifiedFiles() const { return preserveModifiedFiles_; }
    int64_t GetLastSyncBackupTime() const { return lastSyncBackupTime_; }

    // Every "\" as "/".
    static std::string ConvertPathToNativeFormat(const std::string& path);
    // A path "!#22!user|moniker": true with the user and the moniker (leading "\" then "/" removed).
    static bool ParseUserMoniker(const std::string& path, std::string& user, std::string& moniker);

private:
    int initFromMapFile(const std::string& path);
    // Checks a moniker destination with the folder service (made on first use into `service`):
    // 1 known, 0 unknown (skip the pair), -1 no service.
    int checkDestMoniker(const std::string& dest, std::unique_ptr<WellKnownFolderImpl>& service);
    void ExpandDestMonikers(WellKnownFolderImpl* service, const std::vector<SrcDestMap>& pairs);
    void PopulateDestUserAndGroupID(const std::string& user, const std::string& absPath);
    void FindLastSyncBackupTime();

    std::map<std::string, UserGroupID> destOwners_;
    std::map<std::string, std::string> sourceMonikers_;  // moniker -> real source path
    std::vector<SrcDestMap> pairs_;
    int64_t jobId_;
    bool hasSourceMonikers_ = false;
    bool preserveModifiedFiles_ = false;
    int64_t lastSyncBackupTime_ = 0;  // seconds since the epoch; 0 = none found
};
