// The companion's operations over its container map (restore/unix/container_config.h): the
// CYvError forms pass a failure up with their own location, the boolean forms log it.
//
// Any thread: the map takes its own lock.
#include <cerrno>

#include "platform/log.h"
#include "restore/unix/companion.h"
#include "restore/unix/container_config.h"

// Passes container and extent bookkeeping to m_containerConfigs, the one map behind all these
// calls, which has to be set before any of them runs. Records enter through the two
// AddContainerItem overloads, take their extent figures from UpdateContainerItemWithIdxMeta and
// leave through RemoveContainerFileEntry. In between, the boolean methods ask the map about an
// extent or container, or report a result code to it. A false from a query can mean "no" as well
// as "the lookup failed"; only the log tells the two apart.
CYvError FclRestoreUNIX::AddContainerItem(RZFileHeader* header, const std::string& mappedPath)
{
    // The record is built from *header, so a null one has to become EINVAL before that line.
    if (header == nullptr)
        return FXErrorUtil::ErrorErrNo(FX_LOCATION, EINVAL, "No item header for the container");
    return m_containerConfigs->Insert(CContainerConfig(*header, mappedPath));
}

// Insert's error is returned as it came, with no location pushed, unlike in the update and remove
// calls below.
CYvError FclRestoreUNIX::AddContainerItem(const CContainerConfig& record)
{
    return m_containerConfigs->Insert(record);
}

CYvError FclRestoreUNIX::UpdateContainerItemWithIdxMeta(const std::string& extentPath, uint64_t totalExtents,
                                                        uint64_t extentSize)
{
    FSR_LOG(2, "Updating IdxMeta Extent#=%llu ExtentSize=%llu for item=%s",
            static_cast<unsigned long long>(totalExtents), static_cast<unsigned long long>(extentSize),
            extentPath.c_str());
    CYvError err = m_containerConfigs->UpdateContainerItemWithIdxMeta(extentPath, totalExtents, extentSize);
    if (err.IsError())
        err.Push(FX_LOCATION);
    return err;
}

CYvError FclRestoreUNIX::RemoveContainerFileEntry(const std::string& containerPath)
{
    CYvError err = m_containerConfigs->Delete(containerPath);
    if (err.IsError())
        err.Push(FX_LOCATION);
    return err;
}

bool FclRestoreUNIX::ShouldRestoreCurrFileExtent(const std::string& extentPath)
{
    // Starts as false, and whatever the map leaves in it is returned even after an error, which is
    // then only logged.
    bool restore = false;
    CYvError err = m_containerConfigs->ShouldRestoreCurrFileExtent(extentPath, restore);
    if (err.IsError())
        FSR_LOG(-1, "Error=%s checking if extent=%s to be restored", err.AsString(1).c_str(), extentPath.c_str());
    return restore;
}

bool FclRestoreUNIX::GetMappedPathForHdrPath(const std::string& path, std::string& out)
{
    CYvError err = m_containerConfigs->GetMappedPathForHdrPath(path, out);
    if (err.IsError()) {
        FSR_LOG(-1, "Error=%s fetching mapped path for file=%s", err.AsString(1).c_str(), path.c_str());
        return false;
    }
    // A lookup that works but yields an empty path also answers false, without a log line.
    return !out.empty();
}

bool FclRestoreUNIX::AreAllExtentsRestoredForContainerFile(const std::string& path)
{
    bool complete = false;
    CYvError err = m_containerConfigs->AreAllExtentsRestoredForContainerFile(path, complete);
    if (err.IsError())
        FSR_LOG(-1, "Error=%s validating extents for file=%s", err.AsString(1).c_str(), path.c_str());
    return complete;
}

// The return value tells whether the map took the update, not whether the extent was restored: a
// failing rc that is recorded without error still gives true.
bool FclRestoreUNIX::HandleRestoreExtentUpdate(const std::string& extentPath, int rc)
{
    CYvError err = m_containerConfigs->HandleRestoreExtentUpdate(extentPath, rc);
    if (err.IsError()) {
        FSR_LOG(-1, "Error=%s handling extent=%s restore update", err.AsString(1).c_str(), extentPath.c_str());
        return false;
    }
    return true;
}

bool FclRestoreUNIX::HandleRestoreContainerUpdate(const std::string& path, int rc)
{
    CYvError err = m_containerConfigs->HandleRestoreContainerUpdate(path, rc);
    // ENOENT counts as done and is not logged; any other error answers false.
    if (!err.IsError() || FXErrorUtil::IsErrNo(err, ENOENT))
        return true;
    FSR_LOG(-1, "Error=%s handling container=%s restore update", err.AsString(1).c_str(), path.c_str());
    return false;
}

bool FclRestoreUNIX::GetContainerFileSizeForExtentPath(const std::string& extentPath, uint64_t& size)
{
    CYvError err = m_containerConfigs->GetContainerFileSizeForExtentPath(extentPath, size);
    if (err.IsError()) {
        FSR_LOG(-1, "Error=%s handling container=%s restore update", err.AsString(1).c_str(), extentPath.c_str());
        return false;
    }
    return true;
}

// Two separate answers: the return value says whether the query worked, and `failed` comes from
// the map, so a caller has to look at it even when this returns true.
bool FclRestoreUNIX::GetProcessedExtentsForExtentPath(const std::string& extentPath, uint64_t& processed, bool& failed)
{
    CYvError err = m_containerConfigs->GetProcessedExtentsForExtentPath(extentPath, processed, failed);
    if (err.IsError()) {
        FSR_LOG(-1, "Error=%s handling container=%s restore update", err.AsString(1).c_str(), extentPath.c_str());
        return false;
    }
    return true;
}
