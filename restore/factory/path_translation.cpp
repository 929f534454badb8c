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
#include "platform/item_header.h"
#include "platform/log.h"
#include "restore/controller/app_types.h"
#include "restore/controller/exception.h"
#include "restore/controller/fclrestore.h"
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
    explicit SegmentWalk(std::string_view path) : text_(!path.empty() && path.front() == '/' ? path.substr(1) : path) {}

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
        const int diff =
            caseSensitive ? std::strcmp(a[i].c_str(), b[i].c_str()) : strcasecmp(a[i].c_str(), b[i].c_str());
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
    case 2:
    case 3:
    case 21:
    case 24:
    case 27:
    case 34:
    case 35:
    case 39:
    case 46:
    case 48:
    case 62:
    case 63:
    case 64:
    case 65:
    case 66:
    case 67:
    case 93:
    case 94:
    case 200:
    case 208:
    case 209:
    case 210:
    case 211:
    case 212:
    case 213:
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
    return (platform >= 8 && platform <= 13) || platform == 31 || platform == 32 || platform == 41 || platform == 99;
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

// Moves `pos` past `count` further separators of `path`, each looked for from one character past
// the one before; false when they run out first.
bool skipSeparators(std::string_view path, const char* separators, size_t& pos, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i) {
        const size_t next = path.find_first_of(separators, pos + 1);
        if (next == std::string_view::npos)
            return false;
        pos = next;
    }
    return true;
}

// `out` = the path from its second '/' on (the path without its first component, as FBR mount
// paths are compared without their volume group); false when it has no second '/'.
bool withoutFirstComponent(const std::string& path, std::string& out)
{
    const size_t first = path.find('/');
    const size_t second = first == std::string::npos ? first : path.find('/', first + 1);
    if (second == std::string::npos)
        return false;
    out = path.substr(second);
    return true;
}

}  // namespace

// One call of translatePathname: the item, the result being built and what the rules share.
// The rules are tried in order; each passes the item on or decides its destination.
class FsPathTranslation {
public:
    FsPathTranslation(FsRestoreUnixObjectsFactory& factory, std::string& to, const std::string& from, RZFileHeader* hdr,
                      unsigned short mode);
    void run();

private:
    using SrcPathSearchEntry = FsRestoreUnixObjectsFactory::SrcPathSearchEntry;

    // What a rule made of the item: not its case (the next rule is tried), a destination handed
    // out as it stands, or one that must stay under `base` ("" for the item's own path).
    struct Verdict {
        enum Kind { kNext, kAsItStands, kUnderBase } kind;
        const char* base = "";
    };
    static Verdict next() { return {Verdict::kNext}; }
    static Verdict asItStands() { return {Verdict::kAsItStands}; }
    static Verdict underItsOwnPath() { return {Verdict::kUnderBase, ""}; }
    Verdict underDestination() const { return {Verdict::kUnderBase, destDir_}; }

    Verdict contentIndexingRule();
    Verdict syntheticFullRule();
    Verdict siloRule();
    Verdict iPhotoRule();
    Verdict dmrTriggeredRule();
    Verdict componentIndexingRule();
    Verdict indexDatabaseRule();
    Verdict rootItemRule();
    Verdict hbaseIncrementalRule();
    Verdict stripLevelRule();
    Verdict basenameRule();

    Verdict keepItemPath();
    void checkStaysUnder(const char* base);

    // The strip-level rule in its steps: the key looked up, the level (which may change the
    // key) and where the kept part of the key begins.
    std::string stripKey() const;
    uint64_t stripLevel(std::string& key);
    uint64_t fbrStripLevel(std::string& key);
    uint64_t searchedStripLevel(std::string& key);
    uint64_t cacheDbStripLevel(std::string& key, std::string_view searched, const SrcPathSearchEntry* match);
    size_t keptFrom(std::string& key, uint64_t level) const;

    const std::vector<SrcPathSearchEntry>& sourcePathSearch();
    template <class Matches>
    const FSRSrcPath* firstSourcePath(Matches matches) const;
    bool haveSourcePaths() const { return factory_.srcPaths_ && factory_.numSrcPaths_ > 0; }
    uint64_t firstStripLevel() const { return haveSourcePaths() ? factory_.srcPaths_[0].stripLevel : 0; }
    const std::string& working() const { return *working_; }

    FsRestoreUnixObjectsFactory& factory_;
    FclRestore* const owner_;
    std::string& to_;
    const std::string& from_;
    RZFileHeader* const hdr_;
    const bool isDir_;
    const uint64_t options_;
    // Read in place: this runs for every item, and no rule changes the destination.
    const char* const destDir_;
    const uint64_t appType_;
    // The item path the rules work on: the item's own, or the silo rule's copy of it.
    std::string siloPath_;
    const std::string* working_;
};

FsPathTranslation::FsPathTranslation(FsRestoreUnixObjectsFactory& factory, std::string& to, const std::string& from,
                                     RZFileHeader* hdr, unsigned short mode)
    : factory_(factory),
      owner_(factory.owner_),
      to_(to),
      from_(from),
      hdr_(hdr),
      isDir_((hdr ? static_cast<unsigned>(hdr->h_mode & kTypeMask) : (mode & kTypeMask)) == kTypeDirectory),
      options_(factory.getOptions()),
      destDir_(factory.getDestDir() ? factory.getDestDir() : ""),
      appType_(factory.owner_ ? factory.owner_->getAppType() : 0),
      working_(&from)
{
}

void FsPathTranslation::run()
{
    // In order of precedence: the first rule that takes the item decides; the basename rule takes
    // every item that reaches it.
    using Rule = Verdict (FsPathTranslation::*)();
    static constexpr Rule kRules[] = {
        &FsPathTranslation::contentIndexingRule,
        &FsPathTranslation::syntheticFullRule,
        &FsPathTranslation::siloRule,
        &FsPathTranslation::iPhotoRule,
        &FsPathTranslation::dmrTriggeredRule,
        &FsPathTranslation::componentIndexingRule,
        &FsPathTranslation::indexDatabaseRule,
        &FsPathTranslation::rootItemRule,
        &FsPathTranslation::hbaseIncrementalRule,
        &FsPathTranslation::stripLevelRule,
        &FsPathTranslation::basenameRule,
    };
    for (const Rule rule : kRules) {
        const Verdict verdict = (this->*rule)();
        if (verdict.kind == Verdict::kUnderBase)
            checkStaysUnder(verdict.base);
        if (verdict.kind != Verdict::kNext)
            return;
    }
}

// Every destination a rule made from the item name is checked before it is handed out.
void FsPathTranslation::checkStaysUnder(const char* base)
{
    if (to_.empty())
        return;
    if (fsrDestinationEscapes(to_, base)) {
        FSR_LOG(-1, "Refusing destination [%s] of item [%s]: it does not stay under [%s]", to_.c_str(), from_.c_str(),
                *base == '\0' ? "its own path" : base);
        to_.clear();
        throw ClExceptError(FCL_ERR_DESTINATION_PATH);
    }
}

auto FsPathTranslation::keepItemPath() -> Verdict
{
    to_ = from_;
    return underItsOwnPath();
}

auto FsPathTranslation::contentIndexingRule() -> Verdict
{
    if (!owner_ || !owner_->IsContentIndexingRestore())
        return next();
    const Verdict kept = keepItemPath();
    FSR_LOG(6, "Computed restore path : %s", to_.c_str());
    return kept;
}

auto FsPathTranslation::syntheticFullRule() -> Verdict
{
    if (!(options_ & RESTORE_OPT_SYNTHETIC_FULL))
        return next();
    return keepItemPath();
}

// A silo media path is translated to its mount; any other path of a silo job goes on to the
// rules below with '/' for its separators.
auto FsPathTranslation::siloRule() -> Verdict
{
    if (!owner_ || !owner_->GetSiloJobFlag())
        return next();
    if (from_.find("\\WQ_SIDB\\") == std::string::npos && from_.find("/WQ_SIDB/") == std::string::npos) {
        if (!factory_.translateSiloPathname(to_, from_))
            FSR_LOG(-1, "Could not translate path name %s for silo restore!", from_.c_str());
        return underItsOwnPath();
    }
    siloPath_ = from_;
    std::replace(siloPath_.begin(), siloPath_.end(), '\\', '/');
    working_ = &siloPath_;
    to_ = siloPath_;
    return next();
}

auto FsPathTranslation::iPhotoRule() -> Verdict
{
    if (!owner_ || !owner_->IsIphotoFileRestore())
        return next();
    const CYvError err = owner_->TranslateIphotoPath(to_, from_, destDir_);
    if (err.IsError()) {
        FSR_LOG(-1, "TranslateIphotoPath failed %s", err.AsString(2).c_str());
        to_.clear();
    }
    owner_->SetIphotoPreviousImagePath(to_);
    FSR_LOG(4, "Final Iphoto path %s", to_.c_str());
    return underDestination();
}

auto FsPathTranslation::dmrTriggeredRule() -> Verdict
{
    if (!(options_ & RESTORE_OPT_DMR_TRIGGERED))
        return next();
    FSR_LOG(-1, "translatePathname() is called for DMR-triggered restores!");
    return asItStands();
}

// The last two components of the item, in the destination directory.
auto FsPathTranslation::componentIndexingRule() -> Verdict
{
    if (!(options_ & RESTORE_OPT_COMPONENT_INDEXING) || !(options_ & RESTORE_OPT_INDEX_CACHE))
        return next();
    to_ = destDir_;
    if (to_.empty() || to_.back() != '/')
        to_ += '/';
    const size_t last = from_.rfind('/');
    if (last == std::string::npos || last == 0) {
        FSR_LOG(-1, "(CIR1) path in the file header is invalid [%s]", from_.c_str());
        to_.clear();
        return asItStands();
    }
    const size_t before = from_.rfind('/', last - 1);
    if (before == std::string::npos) {
        FSR_LOG(0, "(CIR2) path in the file header is invalid [%s]", from_.c_str());
        to_.clear();
        return asItStands();
    }
    to_.append(from_, before + 1, std::string::npos);
    FSR_LOG(0, "Component indexing path to restore [%s]", to_.c_str());
    FSR_LOG(0, "fromPath [%s]", from_.c_str());
    FSR_LOG(0, "fileHdr->h_filename [%s]", hdr_ ? hdr_->h_filename : "");
    FSR_LOG(0, "destination dir [%s]", destDir_);
    return underDestination();
}

// The item path from the "%IDXDB%" marker on, stripped by the first source path's level.
auto FsPathTranslation::indexDatabaseRule() -> Verdict
{
    if (!(options_ & RESTORE_OPT_INDEX_RECONSTRUCTION))
        return next();
    const std::string marker = "%IDXDB%";
    const size_t at = from_.find(marker);
    if (at == std::string::npos) {
        FSR_LOG(-1, "Unexpected error: Wrong source path specified");
        return asItStands();
    }
    std::string path = from_;
    const size_t after = at + marker.size();
    if (after >= from_.size() || (from_[after] != '/' && from_[after] != '\\'))
        path = marker + (from_.find('/') == std::string::npos ? "\\" : "/") + from_.substr(after);
    size_t pos = path.find_first_of("/\\");
    const bool ranOut = pos == std::string::npos || !skipSeparators(path, "/\\", pos, firstStripLevel());
    to_ = destDir_;
    if (ranOut) {
        // From the last separator on, so the item stays inside the destination directory.
        const size_t last = from_.find_last_of("/\\");
        if (last == std::string::npos)
            to_.append("/").append(from_);
        else
            to_.append(from_, last, std::string::npos);
    } else {
        to_.append(path, pos, std::string::npos);
    }
    return underDestination();
}

// The rules below build the result from nothing; the root itself gets none.
auto FsPathTranslation::rootItemRule() -> Verdict
{
    to_.clear();
    if (working() == "/")
        return asItStands();
    FSR_LOG(3, "From path [%s] ToPath [%s] ", from_.c_str(), to_.c_str());
    return next();
}

auto FsPathTranslation::hbaseIncrementalRule() -> Verdict
{
    if (!owner_ || !owner_->IsHBaseRestore())
        return next();
    const size_t incremental = from_.find("~INCREMENTAL~");
    if (incremental == std::string::npos)
        return next();
    to_.assign(from_, incremental + std::strlen("~INCREMENTAL~"), std::string::npos);
    FSR_LOG(0, " HBase incremental restore [%s] ", to_.c_str());
    return underItsOwnPath();
}

// The item path without its first `level` components, in the destination directory; the level
// is that of the source path that holds the item unless the job or application says otherwise.
auto FsPathTranslation::stripLevelRule() -> Verdict
{
    if (!(options_ & (RESTORE_OPT_STRIP_LEVEL_TRANSLATION | RESTORE_OPT_FIRST_STRIP_LEVEL)))
        return next();
    std::string key = stripKey();
    const uint64_t level = stripLevel(key);
    FSR_LOG(3, "fromPath [%s], cp [%s], toPath [%s], destDir [%s], stripLevel[%lu] ", from_.c_str(), key.c_str(),
            to_.c_str(), destDir_, static_cast<unsigned long>(firstStripLevel()));

    if (owner_ && owner_->getGreenplumRestoreOption() == 1) {
        to_ = destDir_;
        return asItStands();
    }

    FSR_LOG(3, "Process striplevel final [%d]", static_cast<int>(level));
    const size_t pos = keptFrom(key, level);
    assignJoinedAtSlash(to_, destDir_, std::string_view(key).substr(pos));
    FSR_LOG(3, "Final toPath=[%s]", to_.c_str());
    return underDestination();
}

auto FsPathTranslation::basenameRule() -> Verdict
{
    const std::string_view name = afterLast(working(), appType_ == kAppTypeVirtualServer ? "/\\" : "/");
    to_ = destDir_;
    to_ += '/';
    if (name.empty())
        FSR_LOG(-1, "Could not get basename from %s", working().c_str());
    else
        to_.append(name);
    return underDestination();
}

// The working path as an absolute key, with a trailing '/' for a directory.
std::string FsPathTranslation::stripKey() const
{
    std::string key;
    key.reserve(working().size() + 13);
    if (working().empty() || working()[0] != '/')
        key += '/';
    key += working();
    if (isDir_)
        key += '/';
    if (appType_ == kAppTypeMySql) {
        if (key.compare(0, 5, "/+NOB") != 0)
            key.insert(0, "/+NOBROWSE+");
    }
    FSR_LOG(6, "src.path=[%s]", key.c_str());
    return key;
}

uint64_t FsPathTranslation::stripLevel(std::string& key)
{
    if (options_ & RESTORE_OPT_FIRST_STRIP_LEVEL)
        return firstStripLevel();
    if (owner_ && owner_->getDestAppType() == kAppTypeSalesforce && !owner_->IsCloudRestore()) {
        FSR_LOG(10, "Salesforce restore:resetting strip level to 0");
        return 0;
    }
    if (owner_ && owner_->IsSpannerInstance()) {
        FSR_LOG(3, "Spanner restore : resetting strip level to 0");
        return 0;
    }
    if (appType_ == kAppTypeVirtualServer)
        return fbrStripLevel(key);
    return searchedStripLevel(key);
}

// The first source path, in the order sent, whose text (null taken as "") `matches`.
template <class Matches>
const FSRSrcPath* FsPathTranslation::firstSourcePath(Matches matches) const
{
    for (int i = 0; haveSourcePaths() && i < factory_.numSrcPaths_; ++i)
        if (matches(std::string(factory_.srcPaths_[i].path ? factory_.srcPaths_[i].path : "")))
            return &factory_.srcPaths_[i];
    return nullptr;
}

// FBR items are named with the volume group in front, and their source paths may or may not
// have it: a source path is looked for with and then without it.
uint64_t FsPathTranslation::fbrStripLevel(std::string& key)
{
    if (!hdr_ || !FsRestoreUnixObjectsFactory::isWindowsPlatform(static_cast<int>(hdr_->h_platform)))
        key.insert(0, "/");
    uint64_t level = 0;
    const FSRSrcPath* holder = firstSourcePath([&](const std::string& src) {
        std::string tail;
        return (withoutFirstComponent(src, tail) && from_.starts_with(tail)) ||
               (!src.empty() && from_.starts_with(src));
    });
    if (holder) {
        level = holder->stripLevel;
    } else {
        FSR_LOG(0,
                "Couldn't find strip level for FBR path [%s] with VG name. Further search it in FBR mount "
                "paths without VG.",
                from_.c_str());
        std::string fromTail;
        if (withoutFirstComponent(from_, fromTail))
            holder = firstSourcePath([&](const std::string& src) {
                std::string tail;
                return withoutFirstComponent(src, tail) && fromTail.starts_with(tail);
            });
        if (holder) {
            level = holder->stripLevel + 1;
        } else {
            FSR_LOG(0, "Can't find strip level for [%s]. Set stripLevel as 0 for it.", from_.c_str());
        }
    }
    FSR_LOG(0, "FBR set stripLevel = [%d] for path [%s] fromPath [%s] FBR restore", static_cast<int>(level),
            key.c_str(), from_.c_str());
    return level;
}

// The source paths split and sorted for findSourcePath, rebuilt when they or the comparison
// mode changed since the last item.
auto FsPathTranslation::sourcePathSearch() -> const std::vector<SrcPathSearchEntry>&
{
    FsRestoreUnixObjectsFactory& f = factory_;
    if (!f.srcPathSearchValid_ || f.srcPathSearchCaseSensitive_ != f.caseSensitiveSrcPaths_) {
        f.srcPathSearch_.clear();
        for (int i = 0; haveSourcePaths() && i < f.numSrcPaths_; ++i) {
            if (!f.srcPaths_[i].path)
                continue;
            const std::string compared = comparedSourcePath(f.srcPaths_[i].path);
            f.srcPathSearch_.push_back({splitSegments(compared.c_str()), f.srcPaths_[i].stripLevel});
        }
        const bool cs = f.caseSensitiveSrcPaths_;
        // Stable, so that of two equal paths the first sent is found, as the controller's sort keeps.
        std::stable_sort(f.srcPathSearch_.begin(), f.srcPathSearch_.end(), [cs](const auto& a, const auto& b) {
            return compareSegments(a.segments, b.segments, cs) < 0;
        });
        f.srcPathSearchCaseSensitive_ = cs;
        f.srcPathSearchValid_ = true;
    }
    return f.srcPathSearch_;
}

uint64_t FsPathTranslation::searchedStripLevel(std::string& key)
{
    const std::vector<SrcPathSearchEntry>& sorted = sourcePathSearch();
    const bool caseSensitive = factory_.caseSensitiveSrcPaths_;
    // What was searched for: the key, or the header's name when the key found nothing.
    std::string_view searched = key;
    const SrcPathSearchEntry* match = findSourcePath(sorted, key.c_str(), caseSensitive);
    if (!match && hdr_ && (hdr_->h_flags & kItemFlagLongPath)) {
        searched = hdr_->h_filename;
        match = findSourcePath(sorted, hdr_->h_filename, caseSensitive);
    }
    if (haveSourcePaths() && owner_ && owner_->IsCacheDBRestore())
        return cacheDbStripLevel(key, searched, match);
    if (!match) {
        FSR_LOG(-1, "Could not find a prefix for [%s] in the source paths list", key.c_str());
        throw ClExceptError(FCL_ERR_TRANSLATE_PATH);
    }
    return match->stripLevel;
}

// Cache-database items are restored by their header name: the level grows by the components
// that name has beyond the path searched.
uint64_t FsPathTranslation::cacheDbStripLevel(std::string& key, std::string_view searched,
                                              const SrcPathSearchEntry* match)
{
    const uint64_t matchLevel = match ? match->stripLevel : factory_.srcPaths_[0].stripLevel;
    // Counted before the key changes: `searched` may be the key.
    const long long searchedSlashes = static_cast<long long>(countSlashes(searched));
    std::string extentSuffix;
    if (hdr_ && (hdr_->h_flags & kItemFlagExtent)) {
        extentSuffix = factory_.getBasename(working());
        FSR_LOG(3, "Extracting extentSuffix [%s]", extentSuffix.c_str());
    }
    if (hdr_) {
        key = hdr_->h_filename;
        if (!extentSuffix.empty())
            key += "/" + extentSuffix;
        if (isDir_)
            key += '/';
    }
    const long long named =
        static_cast<long long>(countSlashes(hdr_ ? std::string_view(hdr_->h_filename) : std::string_view(working()))) +
        (extentSuffix.empty() ? 0 : 1);
    const long long computed = std::max<long long>(static_cast<long long>(matchLevel), 3) + named - searchedSlashes;
    return computed < 0 ? 0 : static_cast<uint64_t>(computed);
}

// Where the part of the key that is kept begins: past `level` components, or at the last one
// when the key has fewer (a directory keeps its own name).
size_t FsPathTranslation::keptFrom(std::string& key, uint64_t level) const
{
    if (key.find('/') == std::string::npos) {
        FSR_LOG(-1, "could not strip %d levels off path %s", static_cast<int>(level), key.c_str());
        throw ClExceptError(FCL_ERR_STRIP_LEVEL);
    }
    size_t pos = 0;
    if (skipSeparators(key, "/", pos, level))
        return pos;
    if (isDir_ && key.size() > 1 && key.back() == '/')
        key.pop_back();
    pos = key.rfind('/');
    return pos == std::string::npos ? 0 : pos;
}

void FsRestoreUnixObjectsFactory::translatePathname(std::string& to, const std::string& from, RZFileHeader* hdr,
                                                    unsigned short mode)
{
    if (&to == &from) {
        // The rules read the item path while they build the result.
        const std::string copy = from;
        return translatePathname(to, copy, hdr, mode);
    }
    FsPathTranslation(*this, to, from, hdr, mode).run();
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
