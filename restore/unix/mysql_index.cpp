// MySQL restores bring the master-information and configuration files of the newest backup job
// from the index into a local directory and check that both can be read.
#include "restore/unix/mysql_index.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include "platform/log.h"
#include "platform/settings.h"
#include "platform/taskoptions.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/controller/not_available.h"
#include "restore/objects/unix_object.h"
#include "restore/unix/companion.h"
#include "restore/unix/restore_task.h"

namespace {
constexpr uint32_t kOptionLogRestoreType = 0x127c15c8;  // MYSQLRSTOPTION_LOG_RESTORE_TYPE
// Read only when the log restore type is not 0; a full restore gets its directory from the index
// service instead.
constexpr uint32_t kOptionLogIndexDir = 0x86f6b98;

FsrServiceSlot<FsrMySqlIndexService> serviceSlot;

// Lets a base method log and fail in one statement; -1 fits the "0 = answered" rule of the
// service.
int notAvailable()
{
    FsrLogNotAvailable("The MySQL index service");
    return -1;
}

// The job id a metadata file name carries: the name cut at its last ".info", then the part after
// its last "_"; 0 when that does not start with a digit.
std::string jobIdText(const std::string& name)
{
    // "wq_master_123.info" is cut to "wq_master_123" and then to "123". A name without an
    // underscore stays whole after the first cut.
    std::string cut = name;
    if (size_t info = cut.rfind(".info"); info != std::string::npos)
        cut.resize(info);
    if (size_t underscore = cut.rfind('_'); underscore != std::string::npos)
        cut = cut.substr(underscore + 1);
    // Only an empty part, as in "wq_master_.info", becomes "0" here. Text such as "abc" is
    // returned unchanged, and the digit test in keepNewestPair turns it into id 0.
    return cut.empty() ? "0" : cut;
}

// A file that is not there is no error, because keepNewestPair also tries names that may never
// have existed. Other failures are logged but not returned, so the clean-up goes on with the next
// file.
void removeFile(const std::string& path)
{
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        FSR_LOG(0, "Could not remove [%s]: errno %d", path.c_str(), errno);
}

// Reads the whole file to check it can be read; its contents (which can hold replication
// passwords) never go to the log. -1 with errno set when it cannot be opened.
long long readWhole(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "r");
    // Nothing runs between the failed fopen and the return, so errno still holds its reason for
    // the caller's log line.
    if (file == nullptr)
        return -1;
    long long size = 0;
    char line[2048];
    // Each call takes at most 2047 characters, so a line of 5000 adds 2047, 2047 and 906. An empty
    // file gives 0, which callers must not take for a failure; only a negative value is one.
    while (fgets(line, sizeof line, file) != nullptr)
        size += static_cast<long long>(strlen(line));
    fclose(file);
    return size;
}
}  // namespace

int FsrMySqlIndexService::getApplications(std::vector<std::string>&, uint64_t, uint64_t, uint64_t)
{
    return notAvailable();
}
// Fills the code and the text as well as answering false, since fullRestoreIndexDir logs both.
bool FsrMySqlIndexService::getBackupSet(const std::string&, uint64_t&, int& error, std::string& errorText)
{
    error = notAvailable();
    errorText = "the index service is not available";
    return false;
}
int FsrMySqlIndexService::getSubclientList(std::vector<uint64_t>&, std::vector<std::string>&, uint64_t)
{
    return notAvailable();
}
int FsrMySqlIndexService::isDefaultSubclient(uint64_t, bool&)
{
    return notAvailable();
}
int FsrMySqlIndexService::getSubclientDir(uint64_t, uint64_t, std::string&)
{
    return notAvailable();
}
int FsrMySqlIndexService::demangleHostName(const std::string&, std::string&)
{
    return notAvailable();
}
int FsrMySqlIndexService::getIndexFiles(const std::string&, uint64_t, uint64_t, int64_t, int, const std::string&,
                                        const std::vector<std::string>&)
{
    return notAvailable();
}

void FsrSetMySqlIndexServiceMaker(std::function<std::unique_ptr<FsrMySqlIndexService>()> maker)
{
    serviceSlot.set(std::move(maker));
}

// Each call asks the slot for a service that the caller then owns; the lambda supplies the base
// one, which fails every question.
std::unique_ptr<FsrMySqlIndexService> FsrMakeMySqlIndexService()
{
    return serviceSlot.make([] { return std::make_unique<FsrMySqlIndexService>(); });
}

namespace {
// The index directory of a full restore: the default subclient's directory of this client's
// MySQL instance. False (logged) on any failed lookup.
bool fullRestoreIndexDir(FsrMySqlIndexService& index, uint64_t domain, uint64_t destinationInstance, std::string& dir)
{
    // Each lookup needs the result of the one before: machine name, client id, applications,
    // backup set, subclients, and last the directory of the default subclient. The first failure
    // ends the chain.
    std::string client = WQPlatformInfo().getPhysicalMachine();
    if (client.empty()) {
        FSR_LOG(0, "Failed to get local client name.");
        return false;
    }
    uint64_t clientId = 0;
    if (WQClient(client.c_str(), 0, 0).getClientId(&clientId) != 0) {
        FSR_LOG(0, "Failed to client Id for local client [%s]", client.c_str());
        return false;
    }
    std::vector<std::string> apps;
    if (int rc = index.getApplications(apps, domain, clientId, destinationInstance); rc != 0) {
        FSR_LOG(0, "AppTypeId  lookup failed.errorcode [%d]", rc);
        return false;
    }
    // An answered but empty list also ends the lookup, as apps.front() below needs at least one
    // entry. Only that first application is used.
    if (apps.empty())
        return false;
    uint64_t backupSetId = 0;
    int error = 0;
    std::string errorText;
    if (!index.getBackupSet(apps.front(), backupSetId, error, errorText)) {
        FSR_LOG(0, "getBackupSet failed errCode [%d], error [%s]", error, errorText.c_str());
        return false;
    }
    std::vector<uint64_t> ids;
    std::vector<std::string> names;
    if (int rc = index.getSubclientList(ids, names, backupSetId); rc != 0) {
        FSR_LOG(0, "getSubclientList failed: retCode = [%d]", rc);
        return false;
    }
    dir.clear();
    for (uint64_t id : ids) {
        bool isDefault = false;
        // A subclient that cannot be checked ends the whole lookup instead of being skipped,
        // because it might have been the default one.
        if (index.isDefaultSubclient(id, isDefault) != 0) {
            FSR_LOG(0, "Failed to determine if this is the default subclient");
            return false;
        }
        if (!isDefault)
            continue;
        FSR_LOG(0, "default subclient Id = [%ld]", static_cast<long>(id));
        if (index.getSubclientDir(domain, id, dir) != 0) {
            FSR_LOG(0, "failed to GetSubclientDirAndFiles");
            return false;
        }
        // The first default subclient decides; later ids are not asked about.
        break;
    }
    FSR_LOG(0, "defult subclientDir = [%s]", dir.c_str());
    return true;
}

// Keeps only the newest job's pair of files in `dir`; false (logged) when it cannot be listed.
bool keepNewestPair(const std::string& dir, uint64_t& newest)
{
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr) {
        FSR_LOG(0, "opendir (%s) failed:%d", dir.c_str(), errno);
        return false;
    }
    // With newest at 0 and files of jobs 5, 9 and 7 read in that order, 5 becomes the newest, 9
    // replaces it and the pair of 5 is removed, then 7 is removed with its partner. The order in
    // which readdir lists them does not matter for this result.
    while (struct dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        // Only the master files drive the loop; the name of the .cnf partner is built from the job
        // id. A wq_my_ file without a master file is therefore not touched.
        if (name == "." || name == ".." || name.find("wq_master_") == std::string::npos)
            continue;
        const std::string idText = jobIdText(name);
        // strtoull would also accept leading blanks or a sign, so the first character must be a
        // digit. Anything else becomes id 0, which matches neither branch below and leaves the
        // file alone.
        const uint64_t id = (idText[0] >= '0' && idText[0] <= '9') ? strtoull(idText.c_str(), nullptr, 10) : 0;
        FSR_LOG(0, "LatestJobID = %lu, currJobId = %lu", static_cast<unsigned long>(newest),
                static_cast<unsigned long>(id));
        if (id > newest) {
            const std::string old = std::to_string(static_cast<long long>(newest));
            removeFile(dir + "/wq_master_" + old + ".info");
            removeFile(dir + "/wq_my_" + old + ".cnf");
            newest = id;
        } else if (id != 0) {
            removeFile(dir + "/" + name);
            removeFile(dir + "/wq_my_" + idText + ".cnf");
        }
    }
    closedir(listing);
    return true;
}
}  // namespace

// Takes the time, instance and log type from the restore task, settles the directory, has the
// index write its files there, thins them out and opens what is left. Returns 0 only when both the
// master and the configuration file could be opened, otherwise -1. With the base index service it
// fails: a full restore at getApplications, a log restore at getIndexFiles at the latest.
int FclRestore::FetchMySqlIndexMetadata(bool snapBrowse)
{
    std::shared_ptr<EvRstTask> task = FsrRestoreTaskOrLog(unixCompanion, getJobID());
    if (!task)
        return -1;
    int64_t pointInTime = 0;
    if (task->getToTime(pointInTime) != 0) {
        FSR_LOG(0, "rstTask.getToTime failed");
        return -1;
    }
    uint64_t destinationInstance = 0;
    if (task->getDestinationInstanceId(destinationInstance) != 0) {
        FSR_LOG(0, "Failed to get destinationInstanecId value, rstTask.getDestinationInstanceId");
        return -1;
    }
    int64_t logRestoreType = 0;
    if (task->getOptionInt(kOptionLogRestoreType, logRestoreType) != 0) {
        FSR_LOG(0, "MySQL, MYSQLRSTOPTION_LOG_RESTORE_TYPE value from restore task could not be retrieved");
        return -1;
    }

    // Missing init data does not stop the fetch; the domain and the application number are then 0.
    const FSRInitData* init = getInitData();
    const uint64_t domain = init ? init->backupDomainNumber : 0;
    const uint64_t appNumber = init ? init->appNumber : 0;
    std::unique_ptr<FsrMySqlIndexService> index = FsrMakeMySqlIndexService();
    std::string dir;
    // Type 0 is a full restore, whose directory has to be looked up; for any other type the task
    // must name it.
    if (logRestoreType == 0) {
        if (!fullRestoreIndexDir(*index, domain, destinationInstance, dir))
            return -1;
    } else if (task->getOptionString(kOptionLogIndexDir, dir) != 0) {
        FSR_LOG(0, "MySQL, MYSQLRSTOPTION_LOG_RESTORE_TYPE value from restore task could not be retrieved");
        return -1;
    }

    FSR_LOG(0, "Browsing MySQL SNAP index with [%ld] timestamp for subclient [%lu]", static_cast<long>(pointInTime),
            static_cast<unsigned long>(appNumber));
    FSR_LOG(0, "WQPI_Focus::getFocusClientName() = %s",
            clientName != nullptr ? clientName : WQPI_Focus::getFocusClientName(true));
    FSR_LOG(0, "m_maHostName= %s", m_maHostName.c_str());

    std::string plainHost;
    if (unixCompanion) {
        WQClient mediaAgent(m_maHostName.c_str(), 0, 0);
        // The name is demangled only if the first call delivered one. A failure of either call
        // does not end the fetch; the companion then keeps its former m_maHostName.
        if (mediaAgent.getNetworkHostnameMangled(unixCompanion->m_maNetworkHostNameMangled) == 0 &&
            index->demangleHostName(unixCompanion->m_maNetworkHostNameMangled, plainHost) == 0)
            unixCompanion->m_maHostName = plainHost;
    }

    // Success is 1 here, not 0 as with the index calls. The directory has to be in place before
    // getIndexFiles writes into it.
    if (StaticUtils::createDirsIteratively(dir.data()) != 1) {
        FSR_LOG(0, "could not create [%s] dir", dir.c_str());
        return -1;
    }
    const std::vector<std::string> patterns = {std::string("wq_master_*") + ".info", "wq_my_*"};
    FSR_LOG(0, "Querying file [%s]", patterns[0].c_str());
    // A to-time of 0 means no limit was given, so the index is asked for its state as of now.
    if (pointInTime == 0)
        pointInTime = static_cast<int64_t>(time(nullptr));
    const bool blockLevelLive = unixCompanion && unixCompanion->IsFsBlockLevelLiveRestore();
    // The kind is 2 only for a snapshot browse that is not a block-level live restore; snapBrowse
    // with blockLevelLive gives 0, and so does any call without snapBrowse.
    const int indexKind = snapBrowse && !blockLevelLive ? 2 : 0;
    FSR_LOG(0, "%s:%lu:%lu:%ld:%lld:%d:%s", plainHost.c_str(), static_cast<unsigned long>(domain),
            static_cast<unsigned long>(appNumber), static_cast<long>(pointInTime), 0LL, indexKind, dir.c_str());
    if (index->getIndexFiles(plainHost, domain, appNumber, pointInTime, indexKind, dir, patterns) != 0) {
        FSR_LOG(0, "Failed to fetch optional Files from index");
        return -1;
    }

    // The newest job id is carried from call to call in the companion; without one each call
    // starts at 0.
    uint64_t newest = unixCompanion ? unixCompanion->m_newestMySqlIndexJobId : 0;
    const bool listed = keepNewestPair(dir, newest);
    // Stored before `listed` is tested, which does no harm: when the directory cannot be opened,
    // keepNewestPair leaves newest as it was.
    if (unixCompanion)
        unixCompanion->m_newestMySqlIndexJobId = newest;
    if (!listed)
        return -1;

    // Job 1234 gives wq_master_1234.info and wq_my_1234.cnf. If no job was found the id is empty,
    // the name becomes wq_master_.info, and the fetch fails below unless such a file exists.
    const std::string id = newest != 0 ? std::to_string(newest) : "";
    const std::string master = dir + "/wq_master_" + id + ".info";
    const std::string config = dir + "/wq_my_" + id + ".cnf";
    const long long masterSize = readWhole(master);
    // The log line reads the errno left by readWhole, so put no other call between the two.
    if (masterSize < 0) {
        FSR_LOG(0, "opening [%s] file got error:%d", master.c_str(), errno);
        return -1;
    }
    const long long configSize = readWhole(config);
    if (configSize < 0) {
        FSR_LOG(0, "opening [%s] file got error:%d", config.c_str(), errno);
        return -1;
    }
    FSR_LOG(0, "**** masterInfo = [%lld bytes]", masterSize);
    FSR_LOG(0, "**** cnfInfo = [%lld bytes]", configSize);
    return 0;
}
