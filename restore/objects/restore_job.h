// What a restore object needs of the job it restores for: the job's identity and kind, the Unix
// companion's switches, the destination's storage-management context and the owner rule of a
// personal workstation. The controller answers through an adapter of its own
// (restore/controller/objects_job.h); a factory without a controller gives the objects none, and
// every question then takes its answer for a missing job.
//
// Threads: an object asks on the thread that restores its item, the pipeline thread or the item
// worker that runs it (restore/controller/item_workers.h). The answers come from the job's set-up
// and do not change while items are restored, so nothing here takes a lock; isStubRestoreSupported
// fills a cache, and only the pipeline thread asks it (no stub goes to a worker).
#pragma once

#include <cstdint>
#include <string>

class CRestoreTimestampHandler;
class FclRestoreUNIX;
class RZHSMLowLevel;
class RZHSMLowLevelCtx;

class FsRestoreJob {
public:
    virtual ~FsRestoreJob() = default;

    // The job's id (-1 before the initial data); the tables of hard-linked inodes are per job.
    virtual int64_t getJobID() const = 0;
    // The application type of the backed-up data (0 before the initial data).
    virtual uint64_t getAppType() = 0;
    // A silo job overwrites every item.
    virtual bool GetSiloJobFlag() = 0;
    virtual bool isRunningOnPersonalWorstationClient() const = 0;
    // The source machine's name from the initial data; null when it was not given. Owned by the job.
    virtual const char* sourceMachineName() const = 0;
    // The destination directory of the job ("" when none was given).
    virtual std::string getDestPath() = 0;

    // The Unix companion (application switches of the job); null when the job has none.
    virtual FclRestoreUNIX* companion() const = 0;
    virtual bool IsLustreCopyToolEnabled() = 0;
    // The job's destination lies on a Gluster volume.
    virtual bool IsDestinationGluster() { return false; }

    // Storage management of the destination: whether the job uses its context at all, the
    // context (null without one) and the job's own per-file object. Owned by the job.
    virtual bool usesStorageContext() const = 0;
    virtual RZHSMLowLevelCtx* storageContext() const = 0;
    virtual RZHSMLowLevel* storageFile() const = 0;
    // Whether stubs may be restored below the destination `path`.
    virtual bool isStubRestoreSupported(const std::string& path) = 0;

    // The owner of an in-place restore on a personal workstation: that of the directory `dir`.
    virtual void PickUIDGIDFromDestDir(const std::string& dir, uint64_t& uid, uint64_t& gid) = 0;
    // The rest of that rule: a restore from another machine, the owner of the destination taken
    // at start-up (outputs untouched without one) and that of a top-level destination (cached).
    virtual bool isCrossMachineRestore() const { return false; }
    virtual void GetRestoreDestinationUIDGID(uint64_t& /*uid*/, uint64_t& /*gid*/) {}
    virtual void GetUIDGIDForDestDir(const std::string& dir, uint64_t& uid, uint64_t& gid)
    {
        PickUIDGIDFromDestDir(dir, uid, gid);
    }

    // Raw devices of a database restore: whether an item's data go into the device node, and
    // whether a device was found above a device item's destination.
    virtual bool restoresDataIntoDevices() const { return false; }
    virtual bool rawDeviceFound() const { return false; }
    // An item was restored without some of its metadata (ACLs, attributes): the job ends
    // partially successful.
    virtual void reportPartialSuccess() = 0;

    // ---- Directory times, applied at the end of the job (pipeline thread) ----
    // Whether the job restores directory times at its end.
    virtual bool IsTimestampRestoreEnabled() { return false; }
    virtual bool isDistributedRestore() { return false; }
    // The phase of a distributed restore in which only times are restored.
    virtual bool IsDistributedTimestampRestore() { return false; }
    virtual int64_t GetMultiNodeTaskId() { return 0; }
    // The job's handler, made on first use; null when it cannot be made. Owned by the job.
    virtual CRestoreTimestampHandler* InitializeRestoreTimestampHandler() { return nullptr; }
    // The share path of a local path below a share the job mounted; false when it is none.
    virtual bool unTranslatePath(const std::string& local, std::string& share)
    {
        (void)local;
        (void)share;
        return false;
    }
    // The current item is recorded at the end of the job (with its times), not now.
    virtual void SetSkipAddtoRestoreStatus(bool value) { (void)value; }
};
