// The container map: per container file, how the restore of its extents is going (how many there
// are, how many were processed, whether one failed, the container's result, its destination and
// the times to set once it is complete).
//
// Threads: every operation of CContainerConfigInfo holds the map's critical section from its first
// to its last access of the map, so that the host's calls (through the controller's public
// operations) and the pipeline thread's do not interleave on one record. The section is recursive.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/errors.h"
#include "platform/item_header.h"
#include "restore/controller/sync.h"

namespace FILEEXTENT_RESTORE {
enum RestoreStatus { SUCCESS = 0, FAILED = 1, SKIPPED = 2, PROGRESSING = 3 };
// "SUCCESS", "FAILED", "SKIPPED", "PROGRESSING"; "" for any other value.
const char* RestoreStatusToString(int status);
}  // namespace FILEEXTENT_RESTORE

// One container file. Copies copy every field.
class CContainerConfig {
public:
    CContainerConfig() = default;
    // From the container's item header: name, times and size; extent size and total 0.
    CContainerConfig(const RZFileHeader& header, const std::string& mappedPath);

    void GetMappedPath(std::string& out) const { out = m_mappedPath; }
    uint32_t GetATime() const { return m_atime; }
    uint32_t GetMTime() const { return m_mtime; }
    uint64_t GetProcessedExtents() const { return m_processedExtents; }
    uint64_t GetFileSize() const { return m_fileSize; }
    bool AnyExtentRestoreFailed() const { return m_anyExtentFailed; }

    std::string m_headerPath;  // the key: the container's name in the item header
    std::string m_mappedPath;  // where it is restored
    uint32_t m_ctime = 0;      // stored, never read
    uint32_t m_atime = 0;
    uint32_t m_mtime = 0;
    uint64_t m_extentSize = 0;
    uint64_t m_totalExtents = 0;
    uint64_t m_processedExtents = 0;
    uint64_t m_fileSize = 0;
    int32_t m_resultCode = 0;  // 0: no failure reported
    bool m_anyExtentFailed = false;
};

// Operations that take an extent's name find its container through ExtentNameConverter (trailing
// "/" removed); those that take a container path use it as it is. A missing record is the error
// ENOENT "An entry does not exists for container file=<path>".
class CContainerConfigInfo {
public:
    CContainerConfigInfo() = default;
    CContainerConfigInfo(const CContainerConfigInfo&) = delete;
    CContainerConfigInfo& operator=(const CContainerConfigInfo&) = delete;

    // Replaces the record of the same header path, or adds it; always succeeds.
    CYvError Insert(const CContainerConfig& record);
    CYvError Query(const std::string& containerPath, CContainerConfig& out);
    CYvError Delete(const std::string& containerPath);
    CYvError UpdateContainerItemWithIdxMeta(const std::string& extentPath, uint64_t totalExtents, uint64_t extentSize);
    // `out` is true while the container has a record with no failed extent and result 0; false
    // otherwise, a missing record included (not an error). Always succeeds.
    CYvError ShouldRestoreCurrFileExtent(const std::string& extentPath, bool& out);
    // `out` becomes true when no extent failed, the result is 0 and every extent was processed;
    // otherwise it stays as it was and the counts are logged.
    CYvError AreAllExtentsRestoredForContainerFile(const std::string& containerPath, bool& out);
    CYvError GetMappedPathForHdrPath(const std::string& containerPath, std::string& out);
    // A non-zero rc becomes the container's result; 0 leaves it.
    CYvError HandleRestoreContainerUpdate(const std::string& containerPath, int rc);
    // One more extent processed; a non-zero rc also fails the container.
    CYvError HandleRestoreExtentUpdate(const std::string& extentPath, int rc);
    CYvError GetContainerFileSizeForExtentPath(const std::string& extentPath, uint64_t& size);
    CYvError GetProcessedExtentsForExtentPath(const std::string& extentPath, uint64_t& processed, bool& failed);

private:
    // The record of `containerPath` or null; the caller holds m_lock.
    CContainerConfig* find(const std::string& containerPath);

    FXCriticalSection m_lock;
    std::map<std::string, CContainerConfig> m_containers;
};
