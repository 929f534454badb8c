/*
 * Turns the reserved option text of a job into settings on the companion, in three stages.
 * CReservedOptions::parse has a Reader split the text into key and value pairs and keeps them only
 * when the whole text is well formed. checkReservedValues then holds every pair against
 * kReservedKeys, so a malformed number is refused before a companion member is written. Last, a
 * ReservedLookup over the same pairs serves the small read functions, which fill the members and
 * log what sort of restore this is. The lookup reads a bad number as 0, so it must come after the
 * check.
 */
#include "restore/unix/reserved_options.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <map>

#include "platform/fileutil.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/strings.h"
#include "platform/taskoptions.h"
#include "restore/unix/companion.h"

namespace {

// Line ends count as blanks, so the options may be spread over several lines.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Spelled out as ASCII ranges so that the result depends neither on the locale nor on the sign of
// char. The ':' is needed for keys such as OPT:automountshare. As blanks, quotes and control
// characters are left out, a key can be put into an error text as it stands.
bool isKeyChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '.' || c == '-';
}

// Accepts the text only as one complete number and leaves `out` untouched on failure, which lets
// callers preset a default.
template <typename T>
bool parseDecimal(std::string_view text, T& out)
{
    if (text.empty() || text.front() == '+')
        return false;
    T value{};
    const char* end = text.data() + text.size();
    auto [at, ec] = std::from_chars(text.data(), end, value);
    // Two separate failures: ec reports no digits or a value outside T, as for "2147483648" read
    // into int32_t, while a stop before the end reports trailing text, as for "12x", where `at` is
    // left on the 'x'.
    if (ec != std::errc() || at != end)
        return false;
    out = value;
    return true;
}

// One left-to-right reader over the text; every step moves forward, so the parse is linear.
class Reader {
public:
    Reader(std::string_view text, std::string& error) : text_(text), error_(error) {}

    // Each round starts at a blank, a ';', the end or the first byte of an option. For `#a = x y ;
    // b="1;2"` the result is a -> `x y` and b -> `1;2`: the first ';' separates, the one inside
    // the quotes is data. On failure `out` may hold the options read so far, so the caller must
    // drop it.
    bool run(std::vector<std::pair<std::string, std::string>>& out)
    {
        for (;;) {
            skipBlanks();
            if (at_ == text_.size())
                return true;
            if (text_[at_] == ';') {  // empty options (";;", a leading ';') are allowed
                ++at_;
                continue;
            }
            std::pair<std::string, std::string> option;
            if (!readOption(option))
                return false;
            // Comparing with every earlier option is affordable because kMaxOptions caps the list:
            // at most 1024 * 1023 / 2 = 523,776 comparisons. Keys are compared by case, so "Key"
            // and "key" are two options.
            for (const auto& seen : out)
                if (seen.first == option.first)
                    return fail("option [" + option.first + "] is given twice");
            // Tested before the push, so exactly kMaxOptions options pass and the next one fails.
            if (out.size() == CReservedOptions::kMaxOptions)
                return fail("more than " + std::to_string(CReservedOptions::kMaxOptions) + " options");
            out.push_back(std::move(option));
        }
    }

private:
    // Needs at_ on a byte that is neither a blank nor a ';'. On success at_ is left on the ';'
    // after the option or at the end of the text, and run steps over that ';'.
    bool readOption(std::pair<std::string, std::string>& option)
    {
        if (text_[at_] == '#')
            ++at_;
        // No blanks are skipped between '#' and the key, so "# a=1" ends up with an empty key and
        // is refused.
        const size_t keyStart = at_;
        while (at_ < text_.size() && isKeyChar(text_[at_]))
            ++at_;
        option.first.assign(text_.substr(keyStart, at_ - keyStart));
        if (option.first.empty())
            return fail("an option without a key");
        if (option.first.size() > CReservedOptions::kMaxKeyLength)
            return fail("a key longer than " + std::to_string(CReservedOptions::kMaxKeyLength) + " characters");
        skipBlanks();
        if (at_ == text_.size() || text_[at_] != '=')
            return fail("option [" + option.first + "] has no '=' after its key");
        ++at_;
        skipBlanks();
        if (at_ < text_.size() && text_[at_] == '"') {
            if (!readQuoted(option))
                return false;
            // After a closing quote only blanks may come before the ';' or the end. Without this
            // test the rest of `a="1"b=2` would be taken for a new option with its ';' missing.
            skipBlanks();
            if (at_ < text_.size() && text_[at_] != ';')
                return fail("option [" + option.first + "] has text after its closing quote");
        } else {
            // An unquoted value runs to the next ';' and loses its trailing blanks, while inner
            // blanks and backslashes stay. Nothing after the '=' gives an empty value, not an
            // error. A value that holds a ';' or a quote has to be written in quotes.
            const size_t valueStart = at_;
            while (at_ < text_.size() && text_[at_] != ';') {
                if (text_[at_] == '"')
                    return fail("option [" + option.first + "] has a quote inside an unquoted value");
                ++at_;
            }
            size_t valueEnd = at_;
            while (valueEnd > valueStart && isBlank(text_[valueEnd - 1]))
                --valueEnd;
            option.second.assign(text_.substr(valueStart, valueEnd - valueStart));
        }
        return true;
    }

    // A quoted value: \" and \\ stand for themselves, any other backslash is kept as it is.
    bool readQuoted(std::pair<std::string, std::string>& option)
    {
        ++at_;
        for (;;) {
            if (at_ == text_.size())
                return fail("option [" + option.first + "] has no closing quote");
            const char c = text_[at_++];
            if (c == '"')
                return true;
            // Reads `"C:\dir\\x\"y"` as `C:\dir\x"y`: the backslash before 'd' is kept, the double
            // one becomes one, and the escaped quote does not end the value. A value that ends in
            // a backslash must therefore have it doubled, or the closing quote is taken as data.
            if (c == '\\' && at_ < text_.size() && (text_[at_] == '"' || text_[at_] == '\\')) {
                option.second += text_[at_++];
                continue;
            }
            option.second += c;
        }
    }

    void skipBlanks()
    {
        while (at_ < text_.size() && isBlank(text_[at_]))
            ++at_;
    }

    // Returns false so that callers can report and leave in one statement. The offset counts from
    // 0 and is where reading stopped, which for a repeated key is behind its value, not at the
    // key.
    bool fail(const std::string& why)
    {
        error_ = why + " (at byte " + std::to_string(at_) + ")";
        return false;
    }

    std::string_view text_;
    std::string& error_;
    size_t at_ = 0;
};

}  // namespace

bool CReservedOptions::parse(std::string_view text, std::string& error)
{
    options_.clear();
    if (text.size() > kMaxLength) {
        error = "the text is longer than " + std::to_string(kMaxLength) + " bytes";
        return false;
    }
    // A NUL would cut a value short wherever it is used through c_str(), as atoiClamped does.
    if (text.find('\0') != std::string_view::npos) {
        error = "the text holds a NUL byte";
        return false;
    }
    // Read into a local list first, so that a failure halfway leaves options_ empty instead of
    // partly filled.
    std::vector<std::pair<std::string, std::string>> read;
    if (!Reader(text, error).run(read))
        return false;
    options_ = std::move(read);
    return true;
}

// The pointer leads into options_ and is valid only until the next parse or the end of this
// object.
const std::string* CReservedOptions::find(std::string_view key) const
{
    for (const auto& option : options_)
        if (option.first == key)
            return &option.second;
    return nullptr;
}

bool ParseReservedInt(std::string_view text, int32_t& out)
{
    return parseDecimal(text, out);
}

bool ParseReservedUInt(std::string_view text, uint32_t& out)
{
    // Refuses every minus sign, "-0" included, so the accepted range is 0 to 4294967295.
    if (!text.empty() && text.front() == '-')
        return false;
    return parseDecimal(text, out);
}

// ---- What the companion reads from the string ----

namespace {

enum class ReservedKind { Int, UInt, Text };

// A key that ReservedLookup reads needs its row in the table below, with the matching kind.
// Without one its value is never checked, and a malformed number would quietly read as 0.
struct ReservedKey {
    const char* name;
    ReservedKind kind;
    bool secret;  // the value may carry credentials: never logged
};

// Every key the parse reads. Keys not listed are logged by name and ignored.
constexpr ReservedKey kReservedKeys[] = {
    {"fsLiveRestore", ReservedKind::Int, false},
    {"fsBlockLevelRestore", ReservedKind::Int, false},
    {"LanyxDriveRestore", ReservedKind::Int, false},
    {"LanyxWebFolderID", ReservedKind::Int, false},
    {"GreenplumExtendedRestoreOption", ReservedKind::Int, false},
    {"LanyxDriveDownload", ReservedKind::Int, false},
    {"UseIndexingV2", ReservedKind::Int, false},
    {"OPT:automountshare", ReservedKind::Int, false},
    {"OPT:donotunmountshares", ReservedKind::Int, false},
    {"HadoopInstance", ReservedKind::UInt, false},
    {"sHadoopRestUtilPort", ReservedKind::UInt, false},
    {"DistributedRestore", ReservedKind::Int, false},
    {"TimestampRestoreEnabled", ReservedKind::Int, false},
    {"DistributedRestoreTimestampPhase", ReservedKind::Int, false},
    {"DistributedMultiNodeRestore", ReservedKind::Int, false},
    {"DistributedVLRBackupCopyRestore", ReservedKind::Int, false},
    {"BackupCopyRawDeviceNameMapping", ReservedKind::Text, false},
    {"BlockDeviceConfigFile", ReservedKind::Text, false},
    {"SolrIndexRestoreType", ReservedKind::Int, false},
    {"SolrCloudClientID", ReservedKind::Text, false},
    {"ExtentItemRestore", ReservedKind::Int, false},
    {"ContentIndexingRestore", ReservedKind::Int, false},
    {"HBaseRestore", ReservedKind::Int, false},
    {"CassandraRestore", ReservedKind::Int, false},
    {"CassandraStagedRestore", ReservedKind::Int, false},
    {"SplunkRestore", ReservedKind::Int, false},
    {"MongoDbRestore", ReservedKind::Int, false},
    {"MongoDbLogRestore", ReservedKind::Text, false},
    {"CassandraRestoreDataDirectory", ReservedKind::Text, false},
    {"CassandraMeta", ReservedKind::Text, false},
    {"CassandraStagedRestoreStagingLoc", ReservedKind::Text, false},
    // A mount description names shares and may hold their user and password.
    {"SnapMountXMLParams", ReservedKind::Text, true},
    {"DBRestoreFromMultiplexedBackup", ReservedKind::Int, false},
    {"pgSrcWalDir", ReservedKind::Text, false},
};

// Shared by syntax errors and malformed numbers, so only the message text tells the two apart.
constexpr int32_t kWin32InvalidParameter = 87;

// The match is exact and by case. Null means an unknown key, which callers must treat as possibly
// secret.
const ReservedKey* findReservedKey(const std::string& name)
{
    for (const ReservedKey& key : kReservedKeys)
        if (name == key.name)
            return &key;
    return nullptr;
}

std::string hiddenValue(const std::string& value)
{
    return "<hidden, " + std::to_string(value.size()) + " bytes>";
}

// The string as the log may show it: values of unknown and secret keys hidden.
std::string loggableReservedString(const CReservedOptions& options)
{
    std::string out;
    for (const auto& [name, value] : options.options()) {
        const ReservedKey* key = findReservedKey(name);
        // An unknown key has no row to say whether its value is harmless, so it is hidden like a
        // secret one: `;#UseIndexingV2="1";#foo="<hidden, 3 bytes>"`. Values are not escaped
        // again, so the result is for reading, not for parsing.
        out += ";#" + name + "=\"" + (key && !key->secret ? value : hiddenValue(value)) + "\"";
    }
    return out;
}

// Number keys must hold numbers (empty counts as absent); unknown keys are only logged.
CYvError checkReservedValues(const CReservedOptions& options)
{
    for (const auto& [name, value] : options.options()) {
        const ReservedKey* key = findReservedKey(name);
        if (!key) {
            FSR_LOG(0, "Ignoring unknown reserved option [%s]", name.c_str());
            continue;
        }
        int32_t i = 0;
        uint32_t u = 0;
        // The parsed numbers are thrown away; this only proves that the later reads in
        // ReservedLookup cannot fail on a present value. Text keys pass with any content.
        const bool ok = value.empty() || key->kind == ReservedKind::Text ||
                        (key->kind == ReservedKind::Int ? ParseReservedInt(value, i) : ParseReservedUInt(value, u));
        if (!ok) {
            const std::string text = "Malformed reserved option string: option [" + name + "] needs a " +
                                     (key->kind == ReservedKind::Int ? "whole number" : "non-negative whole number");
            return FXErrorUtil::ErrorWin32(FX_LOCATION, kWin32InvalidParameter, text.c_str());
        }
    }
    return CYvError::Success();
}

// "node:dir##node:dir": nothing unless there are two entries or more; a later node replaces an
// earlier one.
void readNodeDirectories(const std::string& value, std::map<std::string, std::string>& into)
{
    std::vector<std::string> entries;
    if (FXString::Split(value, "##", entries, 0) <= 1)
        return;
    // Entries that do not split into a node and a directory, or that have an empty node, are
    // skipped without failing the job. New entries are added to what the map already holds.
    std::vector<std::string> parts;
    for (const std::string& entry : entries)
        if (FXString::Split(entry, ":", parts, 1) >= 2 && !parts[0].empty())
            into[parts[0]] = parts[1];
}

// "...~KEYSPACE~ks~BEGIN~meta~TABLEMETA~table~TABLEID~id~TABLEMETA~table...": records
// "ks:table" -> "ks/table-id" (or "ks/table" without an id).
void readCassandraTables(const std::string& value, std::map<std::string, std::string>& into)
{
    std::vector<std::string> keyspaces;
    if (FXString::Split(value, "~KEYSPACE~", keyspaces, 1) <= 1)
        return;
    std::vector<std::string> halves, tables, nameAndId;
    // Starts at 1 because piece 0 is the text before the first separator. The table loop does the
    // same, which drops the part between ~BEGIN~ and the first ~TABLEMETA~.
    for (size_t k = 1; k < keyspaces.size(); ++k) {
        FSR_LOG(3, " keyspace [%s] ", keyspaces[k].c_str());
        if (FXString::Split(keyspaces[k], "~BEGIN~", halves, 1) != 2 || halves[1].empty() || halves[0].empty())
            continue;
        const std::string keyspace = halves[0];
        FXString::Split(halves[1], "~TABLEMETA~", tables, 1);
        for (size_t t = 1; t < tables.size(); ++t) {
            FSR_LOG(3, " Table [%s] ", tables[t].c_str());
            FXString::Split(tables[t], "~TABLEID~", nameAndId, 1);
            if (nameAndId.empty() || nameAndId[0].empty())
                continue;
            const std::string& table = nameAndId[0];
            // For keyspace "ks" and the piece "users~TABLEID~42" the directory is "users-42",
            // stored as "ks:users" -> "ks/users-42". The id stays out of the map key, so a table
            // is looked up by keyspace and name alone, and a repeated table keeps its last
            // directory.
            const std::string dir = nameAndId.size() > 1 && !nameAndId[1].empty() ? table + "-" + nameAndId[1] : table;
            std::string path;
            FXPath::Append(path, keyspace, dir);
            into[keyspace + ":" + table] = path;
        }
    }
}

const std::string kEqualsLine(104, '=');

// Read as atoi reads (leading blanks, a sign, digits up to the first other character), but a
// number beyond the int range is clamped instead of undefined.
int atoiClamped(const std::string& text)
{
    // strtol already stops at the limits of long; the clamp matters where long is wider than int,
    // where "3000000000" becomes 2147483647. Text without leading digits gives 0.
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

// The options of one parse, known to be well formed; absent keys read as 0 or "".
class ReservedLookup {
public:
    // Keeps a reference, so the options must outlive the lookup.
    explicit ReservedLookup(const CReservedOptions& options) : options_(options) {}
    std::string text(const char* key) const
    {
        const std::string* value = options_.find(key);
        return value ? *value : std::string();
    }
    int32_t number(const char* key) const
    {
        // The result can be ignored because checkReservedValues has run: the parse now fails only
        // for an absent or empty value, and then the preset 0 stands.
        int32_t value = 0;
        ParseReservedInt(text(key), value);
        return value;
    }
    uint32_t unsignedNumber(const char* key) const
    {
        uint32_t value = 0;
        ParseReservedUInt(text(key), value);
        return value;
    }
    // Integer flags count only when they are exactly 1.
    bool flag(const char* key) const { return number(key) == 1; }

private:
    const CReservedOptions& options_;
};

void readShareKeys(FclRestoreUNIX& c, const ReservedLookup& in)
{
    c.m_bAutoMountShare = in.flag("OPT:automountshare");
    if (c.m_bAutoMountShare)
        FSR_LOG(0, "This restore requires automatic mount of share for in-place restore");
    c.m_bDoNotUnmountShares = in.flag("OPT:donotunmountshares");
    if (c.m_bDoNotUnmountShares)
        FSR_LOG(0, "Automatic mounted shares will not be unmounted, will be done by Controller");
    else
        FSR_LOG(0, "Automatic mounted shares will be unmounted");
}

// Keys that only a distributed restore reads.
void readDistributedKeys(FclRestoreUNIX& c, const ReservedLookup& in)
{
    // These members are written only here, behind DistributedRestore; for other jobs they keep the
    // values they had.
    c.m_bTimestampRestoreEnabled = in.flag("TimestampRestoreEnabled");
    FSR_LOG(0, "This is Distributed restore");
    c.m_bDistributedTimestampPhase = in.flag("DistributedRestoreTimestampPhase");
    c.m_bMultiNodeRestore = in.flag("DistributedMultiNodeRestore");
    FSR_LOG(0, "This is a distributed %s%srestore", c.m_bMultiNodeRestore ? "multinode " : "",
            c.m_bDistributedTimestampPhase ? "timestamp " : "");
    c.m_bVLRBackupCopyMultiStream = in.flag("DistributedVLRBackupCopyRestore");
    c.m_rawDeviceNameMapping = in.text("BackupCopyRawDeviceNameMapping");
    c.m_blockDeviceConfigFile = in.text("BlockDeviceConfigFile");
    if (c.m_bVLRBackupCopyMultiStream)
        FSR_LOG(0, "This is Multi-Stream Volume level Restore from BackupCopy");
    // Only 1 and 2 select a kind; any other number leaves both Solr flags as they are.
    const int32_t solrType = in.number("SolrIndexRestoreType");
    if (solrType == 2) {
        c.m_bSolrCloudRestore = true;
        FSR_LOG(0, "This is Solr cloud restore");
        // This key is of kind Text, so it has not been checked as a number and is read leniently:
        // "12abc" gives 12. A negative id is sign-extended through int64_t, so "-1" becomes
        // 18446744073709551615. An empty one leaves the member alone.
        const std::string clientId = in.text("SolrCloudClientID");
        if (clientId.empty())
            FSR_LOG(0, "Missing solr cloud client id");
        else
            c.m_solrCloudClientId = static_cast<uint64_t>(static_cast<int64_t>(atoiClamped(clientId)));
    } else if (solrType == 1) {
        c.m_bSolrDBRestore = true;
        FSR_LOG(0, "This is single node Solr restore");
    }
}

void readHadoopKind(FclRestoreUNIX& c)
{
    FSR_LOG(0,
            "===========================  This is a Hadoop Restore (destination instance ID=%lu "
            "==================================",
            static_cast<unsigned long>(c.m_hadoopDestinationInstanceId));
    c.m_bHadoopRestore = true;
    FSR_LOG(0, "Holes will be restored as flat");
    bool replicate = false;
    WQPlatformInfo info;
    // The setting counts only when the lookup succeeds and the value is true; otherwise the member
    // is not touched.
    if (info.getBoolean("FileSystemAgent", "nReplicateHadoopExtentsAfterConcat", replicate) && replicate) {
        c.m_bReplicateHadoopExtentsAfterConcat = true;
        FSR_LOG(0, "Hadoop largefile extents will be replicated after concat");
    }
}

// MongoDB, Splunk and Cassandra restores, with the directory maps that item rewrites look in.
void readApplicationKeys(FclRestoreUNIX& c, const ReservedLookup& in)
{
    c.m_bCassandraRestore = in.flag("CassandraRestore");
    c.m_bCassandraStagedRestore = in.flag("CassandraStagedRestore");
    c.m_bSplunkRestore = in.flag("SplunkRestore");
    c.m_bMongoDbRestore = in.flag("MongoDbRestore");
    // Read whether or not MongoDbRestore is set, unlike the Cassandra directories below, which are
    // read only under their own flags.
    c.m_mongoDbLogRestorePath = in.text("MongoDbLogRestore");
    if (!c.m_mongoDbLogRestorePath.empty())
        FSR_LOG(0, "MongoDb Log Restore Path: %s", c.m_mongoDbLogRestorePath.c_str());
    if (c.m_bMongoDbRestore)
        FSR_LOG(0, "MongoDb restores [%d]", 1);
    if (c.m_bSplunkRestore)
        FSR_LOG(0, "This is a Splunk restore");
    if (c.m_bCassandraRestore) {
        const std::string dataDirs = in.text("CassandraRestoreDataDirectory");
        FSR_LOG(0, " Cassandra restores [%d]", 1);
        FSR_LOG(0, " Cassandra data directory [%s]", dataDirs.c_str());
        readNodeDirectories(dataDirs, c.m_cassandraDataDirs);
        readCassandraTables(in.text("CassandraMeta"), c.m_cassandraTableDirs);
    }
    // Independent of CassandraRestore: a job may set either flag or both, and each fills its own
    // map.
    if (c.m_bCassandraStagedRestore) {
        const std::string staging = in.text("CassandraStagedRestoreStagingLoc");
        FSR_LOG(0, " Cassandra staged restores [%d]", 1);
        FSR_LOG(0, " Cassandra staging directory [%s]", staging.c_str());
        readNodeDirectories(staging, c.m_cassandraStagingLocs);
    }
}

// True when the mount description decodes and so selects the block-level live restore.
bool readBlockLevelKind(FclRestoreUNIX& c, const ReservedLookup& in)
{
    const std::string mountXml = in.text("SnapMountXMLParams");
    if (mountXml.empty())
        return false;
    // Only serves to test that the description decodes; its contents are dropped when the function
    // returns. A failure is logged and not returned as an error, so the caller goes on to the next
    // kind of restore.
    Ovk::BlockLevelMountInfo mountInfo;
    if (mountInfo.unserialize(mountXml) != 0) {
        // The description may hold credentials: its size only.
        FSR_LOG(-1,
                "Failed to unserialize XML string [%s], though the options of Live Block Level restores were set, "
                "restore may fail!!!",
                hiddenValue(mountXml).c_str());
        return false;
    }
    c.m_bBlockLevelLiveRestore = true;
    return true;
}

}  // namespace

// Syntax and number errors return before a member is written. The WebFolderID error further down
// comes after most members are set, so a caller must not go on with the companion after an error.
CYvError FclRestoreUNIX::ParseInitDataReservedString(const char* reserved)
{
    // No text is a valid job without options: the members keep their earlier values and are not
    // reset to 0 or "".
    if (reserved == nullptr || *reserved == '\0')
        return CYvError::Success();

    CReservedOptions options;
    std::string why;
    if (!options.parse(reserved, why)) {
        const std::string text = "Malformed reserved option string: " + why;
        return FXErrorUtil::ErrorWin32(FX_LOCATION, kWin32InvalidParameter, text.c_str());
    }
    // All options are checked before the first one is used, so a bad number at the end of the text
    // cannot leave the companion half filled.
    CYvError checked = checkReservedValues(options);
    if (checked.IsError())
        return checked;
    // After the check: a number key's value is shown only once it is known to be a number.
    FSR_LOG(2, "Parsing InitData reserved string [%s]", loggableReservedString(options).c_str());
    const ReservedLookup in(options);

    // Neither flag is stored. They count only together, in the block-level test further down.
    const bool live = in.flag("fsLiveRestore");
    const bool blockLevel = in.flag("fsBlockLevelRestore");
    m_bLanyxSyncRestore = in.flag("LanyxDriveRestore");
    m_lanyxWebFolderId = in.number("LanyxWebFolderID");
    m_greenplumRestoreOption = in.number("GreenplumExtendedRestoreOption");
    m_bLanyxDownloadRestore = in.flag("LanyxDriveDownload");
    m_bUseIndexingV2 = in.flag("UseIndexingV2");
    readShareKeys(*this, in);
    if (m_bUseIndexingV2)
        FSR_LOG(0, "Using Indexing V2");

    // A value other than 0 does more than name the instance: it makes this a Hadoop restore below.
    // Absent, empty and "0" all mean that it is not one.
    m_hadoopDestinationInstanceId = in.unsignedNumber("HadoopInstance");
    m_hadoopRestUtilPort = in.unsignedNumber("sHadoopRestUtilPort");
    // The log calls 1 SEGMENT and every other value but 0 JOBRESULTS, negative ones included.
    if (m_greenplumRestoreOption != 0)
        FSR_LOG(0,
                "=============================== This is Greenplum Restore option [%s] "
                "=======================",
                m_greenplumRestoreOption == 1 ? "SEGMENT " : "JOBRESULTS");
    if (m_bLanyxDownloadRestore)
        FSR_LOG(0, "========================= This is Lanyx Restore =========================");

    m_bDistributedRestore = in.flag("DistributedRestore");
    if (m_bDistributedRestore)
        readDistributedKeys(*this, in);

    m_bExtentItemRestore = in.flag("ExtentItemRestore");
    if (m_bExtentItemRestore)
        FSR_LOG(0, "============ This is Extent based Restore ===========");
    m_bContentIndexingRestore = in.flag("ContentIndexingRestore");
    if (m_bContentIndexingRestore)
        FSR_LOG(0, "================ This is a content indexing restore ================");
    m_bHBaseRestore = in.flag("HBaseRestore");
    if (m_bHBaseRestore)
        FSR_LOG(0, "============ This is Apache HBase Restore ============");

    // Hadoop, Lanyx sync, block-level live and multiplexed database restores exclude each other:
    // the first that applies is the job's kind and the later ones are not looked at.
    bool handled = false;
    if (m_hadoopDestinationInstanceId != 0) {
        readHadoopKind(*this);
        handled = true;
    }
    // Outside the exclusive choice: these keys are read for every kind, Hadoop included, and ahead
    // of the error return below.
    readApplicationKeys(*this, in);

    // The folder id is required only when the sync restore is really chosen. With HadoopInstance 5
    // the sync flag stays set on the companion, but a missing id is not an error.
    if (!handled && m_bLanyxSyncRestore) {
        if (m_lanyxWebFolderId == 0)
            return FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32FunctionFailed,
                                           "Lanyx sync restore recived 0 as WebFolderID");
        FSR_LOG(0, "%s", kEqualsLine.c_str());
        FSR_LOG(0,
                "===========================   This is a Lanyx Sync Restore for WebFolder(%d) "
                "============================",
                m_lanyxWebFolderId);
        FSR_LOG(0, "%s", kEqualsLine.c_str());
        handled = true;
    }
    // Both flags must be 1 and the mount description must decode. If it is missing or does not
    // decode, handled stays false and the multiplexed database key is still looked at.
    if (!handled && live && blockLevel)
        handled = readBlockLevelKind(*this, in);
    // Last in the order, so the key has no effect, and is not reported, when an earlier kind was
    // taken.
    if (!handled && in.flag("DBRestoreFromMultiplexedBackup")) {
        FSR_LOG(0, "%s", kEqualsLine.c_str());
        FSR_LOG(0, "Restore of DB from multiplexed backup ");
        FSR_LOG(0, "%s", kEqualsLine.c_str());
        setDBRestoreFromMultiplexedBackup(true);
    }

    // Read for every kind of restore; an absent key clears the member to "".
    m_pgSrcWalDir = in.text("pgSrcWalDir");
    if (!m_pgSrcWalDir.empty())
        FSR_LOG(0, "Postgres Log restore : Source Wal directory = %s", m_pgSrcWalDir.c_str());
    return CYvError::Success();
}
