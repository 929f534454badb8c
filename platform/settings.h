// Registry-style settings and client facts, read from one INI file.
//
// The file is named by the environment variable FSR_SETTINGS (see docs/settings.md for every key).
// It is read once, on first use, and kept for the life of the process; tests point FSR_SETTINGS at
// a new file and call WQPlatformInfo::ReloadForTests(). A missing file or key means "not found":
// the caller keeps its default. All functions here may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

// The last failure of a settings or client-facts call on this thread (0 = none).
class WQPI_PlatformBase {
public:
    static unsigned long getLastError();
    static void setLastError(unsigned long value);
};

// Error values stored in getLastError().
constexpr unsigned long WQPI_ERR_NOT_FOUND = 0x2;      // key, client or directory not configured
constexpr unsigned long WQPI_ERR_WRITE_FAILED = 0x1d;  // the settings file could not be written
constexpr unsigned long WQPI_ERR_INVALID_ARGUMENT = 0x57;

class WQPlatformInfo : public WQPI_PlatformBase {
public:
    WQPlatformInfo() = default;

    // Non-zero when the key exists and holds a number (decimal, or hex with 0x); `out` untouched
    // otherwise.
    int getNumber(const char* section, const char* key, uint64_t* out);
    int getNumber(const char* section, const char* key, unsigned long long* out);
    // Reads the 64-bit number and stores it cut to 32 bits.
    int getNumber(const char* section, const char* key, unsigned int* out);
    int getNumber(const char* section, const char* key, uint64_t& out) { return getNumber(section, key, &out); }
    int getNumber(const char* section, const char* key, unsigned int& out) { return getNumber(section, key, &out); }

    // Non-zero when the key exists (its text may be empty).
    int getString(const char* section, const char* key, std::string& out);
    // Copies at most size-1 bytes and terminates; `buffer` untouched when the key is missing.
    int getString(const char* section, const char* key, char* buffer, size_t size);

    // Writes the flag (false when missing): 1/y/yes/true/on count as true. Non-zero when found.
    int getBoolean(const char* section, const char* key, bool* out);
    int getBoolean(const char* section, const char* key, bool& out) { return getBoolean(section, key, &out); }

    // Stores the value in memory and in the settings file (when one is named). Non-zero when written.
    int setString(const char* section, const char* key, const char* value, int flags = 3);
    // Removes one key; true when it existed and was removed.
    bool delRegField(const char* section, const char* key);

    // Selects the client whose settings are read. Only this client is configured, so the focus must
    // be this client's name or a host name that maps to it. True on success.
    bool setFocus(const char* name);
    const std::string& getFocus() const { return focus_; }

    // The client name of a host name: section "Hosts", key = host name; this client's own host name
    // gives this client's name. True and `out` set when found.
    bool getClientNameFromHostName(const char* hostName, std::string& out);
    // This machine's client name, empty on failure.
    std::string getPhysicalMachine();

    // Rereads FSR_SETTINGS and clears every cached value (tests only; not safe while a job runs).
    static void ReloadForTests();

private:
    std::string focus_;
};

// This client's name ("Platform"/"ClientName", default the host name). Texts returned as const
// char* by these classes live for the life of the process.
class WQPI_Focus : public WQPI_PlatformBase {
public:
    static const char* getFocusClientName(bool physical = true);
};

// The client's communications facts.
class WQPI_CommClient : public WQPI_PlatformBase {
public:
    // The base job-results directory ("Platform"/"JobResultsDir"), null when none is configured.
    static const char* getJobResultsDirectory(const char* client);
    // Whether the client has a valid communications-client platform (always, for this client).
    static bool isPlatformValid(const char* client);
};

class WQPI_MediaAgent : public WQPI_PlatformBase {
public:
    // Whether the client is also a media agent ("Platform"/"IsMediaAgent", default false).
    static bool isPlatformValid(const char* client);
};

class WQPI_ApplicationAgentBase : public WQPI_PlatformBase {
public:
    // The file-system agent's directory ("Platform"/"AgentDir", default JobResultsDir); null = failure.
    static const char* getAgentDirectory(const char* client);
    // 0 when the file-system agent is installed for the client (known client; "Platform"/
    // "FileSystemAgentInstalled" not 0).
    static int invalidApplicationAgentType(const char* client);
};

class WQPI_FileSystemAgent : public WQPI_PlatformBase {
public:
    // "FileSystemAgent"/"RemoveBeforeOpen", default false.
    static bool getRemoveBeforeOpen();
};

// Global parameters of the backup domain: section "GlobalParams" of the settings file, or of the
// file that "Platform"/"GlobalParamsFile" names (which wins when both hold a key).
class WQGlobalParam {
public:
    // Non-zero when found.
    static int getProperty(const char* name, std::string& value);
    // 0 when found: key "UpdateRecoverySec_<appType>", else "UpdateRecoverySec"; `out` holds seconds.
    static int getUpdateRecoverySec(uint64_t appType, std::string& out, void* reserved = nullptr);
};

// A client record: this client, or a section "Client:<name>" (keys Id, ShortName, Guid,
// OperatingSystemId, NAS, PersonalWorkstation, ReferenceCopy, NetworkHostname). Each getter
// returns 0 on success and leaves `out` as it was otherwise.
class WQClient : public WQPI_PlatformBase {
public:
    explicit WQClient(uint64_t clientId);
    explicit WQClient(const char* nameOrGuid, int flag = 0, int reserved = 0);
    explicit WQClient(const std::string& nameOrGuid, int flag = 0, int reserved = 0)
        : WQClient(nameOrGuid.c_str(), flag, reserved)
    {
    }

    bool isKnown() const { return known_; }
    // The settings section of the record ("Platform" for this client).
    const std::string& getSection() const { return section_; }
    int getClientId(uint64_t* out, void* reserved = nullptr) const;
    int getClientId(uint64_t& out, void* reserved = nullptr) const { return getClientId(&out, reserved); }
    int getShortName(std::string& out, void* reserved = nullptr) const;
    int getOperatingSystemId(int* out, void* reserved = nullptr) const;
    int getOperatingSystemId(int& out, void* reserved = nullptr) const { return getOperatingSystemId(&out, reserved); }
    int isNASClient(bool* out, void* reserved = nullptr) const;
    int isNASClient(bool& out, void* reserved = nullptr) const { return isNASClient(&out, reserved); }
    int isPersonalWorkstationEnabled(bool* out, void* reserved = nullptr) const;
    int isPersonalWorkstationEnabled(bool& out, void* reserved = nullptr) const
    {
        return isPersonalWorkstationEnabled(&out, reserved);
    }
    int isReferenceCopyClient(bool* out, void* reserved = nullptr) const;
    int isReferenceCopyClient(bool& out, void* reserved = nullptr) const
    {
        return isReferenceCopyClient(&out, reserved);
    }
    int getNetworkHostnameMangled(std::string& out, void* reserved = nullptr) const;

private:
    int readFlag(const char* key, bool* out) const;
    bool known_ = false;
    std::string section_;  // "Platform" for this client, else "Client:<name>"
    std::string name_;
    uint64_t id_ = 0;
};

// The backup set of an application (section "App:<domain>:<application number>").
class WQBackupSet {
public:
    explicit WQBackupSet(const std::string& section) : section_(section) {}
    // 0 = answered: key "SingleInstanceSilo" (default false).
    int hasSingleInstanceSilo(bool& out, void* reserved = nullptr) const;

private:
    std::string section_;
};

// An application of the backup domain: its client (key "Client", default this client) and its
// backup set (key "BackupSet", default present; 0 = none).
class ApplicationId {
public:
    ApplicationId(uint64_t backupDomain, uint64_t applicationNumber);
    const WQClient& getClient() const { return *client_; }
    const WQBackupSet* getBackupSet() const { return backupSet_.get(); }

private:
    std::unique_ptr<WQClient> client_;
    std::unique_ptr<WQBackupSet> backupSet_;
};

// An application type installed on a client.
class ApplicationTypeFS {
public:
    ApplicationTypeFS(uint64_t clientId, int applicationType);
    // 0 = answered: the client record's key "CeleraCIFSPath" (default empty).
    int getCeleraCIFSpath(std::string& out, void* reserved = nullptr) const;

private:
    WQClient client_;
    int applicationType_;
};

// Replaces g_ptrLogWriter with a FileLogWriter for "Platform"/"LogFile" (empty or missing = standard
// error) at level "Platform"/"LogLevel" (default 0).
void InitLogWriterFromSettings();

// Helpers for the other platform services: one text of "Platform" (empty when missing).
std::string FsrPlatformSetting(const char* key, const std::string& fallback = "");
// The job-results directory of this client, empty when none.
std::string FsrJobResultsDir();
