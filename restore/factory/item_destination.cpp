// The destination of each item (multiplexed database paths, storage-management restores, the
// mapping table, translation, share auto-mount, extension and version suffix) and the mapping
// table of mapped restores with its reader.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <vector>

#include "platform/error_codes.h"
#include "platform/item_header.h"
#include "platform/log.h"
#include "platform/shares.h"
#include "platform/taskoptions.h"
#include "restore/controller/app_types.h"
#include "restore/controller/exception.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/factory/factory.h"
#include "restore/factory/path_rules.h"
#include "restore/unix/companion.h"
#include "restore/unix/sync_path_mapper.h"

// Chooses the destination of each restored item and builds the source-to-destination table used by
// mapped restores. InitializeForMappedRestores must fill the table, the ranges and the longest
// source length before the first item, because preapreFileName skips mapping while the table is
// empty. For each item, preapreFileName tries the special restores first, then the table through
// getMappingPath, then translation or the original name, and finally adds suffixes and checks the
// result. The lookup also leaves the item's byte range in fileRange. Items that must not be
// restored mostly leave as ClExceptError; only an empty translation returns false.
thread_local fileRange_t fileRange;
std::map<std::string, fileRange_t> fileRangeMap;

namespace {

constexpr int kTaskCategoryMappingFile = 1;
constexpr int kTaskCategoryUnmapped = 2;
// Key of the task property that holds serialised MapFilePath entries, the second source of
// mappings besides the mapping file.
constexpr uint32_t kPropMapFilePaths = 0x5E93EA78;
constexpr int kPlatformVersioned = 49;  // names carry a ";n" version after the name
// The job's option tag must equal this text exactly for its value to be used as an extension.
constexpr const char* kExtensionTag = "for clrestore file extension";

// Adds `text` before the last ';' for sources that keep versions there, else at the end.
void addSuffix(std::string& path, const std::string& text, int platform)
{
    // With a versioned source, "/d/A.TXT;3" and the text ",2" give "/d/A.TXT,2;3", so the source's
    // own version stays last. Without a semicolon, or for another platform, the text goes at the
    // end.
    const size_t semicolon = platform == kPlatformVersioned ? path.rfind(';') : std::string::npos;
    if (semicolon == std::string::npos)
        path += text;
    else
        path.insert(semicolon, text);
}

// Strips at most one character, so "/a//" becomes "/a/"; an empty string is left alone.
void removeOne(std::string& s, char c)
{
    if (!s.empty() && s.back() == c)
        s.pop_back();
}

// A restore of a database from a multiplexed backup: each item, in order, goes to the next path
// of the controller's list, and its header is made that of a new regular file of the job's user.
void takeMultiplexedDatabasePath(FclRestore& owner, const std::string& itemName, std::string& destPath,
                                 std::string& physPath, RZFileHeader* hdr)
{
    // The controller holds the position in the list. It is read here and moved on only at the end
    // of this function, so an item that throws does not advance it.
    const uint32_t index = owner.getRestorePathParameterIndex();
    std::vector<std::string>& list = owner.getDBPathRestoreList();
    // One path per item, in order: an item past the list, or a path the header cannot hold,
    // has no destination.
    if (index >= list.size() || list[index].size() >= RZ_FILE_HEADER_NAME_SIZE) {
        FSR_LOG(-1, "No database restore path for item [%s] (index %u of %zu paths)", itemName.c_str(),
                static_cast<unsigned>(index), list.size());
        throw ClExceptError(FCL_ERR_DESTINATION_PATH);
    }
    destPath = list[index];
    physPath = list[index];
    if (hdr) {
        // The size check above leaves room for a terminator: clearing the whole field first means
        // the shorter copy is always followed by a zero byte.
        std::memset(hdr->h_filename, 0, sizeof hdr->h_filename);
        std::memcpy(hdr->h_filename, physPath.data(), physPath.size());
        // 0x81ED is octal 100755: the regular-file type plus rwxr-xr-x. Mode bits that are already
        // set stay set.
        hdr->h_mode |= 0x81ED;
        // One clock reading serves all three times, so they agree; the access time is stored in 32
        // bits.
        const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
        hdr->h_ctime = now;
        hdr->h_mtime = now;
        hdr->h_atime = static_cast<uint32_t>(now);
        hdr->h_uid = uPwd.pw_uid;
        hdr->h_gid = uPwd.pw_gid;
        hdr->h_dev = 128;
        FSR_LOG(3, "fileHdr->h_mode = %llu index = [%d] hdrName = [%s] paramterName = [%s] uid = [%llu] gid = [%llu]",
                static_cast<unsigned long long>(hdr->h_mode), static_cast<int>(index), hdr->h_filename,
                physPath.c_str(), static_cast<unsigned long long>(hdr->h_uid),
                static_cast<unsigned long long>(hdr->h_gid));
    }
    owner.incrementRestorePathIndex();
}

// The job's file-name extension (regular files) and the version suffix, whichever apply.
void addNameSuffixes(FclRestore* owner, uint64_t version, std::string& physPath, const std::string& itemName,
                     RZFileHeader* hdr, int platform)
{
    // Directories, links and devices keep their names, as does an item without a header, since its
    // type is unknown.
    if (hdr && (hdr->h_mode & RZ_MODE_TYPE_MASK) == RZ_MODE_REG && owner) {
        const FSRInitData* init = owner->getInitData();
        if (init && init->optionTag && init->optionValue && std::strcmp(init->optionTag, kExtensionTag) == 0) {
            FSR_LOG(0, "Restore file name extension provided [%s] for file [%s]", init->optionValue, physPath.c_str());
            addSuffix(physPath, init->optionValue, platform);
        }
    }

    // Version 0 means no suffix. The version follows the extension: "/d/a.txt" with extension
    // ".old" and version 2 becomes "/d/a.txt.old,2". Some application types keep the plain name.
    if (version != 0 && owner) {
        if (!keepsNameWithoutVersion(owner->getAppType())) {
            addSuffix(physPath, "," + std::to_string(version), platform);
            // The length is that of the item name as it came in plus one, without the suffix:
            // "/a/b" gives 5. It changes only when a version suffix is added.
            if (hdr)
                hdr->h_namelen = static_cast<uint32_t>(itemName.size() + 1);
        }
    }
}

}  // namespace

// ---------------- Item destination ----------------

bool FsRestoreUnixObjectsFactory::preapreFileName(const char* name, std::string& destPath, std::string& physPath,
                                                  RZFileHeader* hdr)
{
    // A null name becomes empty, because building a std::string from a null pointer is undefined.
    std::string itemName = name ? name : "";
    // Reset before any early return; otherwise an item that never reaches the table would be cut
    // to the range of the item before it.
    fileRange = fileRange_t();
    FSR_LOG(3, "file range reset for %s", itemName.c_str());

    if (owner_ && owner_->isDBRestoreFromMultiplexedBackup()) {
        takeMultiplexedDatabasePath(*owner_, itemName, destPath, physPath, hdr);
        return true;
    }

    // Here the destination directory setting is the complete target path: the item name is not
    // appended, and no mapping or suffix applies. A null setting gives empty paths.
    if (getOptions() & RESTORE_OPT_DMR_TRIGGERED) {
        destPath = getDestDir() ? getDestDir() : "";
        physPath = destPath;
        return true;
    }

    // Without a header the platform is 0 and the item does not count as a Windows source, so its
    // name is used unconverted.
    const int platform = hdr ? static_cast<int>(hdr->h_platform) : 0;
    const bool windowsSource = hdr && (isWindowsPlatform(platform) || isNovellCrossRestore(platform));
    // The name the mapping and the translation look up: a Windows name is converted once.
    std::string convertedName;
    bool converted = false;
    // Converts on first use and returns a reference to the stored result, so the translation after
    // a failed lookup reuses it. Items that need neither step never pay for the conversion, nor
    // meet its exceptions.
    auto sourceKey = [&]() -> std::string& {
        if (!windowsSource)
            return itemName;
        if (!converted) {
            convertWindowsPathToUnixPath(itemName.c_str(), convertedName);
            converted = true;
        }
        return convertedName;
    };

    bool mapped = false;
    if (!mappingTable_.empty()) {
        // The lookup has three outcomes: false means no entry covers the item, true with an empty
        // path means it is excluded, and true with a path means it is mapped. An uncovered item
        // goes on to the translation below only if the job restores unmapped data.
        if (!getMappingPath(physPath, sourceKey())) {
            if (!restoreUnmappedData_)
                throw ClExceptError(FCL_ERR_NOT_MAPPED);
        } else if (physPath.empty()) {
            throw ClExceptError(FCL_ERR_MAPPED_EXCLUDED);
        } else {
            if (fsrMappedDestinationRefused(physPath)) {
                FSR_LOG(-1, "Refusing mapped destination [%s] of item [%s]: it does not stay under [%s]",
                        physPath.c_str(), itemName.c_str(), currentMappedBasePath_.c_str());
                physPath.clear();
                destPath.clear();
                throw ClExceptError(FCL_ERR_DESTINATION_PATH);
            }
            // windowsSource is true only with a header, so reading the flags needs no null check
            // here.
            if (windowsSource && isUfsDumpFile(hdr->h_flags))
                physPath += ".ufsdump";
            mapped = true;
        }
    }
    currentItemMapped_ = mapped ? 1 : 0;

    if (!mapped) {
        const uint64_t options = getOptions();
        const bool silo = owner_ && owner_->GetSiloJobFlag();
        FclRestoreUNIX* companion = owner_ ? owner_->unixCompanion : nullptr;
        const unsigned short mode = hdr ? static_cast<unsigned short>(hdr->h_mode) : 0;
        bool translated = false;
        // The order of these branches sets their priority. A synthetic full ignores both the
        // out-of-place option and the silo flag, and falls through to the share, Spanner or
        // original-name branches.
        if (!(options & RESTORE_OPT_SYNTHETIC_FULL) && ((options & RESTORE_OPT_OUT_OF_PLACE) || silo)) {
            translatePathname(physPath, sourceKey(), hdr, mode);
            translated = true;
        } else if (companion && companion->ShouldAutoMountShare()) {
            FileShareAutoMountManager* manager = owner_->GetAutoMountManager();
            // An unchanged path counts as failure as well as an error does: it would send the item
            // to its original location instead of the mounted share.
            const bool mounted =
                manager && !manager->translatePath(physPath, itemName).IsError() && physPath != itemName;
            if (!mounted) {
                FSR_LOG(0, "Automount Manager failed to translate (fromPath:%s)", itemName.c_str());
                throw ClExceptError(FCL_ERR_NOT_MAPPED);
            }
        } else if (owner_ && owner_->IsSpannerInstance()) {
            // This branch passes the name as it came, not the converted one, even for a Windows
            // source.
            translatePathname(physPath, itemName, hdr, mode);
            translated = true;
        } else {
            physPath = itemName;
        }
        // Only an empty result of translatePathname is reported as false; both paths are then
        // empty. The other failures in this function throw.
        if (translated && physPath.empty()) {
            FSR_LOG(0, "translatePathname return empty path (fromPath:%s)", itemName.c_str());
            destPath = physPath;
            return false;
        }
    }

    // Mapped, translated and original paths all get their suffixes here, ahead of the check below,
    // so that the check sees the final text.
    addNameSuffixes(owner_, getVersion(), physPath, itemName, hdr, platform);

    // Whatever rule gave the path, an item name (or an extension) must not climb out of it.
    if (fsrPathHasParentComponent(physPath)) {
        FSR_LOG(-1, "Refusing destination [%s] of item [%s]: it climbs with \"..\"", physPath.c_str(),
                itemName.c_str());
        physPath.clear();
        destPath.clear();
        throw ClExceptError(FCL_ERR_DESTINATION_PATH);
    }
    destPath = physPath;
    return true;
}

// ---------------- Mapping table ----------------

bool FsRestoreUnixObjectsFactory::getMappingPath(std::string& to, std::string& from)
{
    std::string search = from;
    std::string remainder;
    // A name longer than every key cannot match exactly, so the search starts at its parent. With
    // the single key "/data" (length 5), "/data/x/f" starts as "/data/x" with "/f" set aside.
    if (static_cast<long long>(from.size()) > longestMappedSource_) {
        const size_t slash = from.rfind('/');
        if (slash != std::string::npos) {
            search = from.substr(0, slash);
            remainder = from.substr(slash);
        }
    }
    // Reset here too, because ComputeMappedPath calls this without going through preapreFileName.
    fileRange = fileRange_t();
    FSR_LOG(3, "ToSearch [%s] ToAppend [%s]", search.c_str(), remainder.c_str());

    // Walks up one directory at a time, so the deepest matching entry wins. The walk stops once
    // the leading slash has been cut off and nothing is left to look up.
    while (!search.empty()) {
        auto entry = mappingTable_.find(search);
        if (entry != mappingTable_.end()) {
            // An empty destination excludes the whole subtree, except where a deeper entry matched
            // first: with "/data" excluded and "/data/keep" mapped to "/k", "/data/keep/f" is
            // still restored.
            if (entry->second.empty()) {
                to.clear();
                return true;
            }
            to = entry->second;
            // A remainder of just "/" comes from a name with a trailing slash and is dropped: with
            // "/data" mapped to "/new", "/data/" gives "/new".
            if (search != from && remainder != "/") {
                // A destination of "/" already ends at the joint.
                if (!to.empty() && to.back() == '/' && !remainder.empty() && remainder.front() == '/')
                    to += remainder.substr(1);
                else
                    to += remainder;
            }
            currentMappedBasePath_ = entry->second;
            FSR_LOG(5, "returning true toPath =[%s] fromPath=[%s]", to.c_str(), from.c_str());
            FSR_LOG(5, "returning true toBasePath =[%s] fromBasePath=[%s]", currentMappedBasePath_.c_str(),
                    search.c_str());
            // The range belongs to the matched key, so it also applies to items found below that
            // key.
            auto range = fileRangeMap.find(search);
            if (range != fileRangeMap.end()) {
                // Only the bounds are copied; the count of bytes seen starts again at 0 for this
                // item.
                fileRange = fileRange_t(range->second.start, range->second.end);
                FSR_LOG(2, "   will restore toPath from %lld to %lld", static_cast<long long>(fileRange.start),
                        static_cast<long long>(fileRange.end));
            } else {
                fileRange = fileRange_t();
            }
            return true;
        }
        const size_t slash = search.rfind('/');
        if (slash == std::string::npos)
            break;
        // The search text is always a prefix of the full name, so the same offset cuts both. In
        // the example, "/data/x" becomes "/data" at offset 5 and the remainder becomes "/x/f"; a
        // destination "/new" then gives "/new/x/f".
        search.erase(slash);
        remainder = from.substr(slash);
    }
    // On a miss the output path is left untouched, so callers must look at the return value first.
    FSR_LOG(3, " returning false toPath =[%s] fromPath=[%s]", to.c_str(), from.c_str());
    return false;
}

namespace {

// Source and destination of one mapping entry, checked and normalised as the table keeps them.
// `where` names the input in the messages ("line <text>" or "map <src>:<dest>").
bool acceptMapping(std::string& src, std::string& dest, const char* sourceEmpty, const char* sourceRelative,
                   const char* destRelative, const std::string& where)
{
    // Keys are kept without a trailing separator because the lookup compares whole path prefixes.
    // A source of "/" becomes empty here and is rejected, so the root cannot be mapped this way.
    if (!src.empty() && src.back() == '/')
        src.pop_back();
    else
        removeOne(src, '\\');
    if (src.empty()) {
        // The message arguments serve as format strings, so each must contain exactly one %s.
        FSR_LOG(3, sourceEmpty, where.c_str());
        return false;
    }
    if (src[0] != '/') {
        FSR_LOG(3, sourceRelative, where.c_str());
        return false;
    }
    // An empty destination is accepted on purpose: in the table it marks the source as excluded.
    if (dest.empty()) {
        FSR_LOG(0, "srcTemp = %s and destTemp is empty, will not restore the src path\n", src.c_str());
        return true;
    }
    if (dest[0] != '/') {
        FSR_LOG(3, destRelative, where.c_str());
        return false;
    }
    // The root keeps its slash; stripping it would leave an empty destination and turn the mapping
    // into an exclusion.
    if (dest != "/")
        removeOne(dest, '/');
    return true;
}

}  // namespace

bool FsRestoreUnixObjectsFactory::InsertInToMap()
{
    const char* path = mappingFilePath_;
    struct stat st {};
    // lstat examines the path itself, so a symbolic link is refused below even if it leads to a
    // regular file.
    if (access(path, F_OK) != 0 || lstat(path, &st) != 0) {
        FSR_LOG(-1, "MapFile '%s' does not exists", path);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        FSR_LOG(-1, "'%s' is not a file", path);
        return false;
    }
    std::ifstream in(path);
    if (!in) {
        FSR_LOG(-1, "MapFile Invalid %s", path);
        return false;
    }

    // getline also hands out a last line that has no line feed: dropping it would silently lose
    // the last mapping or exclusion of the file.
    std::string line;
    while (std::getline(in, line)) {
        // A line reads "source","destination", optionally followed by ,start,end. For
        // "/a","/b",0,99 the separator is at 3, the source is "/a", and the text after it splits
        // into "/b" and the range 0 to 99.
        const size_t sep = line.rfind("\",\"");
        // Blank or malformed lines are skipped. A separator at 0 has no opening quote before it
        // and would make the length below wrap around.
        if (sep == std::string::npos || sep < 1)
            continue;
        std::string src = line.substr(1, sep - 1);
        const std::string after = line.substr(sep + 3);
        std::string dest;
        // A start of -1 means the line has no range; an end of -1 means up to the end of the item.
        long long start = -1;
        long long end = -1;
        const size_t rangeAt = after.rfind("\",");
        if (rangeAt != std::string::npos) {
            dest = after.substr(0, rangeAt);
            const std::string range = after.substr(rangeAt + 2);
            // atoll stops at the comma and gives 0 for text that is not a number. A range of "100"
            // alone restores from byte 100 to the end.
            start = std::atoll(range.c_str());
            const size_t comma = range.find(',');
            if (comma != std::string::npos)
                end = std::atoll(range.c_str() + comma + 1);
            if (end != -1 && end < start) {
                FSR_LOG(0,
                        "Start position %lld ahead of end %lld for source [%s]. Reseting to end of file. Input "
                        "line [%s]",
                        start, end, src.c_str(), line.c_str());
                end = -1;
            }
        } else {
            dest = after;
            removeOne(dest, '\n');
            removeOne(dest, '"');
        }
        if (!acceptMapping(src, dest, "Source cannot be empty.Ignoring line %s",
                           "Specify absolute path for source.Ignoring line %s",
                           "Specify absolute path for destination.Ignoring line %s", line))
            continue;
        FSR_LOG(2, "srcTemp = %s and destTemp = %s start:%lld end:%lld ", src.c_str(), dest.c_str(), start, end);
        // emplace never replaces, so the first line that names a source decides its destination.
        mappingTable_.emplace(src, dest);
        if (start != -1)
            fileRangeMap.emplace(src, fileRange_t(start, end));
        // Must cover every key: if it were too small, getMappingPath would skip the exact lookup
        // for the longer ones.
        longestMappedSource_ = std::max(longestMappedSource_, static_cast<int32_t>(src.size()));
    }
    // False means the table is still empty, for instance when no line was accepted.
    return !mappingTable_.empty();
}

int FsRestoreUnixObjectsFactory::InitializeForMappedRestores(long long jobId)
{
    return InitializeForMappedRestores(jobId, std::map<u_long, std::string>());
}

// The map argument is ignored by this class; both overloads do the same work.
int FsRestoreUnixObjectsFactory::InitializeForMappedRestores(long long jobId, const std::map<u_long, std::string>&)
{
    // A synchronising restore takes its pairs from the mapper alone and returns before the mapping
    // file and the task property are read. The pairs go in as they are, without the checks of
    // acceptMapping.
    if (IsSyncRestore()) {
        CSyncRestorePathMapper* mapper = owner_ ? owner_->GetSyncPathMapper() : nullptr;
        if (mapper == nullptr) {
            FSR_LOG(-1, "Synchronising restore of job %lld without its path map", jobId);
            return -1;
        }
        // An unresolved source moniker leaves the pairs as they were (logged by the mapper).
        (void)mapper->InitMappedFileRestore();
        longestMappedSource_ = 0;
        for (const SrcDestMap& pair : mapper->GetMappedPaths()) {
            FSR_LOG(3, "Inserting map entry, SrcPath=%s, DestPath=%s", pair.src.c_str(), pair.dest.c_str());
            mappingTable_.emplace(pair.src, pair.dest);
            longestMappedSource_ = std::max(longestMappedSource_, static_cast<int32_t>(pair.src.size()));
        }
        return 0;
    }

    SchedularInterfaceNet scheduler;
    std::memset(mappingFilePath_, 0, sizeof mappingFilePath_);
    scheduler.GetTaskOptionString(jobId, kTaskCategoryMappingFile, mappingFilePath_, sizeof mappingFilePath_);
    if (mappingFilePath_[0] != '\0') {
        FSR_LOG(0, "mappingFile=[%s] for Enhanced Restore's.", mappingFilePath_);
        bool restoreUnmapped = false;
        // An option that cannot be read counts as not set, so unmapped items are then refused.
        if (!scheduler.GetTaskOptionBoolean(jobId, kTaskCategoryUnmapped, restoreUnmapped, 0))
            restoreUnmapped = false;
        FSR_LOG(0, "NoMappingData option set to =[%d] ", restoreUnmapped ? 1 : 0);
        if (!restoreUnmapped) {
            FSR_LOG(0, "User Selected Option not to restore Unmapped Data ");
        } else {
            restoreUnmappedData_ = 1;
            FSR_LOG(0,
                    "User Selected Option to restore Unmapped Data. The restore would try to match a best "
                    "destination path mapping for unmapped source files");
        }
        // Stops the job if the file gives no entry and unmapped data is not wanted. Going on with
        // an empty table would switch mapping off, and the items would go to their ordinary
        // destinations.
        if (!InsertInToMap() && restoreUnmappedData_ == 0)
            return -1;
    }

    // Runs with or without a mapping file and adds to the same table; entries from the file win
    // over duplicates found here.
    XMLDecoder decoder;
    if (decoder.initialize() != 0) {
        FSR_LOG(-1, "initialization of XMLDecoder failed");
        return -1;
    }
    EvAdmTask task(jobId);
    std::vector<std::string> entries;
    // A non-zero result is not an error for the job: it goes on with what the mapping file gave.
    if (task.getOptionString(kPropMapFilePaths, entries) != 0)
        return 0;
    for (const std::string& text : entries) {
        TMMsg::MapFilePath message;
        if (decoder.unSerialize(message, text) != 0) {
            FSR_LOG(-1, "initialization of TMMsg::MapFilePath failed");
            FSR_LOG(2, "XMLString:\n%s\n--------------------------------", text.c_str());
            // A bad entry costs only itself; the rest are still read, and the method returns 0
            // even if none is accepted.
            continue;
        }
        std::string src, dest;
        message.getstring(1, src);
        message.getstring(2, dest);
        removeOne(dest, '\n');
        const std::string where = src + ":" + dest;
        // Unlike in the mapping file, a missing destination is dropped. A destination of a single
        // quote passes this test, becomes empty below and is stored as an exclusion.
        if (dest.empty()) {
            FSR_LOG(3, "Invalid Format.Ignoring map %s", where.c_str());
            continue;
        }
        removeOne(dest, '"');
        if (!acceptMapping(src, dest, "Source cannot be empty.Ignoring map %s",
                           "Specify absolute path for source.Ignoring map %s",
                           "Specify absolute path for destination.Ignoring map %s", where))
            continue;
        FSR_LOG(2, "Adding map srcTemp = %s and destTemp = %s\n", src.c_str(), dest.c_str());
        mappingTable_.emplace(src, dest);
        longestMappedSource_ = std::max(longestMappedSource_, static_cast<int32_t>(src.size()));
    }
    return 0;
}

// ---------------- Companion: mapped path of a header path ----------------

int FclRestoreUNIX::ComputeMappedPath(FsRestoreObjectsFactory* f, const std::string& hdrPath, std::string& out)
{
    if (f == nullptr)
        return FCL_ERR_DESTINATION_PATH;
    // -1 tells the caller that no mapping is active, as opposed to the error codes for an item
    // that mapping rejects. The output is written only when 0 is returned.
    if (!f->isFileMappingEnabled())
        return -1;
    std::string key;
    try {
        // There is no header here to tell the platform, so every path goes through the conversion,
        // and its exception becomes a return code.
        f->convertWindowsPathToUnixPath(hdrPath.c_str(), key);
    } catch (const ClExceptError&) {
        FSR_LOG(0, "Exception while translating path %s", hdrPath.c_str());
        return FCL_ERR_TRANSLATE_PATH;
    }
    std::string dest;
    // With the Unix factory this lookup has side effects: it replaces this thread's fileRange and,
    // on a mapped match, the current mapped base path.
    if (!f->getMappingPath(dest, key))
        return FCL_ERR_NOT_MAPPED;
    if (dest.empty())
        return FCL_ERR_MAPPED_EXCLUDED;
    if (fsrMappedDestinationRefused(dest)) {
        FSR_LOG(-1, "Refusing mapped destination [%s] of item [%s]", dest.c_str(), hdrPath.c_str());
        return FCL_ERR_DESTINATION_PATH;
    }
    // This is the plain mapped path, without the ".ufsdump" ending, extension or version that
    // preapreFileName may add.
    out = dest;
    return 0;
}
