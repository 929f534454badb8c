// The index service a MySQL restore asks for the metadata files its backup stored: which MySQL
// instances a client has, their subclients, and the files themselves. The service belongs to the
// index of the backup product; this host has none, so the base answers "not available" to every
// question, and a job that needs it fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class FsrMySqlIndexService {
public:
    virtual ~FsrMySqlIndexService() = default;
    // The MySQL applications of a client for a backup domain and destination instance; 0 = answered.
    virtual int getApplications(std::vector<std::string>& apps, uint64_t backupDomain, uint64_t clientId,
                                uint64_t destinationInstanceId);
    // The backup set of an application; false with an error code and text when it has none.
    virtual bool getBackupSet(const std::string& app, uint64_t& backupSetId, int& error, std::string& errorText);
    // The subclients of a backup set; 0 = answered.
    virtual int getSubclientList(std::vector<uint64_t>& ids, std::vector<std::string>& names, uint64_t backupSetId);
    // 0 = answered.
    virtual int isDefaultSubclient(uint64_t subclientId, bool& isDefault);
    // The subclient's directory; 0 = answered, -1 = failure.
    virtual int getSubclientDir(uint64_t backupDomain, uint64_t subclientId, std::string& dir);
    // The plain host name of a mangled network host name; 0 = answered.
    virtual int demangleHostName(const std::string& mangled, std::string& plain);
    // Writes the index's files matching `patterns` into `directory`; 0 = written.
    virtual int getIndexFiles(const std::string& hostName, uint64_t backupDomain, uint64_t appNumber,
                              int64_t pointInTime, int indexKind, const std::string& directory,
                              const std::vector<std::string>& patterns);
};

// Tests put their own service in place; an empty function restores the base one.
void FsrSetMySqlIndexServiceMaker(std::function<std::unique_ptr<FsrMySqlIndexService>()> maker);
std::unique_ptr<FsrMySqlIndexService> FsrMakeMySqlIndexService();
