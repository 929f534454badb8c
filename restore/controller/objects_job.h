// The controller as the restore objects see it (restore/objects/restore_job.h). An adapter
// rather than a base class of FclRestore: a second base would move the virtual slots the host
// calls the controller through.
#pragma once

#include "restore/objects/restore_job.h"

// A declaration is enough for the reference below and keeps the controller's header out of this
// one.
class FclRestore;

class FclObjectsJob final : public FsRestoreJob {
public:
    // Binds the adapter to one controller for life without taking ownership; the controller must
    // outlive it.
    explicit FclObjectsJob(FclRestore& owner) : owner_(owner) {}
    FclObjectsJob(const FclObjectsJob&) = delete;
    FclObjectsJob& operator=(const FclObjectsJob&) = delete;

    int64_t getJobID() const override;
    uint64_t getAppType() override;
    bool GetSiloJobFlag() override;
    bool isRunningOnPersonalWorstationClient() const override;
    const char* sourceMachineName() const override;
    std::string getDestPath() override;
    // Can be null, as the task id lookup allows for.
    FclRestoreUNIX* companion() const override;
    bool IsLustreCopyToolEnabled() override;
    bool IsDestinationGluster() override;
    bool usesStorageContext() const override;
    RZHSMLowLevelCtx* storageContext() const override;
    RZHSMLowLevel* storageFile() const override;
    bool isStubRestoreSupported(const std::string& path) override;
    void PickUIDGIDFromDestDir(const std::string& dir, uint64_t& uid, uint64_t& gid) override;
    bool isCrossMachineRestore() const override;
    void GetRestoreDestinationUIDGID(uint64_t& uid, uint64_t& gid) override;
    void GetUIDGIDForDestDir(const std::string& dir, uint64_t& uid, uint64_t& gid) override;
    bool restoresDataIntoDevices() const override;
    bool rawDeviceFound() const override;
    void reportPartialSuccess() override;
    bool IsTimestampRestoreEnabled() override;
    bool isDistributedRestore() override;
    bool IsDistributedTimestampRestore() override;
    int64_t GetMultiNodeTaskId() override;
    // Initializes the controller's handler before returning it, so this is more than a getter;
    // null reports failure.
    CRestoreTimestampHandler* InitializeRestoreTimestampHandler() override;
    bool unTranslatePath(const std::string& local, std::string& share) override;
    void SetSkipAddtoRestoreStatus(bool value) override;

private:
    // The only state of the adapter. Constness does not pass through a reference, so the const
    // methods above can still call non-const methods of the controller, and a const adapter does
    // not mean an unchanging job.
    FclRestore& owner_;
};
