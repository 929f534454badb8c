#include "restore/unix/companion.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <new>

#include "platform/fileutil.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/shares.h"
#include "platform/strings.h"
#include "platform/taskoptions.h"
#include "platform/threads.h"
#include "platform/timestamps.h"
#include "restore/factory/option_bits.h"
#include "restore/unix/reserved_options.h"

namespace {
constexpr const char* kFsAgentSection = "FileSystemAgent";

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

    m_proxySeekBatch.count = 0;
    m_proxySeekCapacity = FSR_PROXY_SEEK_BATCH_CAPACITY;
    // One record more than the capacity, zeroed; none on allocation failure.
    m_proxySeekBatch.entries = new (std::nothrow) FSRSeekArchive[m_proxySeekCapacity + 1];

    resetDBRestoreFromMultiplexedBackup();
    setIsProxyHeaderEntry(true);
    readSeekWindowSetting();
}

FclRestoreUNIX::~FclRestoreUNIX()
{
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
        for (uint32_t i = 0; i < used; ++i)
            free(m_proxySeekBatch.entries[i].path);
        delete[] m_proxySeekBatch.entries;
        m_proxySeekBatch.entries = nullptr;
        m_proxySeekBatch.count = 0;
    }

    if (m_restoreToVMObject) {
        if (m_restoreToVMRelease)
            m_restoreToVMRelease(m_restoreToVMObject);
        m_restoreToVMObject = nullptr;
    }
}

void FclRestoreUNIX::buildPerfCounterTable()
{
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

void FclRestoreUNIX::ResetLanyxObjects()
{
    m_lanyxSyncGuid.clear();
    m_lanyxSyncPath.clear();
    m_lanyxSyncVersionTag.clear();
    m_bLanyxSyncLastFile = false;
}

bool FclRestoreUNIX::EmptyLanyxSyncRestoreObjects() const
{
    if (m_bLanyxDownloadRestore)
        return m_lanyxSyncPath.empty();
    return m_lanyxSyncGuid.empty() || m_lanyxSyncPath.empty() || m_lanyxSyncVersionTag.empty();
}

// ---- Stubs ----

void FclRestoreUNIX::InitializeCrossPlatformStubCheckParams()
{
    // The decision itself belongs to the cross-platform stub check; until it is made the
    // fields keep their initial values.
    if (m_bStubCheckParamsInitialised)
        return;
    m_bStubCheckParamsInitialised = true;
}

bool FclRestoreUNIX::IsDoCrossPlatformStubCheck()
{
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
    m_suspendMask.fetch_or(reason);
    FSR_LOG(0, "Suspending restore message processor, reason=%d", static_cast<int>(reason));
}

void FclRestoreUNIX::ResumeRestoreMessageProcessor()
{
    m_suspendMask.store(0);
    FSR_LOG(0, "Resumign restore message processor");
}

// ---- Members handed out ----

void FclRestoreUNIX::SetSyncPathMapper(std::shared_ptr<CSyncRestorePathMapper> mapper)
{
    m_syncPathMapper = std::move(mapper);
}

void FclRestoreUNIX::SetAutoMountManager(std::shared_ptr<FileShareAutoMountManager> manager)
{
    m_autoMountManager = std::move(manager);
}

void FclRestoreUNIX::SetAutoMountOptions(const std::string& options)
{
    m_autoMountOptions = options;
    if (m_autoMountManager)
        m_autoMountManager->SetAutoMountOptions(options);
}

// ---- Decisions and caches ----

CYvError FclRestoreUNIX::getRestoreTaskObject(int64_t jobId, std::shared_ptr<EvRstTask>& out, bool fetchContent)
{
    if (m_cachedRestoreTask) {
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
        m_lustreCopyToolSetting = (found && value == 1) ? 1 : 0;
    }
    return m_lustreCopyToolSetting == 1;
}

void FclRestoreUNIX::InitializeShouldRestoreFolderTimestamp(uint64_t appType, bool isUnixFsAppType, uint64_t options,
                                                            bool isSyncRestore)
{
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
    if (m_restoreTsHandler)
        return true;
    try {
        m_restoreTsHandler = std::make_shared<CRestoreTimestampHandler>(backupDomain, jobId, jobCtrl, results);
    } catch (const std::bad_alloc&) {
        m_restoreTsHandler.reset();
    }
    return m_restoreTsHandler != nullptr;
}

// ---- Reserved option string ----

namespace {

enum class ReservedKind { Int, UInt, Text };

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

constexpr int32_t kWin32InvalidParameter = 87;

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
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

}  // namespace

CYvError FclRestoreUNIX::ParseInitDataReservedString(const char* reserved)
{
    if (reserved == nullptr || *reserved == '\0')
        return CYvError::Success();

    CReservedOptions options;
    std::string why;
    if (!options.parse(reserved, why)) {
        const std::string text = "Malformed reserved option string: " + why;
        return FXErrorUtil::ErrorWin32(FX_LOCATION, kWin32InvalidParameter, text.c_str());
    }
    CYvError checked = checkReservedValues(options);
    if (checked.IsError())
        return checked;
    // After the check: a number key's value is shown only once it is known to be a number.
    FSR_LOG(2, "Parsing InitData reserved string [%s]", loggableReservedString(options).c_str());

    // Values are known to be well formed here; absent keys read as 0 or "".
    auto text = [&](const char* key) {
        const std::string* value = options.find(key);
        return value ? *value : std::string();
    };
    auto number = [&](const char* key) {
        int32_t value = 0;
        ParseReservedInt(text(key), value);
        return value;
    };
    auto unsignedNumber = [&](const char* key) {
        uint32_t value = 0;
        ParseReservedUInt(text(key), value);
        return value;
    };
    // Integer flags count only when they are exactly 1.
    auto flag = [&](const char* key) { return number(key) == 1; };

    bool handled = false;
    const bool live = flag("fsLiveRestore");
    const bool blockLevel = flag("fsBlockLevelRestore");
    m_bLanyxSyncRestore = flag("LanyxDriveRestore");
    m_lanyxWebFolderId = number("LanyxWebFolderID");
    m_greenplumRestoreOption = number("GreenplumExtendedRestoreOption");
    m_bLanyxDownloadRestore = flag("LanyxDriveDownload");
    m_bUseIndexingV2 = flag("UseIndexingV2");

    m_bAutoMountShare = flag("OPT:automountshare");
    if (m_bAutoMountShare)
        FSR_LOG(0, "This restore requires automatic mount of share for in-place restore");
    m_bDoNotUnmountShares = flag("OPT:donotunmountshares");
    if (m_bDoNotUnmountShares)
        FSR_LOG(0, "Automatic mounted shares will not be unmounted, will be done by Controller");
    else
        FSR_LOG(0, "Automatic mounted shares will be unmounted");
    if (m_bUseIndexingV2)
        FSR_LOG(0, "Using Indexing V2");

    m_hadoopDestinationInstanceId = unsignedNumber("HadoopInstance");
    m_hadoopRestUtilPort = unsignedNumber("sHadoopRestUtilPort");
    if (m_greenplumRestoreOption != 0)
        FSR_LOG(0,
                "=============================== This is Greenplum Restore option [%s] "
                "=======================",
                m_greenplumRestoreOption == 1 ? "SEGMENT " : "JOBRESULTS");
    if (m_bLanyxDownloadRestore)
        FSR_LOG(0, "========================= This is Lanyx Restore =========================");

    m_bDistributedRestore = flag("DistributedRestore");
    if (m_bDistributedRestore) {
        m_bTimestampRestoreEnabled = flag("TimestampRestoreEnabled");
        FSR_LOG(0, "This is Distributed restore");
        m_bDistributedTimestampPhase = flag("DistributedRestoreTimestampPhase");
        m_bMultiNodeRestore = flag("DistributedMultiNodeRestore");
        FSR_LOG(0, "This is a distributed %s%srestore", m_bMultiNodeRestore ? "multinode " : "",
                m_bDistributedTimestampPhase ? "timestamp " : "");
        m_bVLRBackupCopyMultiStream = flag("DistributedVLRBackupCopyRestore");
        m_rawDeviceNameMapping = text("BackupCopyRawDeviceNameMapping");
        m_blockDeviceConfigFile = text("BlockDeviceConfigFile");
        if (m_bVLRBackupCopyMultiStream)
            FSR_LOG(0, "This is Multi-Stream Volume level Restore from BackupCopy");
        const int32_t solrType = number("SolrIndexRestoreType");
        if (solrType == 2) {
            m_bSolrCloudRestore = true;
            FSR_LOG(0, "This is Solr cloud restore");
            const std::string clientId = text("SolrCloudClientID");
            if (clientId.empty())
                FSR_LOG(0, "Missing solr cloud client id");
            else
                m_solrCloudClientId = static_cast<uint64_t>(static_cast<int64_t>(atoiClamped(clientId)));
        } else if (solrType == 1) {
            m_bSolrDBRestore = true;
            FSR_LOG(0, "This is single node Solr restore");
        }
    }

    m_bExtentItemRestore = flag("ExtentItemRestore");
    if (m_bExtentItemRestore)
        FSR_LOG(0, "============ This is Extent based Restore ===========");
    m_bContentIndexingRestore = flag("ContentIndexingRestore");
    if (m_bContentIndexingRestore)
        FSR_LOG(0, "================ This is a content indexing restore ================");
    m_bHBaseRestore = flag("HBaseRestore");
    if (m_bHBaseRestore)
        FSR_LOG(0, "============ This is Apache HBase Restore ============");

    if (m_hadoopDestinationInstanceId != 0) {
        FSR_LOG(0,
                "===========================  This is a Hadoop Restore (destination instance ID=%lu "
                "==================================",
                static_cast<unsigned long>(m_hadoopDestinationInstanceId));
        m_bHadoopRestore = true;
        handled = true;
        FSR_LOG(0, "Holes will be restored as flat");
        bool replicate = false;
        WQPlatformInfo info;
        if (info.getBoolean(kFsAgentSection, "nReplicateHadoopExtentsAfterConcat", replicate) && replicate) {
            m_bReplicateHadoopExtentsAfterConcat = true;
            FSR_LOG(0, "Hadoop largefile extents will be replicated after concat");
        }
    }

    m_bCassandraRestore = flag("CassandraRestore");
    m_bCassandraStagedRestore = flag("CassandraStagedRestore");
    m_bSplunkRestore = flag("SplunkRestore");
    m_bMongoDbRestore = flag("MongoDbRestore");
    m_mongoDbLogRestorePath = text("MongoDbLogRestore");
    if (!m_mongoDbLogRestorePath.empty())
        FSR_LOG(0, "MongoDb Log Restore Path: %s", m_mongoDbLogRestorePath.c_str());
    if (m_bMongoDbRestore)
        FSR_LOG(0, "MongoDb restores [%d]", 1);
    if (m_bSplunkRestore)
        FSR_LOG(0, "This is a Splunk restore");
    if (m_bCassandraRestore) {
        const std::string dataDirs = text("CassandraRestoreDataDirectory");
        FSR_LOG(0, " Cassandra restores [%d]", 1);
        FSR_LOG(0, " Cassandra data directory [%s]", dataDirs.c_str());
        readNodeDirectories(dataDirs, m_cassandraDataDirs);
        readCassandraTables(text("CassandraMeta"), m_cassandraTableDirs);
    }
    if (m_bCassandraStagedRestore) {
        const std::string staging = text("CassandraStagedRestoreStagingLoc");
        FSR_LOG(0, " Cassandra staged restores [%d]", 1);
        FSR_LOG(0, " Cassandra staging directory [%s]", staging.c_str());
        readNodeDirectories(staging, m_cassandraStagingLocs);
    }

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

    if (!handled && live && blockLevel) {
        const std::string mountXml = text("SnapMountXMLParams");
        if (!mountXml.empty()) {
            Ovk::BlockLevelMountInfo mountInfo;
            if (mountInfo.unserialize(mountXml) == 0) {
                m_bBlockLevelLiveRestore = true;
                handled = true;
            } else {
                // The description may hold credentials: its size only.
                FSR_LOG(-1,
                        "Failed to unserialize XML string [%s], though the options of Live Block Level restores "
                        "were set, restore may fail!!!",
                        hiddenValue(mountXml).c_str());
            }
        }
    }

    if (!handled && flag("DBRestoreFromMultiplexedBackup")) {
        FSR_LOG(0, "%s", kEqualsLine.c_str());
        FSR_LOG(0, "Restore of DB from multiplexed backup ");
        FSR_LOG(0, "%s", kEqualsLine.c_str());
        setDBRestoreFromMultiplexedBackup(true);
        handled = true;
    }

    m_pgSrcWalDir = text("pgSrcWalDir");
    if (!m_pgSrcWalDir.empty())
        FSR_LOG(0, "Postgres Log restore : Source Wal directory = %s", m_pgSrcWalDir.c_str());
    return CYvError::Success();
}
