/*
 * Builds the list of source and destination folder pairs, from a text file named in the settings
 * or from the job's options, and records an owner for destinations where one is found. Raw pairs
 * gather in a local vector, have their destination monikers expanded and end in pairs_, while
 * owners go into destOwners_ under the destination path. InitSyncRestore runs first; InitSrcPath
 * then collects source monikers, and InitMappedFileRestore uses them to rewrite the source side of
 * pairs_. That order matters, because the rewrite is skipped while no source moniker has been
 * recorded.
 */
#include "restore/unix/sync_path_mapper.h"

#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>

#include "platform/fileutil.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/sync_misc.h"
#include "platform/taskoptions.h"

namespace {

constexpr const char* kSection = "FileSystemAgent";
constexpr uint32_t kOptSyncRestore = 0x1686915f;
constexpr uint32_t kOptPreserveModified = 0x17f79268;
constexpr uint32_t kOptSyncPaths = 0x5e93ea78;  // SYNCOPTION_PATHS
// Five characters long; the compare(0, 5, ...) tests further down depend on that length and must
// change with it.
constexpr const char* kMonikerPrefix = "!#22!";
// Spelled with "/" because it is searched for only after the path's backslashes have been
// converted.
constexpr const char* kSmartContentPrefix = "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/SmartContent/";
constexpr const char* kDummyUser = "DUMMY";  // the destination's existing owner

// Takes off one character at most, so "a//" becomes "a/"; an empty string is left alone.
void removeTrailing(std::string& s, char c)
{
    if (!s.empty() && s.back() == c)
        s.pop_back();
}

std::string lowered(std::string s)
{
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char can hold for non-ASCII bytes.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool isMigrationMoniker(const std::string& text)
{
    return text.find("%WALLPAPER%") != std::string::npos || text.find("%SCRSAVER%") != std::string::npos;
}

// The setting written while the restore runs is taken back when the job turns out not to be one.
void forgetRestoreInProgress()
{
    WQPlatformInfo().delRegField(kSection, kSyncRestoreInProgressKey);
}

}  // namespace

CSyncRestorePathMapper::CSyncRestorePathMapper(int64_t jobId) : jobId_(jobId) {}

std::string CSyncRestorePathMapper::ConvertPathToNativeFormat(const std::string& path)
{
    std::string out = path;
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// On false neither output is touched. The text after the prefix is split at its first "|":
// "!#22!user1|\Docs" gives user "user1" and moniker "Docs". With no "|" the whole rest is the user
// and the moniker is empty.
bool CSyncRestorePathMapper::ParseUserMoniker(const std::string& path, std::string& user, std::string& moniker)
{
    const std::string prefix = kMonikerPrefix;
    if (path.compare(0, prefix.size(), prefix) != 0) {
        FSR_LOG(3, "[%s] not a user-moniker encoded path.", path.c_str());
        return false;
    }
    const std::string rest = path.substr(prefix.size());
    const size_t bar = rest.find('|');
    user = rest.substr(0, bar);
    moniker = bar == std::string::npos ? std::string() : rest.substr(bar + 1);
    // Backslashes go before slashes, so "\/Docs" becomes "Docs" while "/\Docs" keeps its
    // backslash. When nothing but the stripped character is present, the search finds no position
    // and min() clamps the count to the full length, leaving an empty moniker.
    moniker.erase(0, std::min(moniker.find_first_not_of('\\'), moniker.size()));
    moniker.erase(0, std::min(moniker.find_first_not_of('/'), moniker.size()));
    FSR_LOG(7, "User=%s, Moniker=%s", user.c_str(), moniker.c_str());
    return true;
}

// A plain path returns 1 before the service is created. After a caller's loop, a null service
// therefore means that no destination was a moniker, and ExpandDestMonikers relies on this.
int CSyncRestorePathMapper::checkDestMoniker(const std::string& dest, std::unique_ptr<WellKnownFolderImpl>& service)
{
    std::string user, moniker;
    if (!ParseUserMoniker(dest, user, moniker))
        return 1;
    if (!service)
        service = WellKnownFolderImpl::Create();
    if (!service) {
        FSR_LOG(-1, "Failed to instantiate WellKnownFolder object, Memory Error!!!");
        return -1;
    }
    if (!service->IsKnownMoniker(moniker)) {
        FSR_LOG(-1, "Destination path '%s' was indicated as moniker but couldn't be detected as moniker. Skipping",
                moniker.c_str());
        return 0;
    }
    FSR_LOG(0, "Detected moniker '%s' in destination path.", moniker.c_str());
    return 1;
}

int CSyncRestorePathMapper::InitSyncRestore()
{
    EvRstTask task(jobId_, 0, nullptr, false, false);
    WQPlatformInfo settings;
    std::string mapFile;
    // A map file named in the settings takes over completely: the job's options are not read, the
    // in-progress setting is not written and the last backup time stays 0. Even a job without the
    // sync option then counts as a synchronising restore.
    if (settings.getString(kSection, kSyncRestoreMapFileKey, mapFile) && !mapFile.empty())
        return initFromMapFile(mapFile);

    XMLDecoder decoder;
    if (decoder.initialize() != 0) {
        FSR_LOG(-1, "Failed to initialize XMLDecoder");
        return -1;
    }
    // An option the job does not carry keeps its default (not a synchronising restore); one that
    // is there but does not read as a flag is a failure.
    std::string present;
    bool sync = false;
    if (task.getOptionString(kOptSyncRestore, present) == 0 && task.getOptionBool(kOptSyncRestore, sync) != 0) {
        FSR_LOG(-1, "Failed to check if Job is SYNC_RESTORE");
        return -1;
    }
    if (!sync) {
        FSR_LOG(0, "JobID=[%lld] is not a SYNC_RESTORE", static_cast<long long>(jobId_));
        return 1;
    }
    // Once this setting is written, every failing return below calls forgetRestoreInProgress
    // first; a new early return must do the same or the setting outlives the failed start. A
    // result of 0 means failure here, unlike the option readers, and is only logged.
    if (settings.setString(kSection, kSyncRestoreInProgressKey, "yes", 3) == 0)
        FSR_LOG(-1, "Failed to set reg_key=%s, pre_scan might pick changed files from this restore.",
                kSyncRestoreInProgressKey);

    // Preserving is the default and stands when the job's option cannot be read, so local changes
    // are not overwritten merely because the option is absent.
    preserveModifiedFiles_ = true;
    bool preserve = true;
    if (task.getOptionBool(kOptPreserveModified, preserve) == 0) {
        preserveModifiedFiles_ = preserve;
        FSR_LOG(0, "restore option indicates to %s modified files on destination", preserve ? "preserve" : "overwrite");
    }
    uint64_t oneWay = 0;
    // The one-way setting can only turn preserving off: option true with setting 1 gives false,
    // while option false stays false whatever the setting says.
    if (preserveModifiedFiles_ && settings.getNumber(kSection, "nOnewaySyncDestination", &oneWay) && oneWay != 0) {
        FSR_LOG(0, "Registry indicates one-way sync destination");
        preserveModifiedFiles_ = false;
    }

    std::vector<std::string> entries;
    if (task.getOptionString(kOptSyncPaths, entries) != 0 || entries.empty()) {
        FSR_LOG(-1, "Could not fetch Scheduler Prop=SYNCOPTION_PATHS, Job might fail later if it's SYNC_RESTORE.");
        forgetRestoreInProgress();
        return -1;
    }
    FSR_LOG(0, "[%llu] paths received in map", static_cast<unsigned long long>(entries.size()));

    std::unique_ptr<WellKnownFolderImpl> service;
    std::vector<SrcDestMap> pairs;
    for (const std::string& entry : entries) {
        TMMsg::MapFilePath message;
        if (decoder.unSerialize(message, entry) != 0) {
            // Going on as an ordinary restore would put every item back at its source path.
            FSR_LOG(-1, "Failed to deserialize [%s], TMMsg::MapFilePath", entry.c_str());
            forgetRestoreInProgress();
            return -1;
        }
        std::string src, dest;
        message.getstring(1, src);
        message.getstring(2, dest);
        FSR_LOG(3, "Processing SrcPath=%s, DestPath=%s", src.c_str(), dest.c_str());
        // The newline has to go before the quote, since each call looks only at the last
        // character: a destination ending in a quote and then a newline loses both in this order,
        // but would keep the quote in the reverse one.
        removeTrailing(dest, '\n');
        if (dest.empty()) {
            FSR_LOG(-1, "Invalid Map format, empty destination path. Skipping.");
            continue;
        }
        removeTrailing(dest, '"');
        // A source of just "/" or "\" becomes empty here and the pair is skipped, so a bare root
        // cannot be mapped through the job's options.
        removeTrailing(src, '/');
        removeTrailing(src, '\\');
        if (src.empty()) {
            FSR_LOG(-1, "Invalid Map format, empty source path. Skipping.");
            continue;
        }
        const int known = checkDestMoniker(dest, service);
        if (known < 0) {
            forgetRestoreInProgress();
            return -1;
        }
        // An unknown moniker costs only this pair; the job goes on as long as another pair
        // remains.
        if (known == 0)
            continue;
        std::string s = ConvertPathToNativeFormat(src);
        // Gives drive paths one spelling: "c:\docs\" has lost its last backslash above, becomes
        // "c:/docs", then "/c:/docs" and finally "/C:/docs". A leading "!" is exempt because a
        // moniker is recognised only when its prefix stands at position 0.
        if (s[0] != '/' && s[0] != '!')
            s.insert(s.begin(), '/');
        if (s.size() >= 3 && s[2] == ':')
            s[1] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[1])));
        FSR_LOG(0, "Source=%s, Dest=%s pushed", s.c_str(), dest.c_str());
        pairs.emplace_back(s, dest);
    }
    if (pairs.empty()) {
        // Without a pair every item would be restored by the ordinary rules.
        FSR_LOG(-1, "No usable source and destination pair in the sync map of job %lld",
                static_cast<long long>(jobId_));
        forgetRestoreInProgress();
        return -1;
    }
    // The service must still be alive here, as it supplies the table of user folders; it is
    // released right afterwards.
    ExpandDestMonikers(service.get(), pairs);
    service.reset();
    // Cannot fail the start-up: whatever goes wrong inside leaves the time at 0.
    FindLastSyncBackupTime();
    return 0;
}

int CSyncRestorePathMapper::initFromMapFile(const std::string& path)
{
    std::ifstream in(path);
    if (!in) {
        FSR_LOG(-1, "Cannot read the sync map file [%s]", path.c_str());
        return -1;
    }
    std::unique_ptr<WellKnownFolderImpl> service;
    std::vector<SrcDestMap> pairs;
    std::string line;
    while (std::getline(in, line)) {
        // getline removes only the "\n", so a file with Windows line ends would otherwise leave a
        // "\r" on the destination.
        removeTrailing(line, '\r');
        if (line.empty())
            continue;
        // The first "$" divides the line: "/a$/b$c" maps "/a" to "/b$c", so a destination may
        // contain "$" but a source may not. A line without one maps the path to itself.
        const size_t dollar = line.find('$');
        const std::string src = dollar == std::string::npos ? line : line.substr(0, dollar);
        const std::string dest = dollar == std::string::npos ? line : line.substr(dollar + 1);
        FSR_LOG(0, "Read Src=%s, Dest=%s", src.c_str(), dest.c_str());
        // Stricter than the job's option list: one half-empty line fails the whole start-up
        // instead of being skipped.
        if (src.empty() || dest.empty()) {
            FSR_LOG(-1, "Invalid Map format in [%s], empty source or destination: [%s]", path.c_str(), line.c_str());
            return -1;
        }
        const int known = checkDestMoniker(dest, service);
        if (known < 0)
            return -1;
        if (known == 0)
            continue;
        const std::string s = ConvertPathToNativeFormat(src);
        FSR_LOG(0, "Source=%s, Dest=%s pushed", s.c_str(), dest.c_str());
        pairs.emplace_back(s, dest);
    }
    // The loop ends on a read error just as it does at the end of the file; without this test a
    // map cut short by an error would be used as if complete.
    if (in.bad()) {
        FSR_LOG(-1, "Cannot read the sync map file [%s]", path.c_str());
        return -1;
    }
    if (pairs.empty()) {
        FSR_LOG(-1, "No usable source and destination pair in the sync map file [%s]", path.c_str());
        return -1;
    }
    ExpandDestMonikers(service.get(), pairs);
    // Fixed to true on this route, because neither the preserve option nor the one-way setting is
    // consulted for a map file.
    preserveModifiedFiles_ = true;
    return 0;
}

// Fills pairs_ from the raw pairs and records destination owners on the way. The main loop appends
// to pairs_, so it expects the list to be empty, as it is on the first initialisation.
void CSyncRestorePathMapper::ExpandDestMonikers(WellKnownFolderImpl* service, const std::vector<SrcDestMap>& pairs)
{
    // No destination is a moniker in this case, so the pairs are kept as they are and owners come
    // from the existing directories.
    if (service == nullptr) {
        for (const SrcDestMap& pair : pairs)
            PopulateDestUserAndGroupID(kDummyUser, pair.dest);
        pairs_ = pairs;
        return;
    }
    std::vector<std::pair<std::string, std::string>> table;  // user/moniker -> absolute path, in order
    std::vector<std::string> entries;
    if (service->ListUserFolders() && service->GenerateUserMonikerToActualMapping(entries)) {
        for (const std::string& entry : entries) {
            // The first character and the last two are cut off as framing, so a shorter entry
            // would make size() - 3 wrap around.
            if (entry.size() < 3)
                continue;
            // An inner part "User1/Docs|/home/user1/Docs" splits at the first "/" and then at the
            // first "|", giving the key "user1/Docs" and the path "/home/user1/Docs". A newline
            // also ends either field, and a field that is not there comes out empty.
            const std::string body = entry.substr(1, entry.size() - 3);
            const size_t userEnd = std::min(body.find_first_of("/\n"), body.size());
            const std::string user = body.substr(0, userEnd);
            const std::string afterUser = userEnd < body.size() ? body.substr(userEnd + 1) : std::string();
            const size_t monikerEnd = std::min(afterUser.find_first_of("|\n"), afterUser.size());
            const std::string moniker = afterUser.substr(0, monikerEnd);
            const std::string absPath =
                monikerEnd < afterUser.size() ? afterUser.substr(monikerEnd + 1) : std::string();
            const std::string key = lowered(user) + "/" + moniker;
            FSR_LOG(5, "Destination Moniker expanded as 'Entry=%s' => AbsPath'%s'", key.c_str(), absPath.c_str());
            table.emplace_back(key, absPath);
        }
    }
    if (table.empty()) {
        FSR_LOG(-1, "No monikers could be expanded");
        pairs_ = pairs;
        return;
    }
    for (const SrcDestMap& pair : pairs) {
        FSR_LOG(7, "Processing Destination Map Entry=%s", pair.dest.c_str());
        std::string dest = pair.dest;
        std::string user, moniker;
        if (dest.compare(0, 5, kMonikerPrefix) == 0 && ParseUserMoniker(dest, user, moniker)) {
            user = ConvertPathToNativeFormat(user);
            const size_t slash = user.rfind('/');
            if (slash != std::string::npos)
                user = user.substr(slash + 1);  // a domain part is not the user's name
            const std::string key = user + "/" + moniker;
            // The comparison ignores case, so the moniker may differ in case from the table's. If
            // two rows match, the earlier one wins.
            auto it = std::find_if(table.begin(), table.end(),
                                   [&](const auto& row) { return strcasecmp(row.first.c_str(), key.c_str()) == 0; });
            if (it != table.end()) {
                dest = it->second;
            } else {
                FSR_LOG(0, "Error, Entry [%s] not found in user moniker map.", key.c_str());
                // The pair is kept with an empty destination, which marks its source as not
                // restored, instead of being dropped from the list.
                dest.clear();
            }
            FSR_LOG(0, "DestMoniker=%s located to be AbsPath=%s", key.c_str(), dest.c_str());
            if (!dest.empty())
                PopulateDestUserAndGroupID(user, dest);
        } else {
            PopulateDestUserAndGroupID(kDummyUser, dest);
        }
        const std::string src = ConvertPathToNativeFormat(pair.src);
        FSR_LOG(3, "New MapEntry Src=%s, Dest=%s", src.c_str(), dest.c_str());
        pairs_.emplace_back(src, dest);
    }
}

// Records an owner under the exact text of absPath, or nothing when none can be determined.
// kDummyUser asks for the owner of the existing path; any other name is looked up in the user
// database.
void CSyncRestorePathMapper::PopulateDestUserAndGroupID(const std::string& user, const std::string& absPath)
{
    if (user == kDummyUser) {
        struct stat64 st {};
        // stat64 follows symbolic links, so for a linked destination the target's owner is
        // recorded.
        if (stat64(absPath.c_str(), &st) == 0) {
            destOwners_[absPath] = UserGroupID{st.st_uid, st.st_gid};
            FSR_LOG(0,
                    "Absoulte Path=[%s] did not recieve destination user associaton using uid=[%d] gid=[%d] from "
                    "existing path",
                    absPath.c_str(), static_cast<int>(st.st_uid), static_cast<int>(st.st_gid));
        } else if (errno == ENOENT) {
            // No owner is known: the items keep their own rather than becoming root's.
            FSR_LOG(0,
                    "Absolute Path=[%s] does not exist on destination, files restored underneath keep their "
                    "backed-up owner",
                    absPath.c_str());
        }
        return;
    }
    struct passwd entry {};
    struct passwd* found = nullptr;
    // Holds the strings that the passwd entry points to, so it must outlive the use of found; only
    // the numeric ids are copied out.
    std::vector<char> buffer(16384);
    // Both tests are needed: getpwnam_r returns 0 with a null result when the user does not exist,
    // and a nonzero code when the lookup itself fails.
    if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        destOwners_[absPath] = UserGroupID{found->pw_uid, found->pw_gid};
        return;
    }
    FSR_LOG(-1,
            "User [%s] of destination [%s] is not known on this host; files restored there keep their "
            "backed-up owner",
            user.c_str(), absPath.c_str());
}

void CSyncRestorePathMapper::FindLastSyncBackupTime()
{
    lastSyncBackupTime_ = 0;
    const char* client = WQPI_Focus::getFocusClientName(true);
    const char* results = WQPI_CommClient::getJobResultsDirectory(client);
    if (results == nullptr) {
        FSR_LOG(-1, "Could not find JobResults directory on client=%s", client ? client : "");
        return;
    }
    const std::string folder = std::string(results) + "/" + "2";
    CYvDirectory listing;
    CYvError err = listing.Open(folder, "*", true);
    if (err.IsError()) {
        FSR_LOG(-1, "Failed to open %s, error=%s", folder.c_str(), err.AsString(1).c_str());
        return;
    }
    for (;;) {
        SYvDirEntry entry;
        bool done = false;
        err = listing.GetEntry(entry, done);
        if (err.IsError()) {
            FSR_LOG(-1, "Failed, error=%s", err.AsString(1).c_str());
            break;
        }
        if (done)
            break;
        const std::string dir = folder + "/" + entry.name;
        struct stat64 st {};
        // Anything that is not a directory, or has vanished since it was listed, is passed over
        // and the search goes on.
        if (!entry.isDirectory || stat64(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            FSR_LOG(0, "stat failed for [%s]", dir.c_str());
            continue;
        }
        const std::string file = dir + "/" + "SyncContent.wqf";
        if (stat64(file.c_str(), &st) == 0) {
            // The first file found ends the search, so listing order decides between several. The
            // value is the inode change time, which moves with metadata changes as well as with
            // writes.
            lastSyncBackupTime_ = st.st_ctime;
            FSR_LOG(1, "Using Last Sync BackupTime=%lu ctime of %s", static_cast<unsigned long>(lastSyncBackupTime_),
                    file.c_str());
            return;
        }
    }
    FSR_LOG(1, "Using Last Sync BackupTime=%lu", static_cast<unsigned long>(lastSyncBackupTime_));
}

// A path made of the prefix followed by "user1/Docs|/home/user1/Docs" records "user1/Docs" for
// "/home/user1/Docs" and returns the latter. A path without the prefix comes back with its slashes
// converted and records nothing.
std::string CSyncRestorePathMapper::InitSrcPath(const std::string& srcPath)
{
    const std::string s = ConvertPathToNativeFormat(srcPath);
    const std::string prefix = kSmartContentPrefix;
    if (s.find(prefix) == std::string::npos)
        return s;
    const size_t bar = s.find('|');
    if (bar == std::string::npos) {
        FSR_LOG(-1, "Fatal Error: [%s] seems as a moniker path, but it is not, will be treated as absolute path.",
                s.c_str());
        return srcPath;
    }
    // The test keeps the unsigned subtraction from wrapping when the "|" comes before the prefix
    // length; the moniker is then empty.
    const std::string moniker = bar > prefix.size() ? s.substr(prefix.size(), bar - prefix.size()) : std::string();
    const std::string real = s.substr(bar + 1);
    // A moniker that comes up twice keeps the path given last.
    sourceMonikers_[moniker] = real;
    FSR_LOG(7, "SourceMoniker map created, %s=>%s", moniker.c_str(), real.c_str());
    hasSourceMonikers_ = true;
    return real;
}

CYvError CSyncRestorePathMapper::InitMappedFileRestore()
{
    if (hasSourceMonikers_) {
        // Resolved pairs are collected aside and moved in only after the loop, so the error return
        // part-way leaves pairs_ as it was.
        std::vector<SrcDestMap> resolved;
        for (const SrcDestMap& pair : pairs_) {
            std::string s = ConvertPathToNativeFormat(pair.src);
            FSR_LOG(3, "Processing SrcPath=[%s]", s.c_str());
            std::string user, moniker;
            if (s.compare(0, 5, kMonikerPrefix) == 0 && ParseUserMoniker(s, user, moniker)) {
                // "!#22!user1|Docs" gives "user1/Docs", the form InitSrcPath stored. Unlike on the
                // destination side, a domain part stays in the key, so both spellings must carry
                // it.
                const std::string key = user + "/" + moniker;
                if (isMigrationMoniker(key))
                    continue;  // desktop settings are not restored as folders
                // A linear search, because the map's own find() is case-sensitive and these keys
                // are compared without regard to case.
                auto it = std::find_if(sourceMonikers_.begin(), sourceMonikers_.end(), [&](const auto& row) {
                    return strcasecmp(ConvertPathToNativeFormat(row.first).c_str(), key.c_str()) == 0;
                });
                if (it != sourceMonikers_.end()) {
                    s = it->second;
                } else {
                    const std::string text = "Source moniker map entry for [" + key + "] not found.";
                    FSR_LOG(0, "%s", text.c_str());
                    // One unresolved source fails the whole step; keeping the raw moniker would
                    // leave a pair whose source is not a real path.
                    return FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32NotFound, text.c_str());
                }
            }
            resolved.emplace_back(s, pair.dest);
        }
        pairs_ = std::move(resolved);
    }
    FSR_LOG(0, "Final Mapping:");
    for (const SrcDestMap& pair : pairs_)
        FSR_LOG(0, "Src=%s => Dest=%s", pair.src.c_str(), pair.dest.empty() ? "empty" : pair.dest.c_str());
    return CYvError::Success();
}

bool CSyncRestorePathMapper::GetUserAndGroupIDForPath(const std::string& absDest, UserGroupID& out) const
{
    // Matches the whole string only: a file below a recorded destination, or the same path with a
    // trailing "/", is not found, so callers must pass the destination as it stands in pairs_.
    auto it = destOwners_.find(absDest);
    if (it == destOwners_.end()) {
        out = UserGroupID{};
        return false;
    }
    out = it->second;
    return true;
}
