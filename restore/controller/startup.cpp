// Job start-up: runs once per job on the host thread inside initialize().
#include <sys/acl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/error_codes.h"
#include "platform/events.h"
#include "platform/fileutil.h"
#include "platform/jobcontrol.h"
#include "platform/log.h"
#include "platform/network.h"
#include "platform/settings.h"
#include "platform/taskoptions.h"
#include "restore/controller/app_types.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/controller/perf_counter_ids.h"
#include "restore/controller/statistics.h"
#include "restore/unix/companion.h"
#include "restore/unix/restore_task.h"

namespace {

const char* const kNoMemoryText = "Restore: Insufficient memory for process execution.";

// The sync-scan lock of synchronising restores, when the companion offers it.
template <class C>
auto lockSyncScanOf(C* c, int) -> decltype(c->lockSyncScan())
{
    return c->lockSyncScan();
}
// The caller passes the literal 0, which fits the int overload exactly and this one only by
// conversion. This one is therefore chosen just when C has no lockSyncScan() and the decltype
// above drops the other overload.
template <class C>
CYvError lockSyncScanOf(C*, long)
{
    // Success here means that there was no lock to take, so holdSyncScanLock lets start-up go on.
    return CYvError::Success();
}

// Gives the restore-as user the access `perms` (ACL_READ, ACL_WRITE, ACL_EXECUTE) to `path`.
void grantRestoreUserAccess(const std::string& path, acl_perm_t perms)
{
    FsrGrantRestoreUserAccess(path, perms);
}

// A setting that cannot be read and one that is empty both come back as "". The callers take that
// as "not configured" and skip their step.
std::string settingText(const char* section, const char* key)
{
    WQPlatformInfo info;
    std::string value;
    if (!info.getString(section, key, value))
        value.clear();
    return value;
}

// Options of the job's restore task read at start-up.
constexpr uint32_t kOptionRestoreUserName = 0x4322b07d;
constexpr uint32_t kOptionDocumentumViewRestore = 0x63484843;
constexpr uint32_t kOptionDeleteBeforeRestore = 0x1438f83a;

// The kind of the focus for job control: 4 a client, 2 a media agent, 0 neither.
int jobControlPlatformType(const char* focus)
{
    // The client test comes first, so a focus valid as both kinds counts as 4.
    if (WQPI_CommClient::isPlatformValid(focus))
        return 4;
    if (WQPI_MediaAgent::isPlatformValid(focus))
        return 2;
    return 0;
}

// The ids of the database user a database restore runs as; an unknown user leaves none.
void takeDatabaseUser(const std::string& user)
{
    uName = user;
    // The ids are cleared before the lookup so that none of an earlier user remain. When the
    // lookup fails, uName is empty and both ids are 0.
    uPwd.pw_uid = 0;
    uPwd.pw_gid = 0;
    struct passwd entry {};
    struct passwd* found = nullptr;
    // getpwnam_r puts the texts of the entry into this buffer. Both the buffer and the entry end
    // with the function, so only the numeric ids are copied out.
    std::unique_ptr<char[]> space(new char[4144]);
    // For an unknown name getpwnam_r may return 0 and leave the result pointer null, so both have
    // to be tested.
    if (getpwnam_r(uName.c_str(), &entry, space.get(), 4144, &found) != 0 || !found) {
        uName.clear();
        return;
    }
    FSR_LOG(2, "user=%s, gid=%d, uid=%d", uName.c_str(), (int)found->pw_gid, (int)found->pw_uid);
    uPwd.pw_uid = found->pw_uid;
    uPwd.pw_gid = found->pw_gid;
    FSR_LOG(0, "Impersonate User=%s", uName.c_str());
}

void openLogDirectoryToRestoreUser()
{
    std::string logDir = settingText("EventManager", "dEVLOGDIR");
    if (logDir.empty())
        return;
    // The first name follows the running program: a process called "abc" gets "abc.log". The same
    // three names are used again below the "locks" directory.
    const std::string files[] = {std::string(program_invocation_short_name) + ".log", "PerformanceMetrics.log",
                                 "wqcl.log"};
    // On a directory 0111 is search permission without listing: the user can reach a file by its
    // name, and the files themselves are opened one by one below.
    FclRestore::SetPermissionForOthers(logDir, 0111);
    for (const std::string& f : files)
        grantRestoreUserAccess(logDir + "/" + f, ACL_READ | ACL_WRITE);
    FclRestore::SetPermissionForOthers(logDir + "/locks", 0111);
    for (const std::string& f : files)
        grantRestoreUserAccess(logDir + "/locks/" + f, ACL_READ | ACL_WRITE);
}

void openTempDirectoryToRestoreUser()
{
    std::string tempDir = settingText("Base", "dORBISKTEMPDIR");
    if (tempDir.empty())
        return;
    grantRestoreUserAccess(tempDir, ACL_READ | ACL_WRITE | ACL_EXECUTE);
    std::string group = tempDir + "/use_orbisk_group";
    // The result of the rename is not looked at: when the entry does not exist the call fails and
    // there is nothing to move.
    std::rename(group.c_str(), (group + ".bak").c_str());
    // The walk covers the temporary directory tree: the entry it was once meant for has just
    // been moved away.
    FsrGrantRestoreUserAccessBelow(tempDir, {ACL_READ | ACL_WRITE | ACL_EXECUTE, ACL_READ | ACL_WRITE});
}

// The job-results directory and the two levels above it can be passed through.
void openJobResultsDirectoryToRestoreUser(const char* jobResultsDir)
{
    if (!jobResultsDir || !jobResultsDir[0])
        return;
    std::string dir = jobResultsDir;
    FclRestore::SetPermissionForOthers(dir, 0111);
    // For "/opt/x/results" the parent is "/opt/x" and the grandparent "/opt". A path without '/'
    // makes find_last_of return npos, and substr then gives the whole text back, hence the
    // comparison with `dir`. For "/results" the parent is empty and the climb ends there.
    std::string parent = dir.substr(0, dir.find_last_of('/'));
    if (!parent.empty() && parent != dir) {
        FclRestore::SetPermissionForOthers(parent, 0111);
        std::string grand = parent.substr(0, parent.find_last_of('/'));
        if (!grand.empty() && grand != parent)
            FclRestore::SetPermissionForOthers(grand, 0111);
    }
    FclRestore::SetPermissionForOthers(dir + "/WQ_JobResults", 0111);
}

void openCertificatesToRestoreUser()
{
    std::string baseDir = settingText("Base", "dBASEHOME");
    if (baseDir.empty())
        return;
    FclRestore::SetPermissionForOthers(baseDir, 0111);
    FclRestore::SetPermissionForOthers(baseDir + "/certificates", 0111);
    FsrGrantRestoreUserAccessBelow(baseDir + "/certificates", {ACL_EXECUTE, ACL_READ});
}

// The directories the restore-as user needs: the agent's logs, its temporary directory, the
// job results and the certificates. The process then creates with the modes it is asked for.
void openDirectoriesToRestoreUser(const char* jobResultsDir)
{
    openLogDirectoryToRestoreUser();
    openTempDirectoryToRestoreUser();
    openJobResultsDirectoryToRestoreUser(jobResultsDir);
    openCertificatesToRestoreUser();
    // The mask belongs to the whole process, not to a thread. The previous one is kept in
    // orig_mask so that it can be put back.
    orig_mask = umask(0);
}
}  // namespace

// Turns the configured text into the smallest run of zeros restored as a hole: a multiple of 1024
// from 1024 up to 0x7FFFFC00, or -1 when holes are to be written flat. "1500" gives (1500 + 1023)
// / 1024 = 2 and so 2048; "0" gives 1024; "-5" and "" give -1.
int FclComputeMinHoleSize(const std::string& text)
{
    if (text.empty())
        return -1;
    // Text that does not start with a number is read as 0 and so ends at 1024, not at -1.
    long long value = std::atoll(text.c_str());
    if (value < 0)
        return -1;
    if (value < 1024)
        return 1024;
    // The limit is tested before rounding: 0x7FFFFC01 would round up to 0x80000000, which an int
    // cannot hold. 0x7FFFFC00 itself passes and rounds to itself.
    if (value > 0x7FFFFC00LL)
        return 0x7FFFFC00;  // the largest multiple of 1024 an int holds
    return static_cast<int>((value + 1023) / 1024 * 1024);
}

// A setting of 0 counts as missing, so the interval never becomes 0 by configuration. With 10
// minutes configured the result is 600 seconds.
int64_t FclKeepAliveIntervalSeconds(bool found, uint64_t minutes)
{
    if (!found || minutes == 0)
        minutes = FCL_DEFAULT_KEEPALIVE_MINUTES;
    return static_cast<int64_t>(minutes) * 60;
}

// Reports a failed start-up step through up to four channels, each left out when its argument is 0
// or null. It does not end anything; the calling step still has to return false. Steps that run
// before initRestoreJobClient pass 0 as the pending cause, because jobClientReady is not yet set
// by then.
void FclRestore::failStartup(uint32_t eventCode, const char* logText, const char* reason, uint32_t pendingCause)
{
    if (eventCode && event)
        event->CriticalEvent(eventCode, 0, 0);
    // The text goes through "%s" so that a percent sign in it is not read as a format.
    if (logText)
        FSR_LOG(-1, "%s", logText);
    if (reason)
        setFailureReason(reason);
    if (pendingCause && jobClientReady && jobClient)
        jobClient->setPendingCause(pendingCause, {}, false, 300);
}

// Each counter is registered under its position in the companion's table, and that position is the
// id later Start, Stop and Cancel calls use. Reordering the table therefore changes what an id
// measures. Without a companion no counter is added.
void FclRestore::initPerfCounters(EvEvent* ev)
{
    perfCounters.Init(ev);
    if (!unixCompanion)
        return;
    const auto& table = unixCompanion->GetRestrePerfCounterInfo();
    for (size_t i = 0; i < table.size(); ++i)
        perfCounters.AddCounter(static_cast<int>(i), table[i].name, table[i].type, table[i].flag);
}

// Any non-zero `ok` counts as success. The start-up steps below do not call this; they only return
// their result.
void FclRestore::sendInitResult(int ok)
{
    if (ok) {
        sendMsgToFIR(FSR_MSG_SUCCESS);
        return;
    }
    sendMsgToFIR(FSR_MSG_FAILURE);
    FSR_LOG(2, "Sent message %s", WQS_FileSystemRestore_PM_STRING(FSR_MSG_FAILURE));
}

// Runs the start-up steps in the order they depend on each other and returns 1, or 0 at the first
// step that fails. Objects made by then stay in their members. The order matters: reports need the
// event object, the job id needs the initial data, pending causes need the initialized job client,
// and the message thread needs its queue and semaphores.
int FclRestore::initialize2(CWqNetwork* fir, char* text, char* extra)
{
    // Cleared first, so that a reason found afterwards comes from this start-up.
    failureReason[0] = '\0';
    firConnection = fir;
    // A null text becomes empty, and a longer one is cut to the size of callerText.
    std::snprintf(callerText, sizeof callerText, "%s", text ? text : "");

    // This has to come first: later steps such as receiveInitialData use `event` without testing
    // it.
    if (!createEventJobControlAndArbiter())
        return 0;
    readHoleThreshold();
    if (!createRestoreJobClient() || !createQueueSemaphores())
        return 0;
    const char* focus = WQPI_Focus::getFocusClientName(true);
    const int platformType = jobControlPlatformType(focus);
    // The records are made before the receive, which reads the job id from initData as soon as the
    // message has been handled.
    if (!takeClientName(focus) || !createJobRecords() || !receiveInitialData(fir))
        return 0;

    // From here on the job has its identity.
    initJobControl(platformType, extra);
    initRestoreJobClient();
    readSeekFailureOption();
    logJobDescription();
    if (!checkRestoreAsUser())
        return 0;
    if (impersonated)
        openDirectoriesToRestoreUser(jobResultsDir);
    // The archive, the statistics and the raw-device step read initData, filled by now.
    // setProgressInterval comes after createStatistics because it writes into the statistics
    // object.
    if (!holdSyncScanLock() || !createArchiveFront() || !createStatistics() || !prepareRawDeviceRestore() ||
        !setProgressInterval())
        return 0;
    readKeepAliveInterval();
    // The queue must exist before the thread that works with it. The delete option is read while
    // that thread already runs, which is why its failure path has to stop the thread again.
    if (!createControlQueue() || !startMessageThread() || !readDeleteBeforeRestore())
        return 0;
    return 1;
}

bool FclRestore::createEventJobControlAndArbiter()
{
    // Without the event object the step returns at once, and the failure shows in the return value
    // alone.
    event = new (std::nothrow) EvEvent();
    if (!event)
        return false;
    initPerfCounters(event);
    jobCtrlClient = new (std::nothrow) WQJobCtrlClient(0);
    // The arbiter gets the addresses of the three flags, not their values. The members must
    // therefore stay int-sized, as the casts assume, and must live as long as the arbiter uses
    // them.
    arbiter =
        new (std::nothrow) RestoreArbiter(reinterpret_cast<int*>(&jobFailed), reinterpret_cast<int*>(&stopReceived),
                                          reinterpret_cast<int*>(&terminateProcessMsgs));
    // The two allocations are tested together; if just one failed, the other object stays in its
    // member.
    if (!jobCtrlClient || !arbiter) {
        failStartup(FCL_ERR_NO_MEMORY, "Could not alloc memory", kNoMemoryText, 0);
        return false;
    }
    return true;
}

// An absent setting means flat restores: settingText gives "", which FclComputeMinHoleSize turns
// into -1. The value does not depend on the job, so it can be read before the initial data
// arrives.
void FclRestore::readHoleThreshold()
{
    minHoleSize = FclComputeMinHoleSize(settingText("Ovkerel", "OptimizeRunLengths"));
    if (minHoleSize < 0)
        FSR_LOG(0, "Restoring PL_HOLE buffers flat");
    else
        FSR_LOG(0, "Restoring PL_HOLE buffers as holes if they larger than or equal to %d bytes", minHoleSize);
}

bool FclRestore::createRestoreJobClient()
{
    jobClient = new (std::nothrow) WQRstJobClient();
    if (jobClient)
        return true;
    // Both codes are 0, so neither an event nor a pending cause is raised: the object that would
    // carry the cause is the one that is missing. The log line and the reason remain.
    failStartup(0, "Can't initialize job object.",
                "Restore: Job Client initializtion failure. Possible causes: Service down on Client and/or "
                "Hubrix, lost network connectivity to Hubrix, out of process memory or handles or corrupted "
                "install.",
                0);
    return false;
}

bool FclRestore::createQueueSemaphores()
{
    try {
        // The starting counts describe an empty queue: FCL_RESTORE_MSG_Q_LEN free slots and no
        // message waiting.
        freeSlots = new WqSemaphore(FCL_RESTORE_MSG_Q_LEN);
        queuedMsgs = new WqSemaphore(0);
    } catch (...) {
        // errno is copied before anything else, since the calls below may change it.
        int err = errno;
        if (event)
            *event << err;
        char line[96];
        std::snprintf(line, sizeof line, "Error [%d] while creating semaphore", err);
        failStartup(FCL_ERR_SEMAPHORE, line,
                    "Restore: Initialization failed to create a semaphore. Possible causes: insufficient system "
                    "resources.",
                    0);
        return false;
    }
    return true;
}

bool FclRestore::takeJobResultsDir(const char* client)
{
    // A non-zero answer means the agent type does not apply to this client. That is no failure:
    // start-up goes on with jobResultsDir as it was, and openJobResultsDirectoryToRestoreUser
    // accepts a null or empty one.
    if (WQPI_ApplicationAgentBase::invalidApplicationAgentType(client) != 0)
        return true;
    const char* dir = WQPI_CommClient::getJobResultsDirectory(client);
    if (!dir) {
        char line[128];
        std::snprintf(line, sizeof line, "Error [%lx] when obtaining filesystem agent directory",
                      WQPI_PlatformBase::getLastError());
        failStartup(FCL_ERR_AGENT_DIR, line,
                    "Restore: Error obtaining filesystem agent directory. Possible corrupted install. Check "
                    "TCP/IP network settings.",
                    0);
        return false;
    }
    // jobResultsDir owns a heap copy, so the earlier one is freed before it is replaced. It must
    // come from the malloc family or be null.
    std::free(jobResultsDir);
    jobResultsDir = strdup(dir);
    return true;
}

// The client is the focus, except for a multi-stream synthetic full whose host set a host name:
// its client is the one that host name belongs to.
bool FclRestore::takeClientName(const char* focus)
{
    // All three conditions send the job down the ordinary way: no multi-stream synthetic full, no
    // host name, or an empty one. There clientName is replaced by a copy of the focus, and a null
    // focus becomes "".
    if (multiStreamSynthFull == 0 || !clientName || !clientName[0]) {
        std::free(clientName);
        clientName = strdup(focus ? focus : "");
        return takeJobResultsDir(clientName);
    }
    FSR_LOG(2, "Client Host name is set to [%s]", clientName);
    WQPlatformInfo info;
    // The focus is set before the lookup, which works on the same info object.
    if (!info.setFocus(focus)) {
        FSR_LOG(-1, "Failed setFocus for vmname [%s].", focus ? focus : "");
        return false;
    }
    // clientName keeps the host name; the client found for it goes into clientNameFromHost, which
    // createArchiveFront later hands to the archive.
    info.getClientNameFromHostName(clientName, clientNameFromHost);
    if (clientNameFromHost.empty()) {
        FSR_LOG(-1, "Cannot get client name using Host Name %s", clientName);
        return false;
    }
    FSR_LOG(2, "Client name got using host name is [%s].", clientNameFromHost.c_str());
    return takeJobResultsDir(clientNameFromHost.c_str());
}

bool FclRestore::createJobRecords()
{
    // Both records must be in place before control messages are handled: start-up reads initData
    // throughout, and OnMsgSrcPath refuses paths when setParams is null.
    initData = new (std::nothrow) FSRInitData();
    if (!initData) {
        failStartup(FCL_ERR_NO_MEMORY, "Could not alloc memory for FSRInitData struct", kNoMemoryText, 0);
        return false;
    }
    setParams = new (std::nothrow) FSRSetParams();
    if (!setParams) {
        failStartup(FCL_ERR_NO_MEMORY, "Could not alloc memory for FSRSetParams struct", kNoMemoryText, 0);
        return false;
    }
    return true;
}

// The first control message must be the initial data.
bool FclRestore::receiveInitialData(CWqNetwork* fir)
{
    // The message is received into this local record through the external buffer. It ends with the
    // function, so whatever the job needs later has to be stored by OnMsgInitData.
    FSRInitData received;
    wqsDatabuf_v2 buf;
    buf.setExternalBuffer(&received, sizeof received);
    unsigned long code = 0;
    bool timedOut = false;
    perfCounters.StartPerfCounter(__func__, kCounterRecvRestoreMsgs);
    perfCounters.StartPerfCounter(__func__, kCounterRecvRestoreMsgsBytes);
    // A null connection is turned into an ordinary error value, so it takes the same failure path
    // as a failed receive. `fir` is not used on that path.
    CYvError err =
        fir ? fir->ReceiveXDRMessage(code, &buf, nullptr, 0, -1, timedOut)
            : FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32FunctionFailed, "no connection to FIR");
    // A failed receive cancels its two counters, so it is not measured as a message; a successful
    // one adds the valid length of the buffer to the byte counter.
    if (err.IsError()) {
        perfCounters.CancelPerfCounter(__func__, kCounterRecvRestoreMsgs);
        perfCounters.CancelPerfCounter(__func__, kCounterRecvRestoreMsgsBytes);
    } else {
        perfCounters.StopPerfCounter(__func__, kCounterRecvRestoreMsgs);
        perfCounters.StopPerfCounter(__func__, kCounterRecvRestoreMsgsBytes, buf.getValidLen());
    }
    if (err.IsError() || code != FSR_MSG_INIT_DATA) {
        if (!err.IsError())
            fir->FreeReceivedMessage(code, &buf);
        // A stop request in place of the initial data is an orderly end: start-up returns false,
        // but without an event or a failure reason.
        if (!err.IsError() && code == FSR_MSG_STOP) {
            FSR_LOG(0, "Restore stops during initializations");
            return false;
        }
        *event << static_cast<unsigned long>(code) << static_cast<int>(FSR_MSG_INIT_DATA);
        event->CriticalEvent(FCL_ERR_WRONG_FIRST_MESSAGE, 0, 0);
        if (err.IsError())
            FSR_LOG(-1, "Receive for FSR_MSG_INIT_DATA message failed (ret [%s])", err.AsString(2).c_str());
        else
            FSR_LOG(0, "Received message [%lu] = [%s] instead of FSR_MSG_INIT_DATA", code,
                    WQS_FileSystemRestore_PM_STRING(code));
        setFailureReason(
            "Restore: Wrong parameters for the job. Possible mismatched version of Hubrix or "
            "corrupted install.");
        return false;
    }
    FSR_LOG(2, "Received message %s", WQS_FileSystemRestore_PM_STRING(code));
    bool stored = OnMsgInitData(&received);
    // The texts of the received record belong to the connection; the handler kept copies.
    fir->FreeReceivedMessage(code, &buf);
    if (!stored)
        return false;
    // Earlier events carry no job id from here, because initData is not filled until the handler
    // has run.
    event->setJobId(static_cast<int64_t>(initData->jobId));
    return true;
}

void FclRestore::initJobControl(int platformType, char* extra)
{
    const int64_t jobId = getJobID();
    // A failure is logged and nothing more; this step returns no result, so start-up goes on.
    if (jobCtrlClient->Init2(jobId, callerText, multiStreamSynthFull ? 7 : 4, platformType, extra, nullptr))
        return;
    if (multiStreamSynthFull)
        FSR_LOG_JOB(-1, jobId,
                    "Cannot initialize job control object in non control monitor mode for multi stram synth "
                    "full job");
    else
        FSR_LOG_JOB(-1, jobId, "Could not initialize job control object");
}

// Without the restore-job client the job goes on, without pending causes.
void FclRestore::initRestoreJobClient()
{
    const int64_t jobId = getJobID();
    if (jobClient->init(callerText, jobId, 4, false, nullptr)) {
        // The jobClient pointer stays non-null when init fails, so code that sets pending causes
        // has to go by this flag and not by the pointer alone.
        jobClientReady = 1;
        return;
    }
    FSR_LOG_JOB(-1, jobId, "Could not initialize job object.");
    setFailureReason(
        "Restore: Job Client initialization failure. Possible causes: Service down on Client "
        "and/or Hubrix, lost network connectivity to Hubrix, out of process memory or handles or "
        "corrupted install.");
}

// Task option 27 of set 7; Lanyx sync restores never fail on seek errors.
void FclRestore::readSeekFailureOption()
{
    SchedularInterfaceNet scheduler;
    bool option = false;
    if (scheduler.GetTaskOptionBoolean(getJobID(), 7, option, 27)) {
        // The option has the opposite sense to the member: true means carry on after a seek
        // failure, false means fail. When it cannot be read, failOnSeekFailure keeps the value it
        // had. OnMsgSnapSrc and OnMsgSnapSrcArray use it to decide whether a missing open archive
        // ends the job.
        if (!option) {
            failOnSeekFailure = 1;
            FSR_LOG(0, "Fail for Seek Failure selected (job option), restore would fail if seek failures happen.");
        } else {
            failOnSeekFailure = 0;
            FSR_LOG(0, "Restore would not fail if seek failures happen.");
        }
    }
    // This comes after the task option so that it overrides it.
    if (unixCompanion && unixCompanion->IsLanyxSyncRestore()) {
        failOnSeekFailure = 0;
        FSR_LOG(0, "Lanyx Sync restore will not fail on seek errors");
        FSR_LOG(0, "Restore Job will replicate deletes");
    }
}

void FclRestore::logJobDescription()
{
    const uint64_t appType = initData->appType;
    FSR_LOG(2, "appType %lu isEZUnixAppType %d", static_cast<unsigned long>(appType),
            isUnixFileSystemAppType(appType) ? 1 : 0);
    // The value is logged only under this exact tag; a job without a tag is passed over.
    if (initData->optionTag && std::strcmp(initData->optionTag, "for clrestore file extension") == 0)
        FSR_LOG(0, "Restore file name extension provided [%s]", initData->optionValue ? initData->optionValue : "");
}

// File-system restores may run as the job's restore-as user; not becoming that user ends the job.
bool FclRestore::checkRestoreAsUser()
{
    // For other application types the user is not checked here and the step succeeds.
    if (!isUnixFileSystemAppType(initData->appType))
        return true;
    std::string user;
    // 0 means that no error occurred, not that the process now runs as another user;
    // g_impersonated tells that.
    if (CheckImpersonateUser(user) == 0) {
        WQPlatformInfo info;
        uint64_t value = 0;
        // The setting counts when it can be read and is exactly 1; any other number leaves the
        // pass-through as it is.
        const bool disable = info.getNumber("FileSystemAgent", "bDisableACLPassthrough", &value) && value == 1;
        if (g_impersonated && disable) {
            FSR_LOG(0, "Registry key %s is set in %s section of registry with value 1", "bDisableACLPassthrough",
                    "FileSystemAgent");
            if (unixCompanion)
                unixCompanion->DisableACLPassthrough();
        }
        return true;
    }
    *event << user.c_str();
    event->MajorEvent(FCL_ERR_IMPERSONATE_USER, 0, 0);
    FSR_LOG(-1, "Error impersonating as user %s", user.c_str());
    setFailureReason("Restore: Error impersonating as user. ");
    // The flag alone is enough here, since it is set only after init succeeded on an existing
    // jobClient.
    if (jobClientReady) {
        *jobClient << user.c_str();
        jobClient->setPendingCause(FCL_ERR_IMPERSONATE_USER, {}, false, 300);
    }
    terminateOnFatalError();
    return false;
}

// Synchronising restores hold the sync-scan lock for the whole job.
bool FclRestore::holdSyncScanLock()
{
    // Other restores need no lock and pass this step without one.
    if (!unixCompanion || !unixCompanion->IsSyncRestore())
        return true;
    // The 0 is there to pick the overload: as an int it prefers the one that really calls
    // lockSyncScan().
    CYvError err = lockSyncScanOf(unixCompanion, 0);
    if (!err.IsError())
        return true;
    FSR_LOG_JOB(-1, getJobID(), "%s", err.AsString(1).c_str());
    // One code, derived from the lock error, serves both the event and the pending cause, so the
    // two agree.
    uint32_t code = FXErrorUtil::GetEventMessage(err);
    event->MinorEvent(code, 0, 0);
    if (jobClientReady)
        jobClient->setPendingCause(code, {}, false, 300);
    return false;
}

bool FclRestore::createArchiveFront()
{
    // clientNameFromHost is filled in by takeClientName when the client was looked up from a host
    // name.
    archive = new (std::nothrow) FsRestoreArchive(jobCtrlClient, proxyRestore, clientNameFromHost);
    if (!archive) {
        failStartup(FCL_ERR_NO_MEMORY_JOB, "Could not alloc memory for WQArchive object", kNoMemoryText,
                    FCL_ERR_NO_MEMORY_JOB);
        return false;
    }
    archive->setSequenceNumber(static_cast<int64_t>(initData->sequenceNumber));
    // The archive is given pointers to the controller's counters and the companion's table, so
    // both must outlive its use of them. Without a companion the table is null.
    archive->setPerfCounterInfo(&perfCounters, unixCompanion ? &unixCompanion->GetRestrePerfCounterInfo() : nullptr);
    return true;
}

// The statistics and the current-item record of the progress reports.
bool FclRestore::createStatistics()
{
    statistics = new (std::nothrow) FsRestoreStatistics(initData->numItemsToRestore);
    if (!statistics) {
        failStartup(FCL_ERR_NO_MEMORY_JOB, "Could not alloc memory for FsRestoreStatistics object", kNoMemoryText,
                    FCL_ERR_NO_MEMORY_JOB);
        return false;
    }
    restoreItem = new (std::nothrow) FSRRestoreItem();
    // The trailing () fills the buffer with zeros, so the name reads as an empty string until an
    // item is entered. The buffer takes 1023 characters and the terminator.
    if (restoreItem)
        restoreItem->name = new (std::nothrow) char[1024]();
    // The name is tested after the record, so a failed record allocation is not dereferenced.
    if (!restoreItem || !restoreItem->name) {
        failStartup(FCL_ERR_NO_MEMORY_JOB, "Could not alloc memory for FSRRestoreItem object", kNoMemoryText,
                    FCL_ERR_NO_MEMORY_JOB);
        return false;
    }
    return true;
}

// Database restores write into raw devices and may run as a database user.
bool FclRestore::prepareRawDeviceRestore()
{
    // The Greenplum option takes part in the decision; without a companion it counts as 0.
    if (!isRawDeviceAppType(initData->appType, unixCompanion ? unixCompanion->getGreenplumRestoreOption() : 0))
        return true;
    FSR_LOG(0, "setting restoreDataInRawDev = 1 for DB restores");
    restoreDataInRawDev = 1;
    std::shared_ptr<EvRstTask> task = FsrRestoreTaskOrLog(unixCompanion, getJobID());
    if (!task)
        return false;
    std::string user;
    // A job without this option, or with an empty name, goes on without a database user; only a
    // missing task fails the step.
    if (task->getOptionString(kOptionRestoreUserName, user) == 0 && !user.empty())
        takeDatabaseUser(user);
    return true;
}

// The progress interval of the application type; Documentum also reads its view option.
bool FclRestore::setProgressInterval()
{
    const uint64_t appType = initData->appType;
    // The interval is looked up under the type progressIntervalAppType returns, which can differ
    // from the job's own; the log lines show the looked-up one.
    uint64_t lookupType = progressIntervalAppType(appType);
    if (appType == kAppTypeDocumentum && !readDocumentumViewOption())
        return false;
    std::string seconds;
    if (WQGlobalParam::getUpdateRecoverySec(lookupType, seconds, nullptr) == 0) {
        FSR_LOG(0, "GUI progress updates will be sent every [%s] secs for app x%x", seconds.c_str(),
                static_cast<unsigned>(lookupType));
        statistics->SetTimeIntervalToUpdate(std::atoi(seconds.c_str()));
    } else {
        FSR_LOG(0, "Failed to get recovery update time for app x%x. Setting it to 5 mins default",
                static_cast<unsigned>(lookupType));
        // 300 seconds are the 5 minutes named in the log. A failed lookup does not stop the job.
        statistics->SetTimeIntervalToUpdate(300);
    }
    return true;
}

bool FclRestore::readDocumentumViewOption()
{
    // Only a missing task makes this step fail. An option that cannot be read is logged and leaves
    // m_docRestore unchanged.
    std::shared_ptr<EvRstTask> task = FsrRestoreTaskOrLog(unixCompanion, getJobID());
    if (!task)
        return false;
    bool doc = false;
    if (task->getOptionBool(kOptionDocumentumViewRestore, doc) == 0) {
        m_docRestore = doc;
        FSR_LOG(2, "Documentum m_docRestore=%d", m_docRestore ? 1 : 0);
    } else {
        FSR_LOG(0, "Failed to retrieve RESTOREDOCUMENTUMOPTION_DOC_VIEW_RESTORE option for Restore");
    }
    return true;
}

// Of the Restore Head session.
void FclRestore::readKeepAliveInterval()
{
    WQPlatformInfo info;
    uint64_t minutes = 0;
    bool found = info.getNumber("Wqd", "nKEEPALIVEINTERVAL", &minutes) != 0;
    // The value is kept in seconds and divided by 60 again for the log, so the log shows the
    // interval in effect, default included.
    keepAliveInterval = FclKeepAliveIntervalSeconds(found, minutes);
    FSR_LOG(0, "Keep Alive Messages will be sent every %lu minutes",
            static_cast<unsigned long>(keepAliveInterval / 60));
}

bool FclRestore::createControlQueue()
{
    msgQueue = new (std::nothrow) std::deque<FclRestoreMsg*>();
    if (msgQueue)
        return true;
    failStartup(FCL_ERR_NO_MEMORY_JOB, "Could not alloc memory for MsgQueue object", kNoMemoryText,
                FCL_ERR_NO_MEMORY_JOB);
    return false;
}

bool FclRestore::startMessageThread()
{
    // From here on a second thread runs, so members it shares with the host thread have to be set
    // up before this call.
    if (launchProcessRestoreMsgsThread(&FclRestore::processRestoreMsgsStatic))
        return true;
    // errno is saved at once. The number is then streamed into the event, and into the job client
    // if ready, before failStartup raises the event and sets the cause, so that it goes with them.
    int err = errno;
    *event << err;
    char line[64];
    std::snprintf(line, sizeof line, "Error [%d] while spawning a thread", err);
    if (jobClientReady)
        *jobClient << err;
    failStartup(FCL_ERR_THREAD, line,
                "Restore: Initialization failed to create a thread. Possible cause: Insufficient system "
                "resources.",
                FCL_ERR_THREAD);
    return false;
}

bool FclRestore::readDeleteBeforeRestore()
{
    std::shared_ptr<EvRstTask> task = FsrRestoreTaskOrLog(unixCompanion, getJobID());
    if (!task) {
        // The job is not started: the message thread must not outlive the failed start-up.
        terminateProcessMsgsThread();
        // Asking the thread to end is not enough: the join waits until it has really left before
        // start-up reports its failure.
        if (processMsgsThread)
            processMsgsThread->joinThread();
        return false;
    }
    bool deleteFirst = false;
    // 0 means the option was read. Otherwise the companion keeps its present setting, and start-up
    // still succeeds.
    if (task->getOptionBool(kOptionDeleteBeforeRestore, deleteFirst) == 0) {
        FSR_LOG(1, "RESTORECOMMONOPTIONS_DELETE_FILES_BEFORE_RESTORE was %s.", deleteFirst ? "set" : "not set");
        unixCompanion->SetDeleteFileBeforeRestore(deleteFirst);
    } else {
        FSR_LOG(1, "Failed to read RESTORECOMMONOPTIONS_DELETE_FILES_BEFORE_RESTORE.");
    }
    return true;
}
