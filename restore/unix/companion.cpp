/*
 * Builds up and tears down the state that one controller's restore shares between its host,
 * message and pipeline threads, and answers the questions that depend on it. The constructor makes
 * the counter table, the proxy seek batch, the seek window and the container map; the destructor
 * gives back the scan mutex, the batch's paths and the VM object. In between, lazily made members
 * (restore task, Lustre setting, time-stamp handler) are filled at first use and then reused.
 * Settings come from the platform configuration, with a built-in default where a key is absent.
 */
#include "restore/unix/companion.h"

#include <cstdlib>
#include <new>

#include "platform/log.h"
#include "platform/settings.h"
#include "platform/shares.h"
#include "platform/taskoptions.h"
#include "platform/threads.h"
#include "platform/timestamps.h"
#include "restore/factory/option_bits.h"
#include "restore/unix/container_config.h"

namespace {
constexpr const char* kFsAgentSection = "FileSystemAgent";

// Shared by the companions of the process, hence atomic. It reads 0 until start-up sets it, and
// getRestoreTaskObject falls back on it.
std::atomic<int64_t> g_processJobId{0};

const char* trueFalse(bool value)
{
    return value ? "true" : "false";
}
}  // namespace

void FclRestoreUNIX::SetProcessJobId(int64_t jobId)
{
    g_processJobId.store(jobId);
}

int64_t FclRestoreUNIX::GetProcessJobId()
{
    return g_processJobId.load();
}

FclRestoreUNIX::FclRestoreUNIX(FclRestore* owner) : m_owner(owner)
{
    buildPerfCounterTable();

    // The count and the capacity are set before the allocation: the array's size comes from the
    // capacity, and the destructor relies on both to know how many paths to free.
    m_proxySeekBatch.count = 0;
    m_proxySeekCapacity = FSR_PROXY_SEEK_BATCH_CAPACITY;
    // One record more than the capacity, zeroed; none on allocation failure.
    m_proxySeekBatch.entries = new (std::nothrow) FSRSeekArchive[m_proxySeekCapacity + 1];

    resetDBRestoreFromMultiplexedBackup();
    setIsProxyHeaderEntry(true);
    readSeekWindowSetting();
    m_containerConfigs = std::make_shared<CContainerConfigInfo>();
}

FclRestoreUNIX::~FclRestoreUNIX()
{
    // The mutex is unlocked before it is deleted, so that the hold on the scan ends with the
    // companion. The guard covers the pointer, which is cleared so that nobody finds a deleted
    // mutex.
    m_syncScanGuard.Lock();
    if (m_syncScanMutex) {
        m_syncScanMutex->unlock();
        delete m_syncScanMutex;
        m_syncScanMutex = nullptr;
    }
    m_syncScanGuard.Unlock();

    m_syncPathMapper.reset();
    m_autoMountManager.reset();

    if (m_proxySeekBatch.entries) {
        // Never beyond the array, whatever the count says.
        const uint32_t used =
            m_proxySeekBatch.count <= m_proxySeekCapacity + 1 ? m_proxySeekBatch.count : m_proxySeekCapacity + 1;
        // The paths come from malloc, so they go back through free, and before the array that
        // holds the only pointers to them. An entry with a null path is harmless here.
        for (uint32_t i = 0; i < used; ++i)
            free(m_proxySeekBatch.entries[i].path);
        delete[] m_proxySeekBatch.entries;
        m_proxySeekBatch.entries = nullptr;
        m_proxySeekBatch.count = 0;
    }

    if (m_restoreToVMObject) {
        // Only the plug-in knows how to release its object. Without a release operation the
        // pointer is merely forgotten, never deleted here.
        if (m_restoreToVMRelease)
            m_restoreToVMRelease(m_restoreToVMObject);
        m_restoreToVMObject = nullptr;
    }
}

// A row's position is its counter number, so a new row goes where FsrPerfCounter puts it. Names do
// not identify a row: "sendMsgToRestHead" is both row 1 (id 8034) and row 16 (id 8045).
void FclRestoreUNIX::buildPerfCounterTable()
{
    // In the order of FsrPerfCounter (restore/controller/perf_counter_ids.h): the timers name rows by it.
    m_perfCounterInfo = {
        {"recvRestMsgs", 0, false, 8033},  {"sendMsgToRestHead", 0, false, 8034}, {"NetworkRead", 0, false, 8035},
        {"sendMsgToFIR", 0, false, 8036},  {"RecvData", 0, false, 8004},          {"RecvHole", 1, false, 8037},
        {"RecvEOF", 0, false, 8005},       {"Close AFile", 0, false, 8038},       {"Hi Water", 0, false, 8039},
        {"Lo Water", 0, false, 8040},      {"Slot Wait", 0, false, 8041},         {"RestQue Msg Wait", 0, false, 8042},
        {"DiskWrite", 1, false, 8001},     {"Read recvRestMsgs", 1, true, 8043},  {"Send sendMsgToFIR", 1, true, 8044},
        {"readPipeline", 1, false, 8024},  {"sendMsgToRestHead", 1, true, 8045},  {"Open File", 0, false, 8003},
        {"Seek Decision", 0, false, 8046}, {"Write Opt Hdr", 0, false, 8047},
    };
}

void FclRestoreUNIX::readSeekWindowSetting()
{
    // The defaults are stored first, so a missing, zero or too large setting simply leaves them
    // standing.
    m_seeksSent.store(0);
    m_seeksAllowed.store(static_cast<int32_t>(FSR_DEFAULT_SEEKS_ALLOWED));
    m_seekMarkerBatch.store(static_cast<int32_t>(FSR_DEFAULT_SEEK_MARKER_BATCH));

    const char* key = "nSeekMarkerBatchSize";
    uint64_t value = 0;
    WQPlatformInfo info;
    // A batch beyond half the 32-bit range would make the allowance wrap negative and stall
    // seek forwarding for good; such a value keeps the default window.
    if (info.getNumber(kFsAgentSection, key, &value) && value != 0) {
        FSR_LOG(0, "Registry key %s exists in %s section with value %lu", key, kFsAgentSection,
                static_cast<unsigned long>(value));
        // The allowance is twice the batch: 1000 gives 1000 and 2000. The largest value accepted,
        // 0x3FFFFFFF, doubles to 0x7FFFFFFE, which still fits a signed 32-bit integer. The line
        // above logs the value as configured; the closing line logs what is in force.
        if (value <= 0x3FFFFFFF) {
            m_seekMarkerBatch.store(static_cast<int32_t>(value));
            m_seeksAllowed.store(static_cast<int32_t>(2 * value));
        }
    }
    FSR_LOG(0, "Seek marker will be sent every %d msgs, Allowed=%d msgs", m_seekMarkerBatch.load(),
            m_seeksAllowed.load());
}

void FclRestoreUNIX::resetDBRestoreFromMultiplexedBackup()
{
    m_restorePathParameterIndex = 0;
    m_bDBRestoreFromMultiplexedBackup = false;
}

// ---- Lanyx ----

CYvError FclRestoreUNIX::ConnectLanyxSyncProxyApiConnection(const std::string&)
{
    return CYvError::Success();
}

CYvError FclRestoreUNIX::DisconnectLanyxProxyApiConnection()
{
    return CYvError::Success();
}

CYvError FclRestoreUNIX::MarkLanyxDriveFileRestoreComplete(bool)
{
    return CYvError::Success();
}

std::string FclRestoreUNIX::GenerateLanyxRestoreStagingPath(const std::string&)
{
    return std::string();
}

void FclRestoreUNIX::SetLanyxSyncObjects(const std::string& guid, const std::string& path,
                                         const std::string& versionTag, bool lastFile)
{
    m_lanyxSyncGuid = guid;
    m_lanyxSyncPath = path;
    m_lanyxSyncVersionTag = versionTag;
    m_bLanyxSyncLastFile = lastFile;
    FSR_LOG(3, "Recived GUID=[%s], Path=[%s], VTag=[%s] %s", guid.c_str(), path.c_str(), versionTag.c_str(),
            lastFile ? "for LAST FILE" : "");
}

// Afterwards EmptyLanyxSyncRestoreObjects answers true for both download and sync restores. The
// restore-kind flags and the web folder id stay as they are.
void FclRestoreUNIX::ResetLanyxObjects()
{
    m_lanyxSyncGuid.clear();
    m_lanyxSyncPath.clear();
    m_lanyxSyncVersionTag.clear();
    m_bLanyxSyncLastFile = false;
}

bool FclRestoreUNIX::EmptyLanyxSyncRestoreObjects() const
{
    // A download needs only the path, while a sync also needs the GUID and the version tag. With
    // GUID and path set but no tag, a download counts as filled and a sync as empty.
    if (m_bLanyxDownloadRestore)
        return m_lanyxSyncPath.empty();
    return m_lanyxSyncGuid.empty() || m_lanyxSyncPath.empty() || m_lanyxSyncVersionTag.empty();
}

// ---- Stubs ----

bool FclRestoreUNIX::IsDoCrossPlatformStubCheck()
{
    // Must come before the fields are read: the check flag starts as true, which is not yet a
    // decision.
    InitializeCrossPlatformStubCheckParams();
    return m_bCrossPlatformStubCheck && !m_bDontRestoreData;
}

_StubType FclRestoreUNIX::GetSourceStubType()
{
    InitializeCrossPlatformStubCheckParams();
    return m_sourceStubType;
}

// ---- Seek window ----

void FclRestoreUNIX::SuspendRestoreMessageProcessor(uint32_t reason)
{
    // Reasons are added as bits, so suspending twice for 0x1 still leaves 0x1 and one resume is
    // enough.
    m_suspendMask.fetch_or(reason);
    FSR_LOG(0, "Suspending restore message processor, reason=%d", static_cast<int>(reason));
}

void FclRestoreUNIX::ResumeRestoreMessageProcessor()
{
    // Clears the whole mask, whatever reasons were set, not just one bit.
    m_suspendMask.store(0);
    FSR_LOG(0, "Resumign restore message processor");
}

// ---- Members handed out ----

void FclRestoreUNIX::SetSyncPathMapper(std::shared_ptr<CSyncRestorePathMapper> mapper)
{
    // Replaces the companion's hold on an earlier mapper, so a raw pointer taken from
    // GetSyncPathMapper should not be kept across this call.
    m_syncPathMapper = std::move(mapper);
}

void FclRestoreUNIX::SetAutoMountManager(std::shared_ptr<FileShareAutoMountManager> manager)
{
    m_autoMountManager = std::move(manager);
}

void FclRestoreUNIX::SetAutoMountOptions(const std::string& options)
{
    // Stored even without a manager, for the one made later; a manager already in place is told
    // directly.
    m_autoMountOptions = options;
    if (m_autoMountManager)
        m_autoMountManager->SetAutoMountOptions(options);
}

// ---- Decisions and caches ----

CYvError FclRestoreUNIX::getRestoreTaskObject(int64_t jobId, std::shared_ptr<EvRstTask>& out, bool fetchContent)
{
    if (m_cachedRestoreTask) {
        // A task fetched with content serves both kinds of request, one without content only those
        // that do not ask for it. After a call with false, a call with true fetches again, and
        // later calls with either value reuse that second task. The job id plays no part in a
        // cache hit.
        if (m_bFetchContent || !fetchContent) {
            FSR_LOG(0, "Reusing cached EvRstTask with m_bFetchContent=%s", trueFalse(m_bFetchContent));
            out = m_cachedRestoreTask;
            return CYvError::Success();
        }
        // The cached task lacks the content asked for now.
        m_cachedRestoreTask.reset();
        m_bFetchContent = false;
    }

    if (jobId < 1)
        jobId = GetProcessJobId();

    FSR_LOG(0, "Fetching EvRstTask with bFetchContent=%s", trueFalse(fetchContent));
    std::shared_ptr<EvRstTask> task;
    try {
        task = std::make_shared<EvRstTask>(jobId, 0, nullptr, false, fetchContent);
    } catch (const std::bad_alloc&) {
        // On this path the cache is empty and `out` is untouched, so the next call tries the fetch
        // again. Other exceptions of the constructor pass through to the caller.
        return FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32OutOfMemory,
                                       "Allocation has failed for Restore Task object");
    }
    m_cachedRestoreTask = task;
    m_bFetchContent = fetchContent;
    out = task;
    FSR_LOG(0, "Fetching EvRstTask done with bFetchContent=%s", trueFalse(fetchContent));
    return CYvError::Success();
}

bool FclRestoreUNIX::IsLustreCopyToolEnabled()
{
    if (m_lustreCopyToolSetting == -1) {
        uint64_t value = 0;
        WQPlatformInfo info;
        const bool found = info.getNumber(kFsAgentSection, "bEnableLustreCopyTool", &value) != 0;
        // Only the value 1 enables the tool; a missing key or a 2 stores 0. Either result replaces
        // the -1, so the setting is not read again.
        m_lustreCopyToolSetting = (found && value == 1) ? 1 : 0;
    }
    return m_lustreCopyToolSetting == 1;
}

void FclRestoreUNIX::InitializeShouldRestoreFolderTimestamp(uint64_t appType, bool isUnixFsAppType, uint64_t options,
                                                            bool isSyncRestore)
{
    // Starts at 1 so that an absent setting does not disable the feature. A non-zero setting does
    // not force it on either: the rules below still apply.
    uint64_t preserve = 1;
    WQPlatformInfo info;
    if (info.getNumber(kFsAgentSection, "nPreserveFolderTimestamp", &preserve) && preserve == 0) {
        FSR_LOG(0, "Folder timestamp restore is disabled as 'nPreserveFolderTimestamp' set to 0");
        m_bTimestampRestoreEnabled = false;
    } else if (!isUnixFsAppType) {
        FSR_LOG(0, "Disabling folder timestamp restore as it is not a unix fs apptype %ld", static_cast<long>(appType));
        m_bTimestampRestoreEnabled = false;
    } else if (options & RESTORE_OPT_INDEX_CACHE) {
        FSR_LOG(0, "Disabling folder timestamp restore as it is an index cache restore");
        m_bTimestampRestoreEnabled = false;
    } else if (isSyncRestore) {
        FSR_LOG(0, "Disabling folder timestamp restore for Sync restores");
        m_bTimestampRestoreEnabled = false;
    } else if (options & RESTORE_OPT_SYNTHETIC_FULL) {
        FSR_LOG(0, "Disabling folder timestamp restore for Synthfull restores");
        m_bTimestampRestoreEnabled = false;
    } else {
        m_bTimestampRestoreEnabled = true;
    }
}

bool FclRestoreUNIX::InitializeRestoreTimestampHandler(uint32_t backupDomain, int64_t jobId, WQJobCtrlClient* jobCtrl,
                                                       StoreResults* results)
{
    // The first handler stays; the arguments of later calls are ignored.
    if (m_restoreTsHandler)
        return true;
    try {
        m_restoreTsHandler = std::make_shared<CRestoreTimestampHandler>(backupDomain, jobId, jobCtrl, results);
    } catch (const std::bad_alloc&) {
        m_restoreTsHandler.reset();
    }
    return m_restoreTsHandler != nullptr;
}
