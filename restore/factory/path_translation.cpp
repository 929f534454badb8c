// Translation of backed-up item paths into restore paths, the Windows and Novell source checks,
// the source-path comparators and the companion's path helpers for the pre-header code.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/fileutil.h"
#include "platform/log.h"
#include "restore/controller/exception.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/item_header.h"
#include "restore/controller/messages.h"
#include "restore/factory/factory.h"
#include "restore/factory/path_rules.h"
#include "restore/unix/companion.h"

namespace {

constexpr int kErrDestination = 0x1700002D;
constexpr int kErrTranslate = 0x1700002E;
constexpr int kErrStripLevel = 0x17000039;

constexpr size_t kMaxUnixPath = 1024;
// Longer source paths are compared by their parent directory.
constexpr size_t kMaxComparedSourcePath = 959;

constexpr uint32_t kItemFlagLongPath = 0x20;
constexpr uint32_t kItemFlagExtent = 0x4000;

constexpr uint64_t kAppTypeNoBrowse = 104;
constexpr uint64_t kAppTypeFbr = 106;
constexpr uint64_t kDestAppTypeSalesforce = 134;

constexpr unsigned kTypeMask = 0xF000;
constexpr unsigned kTypeDirectory = 0x4000;

// A private copy of a path, walked one '/'-separated segment at a time.
class PathSegment {
public:
    explicit PathSegment(const char* path)
    {
        const char* p = path ? path : "";
        if (*p == '/')
            ++p;  // one leading '/' is not copied
        const size_t len = std::strlen(p);
        buffer_.assign(std::max<size_t>(len + 1, 1025), '\0');
        std::memcpy(buffer_.data(), p, len);
        length_ = len;
    }

    // The text up to the next '/', then past it and any further '/'; null at the end, so a
    // trailing '/' gives no empty segment while a path that began with "//" gives an empty first one.
    char* getNextSegment()
    {
        if (cursor_ >= length_)
            return nullptr;
        char* segment = buffer_.data() + cursor_;
        char* slash = std::strchr(segment, '/');
        if (!slash) {
            cursor_ = length_;
            return segment;
        }
        *slash = '\0';
        cursor_ = static_cast<size_t>(slash - buffer_.data()) + 1;
        while (cursor_ < length_ && buffer_[cursor_] == '/')
            ++cursor_;
        return segment;
    }

private:
    std::vector<char> buffer_;
    size_t length_ = 0;
    size_t cursor_ = 0;
};

std::vector<std::string> splitSegments(const char* path)
{
    std::vector<std::string> out;
    PathSegment walker(path);
    while (char* s = walker.getNextSegment())
        out.emplace_back(s);
    return out;
}

// Source-path text as the comparators see it: very long paths by their parent directory.
std::string comparedSourcePath(const char* path)
{
    std::string p = path ? path : "";
    if (p.size() > kMaxComparedSourcePath) {
        std::string parent, name;
        if (!FXPath::SplitParentPath(p, parent, name).IsError())
            p = parent;
    }
    return p;
}

int matchSourcePath(const void* key, const void* element, int (*compare)(const char*, const char*))
{
    const auto* k = static_cast<const FSRSrcPath*>(key);
    const auto* e = static_cast<const FSRSrcPath*>(element);
    PathSegment keyWalk(k ? k->path : nullptr);
    const std::string elementPath = comparedSourcePath(e ? e->path : nullptr);
    PathSegment elementWalk(elementPath.c_str());
    for (;;) {
        const char* a = keyWalk.getNextSegment();
        const char* b = elementWalk.getNextSegment();
        if (!a && !b)
            return 0;
        if (!a)
            return -1;
        if (!b)
            return 0;  // the source path is a segment prefix of the item path
        if (int diff = compare(a, b))
            return diff;
    }
}

int compareSegments(const std::vector<std::string>& a, const std::vector<std::string>& b, bool caseSensitive)
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const int diff = caseSensitive ? std::strcmp(a[i].c_str(), b[i].c_str())
                                       : strcasecmp(a[i].c_str(), b[i].c_str());
        if (diff)
            return diff < 0 ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

size_t countSlashes(std::string s)
{
    while (!s.empty() && s.back() == '/')
        s.pop_back();
    return static_cast<size_t>(std::count(s.begin(), s.end(), '/'));
}

// Joins with exactly one '/' at the joint.
std::string joinAtSlash(const std::string& dir, const std::string& rest)
{
    const bool dirSlash = !dir.empty() && dir.back() == '/';
    const bool restSlash = !rest.empty() && rest.front() == '/';
    if (dirSlash && restSlash)
        return dir + rest.substr(1);
    if (!dirSlash && !restSlash && !dir.empty())
        return dir + "/" + rest;
    return dir + rest;
}

}  // namespace

// ---------------- Platform checks ----------------

bool FsRestoreUnixObjectsFactory::isWindowsPlatform(int platform)
{
    static const int kWindows[] = {2,  3,  21, 24, 27, 34, 35, 39,  46,  48,  62,  63,  64,
                                   65, 66, 67, 93, 94, 200, 208, 209, 210, 211, 212, 213};
    return std::find(std::begin(kWindows), std::end(kWindows), platform) != std::end(kWindows);
}

bool FsRestoreUnixObjectsFactory::isWindowsCrossRestore(int platform)
{
    if (isWindowsPlatform(platform)) {
        caseSensitiveSrcPaths_ = false;
        if (owner_ && owner_->isCaseSensitive()) {
            owner_->sortPathnamesCase(srcPaths_);
            convertWindowsSourcePaths();
        }
        return true;
    }
    caseSensitiveSrcPaths_ = true;
    if (owner_ && !owner_->isCaseSensitive() && !owner_->IsAutoScaleIndexRestore())
        owner_->sortPathnames(srcPaths_);
    return false;
}

bool FsRestoreUnixObjectsFactory::isNovellCrossRestore(int platform)
{
    return (platform >= 8 && platform <= 13) || platform == 31 || platform == 32 || platform == 41 ||
           platform == 99;
}

int FsRestoreUnixObjectsFactory::insertIntoString(char* str, char* insert, int pos)
{
    const size_t len = std::strlen(str);
    const size_t add = std::strlen(insert);
    if (pos < 0 || static_cast<size_t>(pos) > len)
        return 1;
    std::memmove(str + pos + add, str + pos, len - pos + 1);
    std::memcpy(str + pos, insert, add);
    return 1;
}

// ---------------- Windows paths ----------------

bool FsRestoreUnixObjectsFactory::windowsPathToUnixPath(const char* path, std::string& out, u_long options)
{
    const char* p = path ? path : "";
    if (options & RESTORE_OPT_SYNTHETIC_FULL) {
        out = p;
        return true;
    }
    std::string converted;
    if (*p != '/' && *p != '\\')
        converted = "/";
    converted += p;
    std::replace(converted.begin(), converted.end(), '\\', '/');
    if (converted.size() > kMaxUnixPath) {
        FSR_LOG(0, "path too long at %d bytes", static_cast<int>(std::strlen(p)));
        out = p;
        return false;
    }
    out = converted;
    return true;
}

void FsRestoreUnixObjectsFactory::convertWindowsPathToUnixPath(const char* path, std::string& out)
{
    if (!windowsPathToUnixPath(path, out, getOptions()))
        throw ClExceptError(kErrTranslate);
}

void FsRestoreUnixObjectsFactory::convertWindowsSourcePaths()
{
    srcPathSearchValid_ = false;
    if (!srcPaths_)
        return;
    for (int i = 0; i < numSrcPaths_; ++i) {
        if (!srcPaths_[i].path)
            continue;
        std::string unixPath;
        try {
            convertWindowsPathToUnixPath(srcPaths_[i].path, unixPath);
        } catch (const ClExceptError&) {
            continue;  // too long to convert: the path stays as sent
        }
        char* copy = strdup(unixPath.c_str());
        if (!copy)
            continue;
        free(srcPaths_[i].path);
        srcPaths_[i].path = copy;
    }
}

// ---------------- Comparators ----------------

int FsRestoreUnixObjectsFactory::cmpFunc(const void* key, const void* element)
{
    return matchSourcePath(key, element, std::strcmp);
}

int FsRestoreUnixObjectsFactory::cmpFuncCase(const void* key, const void* element)
{
    return matchSourcePath(key, element, strcasecmp);
}

std::string FsRestoreUnixObjectsFactory::getBasename(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(slash + 1);
}

// ---------------- Translation ----------------

namespace {

// The source path that holds `keyPath`, by whole segments; the deepest one when several do.
// cmpFunc answers 0 for every source path that is a segment prefix of the key, so it cannot order
// an array for bsearch (with /a and /a/a sorted, a bsearch for /a/b/x misses /a). Instead each
// leading part of the key is looked up exactly in the paths sorted segment by segment, the order
// the controller sorts them in.
template <class Entry>
const Entry* findSourcePath(const std::vector<Entry>& sorted, const std::string& keyPath, bool caseSensitive)
{
    std::vector<std::string> prefix = splitSegments(keyPath.c_str());
    while (!prefix.empty()) {
        auto it = std::lower_bound(sorted.begin(), sorted.end(), prefix,
                                   [caseSensitive](const auto& entry, const std::vector<std::string>& key) {
                                       return compareSegments(entry.segments, key, caseSensitive) < 0;
                                   });
        if (it != sorted.end() && compareSegments(it->segments, prefix, caseSensitive) == 0)
            return &*it;
        prefix.pop_back();
    }
    return nullptr;
}

}  // namespace

void FsRestoreUnixObjectsFactory::translatePathname(std::string& to, const std::string& from, RZFileHeader* hdr,
                                                    unsigned short mode)
{
    const unsigned fileType = hdr ? static_cast<unsigned>(hdr->h_mode & kTypeMask) : (mode & kTypeMask);
    const bool isDir = fileType == kTypeDirectory;
    const uint64_t options = getOptions();
    const std::string destDir = getDestDir() ? getDestDir() : "";
    std::string working = from;
    const uint64_t appType = owner_ ? owner_->getAppType() : 0;

    // Every result below is checked before it is handed out: `base` is the directory the rule
    // restores into ("" for the rules that keep the item's own path).
    std::string base;
    auto checked = [&]() {
        if (to.empty())
            return;
        if (fsrDestinationEscapes(to, base)) {
            FSR_LOG(-1, "Refusing destination [%s] of item [%s]: it does not stay under [%s]", to.c_str(),
                    from.c_str(), base.empty() ? "its own path" : base.c_str());
            to.clear();
            throw ClExceptError(kErrDestination);
        }
    };

    if (owner_ && owner_->IsContentIndexingRestore()) {
        to = from;
        FSR_LOG(6, "Computed restore path : %s", to.c_str());
        return checked();
    }
    if (options & RESTORE_OPT_SYNTHETIC_FULL) {
        to = from;
        return checked();
    }
    if (owner_ && owner_->GetSiloJobFlag()) {
        if (from.find("\\WQ_SIDB\\") == std::string::npos && from.find("/WQ_SIDB/") == std::string::npos) {
            if (!translateSiloPathname(to, from))
                FSR_LOG(-1, "Could not translate path name %s for silo restore!", from.c_str());
            return checked();
        }
        std::replace(working.begin(), working.end(), '\\', '/');
        to = working;
    }
    if (owner_ && owner_->IsIphotoFileRestore()) {
        // The iPhoto path rules belong to the controller's application code, which this library
        // does not have yet: the item gets no destination rather than a wrong one.
        FSR_LOG(-1, "TranslateIphotoPath failed %s", "iPhoto path translation is not available");
        to.clear();
        return;
    }
    if (options & RESTORE_OPT_DMR_TRIGGERED) {
        FSR_LOG(-1, "translatePathname() is called for DMR-triggered restores!");
        return;
    }
    if ((options & RESTORE_OPT_COMPONENT_INDEXING) && (options & RESTORE_OPT_INDEX_CACHE)) {
        to = destDir;
        if (to.empty() || to.back() != '/')
            to += '/';
        const size_t last = from.rfind('/');
        if (last == std::string::npos || last == 0) {
            FSR_LOG(-1, "(CIR1) path in the file header is invalid [%s]", from.c_str());
            to.clear();
            return;
        }
        const size_t before = from.rfind('/', last - 1);
        if (before == std::string::npos) {
            FSR_LOG(0, "(CIR2) path in the file header is invalid [%s]", from.c_str());
            to.clear();
            return;
        }
        to += from.substr(before + 1);
        FSR_LOG(0, "Component indexing path to restore [%s]", to.c_str());
        FSR_LOG(0, "fromPath [%s]", from.c_str());
        FSR_LOG(0, "fileHdr->h_filename [%s]", hdr ? hdr->h_filename : "");
        FSR_LOG(0, "destination dir [%s]", destDir.c_str());
        base = destDir;
        return checked();
    }
    if (options & RESTORE_OPT_INDEX_RECONSTRUCTION) {
        const std::string marker = "%IDXDB%";
        const size_t at = from.find(marker);
        if (at == std::string::npos) {
            FSR_LOG(-1, "Unexpected error: Wrong source path specified");
            return;
        }
        std::string path = from;
        const size_t after = at + marker.size();
        if (after >= from.size() || (from[after] != '/' && from[after] != '\\'))
            path = marker + (from.find('/') == std::string::npos ? "\\" : "/") + from.substr(after);
        const uint64_t level = (srcPaths_ && numSrcPaths_ > 0) ? srcPaths_[0].stripLevel : 0;
        size_t pos = 0;
        bool ranOut = false;
        for (uint64_t i = 0; i <= level; ++i) {
            const size_t next = path.find_first_of("/\\", i == 0 ? 0 : pos + 1);
            if (next == std::string::npos) {
                ranOut = true;
                break;
            }
            pos = next;
        }
        std::string remainder;
        if (ranOut) {
            // From the last separator on, so the item stays inside the destination directory.
            const size_t last = from.find_last_of("/\\");
            remainder = last == std::string::npos ? "/" + from : from.substr(last);
        } else {
            remainder = path.substr(pos);
        }
        to = destDir + remainder;
        base = destDir;
        return checked();
    }

    to.clear();
    if (working == "/")
        return;
    FSR_LOG(3, "From path [%s] ToPath [%s] ", from.c_str(), to.c_str());

    const size_t incremental = from.find("~INCREMENTAL~");
    if (owner_ && owner_->IsHBaseRestore() && incremental != std::string::npos) {
        to = from.substr(incremental + std::strlen("~INCREMENTAL~"));
        FSR_LOG(0, " HBase incremental restore [%s] ", to.c_str());
        return checked();
    }

    if (!(options & (RESTORE_OPT_STRIP_LEVEL_TRANSLATION | RESTORE_OPT_FIRST_STRIP_LEVEL))) {
        to = destDir + "/";
        std::string name;
        if (appType == kAppTypeFbr) {
            const size_t last = working.find_last_of("/\\");
            name = last == std::string::npos ? std::string() : working.substr(last + 1);
        } else {
            name = getBasename(working);
        }
        if (name.empty())
            FSR_LOG(-1, "Could not get basename from %s", working.c_str());
        else
            to += name;
        base = destDir;
        return checked();
    }

    // ---- Strip-level rule ----
    std::string key = working;
    if (key.empty() || key[0] != '/')
        key.insert(0, "/");
    if (isDir)
        key += '/';
    if (appType == kAppTypeNoBrowse) {
        if (key.compare(0, 5, "/+NOB") != 0)
            key.insert(0, "/+NOBROWSE+");
    }
    FSR_LOG(6, "src.path=[%s]", key.c_str());

    uint64_t level = 0;
    const bool haveSrcPaths = srcPaths_ && numSrcPaths_ > 0;
    if (options & RESTORE_OPT_FIRST_STRIP_LEVEL) {
        level = haveSrcPaths ? srcPaths_[0].stripLevel : 0;
    } else if (owner_ && owner_->getDestAppType() == kDestAppTypeSalesforce && !owner_->IsCloudRestore()) {
        level = 0;
        FSR_LOG(10, "Salesforce restore:resetting strip level to 0");
    } else if (owner_ && owner_->IsSpannerInstance()) {
        level = 0;
        FSR_LOG(3, "Spanner restore : resetting strip level to 0");
    } else if (appType == kAppTypeFbr) {
        if (!hdr || !isWindowsPlatform(static_cast<int>(hdr->h_platform)))
            key.insert(0, "/");
        auto withoutFirst = [](const std::string& p, std::string& out) {
            const size_t first = p.find('/');
            const size_t second = first == std::string::npos ? first : p.find('/', first + 1);
            if (second == std::string::npos)
                return false;
            out = p.substr(second);
            return true;
        };
        bool found = false;
        for (int i = 0; haveSrcPaths && i < numSrcPaths_ && !found; ++i) {
            const std::string src = srcPaths_[i].path ? srcPaths_[i].path : "";
            std::string tail;
            if ((withoutFirst(src, tail) && from.compare(0, tail.size(), tail) == 0) ||
                (!src.empty() && from.compare(0, src.size(), src) == 0)) {
                level = srcPaths_[i].stripLevel;
                found = true;
            }
        }
        if (!found) {
            FSR_LOG(0,
                    "Couldn't find strip level for FBR path [%s] with VG name. Further search it in FBR mount "
                    "paths without VG.",
                    from.c_str());
            std::string fromTail;
            if (withoutFirst(from, fromTail)) {
                for (int i = 0; haveSrcPaths && i < numSrcPaths_ && !found; ++i) {
                    std::string tail;
                    if (withoutFirst(srcPaths_[i].path ? srcPaths_[i].path : "", tail) &&
                        fromTail.compare(0, tail.size(), tail) == 0) {
                        level = srcPaths_[i].stripLevel + 1;
                        found = true;
                    }
                }
            }
        }
        if (!found) {
            level = 0;
            FSR_LOG(0, "Can't find strip level for [%s]. Set stripLevel as 0 for it.", from.c_str());
        }
        FSR_LOG(0, "FBR set stripLevel = [%d] for path [%s] fromPath [%s] FBR restore", static_cast<int>(level),
                key.c_str(), from.c_str());
    } else {
        if (!srcPathSearchValid_ || srcPathSearchCaseSensitive_ != caseSensitiveSrcPaths_) {
            srcPathSearch_.clear();
            for (int i = 0; haveSrcPaths && i < numSrcPaths_; ++i) {
                if (!srcPaths_[i].path)
                    continue;
                const std::string compared = comparedSourcePath(srcPaths_[i].path);
                srcPathSearch_.push_back({splitSegments(compared.c_str()), srcPaths_[i].stripLevel});
            }
            const bool cs = caseSensitiveSrcPaths_;
            // Stable, so that of two equal paths the first sent is found, as the controller's sort keeps.
            std::stable_sort(srcPathSearch_.begin(), srcPathSearch_.end(), [cs](const auto& a, const auto& b) {
                return compareSegments(a.segments, b.segments, cs) < 0;
            });
            srcPathSearchCaseSensitive_ = cs;
            srcPathSearchValid_ = true;
        }
        std::string searched = key;
        const SrcPathSearchEntry* match = findSourcePath(srcPathSearch_, searched, caseSensitiveSrcPaths_);
        if (!match && hdr && (hdr->h_flags & kItemFlagLongPath)) {
            searched = hdr->h_filename;
            match = findSourcePath(srcPathSearch_, searched, caseSensitiveSrcPaths_);
        }
        if (haveSrcPaths && owner_ && owner_->IsCacheDBRestore()) {
            const uint64_t matchLevel = match ? match->stripLevel : srcPaths_[0].stripLevel;
            std::string extentSuffix;
            if (hdr && (hdr->h_flags & kItemFlagExtent)) {
                extentSuffix = getBasename(working);
                FSR_LOG(3, "Extracting extentSuffix [%s]", extentSuffix.c_str());
            }
            if (hdr) {
                key = hdr->h_filename;
                if (!extentSuffix.empty())
                    key += "/" + extentSuffix;
                if (isDir)
                    key += '/';
            }
            const long long a = static_cast<long long>(countSlashes(hdr ? hdr->h_filename : working)) +
                                (extentSuffix.empty() ? 0 : 1);
            const long long b = static_cast<long long>(countSlashes(searched));
            const long long computed = std::max<long long>(static_cast<long long>(matchLevel), 3) + a - b;
            level = computed < 0 ? 0 : static_cast<uint64_t>(computed);
        } else if (!match) {
            FSR_LOG(-1, "Could not find a prefix for [%s] in the source paths list", key.c_str());
            throw ClExceptError(kErrTranslate);
        } else {
            level = match->stripLevel;
        }
    }

    FSR_LOG(3, "fromPath [%s], cp [%s], toPath [%s], destDir [%s], stripLevel[%lu] ", from.c_str(), key.c_str(),
            to.c_str(), destDir.c_str(), static_cast<unsigned long>(haveSrcPaths ? srcPaths_[0].stripLevel : 0));

    if (owner_ && owner_->getGreenplumRestoreOption() == 1) {
        to = destDir;
        return;
    }

    FSR_LOG(3, "Process striplevel final [%d]", static_cast<int>(level));
    if (key.find('/') == std::string::npos) {
        FSR_LOG(-1, "could not strip %d levels off path %s", static_cast<int>(level), key.c_str());
        throw ClExceptError(kErrStripLevel);
    }
    size_t pos = 0;
    for (uint64_t i = 0; i < level; ++i) {
        const size_t next = key.find('/', pos + 1);
        if (next == std::string::npos) {
            std::string trimmed = key;
            if (isDir && trimmed.size() > 1 && trimmed.back() == '/')
                trimmed.pop_back();
            pos = trimmed.rfind('/');
            if (pos == std::string::npos)
                pos = 0;
            key = trimmed;
            break;
        }
        pos = next;
    }
    to = joinAtSlash(destDir, key.substr(pos));
    FSR_LOG(3, "Final toPath=[%s]", to.c_str());
    base = destDir;
    checked();
}

// ---------------- Companion path helpers ----------------

int FclRestoreUNIX::TranslatePath(FsRestoreObjectsFactory* f, const std::string& hdrPath, bool isDir, std::string& out)
{
    const int mapped = ComputeMappedPath(f, hdrPath, out);
    if (mapped != -1)
        return mapped;
    return ComputeRestorePath(f, hdrPath, isDir, out);
}

int FclRestoreUNIX::ComputeRestorePath(FsRestoreObjectsFactory* f, const std::string& hdrPath, bool isDir,
                                       std::string& out)
{
    if (f == nullptr)
        return kErrDestination;
    const uint64_t options = f->getOptions();
    const bool silo = m_owner && m_owner->GetSiloJobFlag();
    if ((options & RESTORE_OPT_SYNTHETIC_FULL) || !((options & RESTORE_OPT_OUT_OF_PLACE) || silo)) {
        // Kept in place: still no climbing out of the item's own path.
        if (fsrPathHasParentComponent(hdrPath)) {
            FSR_LOG(-1, "Refusing destination [%s]: it climbs with \"..\"", hdrPath.c_str());
            return kErrDestination;
        }
        out = hdrPath;
        return 0;
    }
    try {
        std::string unixPath;
        f->convertWindowsPathToUnixPath(hdrPath.c_str(), unixPath);
        std::string translated;
        f->translatePathname(translated, unixPath, nullptr, isDir ? 0x4000 : 0x8000);
        if (translated.empty()) {
            FSR_LOG(5, "translatePathname(%s) failed", hdrPath.c_str());
            return kErrDestination;
        }
        out = translated;
        return 0;
    } catch (const ClExceptError&) {
        FSR_LOG(0, "Exception while translating path %s", hdrPath.c_str());
        return kErrTranslate;
    }
}
