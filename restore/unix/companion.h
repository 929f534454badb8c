// The controller's Unix companion: restore-kind flags, seek window, per-job caches and the
// performance-counter table, one per FclRestore.
//
// Threads: the host thread (start-up, finalisation), the message thread (control messages) and the
// pipeline thread (stream handlers) all use the companion. Flags of the restore kind are written
// during start-up or at set-params, before the pipeline thread starts, and only read afterwards;
// each field below that is shared while several threads run says what guards it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "restore/controller/messages.h"
#include "restore/controller/sync.h"

class FclRestore;
class EvRstTask;
class IDBBackup;
class CSyncRestorePathMapper;
class CRestoreTimestampHandler;
class CContainerConfigInfo;
class CContainerConfig;
struct RZFileHeader;
class IndexMetaDataHelper;
struct ParseBufferParams;
namespace IdxMetadata {
struct IdxMetaData;
}
class FileShareAutoMountManager;
class WqNamedMutex;
class WQJobCtrlClient;
class WQRstJobClient;
class StoreResults;
class FsRestoreObjectsFactory;
class FsRestoreUnixObjectsFactory;
class FsRestoreObject;

// Kind of the client that backed a stub up (0 = not decided).
enum _StubType : int32_t {
    STUB_TYPE_NONE = 0,
    STUB_TYPE_WINDOWS = 1,
    STUB_TYPE_WINDOWS_ALT = 2,
    STUB_TYPE_CELERRA = 3,
    STUB_TYPE_NAS = 4,
    STUB_TYPE_UNIX = 6,
};

// One row of the restore performance-counter table. Row i is registered as counter i.
struct _rstrPerfCounterInfo {
    std::string name;
    uint32_t type;  // non-zero: the counter's byte count is reported
    bool flag;      // handed unchanged to the counter set
    uint32_t id;    // id reported to the job performance manager
};

// Suspend reasons of the message processor (bit values of the suspend mask).
constexpr uint32_t RESTORE_MSG_PROCESSOR_SUSPEND_REASON_FLAG = 0x1;  // seek window full

// Default seek window: a marker after every 4096 forwarded seek arrays, 8192 allowed in flight.
constexpr uint32_t FSR_DEFAULT_SEEK_MARKER_BATCH = 4096;
constexpr uint32_t FSR_DEFAULT_SEEKS_ALLOWED = 8192;
constexpr uint32_t FSR_PROXY_SEEK_BATCH_CAPACITY = 16;

// Releases the agentless restore-to-VM object through the plug-in's own operation.
using FsrRestoreToVMRelease = void (*)(void* object);

class FclRestoreUNIX {
public:
    // Never fails; a failed allocation of the proxy seek batch leaves its entries null.
    explicit FclRestoreUNIX(FclRestore* owner);
    ~FclRestoreUNIX();
    FclRestoreUNIX(const FclRestoreUNIX&) = delete;
    FclRestoreUNIX& operator=(const FclRestoreUNIX&) = delete;

    // ---- Lanyx (laptop drive) restores: the proxy API is not part of this library ----
    CYvError ConnectLanyxSyncProxyApiConnection(const std::string& path);
    CYvError DisconnectLanyxProxyApiConnection();
    CYvError MarkLanyxDriveFileRestoreComplete(bool success);
    std::string GenerateLanyxRestoreStagingPath(const std::string& path);
    void SetLanyxSyncObjects(const std::string& guid, const std::string& path, const std::string& versionTag,
                             bool lastFile);
    void ResetLanyxObjects();
    bool EmptyLanyxSyncRestoreObjects() const;

    // ---- Restore kind ----
    bool IsLanyxSyncRestore() const { return m_bLanyxSyncRestore; }
    bool IsLanyxRestore() const { return m_bLanyxDownloadRestore; }
    bool IsSyncRestore() const { return m_bSyncRestore; }
    bool IsRefCopyRestore() const { return m_bRefCopyRestore; }
    bool IsFsBlockLevelLiveRestore() const { return m_bBlockLevelLiveRestore; }
    bool isDBRestoreFromMultiplexedBackup() const { return m_bDBRestoreFromMultiplexedBackup; }
    void setDBRestoreFromMultiplexedBackup(bool value) { m_bDBRestoreFromMultiplexedBackup = value; }
    void resetDBRestoreFromMultiplexedBackup();
    bool IsHlinkBaseFile() const { return m_bHlinkBaseFile; }
    bool IsSolrDBRestore() const { return m_bSolrDBRestore; }
    bool IsSolrCloudRestore() const { return m_bSolrCloudRestore; }
    uint64_t GetSolrCloudClientID() const { return m_solrCloudClientId; }
    std::shared_ptr<IDBBackup> GetSolrIndexDB() const { return m_solrIndexDB; }
    void SetSolrIndexDB(std::shared_ptr<IDBBackup> db) { m_solrIndexDB = std::move(db); }
    bool IsHadoopRestore() const { return m_bHadoopRestore; }
    bool IsReplicateHadoopExtentsAfterConcat() const { return m_bReplicateHadoopExtentsAfterConcat; }
    uint64_t GetHadoopDestinationInstanceID() const { return m_hadoopDestinationInstanceId; }
    bool IsCacheDBRestore() const { return m_bCacheDBRestore; }
    bool isDistributedRestore() const { return m_bDistributedRestore; }
    int32_t getGreenplumRestoreOption() const { return m_greenplumRestoreOption; }
    bool IsDontRestoreData() const { return m_bDontRestoreData; }
    bool IsCloudRestore() const { return m_bCloudRestore; }
    uint64_t getDestAppType() const { return m_destAppType; }
    // 37 is the cloud-instance type of Google Cloud Spanner.
    bool IsSpannerInstance() const { return m_cloudInstanceType == 37; }
    bool IsDestinationGluster() const { return m_bDestinationGluster; }
    // Sets the Gluster flag when a "fuse.glusterfs" mount of `mountTable` lies at or above
    // `destination` (deepest mount directories tried first); never clears it.
    void CheckIfDestinationIsGluster(const std::string& destination, const char* mountTable = "/proc/self/mounts");
    // Whether `path` is an iPhoto photo under the smart-content folder; then `stripped` is its
    // name below the folder without the photo marker and `deep` whether it has five elements or
    // more. Other paths leave both untouched.
    bool IsIphotoSmartContent(const std::string& path, std::string& stripped, bool& deep) const;
    // IBM i integrated file system paths (host operations; nothing in the library calls them).
    bool isValidIASPPath(const std::string& path) const;
    bool isValidQSYSPath(const std::string& path) const;
    std::string stripPathLevlel(const std::string& path, int level) const;
    bool IsIphotoFileRestore() const { return m_bIphotoFileRestore; }
    void SetIphotoFileRestore(bool value) { m_bIphotoFileRestore = value; }
    void SetIphotoPreviousImagePath(const std::string& path) { m_iphotoPreviousImagePath = path; }
    bool IsVLRBackupCopyMultiStreamRestore() const { return m_bVLRBackupCopyMultiStream; }
    bool IsLiveSyncRestore() const { return m_bLiveSyncRestore; }
    void SetLiveSyncRestore(bool value) { m_bLiveSyncRestore = value; }
    bool IsAutoScaleIndexRestore() const { return m_bAutoScaleIndexRestore; }
    void SetAutoScaleIndexRestore(bool value) { m_bAutoScaleIndexRestore = value; }
    bool IsTimestampRestoreEnabled() const { return m_bTimestampRestoreEnabled; }
    void SetTimestampRestoreEnabled(bool value) { m_bTimestampRestoreEnabled = value; }
    bool IsDistributedTimestampRestore() const { return m_bDistributedTimestampPhase; }
    bool IsMultiNodeRestore() const { return m_bMultiNodeRestore; }
    int GetMultiNodeTaskId() const { return m_multiNodeTaskId.load(); }
    void SetMultiNodeTaskId(int id) { m_multiNodeTaskId.store(id); }
    bool IsContentIndexingRestore() const { return m_bContentIndexingRestore; }
    bool IsHBaseRestore() const { return m_bHBaseRestore; }
    bool IsMongoDbRestore() const { return m_bMongoDbRestore; }
    bool IsSplunkRestore() const { return m_bSplunkRestore; }
    bool IsCassandraRestore() const { return m_bCassandraRestore; }
    bool IsCassandraStagedRestore() const { return m_bCassandraStagedRestore; }
    bool IsExtentItemRestore() const { return m_bExtentItemRestore; }
    bool IsUseIndexingV2() const { return m_bUseIndexingV2; }

    // ---- Per-item state (pipeline thread) ----
    bool IsSkipAddtoRestoreStatus() const { return m_bSkipAddToRestoreStatus; }
    void SetSkipAddtoRestoreStatus(bool value) { m_bSkipAddToRestoreStatus = value; }
    bool IsContainerFileLastExtent() const { return m_bContainerFileLastExtent; }
    void SetContainerFileLastExtent(bool value) { m_bContainerFileLastExtent = value; }
    void UpdateTotalProcExtents(uint64_t n) { m_totalProcessedExtents += n; }
    uint64_t GetTotalProcExtents() const { return m_totalProcessedExtents; }
    // ---- Container map (restore/unix/container_extents.cpp) ----
    // Operations on the map's records; callers outside the stream register containers with
    // the first three. The boolean forms log an error and answer as their comments say.
    CYvError AddContainerItem(RZFileHeader* header, const std::string& mappedPath);
    CYvError AddContainerItem(const CContainerConfig& record);
    CYvError UpdateContainerItemWithIdxMeta(const std::string& extentPath, uint64_t totalExtents, uint64_t extentSize);
    CYvError RemoveContainerFileEntry(const std::string& containerPath);
    bool ShouldRestoreCurrFileExtent(const std::string& extentPath);
    // False on an error or when the mapped path is empty.
    bool GetMappedPathForHdrPath(const std::string& path, std::string& out);
    bool AreAllExtentsRestoredForContainerFile(const std::string& path);
    bool HandleRestoreExtentUpdate(const std::string& extentPath, int rc);
    // A container without a record is no failure (and no log line).
    bool HandleRestoreContainerUpdate(const std::string& path, int rc);
    bool GetContainerFileSizeForExtentPath(const std::string& extentPath, uint64_t& size);
    bool GetProcessedExtentsForExtentPath(const std::string& extentPath, uint64_t& processed, bool& failed);

    void setEBLongRealPath(const std::string& path) { m_ebLongRealPath = path; }
    const std::string& getEBLongRealPath() const { return m_ebLongRealPath; }
    // One index-header buffer of the current item (`length` payload bytes at buffer + 96): 0 the
    // metadata is complete in `out`, 1 more buffers are awaited, -1 it cannot be parsed (logged).
    int CollateIdxMetadataIfRequired(void* buffer, int length, ParseBufferParams& params,
                                     IdxMetadata::IdxMetaData& out);

    // ---- Stop, delete-before-restore, ACL passthrough, stubs ----
    // Read by every thread; set by the receive loop and by the fatal-error path.
    bool IsStopMsgSent() const { return m_bStopMsgSent.load(); }
    void SetStopMsgSent(bool value) { m_bStopMsgSent.store(value); }
    bool GetDeleteFileBeforeRestore() const { return m_bDeleteFileBeforeRestore; }
    void SetDeleteFileBeforeRestore(bool value) { m_bDeleteFileBeforeRestore = value; }
    void DisableACLPassthrough() { m_bACLPassthroughDisabled = true; }
    bool IsACLPassthroughDisabled() const { return m_bACLPassthroughDisabled; }
    // Restore-as-user jobs that restore only the items whose ACLs let the user have them.
    bool IsDisableACLPassthroughFeatureConfigured() const;
    // The decision at an item's optional header: false = the item is not restored (its code set,
    // or the held open failed). Opens an item whose open waits for this decision. Pipeline thread.
    bool ProcessDisableACLPassthroughFeature(FsRestoreObject* object, void* payload, int length);

    // ---- Reference copies (reference_copy.cpp) ----
    // Whether the source client keeps reference copies: 0 answered (flag stored), -1 not.
    int CheckIfRefCopyRestore(const FSRInitData* initData);
    // The short name of the client `guid`: 0 found; -1 empty GUID, -2 lookup failed, -3 known to
    // fail. Message and pipeline threads, one at a time.
    int GetClientNameFromGuid(const std::string& guid, std::string& name);
    // "/GUID/rest" as "/name/rest": 0 translated; otherwise `out` is `path` and the result the
    // lookup's (-1 for a null or empty path).
    int GetRefCopyPath(const char* path, std::string& out);
    // An item or link name of a reference-copy restore as it is restored: Windows names made
    // Unix ones first. True when `out` holds the translated name.
    bool TranslateRefCopyName(FsRestoreUnixObjectsFactory* factory, const char* name, uint64_t options,
                              std::string& out);
    // Answered from the fields as they stand until the cross-platform check is built; the
    // getter then decides the parameters first.
    bool IsDoCrossPlatformStubCheck();
    // Decides once per job whether the cross-platform stub check applies and the source kind.
    void InitializeCrossPlatformStubCheckParams();
    _StubType GetSourceStubType();
    void SetSourceStubType(_StubType type) { m_sourceStubType = type; }

    // ---- Restore-path parameters, proxy header ----
    uint32_t getRestorePathParameterIndex() const { return m_restorePathParameterIndex; }
    void incrementRestorePathIndex() { ++m_restorePathParameterIndex; }
    std::vector<std::string>& getDBPathRestoreList() { return m_dbPathRestoreList; }
    bool getIsProxyHeaderEntry() const { return m_bProxyHeaderEntry; }
    void setIsProxyHeaderEntry(bool value) { m_bProxyHeaderEntry = value; }

    // ---- Seek window (Parts of seek forwarding pace with it) ----
    // The message processor holds back while the mask is not 0.
    void SuspendRestoreMessageProcessor(uint32_t reason);
    void ResumeRestoreMessageProcessor();
    bool IsRestoreMessageProcessorSuspended() const { return m_suspendMask.load() != 0; }

    // ---- Synchronising restores (sync_restore.cpp), host thread ----
    // Makes the job's path mapper; it stays only for a synchronising restore. An error fails the
    // initial data.
    CYvError CreateSyncPathMapper(uint64_t jobId);
    // Holds the sync subclient's scan mutex while a restore that preserves modified files runs;
    // waits at most SyncScanLockTimeoutSeconds. Error 0x3e0000b6 when it stays taken.
    CYvError lockSyncScan();
    // Gives a held scan mutex back (also called by the destructor); always succeeds.
    CYvError unLockSyncScan();
    bool HoldsSyncScanLock();
    // The wait for the scan mutex: the setting (seconds, at least 600) when `present`, else 600.
    static uint64_t SyncScanLockTimeoutSeconds(bool present, uint64_t seconds);
    // Tests: the timed lock used instead of WqNamedMutex::lock(ms) (1 = locked).
    std::function<int(WqNamedMutex&, unsigned long)> m_syncScanTimedLock;

    // ---- Members handed out ----
    CSyncRestorePathMapper* GetSyncPathMapper() const { return m_syncPathMapper.get(); }
    // The companion takes the mapper over (it is released with the companion).
    void SetSyncPathMapper(std::shared_ptr<CSyncRestorePathMapper> mapper);
    std::shared_ptr<CRestoreTimestampHandler>& GetRestoreTsHandler() { return m_restoreTsHandler; }
    const std::vector<_rstrPerfCounterInfo>& GetRestrePerfCounterInfo() const { return m_perfCounterInfo; }
    // Made with the companion; never null.
    std::shared_ptr<CContainerConfigInfo>& GetFileExtentContainerConfigs() { return m_containerConfigs; }
    FileShareAutoMountManager* GetAutoMountManager() const { return m_autoMountManager.get(); }
    void SetAutoMountManager(std::shared_ptr<FileShareAutoMountManager> manager);
    const std::string& GetAutoMountOptions() const { return m_autoMountOptions; }
    void SetAutoMountOptions(const std::string& options);
    const std::string& GetDestDirOrig() const { return m_destDirOrig; }
    void SetDestDirOrig(const std::string& dir) { m_destDirOrig = dir; }
    bool ShouldAutoMountShare() const { return m_bAutoMountShare; }
    bool ShouldAutoMountDestShare() const { return m_bAutoMountDestShare; }
    void SetAutoMountDestShare(bool value) { m_bAutoMountDestShare = value; }
    bool ShouldUnmountShares() const { return !m_bDoNotUnmountShares; }

    // ---- Share auto-mount (message thread; the unmounts run in finalisation on the host thread) ----
    // Destination mode: an out-of-place restore to a destination that names a share and is no
    // Windows drive ("C:" or "C:\...").
    void SetAutoMountDestShare(const FSRSetParams* params);
    // Makes the job's manager with the stored mount options.
    CYvError CreateAutoMountMgr(uint32_t backupDomain, uint64_t applicationNumber, int64_t jobId,
                                const std::string& mountFolder);
    // Source mode wins: with the source-share flag only the source paths are mounted and unmounted.
    CYvError MountShares(const FSRSrcPath* paths, uint64_t count, const char* destination, WQRstJobClient* jobClient);
    // Every source path's share must end up mounted; each one that does not raises its own event.
    CYvError MountSrcPaths(const FSRSrcPath* paths, uint64_t count, WQRstJobClient* jobClient);
    CYvError MountDestPath(const char* destination);
    CYvError UnmountShares(const FSRSrcPath* paths, uint64_t count);
    CYvError UnmountSrcPaths(const FSRSrcPath* paths, uint64_t count);
    CYvError UnmountDestPath();

    // ---- Decisions and caches ----
    // Hands out the cached restore task when it serves the request, else fetches a new one for
    // `jobId` (below 1: the process's job id). Host or message thread, one at a time.
    CYvError getRestoreTaskObject(int64_t jobId, std::shared_ptr<EvRstTask>& out, bool fetchContent);
    // Reads FileSystemAgent/bEnableLustreCopyTool once per job.
    bool IsLustreCopyToolEnabled();
    // Folder time-stamp decision of set-params; the first rule that matches wins. The caller
    // passes the controller's facts: application type, whether it is a Unix file-system type,
    // the set-params option word and whether this is a synchronising restore.
    void InitializeShouldRestoreFolderTimestamp(uint64_t appType, bool isUnixFsAppType, uint64_t options,
                                                bool isSyncRestore);

    // Destination of a header path for the pre-header code: the mapping table first, then the
    // translation. 0 with `out` set, else an item error code.
    int TranslatePath(FsRestoreObjectsFactory* f, const std::string& hdrPath, bool isDir, std::string& out);
    int ComputeMappedPath(FsRestoreObjectsFactory* f, const std::string& hdrPath, std::string& out);
    int ComputeRestorePath(FsRestoreObjectsFactory* f, const std::string& hdrPath, bool isDir, std::string& out);

    // The process's job id, used when a caller has none (below 1). Set once at start-up.
    static void SetProcessJobId(int64_t jobId);
    static int64_t GetProcessJobId();

    // Creates the folder time-stamp handler once, with the initial data's backup-domain number and
    // job id, the job-control client and the results store (either may be null); true when a
    // handler exists afterwards.
    bool InitializeRestoreTimestampHandler(uint32_t backupDomain, int64_t jobId, WQJobCtrlClient* jobCtrl,
                                           StoreResults* results);

    // Parses the initial data's reserved option string into the restore-kind flags (syntax in
    // docs/settings.md). A null or empty string changes nothing. A malformed string fails and
    // changes nothing; a Lanyx sync restore without web folder fails with the fields read so far.
    // Host thread, during start-up.
    CYvError ParseInitDataReservedString(const char* reserved);

    // Writes the restored PostgreSQL log names, one a line, to the job's "postgresLog_<job>" file
    // in the job-results directory. 0 = written; -1 (logged) when it cannot be written.
    int copyLogFilesList(int64_t jobId);

    // ======== Fields, in declared order (initial values as the job starts) ========
    bool m_bHlinkBaseFile = false;
    uint64_t m_newestMySqlIndexJobId = 0;
    std::string m_maNetworkHostNameMangled;
    std::string m_maHostName;
    bool m_bSolrDBRestore = false;
    bool m_bSolrCloudRestore = false;
    uint64_t m_solrCloudClientId = 0;
    std::shared_ptr<IDBBackup> m_solrIndexDB;
    // Proxy seek batch (message thread): `count` entries are in use; the entry array holds
    // capacity + 1 zeroed records (null when it could not be allocated); each used entry's path
    // was allocated with malloc.
    FSRSeekArchiveArray m_proxySeekBatch;
    uint32_t m_proxySeekCapacity = FSR_PROXY_SEEK_BATCH_CAPACITY;
    bool m_bProxyHeaderEntry = true;
    bool m_bLanyxSyncRestore = false;
    bool m_bLanyxSyncLastFile = false;
    std::string m_lanyxSyncGuid;
    std::string m_lanyxSyncPath;
    std::string m_lanyxSyncVersionTag;
    int32_t m_lanyxWebFolderId = 0;
    uint64_t m_destOwnerUid = 0;
    uint64_t m_destOwnerGid = 0;
    bool m_bVSRestoreFactory = false;
    std::vector<std::string> m_dbPathRestoreList;
    bool m_bHadoopRestore = false;
    bool m_bReplicateHadoopExtentsAfterConcat = false;
    bool m_bCacheDBRestore = false;
    uint64_t m_hadoopDestinationInstanceId = 0;
    uint32_t m_hadoopRestUtilPort = 0;
    bool m_bDistributedRestore = false;
    int32_t m_greenplumRestoreOption = 0;
    bool m_bDontRestoreData = false;
    std::shared_ptr<IndexMetaDataHelper> m_indexMetaDataHelper;
    bool m_bLanyxDownloadRestore = false;
    // Held around each item's result (pipeline thread, and message thread for seek skips).
    FXCriticalSection m_resultLock;
    std::map<std::string, std::pair<uint64_t, uint64_t>> m_destDirOwnerCache;
    bool m_bCloudRestore = false;
    uint64_t m_destAppType = 0;
    bool m_bSnapArchive = false;
    bool m_bDestinationGluster = false;
    std::string m_iphotoCurrentLinkName;
    std::string m_iphotoPreviousLinkName;
    std::string m_iphotoPreviousImagePath;
    // Set per item on the pipeline thread, read by item workers' opens too.
    std::atomic<bool> m_bIphotoFileRestore{false};
    bool m_bVLRBackupCopyMultiStream = false;
    std::string m_rawDeviceNameMapping;
    std::string m_blockDeviceConfigFile;
    std::vector<std::string> m_pgRestoredLogList;
    std::string m_diskFullEventHostName;
    bool m_bACLPassthroughDisabled = false;
    // The current item's open waits for its first optional header (ACL passthrough).
    bool m_bACLPassthroughOpenHeld = false;
    bool m_bLiveSyncRestore = false;
    bool m_bAutoScaleIndexRestore = false;
    int32_t m_cloudInstanceType = 0;
    std::string m_pgSrcWalDir;
    FclRestore* m_owner;
    std::shared_ptr<CSyncRestorePathMapper> m_syncPathMapper;
    bool m_bSyncRestore = false;
    bool m_bRefCopyRestore = false;
    bool m_bDeleteFileBeforeRestore = false;
    bool m_bCrossPlatformStubCheck = true;
    std::map<std::string, std::string> m_clientGuidToShortName;
    // Guards m_syncScanMutex (the pointer, not the cross-process hold).
    FXMutex m_syncScanGuard;
    WqNamedMutex* m_syncScanMutex = nullptr;
    bool m_bBlockLevelLiveRestore = false;
    uint32_t m_restorePathParameterIndex = 0;
    bool m_bDBRestoreFromMultiplexedBackup = false;
    std::vector<_rstrPerfCounterInfo> m_perfCounterInfo;
    std::atomic<bool> m_bStopMsgSent{false};
    std::shared_ptr<CContainerConfigInfo> m_containerConfigs;
    bool m_bContainerFileLastExtent = false;
    bool m_bExtentItemRestore = false;
    uint64_t m_totalProcessedExtents = 0;
    std::string m_ebLongRealPath;
    _StubType m_sourceStubType = STUB_TYPE_NONE;
    bool m_bStubCheckParamsInitialised = false;
    bool m_bTimestampRestoreEnabled = false;
    bool m_bDistributedTimestampPhase = false;
    bool m_bMultiNodeRestore = false;
    // Set by the message thread (FSR_MSG_DISTRIBUTED_TASKID) while the pipeline thread reads it.
    std::atomic<int32_t> m_multiNodeTaskId{0};
    bool m_bSkipAddToRestoreStatus = false;
    bool m_bContentIndexingRestore = false;
    std::shared_ptr<CRestoreTimestampHandler> m_restoreTsHandler;
    std::string m_mongoDbLogRestorePath;
    bool m_bHBaseRestore = false;
    bool m_bMongoDbRestore = false;
    bool m_bSplunkRestore = false;
    bool m_bCassandraRestore = false;
    bool m_bCassandraStagedRestore = false;
    std::map<std::string, std::string> m_cassandraTableDirs;    // "keyspace:table" -> path
    std::map<std::string, std::string> m_cassandraDataDirs;     // node -> directory
    std::map<std::string, std::string> m_cassandraStagingLocs;  // node -> directory
    // Agentless restore-to-VM object of the plug-in and the plug-in's release operation.
    void* m_restoreToVMObject = nullptr;
    FsrRestoreToVMRelease m_restoreToVMRelease = nullptr;
    bool m_bRestoreToVMInUse = false;
    int32_t m_lustreCopyToolSetting = -1;  // -1 = not read yet
    // Seek window. Seeks sent, the marker batch and the suspend mask are written by the message
    // thread; seeks allowed is raised by the pipeline thread on probe replies.
    std::atomic<int32_t> m_seeksSent{0};
    std::atomic<int32_t> m_seeksAllowed{static_cast<int32_t>(FSR_DEFAULT_SEEKS_ALLOWED)};
    std::atomic<int32_t> m_seekMarkerBatch{static_cast<int32_t>(FSR_DEFAULT_SEEK_MARKER_BATCH)};
    std::atomic<uint32_t> m_suspendMask{0};
    bool m_bUseIndexingV2 = false;
    std::string m_autoMountOptions;
    bool m_bFetchContent = false;
    std::shared_ptr<EvRstTask> m_cachedRestoreTask;
    std::string m_destDirOrig;
    bool m_bAutoMountShare = false;
    bool m_bAutoMountDestShare = false;
    bool m_bDoNotUnmountShares = false;
    std::shared_ptr<FileShareAutoMountManager> m_autoMountManager;

private:
    void buildPerfCounterTable();
    void readSeekWindowSetting();
};
