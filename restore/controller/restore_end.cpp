// The end of a job's data (FSR_MSG_RESTORE_END from FIR, message thread): folder times, the
// job's statistics, the Restore Head told, the empty-restore pending cause, the database
// summary file, the results end line and the last progress report. What follows is finalize's.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/error_codes.h"
#include "platform/events.h"
#include "platform/jobcontrol.h"
#include "platform/log.h"
#include "platform/results.h"
#include "platform/settings.h"
#include "platform/timestamps.h"
#include "restore/controller/app_types.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/controller/statistics.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/objects/file_object.h"
#include "restore/seek/seek_decision.h"
#include "restore/unix/companion.h"

// Returns false when there is no companion or the companion's initialisation fails; callers may
// then not rely on a handler. Each call repeats the companion's initialisation, but the directory
// opener is installed only by the call that found no handler beforehand.
bool FclRestore::InitializeRestoreTimestampHandler()
{
    // The pipeline thread makes it for the first directory, the message thread at the end.
    static std::mutex making;
    // The mutex is a function-local static, so it is shared by every FclRestore object. It covers
    // the whole sequence from the check for a handler to the setting of its opener, so two threads
    // cannot both take themselves for the first.
    std::lock_guard<std::mutex> hold(making);
    if (!unixCompanion)
        return false;
    // Read before the initialisation below, because afterwards the handler exists in either case
    // and the first call could no longer be told from a later one.
    const bool made = unixCompanion->GetRestoreTsHandler() != nullptr;
    const uint32_t domain = initData ? static_cast<uint32_t>(initData->backupDomainNumber) : 0;
    if (!unixCompanion->InitializeRestoreTimestampHandler(domain, getJobID(), jobCtrlClient, resultsStore))
        return false;
    // The fix-up reopens each directory the way its item was reached, so that a link planted
    // since then is not followed.
    if (!made)
        unixCompanion->GetRestoreTsHandler()->SetDirectoryOpener(FsOpenQueuedDirectory);
    return true;
}

// Works in a fixed order: totals and folder times first, then the message to the Restore Head, the
// summary file, the results end line and the stop of the message threads. Failures on the way are
// at most logged, and the method returns true whatever happened.
bool FclRestore::OnMsgRestoreEnd()
{
    const uint64_t appType = getAppType();
    if (unixCompanion && (unixCompanion->IsFsBlockLevelLiveRestore() || unixCompanion->isDistributedRestore())) {
        // These restores take their total from the outcome, so it matches the counts logged below:
        // 90 succeeded, 6 skipped and 4 failed give 100.
        if (initData && statistics)
            initData->numItemsToRestore =
                statistics->getNumFilesSucceeded() + statistics->getNumFilesSkipped() + statistics->getNumFilesFailed();
        if (appType == kAppTypeMySql) {
            FSR_LOG(0, " MySql Snap stop operation ");
            // The job end is handled here with no message body, and the rest of this method still
            // runs afterwards.
            OnMsgJobEnd(nullptr);
        }
    }

    if (unixCompanion && unixCompanion->IsTimestampRestoreEnabled()) {
        // A distributed restore does not apply folder times here, but a handler that already
        // exists is still closed below.
        if (!unixCompanion->isDistributedRestore()) {
            FSR_LOG(1, "Applying timestamps to the restored folders");
            if (!InitializeRestoreTimestampHandler()) {
                FSR_LOG(-1, "Cannot initialize RestoreTimestampHandler");
            } else {
                CYvError err = unixCompanion->GetRestoreTsHandler()->Apply();
                if (err.IsError())
                    FSR_LOG(-1, "%s: %s", "Error applying timestamp", err.AsString(2).c_str());
                else
                    FSR_LOG(1, "Successfully applied folder timestamps");
            }
        }
        // Tested again because the handler may never have been made, either in a distributed
        // restore or after a failed initialisation.
        if (unixCompanion->GetRestoreTsHandler()) {
            CYvError err = unixCompanion->GetRestoreTsHandler()->Close();
            if (err.IsError())
                FSR_LOG(-1, "Cannot close RestoreTimestampHandler : [%s]", err.AsString(2).c_str());
        }
    }

    // Without statistics all three counts are 0, so the empty-restore check below cannot trigger.
    const uint64_t succeeded = statistics ? statistics->getNumFilesSucceeded() : 0;
    const uint64_t skipped = statistics ? statistics->getNumFilesSkipped() : 0;
    const uint64_t failed = statistics ? statistics->getNumFilesFailed() : 0;
    FSR_LOG(0, "Restore on client [%s] subclient [%s] completed...", clientName ? clientName : "",
            initData && initData->subclientName ? initData->subclientName : "");
    FSR_LOG(0, "File Statistics: Total [%ld], Succeeded [%ld], Skipped [%ld] Failed [%ld]",
            static_cast<long>(initData ? initData->numItemsToRestore : 0), static_cast<long>(succeeded),
            static_cast<long>(skipped), static_cast<long>(failed));
    FSR_LOG(0, "Byte Statistics: Total [%lld], Succeeded [%lld], Failed [%lld]",
            static_cast<long long>(statistics ? statistics->getNumBytes() : 0),
            static_cast<long long>(statistics ? statistics->getNumBytesSucceeded() : 0),
            static_cast<long long>(statistics ? statistics->getNumBytesFailed() : 0));
    FSR_LOG(0, "sending FSR_MSG_RESTORE_END to FSRestoreHead");

    if (seekDecision)
        seekDecision->printStats();
    if (appType != kAppTypeWithoutRestoreHeadEnd)
        sendMsgToRestoreHead(FSR_MSG_RESTORE_END);

    // A file-system restore must not end quietly having restored nothing but failed something.
    if (isUnixFileSystemAppType(appType) && succeeded == 0 && failed > 0) {
        // With 0 succeeded and 3 failed the cause is raised; with 1 succeeded and 3 failed it is
        // not, nor when every item was merely skipped. This line is logged even if the condition
        // below then holds the cause back.
        FSR_LOG(4, "setting JPR for failure");
        if (jobClientReady && jobClient && getGreenplumRestoreOption() == 0)
            jobClient->setPendingCause(FCL_ERR_EMPTY_APP_RESTORE, {}, false, 300);
    }

    if (isDatabaseAppType(appType) && initData) {
        // An unset or empty client name falls back to the focus client's name. A null directory
        // means no summary file is written.
        const char* base = WQPI_CommClient::getJobResultsDirectory(
            clientName && clientName[0] ? clientName : WQPI_Focus::getFocusClientName(true));
        if (base) {
            char folder[4096];
            // Domain 2 and job 57 give "<base>/WQ_JobResults/2/0/57/". The trailing slash is
            // needed, since the file name is appended to it directly.
            std::snprintf(folder, sizeof folder, "%s%sWQ_JobResults%s%ld%s0%s%lld%s", base, "/", "/",
                          static_cast<long>(initData->backupDomainNumber), "/", "/",
                          static_cast<long long>(initData->jobId), "/");
            std::error_code ec;
            // The error_code form reports a failure in ec instead of throwing out of the message
            // handler. Directories that already exist are no error.
            std::filesystem::create_directories(folder, ec);
            if (!ec) {
                const std::string file = std::string(folder) + "PartialRestore.txt";
                if (FILE* out = std::fopen(file.c_str(), "w")) {
                    // One line: bytes succeeded, compressed bytes succeeded, files succeeded, for
                    // example "1000 400 7". Mode "w" replaces the contents of an earlier file.
                    std::fprintf(
                        out, "%llu %llu %ld\n",
                        static_cast<unsigned long long>(statistics ? statistics->getNumBytesSucceeded() : 0),
                        static_cast<unsigned long long>(statistics ? statistics->getNumCompBytesSucceeded() : 0),
                        static_cast<long>(succeeded));
                    std::fclose(out);
                    FSR_LOG(4, "Created the file <%s>", file.c_str());
                }
            }
        }
    }

    // Without this option the end line, the reboot message and the last progress report are all
    // left out.
    if (factory && (factory->getOptions() & RESTORE_OPT_RECORD_RESULTS)) {
        if (factory->isReboot())
            FSR_LOG(0, "Reboot [%s] to complete restoration of locked files", clientName ? clientName : "");
        if (resultsStore) {
            // Under the results lock: the pipeline thread may still be recording its last items.
            auto_lock hold = lockResults();
            char line[64];
            // The mode was chosen by openResultsFile, and the end line has to go to the same kind
            // of file as the begin line.
            if (rawResultsMode) {
                if (isDistributedRestore())
                    std::snprintf(line, sizeof line, "EndDistributedRestore pid:%d", static_cast<int>(getpid()));
                else
                    std::snprintf(line, sizeof line, "EndRestoreByJob pid:%d MediaGrpId", static_cast<int>(getpid()));
                if (rawResultsFile) {
                    std::fprintf(rawResultsFile, "%s\n", line);
                    std::fclose(rawResultsFile);
                    // Cleared after closing, so that a repeated end does not write to a closed
                    // stream and a later openResultsFile does not close it twice.
                    rawResultsFile = nullptr;
                }
            } else {
                std::snprintf(line, sizeof line, "EndIndexedRestore pid:%d", static_cast<int>(getpid()));
                // putLine and closeFile answer non-zero on failure. The file is closed even if its
                // end line could not be written.
                if (resultsStore->putLine(line, false))
                    FSR_LOG(0, "Failed to save the restore result");
                if (resultsStore->closeFile())
                    FSR_LOG(0, "Failed to save the restore result");
            }
        }
        // Sent once the results file is closed and the results lock released.
        if (factory->isReboot())
            sendMsgToFIR(FSR_MSG_RESTORE_END_REBOOT);
        updateRestoreProgress(1);
    }

    // The message threads are told to stop only after the last sends and the progress report
    // above.
    terminateReceiveMsgsThread();
    terminateProcessMsgsThread();
    return true;
}
