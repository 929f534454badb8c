// The restore controller: one object per restore job, built by the host process.
//
// The host constructs it, calls initialize() with the open connection to FIR, then
// receiveRestoreMsgs() on its own thread (returns when the job has ended), then finalize(), and
// finally deletes it. Its member functions are spread over several source files by role:
// construction and getters (fclrestore.cpp), start-up (startup.cpp), the receive loop and the
// sends (receive_loop.cpp), the fatal stop (fatal.cpp); message handlers, stream handlers and the
// companion accessors live in the files of their subsystems.
//
// Threads. Three threads share the object: the host thread (constructor, initialize, receive loop,
// finalize, destructor), the message thread (processRestoreMsgs and every OnMsg* handler) and the
// pipeline thread of the open archive (readPipeline and every OnBuffer* handler). Fields written
// by one thread while another runs say below what guards them; every other field is written
// during start-up (before the message thread exists) or on one thread only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/types.h>

#include "platform/errors.h"
#include "platform/item_header.h"
#include "platform/threads.h"
#include "restore/controller/archive_front.h"
#include "restore/controller/item_workers.h"
#include "restore/controller/objects_job.h"
#include "restore/controller/restore_user.h"
#include "restore/controller/sync.h"
#include "restore/objects/write_behind.h"

class CWqNetwork;
class wqsDatabuf_v2;
struct wqsDatabuf;
class EvEvent;
class WQJobCtrlClient;
class WQRstJobClient;
class RestoreArbiter;
class StoreResults;
class RZHSMLowLevelCtx;
class RZHSMLowLevel;
class FsRestoreArchive;
class FsRestoreStatistics;
class FsRestoreRestart;
class FsRestoreObject;
class FsRestoreUnixObjectsFactory;
class FclRestoreUNIX;
class SeekDecisionBase;
class ProxyRestore;
class CSyncRestorePathMapper;
class CRestoreTimestampHandler;
class FileShareAutoMountManager;
class IDBBackup;

struct FclRestoreMsg;
struct FSRInitData;
struct FSRInitDataVer2;
struct FSRSetParams;
struct FSRSrcPath;
struct FSRDestPath;
struct FSROpenArchive;
struct FSROpenChunk;
struct FSRPreOpenArchive;
struct FSRArchFileIdArray;
struct FSRSeekArchiveArray;
struct FSRSeekArchiveArray_10;
struct FSRSeekArchiveArray_10_V2;
struct FSRSeekArchive_10;
struct FSRSeekArchive_10_V2;
struct FSRNasSeekArchiveArray;
struct FSRArchiveId;
struct FSRSnapSrcPath;
struct FSRSnapSrcPathArray;
struct FSRMetaDataFolder;
struct FSRVirtualServerRestoreInfo;
struct FSRVirtualServerRestoreEnd;
struct FSRRestoreItem;
struct FSRProgressReport_5_9;
struct FSRProgressReport_11_14;
struct FSRErrorReport;
struct FsBufferType;
struct FsPipelineItemState;

// Exit status of a process that a full destination disk ended.
constexpr int FSR_DISK_FULL_EXIT_STATUS = 28;
// Places in the control queue; the receive loop blocks while all of them are taken.
constexpr int FCL_RESTORE_MSG_Q_LEN = 256;
// Memory the queued messages may hold (entries, receive buffers, decoded texts and arrays): a
// seek array of 1,024 entries takes about 100 KB, so places alone would let 256 of them hold tens
// of MB while the message thread lags. Past the budget the receive loop stops reading FIR, and the
// socket holds the peer back. One message bigger than what is left still passes.
constexpr long long FCL_RESTORE_MSG_Q_BYTES = 4LL * 1024 * 1024;
// Receive time-out of the receive loop; a time-out only means "no message yet".
constexpr int FCL_RECEIVE_TIMEOUT_SECS = 1;
// Size of the receive buffer of one queued message: every queued top-level record fits.
constexpr unsigned int FCL_RESTORE_MSG_BUF_LEN = 128;
// Failed pipeline reads that end the job (the first one does).
constexpr int FCL_MAX_DATAPIPE_ERRORS = 1;
// Defaults of the hole threshold and the Restore Head keep-alive.
constexpr int FCL_MIN_HOLE_SIZE_FLAT = -1;
constexpr int64_t FCL_DEFAULT_KEEPALIVE_MINUTES = 30;

// Thrown by the controller's constructor when the storage-management context cannot be made.
class WqException : public std::exception {
public:
    WqException(const char* className, const char* text, const char* file, int line, int code)
        : className_(className), text_(text), file_(file), line_(line), code_(code)
    {
    }
    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& getClassName() const { return className_; }
    const std::string& getFile() const { return file_; }
    int getLine() const { return line_; }
    int getCode() const { return code_; }

private:
    std::string className_;
    std::string text_;
    std::string file_;
    int line_;
    int code_;
};

// One member of a hard-link group; element 0 is the group primary.
struct _HLElementByIndex {
    std::string name;
    uint32_t completed = 0;
    uint64_t archiveMtime = 0;
    bool toBeOverwritten = true;
    bool hasData = false;
    // Element 0: this job restored the primary at `name` (its item ended without error), and
    // the primary is a base file to remove when the group closes.
    bool restored = false;
    bool baseFile = false;
    uint32_t code = 0;  // element 0: the primary's item error code at its end
};

// The hole threshold from the text of Ovkerel/OptimizeRunLengths: -1 (holes written flat) for an
// empty text or a negative number, otherwise at least 1024 and rounded up to a multiple of 1024.
int FclComputeMinHoleSize(const std::string& text);
// The keep-alive interval in seconds from Wqd/nKEEPALIVEINTERVAL (minutes; missing or 0 = 30).
int64_t FclKeepAliveIntervalSeconds(bool found, uint64_t minutes);
// Whether a keep-alive is due: both values set and more than `interval` seconds since `last`.
bool FclKeepAliveDue(int64_t last, int64_t interval, int64_t now);
// What a received message takes of the control queue's byte budget once queued: the entry, its
// buffer object and receive buffer, and the texts and arrays its decode made.
long long FclQueuedBytes(const wqsDatabuf_v2& received);

struct FsContainerItem;

class FclRestore {
public:
    // Throws WqException when the storage-management context cannot be made.
    FclRestore();
    // Virtual: test controllers derive from it. Waits for (or gives up on) the message and
    // pipeline threads first.
    virtual ~FclRestore();
    FclRestore(const FclRestore&) = delete;
    FclRestore& operator=(const FclRestore&) = delete;

    // ======== Virtual operations, in slot order ========
    // Host thread. 1 = the job is ready (FIR was answered FSR_MSG_SUCCESS), 0 = it failed
    // (FSR_MSG_FAILURE went to FIR; failureReason holds the reason when one is known). `extra`
    // is not used.
    virtual int initialize(CWqNetwork* fir, char* text, char* extra);
    // Host thread, after receiveRestoreMsgs has returned.
    virtual void finalize();
    virtual void sortPathnames(FSRSrcPath* paths);
    virtual void sortPathnamesCase(FSRSrcPath* paths);
    virtual int setMaHostname(std::string name);
    virtual int ProcessPlFsPreHdr(FSRPreHeader* preHeader, RZFileHeader* header);
    virtual int OnBufferPlFsHdr(void* buffer, RZFileHeader* header, FSRPreHeader* preHeader);
    virtual int OnBufferPlFsOptHdr(void* buffer, int size);
    virtual int OnBufferPlFsOptHdr2(void* buffer, int size);
    virtual int OnBufferPlFsOptHdr3(void* buffer, int size);
    virtual int OnBufferPlFsOptHdr4(void* buffer, int size);
    virtual int OnBufferPlFsIndexHdr(void* buffer, int size);
    virtual int OnBufferPlVSDiskInfo(void* buffer, int size);
    virtual int OnBufferPlVSVolHeaderInfo(void* buffer, int size);
    virtual int OnBufferPlVSVolHeaderMetadata(void* buffer, int size);
    virtual int OnBufferPlVSVolHeaderMetadataEof(void* buffer, int size);
    virtual int OnBufferPlData(void* buffer, int size);
    virtual int OnBufferPlFsEof(void* buffer, RZFileHeader* header);
    virtual int OnBufferPlFsBadEof(void* buffer, RZFileHeader* header);
    virtual int OnBufferPlFsReadErr(void* buffer);
    virtual int OnBufferPlDmSiLink(void* buffer, int size);
    virtual int OnBufferPlFsCldedup(void* buffer, int size);
    virtual int OnBufferAFileOpened(void* buffer);
    virtual int OnBufferPlFsExtents(void* buffer, int size);
    virtual int OnBufferPlFsExtentData(void* buffer, int size);
    virtual int OnBufferPlSdmParameters(void* buffer, int size);
    virtual int OnBufferPlSdmPadding(void* buffer, int size);
    virtual int OnBufferPlFSProbeReply(void* buffer, int size);
    virtual bool OnMsgArchFilesEndingInChunk(FSRArchFileIdArray* msg);
    virtual bool OnMsgOpenArchive(FSROpenArchive* msg);
    virtual bool OnMsgOpenChunk(FSROpenChunk* msg);
    // The pipeline thread's body: 0 after a normal end, all bits set when impersonation failed.
    virtual uint32_t readPipeline();
    virtual bool OnMsgSeekToOffset(FSRSeekArchiveArray* msg);
    virtual bool OnMsgSeekToOffset10(FSRSeekArchiveArray_10* msg);
    virtual bool OnMsgSeekToOffset10V2(FSRSeekArchiveArray_10_V2* msg);
    virtual bool OnMsgCloseArchive();
    virtual bool OnMsgRestoreEnd();
    virtual bool OnMsgRestartInfo();
    virtual bool OnMsgNasSeekArchive(FSRNasSeekArchiveArray* msg);
    virtual bool OnMsgArchiveId(FSRArchiveId* msg);
    virtual bool OnMsgPreOpenArchive(FSRPreOpenArchive* msg);
    virtual bool OnMsgSnapSrc(FSRSnapSrcPath* msg);
    virtual bool OnMsgSnapSrcArray(FSRSnapSrcPathArray* msg);
    virtual bool OnMsgGetMetaDataFolder(FSRMetaDataFolder* msg);
    virtual bool openResultsFile();
    // Host thread during start-up: stores the initial data in `initData` (which exists, zeroed).
    virtual bool OnMsgInitData(FSRInitData* msg);
    virtual bool OnMsgInitDataVer2(FSRInitDataVer2* msg);
    virtual bool OnMsgVSRestoreInfo(FSRVirtualServerRestoreInfo* msg);
    virtual bool OnMsgVSRestoreEnd(FSRVirtualServerRestoreEnd* msg);
    virtual bool OnMsgStartVMReplication();
    virtual bool OnMsgSetParams(FSRSetParams* msg);
    virtual bool OnMsgSrcPath(FSRSrcPath* msg);
    virtual bool ignoreSynthFullErrors();
    virtual bool OnMsgDestPath(FSRDestPath* msg);
    virtual int updateRestoreProgress(int kind);
    virtual CYvError SendRestoreProgress(int kind);
    virtual CYvError PopulateRestoreProgress_5_9(int kind, FSRProgressReport_5_9& report);
    virtual CYvError SendRestoreProgress_5_9(int kind);
    virtual CYvError PopulateRestoreProgress_11_14(int kind, FSRProgressReport_11_14& report);
    virtual CYvError SendRestoreProgress_11_14(int kind);
    virtual int HandleRestoreFileUpdate(const char* name, int code, FsRestoreObject* object, const std::string& text);
    virtual int HandleRestoreFileUpdate(const char* name, int code, const std::string& reportName,
                                        FsRestoreObject* object, const std::string& text);
    virtual void SaveDestDirBasePath(char* path);
    virtual int OnBufferPlHole(void* buffer);
    virtual bool OnMsgJobStart(wqsDatabuf_v2* buffer);
    virtual bool OnMsgJobEnd(wqsDatabuf_v2* buffer);
    // Does nothing.
    virtual int OnBufferPlFSSystemStateItemMetadataHdr(void* buffer, int size);

    // ======== Host entry point ========
    // The receive loop; host thread; returns once the job's threads are done (or, after a fatal
    // receive error outside multi-stream mode, detached).
    void receiveRestoreMsgs();

    // ======== Start-up (host thread) ========
    int initialize2(CWqNetwork* fir, char* text, char* extra);
    void sendInitResult(int ok);
    void initPerfCounters(EvEvent* event);

    // ======== Sends (any thread) ========
    // 1 sent, 0 not sent (logged). Each takes only its own send lock.
    int sendMsgToFIR(unsigned long code);
    int sendMsgToFIR(unsigned long code, wqsDatabuf* body);
    // 1 sent or taken by the archive front, 0 not sent.
    int sendMsgToRestoreHead(unsigned long code);
    int sendMsgToRestoreHead(unsigned long code, wqsDatabuf* body);
    void KeepAliveRestoreHeadSession();
    void UpdateRestoreHeadSessionUsage();

    // ======== Queue and threads ========
    // Stop purge: drops queued seeks. 1 done, 0 the queue lock failed. Takes queueLock.
    int processStopMsg();
    bool launchProcessRestoreMsgsThread(void* (*entry)(void*));
    bool launchReadPipelineThread(void* (*entry)(void*));
    static void* processRestoreMsgsStatic(void* controller);
    static void* readPipelineStatic(void* controller);
    // The message thread's body: 1 after a normal end, 0 after an error end.
    int processRestoreMsgs();
    // Runs the handler of one dequeued message (message thread); the caller frees the entry.
    void dispatchRestoreMsg(FclRestoreMsg* entry);
    // Also wakes the receive loop's wait on FIR, so that the loop ends at once, not at the end
    // of its receive time-out.
    void terminateReceiveMsgsThread();
    // Also wakes a message thread held back by the seek window.
    void terminateProcessMsgsThread();
    // The seek window has widened (pipeline thread): wakes a message thread held back by it.
    void seekWindowWidened();
    void terminateReadPipelineThread() { terminateReadPipeline.store(1); }
    void enableReceiveMsgsThread() { terminateReceiveMsgs.store(0); }
    void enableProcessMsgsThread() { terminateProcessMsgs.store(0); }
    void enableReadPipelineThread() { terminateReadPipeline.store(0); }
    // One wait of at most 10 s; true when the thread's running flag is 0.
    bool waitForPLThreadToDie();
    bool waitForPRThreadToDie();
    // Virtual so that a stream can be handed over in memory (the stream fuzz target).
    virtual int readOneBuffer(void** buffer, size_t* length, unsigned long* type);
    // Pipeline thread: one buffer read, by its type's row (buffer_types.h): the settle and drain
    // before it, its line, counters and handler, then it is given back unless the write-behind
    // took it.
    void handleBuffer(FsPipelineItemState& item, void* buffer, size_t length, unsigned long type);
    // While droppingFailedItem: gives back a buffer of the failed item (true) or ends the
    // dropping at the first buffer that is not one of its own (false).
    bool dropBufferOfFailedItem(FsPipelineItemState& item, void* buffer, unsigned long type);

    // ======== Seek forwarding (message thread) ========
    // The version-10 forms, filtered and rebuilt as one plain array (seek_forward.cpp).
    template <typename ArrayT, typename EntryT>
    bool OnMsgSeekToOffsetTemplate(ArrayT* msg);
    // True = forward the entry; false = skipped, its result already recorded.
    bool MakeSeekOptimizationDecision(FSRSeekArchive_10* entry);
    bool MakeSeekOptimizationDecision(FSRSeekArchive_10_V2* entry);
    // Seek marker with token `count` to the Restore Head; false when the send failed.
    bool SendSeekMarker(int count);

    // ======== Finalisation, fatal stop ========
    void finalize2();
    // Any thread, also repeatedly: marks the job failed, stops the three threads and tells the
    // Restore Head to stop, once.
    void terminateOnFatalError();
    // Pipeline thread; ends the process.
    [[noreturn]] void processDiskFullError();
    // Pushes the item lines written so far to the results file (the disk-full end skips every
    // destructor). Takes the results lock.
    void flushResultsForExit();

    // ======== Getters ========
    FSRInitData* getInitData() const { return initData; }
    FSRInitDataVer2* getInitDataVer2() const { return initDataVer2; }
    uint64_t getAppType();
    int64_t getJobID() const;
    bool GetSiloJobFlag() { return siloJob; }
    bool isProxyClientDestination() const { return proxyClientDestination; }
    uint64_t getDestClientId() { return destClientId; }
    bool isRunningOnPersonalWorstationClient() const { return runningOnPersonalWorkstation; }
    bool isCrossMachineRestore() { return crossMachineRestore; }
    int GetMinHoleSize() { return minHoleSize; }
    std::string getDestPath();
    bool isStubRestoreSupported(std::string path);
    void reportPartialSuccess() { partialSuccess = 1; }

    // ======== Job set-up helpers (message thread) ========
    // Prevent-overwrite rule of set-params: true when the destination must not be restored into.
    bool IsPreventOverwriteFailJob(const char* destDir);
    // Leaves the restart hook file once per process when an item was restored (pipeline thread).
    void CreateSkipPreventOverwriteOnRestartFile();
    // Tests: the next job of this process may leave the hook file again.
    static void AllowRestartHookFileForTests();
    // A restartable job's keeper, made with the factory, and the restart point read from it
    // (message thread). False, with the major event raised, when the record cannot be kept.
    bool makeRestartKeeper();
    // The restart skip left `items` out (message thread).
    void noteRestartSkip(uint64_t items);
    // An item that came through the stream was recorded: the record may move on (results lock held).
    void noteItemForRestart(const char* name);
    // Copy of `text` with CR written as "<CR>" and LF as "<LF>", for one results line.
    static std::string restoreOutTranslate(const char* text);
    bool isCaseSensitive() const { return caseSensitive; }
    // Splits "domain\name" at its last backslash (overwritten with NUL); no backslash gives
    // domain "." and the whole text as name. Returns the name.
    static std::string parseUserName(char* user, std::string& domain, std::string& name);

    // ======== Results lock ========
    // Holds the results lock until the returned guard goes out of scope. Any thread, also one
    // that holds it already (it is recursive). The lock belongs to the companion, which exists
    // from the constructor to the very end of the destructor, so it is always there to take.
    [[nodiscard]] auto_lock lockResults();

    // ======== Stream and item helpers (implemented with the stream handlers) ========
    void initializePreHdr(FSRPreHeader* preHeader);
    int OnBufferPlFsPreHdr(void* buffer, FSRPreHeader* preHeader);
    // Pipeline thread: FSR_MSG_HI_WATER_MARK / FSR_MSG_LO_WATER_MARK to FIR, bodiless.
    void OnBufferPlFsHiWaterMark();
    void OnBufferPlFsLoWaterMark();
    void sendRestoreItem(RZFileHeader* header);
    // Closes and deletes a current object whose end of item never came (before a new header).
    void ProcessMissingEOF();
    // Whether the first progress report (with the number of files to restore) has gone out.
    bool filesToRestoreReported();
    int sendSrcPathToFIR(const char* path);
    // Records one item with its own sizes; on the message thread the pipeline's current-item
    // sizes are kept and put back, all under the results lock.
    void UpdateStatistics(const char* name, int code, uint64_t size, uint64_t compressedSize, FsRestoreObject* object,
                          const std::string& itemType = std::string());
    // Pipeline thread: the running sizes of the item in progress, into the statistics under the
    // results lock, so that an item the message thread records meanwhile does not take them.
    void storeCurrentItemSizes(uint64_t size, uint64_t compressedSize);
    bool shouldFileBeAccounted() { return true; }
    // A read-error report received in network order, converted in place.
    static void convertErrReportByteOrder(FSRErrorReport* report);
    bool EnableRestoreOptimization();
    // ---- Containers restored from their extents (restore/stream/extents.cpp) ----
    // Public operations for the host; each forwards to the companion's container map.
    bool ShouldRestoreCurrFileExtent(const std::string& extentPath);
    bool GetMappedPathForHdrPath(const std::string& path, std::string& out);
    void UpdateTotalProcExtents(uint64_t count);
    bool IsFileExtentItem(const std::string& /*path*/) { return false; }
    // Sets the recorded access and modification times on the container's destination through
    // the current object; success without one.
    CYvError UpdateFileTimes(const std::string& containerPath);
    // The result of an extent or container item for a host that restores containers as extent
    // items: updates the map and says in `account` whether the item counts on its own; may turn
    // `code` into a failure when the last extent leaves the container incomplete.
    void HandleRestoreFileUpdateForExtentBasedRestore(const char* path, int& code, const std::string& reason,
                                                      FsRestoreObject* object, const std::string& itemType,
                                                      RZFileHeader* header, bool& account);
    // End of a container item, before its close: an incomplete container fails, and its record
    // leaves the map. Pipeline thread.
    void finishContainerItem();
    void failContainerItem(const char* what);
    // The container item in progress (pipeline thread); null when the item sent no extent table.
    std::shared_ptr<FsContainerItem> containerItem;
    // Set while an extent's result was taken by the extent-based result handling.
    bool extentResultFlag = false;
    bool OnMsgDistributedTaskId(int* taskId);
    std::string stripPathLevlel(const std::string& path, int level);

    // ======== Companion accessors and application operations (subsystem 5) ========
    bool IsHlinkBaseFile();
    bool IsLanyxSyncRestore();
    bool IsLanyxRestore();
    bool IsDontRestoreData();
    uint32_t getRestorePathParameterIndex();
    void incrementRestorePathIndex();
    bool isDBRestoreFromMultiplexedBackup();
    std::vector<std::string>& getDBPathRestoreList();
    uint64_t GetHadoopDestinationInstanceID();
    bool IsHadoopRestore();
    bool IsReplicateHadoopExtentsAfterConcat();
    bool IsCacheDBRestore();
    WQRstJobClient* GetJobClient();
    void SetValidateOnlyJPR();
    void setIsProxyHeaderEntry(bool value);
    bool getIsProxyHeaderEntry();
    bool isDistributedRestore();
    int32_t getGreenplumRestoreOption();
    bool IsSpannerInstance();
    bool IsCloudRestore();
    bool IsHBaseRestore();
    uint64_t getDestAppType();
    bool IsFileDeleteBeforeRestore();
    bool IsDoCrossPlatformStubCheck();
    int GetSourceStubType();
    void SetSourceStubType(int type);
    bool IsVLRBackupCopyMultiStreamRestore();
    bool IsTimestampRestoreEnabled();
    bool IsDistributedTimestampRestore();
    bool IsMultiNodeRestore();
    int GetMultiNodeTaskId();
    bool IsContentIndexingRestore();
    bool IsSkipAddtoRestoreStatus();
    void SetSkipAddtoRestoreStatus(bool value);
    std::shared_ptr<CRestoreTimestampHandler>& GetRestoreTimestampHandler();
    bool InitializeRestoreTimestampHandler();
    void InitializeShouldRestoreFolderTimestamp();
    bool IsLustreCopyToolEnabled();
    void ResetRestoreStatsCurFileSizeAndCompSize();
    void SetLiveSyncRestore(bool value);
    bool IsLiveSyncRestore();
    void SetAutoScaleIndexRestore(bool value);
    bool IsAutoScaleIndexRestore();
    bool IsStopMsgSent();
    bool IsSyncRestore();
    CSyncRestorePathMapper* GetSyncPathMapper();
    void SetSyncPathMapper(CSyncRestorePathMapper* mapper);
    FileShareAutoMountManager* GetAutoMountManager();
    std::shared_ptr<IDBBackup> GetSolrIndexDB();
    bool IsSolrDBRestore();
    bool IsDestinationGluster();
    bool IsIphotoFileRestore();
    void SetIphotoPreviousImagePath(const std::string& path);
    CYvError TranslateIphotoPath(std::string& to, const std::string& from, const std::string& destDir);
    bool isValidIASPPath(const std::string& path);
    bool isValidQSYSPath(const std::string& path);
    int CheckAndDoRevertForDB(FSROpenArchive* msg, bool& reverted);
    CYvError InitializeSolrRestore();
    int FetchMySqlIndexMetadata(bool snapBrowse);
    // Restore-as user: 0 done or not needed, -1 failure (start-up then fails).
    int CheckImpersonateUser(std::string& user);
    int VerifyUserPassword(std::string& user);
    static void SetPermissionForOthers(const std::string& path, mode_t bits);
    static CYvError FolderWalkerCallBack(const char* folder, const char* name, bool isDirectory, void* context);
    void GetRestoreDestinationUIDGID(uint64_t& uid, uint64_t& gid);
    void PickUIDGIDFromDestDir(const std::string& dir, uint64_t& uid, uint64_t& gid);
    void GetUIDGIDForDestDir(const std::string& dir, uint64_t& uid, uint64_t& gid);

    // ======== Data ========
    // Raw-device and storage-management settings.
    int32_t restoreDataInRawDev = 0;
    int32_t rawDeviceAsRegularFile = 0;
    int32_t rawDeviceFound = 0;
    bool useHsmContext = true;
    RZHSMLowLevel* destDmrObject = nullptr;
    RZHSMLowLevelCtx* hsmContext = nullptr;

    // Control queue and threads. msgQueue is guarded by queueLock; the semaphores count its free
    // places and its entries, freeQueueBytes what is left of its byte budget. Whoever takes an
    // entry out gives back its place and its bytes (FclRestoreMsg::queuedBytes).
    std::deque<FclRestoreMsg*>* msgQueue = nullptr;
    WqSemaphore* freeSlots = nullptr;
    WqSemaphore* queuedMsgs = nullptr;
    WqSemaphore freeQueueBytes{FCL_RESTORE_MSG_Q_BYTES};
    // Created and managed by the thread that launches them: message thread object by the host
    // thread (start-up), pipeline thread object by the message thread (archive open).
    WqThread* processMsgsThread = nullptr;
    WqThread* readPipelineThread = nullptr;
    // 1 while the thread runs; their own monitor guards them and wakes the waiters.
    WqSafeFlags readPipelineRunning{0};
    WqSafeFlags processMsgsRunning{0};
    // Broadcast (under itself) when the seek window widens or the message thread is told to end;
    // a message thread held back by the window waits on it.
    WqMonitor seekWindowMoved;
    WqMutex queueLock;
    WqMutex restoreHeadSendLock;
    WqMutex firSendLock;

    // Peers and job objects.
    CWqNetwork* firConnection = nullptr;
    // Set by the archive open (message thread) under restoreHeadSendLock; read by any sender
    // under that lock.
    CWqNetwork* restoreHeadConnection = nullptr;
    FsRestoreArchive* archive = nullptr;
    FsRestoreUnixObjectsFactory* factory = nullptr;
    FsRestoreObject* _ro = nullptr;
    FsRestoreStatistics* statistics = nullptr;
    FSRRestoreItem* restoreItem = nullptr;
    FsRestoreRestart* restartKeeper = nullptr;
    StoreResults* resultsStore = nullptr;
    uint64_t currentFileNumber = 0;
    uint64_t restartFileNumber = 0;
    // Items the restart skip left out (message thread; read where results are recorded) and
    // items recorded since the keeper was made (under the results lock): the restart record's count.
    std::atomic<uint64_t> restartSkippedItems{0};
    uint64_t restartItemsDone = 0;
    char callerText[256] = {};
    char* clientName = nullptr;     // heap copy (strdup), freed by the destructor
    char* jobResultsDir = nullptr;  // heap copy (strdup), freed by the destructor
    // The records are made with new and deleted by the destructor; their texts (initData's and
    // setParams->destDir) are strdup'ed copies that it frees with free().
    FSRInitData* initData = nullptr;
    FSRInitDataVer2* initDataVer2 = nullptr;
    FSRSetParams* setParams = nullptr;
    FSRSrcPath* srcPaths = nullptr;

    // Thread terminate flags (0 = may run): written by any thread, polled by the thread they
    // stop at least once a second, hence atomic.
    std::atomic<int> terminateReceiveMsgs{0};
    std::atomic<int> terminateProcessMsgs{0};
    std::atomic<int> terminateReadPipeline{0};

    // Job state flags.
    int32_t impersonated = 0;
    int32_t firstProgressSent = 0;
    // Set by the fatal path on any thread, read by finalisation and the arbiter: atomic.
    std::atomic<int> jobFailed{0};
    // Set by the stop purge (host thread), read by the arbiter and finalisation: atomic.
    std::atomic<int> stopReceived{0};
    int32_t partialSuccess = 0;
    uint64_t currentItemSize = 0;      // pipeline thread only
    uint64_t currentItemCompSize = 0;  // pipeline thread only
    uint64_t currentChunkId = 0;

    // Reporting.
    EvEvent* event = nullptr;
    WQJobCtrlClient* jobCtrlClient = nullptr;
    WQRstJobClient* jobClient = nullptr;
    RestoreArbiter* arbiter = nullptr;
    int32_t minHoleSize = FCL_MIN_HOLE_SIZE_FLAT;
    bool crossMachineRestore = false;
    // The reason of a failed job, at most 1023 characters; stays for the host. Written by the
    // failing thread before it calls terminateOnFatalError.
    char failureReason[1024] = {};
    int32_t jobClientReady = 0;
    // Unix seconds of the last good send to the Restore Head; written under restoreHeadSendLock,
    // read by the keep-alive check of the host and message threads: atomic.
    std::atomic<int64_t> lastRestoreHeadSend{0};
    int64_t keepAliveInterval = FCL_DEFAULT_KEEPALIVE_MINUTES * 60;
    int32_t archiveOpen = 0;
    int32_t failOnSeekFailure = 0;
    bool caseSensitive = true;
    uint64_t archiveAppType = 0;
    FILE* rawResultsFile = nullptr;
    int32_t rawResultsMode = 0;
    std::map<std::string, bool> stubSupportMap;
    std::map<uint64_t, std::string> destinationMap;
    PerfCounter perfCounters;
    bool siloJob = false;

    // Hard-link and delayed-open state (pipeline thread).
    std::map<std::string, std::vector<_HLElementByIndex>> realLinkPathsMap;
    std::string previousName;
    std::string translatedPrimaryName;
    bool bIgnoreOptHeaders = false;
    bool bDelayOpenObject = false;
    RZFileHeader savedFileHeader;
    FSRPreHeader savedPreHeader;
    FsRestoreObject* hlRestoreObject = nullptr;
    bool bHLExchange = false;
    int32_t _RZHeaderCount = 0;
    bool bOpenDelayed = false;
    void* savedOptHeader = nullptr;
    uint32_t savedOptHeaderSize = 0;
    uint32_t delayedOpenValue = 0;
    // Set once the index header has opened the delayed item: an item whose open was delayed and
    // never done fails at its end instead of being closed as restored.
    bool delayedOpenDone = false;
    // Counts every item header (the header count above restarts with hard-link groups): index
    // metadata pieces of one item are never joined with another's.
    uint64_t itemHeaderSerial = 0;
    // The steps of the index header that finish a delayed open (restore/stream/index_header.cpp).
    bool resetDelayedItemPath(const std::string& path);
    void openDelayedItem();
    void failDelayedItem(uint32_t code);
    // Hard-link groups and carriers (restore/stream/hard_links.cpp), pipeline thread.
    // The current item is the open group's primary; its end records whether it was restored.
    bool hlPrimaryPending = false;
    // The carrier's names and the codes of their links, recorded at the carrier's end of item,
    // when its own result is known (the first name is the carrier itself).
    std::vector<std::pair<std::string, int>> hlCarrierNames;
    bool hlCarrierBaseFile = false;
    void hlGroupStart(const std::string& linkName, uint32_t flags);
    void hlGroupPrimary(const RZFileHeader* header, const FSRPreHeader* preHeader);
    void hlSecondaryLink(const std::string& linkName);
    void hlStubCopy(const std::string& linkName);
    // An iPhoto smart-content pre-header (`raw` as it came, `photo` below the folder).
    void iPhotoLink(const std::string& raw, const std::string& photo, uint32_t flags);
    // Steps 2 to 4 of a group close; `atHeader` for the close at the second header.
    void hlGroupClose(bool atHeader);
    // Redirection and carrier hold at the header: false when the item goes on without an object.
    bool hlRedirectOrHold(RZFileHeader* header, const FSRPreHeader* preHeader);
    // End of item: the primary's outcome, and the carrier's names recorded.
    void hlPrimaryEnded(bool restored);
    void hlCarrierEnded(int carrierCode);
    // A new item header while a carrier is held: the carrier never got its end and fails, with
    // its names.
    void abandonHeldCarrier();
    // No object and no item code: memory ran out. The item code, the major event, the failure
    // reason and the pending cause say so.
    void failObjectAllocation();

    // ---- Item workers (restore/controller/item_workers.h) ----
    // Pipeline thread. Whether the item just created (_ro) is restored by a worker: a plain
    // regular file of its own, small, in a job of no special kind, whose name no job in flight
    // shares. itemHeaderMayRunOnWorker is the part the header alone decides (before the object).
    bool itemHeaderMayRunOnWorker(const RZFileHeader* header);
    bool itemRunsOnWorker(const RZFileHeader* header);
    // Starts the workers for the first job; false (every item stays here) when they cannot run.
    bool startItemWorkers();
    // What an item of any kind needs to go on beside the jobs in flight (the job's kind, no state
    // of an earlier item, the header's flags).
    bool itemMayOverlapWorkers(const RZFileHeader* header);
    // A plain directory may be restored here while jobs in other directories are in flight; its
    // record then waits for theirs (deferDirectoryRecord at its end, false when it must be
    // recorded here after a drain). directoryMayOverlapWorkers: the header's part.
    bool directoryMayOverlapWorkers(const RZFileHeader* header);
    bool directoryOverlapsWorkers(const RZFileHeader* header);
    bool deferDirectoryRecord();
    // The record of the current item (_ro, which may be null) waits behind the jobs in flight;
    // false without workers (recorded by the caller, at once).
    bool deferItemRecord(std::string name, uint64_t code);
    // The current item becomes the pending job: its data are collected, its object is not opened.
    void beginItemJob(const RZFileHeader* header);
    // The pending job cannot stay one (a buffer it cannot take): after a drain the item is opened
    // and given its collected data here, and goes on as any item of the pipeline thread.
    void demoteItemJob();
    // Before a buffer is handled (`kind` is its type's row): a full disk found by a worker ends the
    // job; a pending job is demoted unless the buffer is of an item's flow; other items wait for a
    // drain.
    void prepareBufferForItemWorkers(const FsBufferType& kind);
    // Waits until every job is committed; a full disk found meanwhile ends the job.
    void drainItemWorkers();
    // A full disk found by a worker: the jobs before it are recorded, the job ends (no return).
    void checkItemWorkers();
    // Drains and ends the workers (end of the pipeline thread).
    void stopItemWorkers();
    // The open of the current item at its header (or of a demoted job); _ro null when it failed.
    void openCurrentItem();
    // Opens the current item whose open waited for an optional header that did not come.
    void openItemHeldForAclPassthrough();
    // Worker threads: the disk work of one job, and the record of its result (in stream order).
    void runItemJob(FsItemJob& job);
    void commitItemJob(FsItemJob& job);
    // A job that ran after the one that filled the disk: what it restored is removed.
    void discardItemJob(FsItemJob& job);

    std::unique_ptr<FsItemWorkers> itemWorkers;  // pipeline thread; null until the first job
    std::unique_ptr<FsItemJob> pendingItemJob;   // pipeline thread; the item in progress
    int itemWorkerThreads = -1;                  // pipeline thread; -1 until configured
    bool overlappedDirectory = false;            // pipeline thread; the item is such a directory
    // Pipeline thread: between an item's header and its end; buffers of an item outside are ignored.
    bool itemInStream = false;

    // ---- Write-behind of large files' data (pipeline thread; restore/objects/write_behind.h) ----
    // Queues the data buffer of the current item when it is far enough into a plain file; true
    // when the writer took it (the buffer is then given back by the writer).
    bool queueDataBehind(void* buffer, int size);
    // Waits for the current item's queued data; its failure becomes the item's error (a full disk
    // ends the job). Before every buffer whose type's row says so (all but the item's data and
    // holes).
    void settleWriteBehind();
    // Settles and stops the writer (end of the pipeline thread).
    void stopWriteBehind();

    std::unique_ptr<FsWriteBehind> writeBehind;  // pipeline thread; null until first used
    int writeBehindState = 0;                    // pipeline thread; 0 not configured, 1 on, -1 off
    bool bufferQueuedBehind = false;             // pipeline thread; the buffer just handled went to it

    // Result flags (pipeline thread; read by finalisation after it ended) and host-set fields.
    bool aclUnsupportedSeen = false;
    bool stubsNotRestoredSeen = false;
    bool m_docRestore = false;
    // Set by the host before initialize for a multi-stream synthetic-full job.
    int32_t multiStreamSynthFull = 0;
    std::string clientNameFromHost;
    bool bRemoveFileOnError = true;
    // Pipeline thread: the item open at a read error was failed; the rest of its buffers are
    // dropped up to the next item.
    bool droppingFailedItem = false;
    // Read-error reports not yet answered: its own monitor guards it.
    WqSafeFlags outstandingErrorReports{0};
    bool waitArchiveClosedPending = false;  // message thread only
    // Raised by the pipeline thread on each report, read by the message thread: atomic.
    std::atomic<int64_t> errorReportDeadline{0};
    ProxyRestore* proxyRestore = nullptr;
    bool proxyResultsFlag = false;
    bool proxyClientDestination = false;
    uint64_t destClientId = 0;
    SeekDecisionBase* seekDecision = nullptr;
    bool runningOnPersonalWorkstation = false;
    std::mutex destDirOwnersLock;  // guards destDirOwners (GetUIDGIDForDestDir)
    std::map<std::string, std::pair<uint64_t, uint64_t>> destDirOwners;
    FclRestoreUNIX* unixCompanion = nullptr;
    // What the restore objects see of the job (through the factory's getJob).
    FclObjectsJob objectsJob{*this};

    // ======== Process-wide data ========
    // Set when the receive loop left without waiting for its threads.
    static std::atomic<bool> suddenExitFlag;
    // Pause before a full disk ends the process, so the other threads and job control see the
    // end first (10 s; tests shorten it).
    static std::atomic<unsigned> diskFullExitPauseSeconds;
    static bool m_ignoreMsgsForRevert;
    static bool m_mysqlIndexFetched;
    static std::string m_maHostName;

    // Pipeline thread: the item the end of the thread cut off (`header` is its header), and a
    // hard-link carrier still held for its names: failed by name, closed and, unless a device,
    // removed.
    void closeCutOffItem(const RZFileHeader& header);

private:
    // Queues one received message that holds `bytes` of the budget (host thread). False when the
    // queue lock failed.
    bool queueReceivedMessage(unsigned long code, const wqsDatabuf_v2& received, long long bytes);
    // Sends under `lock` with counters (body form); shared by the FIR and Restore Head paths.
    int sendLocked(CWqNetwork* connection, WqMutex& lock, unsigned long code, wqsDatabuf* body, int timeCounter,
                   int bytesCounter);
    // Fills failureReason (cut to 1023 characters).
    void setFailureReason(const char* text);
    // Start-up failure report: critical event, log, failure text, pending cause (0 = none).
    void failStartup(uint32_t eventCode, const char* logText, const char* reason, uint32_t pendingCause);
    // The steps of initialize2, in the order it runs them (host thread). False from a step ends
    // the start-up.
    bool createEventJobControlAndArbiter();
    void readHoleThreshold();
    bool createRestoreJobClient();
    bool createQueueSemaphores();
    bool takeClientName(const char* focus);
    bool takeJobResultsDir(const char* client);
    bool createJobRecords();
    bool receiveInitialData(CWqNetwork* fir);
    void initJobControl(int platformType, char* extra);
    void initRestoreJobClient();
    void readSeekFailureOption();
    void logJobDescription();
    bool checkRestoreAsUser();
    bool holdSyncScanLock();
    bool createArchiveFront();
    bool createStatistics();
    bool prepareRawDeviceRestore();
    bool setProgressInterval();
    bool readDocumentumViewOption();
    void readKeepAliveInterval();
    bool createControlQueue();
    bool startMessageThread();
    bool readDeleteBeforeRestore();

    // The partly written item at teardown: closed, deleted, unlinked when bRemoveFileOnError.
    void teardownCurrentObject();
    // Pipeline thread. The switch to the restore-as user at the thread's start (false: it failed
    // and the job ends) and back at its end.
    bool impersonateRestoreAsUser();
    void endImpersonation();
    // Reads from the data mover failed FCL_MAX_DATAPIPE_ERRORS times in a row: the job ends.
    void failPipelineReads();
    // Deleted by the restart and seek code that defines their classes. Host thread, destructor.
    void deleteRestartKeeper();
    void deleteSeekDecision();
};

// Process-wide data of the controller (the restore-as user in restore/controller/restore_user.h).
// The current item's pre-header says it is a stub without data: set and cleared by the pipeline
// thread, read also by the results record of an item worker's item, hence atomic.
extern std::atomic<bool> g_bStubWithNoData;
extern mode_t orig_mask;
