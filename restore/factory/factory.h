// The job's restore-object factory: source paths, destination directory, restore option bits,
// the job options of the task and the error code of the item in progress.
//
// Made on the message thread when the last source path arrives; its job options and mapping are
// initialised there too. From then on the pipeline thread of the open archive uses it, item by
// item, so the per-item state (version, paths) needs no lock. Item workers (restore/controller/
// item_workers.h) open, write and close the objects it made: they read only job-wide state, the
// kept walk (locked) and an error code of their own (FsItemErrCodeScope).
//
// The order of the virtual operations of FsRestoreObjectsFactory is an interface shared with a
// separately built plug-in factory: keep the slots in exactly this order.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "restore/factory/option_bits.h"
#include "restore/objects/dir_walk.h"

class FclRestore;
class FsRestoreJob;
class FsRestoreObject;
class EvEvent;
class OvkRestoreHandler;
class FsRestoreUnixObject;
struct FSRSrcPath;
struct RZFileHeader;
struct CpMMSMountpathInfo;
struct PathPermissions_info;

class FsRestoreObjectsFactory {
public:
    // Takes over `srcPaths` (n entries, allocated with new[], each path with malloc/strdup) and
    // copies `destDir`. The job options stay false until InitializeJobOptions.
    FsRestoreObjectsFactory(FSRSrcPath* srcPaths, int n, char* destDir, u_long options);
    FsRestoreObjectsFactory(const FsRestoreObjectsFactory&) = delete;
    FsRestoreObjectsFactory& operator=(const FsRestoreObjectsFactory&) = delete;

    // ---- Virtual operations, in slot order ----
    virtual ~FsRestoreObjectsFactory();
    // One restore object per item header; the caller owns and deletes it.
    virtual FsRestoreObject* createRestoreObject(RZFileHeader* hdr, u_long version) = 0;
    virtual void InitializeJobOptions(long long jobId);
    virtual int isReboot() const = 0;
    virtual int initializeThread() { return 1; }
    virtual void terminateThread() {}
    virtual bool IsOrbiskPathOverWritten(RZFileHeader*) { return false; }
    virtual bool IsDummyBrowseFolder(RZFileHeader*) { return false; }
    virtual int computeOutOfPlacePathName(char*, char*, RZFileHeader*, unsigned short, bool) { return 0; }
    virtual bool isFilePathUnderDC(const char*) { return false; }
    virtual bool isFilePathUnderSarnwickLogFileFolder(const char*) { return false; }
    virtual bool IsFileFromBaseOrGuiFolder(const char*) { return false; }
    virtual bool CheckIfSystemPathIsOverWritten(const char*) { return false; }
    virtual bool isOrbiskOverwriteCheckDisabled() { return false; }
    virtual int enableUnconditionalOverwriteForFile(bool) { return 0; }
    virtual int computeMappedFileName(const char*, char*) { return 0; }
    virtual bool isFileMappingEnabled() { return false; }
    virtual int fixPossibleFileNameClash(std::string&, std::wstring&) { return 0; }
    virtual void translatePathname(std::string& to, const std::string& from, RZFileHeader* hdr, unsigned short mode);
    virtual bool InsertInToMap() { return false; }
    virtual bool InsertInToMap(const std::string&, const std::string&) { return false; }
    virtual int InitializeForMappedRestores(long long jobId);
    virtual int InitializeForMappedRestores(long long jobId, const std::map<u_long, std::string>& map);
    virtual void convertWindowsPathToUnixPath(const char* path, std::string& out);
    virtual bool getMappingPath(std::string& to, std::string& from);
    virtual void InitializeStubOverwriteOption(long long jobId);
    virtual void InitializeRestoreOnlyIfExistsOption(long long jobId);
    virtual void InitializeDoNotOverwriteOption(long long jobId);
    virtual void InitializeSkipAppleForksOption(long long jobId);
    virtual void InitializeRestoreDataNotStubOption(long long jobId);

    // ---- Non-virtual operations ----
    // The item error code: the factory's own on the pipeline thread; on a thread that runs an
    // item of its own (an item worker) the code of that item (FsItemErrCodeScope).
    uint64_t getErrCode() const { return itemErrCode_ != nullptr ? *itemErrCode_ : errCode_; }
    void setErrCode(u_long code)
    {
        if (itemErrCode_ != nullptr)
            *itemErrCode_ = code;
        else
            errCode_ = code;
    }
    uint64_t getOptions() const { return options_; }
    char* getDestDir() const { return destDir_; }
    // Always 0. Null or empty leaves the destination unchanged; "\\\\server..." is kept whole,
    // any other text loses one leading backslash.
    int setDestDir(char* dir);
    FSRSrcPath* getSrcPaths() const { return srcPaths_; }
    int getNumSrcPaths() const { return numSrcPaths_; }
    uint64_t getVersion() const { return version_; }
    void setVersion(u_long version) { version_ = version; }

    bool getOverwriteStubsOnlyOption() const { return overwriteStubsOnly_; }
    bool getRestoreOnlyIfExistsOption() const { return restoreOnlyIfExists_; }
    bool getDoNotOverwriteOption() const { return doNotOverwrite_; }
    bool getSkipAppleForkOption() const { return skipAppleForks_; }
    bool getRestoreDataNotStubOption() const { return restoreDataNotStub_; }
    bool getValidateOnlyOption() const { return validateOnly_; }

    void InitializeValidateOnlyOption(long long jobId);
    // Extent items (item flags 0x2000 or 0x4000) are not validated; false for a null header.
    static bool IsValidationSkippedForFile(RZFileHeader* hdr);

protected:
    friend class FsItemErrCodeScope;
    // Set only by FsItemErrCodeScope, for the thread it lives on.
    static inline thread_local uint64_t* itemErrCode_ = nullptr;
    uint64_t errCode_ = 0;
    uint64_t version_ = 0;
    FSRSrcPath* srcPaths_;
    int32_t numSrcPaths_;
    char* destDir_ = nullptr;
    uint64_t reservedWord1_ = 1;  // nothing reads it
    uint64_t options_;
    uint64_t reservedWord2_ = 0;  // nothing reads it
    bool overwriteStubsOnly_ = false;
    bool restoreOnlyIfExists_ = false;
    bool doNotOverwrite_ = false;
    bool skipAppleForks_ = false;
    bool restoreDataNotStub_ = false;
    bool validateOnly_ = false;
    bool reservedFlags_[4] = {false, false, false, false};  // nothing reads them
    int32_t openSpecialFile_ = 0;
};

// While it lives, the item error code of every factory, as this thread sees it, is `*slot`: a
// worker thread runs one item under its own code while the pipeline thread keeps the factory's.
class FsItemErrCodeScope {
public:
    explicit FsItemErrCodeScope(uint64_t* slot) : saved_(FsRestoreObjectsFactory::itemErrCode_)
    {
        FsRestoreObjectsFactory::itemErrCode_ = slot;
    }
    ~FsItemErrCodeScope() { FsRestoreObjectsFactory::itemErrCode_ = saved_; }
    FsItemErrCodeScope(const FsItemErrCodeScope&) = delete;
    FsItemErrCodeScope& operator=(const FsItemErrCodeScope&) = delete;

private:
    uint64_t* saved_;
};

// One entry of the client's mount table.
struct FsRestoreMountEntry {
    std::string device;
    std::string directory;
    std::string fsType;
};

// Owner and group ids handed to the restore objects.
struct UserGroupID {
    uint64_t uid = 0;
    uint64_t gid = 0;
};

class FsRestoreUnixObjectsFactory : public FsRestoreObjectsFactory {
    // The rules of one translatePathname call (path_translation.cpp).
    friend class FsPathTranslation;

public:
    // The first argument is not used. `owner` may be null: every question then takes its answer
    // for a missing controller.
    FsRestoreUnixObjectsFactory(char* unused, FSRSrcPath* srcPaths, int n, char* destDir, u_long options,
                                FclRestore* owner);
    ~FsRestoreUnixObjectsFactory() override;

    FsRestoreObject* createRestoreObject(RZFileHeader* hdr, u_long version) override;
    int isReboot() const override { return static_cast<int>(reboot_); }
    bool isFileMappingEnabled() override { return !mappingTable_.empty(); }
    void translatePathname(std::string& to, const std::string& from, RZFileHeader* hdr, unsigned short mode) override;
    bool InsertInToMap() override;
    int InitializeForMappedRestores(long long jobId) override;
    int InitializeForMappedRestores(long long jobId, const std::map<u_long, std::string>& map) override;
    void convertWindowsPathToUnixPath(const char* path, std::string& out) override;
    bool getMappingPath(std::string& to, std::string& from) override;

    // ---- Item destination ----
    // Computes the item's path into physPath and copies it into destPath; false when the
    // translation gave an empty path. Throws ClExceptError.
    bool preapreFileName(const char* name, std::string& destPath, std::string& physPath, RZFileHeader* hdr);

    // ---- Path translation helpers ----
    int insertIntoString(char* str, char* insert, int pos);
    bool isWindowsCrossRestore(int platform);
    bool isNovellCrossRestore(int platform);
    bool isUfsDumpFile(unsigned int itemFlags) const { return (itemFlags & 0x1) != 0; }
    void convertWindowsSourcePaths();
    bool windowsPathToUnixPath(const char* path, std::string& out, u_long options);
    static int cmpFunc(const void* key, const void* element);
    static int cmpFuncCase(const void* key, const void* element);
    std::string getBasename(const std::string& path);
    // One of the Windows source platform codes (no side effects, unlike isWindowsCrossRestore).
    static bool isWindowsPlatform(int platform);
    // Silo media path to the mounted path of its media; false when it cannot be translated.
    bool translateSiloPathname(std::string& to, const std::string& from);
    // Loads the media-management library from its configured absolute path; false (logged) when
    // it is not configured or cannot be loaded.
    bool loadMediaLibrary();

    // Solr restores: the item's dummy path resolved through the index database into the factory's
    // destination paths. Throws ClExceptError for items not to restore.
    CYvError processSolrDBFileHeader(RZFileHeader header);
    CYvError processSolrOutOfplaceRestore(RZFileHeader& header);
    CYvError processSolrInplaceRestore(RZFileHeader& header);
    CYvError processSolrInplaceRestore_HandleSolrCloud(RZFileHeader& header, std::string& path, bool& excluded);
    CYvError processSolrInplaceRestore_HandleSolrIndex(RZFileHeader& header, std::string& path, bool& excluded);
    FsRestoreUnixObject* CreateSolrDBRestoreFileObject(RZFileHeader* header);
    void calculateMkdirLevel();

    // ---- Created parent directories ----
    // Whether the item at `toPath` (physical path `toPathPhys`) is a direct child of a source
    // path's top-level destination; then which one, and the directory whose created levels take
    // the item's mode and owner.
    bool isDirectChildDir(const char* toPath, std::string& topLevelDestPath, int& srcIndex);
    bool isDirectChildDir(const char* toPath, std::string& topLevelDestPath, int& srcIndex, const char* toPathPhys);
    // Mode and owner for the directories of `path` beyond the levels that existed at job start.
    // Failures are logged; the item is not affected.
    void resetMkdirPermOwnerGroup(const std::string& path, int srcIndex, mode_t mode, uid_t uid, gid_t gid);
    // Per source path, how many leading directories of its top-level destination existed.
    const std::vector<int32_t>& mkdirLevels() const { return mkdirLevels_; }

    // ---- Lustre and NFS destinations ----
    // Reads the mount table, once per factory; an unreadable table leaves it empty.
    void getLogicalVolumeList();
    // Whether the item at `path` lies on Lustre (its data then get a default stripe).
    bool CheckIfDestinationPathIsInLustre(const std::string& path);
    // Whether the item at `path` lies on an NFS mount (a failed owner change is then ignored).
    bool CheckIfDestinationPathIsNFS(const std::string& path);
    // Tests: the mount table is read from this file instead of the system's.
    void setMountTableFileForTests(const std::string& file) { mountTableFile_ = file; }

    // ---- Data-handler forwarding ----
    bool isSpecialHandlingRequired() const { return false; }
    long long writeToDataHandler(const int& handle, void** buffer, long long& length);
    int finalizeData(const int& handle, void** buffer, long long& length);
    bool finalizeFile(bool ok);

    // ---- Accessors ----
    bool getOpenSpecialFileFlag() const { return openSpecialFile_ != 0; }
    std::string getFilename() const { return destPath_; }
    std::string getFilenameA() const { return physPath_; }
    bool GetGUIFlagForTsolLLabelCheck() const { return labelCheckNotEnforced_; }
    void SetGUIFlagForTsolLLabelCheck();
    bool ShouldCreateRawDeviceOnRestore() const { return createRawDevices_; }
    FclRestore* getOwner() const { return owner_; }
    // What the restore objects see of the owner; null without one.
    FsRestoreJob* getJob() const;
    // Tests: the job the objects made from now on see instead of the owner's (null: the owner's).
    void setJobForTests(FsRestoreJob* job) { jobForTests_ = job; }
    EvEvent* getEvent() const { return event_.get(); }
    // The safe walk's descriptor of the destination, kept for the job (any thread; locked).
    SafeDirWalk* getDirWalk() { return &dirWalk_; }

    // ---- Questions forwarded to the controller ----
    bool IsSyncRestore();
    bool IsLanyxRestore();
    bool IsLanyxSyncRestore();
    bool IsHadoopRestore();
    void GetRestoreDestinationUIDGID(unsigned long long& uid, unsigned long long& gid);
    bool ShouldPreserveModifiedFilesForSync();
    uint64_t GetLastSyncBackupTime();
    // The owner the sync map gives the current mapped destination; false (and 0/0) when it gives
    // none: the item then keeps its backed-up owner.
    bool GetCurrentUserAndGroup(UserGroupID* out);
    bool ShouldResetOwnershipForLaptop();
    // Per source path, its top-level destination; whether the current item was mapped.
    const std::vector<std::string>& topLevelDestinations() const { return topLevelDestinations_; }
    bool isCurrentItemMapped() const { return currentItemMapped_ != 0; }

protected:
    // Object choice: the raw-device rules of a device item, and the in-place rule of a symbolic
    // link whose destination lies below a device (both may change the item's destination).
    FsRestoreObject* createDeviceObject(RZFileHeader* hdr);
    // Source path `index` in Unix form (as sent when it cannot be converted).
    std::string unixSourcePath(int index);
    // Mode and owner of one created directory, opened through the restore's walk.
    bool setCreatedDirOwner(const std::string& dir, mode_t mode, uid_t uid, gid_t gid);
    void applySymlinkInPlaceRule(RZFileHeader* hdr);
    // The job-wide part of both destination checks (destination_mounts.cpp).
    struct MountCheck;
    bool checkDestinationMounts(const std::string& path, const MountCheck& check);

    FclRestore* owner_;
    std::vector<FsRestoreMountEntry> mountTable_;
    bool mountTableLoaded_ = false;
    std::string mountTableFile_ = "/proc/self/mounts";
    // Item workers open items too: the destination checks decide and cache under this lock.
    std::mutex mountCheckLock_;
    std::vector<std::string> topLevelDestinations_;
    // Cached answers of the Lustre destination check: the Lustre mount directories, and the flags
    // list built, out-of-place answer, out-of-place decided, in-place decided.
    std::vector<std::string> lustreCheckList_;
    bool lustreCheckFlags_[4] = {false, false, false, false};
    int32_t lustreCheckState_ = 0;
    int32_t currentItemMapped_ = 0;
    // Cached answers of the NFS destination check (flags as for Lustre); the auto-mount state is
    // -1 not decided, 0 no, 1 yes.
    std::vector<std::string> nfsCheckList_;
    int32_t nfsCheckState_ = -1;
    bool nfsCheckFlags_[4] = {false, false, false, false};
    int32_t nfsCheckValue_ = 0;
    std::string currentMappedBasePath_;
    std::string destPath_;
    std::string physPath_;
    std::unique_ptr<EvEvent> event_;
    std::vector<int32_t> mkdirLevels_;
    char mappingFilePath_[1024] = {};
    uint32_t restoreUnmappedData_ = 0;
    std::map<std::string, std::string> mappingTable_;  // source -> destination ("" = not restored)
    int32_t longestMappedSource_ = 0;
    std::shared_ptr<OvkRestoreHandler> dataHandler_;
    void* spareMemory_ = nullptr;          // set by nothing in this system
    void* spareFileBackedList_ = nullptr;  // set by nothing in this system
    uint32_t reboot_ = 0;
    uint32_t reservedWord3_ = 0;
    bool caseSensitiveSrcPaths_ = true;
    std::shared_ptr<std::map<u_long, std::shared_ptr<CpMMSMountpathInfo>>> siloCache_;
    void* mediaLibraryHandle_ = nullptr;
    bool labelCheckNotEnforced_ = false;
    std::map<int32_t, std::shared_ptr<PathPermissions_info>> pathPermissions_;
    // Items are opened on the pipeline thread and on item workers: their claims take this lock.
    std::mutex pathPermissionsLock_;
    bool createRawDevices_ = false;
    uint64_t fileType_ = 0;  // type bits of the current item's mode
    // Source paths split into segments, sorted for the strip-level search (pipeline thread);
    // rebuilt when the paths are converted or the comparison mode changes.
    struct SrcPathSearchEntry {
        std::vector<std::string> segments;
        uint64_t stripLevel;
    };
    std::vector<SrcPathSearchEntry> srcPathSearch_;
    bool srcPathSearchValid_ = false;
    bool srcPathSearchCaseSensitive_ = true;
    SafeDirWalk dirWalk_;
    FsRestoreJob* jobForTests_ = nullptr;
};

// Process-wide: owners are kept when restoring as another user (set by the Unix factory).
extern bool g_preserveOwnership;

// Byte range of one item's data that is restored: from `start` up to `end` (-1 = to the end of
// the item); `current` counts the item's data bytes seen so far.
struct fileRange_t {
    int64_t start = 0;
    int64_t end = -1;
    int64_t current = 0;
    fileRange_t() = default;
    fileRange_t(int64_t s, int64_t e) : start(s), end(e) {}
};

// The range of the item being restored, reset for every item by the item destination on the
// pipeline thread and applied by the data and hole handlers. One per thread: an item worker
// runs only items without a range, from a fresh (whole-item) range.
extern thread_local fileRange_t fileRange;
// Mapping-file source path -> range; filled before the first item, read-only afterwards.
extern std::map<std::string, fileRange_t> fileRangeMap;
