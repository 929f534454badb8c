// Storage-management (stub) layer. The product's layer is not present here: the stand-in says
// that no filter driver and no storage-management product is installed and gives no per-file
// objects ("not available"). Tests install an RZHSMProvider to hand out their own objects.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class RZHSMServiceHelper {
public:
    static bool IsFSFDriverLoaded() { return false; }
    static bool IsFSDMInstalled() { return false; }
    static void setUseCache(bool on);
    static bool getUseCache();
};

// The storage-management object of one path. Every query of the default object answers "no":
// not a stub, not managed, and operations fail with ENOSYS.
class RZHSMLowLevel {
public:
    virtual ~RZHSMLowLevel() = default;

    virtual int isStub() { return 0; }                                                        // 1 = stub
    virtual int isDirManaged() { return 0; }                                                  // > 0 = managed
    virtual int isParentManaged() { return 0; }                                               // > 0 = managed
    virtual int startWatching() { return fail(); }                                            // < 0 = failure
    virtual int openTransparent(const char* path, int flags, mode_t mode);                    // 0 = opened
    virtual ssize_t write(const void* data, size_t length);                                   // count written
    virtual int64_t seek(int64_t offset, int whence);                                         // < 0 = failure
    virtual int close() { return fail(); }                                                    // < 0 = failure
    virtual int reStub(const char* path, bool success, const std::vector<uint64_t>& values);  // 0 = done
    virtual int readStubData(const char* path, std::vector<char>& bytes);                     // < 0 = failure
    virtual int setTimes(const char* path, int64_t accessTime, int64_t modifyTime,
                         int64_t changeTime);  // < 0 = failure
    // 0 = a stub cannot be restored in place under `directory`.
    virtual int isDMRFSforInPlaceRestore(const char* directory);
    // Mount points without extended-attribute support; 0 = listed.
    virtual int getNonXATTRmountPoints(std::vector<std::string>& out);

    int getLastErrno() const { return lastErrno_; }
    const char* getLastError() const { return lastError_.c_str(); }

protected:
    int fail(int err = 38 /* ENOSYS */, const char* text = "storage management is not available");
    int lastErrno_ = 0;
    std::string lastError_;
};

class RZHSMLowLevelDriverless : public RZHSMLowLevel {};

// Hands out per-file objects; the default provider gives none.
class RZHSMProvider {
public:
    virtual ~RZHSMProvider() = default;
    // A new object for the path, or null ("not available").
    virtual std::unique_ptr<RZHSMLowLevel> create(const char* path, int driverMode) = 0;
};

// The mount table, read from /proc/self/mounts at each lookup.
class RZHSMMntTab {
public:
    struct Entry {
        std::string device;
        std::string directory;
        std::string type;
        std::string options;
    };
    // The mount that holds `directory` (longest matching mount directory), or none.
    static std::optional<Entry> find(const char* directory);
};

// The controller's storage-management context (mode 1 with the driver, 2 without).
class RZHSMLowLevelCtx {
public:
    explicit RZHSMLowLevelCtx(int mode) : mode_(mode) {}
    virtual ~RZHSMLowLevelCtx() = default;

    int getuseDriver() const { return mode_; }
    void setuseDriver(int mode) { mode_ = mode; }

    // The per-file object of a path, owned by the context (kept per path for the job), or null when
    // the layer is not available. Thread-safe.
    RZHSMLowLevel* getByFileName(const char* path);
    RZHSMLowLevel* getByFileName(const std::string& path) { return getByFileName(path.c_str()); }
    // Whether the layer hands out per-file objects at all. False on a machine without storage
    // management (the stand-in's default): that is not an error, and callers skip the layer's
    // steps instead of asking, and failing, item by item. Thread-safe.
    bool isAvailable() const;

    // Tests: the provider used by every context (null restores the default). The caller keeps it.
    static void SetProviderForTests(RZHSMProvider* provider);

private:
    int mode_;
    std::mutex lock_;
    std::map<std::string, std::unique_ptr<RZHSMLowLevel>> files_;
};

// Directory trees that storage management migrated, per client. Held in memory for the process.
class RZHSMMigratedDirTrees {
public:
    RZHSMMigratedDirTrees(bool load, const char* clientName);
    // 0 = answered; `out` is whether the directory or one of its ancestors was recorded.
    int wasDirMigrated(const char* directory, bool& out);
    // Whether a recorded tree lies strictly below the directory.
    bool wasAnySubDirMigrated(const char* directory);
    // Records a tree; 0 = done.
    int addTree(const char* directory);

private:
    std::string client_;
};
