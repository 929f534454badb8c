// The database and index helpers of application restores: the snapshot
// revert of MySQL and PostgreSQL restores and the Solr index database. None of them is available
// on this host; each answers the way its own not-installed path does, so that a job that needs
// one fails instead of restoring something else in its place.
#include <memory>
#include <string>

#include "platform/error_codes.h"
#include "platform/errors.h"
#include "platform/events.h"
#include "platform/jobcontrol.h"
#include "platform/log.h"
#include "platform/taskoptions.h"
#include "restore/controller/app_types.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/not_available.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/unix/companion.h"
#include "restore/unix/restore_task.h"

namespace {

// Task option: the job restores by reverting the backup's volume snapshots.
constexpr uint32_t kOptionRevertRestore = 0x8e66a87;

}  // namespace

int FclRestore::CheckAndDoRevertForDB(FSROpenArchive* msg, bool& reverted)
{
    reverted = false;
    if (!msg) {
        FSR_LOG(-1, "Invalid argument: FSROpenArchive is NULL");
        return -1;
    }
    const uint64_t appType = getAppType();
    if (!isRevertAppType(appType))
        return 0;
    if (appType == kAppTypePostgreSql && (!factory || (factory->getOptions() & RESTORE_OPT_PG_LOG_RESTORE))) {
        FSR_LOG(0, "PostgreSQL Log Restore job");
        return 0;
    }

    std::shared_ptr<EvRstTask> task = FsrRestoreTaskOrLog(unixCompanion, getJobID());
    if (!task)
        return -1;
    bool revert = false;
    if (task->getOptionBool(kOptionRevertRestore, revert) != 0) {
        FSR_LOG(0, "Error retrieving option ER_EX_REVERT_RESTORE option. Will assume non-revert restore");
        return 0;
    }
    FSR_LOG(0, "revert option is %s taskId = %lld", revert ? "set" : "not set", static_cast<long long>(getJobID()));
    if (!revert)
        return 0;

    // The job asked for a revert and there is no snapshot client to make it: it stops as when the
    // snapshots cannot be found, rather than restoring the archive in place of the revert.
    FSR_LOG(0, "Attempting revert ...");
    FsrLogNotAvailable("The snapshot client of revert restores");
    if (event)
        event->CriticalEvent(FCL_ERR_NO_SNAPSHOT, 0, 0);
    FSR_LOG(-1, "The snapshot is not available for revert restore");
    if (jobClientReady && jobClient)
        jobClient->setPendingCause(FCL_ERR_NO_SNAPSHOT, {}, false, 300);
    terminateOnFatalError();
    return -1;
}

CYvError FclRestore::InitializeSolrRestore()
{
    FsrLogNotAvailable("The Solr index database");
    return FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32FunctionFailed, "Solr restores are not available");
}
