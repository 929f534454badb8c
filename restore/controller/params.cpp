// FSR_MSG_SET_PARAMS: the destination, the number of source paths and the restore option bits,
// and everything that depends on the destination before the source paths arrive.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "platform/error_codes.h"
#include "platform/events.h"
#include "platform/jobcontrol.h"
#include "platform/log.h"
#include "platform/network.h"
#include "platform/results.h"
#include "platform/settings.h"
#include "platform/shares.h"
#include "platform/storage.h"
#include "platform/taskoptions.h"
#include "restore/controller/app_types.h"
#include "restore/controller/archive_front.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/controller/not_available.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/objects/unix_object.h"
#include "restore/unix/companion.h"
#include "restore/unix/spanner_staging.h"

namespace {

// Task option of the restore task: 0 = the destination must not be overwritten.
constexpr uint32_t kCanOverwriteOption = 120013;
// Task option text of the share mount options.
constexpr uint32_t kShareMountOptions = 0x40c24f9b;
// The plug-in of agentless virtual-server restores is not shipped here.
constexpr const char kAgentlessPlugin[] = "libWQVSAgentless.so";
// Hook file telling a restarted job that it already restored into the destination.
constexpr const char kRestartHookFile[] = "SkipPreventOverwriteOnRestart";

// Bits of the archive front's compatibility option word.
constexpr uint64_t kCompatibilitySyntheticFull = 2;
constexpr uint64_t kCompatibilityIndexCache = 4;
constexpr uint64_t kCompatibilityNoRawDeviceData = 16;
constexpr uint64_t kCompatibilityAclOnly = 128;

// Created at most once per process.
bool g_allowRestartHookFile = true;

std::string joinDirectory(const std::string& directory, const char* name)
{
    std::string path = directory;
    if (path.empty() || path.back() != '/')
        path += '/';
    return path + name;
}

// Pending causes go to the job controller only once the restore-job client is ready.
void reportPendingCause(FclRestore& c, uint32_t code, std::initializer_list<const char*> args = {})
{
    if (!c.jobClientReady || !c.jobClient)
        return;
    for (const char* arg : args)
        *c.jobClient << (arg ? arg : "");
    c.jobClient->setPendingCause(code);
}

void raiseEvent(FclRestore& c, bool critical, uint32_t code, std::initializer_list<const char*> args = {})
{
    if (!c.event)
        return;
    for (const char* arg : args)
        *c.event << (arg ? arg : "");
    if (critical)
        c.event->CriticalEvent(code, 0, 0);
    else
        c.event->MajorEvent(code, 0, 0);
}

void setReason(FclRestore& c, const char* text)
{
    std::snprintf(c.failureReason, sizeof c.failureReason, "%s", text);
}

bool isSyncKindRestore(FclRestoreUNIX* companion)
{
    return companion && (companion->IsLanyxSyncRestore() || companion->IsSyncRestore() || companion->IsLanyxRestore());
}

void applyShareMountOptions(FclRestore& c, EvTask& task);

// Creates the job's share mount manager and, when asked, mounts the destination share and
// restores into its mounted location. On failure `detail` holds the text for the log and the
// pending cause.
bool prepareAutoMount(FclRestore& c, uint32_t& causeCode, std::string& detail)
{
    FclRestoreUNIX* companion = c.unixCompanion;
    // A repeated parameters message keeps the manager: it knows what the job mounted.
    if (!companion->GetAutoMountManager()) {
        CYvError error = companion->CreateAutoMountMgr(
            static_cast<uint32_t>(c.initData->backupDomainNumber), c.initData->appNumber,
            static_cast<int64_t>(c.initData->jobId), FileShareAutoMount::getMountFolder());
        if (error.IsError()) {
            detail = " [" + error.AsString(2) + "]";
            return false;
        }
    }
    // Every share is mounted with the job's mount options: the destination is mounted before the
    // later steps read them, and those need the job's XML options, which the mount does not.
    EvTask task(c.getJobID());
    applyShareMountOptions(c, task);
    // Source mode wins: with both flags only the source shares are mounted.
    if (!companion->ShouldAutoMountDestShare() || companion->ShouldAutoMountShare())
        return true;

    const std::string destFromMessage = c.setParams->destDir ? c.setParams->destDir : "";
    CYvError error = companion->MountShares(nullptr, 0, c.setParams->destDir, c.jobClient);
    if (!error.IsError()) {
        std::string scanPath, sharePath, mounted;
        bool windowsForm = false;
        error = FileShareAutoMount::convertMountToScanFormat(destFromMessage, scanPath, sharePath, windowsForm);
        FileShareAutoMountManager* manager = c.GetAutoMountManager();
        if (!error.IsError() && !manager)
            error = FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32FunctionFailed,
                                            "Failed to get AutoMountManager");
        if (!error.IsError())
            error = manager->translatePath(mounted, scanPath);
        if (error.IsError()) {
            FSR_LOG(-1, "Successfully Mounted destDir [%s] but failed to retrieve mounted location. Error=[%s].",
                    destFromMessage.c_str(), error.AsString(2).c_str());
        } else {
            companion->SetDestDirOrig(destFromMessage);
            std::free(c.setParams->destDir);
            c.setParams->destDir = ::strdup(mounted.c_str());
            FSR_LOG(0, "Automounted destDir='%s'", mounted.c_str());
            return true;
        }
    }
    causeCode = FCL_ERR_AUTOMOUNT;
    detail = " [Destination] [" + error.AsString(2) + "]";
    return false;
}

// Lets go of the current source-path array: freed when no factory has taken it over, left to
// the factory otherwise. Either way the controller no longer refers to it.
void freeSourcePathArray(FclRestore& c, uint64_t count)
{
    if (!c.srcPaths)
        return;
    if (!(c.factory && c.factory->getSrcPaths() == c.srcPaths)) {
        for (uint64_t i = 0; i < count; ++i)
            std::free(c.srcPaths[i].path);
        delete[] c.srcPaths;
    }
    c.srcPaths = nullptr;
}

// Index-cache and synthetic-full jobs keep no results file and test no destination.
bool isIndexCacheOrSyntheticFull(const FclRestore& c)
{
    return (c.setParams->restoreOptions & (RESTORE_OPT_INDEX_CACHE | RESTORE_OPT_SYNTHETIC_FULL)) != 0;
}

bool isOutOfPlace(const FclRestore& c)
{
    return (c.setParams->restoreOptions & RESTORE_OPT_OUT_OF_PLACE) != 0;
}

const char* destinationMachine(const FclRestore& c)
{
    return c.initData && c.initData->destMachineName ? c.initData->destMachineName : "";
}

// The job cannot go on: job control is told and the job counts as failed. False, for the
// handler to return.
bool stopJob(FclRestore& c)
{
    c.terminateOnFatalError();
    c.jobFailed = 1;
    return false;
}

bool failOutOfMemory(FclRestore& c, const char* logText)
{
    raiseEvent(c, true, FCL_ERR_NO_MEMORY_JOB);
    FSR_LOG(-1, "%s", logText);
    setReason(c, "Restore: Insufficient memory for process execution.");
    reportPendingCause(c, FCL_ERR_NO_MEMORY_JOB);
    return false;
}

// Bits accumulate: a later message never clears one.
void mergeOptions(FclRestore& c, const FSRSetParams& msg)
{
    c.setParams->restoreOptions |= msg.restoreOptions;
    c.setParams->numSrcPaths = msg.numSrcPaths;
    FSR_LOG(0, "Options=%lx, numSrcPaths=%lu, destDir='%s'", static_cast<unsigned long>(msg.restoreOptions),
            static_cast<unsigned long>(msg.numSrcPaths), msg.destDir ? msg.destDir : "");
}

// The stored destination loses its leading blanks.
void storeDestination(FclRestore& c, const FSRSetParams& msg)
{
    const char* dest = msg.destDir ? msg.destDir : "";
    while (*dest == ' ')
        ++dest;
    std::free(c.setParams->destDir);
    c.setParams->destDir = ::strdup(dest);
    c.destinationMap[0] = dest;
}

bool autoMountShares(FclRestore& c)
{
    FclRestoreUNIX* companion = c.unixCompanion;
    if (companion)
        companion->SetAutoMountDestShare(static_cast<const FSRSetParams*>(c.setParams));
    if (!companion || !c.initData || !(companion->ShouldAutoMountShare() || companion->ShouldAutoMountDestShare()))
        return true;
    uint32_t causeCode = FCL_ERR_AUTOMOUNT_MGR;
    std::string detail;
    if (prepareAutoMount(c, causeCode, detail))
        return true;
    FSR_LOG(-1, "%s", detail.c_str());
    if (c.jobClient) {
        *c.jobClient << detail;
        c.jobClient->setPendingCauseAndEvent(causeCode, 9);
    }
    return stopJob(c);
}

// Index reconstruction goes on through seek failures.
void continueIndexReconstructionThroughSeekFailures(FclRestore& c, const FSRSetParams& msg)
{
    if (!(msg.restoreOptions & RESTORE_OPT_INDEX_RECONSTRUCTION))
        return;
    c.failOnSeekFailure = 0;
    FSR_LOG(0, "Index reconstruction option set, restore would continue if seek failures happen.");
}

// The message's own text (blanks included) is what the overwrite test sees.
void useForwardSlashes(FSRSetParams& msg)
{
    if (msg.destDir)
        for (char* p = msg.destDir; *p; ++p)
            if (*p == '\\')
                *p = '/';
}

// ACL-only restores write no data.
void setAclOnly(FclRestore& c, const FSRSetParams& msg)
{
    if (c.unixCompanion)
        c.unixCompanion->m_bDontRestoreData = (msg.restoreOptions & RESTORE_OPT_ACL_ONLY) != 0;
}

bool enforcePreventOverwrite(FclRestore& c, const FSRSetParams& msg)
{
    if (!isOutOfPlace(c) || isIndexCacheOrSyntheticFull(c) || !c.IsPreventOverwriteFailJob(msg.destDir))
        return true;
    raiseEvent(c, false, FCL_ERR_DEST_NOT_EMPTY, {msg.destDir, destinationMachine(c)});
    setReason(c, "Restore: Destination directory is not empty.");
    reportPendingCause(c, FCL_ERR_DEST_NOT_EMPTY, {msg.destDir, destinationMachine(c)});
    c.sendMsgToFIR(FSR_MSG_FATAL_ERROR);
    return stopJob(c);
}

// Whether stubs can be restored into the destination.
void noteStubSupportOfDestination(FclRestore& c)
{
    if (!isUnixFileSystemAppType(c.getAppType()) || !c.hsmContext || c.hsmContext->getuseDriver() != 2 ||
        !isOutOfPlace(c))
        return;
    // Without storage management on the host there is no object to make: not an error of the job.
    if (!c.destDmrObject && !c.hsmContext->isAvailable()) {
        FsrLogNotAvailable("Restoring storage-management stubs");
        return;
    }
    if (!c.destDmrObject)
        c.destDmrObject = c.hsmContext->getByFileName(c.setParams->destDir);
    if (!c.destDmrObject)
        FSR_LOG(-1, "Error creating DMR object for %s", c.setParams->destDir);
    else
        c.stubSupportMap[c.setParams->destDir] = c.destDmrObject->isParentManaged() != 0;
}

// Whether the restore user is denied the destination, tested on this thread alone under the
// user's file-system ids; the other threads keep theirs meanwhile. None when a switch failed.
std::optional<bool> restoreUserIsDenied(const FclRestore& c)
{
    bool switchFailed = false;
    int denied = 0;
    if (!FsrThreadBecomeRestoreUser()) {
        FSR_LOG(-1, "error [%d] impersonating with user [%s] uid [%d] gid [%d]", errno, uName.c_str(),
                static_cast<int>(uPwd.pw_uid), static_cast<int>(uPwd.pw_gid));
        switchFailed = true;
    } else {
        denied = StaticUtils::isAccessDenied(c.setParams->destDir);
    }
    if (switchFailed || !FsrThreadBecomeStartupUser()) {
        FSR_LOG(-1, "error [%d] impersonating to root with uid [%d] gid [%d]", errno, static_cast<int>(uid_orig),
                static_cast<int>(gid_orig));
        return std::nullopt;
    }
    return denied != 0;
}

// The restore user must be allowed to write the destination.
bool checkRestoreUserAccess(FclRestore& c)
{
    if (!c.impersonated || !isOutOfPlace(c))
        return true;
    const std::optional<bool> denied = restoreUserIsDenied(c);
    if (!denied) {
        setReason(c, "Restore: Error impersonating as user. ");
        if (c.jobClientReady && c.jobClient) {
            *c.jobClient << 9;
            c.jobClient->setPendingCause(FCL_ERR_IMPERSONATION);
        }
        return false;
    }
    if (!*denied)
        return true;
    FSR_LOG(-1, "restore user does not have privileges to dest path [%s]", c.setParams->destDir);
    raiseEvent(c, false, FCL_ERR_NO_PRIVILEGES, {c.setParams->destDir, destinationMachine(c)});
    setReason(c, "Restore: Insufficient privileges to restore to path.");
    reportPendingCause(c, FCL_ERR_NO_PRIVILEGES, {c.setParams->destDir, destinationMachine(c)});
    return stopJob(c);
}

// The source-path array, filled by the source-path messages. The factory counts paths in an
// int, so a larger count cannot be served.
bool allocateSourcePathArray(FclRestore& c, uint64_t count)
{
    if (count == 0)
        return true;
    if (count <= static_cast<uint64_t>(INT_MAX))
        c.srcPaths = new (std::nothrow) FSRSrcPath[count];
    if (!c.srcPaths)
        return failOutOfMemory(c, "Could not alloc memory for restore pathnames");
    return true;
}

bool initializeSolrIndexRestore(FclRestore& c)
{
    if (!c.unixCompanion || !(c.unixCompanion->IsSolrCloudRestore() || c.unixCompanion->IsSolrDBRestore()))
        return true;
    CYvError error = c.InitializeSolrRestore();
    if (error.IsError()) {
        FSR_LOG(-1, "Failed to initialize solr db restore, Error [%s]", error.AsString(2).c_str());
        c.terminateOnFatalError();
        return false;
    }
    FSR_LOG(0, "InitializeSolrRestore successful");
    return true;
}

bool openResults(FclRestore& c)
{
    if (c.resultsStore || isIndexCacheOrSyntheticFull(c))
        return true;
    c.resultsStore = new (std::nothrow) StoreResults(
        c.initData ? static_cast<uint32_t>(c.initData->backupDomainNumber) : 0, c.getJobID(), true, nullptr);
    if (!c.resultsStore)
        return failOutOfMemory(c, "Could not alloc memory for StoreResults object");
    c.openResultsFile();
    return true;
}

void decideSyntheticFullSeekFailures(FclRestore& c)
{
    if (!c.ignoreSynthFullErrors()) {
        c.failOnSeekFailure = 1;
        FSR_LOG(0, "Synthetic full will fail if any seek failures occur");
    } else {
        c.failOnSeekFailure = 0;
        FSR_LOG(0, "Synthetic full will ignore any seek failures that might occur");
    }
}

bool setArchiveCompatibility(FclRestore& c)
{
    if (!c.archive) {
        FSR_LOG(-1, "_archive object is not allocated in OnMsgSetParams");
        return false;
    }
    const uint64_t options = c.setParams->restoreOptions;
    uint64_t compatibility = 0;
    if (options & RESTORE_OPT_SYNTHETIC_FULL) {
        compatibility |= kCompatibilitySyntheticFull;
        decideSyntheticFullSeekFailures(c);
    }
    if (options & RESTORE_OPT_INDEX_CACHE)
        compatibility |= kCompatibilityIndexCache;
    if (!c.restoreDataInRawDev) {
        compatibility |= kCompatibilityNoRawDeviceData;
        FSR_LOG(2, "Setting the compatibilityOptions - SEND_NO_RAW_DEVICE_DATA");
    }
    if (c.unixCompanion && c.unixCompanion->IsDontRestoreData()) {
        compatibility |= kCompatibilityAclOnly;
        FSR_LOG(1, "Setting the compatibilityOptions - ACL_ONLY_RESTORE_FOR_FS ");
    }
    c.archive->setOptions(compatibility);
    return true;
}

void detectSiloOrPersonalWorkstation(FclRestore& c)
{
    if (isIndexCacheOrSyntheticFull(c))
        return;
    bool silo = false;
    SchedularInterfaceNet scheduler;
    // Without a job database (no task options) the job is simply not a silo job.
    if (FsrPlatformSetting("TaskOptionsFile").empty()) {
        FsrLogNotAvailable("The job database");
    } else if (!scheduler.GetTaskOptionBoolean(c.getJobID(), 7, silo, 63)) {
        FSR_LOG(0, "Failed to get the option string from the DB to check whether the restore is SILO or not");
        silo = false;
    }
    if (silo) {
        c.siloJob = true;
        FSR_LOG(0, "Restore is SILO");
        return;
    }
    const FSRInitData* init = c.getInitData();
    const uint64_t domain = init ? init->backupDomainNumber : 0;
    const uint64_t appNumber = init ? init->appNumber : 0;
    ApplicationId app(domain, appNumber);
    bool personal = false;
    if (app.getClient().isPersonalWorkstationEnabled(personal) != 0)
        personal = false;
    else if (personal)
        FSR_LOG(0, "This is restore to personal workstation.");
    c.runningOnPersonalWorkstation = personal;

    const WQBackupSet* backupSet = app.getBackupSet();
    if (backupSet == nullptr) {
        FSR_LOG(0, "No backup set for backup domain %lu, application %lu", static_cast<unsigned long>(domain),
                static_cast<unsigned long>(appNumber));
        return;
    }
    if (!isUnixFileSystemAppType(c.getAppType()))
        return;
    bool singleInstanceSilo = false;
    if (int rc = backupSet->hasSingleInstanceSilo(singleInstanceSilo); rc != 0)
        FSR_LOG(0, "Error [%d] returned for check hasSingleInstanceSilo.", rc);
    else if (singleInstanceSilo) {
        c.siloJob = true;
        FSR_LOG(0, "Restore is SILO");
    }
}

// The option group of the job's XML options; none when they cannot be read.
std::optional<CNMessageBase> jobOptionGroup(EvTask& task)
{
    std::string xml;
    TMMsg::JobOption jobOption;
    CNMessageBase group;
    if (task.getXMLOptions(xml) != 0 || jobOption.unserialize(xml) != 0 || jobOption.getmessage(2, group) != 0) {
        FSR_LOG(1, "Job options are not available for job %lld", static_cast<long long>(task.getJobId()));
        return std::nullopt;
    }
    return group;
}

void applyShareMountOptions(FclRestore& c, EvTask& task)
{
    std::string mountOptions;
    if (task.getOptionString(kShareMountOptions, mountOptions) != 0 || mountOptions.empty()) {
        FSR_LOG(1, "FILERSTOPTION_SHARE_MOUNT_OPTIONS not set");
        return;
    }
    // The options may hold credentials: they are not logged.
    FSR_LOG(1, "Share mount options are set");
    if (c.unixCompanion)
        c.unixCompanion->SetAutoMountOptions(mountOptions);
}

void applyDestinationAppType(FclRestore& c, const CNMessageBase& group)
{
    if (!c.unixCompanion)
        return;
    uint64_t destAppType = 0;
    int64_t kind = 0;
    if (group.has(12) && group.getuint(8, destAppType) == 0) {
        c.unixCompanion->m_destAppType = destAppType;
    } else if (group.has(51) && group.getint(1, kind) == 0 && kind == 3) {
        c.unixCompanion->m_destAppType = kAppTypeSalesforce;
        FSR_LOG(7, "Set destination apptype to CLOUD_APPS for Salesforce restore");
    }
}

// Agentless restores to a virtual machine need a plug-in that is not installed here; no library
// is loaded by a bare name.
bool refuseAgentlessRestore(const CNMessageBase& group)
{
    if (!(group.has(25) && group.has(8)))
        return true;
    FSR_LOG(-1, "%s is not installed.", kAgentlessPlugin);
    return false;
}

// Google Cloud Spanner restores go to a staging directory of their instance, under the job's own
// folder there.
bool applySpannerStaging(FclRestore& c, const CNMessageBase& group)
{
    if (!c.unixCompanion || !c.unixCompanion->IsSpannerInstance())
        return true;
    FSR_LOG(0, "This is a spanner instance , will restore the files to staging path");
    int64_t instanceId = 0;
    CNMessageBase instance;
    if (group.getmessage(7, instance) == 0)
        instance.getint(0, instanceId);
    std::unique_ptr<GoogleCloudSpannerInstance> spanner = FsrMakeSpannerInstance(static_cast<uint64_t>(instanceId));
    std::string staging;
    char text[128];
    int rc = 0;
    if (!spanner) {
        snprintf(text, sizeof text, "Failed to initialize ptrCloudSpannerInstance");
    } else if ((rc = spanner->getCloudStagingPath(staging)) != 0 || staging.empty()) {
        snprintf(text, sizeof text, "Couldn't fetch staging path for Spanner, retCode : [ %d ]", rc);
    } else {
        while (staging.size() > 1 && staging.back() == '/')
            staging.pop_back();
        const std::string dest = staging + "/restore_" + std::to_string(static_cast<long long>(c.getJobID()));
        c.destinationMap[0] = dest;
        std::free(c.setParams->destDir);
        c.setParams->destDir = ::strdup(dest.c_str());
        FSR_LOG(0, "Set destination path for spanner : %s", dest.c_str());
        return true;
    }
    FSR_LOG(-1, "%s", text);
    if (c.jobClient) {
        *c.jobClient << text;
        c.jobClient->setPendingCause(FCL_ERR_SPANNER);
    }
    return stopJob(c);
}

void applySparseSetting(FclRestore& c)
{
    std::string sparse;
    if (WQPlatformInfo().getString("FileSystemAgent", "isRestoreAsSparseFile", sparse) && !sparse.empty() &&
        (sparse[0] == 'y' || sparse[0] == 'Y')) {
        FSR_LOG(0, "Registry key isRestoreAsSparseFile set to 'y'. Files will be recovered sparse when possible.");
        c.setParams->restoreOptions |= RESTORE_OPT_SPARSE;
    }
}

void decideFolderTimestamps(FclRestore& c)
{
    if (c.unixCompanion)
        c.unixCompanion->InitializeShouldRestoreFolderTimestamp(c.getAppType(), isUnixFileSystemAppType(c.getAppType()),
                                                                c.setParams->restoreOptions,
                                                                c.unixCompanion->IsSyncRestore());
}

}  // namespace

bool FclRestore::OnMsgSetParams(FSRSetParams* msg)
{
    if (!msg)
        return false;
    if (!setParams) {
        setParams = new (std::nothrow) FSRSetParams();
        if (!setParams)
            return false;
    }
    // The old array goes before the count changes: its size must match the count it is freed
    // with, even when this message fails before its own array is made.
    freeSourcePathArray(*this, setParams->numSrcPaths);

    mergeOptions(*this, *msg);
    storeDestination(*this, *msg);
    if (!autoMountShares(*this))
        return false;
    if (unixCompanion)
        unixCompanion->CheckIfDestinationIsGluster(msg->destDir ? msg->destDir : "");
    continueIndexReconstructionThroughSeekFailures(*this, *msg);
    useForwardSlashes(*msg);
    setAclOnly(*this, *msg);
    if (!enforcePreventOverwrite(*this, *msg))
        return false;
    noteStubSupportOfDestination(*this);
    if (!checkRestoreUserAccess(*this) || !allocateSourcePathArray(*this, msg->numSrcPaths) ||
        !initializeSolrIndexRestore(*this) || !openResults(*this) || !setArchiveCompatibility(*this))
        return false;
    detectSiloOrPersonalWorkstation(*this);

    // Without the job's XML options the remaining steps do not run.
    EvTask task(getJobID());
    const std::optional<CNMessageBase> group = jobOptionGroup(task);
    if (!group)
        return false;
    applyShareMountOptions(*this, task);
    applyDestinationAppType(*this, *group);
    if (!refuseAgentlessRestore(*group) || !applySpannerStaging(*this, *group))
        return false;
    applySparseSetting(*this);
    decideFolderTimestamps(*this);
    return true;
}

bool FclRestore::IsPreventOverwriteFailJob(const char* destDir)
{
    if (!unixCompanion)
        return false;
    std::shared_ptr<EvRstTask> task;
    CYvError error = unixCompanion->getRestoreTaskObject(getJobID(), task, false);
    if (error.IsError() || !task) {
        FSR_LOG(-1, "%s", error.AsString(2).c_str());
        return false;
    }
    if (isSyncKindRestore(unixCompanion))
        return false;

    StoreResults store(initData ? static_cast<uint32_t>(initData->backupDomainNumber) : 0, getJobID(), true, nullptr);
    if (!store.getDirectory().empty()) {
        const std::string hook = joinDirectory(store.getDirectory(), kRestartHookFile);
        struct stat st;
        if (::lstat(hook.c_str(), &st) == 0) {
            FSR_LOG(0, "PreventOverwrite hook file %s is present. It is a restart job", hook.c_str());
            return false;
        }
    }

    int canOverwrite = -1;
    const int rc = task->getOptionInt(kCanOverwriteOption, canOverwrite);
    FSR_LOG(4, "Can overwrite = %d, retcode = %d", canOverwrite, rc);
    if (rc != 0 || canOverwrite != 0)
        return false;

    const char* path = destDir ? destDir : "";
    DIR* dir = ::opendir(path);
    if (!dir) {
        if (errno == EACCES) {
            FSR_LOG(-1, "Prevent restore overwrite is enabled. Permission denied on destDir %s. Fail the restore.",
                    path);
            return true;
        }
        FSR_LOG(4, "destDir %s does not exist.", path);
        return false;
    }
    int entries = 0;
    while (entries < 3 && ::readdir(dir))
        ++entries;
    ::closedir(dir);
    // "." and ".." are always there: a third entry means the directory holds something.
    if (entries >= 3) {
        FSR_LOG(-1, "Prevent restore overwrite is enabled. destDir %s is not empty. Fail the restore.", path);
        return true;
    }
    FSR_LOG(4, "destDir %s is empty.", path);
    return false;
}

void FclRestore::AllowRestartHookFileForTests()
{
    g_allowRestartHookFile = true;
}

void FclRestore::CreateSkipPreventOverwriteOnRestartFile()
{
    const uint64_t options = setParams ? setParams->restoreOptions : 0;
    if (!(options & RESTORE_OPT_OUT_OF_PLACE) || (options & (RESTORE_OPT_INDEX_CACHE | RESTORE_OPT_SYNTHETIC_FULL)) ||
        !g_allowRestartHookFile)
        return;
    g_allowRestartHookFile = false;
    if (isSyncKindRestore(unixCompanion) || !resultsStore)
        return;
    const std::string& directory = resultsStore->getDirectory();
    if (directory.empty()) {
        FSR_LOG(-1, "Failed to get restore result directory");
        return;
    }
    const std::string hook = joinDirectory(directory, kRestartHookFile);
    FSR_LOG(4, "Creating hook file %s", hook.c_str());
    const int fd = ::open(hook.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        FSR_LOG(-1, "Failed to create hook file %s", hook.c_str());
        return;
    }
    ::close(fd);
}
