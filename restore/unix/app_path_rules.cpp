// Path rules of the Unix companion for three kinds of restore: IBM i integrated file system paths
// (library-system and independent-pool paths, leading levels stripped), destinations on a Gluster
// volume, and iPhoto photos under the smart-content folder with the free destination name of
// each photo link. The controller's operations forward here.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/fileutil.h"
#include "platform/log.h"
#include "platform/strings.h"
#include "restore/controller/fclrestore.h"
#include "restore/objects/unix_object.h"
#include "restore/unix/companion.h"

namespace {

constexpr char kQsysLib[] = "QSYS.LIB";
constexpr char kLibSuffix[] = ".LIB";
constexpr char kGlusterType[] = "fuse.glusterfs";
constexpr char kPhotoMarker[] = "%Photo%";
// A photo with fewer elements below the smart-content folder is not "deep".
constexpr int kDeepPhotoElements = 5;
// Free names tried for one photo link ("img (1).jpg" to this number) before the link fails: a
// destination that holds them all is not searched for ever.
constexpr int kIphotoCollisionLimit = 10000;

const std::string& smartContentPrefix()
{
    static const std::string prefix =
        std::string("/") + "{20d03aa2-7726-42d8-8381-fdda7a8a1c47}" + "/" + "SmartContent";
    return prefix;
}

// Elements with the empty text before a leading "/" kept: "/QSYS.LIB/A.LIB" is "", "QSYS.LIB", "A.LIB".
std::vector<std::string> elementsOf(const std::string& path)
{
    std::vector<std::string> elements;
    FXString::Split(path, "/", elements, 1);
    return elements;
}

bool elementIs(const std::vector<std::string>& elements, size_t i, const char* text)
{
    return i < elements.size() && elements[i] == text;
}

}  // namespace

bool FclRestoreUNIX::isValidIASPPath(const std::string& path) const
{
    const std::vector<std::string> elements = elementsOf(path);
    const bool valid = elements.size() > 2 && elements[2] == kQsysLib;
    FSR_LOG(3, valid ? "%s true" : "%s false", "::isValidIASPPath()");
    return valid;
}

bool FclRestoreUNIX::isValidQSYSPath(const std::string& path) const
{
    const std::vector<std::string> elements = elementsOf(path);
    const size_t count = elements.size();
    FSR_LOG(3, "strPath [%s] elements.size()[%zu]", path.c_str(), count);
    size_t p = 0;
    if (elementIs(elements, 1, kQsysLib))
        p = 1;
    else if (elementIs(elements, 2, kQsysLib))
        p = 2;
    if (p == 0) {
        FSR_LOG(3, "Not a library path");
        return false;
    }
    FSR_LOG(3, "iQSYSIdx[%d]", static_cast<int>(p));
    if (elementIs(elements, p + 1, kQsysLib) || elementIs(elements, p + 2, kQsysLib)) {
        FSR_LOG(3, "/QSYS.LIB/QSYS.LIB or /IASP/QSYS.LIB/QSYS.LIB or /QSYS.LIB/IASP/QSYS.LIB");
        return false;
    }
    if (p + 1 == count) {
        FSR_LOG(3, "/QSYS.LIB or /IASP/QSYS.LIB");
        return true;
    }
    if (count >= p + 3 && FXString::MatchRightNoCase(elements[p + 1], kLibSuffix) &&
        FXString::MatchRightNoCase(elements[p + 2], kLibSuffix)) {
        FSR_LOG(3, "/QSYS.LIB/ABC.LIB/ABC.LIB or /IASP/QSYS.LIB/ABC.LIB/ABC.LIB");
        return false;
    }
    if (!FXString::MatchRightNoCase(elements[p + 1], kLibSuffix)) {
        FSR_LOG(3, "QSYS.LIB object ok if %zu <= %d+3", count, static_cast<int>(p));
        return count <= p + 3;
    }
    FSR_LOG(3, "*.LIB object ok if %zu <= %d+4", count, static_cast<int>(p));
    return count <= p + 4;
}

std::string FclRestoreUNIX::stripPathLevlel(const std::string& path, int level) const
{
    const std::vector<std::string> elements = elementsOf(path);
    std::string result;
    if (level < 0 || static_cast<size_t>(level) < elements.size()) {
        for (size_t i = level < 0 ? 0 : static_cast<size_t>(level) + 1; i < elements.size(); ++i)
            if (!elements[i].empty())
                FXPath::Append(result, elements[i]);
    }
    FSR_LOG(3, "%s strResultPath [%s]", "::stripPathLevlel()", result.c_str());
    return result;
}

void FclRestoreUNIX::CheckIfDestinationIsGluster(const std::string& destination, const char* mountTable)
{
    std::vector<WqMntTab::Entry> volumes;
    if (FXFolder::getLogicalVolumeList(mountTable, volumes).IsError())
        return;
    // Any Gluster mount above the destination sets the flag, so the order of the list (the
    // deepest mount first, as elsewhere) does not matter here and is not made.
    for (const WqMntTab::Entry& volume : volumes) {
        if (volume.fsType == kGlusterType && FXPath::IsAncestorOf(volume.mountDir, destination, true)) {
            m_bDestinationGluster = true;
            FSR_LOG(0, "Destination path [%s] is glusterfs", destination.c_str());
            return;
        }
    }
}

bool FclRestoreUNIX::IsIphotoSmartContent(const std::string& path, std::string& stripped, bool& deep) const
{
    const std::string& prefix = smartContentPrefix();
    if (path.empty() || FXString::CompareLeft(path, prefix) != 0)
        return false;
    std::vector<std::string> elements;
    FXString::Split(std::string_view(path).substr(prefix.size()), "/", elements, 1);
    deep = false;
    std::string out;
    int counted = 0;
    bool photo = false;
    for (const std::string& element : elements) {
        if (element.empty())
            continue;
        ++counted;
        if (counted == 2 && element == kPhotoMarker)
            photo = true;
        else
            out += "/" + element;
    }
    if (!photo)
        return false;
    stripped = out;
    deep = counted >= kDeepPhotoElements;
    return true;
}

// ---- The controller's operations ----

bool FclRestore::isValidIASPPath(const std::string& path)
{
    return unixCompanion ? unixCompanion->isValidIASPPath(path) : false;
}

bool FclRestore::isValidQSYSPath(const std::string& path)
{
    return unixCompanion ? unixCompanion->isValidQSYSPath(path) : false;
}

std::string FclRestore::stripPathLevlel(const std::string& path, int level)
{
    return unixCompanion ? unixCompanion->stripPathLevlel(path, level) : std::string();
}

CYvError FclRestore::TranslateIphotoPath(std::string& to, const std::string& from, const std::string& destDir)
{
    if (unixCompanion == nullptr)
        return FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32FunctionFailed, "m_internal not set");
    const std::string link = unixCompanion->m_iphotoCurrentLinkName;
    FSR_LOG(7, "IphotoCurrentLinkName %s", link.c_str());
    if (link.empty())
        return FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32FunctionFailed, "IphotoCurrentLinkName not set");
    // The link name comes from the stream: joined to the destination it may not climb out of it.
    if (FsPathHasDotDot(link))
        return FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32FunctionFailed,
                                       "IphotoCurrentLinkName climbs out of the destination");

    std::string candidate;
    FXPath::Append(candidate, destDir, link);
    std::string parent, name;
    CYvError err = FXPath::SplitParentPath(link, parent, name);
    if (err.IsError())
        return err.Push(FX_LOCATION);
    const size_t dot = name.rfind('.');
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    if (dot != std::string::npos)
        name.erase(dot);
    FSR_LOG(7, " strFromPath %s, strParentOfSrc %s, strNameOfSrc %s, Ext %s", from.c_str(), parent.c_str(),
            name.c_str(), extension.c_str());

    for (int n = 1; access_utf(candidate.c_str(), F_OK) == 0; ++n) {
        if (n > kIphotoCollisionLimit)
            return FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32FunctionFailed,
                                           "No free name for the iPhoto link in the destination");
        const std::string numbered = name + " (" + std::to_string(n) + ")" + extension;
        std::string next;
        FXPath::Append(next, destDir, parent);
        FXPath::Append(next, numbered);
        candidate = next;
    }
    FSR_LOG(7, "File doesnot exist on Disk %s", candidate.c_str());
    to = candidate;
    return CYvError::Success();
}
