// The Unix restore item: everything one item needs on its way to disk (destination paths,
// attributes from the item header, the cached lstat of the destination, descriptors, stub and
// Apple-fork state), the overwrite and skip rules, the open with hard links, owner and mode, and
// the file-system helpers through which every item kind touches the disk.
//
// Threads. The factory makes every object on the pipeline thread. An item handed to an item worker
// (restore/controller/item_workers.h) is then opened, written, closed and deleted on that worker,
// every other item on the pipeline thread (one left at the end of the job by the controller's
// destructor, on the host thread, once the pipeline thread has ended). One thread at a time uses
// an object: the job's submit hands it over. What objects share is locked: the job's kept walk
// (dir_walk.h), the inode and link tables (inode_table.h), the hold on a shared inode
// (sharedInodeMutex). The process-wide switches below and in process_state.h are not: those an
// item of a worker reads are decided on first use by an item of the pipeline thread before any
// item goes to a worker (FclRestore::itemMayOverlapWorkers waits for them); the others are used
// only by the kinds of items and jobs that never go to a worker.
//
// Writing through planted links: the destination's parent directory is resolved once per item
// (restore/objects/item_parent.cpp) by walking the components with openat(O_NOFOLLOW |
// O_DIRECTORY) from the job's destination directory (out of place) or from "/" (in place), and
// every later call on the item itself is made relative to that directory without following a
// final link. The walk keeps the destination's descriptor for the next item
// (restore/objects/dir_walk.h); every removal or rename an object makes reports its path there
// (entryRemoved).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <utime.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "restore/objects/dir_walk.h"
#include "restore/objects/fs_ops.h"
#include "restore/objects/restore_object.h"

class EvEvent;
class FsRestoreJob;
class FsRestoreUnixObjectsFactory;
class FsWriteBehind;
class RZHSMLowLevel;
class RZHSMLowLevelCtx;
class WqLongPathHandler;
namespace WqACL {
class Helper;
}

// What postOpenObject may do in a process that restores as another user.
enum IMPERSONATION_FLAG {
    IMPERSONATION_NONE = 0,
    // An existing item of the restore-as user: by path only the owner is set.
    IMPERSONATION_EXISTING_ITEM = 1,
    // Step back to the start-up ids for the change, then return to the restore-as user.
    IMPERSONATION_AS_STARTUP_USER = 2,
};

// Kinds of the collected Apple HFS pieces.
enum HFS_DATA_TYPE {
    HFS_DATA_RESOURCE_FORK = 2,
    HFS_DATA_INFO_BLOCK = 9,
};

constexpr size_t FSR_HFS_INFO_BLOCK_SIZE = 92;

// Positional attribute setter exported by the host (null unless the host set it): resource
// forks and Finder information go to the file's attributes instead of an AppleDouble file.
extern "C" int (*_fsetxattr_func)(int fd, const char* name, const void* value, size_t size, uint32_t position,
                                  int options);

// Directories created by the restore on the way to an item (path -> true), kept while
// g_preserveOwnership is set so that a later directory item knows it was made here.
extern std::map<std::string, bool> g_dirMap;
// Set by a directory item that this restore had made on the way to an earlier item (so its owner
// is set as the start-up user): its ACLs are then set as that user too.
extern bool g_setACL;

class FsRestoreUnixObject : public FsRestoreObject {
public:
    FsRestoreUnixObject(RZFileHeader* header, FsRestoreUnixObjectsFactory* factory);
    // ACL passthrough of a restore-as-user job: false = the item must not be restored
    // (FCL_ERR_ACL_PASSTHROUGH set). An item whose ACLs cannot be loaded is restored.
    bool ShouldRestoreFileBasedOnACL(void* payload, int length);

    // ---- Operations of FsRestoreObject ----
    ~FsRestoreUnixObject() override;
    int openObject() override;
    int writeData(void* buffer, int length) override;
    int makeHole(int64_t length) override;
    int writeOptHeader(void* payload, int length) override;
    int closeObject() override;
    std::string getTranslatedPathname() override;
    // Removes what this item left at its name after it failed, through the same walk as its
    // open, so a link planted in a parent since then is not followed. 0, or -1 with errno.
    int removeAfterFailure();
    // The item failed (a read error, a dropped connection, a stopped job): its close keeps none
    // of the backup's times, mode or owner, and removes what the job made for it.
    void markFailed() { failed_ = true; }
    void setArchFileAppType(unsigned long appType) override { archAppType_ = appType; }
    void setDocRestore(bool on) override { docRestore_ = on; }
    bool isFileProcessed() override { return _dontRestore == 0; }
    std::string GetRestoredItemType() override { return stub_ ? " STUB" : " DATA"; }
    void resetFilePath(const std::string& path, RZFileHeader* hdr, int unused) override;
    void SetLongPathRestore() override;
    void ResetLongPathRestore() override { longPath_ = nullptr; }

    // ---- Write-behind of the data (pipeline thread: an item of a worker queues nothing) ----
    // Queues a data buffer of a plain file whose open truncated or made it; false, with nothing
    // done, when the buffer needs the ordinary write. `token` comes back through the writer's
    // release. Holes that follow are queued too, until the item settles.
    bool queueData(FsWriteBehind& writer, const char* data, int length, void* token);
    // Waits for what this item queued; a failure there becomes the item's error (true). Every
    // other use of the descriptor settles first.
    bool settleWriteBehind();

    // ---- Own virtual operations, in slot order ----
    // Owner, then mode, of the item (and of an HFS item's resource-fork side file).
    virtual int postOpenObject(IMPERSONATION_FLAG flag);
    virtual bool seekToExtentOffset();
    virtual int SetFileExtentUtime(const std::string& path, struct utimbuf* times);
    // Owner by names: not supported here (EOPNOTSUPP, -1).
    virtual int ChownFile(const std::string& path, const std::string& user, const std::string& group);
    virtual int Unlink(const std::string& path);
    // 1 when the destination exists and the backed-up copy is not newer.
    virtual int isArchiveOlder();
    // 1 when another process holds a lock on the destination.
    virtual int IsFileLocked();
    // Length written, or -1 with the item error code set and errno kept.
    virtual int _writeData(int& descriptor, const std::string& path, void* data, int length);
    // Owner and mode for one descriptor (or, with -1, by path).
    virtual int _postOpenObject(int descriptor, const std::string& path, IMPERSONATION_FLAG flag);
    virtual bool CreateDirsIteratively(const std::string& path);
    virtual int ChmodFile(const std::string& path, mode_t mode);
    virtual int lChmodFile(const std::string& path, mode_t mode);
    // The cached lstat of the destination (see _statReturn).
    virtual int StatFile(const std::string& path);
    virtual int lChownFile(const std::string& path, uid_t uid, gid_t gid);
    virtual int ChownFile(const std::string& path, uid_t uid, gid_t gid);
    // Opens (creating, truncating unless an extent) the item's data descriptor; true on success.
    // With the rules left to the open (rulesDeferred_), the item's own path is first created
    // with O_EXCL; only a taken name is looked at and judged, and a skipped item gives true
    // with descriptor -1 and _dontRestore set.
    // An existing regular file is not truncated: the data go to a temporary file beside it,
    // renamed over it at the close once complete (unless the item must keep the inode, see
    // keepsInodeInPlace).
    virtual bool OpenRestoreFile(const std::string& path, int& descriptor);
    virtual int FChmodFile(int descriptor, mode_t mode);
    virtual int FChownFile(int descriptor, uid_t uid, gid_t gid);
    // Whether the file at `descriptor` already has this owner and the change can be left out.
    bool ownerAlreadySet(int descriptor, const std::string& path, uint64_t uid, uint64_t gid);
    // Whether the mode the create gave the item's new file (seen by ownerAlreadySet) is `mode`.
    bool modeAlreadySet(int descriptor, const std::string& path, mode_t mode);
    virtual int Utime(const std::string& path, struct utimbuf* times);

    // ---- Non-virtual operations ----
    static void createHoles(int on) { _createHoles = on; }
    static void setMinHoleSize(int size) { _minHoleSize = size; }
    void setTranslatedPathForExtentRestore(const std::string& path) { extentPath_ = path; }
    void setNumExtents(const uint64_t& n) { numExtents_ = n; }
    void setExtentId(uint64_t id) { extentId_ = id; }
    void setExtentSize(uint64_t size) { extentSize_ = size; }
    void setExtentFileOffset(const uint64_t& offset) { extentFileOffset_ = offset; }
    int IsItemExtent() const;
    bool IsItemContainer() const;
    // ---- A container restored from its extents (restore/objects/extent_write.cpp) ----
    // Makes the open file `size` bytes long, all of it a hole until its extents are written.
    // 1, or 0 with the item error code set; 1 with nothing done for an item not restored.
    int setContainerSize(uint64_t size);
    // Writes `length` bytes at `offset` of the container; results as setContainerSize.
    int writeExtentData(uint64_t offset, const void* data, size_t length);
    void setStubWithNoData(bool on);
    bool IsStubWithNoData() const { return stubWithNoData_; }
    std::string realName() const { return physPath_; }
    bool ConvertPathToStagingPath(const std::string& path, std::string& out);
    bool ConvertPathFromStagingPath(const std::string& path, std::string& out);

    // Overwrite and skip rules. 1 = go on, 0 = skipped (_dontRestore and the code set). For an
    // item that may create its file first (mayCreateFirst_), the rules that look at the name
    // are left to the open when every one of them would let an absent name through: the open
    // creates exclusively and runs them (takenNameAllowsRestore) only when the name is taken.
    bool ShouldRestoreFile();
    int isSyncObjectOlder();
    int ShouldRestoreSyncItem(bool isDirectory);
    int CanCreateWqConflictFile();

    // Number of leading zero bytes of the buffer.
    static long find_hole(const char* buffer, long length);
    // Length of the leading stretch without an all-zero aligned 64-bit word.
    static long find_data(const char* buffer, long length);
    // Moves a ufsdump image aside to the first free ".ufsdump[.N]" name; 1 moved (its new name
    // in `movedTo` when given), 0 no free name.
    int ufsRestore(std::string* movedTo = nullptr);
    // The AppleDouble companion header (magic, version, filler, entries) for the pieces present.
    static std::string appleDoubleHeader(bool withResourceFork, uint64_t resourceForkLength, bool withPrivateInfo);
    // Where the resource fork starts in the companion: after the header of three or two entries
    // and the Finder information.
    static uint32_t appleDoubleForkOffset(bool withPrivateInfo);
    // Process-wide: the ufsdump event went out once.
    static int _ufsRestoreEventIssued;
    // Process-wide block size of the hole search (1024, or the larger Ovkerel/nBlockSize).
    static int giBlockSize;
    static bool bRead;

    // Tests: the operations used by this object from now on (null = FsOps::Current()).
    void setFsOps(FsOps* ops) { ops_ = ops ? ops : FsOps::Current(); }
    // The item error code on the factory.
    void setErrCode(unsigned long code);
    unsigned long getErrCode() const;

    // Tests only: forget every setting and switch decided once per process.
    static void ResetProcessStateForTests();
    // Tests only: whether the next eligible file looks at its name before the open (true) or
    // creates it exclusively first (false, the start of every process).
    static void SetNameTakenHintForTests(bool taken);

protected:
    // The base open for a subclass's own openObject: on failure it logs the errno and sets the item's
    // code (full disk or creation error) and answers false.
    bool openBaseObject();
    // The rules of ShouldRestoreFile that depend on what is at the name (its cached lstat).
    bool existingNameAllowsRestore(bool overwrite, bool stubsOnly);
    // The exclusive create found the item's name taken: the rules left to the open run now.
    // 1 go on (open the existing name as usual), 0 skipped.
    int takenNameAllowsRestore();
    // Checks the destination name from the stream: not empty, no ".." component and, out of
    // place, under the destination directory. On failure logs, sets FCL_ERR_DESTINATION_PATH and
    // gives false; the item is then never created.
    bool checkDestinationName();
    // Opens the parent directory of the item (creating missing levels when `create`), walking
    // without following links (see the file comment). The descriptor stays open in parentFd_
    // and the last component in baseName_. -1 with errno on failure.
    int resolveParent(bool create);
    void closeParent();
    // The entry at `path` was removed or renamed (or may have been): the kept walk forgets it
    // and everything below it.
    void entryRemoved(const std::string& path);
    // Removes the entry at the item's own name in the resolved parent (unlinkat without flags).
    int unlinkItem();
    // The job's kept walk, or null when every walk must start from the root (no factory, or a
    // process that restores as another user: the permission checks of every level must be made
    // under the identity in force).
    SafeDirWalk* dirWalk() const;
    // The (directory, name) pair for a path: the resolved parent for the item's own path, else
    // (AT_FDCWD, path). False with errno when the item's parent cannot be resolved.
    bool locate(const std::string& path, int& dirFd, std::string& name, bool create = false);
    // Creates the directory itself after its parents (an existing directory is success; a link
    // at the name is replaced only under unconditional overwrite, else ENOTDIR).
    int makeItemDirectory();
    // The item's path relative to the walk root `root`, for one walk in the kernel, or null when
    // it has no such plain form (not below the root, a NUL in it, a ".." or no last name).
    const char* pathBelowRoot(const std::string& root) const;
    // Creates the item's file exclusively, straight from the kept walk root in one call (see
    // OpenRestoreFile). 1 created (descriptor set), 0 the name is taken, -1 not made this way
    // (the walk through the parent then decides), -2 the create failed (errno).
    int createFromRoot(int& descriptor);
    // Hard-link the item to an earlier name of the same inode; the open step's result.
    int makeHardLink(const char* target);
    // The item's path with repeated "/" and "." components removed (as the walk names it).
    std::string normalizedFilename() const;
    // Where the walk starts: the destination directory out of place, else "/".
    std::string walkRoot() const;
    bool isOutOfPlace() const;
    bool isDirectory() const { return (mode_ & 0xF000) == 0x4000; }
    bool isSymlinkMode() const { return (mode_ & 0xF000) == 0xA000; }
    // ---- ACLs and extended attributes of the option header (acl_restore.cpp) ----
    // True when the payload is loaded into a new ACL object and may be applied.
    bool configureACLHelper(void* payload, int length);
    // False when the loaded ACL names other users or groups and the restore-as user does not own
    // the item.
    bool checkACLPassthrough();
    // Applies what belongs before the data (false) or after them (true). False when a fatal
    // failure failed the item (its code set); any other failure leaves the job partially successful.
    bool ProcessACL(bool postData);
    // Applies the loaded object on the item and decides what a failure means (ProcessACL's result).
    bool applyLoadedAcls(bool postData);
    // On Lustre, a layout among the applied attributes stands: no default stripe is set then.
    void CheckLustreACL(bool applied);
    // An O_PATH descriptor of the item at its name, not following a link; -1 with errno.
    int openForAcl();
    // Just after this job created the item's inode with `createdMode`: in a directory the job gave
    // a default ACL, the inode inherited it, which the backup did not give it (what the backup
    // gave comes with the option header, after this). The inherited access ACL (and a
    // directory's default one) are removed and the mode is set to `createdMode` again, as if the
    // directory had none. `fd` is the item's own descriptor, or -1 to reach it at its name.
    void shedInheritedAcls(int fd, mode_t createdMode);
    // What the item needs of its job; null without one (restore/objects/restore_job.h).
    FsRestoreJob* job() const { return job_; }
    // ---- Owner and mode after the open (owner_mode.cpp) ----
    struct OwnerIds {
        uint64_t uid;
        uint64_t gid;
    };
    // What one change of owner or mode did: rc 0, or -1 with the errno it left in err.
    struct AttributeChange {
        int rc;
        int err;
    };
    // Under a restore-as user: the user may read the item, may not (the item fails, its code
    // set), or may not but the item is a directory, which is made all the same.
    enum class ReadRight { Readable, Denied, Unreadable };
    // The owner the item gets: the header's, or the one a synchronising, Lanyx or personal
    // workstation restore gives it.
    OwnerIds ownerOfItem();
    // The mode set right after the open: without the file type, without the sticky and set-id bits
    // when they wait for the data, and only the owner's read and write while the whole mode waits
    // for the close (deferredMode_, set here for an IBRIX destination).
    mode_t modeAfterOpen();
    // The mode the item's own file is created with (see owner_mode.cpp).
    mode_t createMode();
    ReadRight readRightOfRestoreAsUser(mode_t mode, OwnerIds ids);
    // Make the change, through the descriptor or (with -1) by path, and report what it did.
    AttributeChange changeOwner(int descriptor, const std::string& path, OwnerIds ids);
    AttributeChange changeMode(int descriptor, const std::string& path, mode_t mode);
    // What a change's outcome means. ownerChangeTolerated: true when the item goes on, the
    // tolerated failures logged; failOwnerChange then reports one that is not. modeChangeAccepted:
    // true when the item goes on, false with the failure logged and the item error set.
    bool ownerChangeTolerated(const AttributeChange& change, bool byPath, bool readable, OwnerIds ids);
    void failOwnerChange(const AttributeChange& change, bool byPath, const std::string& path, OwnerIds ids);
    bool modeChangeAccepted(const AttributeChange& change, bool byPath, bool readable, const std::string& path);
    // ---- Close (close_item.cpp) ----
    // What the close of the item still has to do (closeTodo_): each step clears the bits of what
    // it did, and closeObject runs what is left in a fixed order.
    enum CloseTodo : unsigned {
        // The zero byte that gives a file ending in a hole its full size.
        kCloseTrailingByte = 1u << 0,
        // The mode bits held back while the data were written.
        kCloseHeldBackMode = 1u << 1,
        // The item's own times.
        kCloseItemTimes = 1u << 2,
        // The pass by name at the end: the item's times if still to do, its AppleDouble companion's.
        kCloseTimesByName = 1u << 3,
    };
    // What the close has to do for the item as it stands when the close begins.
    unsigned initialCloseTodo() const;
    // The mode the held-back step sets: without set-id bits unless the item's owner was set.
    mode_t heldBackMode() const;
    // The steps of the close. Each gives false when it failed the item (its code set when the
    // failure has one); setFinderInfo's failure fails the item at once.
    bool writeTrailingByte();
    bool setFinderInfo();
    // The held-back mode through the descriptor (after the times), else by name.
    bool setHeldBackMode();
    bool setItemTimesThroughDescriptor();
    // futimens with the item's times; false, logged, when it failed outside a restore-as user.
    bool setTimesThroughDescriptor();
    // Closes the descriptor and moves a ufsdump image aside.
    bool closeItemDescriptor();
    // The item's times by name at `path` (where it is now), unless already set.
    bool setItemTimesByName(const std::string& path);
    bool writeAppleDoubleCompanion();
    // The times through the storage layer, or by name (the item's and its companion's).
    bool setTimesLast();
    // Whether the item failed before or during its close: marked so, or its code is one of a
    // data failure (read, write, full disk, memory, connection).
    bool itemFailed() const;
    // The close of a failed item: the descriptor closed, no metadata step, the temporary file
    // discarded (the old file stays as it was) or the file this job created removed. Always 0.
    int closeFailedItem();
    // Whether an existing regular file at the name must be written where it is, keeping its
    // inode (see OpenRestoreFile): device data, extents of a container, a byte range, stubs and
    // transparent storage-layer access, a restore-as user, and other names on disk that the
    // item's own hard-link group covers.
    bool keepsInodeInPlace() const;
    // Creates the temporary file in `dirFd` for the item's name `name`; true with the descriptor.
    bool openTemporary(int dirFd, const std::string& name, int& descriptor);
    // Renames the complete temporary file over the item's name; false (code set) when it failed,
    // the temporary file then removed.
    bool replaceWithTemporary();
    // Removes the temporary file; the name keeps what it had.
    void discardTemporary();
    // Classifies a write failure on the item error code: ENOSPC/EDQUOT a full disk, anything
    // else (a negated byte count for a short write) a write error.
    void handleError(unsigned long error);
    // Moves the descriptor `length` bytes on, leaving zeros there: bytes already in the file
    // (no truncation, containers) are punched out or overwritten. 0, or -1 with errno.
    int skipHole(int descriptor, int64_t length);
    // Writes exactly `length` bytes (device items through an aligned scratch buffer); the count
    // written, or -1 with errno.
    ssize_t writeAll(int descriptor, const char* data, size_t length);

    FsRestoreUnixObjectsFactory* factory_;
    FsRestoreJob* job_;
    std::unique_ptr<EvEvent> event_;
    std::string _filename;
    std::string physPath_;
    char rsrcPath_[1280] = {};
    int32_t _statReturn = 2;
    int32_t statErrno_ = 2;
    struct stat statBuf_ {};
    int32_t descriptor_ = -1;
    uint64_t inode_ = 0;
    uint32_t nlink_ = 0;
    uint32_t dev_ = 0;
    uint32_t rdev_ = 0;
    uint32_t mode_ = 0;
    int64_t mtime_ = 0, ctime_ = 0, atime_ = 0;  // signed Unix seconds
    uint32_t platform_ = 0;
    uint32_t hdrFlags_ = 0;
    uint64_t _filesize = 0;
    uint64_t _uid = 0, _gid = 0;
    uint64_t hdrOptions_ = 0;
    int32_t _dontRestore = 0;
    int32_t _hardLink = 0;
    int32_t trailingHole_ = 0;
    int32_t openSpecialFile_ = 0;
    uint64_t archAppType_ = 0;
    bool _dontRestoreStubWithGUID = false;
    bool docRestore_ = false;
    bool hsmManaged_ = false;
    // The storage-management layer gives per-file objects. Without it (a machine without storage
    // management, which is not an error) nothing asks for them, so no item logs their absence.
    bool hsmLayer_ = false;
    bool stub_ = false;
    bool transparentAccess_ = false;
    std::vector<char> stubData_;
    // False (with the item's write error set) when `more` bytes would make the stub data too large.
    bool stubDataFits(uint64_t more);
    RZHSMLowLevel* hsmFile_ = nullptr;
    RZHSMLowLevelCtx* hsmCtx_ = nullptr;
    uint64_t hfsDataSize = 0, hfsRsrcSize = 0, hfsAttrSize = 0;
    uint32_t isFromHFS = 0;
    int32_t directFork_ = 0;
    bool skipAppleForks_ = false;
    int32_t _rsrchandle = -1;
    unsigned char hfsInfo_[FSR_HFS_INFO_BLOCK_SIZE] = {};
    std::map<HFS_DATA_TYPE, std::unique_ptr<std::stringstream>> hfsPieces_;
    // The resource fork is not held in memory: its bytes go straight to their place in the side
    // file, whose header (written at close) gives their count. Too large: the stream claimed a
    // fork the AppleDouble file's 32-bit offsets cannot hold.
    uint64_t rsrcForkBytes_ = 0;
    bool rsrcForkTooLarge_ = false;
    void spoolResourceFork(const char* data, int64_t n);
    WqLongPathHandler* longPath_ = nullptr;
    bool deferredMode_ = false;
    bool stubWithNoData_ = false;
    std::shared_ptr<WqACL::Helper> acl_;
    bool onLustre_ = false;
    bool defaultStripe_ = true;
    bool stripeSet_ = false;
    std::string extentPath_;
    uint64_t extentFileOffset_ = 0;
    uint64_t numExtents_ = 0, extentId_ = 0, extentSize_ = 0;

    // Own additions: the operations in force, the resolved parent of the item and the outcome
    // of the name check (0 not made, 1 good, -1 refused).
    FsOps* ops_;
    int parentFd_ = -1;
    // Keeps parentFd_ open (shared with the kept walk).
    std::shared_ptr<DirHandle> parentDir_;
    std::string parentPath_;
    std::string baseName_;
    int nameChecked_ = 0;
    // The steps the close still has to run (CloseTodo bits); set when the close begins.
    unsigned closeTodo_ = 0;
    // Whether the owner of the item was set (setuid and setgid are applied only then).
    bool ownerSet_ = false;
    // Data reached the descriptor: a write by a process without CAP_FSETID clears the set-id
    // bits, so the close sets the mode again.
    bool dataWritten_ = false;
    // Held from the truncating open of a name that already had more links to the end of the
    // close: two items landing on one inode (names hard-linked outside the job) on different
    // threads would otherwise interleave their data.
    std::unique_lock<std::mutex> sharedInodeHold_;
    // Set by the item kind when nothing between the rules and its open depends on what is at
    // the name and its open is OpenRestoreFile's own: the rules may be left to the open.
    bool mayCreateFirst_ = false;
    // The rules that look at the name were left to the open (with the overwrite decision).
    bool rulesDeferred_ = false;
    bool deferredOverwrite_ = false;
    // The item's own file was made by its open (O_EXCL): nothing else has been at it.
    bool createdByOpen_ = false;
    // The mode of the file just made, as its first fstat found it (createdModeKnown_), for the
    // mode change right after the open only.
    bool createdModeKnown_ = false;
    mode_t createdMode_ = 0;
    // The name was absent (or removed) when the open made the item's file: a failure removes it.
    bool createdForItem_ = false;
    // Set by markFailed, or by the close when it finds the item failed.
    bool failed_ = false;
    // The failed close already dealt with the entry: what is at the name is not this item's.
    bool failureSettled_ = false;
    // The temporary file that takes the data of an existing file (empty when none), the
    // directory holding it (kept open to the rename) and the name it replaces there.
    std::string tempName_;
    std::string tempTarget_;
    std::shared_ptr<DirHandle> tempDir_;
    int tempDirFd_ = -1;
    // The writer holding this item's queued data and holes; null when nothing is queued.
    FsWriteBehind* writeBehind_ = nullptr;
    // Whether the descriptor takes write-behind: 0 not looked at, 1 a regular file with nothing
    // beyond its offset (a hole is then only a seek), -1 no.
    int writeBehindFit_ = 0;

    static int _createHoles;
    static int _minHoleSize;
    static int _firstTime;
    static bool _preventStickyBeforeWrite;
    static int _DebugAppleDouble;
    static int lastOffset;
    static std::mutex& sharedInodeMutex();
};

// Whether `path` is `ancestor` or lies below it, by components (as FXPath::IsAncestorOf with
// orSame), each read up to its first NUL; without allocating. Tests compare the two.
bool FsPathAtOrBelow(const char* ancestor, const char* path);
// Whether a '/'-separated path has a ".." component.
bool FsPathHasDotDot(std::string_view path);

// The parent directory `dir` of an item, walked from `root` as the item's walk goes (see the file
// comment); the host's own directory when the item is the walk root itself. Null with errno.
std::shared_ptr<DirHandle> FsOpenItemParent(SafeDirWalk* cache, FsOps* ops, const std::string& root,
                                            const std::string& dir, bool create, bool outOfPlace);

// Removes the entry a failed item left at `path`: through the item's own walk for a Unix item,
// else by name. 0, or -1 with errno.
int FsRemoveFailedItem(FsRestoreObject* object, const std::string& path);
// Closes an item that failed before its end (a read error, a dropped connection, a stopped job):
// a Unix item is marked failed first (see FsRestoreUnixObject::markFailed). The close's result.
int FsCloseFailedItem(FsRestoreObject* object);

// Static helpers shared by the item kinds.
class StaticUtils {
public:
    // 1 opened, 0 failed (errno as the open left it). Creates a missing parent once.
    static int openRestoreFile(const char* path, int* descriptor);
    static int openImageRestoreFile(const char* path, int* descriptor, bool sync);
    // Opens with `flags` (mode 0600); a missing parent is created once and the open tried again.
    static int openCreatingParent(const char* path, int flags, int* descriptor);
    static int openRestoreDirectory(char* path);
    // 1 when the directory and all its ancestors exist at the end, else 0. The buffer is
    // written while the function works and restored before it returns.
    static int createDirsIteratively(char* path);
    // 1 denied, 0 allowed (write, and search for a directory, on the nearest existing entry).
    static int isAccessDenied(char* path);

    // Whether the setting asks to remove a file before it is opened for the restore (read once,
    // into unlinkFlag: 0 not read yet, 1 yes, -1 no).
    static bool removesBeforeOpen();

    static int unlinkFlag;
};
