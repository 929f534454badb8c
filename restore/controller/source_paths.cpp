// The job's source paths (FSR_MSG_SRC_PATH): stored one by one into the array the parameters made;
// the last one sorts the array and builds the job's restore-object factory. Also the snapshot
// source paths, which only go on to the Restore Head.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "platform/error_codes.h"
#include "platform/events.h"
#include "platform/jobcontrol.h"
#include "platform/log.h"
#include "platform/network.h"
#include "platform/shares.h"
#include "restore/controller/app_types.h"
#include "restore/controller/exception.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/controller/statistics.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/objects/inode_table.h"
#include "restore/unix/companion.h"
#include "restore/unix/sync_path_mapper.h"

namespace {

constexpr size_t kMaxUnixPath = 1024;

// The host process of virtual-server restores may offer its own factory.
using HostFactoryEntry = FsRestoreObjectsFactory* (*)(FSRSrcPath* paths, int count, char* destDir, u_long options,
                                                      std::map<u_long, std::string>& destMap, int reserved);

// Heap copy with 20 spare bytes: later path rewrites may grow an entry in place.
char* myStrdup(const char* text)
{
    const size_t length = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(length + 20));
    if (!copy) {
        FSR_LOG(-1, "not enough memory for %d bytes", static_cast<int>(length));
        return nullptr;
    }
    std::memcpy(copy, text, length + 1);
    return copy;
}

// A Windows source path in Unix form: a leading '/' and '/' for every '\'.
bool windowsPathToUnix(const char* path, std::string& out, uint64_t options)
{
    if (options & RESTORE_OPT_SYNTHETIC_FULL) {
        out = path;
        return true;
    }
    std::string converted;
    if (*path != '/' && *path != '\\')
        converted = "/";
    converted += path;
    for (char& c : converted)
        if (c == '\\')
            c = '/';
    if (converted.size() > kMaxUnixPath) {
        FSR_LOG(0, "path too long at %d bytes", static_cast<int>(std::strlen(path)));
        out = path;
        return false;
    }
    out = converted;
    return true;
}

// Next '/'-separated segment of `*cursor`; empty segments between repeated '/' are skipped,
// except a first one (a path that began with "//").
bool nextSegment(const char*& cursor, std::string& segment)
{
    if (!*cursor)
        return false;
    const char* end = std::strchr(cursor, '/');
    if (!end)
        end = cursor + std::strlen(cursor);
    segment.assign(cursor, end);
    cursor = end;
    while (*cursor == '/')
        ++cursor;
    return true;
}

// Segment-wise order of source paths. Unlike the prefix-matching comparator of the factory's
// search, this is a strict weak order (a path sorts before the paths below it), which qsort
// needs; both agree on every pair where neither path is a segment prefix of the other. Entries
// without a path sort last.
template <int (*Compare)(const char*, const char*)>
int sourcePathOrder(const void* a, const void* b)
{
    const char* left = static_cast<const FSRSrcPath*>(a)->path;
    const char* right = static_cast<const FSRSrcPath*>(b)->path;
    if (!left || !right)
        return (left ? 0 : 1) - (right ? 0 : 1);
    if (*left == '/')
        ++left;
    if (*right == '/')
        ++right;
    std::string l, r;
    for (;;) {
        const bool hasLeft = nextSegment(left, l);
        const bool hasRight = nextSegment(right, r);
        if (!hasLeft || !hasRight)
            return (hasLeft ? 1 : 0) - (hasRight ? 1 : 0);
        if (int diff = Compare(l.c_str(), r.c_str()))
            return diff < 0 ? -1 : 1;
    }
}

void setReason(FclRestore& c, const char* text)
{
    std::snprintf(c.failureReason, sizeof c.failureReason, "%s", text);
}

void reportPendingCause(FclRestore& c, uint32_t code)
{
    if (c.jobClientReady && c.jobClient)
        c.jobClient->setPendingCause(code);
}

// Source-path input the array cannot hold ends the job with a clear reason.
bool refuseSourcePath(FclRestore& c, const char* why)
{
    FSR_LOG(-1, "Invalid source path message: %s", why);
    setReason(c, "Restore: Wrong parameters for the job. Invalid source path received.");
    c.terminateOnFatalError();
    c.jobFailed = 1;
    return false;
}

// A deep copy for a new factory, taken before the old factory frees the array it owns.
FSRSrcPath* cloneSourcePaths(const FSRSrcPath* paths, uint64_t count)
{
    FSRSrcPath* copy = new (std::nothrow) FSRSrcPath[count];
    if (!copy)
        return nullptr;
    for (uint64_t i = 0; i < count; ++i) {
        copy[i].index = paths[i].index;
        copy[i].stripLevel = paths[i].stripLevel;
        copy[i].path = paths[i].path ? myStrdup(paths[i].path) : nullptr;
    }
    return copy;
}

// Cache-database restores are recognised by their moniker.
void noteCacheDbRestore(FclRestoreUNIX* companion, const char* path)
{
    if (!companion || companion->IsCacheDBRestore())
        return;
    if (std::strcmp(path, "/%CACHEDB%") == 0) {
        companion->m_bCacheDBRestore = true;
        FSR_LOG(0, "srcPath matches Cache DB Moniker, this IS FULL Cache DB Restore");
    } else if (strncasecmp(path, "/%CACHEDB%/", 11) == 0) {
        companion->m_bCacheDBRestore = true;
        FSR_LOG(0, "Found CACHEDB MONIKER in srcPath, this IS PARTIAL Cache DB Restore");
    }
}

// Database restores of a multiplexed backup keep every path.
void keepMultiplexedDatabasePath(FclRestoreUNIX* companion, const char* path)
{
    if (companion && companion->isDBRestoreFromMultiplexedBackup())
        companion->getDBPathRestoreList().push_back(path);
}

// The path as it is stored: a Windows path in Unix form, except for synchronising restores,
// whose mapper gives it.
std::string workingPath(FclRestore& c, const char* path)
{
    std::string working = path;
    const bool syncRestore = c.unixCompanion && c.unixCompanion->IsSyncRestore();
    if (syncRestore && c.unixCompanion->GetSyncPathMapper())
        working = c.unixCompanion->GetSyncPathMapper()->InitSrcPath(path);
    if (!syncRestore && path[0] != '/')
        windowsPathToUnix(path, working, c.setParams->restoreOptions);
    return working;
}

// Laptop-drive sync restores talk to their proxy.
bool connectLanyxSyncProxy(FclRestoreUNIX* companion, const std::string& working)
{
    if (!companion || !companion->IsLanyxSyncRestore())
        return true;
    CYvError error = companion->ConnectLanyxSyncProxyApiConnection(working);
    if (error.IsError()) {
        FSR_LOG(-1, "%s", error.AsString(2).c_str());
        return false;
    }
    return true;
}

// Laptop restores, and out-of-place restores to a personal workstation, give the restored
// items the owner of the destination.
void takeOwnerFromDestination(FclRestore& c)
{
    FclRestoreUNIX* companion = c.unixCompanion;
    if (!companion || !c.setParams->destDir)
        return;
    const bool toPersonalWorkstation =
        c.runningOnPersonalWorkstation && (c.setParams->restoreOptions & RESTORE_OPT_OUT_OF_PLACE) &&
        !companion->IsLanyxRestore() && !companion->IsSyncRestore() && !companion->IsLanyxSyncRestore();
    if (!companion->IsLanyxRestore() && !toPersonalWorkstation)
        return;
    uint64_t uid = 0;
    uint64_t gid = 0;
    c.PickUIDGIDFromDestDir(c.setParams->destDir, uid, gid);
    companion->m_destOwnerUid = uid;
    companion->m_destOwnerGid = gid;
}

// Stores the entry of `msg`; an index sent twice keeps the later path. False when there is no
// memory for the path.
bool storeSourcePath(FclRestore& c, FSRSrcPath& msg, const std::string& working)
{
    FSRSrcPath& entry = c.srcPaths[msg.index];
    std::free(entry.path);
    std::string stored = working;
    if (c.unixCompanion && c.unixCompanion->IsRefCopyRestore()) {
        msg.stripLevel = 0;  // reference copies keep whole paths
        (void)c.unixCompanion->GetRefCopyPath(working.c_str(), stored);
    }
    entry.path = myStrdup(stored.c_str());
    entry.stripLevel = msg.stripLevel;
    if (!entry.path)
        return false;

    // Silo media paths use '/'.
    if (c.siloJob && std::strstr(entry.path, "\\WQ_SIDB\\")) {
        for (char* p = entry.path; *p; ++p)
            if (*p == '\\')
                *p = '/';
        FSR_LOG(0, "Converted [%s] to [%s]", msg.path, entry.path);
    }
    // PostgreSQL paths carry one more level.
    if (c.getAppType() == kAppTypePostgreSql) {
        FSR_LOG(0, "PostGres src path index %d | path %s", static_cast<int>(msg.index), entry.path);
        entry.stripLevel = msg.stripLevel + 1;
    }
    entry.index = msg.index;
    FSR_LOG(0, "Strip Level = %lu Source Path = %s", static_cast<unsigned long>(msg.stripLevel), entry.path);
    return true;
}

bool allSourcePathsArrived(const FclRestore& c)
{
    for (uint64_t i = 0; i < c.setParams->numSrcPaths; ++i)
        if (!c.srcPaths[i].path)
            return false;
    return true;
}

// A factory made by an earlier last path owns the array: the new one gets a copy.
void letGoOfEarlierFactory(FclRestore& c)
{
    if (!c.factory)
        return;
    if (c.factory->getSrcPaths() == c.srcPaths)
        c.srcPaths = cloneSourcePaths(c.srcPaths, c.setParams->numSrcPaths);
    delete c.factory;
    c.factory = nullptr;
}

// The factory the host process of a virtual-server restore offers. False when the host has no
// entry for one.
bool takeHostFactory(FclRestore& c, int count)
{
    std::qsort(c.srcPaths, c.setParams->numSrcPaths, sizeof(FSRSrcPath), sourcePathOrder<std::strcmp>);
    ::dlerror();
    void* symbol = ::dlsym(RTLD_DEFAULT, "getVSRSTFactory");
    if (!symbol) {
        const char* text = ::dlerror();
        FSR_LOG(-1, "Could not locate symbol getVSRSTFactory [%s]", text ? text : "");
        return false;
    }
    FsRestoreObjectsFactory* offered = reinterpret_cast<HostFactoryEntry>(symbol)(
        c.srcPaths, count, c.setParams->destDir, c.setParams->restoreOptions, c.destinationMap, 0);
    // The controller drives the Unix factory's interface; another kind cannot serve it.
    c.factory = dynamic_cast<FsRestoreUnixObjectsFactory*>(offered);
    if (offered && !c.factory) {
        // Deleting the offered factory frees the array it took over.
        if (offered->getSrcPaths() == c.srcPaths)
            c.srcPaths = nullptr;
        delete offered;
    }
    return true;
}

// False when a mapped restore finds no map: the job has nothing to restore.
bool makeUnixFactory(FclRestore& c, int count, bool autoScale)
{
    if (!autoScale)
        std::qsort(c.srcPaths, c.setParams->numSrcPaths, sizeof(FSRSrcPath), sourcePathOrder<std::strcmp>);
    c.factory = new (std::nothrow) FsRestoreUnixObjectsFactory(c.jobResultsDir, c.srcPaths, count, c.setParams->destDir,
                                                               c.setParams->restoreOptions, &c);
    if (!c.factory)
        return true;
    const int64_t jobId = c.getJobID();
    if (c.factory->InitializeForMappedRestores(jobId, c.destinationMap) != 0) {
        FSR_LOG(-1,
                "Error in initializing the mapping file restore. No mapping file found and users "
                "choice allows only map based restore. Nothing to restore.");
        setReason(c, "Restore: Nothing to restore in a mapping file restore - map file not found.");
        reportPendingCause(c, FCL_ERR_NOTHING_MAPPED);
        c.terminateOnFatalError();
        return false;
    }
    c.factory->InitializeJobOptions(jobId);
    return true;
}

void reportFactoryException(FclRestore& c, const ClExceptError& error)
{
    if (c.event)
        c.event->CriticalEvent(static_cast<uint32_t>(error.getErrCode()), 0, 0);
    FSR_LOG(-1, "Exception error in FsRestoreUnixObjectsFactory constructo, Error code = [%lx], subcode = [%lx]",
            static_cast<unsigned long>(static_cast<uint32_t>(error.getErrCode())),
            static_cast<unsigned long>(static_cast<uint32_t>(error.getErrSubcode())));
    setReason(c,
              "Restore: an exception occurred in FsRestoreUnixObjectsFactory constructor. Please contact "
              "Tessaly support.");
    reportPendingCause(c, FCL_ERR_FACTORY_EXCEPTION);
}

enum class FactoryResult {
    Made,
    HostHasNone,  // logged; the job goes on without a factory
    Failed,       // reported
};

// The job's factory, made from the complete source-path array.
FactoryResult makeFactory(FclRestore& c)
{
    FclRestoreUNIX* companion = c.unixCompanion;
    const int count = static_cast<int>(c.setParams->numSrcPaths);
    try {
        const bool autoScale = companion && companion->IsAutoScaleIndexRestore();
        if (!autoScale)
            c.sortPathnames(c.srcPaths);
        letGoOfEarlierFactory(c);
        if (c.srcPaths && companion && companion->m_bVSRestoreFactory && c.getAppType() == kAppTypeVirtualServer) {
            if (!takeHostFactory(c, count))
                return FactoryResult::HostHasNone;
        } else if (c.srcPaths) {
            if (!makeUnixFactory(c, count, autoScale))
                return FactoryResult::Failed;
        }
    } catch (const ClExceptError& error) {
        reportFactoryException(c, error);
        return FactoryResult::Failed;
    }
    if (!c.factory) {
        if (c.event)
            c.event->CriticalEvent(FCL_ERR_NO_MEMORY_JOB, 0, 0);
        FSR_LOG(-1, "Could not alloc memory for FsRestoreUnixObjectsFactory object");
        setReason(c, "Restore: Insufficient memory for process execution.");
        reportPendingCause(c, FCL_ERR_NO_MEMORY_JOB);
        return FactoryResult::Failed;
    }
    return FactoryResult::Made;
}

// Source shares are mounted once the factory knows the paths.
bool mountSourceShares(FclRestore& c)
{
    FclRestoreUNIX* companion = c.unixCompanion;
    if (!companion)
        return true;
    CYvError error = companion->MountShares(c.srcPaths, c.setParams->numSrcPaths, nullptr, c.jobClient);
    if (!error.IsError())
        return true;
    const std::string text = std::string(" [") + (companion->ShouldAutoMountShare() ? "Source" : "Destination") +
                             "] [" + error.AsString(2) + "]";
    FSR_LOG(-1, "%s", text.c_str());
    if (c.jobClient) {
        *c.jobClient << text;
        c.jobClient->setPendingCauseAndEvent(FCL_ERR_AUTOMOUNT, 9);
    }
    c.terminateOnFatalError();
    c.jobFailed = 1;
    return false;
}
}  // namespace

void FclRestore::sortPathnames(FSRSrcPath* paths)
{
    caseSensitive = true;
    if (paths && setParams && setParams->numSrcPaths > 1)
        std::qsort(paths, setParams->numSrcPaths, sizeof(FSRSrcPath), sourcePathOrder<std::strcmp>);
}

void FclRestore::sortPathnamesCase(FSRSrcPath* paths)
{
    caseSensitive = false;
    if (paths && setParams && setParams->numSrcPaths > 1)
        std::qsort(paths, setParams->numSrcPaths, sizeof(FSRSrcPath), sourcePathOrder<strcasecmp>);
}

std::string FclRestore::parseUserName(char* user, std::string& domain, std::string& name)
{
    char* slash = user ? std::strrchr(user, '\\') : nullptr;
    if (!slash) {
        domain = ".";
        name = user ? user : "";
        return name;
    }
    *slash = '\0';
    domain = user;
    name = slash + 1;
    return name;
}

bool FclRestore::OnMsgSrcPath(FSRSrcPath* msg)
{
    if (!msg)
        return false;
    // The array has a slot for each index below the count of the parameters, and no other.
    if (!srcPaths || !setParams || msg->index >= setParams->numSrcPaths)
        return refuseSourcePath(*this, "index outside the job's source paths");
    if (!msg->path)
        return refuseSourcePath(*this, "no path");

    noteCacheDbRestore(unixCompanion, msg->path);
    keepMultiplexedDatabasePath(unixCompanion, msg->path);
    const std::string working = workingPath(*this, msg->path);
    if (!connectLanyxSyncProxy(unixCompanion, working))
        return false;
    takeOwnerFromDestination(*this);
    if (!storeSourcePath(*this, *msg, working))
        return refuseSourcePath(*this, "no memory for the path");

    // The last path builds the factory.
    if (msg->index != setParams->numSrcPaths - 1)
        return true;
    if (!allSourcePathsArrived(*this))
        return refuseSourcePath(*this, "the last source path arrived before the others");
    switch (makeFactory(*this)) {
    case FactoryResult::HostHasNone:
        return true;
    case FactoryResult::Failed:
        return false;
    case FactoryResult::Made:
        break;
    }
    // A new factory starts the job's hard-link and symbolic-link records afresh: a factory made
    // at the address of the last job's one would otherwise look like the same job to the objects.
    FsRestoreResetJobTables();
    if (!makeRestartKeeper())
        return false;
    return mountSourceShares(*this);
}

bool FclRestore::OnMsgSnapSrc(FSRSnapSrcPath* msg)
{
    if (!msg)
        return false;
    const uint64_t appType = getAppType();
    if (initData && appType == kAppTypeMySql && !m_mysqlIndexFetched) {
        FSR_LOG(0, "m_mysqlIndexFetched = [FALSE]");
        if (FetchMySqlIndexMetadata(true) != 0) {
            FSR_LOG(-1, "FetchMySqlIndexMetadata failed.i Fatal error");
            terminateOnFatalError();
            return false;
        }
        m_mysqlIndexFetched = true;
    }
    if (isRevertAppType(appType) && m_ignoreMsgsForRevert)
        return true;

    msg->flag = 1;
    if (!archiveOpen) {
        if (failOnSeekFailure) {
            FSR_LOG(-1,
                    "OnMsgSnapSrc: Failing the restore as the option to Fail on Failure is selected and "
                    "archive file is not opened as expected.");
            terminateOnFatalError();
        }
        FSR_LOG(0, "Ignoring Snap source path message because no archive file is open");
        if (statistics)
            statistics->fileFailed();
        return true;
    }

    currentFileNumber += 1;
    if (factory && (factory->getOptions() & RESTORE_OPT_SKIP_TO_RESTART_POINT) &&
        currentFileNumber < restartFileNumber) {
        FSR_LOG(0, "Current file number = %ld < restart file number = %ld", static_cast<long>(currentFileNumber),
                static_cast<long>(restartFileNumber));
        noteRestartSkip(1);
        return false;
    }

    // The Restore Head takes Unix-style paths: up to two leading backslashes go.
    FSRSnapSrcPath forwarded = *msg;
    const char* path = msg->snapSrcPath;
    if (path && path[0] == '\\') {
        ++path;
        if (path[0] == '\\')
            ++path;
        forwarded.snapSrcPath = const_cast<char*>(path);
    }
    wqsDatabuf body(&forwarded, sizeof forwarded);
    sendMsgToRestoreHead(FSR_MSG_SNAP_SRC_PATH, &body);
    return true;
}

bool FclRestore::OnMsgSnapSrcArray(FSRSnapSrcPathArray* msg)
{
    if (!msg)
        return false;
    if (!archiveOpen) {
        if (failOnSeekFailure) {
            FSR_LOG(-1,
                    "Failing the restore as the option to Fail on Failure is selected and archive file is not "
                    "opened as expected.");
            terminateOnFatalError();
        }
        FSR_LOG(0, "Ignoring Snap Src messages because no archive file is open");
        if (statistics)
            for (uint32_t i = 0; i < msg->count; ++i)
                statistics->fileFailed();
        return true;
    }
    currentFileNumber += msg->count;
    if (factory && (factory->getOptions() & RESTORE_OPT_SKIP_TO_RESTART_POINT) &&
        currentFileNumber < restartFileNumber) {
        FSR_LOG(0, "Current file number = %ld < restart file number = %ld", static_cast<long>(currentFileNumber),
                static_cast<long>(restartFileNumber));
        noteRestartSkip(msg->count);
        return false;
    }
    wqsDatabuf body(msg, sizeof *msg);
    sendMsgToRestoreHead(FSR_MSG_SNAP_SRC_PATH_ARRAY, &body);
    return true;
}
