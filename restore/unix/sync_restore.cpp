// The companion's part in synchronising restores: the job's path mapper and the sync subclient's
// scan lock, both on the host thread (start-up, finalisation, destructor).
#include <algorithm>
#include <memory>
#include <new>

#include "platform/error_codes.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/sync_misc.h"
#include "platform/threads.h"
#include "restore/unix/companion.h"
#include "restore/unix/sync_path_mapper.h"

namespace {

constexpr const char* kSection = "FileSystemAgent";
constexpr const char* kLockTimeoutKey = "nSyncScanLockTimeout";  // seconds
// The shortest wait the setting may ask for, and the wait when it is absent: a scan that holds
// the lock longer than this fails the restore with a reason instead of keeping it waiting unseen.
constexpr uint64_t kMinLockWaitSeconds = 600;
// Below WQ_INFINITE, which would mean no limit.
constexpr uint64_t kMaxLockWaitMs = WQ_INFINITE - 1;

}  // namespace

CYvError FclRestoreUNIX::CreateSyncPathMapper(uint64_t jobId)
{
    std::shared_ptr<CSyncRestorePathMapper> mapper;
    try {
        mapper = std::make_shared<CSyncRestorePathMapper>(static_cast<int64_t>(jobId));
    } catch (const std::bad_alloc&) {
        return FXErrorUtil::ErrorErrNo(FX_LOCATION, -1,
                                       "Failed to instantiate CSyncRestorePathMapper, Memory Error!!!");
    }
    SetSyncPathMapper(mapper);
    const int result = mapper->InitSyncRestore();
    if (result == 0) {
        m_bSyncRestore = true;
        return CYvError::Success();
    }
    SetSyncPathMapper(nullptr);
    if (result == 1)
        return CYvError::Success();
    return FXErrorUtil::ErrorErrNo(FX_LOCATION, -1, "Critical error while initializing SYNC_RESTORE");
}

uint64_t FclRestoreUNIX::SyncScanLockTimeoutSeconds(bool present, uint64_t seconds)
{
    return present ? std::max(seconds, kMinLockWaitSeconds) : kMinLockWaitSeconds;
}

CYvError FclRestoreUNIX::lockSyncScan()
{
    CSyncRestorePathMapper* mapper = GetSyncPathMapper();
    if (mapper == nullptr || !mapper->ShouldPreserveModifiedFiles() || HoldsSyncScanLock())
        return CYvError::Success();

    std::unique_ptr<WqNamedMutex> mutex(new (std::nothrow) WqNamedMutex(SXSyncMisc::syncSubClientMutexName(0)));
    if (!mutex || !mutex->isValid())
        return FXErrorUtil::ErrorEventMessage(FX_LOCATION, FCL_ERR_NO_MEMORY_JOB,
                                              "unable allocate mutex object for sync lock");

    uint64_t setting = 0;
    const bool present = WQPlatformInfo().getNumber(kSection, kLockTimeoutKey, &setting) != 0;
    const uint64_t seconds = SyncScanLockTimeoutSeconds(present, setting);
    if (present)
        FSR_LOG(1, "Timeout for sync lock set to %ld seconds", static_cast<long>(seconds));
    const uint64_t ms = seconds > kMaxLockWaitMs / 1000 ? kMaxLockWaitMs : seconds * 1000;
    const int locked = m_syncScanTimedLock ? m_syncScanTimedLock(*mutex, static_cast<unsigned long>(ms))
                                           : mutex->lock(static_cast<unsigned long>(ms));
    if (locked != 1)
        return FXErrorUtil::ErrorEventMessage(FX_LOCATION, FCL_ERR_SYNC_SCAN_BUSY,
                                              "timeout: another sync operaton is running");
    {
        auto_lock hold(&m_syncScanGuard);
        m_syncScanMutex = mutex.release();
    }
    FSR_LOG(0, "Suspending Sync Scan Check");
    return CYvError::Success();
}

CYvError FclRestoreUNIX::unLockSyncScan()
{
    // Whatever is held is given back, whatever the preserve rule says now.
    auto_lock hold(&m_syncScanGuard);
    if (m_syncScanMutex) {
        m_syncScanMutex->unlock();
        delete m_syncScanMutex;
        m_syncScanMutex = nullptr;
        FSR_LOG(0, "Resuming Sync Scan Check");
    }
    return CYvError::Success();
}

bool FclRestoreUNIX::HoldsSyncScanLock()
{
    auto_lock hold(&m_syncScanGuard);
    return m_syncScanMutex != nullptr;
}
