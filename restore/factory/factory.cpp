/*
 * Holds what a restore job was asked to do, namely its source paths, destination and option bits,
 * and turns the job's stored task options into flags. The base class owns the path data and gives
 * neutral answers for path translation and mapping. The Unix class adds the link to the running
 * job, measures the existing destination levels while it is being constructed, and reads the
 * agent's registry settings. InitializeJobOptions is a separate step after construction; until it
 * runs, the flags do not reflect the job's options.
 */
#include "restore/factory/factory.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "platform/events.h"
#include "platform/item_header.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/taskoptions.h"
#include "restore/controller/app_types.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/factory/silo_paths.h"

// Process-wide, not per job: the Unix constructor can switch it on, and nothing below switches it
// off again.
bool g_preserveOwnership = false;

namespace {
// Task options of the restore (category 7) and the restore-task properties read here.
constexpr int kTaskCategoryRestore = 7;
constexpr int kOptOverwriteStubsOnly = 5;
constexpr int kOptRestoreOnlyIfExists = 49;
constexpr int kOptSkipAppleForks = 56;
constexpr int kOptRestoreDataNotStub = 84;
constexpr uint32_t kPropOverwriteFiles = 0x67D7F74F;
constexpr uint32_t kPropValidateOnly = 0x3FFF6C45;
constexpr uint32_t kPropSalesforceRestoreKind = 0x3C476952;

// True only when the option was read and reads true.
bool readTaskBoolean(long long jobId, int number)
{
    // A failed read and an option that is off look the same to callers, so a feature is enabled
    // only by an explicit setting.
    SchedularInterfaceNet scheduler;
    bool value = false;
    return scheduler.GetTaskOptionBoolean(jobId, kTaskCategoryRestore, value, number) && value;
}
}  // namespace

// ================= FsRestoreObjectsFactory =================

FsRestoreObjectsFactory::FsRestoreObjectsFactory(FSRSrcPath* srcPaths, int n, char* destDir, u_long options)
    : srcPaths_(srcPaths), numSrcPaths_(n), options_(options)
{
    // The factory takes over srcPaths but copies destDir, so the caller keeps its own string. A
    // null destination is stored as "", which the level code treats as in place.
    destDir_ = strdup(destDir ? destDir : "");
}

FsRestoreObjectsFactory::~FsRestoreObjectsFactory()
{
    if (srcPaths_) {
        // Each path is released with free and the array with delete[], so the array must come from
        // new[] and its strings from malloc or strdup.
        for (int i = 0; i < numSrcPaths_; ++i)
            free(srcPaths_[i].path);
        delete[] srcPaths_;
    }
    free(destDir_);
}

int FsRestoreObjectsFactory::setDestDir(char* dir)
{
    if (dir == nullptr || *dir == '\0')
        return 0;
    // A UNC text keeps both backslashes; any other text loses one leading backslash.
    const char* keep = dir;
    // "\dir" is stored as "dir", while "\\host\share" stays whole. A lone "\" leaves an empty
    // destination.
    if (!(dir[0] == '\\' && dir[1] == '\\') && dir[0] == '\\')
        keep = dir + 1;
    // Copied before the old text is freed, since dir may point into destDir_ itself.
    char* copy = strdup(keep);
    if (copy == nullptr)
        return 0;  // out of memory: the old destination stays
    free(destDir_);
    destDir_ = copy;
    return 0;
}

bool FsRestoreObjectsFactory::IsValidationSkippedForFile(RZFileHeader* hdr)
{
    if (hdr == nullptr)
        return false;
    return (hdr->h_flags & (RZ_FLAG_CONTAINER | RZ_FLAG_EXTENT)) != 0;
}

// The base versions of these hooks do nothing: strings stay as passed in, mapped initialization
// answers 1 and a mapping lookup answers false.
void FsRestoreObjectsFactory::translatePathname(std::string&, const std::string&, RZFileHeader*, unsigned short) {}

int FsRestoreObjectsFactory::InitializeForMappedRestores(long long)
{
    return 1;
}

int FsRestoreObjectsFactory::InitializeForMappedRestores(long long, const std::map<u_long, std::string>&)
{
    return 1;
}

void FsRestoreObjectsFactory::convertWindowsPathToUnixPath(const char*, std::string&) {}

bool FsRestoreObjectsFactory::getMappingPath(std::string&, std::string&)
{
    return false;
}

void FsRestoreObjectsFactory::InitializeJobOptions(long long jobId)
{
    // Slot order, then validate-only.
    InitializeStubOverwriteOption(jobId);
    InitializeRestoreOnlyIfExistsOption(jobId);
    InitializeDoNotOverwriteOption(jobId);
    InitializeSkipAppleForksOption(jobId);
    InitializeRestoreDataNotStubOption(jobId);
    InitializeValidateOnlyOption(jobId);
}

void FsRestoreObjectsFactory::InitializeStubOverwriteOption(long long jobId)
{
    overwriteStubsOnly_ = readTaskBoolean(jobId, kOptOverwriteStubsOnly);
    EvDebug::Debug(__func__, "Unconditionally overwrite stubs only is %s", overwriteStubsOnly_ ? "ON" : "OFF");
}

void FsRestoreObjectsFactory::InitializeRestoreOnlyIfExistsOption(long long jobId)
{
    restoreOnlyIfExists_ = readTaskBoolean(jobId, kOptRestoreOnlyIfExists);
    if (restoreOnlyIfExists_)
        EvDebug::Debug(__func__, "User selected option to restore only if file exists");
    EvDebug::Debug(__func__, "Unconditionally overwrite is %s",
                   (options_ & RESTORE_OPT_UNCONDITIONAL_OVERWRITE) ? "ON" : "OFF");
}

void FsRestoreObjectsFactory::InitializeDoNotOverwriteOption(long long jobId)
{
    // Cleared before the query, so a failed read means existing files are not skipped. The stored
    // property has the opposite sense, "overwrite", and is negated below.
    doNotOverwrite_ = false;
    EvRstTask task(jobId);
    bool overwriteFiles = true;  // the default of "Overwrite Files"
    if (task.getOptionBool(kPropOverwriteFiles, overwriteFiles) != 0) {
        EvDebug::Debug(__func__, "Failed to query if \"Overwrite Files\" option is selected");
        return;
    }
    EvDebug::Debug(__func__, "\"overwriteFiles\" set to %s", overwriteFiles ? "true" : "false");
    doNotOverwrite_ = !overwriteFiles;
    if (doNotOverwrite_)
        EvDebug::Debug(__func__, "User selected option to skip existing files");
}

void FsRestoreObjectsFactory::InitializeSkipAppleForksOption(long long jobId)
{
    skipAppleForks_ = readTaskBoolean(jobId, kOptSkipAppleForks);
    if (skipAppleForks_)
        EvDebug::Debug(__func__, "User selected option to skip Apple Resource Fork data.");
}

void FsRestoreObjectsFactory::InitializeRestoreDataNotStubOption(long long jobId)
{
    restoreDataNotStub_ = readTaskBoolean(jobId, kOptRestoreDataNotStub);
    if (restoreDataNotStub_)
        EvDebug::Debug(__func__, "User selected option to restore actual data, not stub.");
    else
        EvDebug::Debug(__func__, "ER_EX_NO_STUBS not set.");
}

void FsRestoreObjectsFactory::InitializeValidateOnlyOption(long long jobId)
{
    validateOnly_ = false;
    EvRstTask task(jobId);
    uint64_t appType = 0;
    // For this application type with restore kind 3 the function returns with validateOnly_ still
    // false, even if the property is set. If either read fails, the general property decides.
    if (task.getAppTypeId(appType) == 0 && appType == kAppTypeSalesforce) {
        int64_t restoreKind = 0;
        if (task.getOptionInt(kPropSalesforceRestoreKind, restoreKind) == 0 && restoreKind == 3) {
            EvDebug::Debug(__func__,
                           "\"For Salesforce, Validate Only\" option requires FS restores to proceed normally.");
            return;
        }
    }
    bool value = false;
    if (task.getOptionBool(kPropValidateOnly, value) != 0) {
        EvDebug::Debug(__func__, "Failed to query if the 'Validate Only' option is set.");
        return;
    }
    validateOnly_ = value;
    EvDebug::Debug(__func__, "\"Validate Only\" option %s set.", value ? "is" : "is not");
}

// ================= FsRestoreUnixObjectsFactory =================

FsRestoreUnixObjectsFactory::FsRestoreUnixObjectsFactory(char*, FSRSrcPath* srcPaths, int n, char* destDir,
                                                         u_long options, FclRestore* owner)
    : FsRestoreObjectsFactory(srcPaths, n, destDir, options), owner_(owner)
{
    // Set again by InitializeJobOptions.
    overwriteStubsOnly_ = false;
    restoreOnlyIfExists_ = false;
    doNotOverwrite_ = false;
    restoreDataNotStub_ = false;
    event_ = std::make_unique<EvEvent>();

    // Needs srcPaths_, destDir_, options_ and owner_ already set, which the initializer list
    // ensures. It also reaches the owner's objectsJob through getJob, so that member must be
    // constructed before this factory.
    calculateMkdirLevel();

    currentMappedBasePath_.clear();
    currentItemMapped_ = 0;
    // -1 means undecided; the first NFS question replaces it with 0 or 1.
    nfsCheckState_ = -1;

    SetGUIFlagForTsolLLabelCheck();

    if (owner_ && owner_->GetSiloJobFlag())
        siloCache_ = std::make_shared<std::map<u_long, std::shared_ptr<CpMMSMountpathInfo>>>();

    WQPlatformInfo info;
    uint64_t value = 0;
    // A missing value and a value of 0 have the same effect: the flag is not switched on here.
    if (info.getNumber("FileSystemAgent", "nCreateRawDeviceOnRestore", &value) && value != 0) {
        FSR_LOG(0, "Registry key 'nCreateRawDeviceOnRestore' is set in %s section of registry with value %lu",
                "FileSystemAgent", static_cast<unsigned long>(value));
        createRawDevices_ = true;
    }
    FSR_LOG(0, "Raw devices will %sbe restored if required as per restore options", createRawDevices_ ? " " : "not ");

    if (g_impersonated) {
        uint64_t preserve = 0;
        if (info.getNumber("FileSystemAgent", "nPreserveOwnership", &preserve) && preserve != 0)
            g_preserveOwnership = true;
        FSR_LOG(0, "nPreserveOwnership is %s", g_preserveOwnership ? "enabled" : "disabled");
    }
}

FsRestoreJob* FsRestoreUnixObjectsFactory::getJob() const
{
    // A job set for tests wins over the owner's. The pointer refers into the owner and must not be
    // freed; without an owner it is null, so callers check it.
    if (jobForTests_ != nullptr)
        return jobForTests_;
    return owner_ != nullptr ? &owner_->objectsJob : nullptr;
}

FsRestoreUnixObjectsFactory::~FsRestoreUnixObjectsFactory()
{
    // Dropped before dlclose, because code from an unloaded library can no longer run, destructors
    // included. The base destructor follows this body and frees the paths.
    siloCache_.reset();
    if (mediaLibraryHandle_) {
        dlclose(mediaLibraryHandle_);
        mediaLibraryHandle_ = nullptr;
    }
    free(spareMemory_);
    spareMemory_ = nullptr;
    dataHandler_.reset();
}
