// The database and index helpers of application restores: the snapshot
// revert of MySQL and PostgreSQL restores and the Solr index database. None of them is available
// on this host; each answers the way its own not-installed path does, so that a job that needs
// one fails instead of restoring something else in its place.
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/error_codes.h"
#include "platform/errors.h"
#include "platform/events.h"
#include "platform/jobcontrol.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/taskoptions.h"
#include "restore/controller/app_types.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/controller/not_available.h"
#include "restore/controller/statistics.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/unix/companion.h"
#include "restore/unix/restore_task.h"
#include "restore/unix/snapshot_client.h"

namespace {

// Task option: the job restores by reverting the backup's volume snapshots.
constexpr uint32_t kOptionRevertRestore = 0x8e66a87;

}  // namespace

// Has three outcomes: 0 with reverted false means no revert applies and the normal restore goes
// on; 0 with reverted true means the revert has done the job's work; -1 means the job fails.
// Callers have to check both values, since 0 alone does not say that data was restored.
int FclRestore::CheckAndDoRevertForDB(FSROpenArchive* msg, bool& reverted)
{
    FSR_LOG(0, "Enter.");
    reverted = false;
    if (!msg) {
        FSR_LOG(-1, "Invalid argument: FSROpenArchive is NULL");
        return -1;
    }
    const uint64_t appType = getAppType();
    if (!isRevertAppType(appType))
        return 0;
    // A missing factory is treated like a log restore, because its options cannot be read;
    // PostgreSQL then goes on without a revert.
    if (appType == kAppTypePostgreSql && (!factory || (factory->getOptions() & RESTORE_OPT_PG_LOG_RESTORE))) {
        FSR_LOG(0, "PostgreSQL Log Restore job");
        return 0;
    }

    // From here on a missing task is a failure, as nothing else says whether a revert was asked
    // for. Other application types have already left above and need no task.
    std::shared_ptr<EvRstTask> task = FsrRestoreTaskOrLog(unixCompanion, getJobID());
    if (!task)
        return -1;
    bool revert = false;
    // An option that cannot be read counts as "not set", so the job continues as a normal restore
    // and does not fail.
    if (task->getOptionBool(kOptionRevertRestore, revert) != 0) {
        FSR_LOG(0, "Error retrieving option ER_EX_REVERT_RESTORE option. Will assume non-revert restore");
        return 0;
    }
    FSR_LOG(0, "revert option is %s taskId = %lld", revert ? "set" : "not set", static_cast<long long>(getJobID()));
    if (!revert)
        return 0;

    const uint64_t copy = initData ? initData->copyPrecedence : 0;
    FSR_LOG(0, "Archive <%ld %ld %ld> with copy=%lu, jobId=%lld currentJobId=%lld",
            static_cast<long>(msg->archFileWord), static_cast<long>(msg->archGroup), static_cast<long>(msg->archFileId),
            static_cast<unsigned long>(copy), static_cast<long long>(getJobID()), static_cast<long long>(getJobID()));
    FSR_LOG(0, "Attempting revert ...");
    SMVolSnapInfo info;
    info.jobId = static_cast<uint32_t>(initData ? initData->jobId : 0);
    info.archFileId = static_cast<uint32_t>(msg->archFileId);
    info.setBrolmId(static_cast<uint32_t>(msg->archFileWord));
    info.copy = static_cast<uint32_t>(copy);
    info.retrieveValidFlags = 0x1e;
    std::unique_ptr<WQSnapClientAPI> snapshots = FsrMakeSnapClient();
    // Both calls get the same info object by reference, so what the lookup puts into it reaches
    // the revert; keep this order.
    if (snapshots->getVolumeSnaps(info)) {
        if (snapshots->revertVolumeSnaps(info)) {
            // Only a revert that succeeded counts the job's items as restored.
            if (statistics)
                statistics->setFilesSucceeded(initData ? initData->numItemsToRestore : 0);
            // Set only once the revert has succeeded; every other way out leaves the false from
            // the top.
            reverted = true;
            sendMsgToFIR(FSR_MSG_SUCCESS);
            m_ignoreMsgsForRevert = true;
            return 0;
        }
        FSR_LOG(-1, "Failed to revert snapshot for ArchFile");
        sendMsgToFIR(FSR_MSG_FAILURE);
        terminateOnFatalError();
        return -1;
    }
    FSR_LOG(-1, "getVolumeSnaps failed for archFile <%ld %ld %ld> with rc=%d", static_cast<long>(msg->archFileWord),
            static_cast<long>(msg->archGroup), static_cast<long>(msg->archFileId), 0);
    // A missing snapshot is reported as a critical event and a pending cause; FSR_MSG_FAILURE is
    // sent only when a snapshot was found and its revert failed.
    if (event)
        event->CriticalEvent(FCL_ERR_NO_SNAPSHOT, 0, 0);
    FSR_LOG(-1, "The snapshot is not available for revert restore");
    if (jobClientReady && jobClient)
        jobClient->setPendingCause(FCL_ERR_NO_SNAPSHOT, {}, false, 300);
    terminateOnFatalError();
    return -1;
}

bool WQSnapClientAPI::getVolumeSnaps(SMVolSnapInfo&)
{
    FsrLogNotAvailable("The snapshot client of revert restores");
    return false;
}

bool WQSnapClientAPI::revertVolumeSnaps(SMVolSnapInfo&)
{
    FsrLogNotAvailable("The snapshot client of revert restores");
    return false;
}

namespace {
// Shared by FsrSetSnapClientMaker and FsrMakeSnapClient, the only two users of the slot.
FsrServiceSlot<WQSnapClientAPI> snapSlot;
}  // namespace

void FsrSetSnapClientMaker(std::function<std::unique_ptr<WQSnapClientAPI>()> maker)
{
    snapSlot.set(std::move(maker));
}

// The lambda gives the slot a base client to fall back on. Its getVolumeSnaps answers false, so a
// revert job then ends in the no-snapshot branch of CheckAndDoRevertForDB.
std::unique_ptr<WQSnapClientAPI> FsrMakeSnapClient()
{
    return snapSlot.make([] { return std::make_unique<WQSnapClientAPI>(); });
}

// Writes the names in m_pgRestoredLogList one per line and replaces an earlier file. Job 42 gives
// <results>/WQ_JobResults/2/0/42/postgresLog_42. The directory must exist already, since fopen
// does not create it. An empty list leaves an empty file and returns 0.
int FclRestoreUNIX::copyLogFilesList(int64_t jobId)
{
    const char* results = WQPI_CommClient::getJobResultsDirectory(WQPI_Focus::getFocusClientName(true));
    // Large enough: two 64-bit numbers of at most 20 characters, the 11 of "postgresLog" and two
    // separators make 53, plus the terminator.
    char tail[128];
    snprintf(tail, sizeof tail, "%ld/%s_%ld", static_cast<long>(jobId), "postgresLog", static_cast<long>(jobId));
    const std::string path = std::string(results ? results : "") + "/WQ_JobResults/2/0/" + tail;
    FSR_LOG(0, "Opening [%s] to write name of files restored", path.c_str());
    FILE* file = fopen(path.c_str(), "w");
    if (file == nullptr) {
        FSR_LOG(-1, "Failed to open file [%s] for write. Error:%d", path.c_str(), errno);
        return -1;
    }
    bool written = true;
    for (const std::string& name : m_pgRestoredLogList) {
        FSR_LOG(2, "Writing [%s]", name.c_str());
        // `written` stands last so that the later names are still attempted after a failed one,
        // while a false, once set, stays to the end.
        written = fputs(name.c_str(), file) >= 0 && fputc('\n', file) != EOF && written;
    }
    // A list the database agent would read short is a failure, not a success.
    if (fclose(file) != 0 || !written) {
        FSR_LOG(-1, "Failed to write file [%s]. Error:%d", path.c_str(), errno);
        return -1;
    }
    return 0;
}
