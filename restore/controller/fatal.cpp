// The one fatal-stop path of the library, and the full-disk end of the process.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/error_codes.h"
#include "platform/events.h"
#include "platform/jobcontrol.h"
#include "platform/log.h"
#include "platform/results.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/objects/restore_object.h"
#include "restore/objects/unix_object.h"
#include "restore/unix/companion.h"

std::atomic<unsigned> FclRestore::diskFullExitPauseSeconds{10};

void FclRestore::terminateOnFatalError()
{
    if (failureReason[0])
        FSR_LOG(-1, "Restore: Job Failure reason is %s.", failureReason);
    jobFailed.store(1);
    terminateReceiveMsgsThread();
    terminateProcessMsgsThread();
    terminateReadPipelineThread();
    // Test and set in one step: of several threads failing at once exactly one sends the stop,
    // and a failed send that comes back here sends nothing more.
    if (unixCompanion && !unixCompanion->m_bStopMsgSent.exchange(true)) {
        FSR_LOG(0, "Sending FSR_MSG_STOP");
        sendMsgToRestoreHead(FSR_MSG_STOP);
    }
}

void FclRestore::processDiskFullError()
{
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        std::strcpy(host, "UNKNOWN");
    if (unixCompanion && !unixCompanion->m_diskFullEventHostName.empty())
        std::snprintf(host, sizeof host, "%s", unixCompanion->m_diskFullEventHostName.c_str());
    const char* firstPath = (srcPaths && srcPaths[0].path) ? srcPaths[0].path : "";

    if (jobClientReady && jobClient) {
        FSR_LOG(0, "Sending Pending Cause : FCL_ERR_DISK_FULL");
        *jobClient << firstPath << host;
        jobClient->setPendingCause(FCL_ERR_DISK_FULL, {}, false, 300);
    }
    terminateOnFatalError();
    FSR_LOG(0, "Send critical event : FCL_ERR_DISK_FULL");
    if (event) {
        *event << firstPath << host;
        event->CriticalEvent(FCL_ERR_DISK_FULL, 0, 0);
    }
    if (bRemoveFileOnError && _ro) {
        std::string name = _ro->getTranslatedPathname();
        (void)FsCloseFailedItem(_ro);
        FSR_LOG(0, "Removing file %s on error", name.c_str());
        if (!name.empty())
            (void)FsRemoveFailedItem(_ro, name);
        delete _ro;
        _ro = nullptr;
    }
    flushResultsForExit();
    if (jobCtrlClient)
        jobCtrlClient->finishedWorkWithoutExit(120000);
    sleep(diskFullExitPauseSeconds.load());
    // _exit skips the log writer's destructor: the lines of the last moments go out first.
    FsrLogFlush();
    // Not 0: the host and whoever runs it must see that the job ended on a full disk.
    _exit(FSR_DISK_FULL_EXIT_STATUS);
}

void FclRestore::flushResultsForExit()
{
    // The process ends without destructors: what the results hold must reach the file now.
    auto_lock hold = lockResults();
    if (rawResultsFile)
        std::fflush(rawResultsFile);
    if (resultsStore && !rawResultsMode && resultsStore->closeFile())
        FSR_LOG(0, "Failed to save the restore result");
}
