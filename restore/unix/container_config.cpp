/*
 * Keeps one record per container file in a map keyed by header path, and turns the outcome of
 * single extents into a verdict on the whole container. Insert adds a record with zero counts when
 * it was built from an item header, UpdateContainerItemWithIdxMeta supplies the expected total,
 * and HandleRestoreExtentUpdate advances the processed count and notes failures.
 * ShouldRestoreCurrFileExtent and AreAllExtentsRestoredForContainerFile then judge from those same
 * fields. A record must be inserted before the updates, which return ENOENT without one.
 */
#include "restore/unix/container_config.h"

#include <cerrno>
#include <cstring>

#include "platform/extent_names.h"
#include "platform/log.h"
#include "platform/strings.h"

namespace {

CYvError missing(const FXCodeLocation& where, const std::string& path)
{
    const std::string text = "An entry does not exists for container file=" + path;
    return FXErrorUtil::ErrorErrNo(where, ENOENT, text.c_str());
}

// The container of an extent's name; a name that names none gives a path no record has.
std::string containerOf(const std::string& extentPath)
{
    std::string name;
    uint64_t number = 0;
    // The extent number is parsed but dropped, since the map holds containers only. When parsing
    // fails, the whole path serves as the name, so the lookup fails in the ordinary way and the
    // error text shows what was asked for.
    if (ExtentNameConverter::GetFileNameAndExtentNumber(extentPath, name, number).IsError())
        name = extentPath;
    TrimRight(name, "/");
    return name;
}

}  // namespace

const char* FILEEXTENT_RESTORE::RestoreStatusToString(int status)
{
    // The position in this array is the enum value, so the order must follow RestoreStatus: 2
    // gives "SKIPPED", while -1 and 4 fall outside the range check.
    static const char* const kNames[] = {"SUCCESS", "FAILED", "SKIPPED", "PROGRESSING"};
    return status >= 0 && status < 4 ? kNames[status] : "";
}

// strnlen stops at the end of the name field, so a name that fills it without a terminating zero
// is still read within bounds. The counts, result code and failure flag keep their in-class
// defaults.
CContainerConfig::CContainerConfig(const RZFileHeader& header, const std::string& mappedPath)
    : m_headerPath(header.h_filename, strnlen(header.h_filename, sizeof header.h_filename)),
      m_mappedPath(mappedPath),
      m_ctime(static_cast<uint32_t>(header.h_ctime)),
      m_atime(header.h_atime),
      m_mtime(static_cast<uint32_t>(header.h_mtime)),
      m_fileSize(header.h_size)
{
}

CContainerConfig* CContainerConfigInfo::find(const std::string& containerPath)
{
    // Uses find rather than operator[], which would add an empty record for an unknown path. The
    // pointer refers into the map and is valid only until that record is erased.
    auto it = m_containers.find(containerPath);
    return it == m_containers.end() ? nullptr : &it->second;
}

CYvError CContainerConfigInfo::Insert(const CContainerConfig& record)
{
    auto_lock hold(&m_lock);
    // Replacing a record also replaces its progress: counts and failure state become those of the
    // new one.
    m_containers[record.m_headerPath] = record;
    return CYvError::Success();
}

CYvError CContainerConfigInfo::Query(const std::string& containerPath, CContainerConfig& out)
{
    auto_lock hold(&m_lock);
    const CContainerConfig* record = find(containerPath);
    if (record == nullptr)
        return missing(FX_LOCATION, containerPath);
    // The caller gets a snapshot; later updates to the map do not reach it.
    out = *record;
    return CYvError::Success();
}

CYvError CContainerConfigInfo::Delete(const std::string& containerPath)
{
    auto_lock hold(&m_lock);
    if (m_containers.erase(containerPath) == 0)
        return missing(FX_LOCATION, containerPath);
    return CYvError::Success();
}

CYvError CContainerConfigInfo::UpdateContainerItemWithIdxMeta(const std::string& extentPath, uint64_t totalExtents,
                                                              uint64_t extentSize)
{
    auto_lock hold(&m_lock);
    const std::string container = containerOf(extentPath);
    CContainerConfig* record = find(container);
    if (record == nullptr)
        return missing(FX_LOCATION, container);
    // Leaves the processed count alone, so extents counted before the total was known still count.
    record->m_totalExtents = totalExtents;
    record->m_extentSize = extentSize;
    return CYvError::Success();
}

CYvError CContainerConfigInfo::ShouldRestoreCurrFileExtent(const std::string& extentPath, bool& out)
{
    auto_lock hold(&m_lock);
    const CContainerConfig* record = find(containerOf(extentPath));
    // One failed extent is enough to turn this false for the container's remaining extents.
    out = record != nullptr && !record->m_anyExtentFailed && record->m_resultCode == 0;
    return CYvError::Success();
}

CYvError CContainerConfigInfo::AreAllExtentsRestoredForContainerFile(const std::string& containerPath, bool& out)
{
    auto_lock hold(&m_lock);
    const CContainerConfig* record = find(containerPath);
    if (record == nullptr)
        return missing(FX_LOCATION, containerPath);
    // The counts must be equal: 2 of 3 goes to the log, 3 of 3 sets the output. A record with 0 of
    // 0 also passes. Callers should start with false, because the other branch does not write it.
    if (!record->m_anyExtentFailed && record->m_resultCode == 0 &&
        record->m_totalExtents == record->m_processedExtents) {
        out = true;
    } else {
        FSR_LOG(-1, "ExtentRestore: Total(%llu) processed(%llu) AnyExtentFailure(%s) rc(%d)",
                static_cast<unsigned long long>(record->m_totalExtents),
                static_cast<unsigned long long>(record->m_processedExtents), record->m_anyExtentFailed ? "YES" : "NO",
                record->m_resultCode);
    }
    return CYvError::Success();
}

CYvError CContainerConfigInfo::GetMappedPathForHdrPath(const std::string& containerPath, std::string& out)
{
    auto_lock hold(&m_lock);
    const CContainerConfig* record = find(containerPath);
    if (record == nullptr)
        return missing(FX_LOCATION, containerPath);
    out = record->m_mappedPath;
    return CYvError::Success();
}

CYvError CContainerConfigInfo::HandleRestoreContainerUpdate(const std::string& containerPath, int rc)
{
    auto_lock hold(&m_lock);
    CContainerConfig* record = find(containerPath);
    if (record == nullptr)
        return missing(FX_LOCATION, containerPath);
    // A later success cannot erase an earlier failure: codes 5, 0 leave 5, while 5, 7 leave 7.
    if (rc != 0)
        record->m_resultCode = rc;
    return CYvError::Success();
}

CYvError CContainerConfigInfo::HandleRestoreExtentUpdate(const std::string& extentPath, int rc)
{
    auto_lock hold(&m_lock);
    const std::string container = containerOf(extentPath);
    CContainerConfig* record = find(container);
    if (record == nullptr)
        return missing(FX_LOCATION, container);
    // Counts failed extents too, and counts per call, so each extent should be reported once. With
    // a total of 3 and codes 0, 5, 0, the record ends at 3 processed, result 5 and the failure
    // flag set, so the container is not complete.
    ++record->m_processedExtents;
    if (rc != 0) {
        record->m_resultCode = rc;
        record->m_anyExtentFailed = true;
    }
    return CYvError::Success();
}

CYvError CContainerConfigInfo::GetContainerFileSizeForExtentPath(const std::string& extentPath, uint64_t& size)
{
    auto_lock hold(&m_lock);
    const std::string container = containerOf(extentPath);
    const CContainerConfig* record = find(container);
    // The output is written even without a record; only the returned error tells a missing
    // container from an empty file.
    size = record != nullptr ? record->m_fileSize : 0;
    return record != nullptr ? CYvError::Success() : missing(FX_LOCATION, container);
}

CYvError CContainerConfigInfo::GetProcessedExtentsForExtentPath(const std::string& extentPath, uint64_t& processed,
                                                                bool& failed)
{
    auto_lock hold(&m_lock);
    const std::string container = containerOf(extentPath);
    const CContainerConfig* record = find(container);
    // A missing record reads as 0 processed and not failed, so check the returned error before
    // relying on either value.
    processed = record != nullptr ? record->m_processedExtents : 0;
    failed = record != nullptr && record->m_anyExtentFailed;
    return record != nullptr ? CYvError::Success() : missing(FX_LOCATION, container);
}
