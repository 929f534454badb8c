/*
 * Answers questions about this machine, other clients and applications from an INI file whose path
 * comes from the FSR_SETTINGS environment variable. The file is read on first use into one
 * process-wide store. The typed getters parse a copy of the text that lookup() takes under the
 * store's lock. That lock is not recursive, so code holding it must not call a getter. Failed
 * lookups leave a code in a per-thread last error, which a later success does not clear.
 */
#include "platform/settings.h"

#include <strings.h>
#include <unistd.h>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/log.h"

namespace pt = boost::property_tree;

namespace {

thread_local unsigned long t_lastError = 0;

struct SettingsStore {
    std::mutex lock;
    bool loaded = false;
    std::string path;
    pt::ptree tree;
    bool globalsLoaded = false;
    pt::ptree globals;
    // Texts handed out as const char*; they stay valid for the life of the process.
    std::deque<std::string> interned;
};

SettingsStore& store()
{
    static SettingsStore s;
    return s;
}

// Reads an INI file; a missing or unreadable file is an empty tree.
pt::ptree readIni(const std::string& path)
{
    pt::ptree tree;
    // The check keeps a missing file out of the log; a file that exists but cannot be parsed is
    // logged and gives an empty tree too.
    if (path.empty() || access(path.c_str(), F_OK) != 0)
        return tree;
    try {
        pt::read_ini(path, tree);
    } catch (const pt::ini_parser_error& e) {
        FSR_LOG(-1, "Cannot read settings file [%s]: %s", path.c_str(), e.what());
        tree.clear();
    }
    return tree;
}

// Call with s.lock held. `loaded` is set even when no file was found, so a file or variable that
// appears later goes unnoticed until ReloadForTests.
void ensureLoaded(SettingsStore& s)
{
    if (s.loaded)
        return;
    const char* env = getenv("FSR_SETTINGS");
    s.path = env ? env : "";
    s.tree = readIni(s.path);
    s.loaded = true;
}

// A key of a section, looked up by name (keys may hold dots).
std::optional<std::string> lookupIn(const pt::ptree& tree, const std::string& section, const std::string& key)
{
    // find() matches one child by its whole name; ptree's path-based get() would split "a.b" at
    // the dot into two levels.
    auto sec = tree.find(section);
    if (sec == tree.not_found())
        return std::nullopt;
    auto item = sec->second.find(key);
    if (item == sec->second.not_found())
        return std::nullopt;
    return item->second.data();
}

std::optional<std::string> lookup(const char* section, const char* key)
{
    if (!section || !key)
        return std::nullopt;
    SettingsStore& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    ensureLoaded(s);
    return lookupIn(s.tree, section, key);
}

const char* intern(const std::string& text)
{
    SettingsStore& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    for (const std::string& t : s.interned)
        if (t == text)
            return t.c_str();
    // A deque does not move its elements on push_back, so pointers given out earlier hold; a
    // vector could move short strings, whose characters may lie inside the string object. Equal
    // texts share one entry, which keeps repeated calls from growing the list.
    s.interned.push_back(text);
    return s.interned.back().c_str();
}

// Reads a whole decimal or 0x number, with white space allowed around it. Trailing characters, as
// in "12k", or a value out of range give nothing. Without 0x the base is fixed at 10, so "010" is
// 10, not octal 8.
std::optional<uint64_t> parseNumber(const std::string& text)
{
    std::string t = text;
    while (!t.empty() && isspace(static_cast<unsigned char>(t.back())))
        t.pop_back();
    size_t start = 0;
    while (start < t.size() && isspace(static_cast<unsigned char>(t[start])))
        ++start;
    t = t.substr(start);
    if (t.empty())
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    uint64_t value;
    if (t[0] == '-') {
        // A negative number is kept as its 64-bit two's complement pattern: "-1" becomes
        // 18446744073709551615, and a caller that casts back to a signed type gets -1 again.
        value = static_cast<uint64_t>(strtoll(t.c_str(), &end, 10));
    } else {
        bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
        value = strtoull(t.c_str(), &end, hex ? 16 : 10);
    }
    if (errno != 0 || !end || *end != '\0')
        return std::nullopt;
    return value;
}

// Words are matched first, ignoring case, and an empty text counts as false. Other texts are tried
// as a number, so "2" is true and "00" false; "maybe" gives nothing.
std::optional<bool> parseBool(const std::string& text)
{
    static const char* const yes[] = {"1", "y", "yes", "true", "on"};
    static const char* const no[] = {"0", "n", "no", "false", "off", ""};
    for (const char* y : yes)
        if (strcasecmp(text.c_str(), y) == 0)
            return true;
    for (const char* n : no)
        if (strcasecmp(text.c_str(), n) == 0)
            return false;
    if (auto number = parseNumber(text))
        return *number != 0;
    return std::nullopt;
}

std::string hostName()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return "localhost";
    return name;
}

std::string clientName()
{
    std::string name = FsrPlatformSetting("ClientName");
    return name.empty() ? hostName() : name;
}

// A null or empty name means this client. Other names must match exactly, case included.
bool isThisClient(const char* name)
{
    if (!name || !*name)
        return true;
    return clientName() == name;
}

// Tries three places in order: the [GlobalParams] section of the global file, a bare key at the
// top of that file, then [GlobalParams] of the main settings. The first key found wins, even with
// an empty value.
std::optional<std::string> globalParam(const char* name)
{
    if (!name)
        return std::nullopt;
    // Fetched before the lock is taken: FsrPlatformSetting locks the same mutex and would deadlock
    // further down.
    std::string file = FsrPlatformSetting("GlobalParamsFile");
    SettingsStore& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    ensureLoaded(s);
    if (!s.globalsLoaded) {
        s.globals = readIni(file);
        s.globalsLoaded = true;
    }
    if (auto v = lookupIn(s.globals, "GlobalParams", name))
        return v;
    auto top = s.globals.find(name);
    // A node with children is a section that happens to have this name, not a value.
    if (top != s.globals.not_found() && top->second.empty())
        return top->second.data();
    return lookupIn(s.tree, "GlobalParams", name);
}

}  // namespace

unsigned long WQPI_PlatformBase::getLastError()
{
    return t_lastError;
}
void WQPI_PlatformBase::setLastError(unsigned long value)
{
    t_lastError = value;
}

std::string FsrPlatformSetting(const char* key, const std::string& fallback)
{
    auto v = lookup("Platform", key);
    return v ? *v : fallback;
}

std::string FsrJobResultsDir()
{
    return FsrPlatformSetting("JobResultsDir");
}

// Returns 1 on success and 0 on failure, leaving `out` alone on failure; callers rely on that by
// loading their default first. The last error tells a missing key (not found) from a text that is
// no number (invalid argument).
int WQPlatformInfo::getNumber(const char* section, const char* key, uint64_t* out)
{
    auto text = lookup(section, key);
    if (!text) {
        setLastError(WQPI_ERR_NOT_FOUND);
        return 0;
    }
    auto value = parseNumber(*text);
    if (!value) {
        setLastError(WQPI_ERR_INVALID_ARGUMENT);
        return 0;
    }
    if (out)
        *out = *value;
    return 1;
}

int WQPlatformInfo::getNumber(const char* section, const char* key, unsigned long long* out)
{
    uint64_t value = 0;
    if (!getNumber(section, key, &value))
        return 0;
    if (out)
        *out = value;
    return 1;
}

int WQPlatformInfo::getNumber(const char* section, const char* key, unsigned int* out)
{
    uint64_t value = 0;
    if (!getNumber(section, key, &value))
        return 0;
    if (out)
        *out = static_cast<unsigned int>(value);
    return 1;
}

int WQPlatformInfo::getString(const char* section, const char* key, std::string& out)
{
    auto text = lookup(section, key);
    if (!text) {
        setLastError(WQPI_ERR_NOT_FOUND);
        return 0;
    }
    out = *text;
    return 1;
}

int WQPlatformInfo::getString(const char* section, const char* key, char* buffer, size_t size)
{
    std::string text;
    if (!getString(section, key, text))
        return 0;
    if (buffer && size > 0) {
        // Cuts the text to leave room for the NUL: size 4 turns "abcdef" into "abc". The call
        // still returns 1, so the caller is not told of the cut.
        size_t n = std::min(text.size(), size - 1);
        memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return 1;
}

// Unlike getNumber, this overwrites `out` with false on failure, so a default loaded by the caller
// is lost. A text that is no boolean is reported like a missing key.
int WQPlatformInfo::getBoolean(const char* section, const char* key, bool* out)
{
    auto text = lookup(section, key);
    bool value = false;
    int found = 0;
    if (text) {
        if (auto b = parseBool(*text)) {
            value = *b;
            found = 1;
        }
    }
    if (!found)
        setLastError(WQPI_ERR_NOT_FOUND);
    if (out)
        *out = value;
    return found;
}

int WQPlatformInfo::setString(const char* section, const char* key, const char* value, int)
{
    if (!section || !key || !value) {
        setLastError(WQPI_ERR_INVALID_ARGUMENT);
        return 0;
    }
    SettingsStore& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    ensureLoaded(s);
    // Existing nodes are reused rather than added again, because Boost's INI code rejects
    // duplicate sections and keys.
    pt::ptree* sec;
    auto found = s.tree.find(section);
    if (found == s.tree.not_found())
        sec = &s.tree.push_back(std::make_pair(std::string(section), pt::ptree()))->second;
    else
        sec = &found->second;
    auto item = sec->find(key);
    if (item == sec->not_found())
        sec->push_back(std::make_pair(std::string(key), pt::ptree(value)));
    else
        item->second.put_value(std::string(value));
    if (s.path.empty())
        return 1;
    // Write a sibling and rename, so a reader never sees half a file.
    std::string tmp = s.path + ".tmp";
    try {
        pt::write_ini(tmp, s.tree);
    } catch (const pt::ini_parser_error& e) {
        FSR_LOG(-1, "Cannot write settings file [%s]: %s", tmp.c_str(), e.what());
        unlink(tmp.c_str());
        setLastError(WQPI_ERR_WRITE_FAILED);
        return 0;
    }
    if (rename(tmp.c_str(), s.path.c_str()) != 0) {
        FSR_LOG(-1, "Cannot replace settings file [%s]: errno %d", s.path.c_str(), errno);
        unlink(tmp.c_str());
        setLastError(WQPI_ERR_WRITE_FAILED);
        return 0;
    }
    return 1;
}

bool WQPlatformInfo::delRegField(const char* section, const char* key)
{
    if (!section || !key)
        return false;
    SettingsStore& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    ensureLoaded(s);
    auto sec = s.tree.find(section);
    if (sec == s.tree.not_found())
        return false;
    auto item = sec->second.find(key);
    if (item == sec->second.not_found())
        return false;
    sec->second.erase(sec->second.to_iterator(item));
    if (!s.path.empty()) {
        try {
            pt::write_ini(s.path, s.tree);
        } catch (const pt::ini_parser_error& e) {
            FSR_LOG(-1, "Cannot write settings file [%s]: %s", s.path.c_str(), e.what());
            setLastError(WQPI_ERR_WRITE_FAILED);
            return false;
        }
    }
    return true;
}

// Accepts this client's own name, or a host name that resolves to it; other names fail with not
// found. focus_ keeps the name as given, not the resolved client name.
bool WQPlatformInfo::setFocus(const char* name)
{
    if (!name || !*name) {
        setLastError(WQPI_ERR_INVALID_ARGUMENT);
        return false;
    }
    std::string resolved;
    if (isThisClient(name) || (getClientNameFromHostName(name, resolved) && isThisClient(resolved.c_str()))) {
        focus_ = name;
        return true;
    }
    setLastError(WQPI_ERR_NOT_FOUND);
    return false;
}

bool WQPlatformInfo::getClientNameFromHostName(const char* host, std::string& out)
{
    if (!host || !*host) {
        setLastError(WQPI_ERR_INVALID_ARGUMENT);
        return false;
    }
    // An entry in [Hosts] wins over the matches below, so even this machine's own host name can be
    // mapped to another client. An empty entry is ignored.
    if (auto mapped = lookup("Hosts", host); mapped && !mapped->empty()) {
        out = *mapped;
        return true;
    }
    if (hostName() == host || strcmp(host, "localhost") == 0 || clientName() == host) {
        out = clientName();
        return true;
    }
    setLastError(WQPI_ERR_NOT_FOUND);
    return false;
}

std::string WQPlatformInfo::getPhysicalMachine()
{
    return clientName();
}

void WQPlatformInfo::ReloadForTests()
{
    SettingsStore& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    s.loaded = false;
    s.globalsLoaded = false;
    s.tree.clear();
    s.globals.clear();
    // Interned texts stay: callers may still hold pointers to them.
    ensureLoaded(s);
}

const char* WQPI_Focus::getFocusClientName(bool)
{
    return intern(clientName());
}

const char* WQPI_CommClient::getJobResultsDirectory(const char*)
{
    std::string dir = FsrJobResultsDir();
    if (dir.empty()) {
        setLastError(WQPI_ERR_NOT_FOUND);
        return nullptr;
    }
    return intern(dir);
}

bool WQPI_CommClient::isPlatformValid(const char*)
{
    return true;
}

bool WQPI_MediaAgent::isPlatformValid(const char*)
{
    bool on = false;
    WQPlatformInfo().getBoolean("Platform", "IsMediaAgent", on);
    return on;
}

const char* WQPI_ApplicationAgentBase::getAgentDirectory(const char* client)
{
    std::string dir = FsrPlatformSetting("AgentDir");
    if (dir.empty()) {
        // With no AgentDir the job results folder serves. If that is missing too, the call has
        // already set the last error.
        const char* results = WQPI_CommClient::getJobResultsDirectory(client);
        if (!results)
            return nullptr;
        dir = results;
    }
    return intern(dir);
}

int WQPI_ApplicationAgentBase::invalidApplicationAgentType(const char*)
{
    // Starts at 1 so that a missing or unreadable setting counts as installed; an explicit 0 makes
    // the type invalid, reported as 1.
    uint64_t installed = 1;
    WQPlatformInfo().getNumber("Platform", "FileSystemAgentInstalled", &installed);
    if (installed == 0) {
        setLastError(WQPI_ERR_NOT_FOUND);
        return 1;
    }
    return 0;
}

bool WQPI_FileSystemAgent::getRemoveBeforeOpen()
{
    bool on = false;
    WQPlatformInfo().getBoolean("FileSystemAgent", "RemoveBeforeOpen", on);
    return on;
}

int WQGlobalParam::getProperty(const char* name, std::string& value)
{
    auto v = globalParam(name);
    if (!v)
        return 0;
    value = *v;
    return 1;
}

// Returns 0 on success and 1 on failure, the reverse of getProperty. Type 33 looks for
// "UpdateRecoverySec_33" and then "UpdateRecoverySec"; a type-specific key that is present but
// empty stops the search and gives 1.
int WQGlobalParam::getUpdateRecoverySec(uint64_t appType, std::string& out, void*)
{
    std::string perType = "UpdateRecoverySec_" + std::to_string(appType);
    auto v = globalParam(perType.c_str());
    if (!v)
        v = globalParam("UpdateRecoverySec");
    if (!v || v->empty())
        return 1;
    out = *v;
    return 0;
}

// ---- client records ----

namespace {
// Every section "Client:<name>" with its name.
std::vector<std::pair<std::string, pt::ptree>> clientSections()
{
    // Copies are returned so that callers can loop over them with the lock released and call
    // getters that take it.
    std::vector<std::pair<std::string, pt::ptree>> out;
    SettingsStore& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    ensureLoaded(s);
    for (const auto& [name, section] : s.tree)
        if (name.rfind("Client:", 0) == 0)
            out.emplace_back(name, section);
    return out;
}

uint64_t thisClientId()
{
    uint64_t id = 1;
    WQPlatformInfo().getNumber("Platform", "ClientId", &id);
    return id;
}
}  // namespace

// This machine's own id is checked before the "Client:" sections, so its record is [Platform] even
// if such a section repeats the id. A section without a readable Id is passed over.
WQClient::WQClient(uint64_t clientId)
{
    if (clientId == thisClientId()) {
        known_ = true;
        section_ = "Platform";
        name_ = clientName();
        id_ = clientId;
        return;
    }
    for (const auto& [sectionName, section] : clientSections()) {
        auto id = parseNumber(section.get<std::string>("Id", ""));
        if (id && *id == clientId) {
            known_ = true;
            section_ = sectionName;
            name_ = sectionName.substr(strlen("Client:"));
            id_ = clientId;
            return;
        }
    }
    setLastError(WQPI_ERR_NOT_FOUND);
}

WQClient::WQClient(const char* nameOrGuid, int, int)
{
    std::string key = nameOrGuid ? nameOrGuid : "";
    if (key.empty()) {
        setLastError(WQPI_ERR_INVALID_ARGUMENT);
        return;
    }
    std::string ownGuid = FsrPlatformSetting("ClientGuid");
    if (key == clientName() || (!ownGuid.empty() && key == ownGuid)) {
        known_ = true;
        section_ = "Platform";
        name_ = clientName();
        id_ = thisClientId();
        return;
    }
    for (const auto& [sectionName, section] : clientSections()) {
        std::string name = sectionName.substr(strlen("Client:"));
        if (name == key || section.get<std::string>("Guid", "") == key) {
            known_ = true;
            section_ = sectionName;
            name_ = name;
            // A client without a readable Id is still known by name; the 0 stored here makes
            // getClientId fail.
            id_ = parseNumber(section.get<std::string>("Id", "")).value_or(0);
            return;
        }
    }
    setLastError(WQPI_ERR_NOT_FOUND);
}

// Returns 0 on success and -1 on failure, as the getters below do; WQPlatformInfo's getters use 1
// and 0 instead.
int WQClient::getClientId(uint64_t* out, void*) const
{
    if (!known_ || id_ == 0)
        return -1;
    if (out)
        *out = id_;
    return 0;
}

int WQClient::getShortName(std::string& out, void*) const
{
    if (!known_)
        return -1;
    std::string key = section_ == "Platform" ? "ClientShortName" : "ShortName";
    auto v = lookup(section_.c_str(), key.c_str());
    out = v && !v->empty() ? *v : name_;
    return 0;
}

int WQClient::getOperatingSystemId(int* out, void*) const
{
    if (!known_)
        return -1;
    uint64_t value = 0;
    if (!WQPlatformInfo().getNumber(section_.c_str(), "OperatingSystemId", &value))
        return -1;
    if (out)
        *out = static_cast<int>(value);
    return 0;
}

// A missing or unreadable flag is false and still a success; -1 is kept for an unknown client.
int WQClient::readFlag(const char* key, bool* out) const
{
    if (!known_)
        return -1;
    bool value = false;
    WQPlatformInfo().getBoolean(section_.c_str(), key, value);
    if (out)
        *out = value;
    return 0;
}

int WQClient::isNASClient(bool* out, void*) const
{
    return readFlag("NAS", out);
}
int WQClient::isPersonalWorkstationEnabled(bool* out, void*) const
{
    return readFlag("PersonalWorkstation", out);
}
int WQClient::isReferenceCopyClient(bool* out, void*) const
{
    return readFlag("ReferenceCopy", out);
}

int WQClient::getNetworkHostnameMangled(std::string& out, void*) const
{
    if (!known_)
        return -1;
    auto v = lookup(section_.c_str(), "NetworkHostname");
    if (v && !v->empty())
        out = *v;
    else
        out = section_ == "Platform" ? hostName() : name_;
    return 0;
}

int WQBackupSet::hasSingleInstanceSilo(bool& out, void*) const
{
    bool value = false;
    WQPlatformInfo().getBoolean(section_.c_str(), "SingleInstanceSilo", value);
    out = value;
    return 0;
}

ApplicationId::ApplicationId(uint64_t backupDomain, uint64_t applicationNumber)
{
    // Domain 2 and application 15 read the section "App:2:15".
    std::string section = "App:" + std::to_string(backupDomain) + ":" + std::to_string(applicationNumber);
    auto client = lookup(section.c_str(), "Client");
    client_ = std::make_unique<WQClient>(client && !client->empty() ? *client : clientName());
    // Starts at 1 so that an application without the setting gets a backup set; an explicit 0
    // means none is created.
    uint64_t hasSet = 1;
    WQPlatformInfo().getNumber(section.c_str(), "BackupSet", &hasSet);
    if (hasSet != 0)
        backupSet_ = std::make_unique<WQBackupSet>(section);
}

ApplicationTypeFS::ApplicationTypeFS(uint64_t clientId, int applicationType)
    : client_(clientId), applicationType_(applicationType)
{
}

int ApplicationTypeFS::getCeleraCIFSpath(std::string& out, void*) const
{
    (void)applicationType_;
    if (!client_.isKnown())
        return -1;
    std::string section = client_.getSection();
    auto v = lookup(section.c_str(), "CeleraCIFSPath");
    // A missing path is a success with an empty text; -1 means the client is unknown.
    out = v ? *v : "";
    return 0;
}

void InitLogWriterFromSettings()
{
    std::string path = FsrPlatformSetting("LogFile");
    uint64_t level = 0;
    WQPlatformInfo().getNumber("Platform", "LogLevel", &level);
    // The cast through int64_t undoes parseNumber's unsigned form, so a level of "-1" reaches the
    // writer as -1.
    auto writer = std::make_shared<FileLogWriter>(path, static_cast<int>(static_cast<int64_t>(level)));
    // Swaps the shared pointer atomically, so a thread that loads it atomically meanwhile gets
    // either the old writer or the new one.
    std::atomic_store(&g_ptrLogWriter, std::shared_ptr<CLogWriterInterface>(writer));
}
