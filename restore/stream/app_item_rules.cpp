// Item rewrites and skips of the application agents (see app_item_rules.h). One rule runs per
// item, chosen in a fixed order: the application type first, then the restore kinds of the
// reserved option string.
#include "restore/stream/app_item_rules.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/error_codes.h"
#include "platform/fileutil.h"
#include "platform/item_header.h"
#include "platform/log.h"
#include "platform/strings.h"
#include "restore/controller/app_types.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/not_available.h"
#include "restore/factory/option_bits.h"
#include "restore/objects/unix_object.h"
#include "restore/unix/companion.h"

namespace {

using Verdict = FsAppItemVerdict;

// Settles the name under which an application's item is restored, or tells the caller to skip or
// refuse it. AppItemRules takes a copy of the header's name, run() picks a rule from the job and
// its Unix companion, and the rule works on that copy. New names go back into the header through
// storeName(), which checks them before it changes anything, so a refused name leaves the header
// as it was. FsApplyLanyxItemRule() is a separate entry that uses the same helpers but takes its
// names from the companion. The MySQL rule also shares a static flag, which outlives the single
// item.
constexpr char kMySqlNoBrowse[] = "+NOBROWSE+";
constexpr char kDeviceListMarker[] = "~WQ_SYB_DEVICES~";
constexpr char kSmartContentGuid[] = "{20d03aa2-7726-42d8-8381-fdda7a8a1c47}";
constexpr char kGreenplumDumps[] = "/db_dumps/";
constexpr char kCassandraCommitLog[] = "#COMMITLOG#";
// Elements of a Cassandra item name: node at 3, keyspace at 4, table at 5.
constexpr size_t kCassandraNode = 3;
// Also the index of the commit log marker in names handled by cassandraStaged().
constexpr size_t kCassandraKeyspace = 4;
constexpr size_t kCassandraTable = 5;
// A Cassandra directory above the table level (fewer slashes) is not restored.
constexpr size_t kCassandraDirectorySlashes = 6;

FsAppItemOutcome restore()
{
    // Relies on a default-built outcome having the verdict Restore, which callers of storeName()
    // compare with.
    return {};
}

FsAppItemOutcome skip()
{
    return {Verdict::Skip, NoResultErrCode};
}

FsAppItemOutcome refuse(uint32_t code)
{
    return {Verdict::Refuse, code};
}

std::string headerName(const RZFileHeader& header)
{
    // The length is bounded by the field size, so a name that fills the field without a terminator
    // is not read past its end.
    return std::string(header.h_filename, strnlen(header.h_filename, sizeof header.h_filename));
}

size_t slashCount(const std::string& name)
{
    return static_cast<size_t>(std::count(name.begin(), name.end(), '/'));
}

// Position of the n-th "/" (1 = the first), npos when there are fewer.
size_t nthSlash(const std::string& name, size_t n)
{
    size_t at = std::string::npos;
    for (size_t i = 0; i < n; ++i) {
        // The first search starts at 0, later ones just behind the previous hit. In "/a/b/c" the
        // second slash is at 2 and the third at 4; asking for a fourth gives npos, as does n = 0.
        at = name.find('/', at == std::string::npos ? 0 : at + 1);
        if (at == std::string::npos)
            break;
    }
    return at;
}

// Stores a rewritten name. It must fit the name field with its terminator and may not climb with
// "..": the factory joins it below the destination or a staging directory. With `setLength` the
// length field follows the new name; otherwise it is left as the stream sent it.
FsAppItemOutcome storeName(RZFileHeader& header, const std::string& name, bool setLength)
{
    // The comparison is >= because the terminator needs a byte: a field of 256 bytes would take
    // names of up to 255.
    if (name.size() >= sizeof header.h_filename) {
        FSR_LOG(-1, "The rewritten name of [%s] is too long (%zu bytes); the item is not restored",
                headerName(header).c_str(), name.size());
        return refuse(FCL_ERR_TRANSLATE_PATH);
    }
    if (FsPathHasDotDot(name)) {
        FSR_LOG(-1, "The rewritten name [%s] of [%s] climbs with \"..\"; the item is not restored", name.c_str(),
                headerName(header).c_str());
        return refuse(FCL_ERR_DESTINATION_PATH);
    }
    // The whole field is cleared first, which supplies the terminator and leaves no tail of a
    // longer old name behind.
    std::memset(header.h_filename, 0, sizeof header.h_filename);
    std::memcpy(header.h_filename, name.data(), name.size());
    if (setLength)
        header.h_namelen = static_cast<uint32_t>(name.size() + 1);
    return restore();
}

std::string lookup(const std::map<std::string, std::string>& map, const std::string& key)
{
    auto found = map.find(key);
    // A missing key gives an empty string instead of an error, so the caller cannot tell it from
    // an empty entry.
    return found != map.end() ? found->second : std::string();
}

std::string append(const std::string& directory, const std::string& name)
{
    // The text is copied into the returned string before the temporary result of Append() is
    // destroyed.
    return CYvPath::Append(directory.c_str(), name.c_str()).c_str();
}

class AppItemRules {
public:
    // Holds references to the job and header, so an instance must not outlive them. It is built
    // for one item.
    AppItemRules(FclRestore& job, RZFileHeader& header)
        : job_(job), header_(header), companion_(job.unixCompanion), name_(headerName(header))
    {
    }

    FsAppItemOutcome run();

private:
    FsAppItemOutcome postgreSql();
    FsAppItemOutcome stripTwoComponents();
    FsAppItemOutcome mySql();
    FsAppItemOutcome deviceList();
    FsAppItemOutcome smartContent();
    FsAppItemOutcome greenplumDump();
    FsAppItemOutcome cassandra();
    FsAppItemOutcome cassandraStaged();
    FsAppItemOutcome mongoDb();
    FsAppItemOutcome splunk();
    FsAppItemOutcome unixFakeItem();

    // Compares the type bits alone, so permissions do not matter here, in contrast to the exact
    // mode test in unixFakeItem().
    bool isDirectory() const { return (header_.h_mode & RZ_MODE_TYPE_MASK) == RZ_MODE_DIR; }
    // The MongoDB and Splunk rules skip a database-level directory under the name "/".
    FsAppItemOutcome skipAsRoot(const char* line)
    {
        // Writes the header directly instead of through storeName(); h_namelen stays as the stream
        // sent it.
        std::memset(header_.h_filename, 0, sizeof header_.h_filename);
        header_.h_filename[0] = '/';
        FSR_LOG(0, "%s", line);
        return skip();
    }
    void logSlashCount(size_t slashes) const
    {
        FSR_LOG(6, isDirectory() ? " Directory  SlashCount=%ld name=%s" : " File       SlashCount=%ld name=%s",
                static_cast<long>(slashes), name_.c_str());
    }

    FclRestore& job_;
    RZFileHeader& header_;
    FclRestoreUNIX* companion_;
    // The name as it arrived. It does not follow storeName(), so a rule that looks at the name
    // again after a rewrite needs its own copy.
    std::string name_;
};

FsAppItemOutcome AppItemRules::run()
{
    // Without init data or parameters both values fall back to 0, so the tests below need no null
    // checks of their own.
    const uint64_t appType = job_.initData ? job_.initData->appType : 0;
    const uint64_t options = job_.setParams ? job_.setParams->restoreOptions : 0;
    if (appType == kAppTypePostgreSql)
        return postgreSql();
    // An out-of-place restore of this type does not end here; it goes on to the companion's rules
    // further down.
    if (appType == kAppTypeDocumentum && !(options & RESTORE_OPT_OUT_OF_PLACE))
        return stripTwoComponents();
    if (appType == kAppTypeMySql)
        return mySql();
    if (appType == kAppTypeSybase)
        return deviceList();
    if (appType == kAppTypeSmartContent)
        return smartContent();
    // The rules below this point use companion_ without checking it, so this test has to stay
    // ahead of them. Of the rules above, postgreSql() can meet a null companion and tests for it.
    if (companion_ == nullptr)
        return unixFakeItem();
    // Switches off the MongoDB and Splunk rules, whose items then reach the fake-item test; the
    // Greenplum and Cassandra rules run regardless.
    const bool snapArchive = companion_->m_bSnapArchive;
    if (companion_->getGreenplumRestoreOption() == 1) {
        FSR_LOG(0, "Greenplum restore: Source FIFO Path [%s] ", name_.c_str());
        return restore();
    }
    if (companion_->getGreenplumRestoreOption() == 2)
        return greenplumDump();
    if (companion_->IsCassandraRestore())
        return cassandra();
    if (companion_->IsCassandraStagedRestore())
        return cassandraStaged();
    if (companion_->IsMongoDbRestore() && !snapArchive)
        return mongoDb();
    if (companion_->IsSplunkRestore() && !snapArchive)
        return splunk();
    return unixFakeItem();
}

FsAppItemOutcome AppItemRules::postgreSql()
{
    FSR_LOG(9, "Check for /data/ prefix. Filename %s", name_.c_str());
    // A working copy, so that the postmaster.pid test at the end sees the name after the prefix
    // was removed.
    std::string name = name_;
    if (name.compare(0, 6, "/data/") == 0) {
        const std::string walDir = companion_ ? companion_->m_pgSrcWalDir : std::string();
        FSR_LOG(6, "m_pgSrcWalDir is %s", walDir.c_str());
        bool remove = false;
        if (walDir.empty()) {
            // Without a WAL directory the prefix goes, unless the companion reports a block-level
            // live restore, a snap archive or version 2 indexing. A missing companion also means
            // removal.
            remove = !(companion_ && (companion_->IsFsBlockLevelLiveRestore() || companion_->m_bSnapArchive ||
                                      companion_->IsUseIndexingV2()));
            if (remove)
                FSR_LOG(6, "/data/ prefix to be removed from %s", name.c_str());
        } else if (name.compare(0, 5 + walDir.size(), "/data" + walDir) == 0) {
            // With a WAL directory only names under it lose the prefix. For "/pg/wal" the first 12
            // characters are compared with "/data/pg/wal", so "/data/pg/wal/0001" becomes
            // "/pg/wal/0001" while "/data/base/1" stays.
            remove = true;
            FSR_LOG(6, "/data/ prefix to be removed from log path %s", name.c_str());
        }
        if (remove) {
            // Five characters are removed, not the six that were matched, so the slash stays and
            // the name remains absolute: "/data/base/1" becomes "/base/1".
            name.erase(0, 5);
            FsAppItemOutcome stored = storeName(header_, name, true);
            if (stored.verdict != Verdict::Restore)
                return stored;
            FSR_LOG(9, "Updated filename %s", name.c_str());
        }
    }
    // Found anywhere in the name, with or without the /data/ prefix, so the file is skipped in
    // subdirectories too.
    if (name.find("postmaster.pid") != std::string::npos) {
        FSR_LOG(0, "Skip %s", name.c_str());
        return skip();
    }
    return restore();
}

FsAppItemOutcome AppItemRules::stripTwoComponents()
{
    // The search starts at 1 to pass over the leading slash: "/a/b/c/d" has its next slashes at 2
    // and 4 and becomes "/c/d". A name such as "/a/b" has just one more slash and is left alone.
    const size_t first = name_.find('/', 1);
    const size_t second = first == std::string::npos ? first : name_.find('/', first + 1);
    if (second == std::string::npos)
        return restore();
    return storeName(header_, name_.substr(second), true);
}

FsAppItemOutcome AppItemRules::mySql()
{
    FSR_LOG(6, " h_filename = [%s]", name_.c_str());
    const size_t marker = name_.find(kMySqlNoBrowse);
    const bool hadNoMarker = marker == std::string::npos;
    if (!hadNoMarker) {
        // Everything up to and including the marker is dropped: "x+NOBROWSE+/var/db" becomes
        // "/var/db". The -1 takes the terminator out of the marker's size.
        const std::string name = name_.substr(marker + sizeof kMySqlNoBrowse - 1);
        FsAppItemOutcome stored = storeName(header_, name, true);
        if (stored.verdict != Verdict::Restore)
            return stored;
        FSR_LOG(6, " h_filename = [%s]", name.c_str());
    }
    // The flag is a static member, so one successful fetch serves later items, and other jobs in
    // the same process too. It is set only after success. An item whose new name is refused
    // returns before this point and triggers no fetch.
    if (!FclRestore::m_mysqlIndexFetched) {
        FSR_LOG(0, "m_mysqlIndexFetched = [FALSE]");
        // The fetch is told whether the item that triggers it lacked the marker, so the first item
        // to get here settles that argument.
        if (job_.FetchMySqlIndexMetadata(hadNoMarker) != 0) {
            FSR_LOG(0, "FetchMySqlIndexMetadata failed.i Fatal error");
            job_.terminateOnFatalError();
            return refuse(FCL_ERR_FAILED);
        }
        FclRestore::m_mysqlIndexFetched = true;
    }
    return restore();
}

FsAppItemOutcome AppItemRules::deviceList()
{
    if (name_.find(kDeviceListMarker) == std::string::npos)
        return restore();
    const size_t separator = name_.find_last_of("/\\");
    // With no separator, or nothing after the last one, there is no device name to decode and the
    // item keeps its name.
    if (separator == std::string::npos || separator + 1 == name_.size())
        return restore();
    std::string device = name_.substr(separator + 1);
    // The device path is the last component with "~" in place of "/": "~dev~rdsk~c0" becomes
    // "/dev/rdsk/c0". The separator has to be found before this step, since the decoded name
    // contains slashes of its own.
    std::replace(device.begin(), device.end(), '~', '/');
    FsAppItemOutcome stored = storeName(header_, device, true);
    if (stored.verdict == Verdict::Restore)
        FSR_LOG(0, "decoded header file name [%s]", device.c_str());
    return stored;
}

FsAppItemOutcome AppItemRules::smartContent()
{
    if (name_.find(kSmartContentGuid) == std::string::npos)
        return restore();
    FSR_LOG(2, "Skip restoring %s", name_.c_str());
    return skip();
}

FsAppItemOutcome AppItemRules::greenplumDump()
{
    // The last occurrence counts, so "/x/db_dumps/old/db_dumps/f" becomes "/db_dumps/f". A name
    // without it is logged and restored unchanged, not refused.
    const size_t at = name_.rfind(kGreenplumDumps);
    if (at == std::string::npos) {
        FSR_LOG(-1, "Greenplum restore: Source Path [%s] does not contain /db_dumps/", name_.c_str());
        return restore();
    }
    const std::string name = name_.substr(at);
    FsAppItemOutcome stored = storeName(header_, name, false);
    if (stored.verdict == Verdict::Restore)
        FSR_LOG(6, " File Name is [%s] ", name.c_str());
    return stored;
}

FsAppItemOutcome AppItemRules::cassandra()
{
    FSR_LOG(1, " Cassandra  Restore");
    if (isDirectory()) {
        FSR_LOG(3, " Directory ");
        // Tested before the name is split, so that a directory too short to hold a table is
        // skipped quietly; the element check below would refuse it.
        if (slashCount(name_) < kCassandraDirectorySlashes) {
            FSR_LOG(0, " Skipping restore of this directory {%s]", name_.c_str());
            return skip();
        }
    }
    std::vector<std::string> parts;
    FXString::Split(name_, "/", parts, 0);
    // The table is at index 5, so at least six elements are needed before the lookups may index
    // into `parts`.
    if (parts.size() <= kCassandraTable) {
        FSR_LOG(-1, "Cassandra restore: [%s] has no node, keyspace and table; the item is not restored", name_.c_str());
        return refuse(FCL_ERR_TRANSLATE_PATH);
    }
    const std::string& node = parts[kCassandraNode];
    const std::string dataDir = lookup(companion_->m_cassandraDataDirs, node);
    FSR_LOG(0, "Node: %s, data dir: %s", node.c_str(), dataDir.c_str());
    // Keyspace "ks1" and table "users" give the key "ks1:users".
    const std::string key = parts[kCassandraKeyspace] + ":" + parts[kCassandraTable];
    const std::string tableDir = lookup(companion_->m_cassandraTableDirs, key);
    FSR_LOG(1, "  Search param [%s]", key.c_str());
    FSR_LOG(1, " File header [%s]", tableDir.c_str());
    // Only the base name of the item survives; directories between table and file are dropped.
    // Data directory "/var/data", table directory "ks1/users-1" and file "x.db" give
    // "/var/data/ks1/users-1/x.db".
    const std::string name = append(append(dataDir, tableDir), CYvPath::GetBaseName(name_.c_str()).c_str());
    FSR_LOG(0, " Destination header [%s]", name.c_str());
    return storeName(header_, name, false);
}

FsAppItemOutcome AppItemRules::cassandraStaged()
{
    FSR_LOG(1, " Cassandra Staged Restore");
    if (isDirectory()) {
        // Directories are skipped at every depth here, while cassandra() skips only those above
        // the table level.
        FSR_LOG(3, " Directory ");
        FSR_LOG(0, " Skipping restore of this directory {%s]", name_.c_str());
        return skip();
    }
    std::vector<std::string> parts;
    FXString::Split(name_, "/", parts, 0);
    if (parts.size() <= kCassandraNode) {
        FSR_LOG(-1, "Cassandra restore: [%s] has no node; the item is not restored", name_.c_str());
        return refuse(FCL_ERR_TRANSLATE_PATH);
    }
    const std::string& node = parts[kCassandraNode];
    const std::string staging = lookup(companion_->m_cassandraStagingLocs, node);
    FSR_LOG(0, "Node: %s, staging dir: %s", node.c_str(), staging.c_str());
    // The size is tested first because the check above guarantees an element at index 3 only.
    // Commit logs go into one folder by base name; other items keep their whole name below the
    // staging directory.
    const bool commitLog = parts.size() > kCassandraKeyspace && parts[kCassandraKeyspace] == kCassandraCommitLog;
    const std::string name =
        commitLog ? append(append(staging, kCassandraCommitLog), CYvPath::GetBaseName(name_.c_str()).c_str())
                  : append(staging, name_);
    FSR_LOG(0, " Destination header [%s]", name.c_str());
    return storeName(header_, name, false);
}

FsAppItemOutcome AppItemRules::mongoDb()
{
    const std::string& logPath = companion_->m_mongoDbLogRestorePath;
    // With a log path set, each item goes to its "local" folder under its last component, and the
    // slash rules below are not reached.
    if (!logPath.empty()) {
        std::string parent, last;
        if (FXPath::SplitParentPath(name_, parent, last).IsError()) {
            FSR_LOG(-1, "Mongo Log restore: [%s] has no file name; the item is not restored", name_.c_str());
            return refuse(FCL_ERR_TRANSLATE_PATH);
        }
        const std::string name = append(append(logPath, "local"), last);
        FSR_LOG(5, "Mongo Log restore filepath converted from [%s] to [%s]", name_.c_str(), name.c_str());
        return storeName(header_, name, false);
    }
    FSR_LOG(3, "MongoDb Restore");
    const size_t slashes = slashCount(name_);
    logSlashCount(slashes);
    if (slashes == 0)
        return restore();
    // The number of slashes decides, not the item's type, which only changes the log line.
    if (slashes == 1)
        return skipAsRoot(" Skipping restore of this directory [/]");
    // At least two slashes are certain here, so nthSlash() cannot return npos, which would make
    // substr() throw. "/db/coll" becomes "/coll".
    return storeName(header_, name_.substr(nthSlash(name_, 2)), false);
}

FsAppItemOutcome AppItemRules::splunk()
{
    FSR_LOG(3, "Splunk Restore");
    const size_t slashes = slashCount(name_);
    logSlashCount(slashes);
    // Works one level deeper than the MongoDB rule: "/a/b/c" becomes "/c", "/a/b" is skipped as
    // the root, and a name with fewer slashes stays as it is.
    if (slashes < 2)
        return restore();
    if (slashes == 2)
        return skipAsRoot("Skipping restore of this directory [/]");
    return storeName(header_, name_.substr(nthSlash(name_, 3)), false);
}

FsAppItemOutcome AppItemRules::unixFakeItem()
{
    // The whole mode must equal the bare directory type, so a directory with permission bits set
    // is restored. A link count other than 1 or another application type also ends the test.
    if (header_.h_mode != RZ_MODE_DIR || job_.initData == nullptr || !isUnixFileSystemAppType(job_.initData->appType) ||
        header_.h_nlink != 1)
        return restore();
    // The last condition is that access, modification and change time are all equal; one that
    // differs marks the directory as real and it is restored.
    if (static_cast<uint64_t>(header_.h_atime) != header_.h_mtime ||
        static_cast<uint64_t>(header_.h_atime) != header_.h_ctime)
        return restore();
    FSR_LOG(0, " Skipping restore of this directory [%s], Unix FAKE_ITEM and Mode 0x4000", name_.c_str());
    return skip();
}

}  // namespace

FsAppItemOutcome FsApplyAppItemRule(FclRestore& job, RZFileHeader& header)
{
    // A new rule object per call, so nothing but the header and the job carries over to the next
    // item.
    return AppItemRules(job, header).run();
}

FsAppItemOutcome FsApplyLanyxItemRule(FclRestore& job, RZFileHeader& header)
{
    FclRestoreUNIX* companion = job.unixCompanion;
    // Without a companion there is no path to take a name from, so the item passes unchanged.
    if (companion == nullptr)
        return restore();
    if (companion->IsLanyxSyncRestore()) {
        const std::string& path = companion->m_lanyxSyncPath;
        // The age check applies only if the path exists; an absent file goes straight on to
        // staging.
        if (access_utf(path.c_str(), F_OK) == 0) {
            struct stat st {};
            if (lstat_utf(path.c_str(), &st) != 0) {
                FSR_LOG(-1, "Failed to stat [%s], errno=%d, file is skipped from restore", path.c_str(), errno);
                return refuse(FCL_ERR_CREATE);
            }
            const int64_t itemTime = static_cast<int64_t>(header.h_mtime);
            // Equal times count as up to date: an item with time 100 is refused against a file
            // with 100 or 101 and restored over one with 99.
            if (itemTime <= static_cast<int64_t>(st.st_mtime)) {
                FSR_LOG(3, "File [%s] is newer on disk (%ld<=%ld), file is skipped from restore", path.c_str(),
                        static_cast<long>(itemTime), static_cast<long>(st.st_mtime));
                return refuse(FCL_ERR_NOT_OVERWRITTEN);
            }
        }
        const std::string staging = companion->GenerateLanyxRestoreStagingPath(headerName(header));
        // Without the sync service there is no staging path: the item has nowhere to go.
        if (staging.empty()) {
            FsrLogNotAvailable("Staging Lanyx sync items");
            return refuse(FCL_ERR_TRANSLATE_PATH);
        }
        // The length field follows the new name here and below, unlike in the Cassandra, MongoDB
        // and Splunk rules.
        return storeName(header, staging, true);
    }
    // Outside a sync restore the configured path replaces the name as it is, with no look at the
    // disk and no staging.
    if (companion->IsLanyxRestore())
        return storeName(header, companion->m_lanyxSyncPath, true);
    return restore();
}
