// Translation of backed-up item paths into restore paths, the Windows and Novell source checks,
// the source-path comparators and the companion's path helpers for the pre-header code.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/error_codes.h"
#include "platform/fileutil.h"
#include "platform/log.h"
#include "restore/controller/app_types.h"
#include "restore/controller/exception.h"
#include "restore/controller/fclrestore.h"
#include "platform/item_header.h"
#include "restore/controller/messages.h"
#include "restore/factory/factory.h"
#include "restore/factory/path_rules.h"
#include "restore/unix/companion.h"

namespace {

constexpr size_t kMaxUnixPath = 1024;
// Longer source paths are compared by their parent directory.
constexpr size_t kMaxComparedSourcePath = 959;

constexpr uint32_t kItemFlagLongPath = 0x20;
constexpr uint32_t kItemFlagExtent = 0x4000;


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

// The same segments as PathSegment gives, seen in place in the text (no copy); for the lookups
// made for every item.
class SegmentWalk {
public:
    explicit SegmentWalk(std::string_view path)
        : text_(!path.empty() && path.front() == '/' ? path.substr(1) : path)
    {
    }

    bool next(std::string_view& segment)
    {
        if (cursor_ >= text_.size())
            return false;
        const size_t slash = text_.find('/', cursor_);
        if (slash == std::string_view::npos) {
            segment = text_.substr(cursor_);
            cursor_ = text_.size();
            return true;
        }
        segment = text_.substr(cursor_, slash - cursor_);
        cursor_ = slash + 1;
        while (cursor_ < text_.size() && text_[cursor_] == '/')
            ++cursor_;
        return true;
    }

private:
    std::string_view text_;
    size_t cursor_ = 0;
};

std::vector<std::string> splitSegments(const char* path)
{
    std::vector<std::string> out;
    SegmentWalk walk(path ? path : "");
    for (std::string_view s; walk.next(s);)
        out.emplace_back(s);
    return out;
}

// The segments of an item path, on the stack for all but very deep paths.
class KeySegments {
public:
    explicit KeySegments(std::string_view path)
    {
        SegmentWalk walk(path);
        for (std::string_view s; walk.next(s);) {
            if (count_ < kInline) {
                inline_[count_] = s;
            } else {
                if (count_ == kInline)
                    spilled_.assign(inline_, inline_ + kInline);
                spilled_.push_back(s);
            }
            ++count_;
        }
    }
    KeySegments(const KeySegments&) = delete;
    KeySegments& operator=(const KeySegments&) = delete;

    size_t size() const { return count_; }
    const std::string_view* data() const { return count_ <= kInline ? inline_ : spilled_.data(); }

private:
    static constexpr size_t kInline = 16;
    std::string_view inline_[kInline];
    std::vector<std::string_view> spilled_;
    size_t count_ = 0;
};

// strcmp / strcasecmp of two segments (neither holds a '\0'), by sign.
int compareSegment(std::string_view a, std::string_view b, bool caseSensitive)
{
    const size_t n = std::min(a.size(), b.size());
    int diff = 0;
    if (n != 0)
        diff = caseSensitive ? std::memcmp(a.data(), b.data(), n) : strncasecmp(a.data(), b.data(), n);
    if (diff == 0)
        return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
    return diff < 0 ? -1 : 1;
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

// compareSegments of a source path's segments and the first `depth` segments of an item path.
int compareSegments(const std::vector<std::string>& a, const std::string_view* b, size_t depth, bool caseSensitive)
{
    const size_t n = std::min(a.size(), depth);
    for (size_t i = 0; i < n; ++i)
        if (const int diff = compareSegment(a[i], b[i], caseSensitive))
            return diff;
    return a.size() == depth ? 0 : (a.size() < depth ? -1 : 1);
}

size_t countSlashes(std::string_view s)
{
    while (!s.empty() && s.back() == '/')
        s.remove_suffix(1);
    return static_cast<size_t>(std::count(s.begin(), s.end(), '/'));
}

// `to` = dir and rest joined with exactly one '/' at the joint.
void assignJoinedAtSlash(std::string& to, std::string_view dir, std::string_view rest)
{
    const bool dirSlash = !dir.empty() && dir.back() == '/';
    const bool restSlash = !rest.empty() && rest.front() == '/';
    to.assign(dir);
    if (dirSlash && restSlash)
        rest.remove_prefix(1);
    else if (!dirSlash && !restSlash && !dir.empty())
        to += '/';
    to.append(rest);
}

// The part after the last of `separators` ("" when there is none).
std::string_view afterLast(std::string_view path, const char* separators)
{
    const size_t at = path.find_last_of(separators);
    return at == std::string_view::npos ? std::string_view() : path.substr(at + 1);
}

}  // namespace

// ---------------- Platform checks ----------------

bool FsRestoreUnixObjectsFactory::isWindowsPlatform(int platform)
{
    // Asked for every item: a switch, not a search of a list.
    switch (platform) {
    case 2: case 3: case 21: case 24: case 27: case 34: case 35: case 39: case 46: case 48: case 62: case 63:
    case 64: case 65: case 66: case 67: case 93: case 94: case 200: case 208: case 209: case 210: case 211:
    case 212: case 213:
        return true;
    default:
        return false;
    }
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
        throw ClExceptError(FCL_ERR_TRANSLATE_PATH);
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

// Leading segments that a source path and an item path have in common.
size_t commonSegments(const std::vector<std::string>& a, const std::string_view* b, size_t depth, bool caseSensitive)
{
    const size_t n = std::min(a.size(), depth);
    size_t i = 0;
    while (i < n && compareSegment(a[i], b[i], caseSensitive) == 0)
        ++i;
    return i;
}

// The source path that holds `keyPath`, by whole segments; the deepest one when several do, and
// of equal ones the first in `sorted`. cmpFunc answers 0 for every source path that is a segment
// prefix of the key, so it cannot order an array for bsearch (with /a and /a/a sorted, a bsearch
// for /a/b/x misses /a). Instead leading parts of the key are looked up exactly in the paths
// sorted segment by segment (a path before the paths below it, the order the controller sorts
// them in).
//
// The key itself is looked up first. Any shorter leading part P of the key that is a source path
// sorts before the key, so P <= E < key for E, the last source path before the key; and every
// path between P and the key begins with P. So no part of the key deeper than the segments it
// shares with E is a source path, and the search goes on from there (for one source path holding
// the item, E is that path and the first try finds it).
template <class Entry>
const Entry* findSourcePath(const std::vector<Entry>& sorted, const char* keyPath, bool caseSensitive)
{
    const KeySegments key(keyPath);
    const size_t depth = key.size();
    if (sorted.empty() || depth == 0)
        return nullptr;
    // The first of [begin, end) that does not sort before the key's first `d` segments (`end`
    // when none).
    auto firstNotBefore = [&](auto end, size_t d) {
        return std::lower_bound(sorted.begin(), end, d, [&](const auto& entry, size_t n) {
            return compareSegments(entry.segments, key.data(), n, caseSensitive) < 0;
        });
    };
    const auto atKey = firstNotBefore(sorted.end(), depth);
    if (atKey != sorted.end() && compareSegments(atKey->segments, key.data(), depth, caseSensitive) == 0)
        return &*atKey;
    if (atKey == sorted.begin())
        return nullptr;
    const auto before = atKey - 1;
    size_t shared = commonSegments(before->segments, key.data(), depth, caseSensitive);
    if (shared > 0 && shared == before->segments.size()) {
        // E is itself the deepest candidate; the first of the paths equal to it is wanted.
        const auto it = firstNotBefore(before, shared);
        return &*it;
    }
    for (; shared > 0; --shared) {
        const auto it = firstNotBefore(atKey, shared);
        if (it != atKey && compareSegments(it->segments, key.data(), shared, caseSensitive) == 0)
            return &*it;
    }
    return nullptr;
}

}  // namespace

void FsRestoreUnixObjectsFactory::translatePathname(std::string& to, const std::string& from, RZFileHeader* hdr,
                                                    unsigned short mode)
{
    if (&to == &from) {
        // The rules read the item path while they build the result.
        const std::string copy = from;
        return translatePathname(to, copy, hdr, mode);
    }
    const unsigned fileType = hdr ? static_cast<unsigned>(hdr->h_mode & kTypeMask) : (mode & kTypeMask);
    const bool isDir = fileType == kTypeDirectory;
    const uint64_t options = getOptions();
    // Read in place: this runs for every item, and nothing below changes the destination.
    const char* const destDir = getDestDir() ? getDestDir() : "";
    const std::string_view destDirView(destDir);
    // The item path the rules work on: the item's own, or the silo rule's copy of it.
    std::string siloPath;
    const std::string* workingPath = &from;
    const uint64_t appType = owner_ ? owner_->getAppType() : 0;

    // Every result below is checked before it is handed out: `base` is the directory the rule
    // restores into ("" for the rules that keep the item's own path).
    const char* base = "";
    auto checked = [&]() {
        if (to.empty())
            return;
        if (fsrDestinationEscapes(to, base)) {
            FSR_LOG(-1, "Refusing destination [%s] of item [%s]: it does not stay under [%s]", to.c_str(),
                    from.c_str(), *base == '\0' ? "its own path" : base);
            to.clear();
            throw ClExceptError(FCL_ERR_DESTINATION_PATH);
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
        siloPath = from;
        std::replace(siloPath.begin(), siloPath.end(), '\\', '/');
        workingPath = &siloPath;
        to = siloPath;
    }
    const std::string& working = *workingPath;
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
        to = destDirView;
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
        to.append(from, before + 1, std::string::npos);
        FSR_LOG(0, "Component indexing path to restore [%s]", to.c_str());
        FSR_LOG(0, "fromPath [%s]", from.c_str());
        FSR_LOG(0, "fileHdr->h_filename [%s]", hdr ? hdr->h_filename : "");
        FSR_LOG(0, "destination dir [%s]", destDir);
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
        to = destDirView;
        if (ranOut) {
            // From the last separator on, so the item stays inside the destination directory.
            const size_t last = from.find_last_of("/\\");
            if (last == std::string::npos)
                to.append("/").append(from);
            else
                to.append(from, last, std::string::npos);
        } else {
            to.append(path, pos, std::string::npos);
        }
        base = destDir;
        return checked();
    }

    to.clear();
    if (working == "/")
        return;
    FSR_LOG(3, "From path [%s] ToPath [%s] ", from.c_str(), to.c_str());

    if (owner_ && owner_->IsHBaseRestore()) {
        const size_t incremental = from.find("~INCREMENTAL~");
        if (incremental != std::string::npos) {
            to.assign(from, incremental + std::strlen("~INCREMENTAL~"), std::string::npos);
            FSR_LOG(0, " HBase incremental restore [%s] ", to.c_str());
            return checked();
        }
    }

    if (!(options & (RESTORE_OPT_STRIP_LEVEL_TRANSLATION | RESTORE_OPT_FIRST_STRIP_LEVEL))) {
        const std::string_view name = afterLast(working, appType == kAppTypeVirtualServer ? "/\\" : "/");
        to = destDirView;
        to += '/';
        if (name.empty())
            FSR_LOG(-1, "Could not get basename from %s", working.c_str());
        else
            to.append(name);
        base = destDir;
        return checked();
    }

    // ---- Strip-level rule ----
    std::string key;
    key.reserve(working.size() + 13);
    if (working.empty() || working[0] != '/')
        key += '/';
    key += working;
    if (isDir)
        key += '/';
    if (appType == kAppTypeMySql) {
        if (key.compare(0, 5, "/+NOB") != 0)
            key.insert(0, "/+NOBROWSE+");
    }
    FSR_LOG(6, "src.path=[%s]", key.c_str());

    uint64_t level = 0;
    const bool haveSrcPaths = srcPaths_ && numSrcPaths_ > 0;
    if (options & RESTORE_OPT_FIRST_STRIP_LEVEL) {
        level = haveSrcPaths ? srcPaths_[0].stripLevel : 0;
    } else if (owner_ && owner_->getDestAppType() == kAppTypeSalesforce && !owner_->IsCloudRestore()) {
        level = 0;
        FSR_LOG(10, "Salesforce restore:resetting strip level to 0");
    } else if (owner_ && owner_->IsSpannerInstance()) {
        level = 0;
        FSR_LOG(3, "Spanner restore : resetting strip level to 0");
    } else if (appType == kAppTypeVirtualServer) {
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
        // What was searched for: the key, or the header's name when the key found nothing.
        std::string_view searched = key;
        const SrcPathSearchEntry* match = findSourcePath(srcPathSearch_, key.c_str(), caseSensitiveSrcPaths_);
        if (!match && hdr && (hdr->h_flags & kItemFlagLongPath)) {
            searched = hdr->h_filename;
            match = findSourcePath(srcPathSearch_, hdr->h_filename, caseSensitiveSrcPaths_);
        }
        if (haveSrcPaths && owner_ && owner_->IsCacheDBRestore()) {
            const uint64_t matchLevel = match ? match->stripLevel : srcPaths_[0].stripLevel;
            // Counted before the key changes: `searched` may be the key.
            const long long searchedSlashes = static_cast<long long>(countSlashes(searched));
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
            const long long a = static_cast<long long>(countSlashes(hdr ? std::string_view(hdr->h_filename) : std::string_view(working))) +
                                (extentSuffix.empty() ? 0 : 1);
            const long long computed = std::max<long long>(static_cast<long long>(matchLevel), 3) + a - searchedSlashes;
            level = computed < 0 ? 0 : static_cast<uint64_t>(computed);
        } else if (!match) {
            FSR_LOG(-1, "Could not find a prefix for [%s] in the source paths list", key.c_str());
            throw ClExceptError(FCL_ERR_TRANSLATE_PATH);
        } else {
            level = match->stripLevel;
        }
    }

    FSR_LOG(3, "fromPath [%s], cp [%s], toPath [%s], destDir [%s], stripLevel[%lu] ", from.c_str(), key.c_str(),
            to.c_str(), destDir, static_cast<unsigned long>(haveSrcPaths ? srcPaths_[0].stripLevel : 0));

    if (owner_ && owner_->getGreenplumRestoreOption() == 1) {
        to = destDirView;
        return;
    }

    FSR_LOG(3, "Process striplevel final [%d]", static_cast<int>(level));
    if (key.find('/') == std::string::npos) {
        FSR_LOG(-1, "could not strip %d levels off path %s", static_cast<int>(level), key.c_str());
        throw ClExceptError(FCL_ERR_STRIP_LEVEL);
    }
    size_t pos = 0;
    for (uint64_t i = 0; i < level; ++i) {
        const size_t next = key.find('/', pos + 1);
        if (next == std::string::npos) {
            if (isDir && key.size() > 1 && key.back() == '/')
                key.pop_back();
            pos = key.rfind('/');
            if (pos == std::string::npos)
                pos = 0;
            break;
        }
        pos = next;
    }
    assignJoinedAtSlash(to, destDirView, std::string_view(key).substr(pos));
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
        return FCL_ERR_DESTINATION_PATH;
    const uint64_t options = f->getOptions();
    const bool silo = m_owner && m_owner->GetSiloJobFlag();
    if ((options & RESTORE_OPT_SYNTHETIC_FULL) || !((options & RESTORE_OPT_OUT_OF_PLACE) || silo)) {
        // Kept in place: still no climbing out of the item's own path.
        if (fsrPathHasParentComponent(hdrPath)) {
            FSR_LOG(-1, "Refusing destination [%s]: it climbs with \"..\"", hdrPath.c_str());
            return FCL_ERR_DESTINATION_PATH;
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
            return FCL_ERR_DESTINATION_PATH;
        }
        out = translated;
        return 0;
    } catch (const ClExceptError&) {
        FSR_LOG(0, "Exception while translating path %s", hdrPath.c_str());
        return FCL_ERR_TRANSLATE_PATH;
    }
}
