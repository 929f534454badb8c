// The end of a job on the host thread, after the receive loop returned: the pipeline thread's end,
// job-level reports of what the items met, the verdict (failure, partial success, success) and
// what the job holds outside the process (sync-scan lock, shares, job-control registration).
#include <string>
#include <vector>

#include "platform/error_codes.h"
#include "platform/events.h"
#include "platform/jobcontrol.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/storage.h"
#include "platform/threads.h"
#include "restore/controller/app_types.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/unix/companion.h"

namespace {

// Waits of 10 s each for the pipeline thread before it is terminated.
constexpr int kPipelineWaits = 300;

// The companion's sync-scan release and share unmount, when the companion offers them.
template <class C>
auto unLockSyncScanOf(C* c, int) -> decltype(c->unLockSyncScan())
{
    // Calls pass a literal 0, an int, so this overload beats the long one whenever it exists. If C
    // lacks a matching unLockSyncScan(), the decltype return type fails to substitute and the
    // overload drops out without a compile error.
    return c->unLockSyncScan();
}
template <class C>
CYvError unLockSyncScanOf(C*, long)
{
    // Reached only when the overload above dropped out. Success keeps the caller's error branch
    // quiet for a companion that has no such call.
    return CYvError::Success();
}
template <class C>
auto unmountSharesOf(C* c, FSRSrcPath* paths, uint64_t count, int) -> decltype(c->UnmountShares(paths, count))
{
    // Same choice by int against long. The decltype also checks the argument types, so a companion
    // whose UnmountShares() takes other parameters falls back to the version below.
    return c->UnmountShares(paths, count);
}
template <class C>
CYvError unmountSharesOf(C*, FSRSrcPath*, uint64_t, long)
{
    return CYvError::Success();
}

}  // namespace

// One bounded wait, not a wait until the end: the caller has to loop. The count is read again
// after the wait, so a timeout with the thread still running returns false, and a count that is
// already zero returns true at once.
bool FclRestore::waitForPLThreadToDie()
{
    WqMonitorLock hold(&readPipelineRunning);
    if (readPipelineRunning != 0)
        readPipelineRunning.wait(10000);
    return readPipelineRunning == 0;
}

// Works like waitForPLThreadToDie(), but on the count of the message-processing side.
bool FclRestore::waitForPRThreadToDie()
{
    WqMonitorLock hold(&processMsgsRunning);
    if (processMsgsRunning != 0)
        processMsgsRunning.wait(10000);
    return processMsgsRunning == 0;
}

// The order matters: the pipeline thread is ended before its pipeline is closed, the verdict is
// sent after that, and the lock, shares and registration are given up last. These last steps run
// for failed and stopped jobs too, so don't return early from the verdict part.
void FclRestore::finalize2()
{
    perfCounters.StopPerfCounters("FclRestore::finalize", "For All The Files", true, true, -1);

    // The flag is cleared once the cause is handed over, so another pass through here doesn't
    // report it twice. Without a ready job client it stays set.
    if (jobClientReady && jobClient && aclUnsupportedSeen) {
        jobClient->setPendingCause(FCL_ERR_ACL_UNSUPPORTED, {}, false, 300);
        aclUnsupportedSeen = false;
    }

    if (archive) {
        if (readPipelineThread) {
            FSR_LOG(0, "Waiting (%d sec.) for PL thread to end", kPipelineWaits);
            bool ended = false;
            for (int i = 0; i < kPipelineWaits && !ended; ++i)
                ended = waitForPLThreadToDie();
            if (!ended) {
                FSR_LOG(-1, "PL thread not finished. Will terminate.");
                // Last resort after all waits ran out. A failed termination is only logged, and
                // the close below is still tried.
                if (readPipelineThread->terminateThread() != 0) {
                    const char* why = readPipelineThread->getLastError();
                    FSR_LOG(-1, "PL thread Will terminate failed:%s. Close PL can fail.", why ? why : "");
                }
            }
        }
        FSR_LOG(0, "Closing pipeline...");
        ClosePipelineArgs_t args;
        ClosePipelineRet_t ret;
        archive->closePipeline(&args, &ret);
    }

    const uint64_t options = setParams ? setParams->restoreOptions : 0;
    // Reported once per job and not per item: the items only leave stubsNotRestoredSeen behind,
    // and this block turns it into one message.
    if (isUnixFileSystemAppType(getAppType()) && hsmContext && hsmContext->getuseDriver() == 2 &&
        stubsNotRestoredSeen) {
        std::vector<std::string> mountPoints;
        const char* destination = setParams && setParams->destDir ? setParams->destDir : "";
        // With this bit clear, the mount points come from the DMR object of the destination; with
        // it set, the destination path itself is the only entry.
        if (!(options & 0x8)) {
            // An object made earlier in the job is reused, and one made here stays in the member.
            if (!destDmrObject)
                destDmrObject = hsmContext->getByFileName(destination);
            if (!destDmrObject)
                FSR_LOG(-1, "Error creating DMR object for %s", destination);
            else
                destDmrObject->getNonXATTRmountPoints(mountPoints);
        } else {
            mountPoints.emplace_back(destination);
        }
        // With no mount point found, nothing is reported and the flag below stays set.
        if (!mountPoints.empty()) {
            std::string list;
            // The separator goes before each entry but the first: "/a" and "/b" give "/a /b".
            for (const std::string& m : mountPoints)
                list += (list.empty() ? "" : " ") + m;
            const std::string text = " Stubs were not restored to mount point(s) " + list + ". ";
            if (event) {
                *event << list;
                event->MajorEvent(FCL_ERR_STUB_NOT_RESTORABLE, 0, 0);
            }
            FSR_LOG(0, "%s", text.c_str());
            if (jobClientReady && jobClient)
                jobClient->setPendingCause(FCL_ERR_STUB_NOT_RESTORABLE, {}, false, 300);
            stubsNotRestoredSeen = false;
        }
    }

    FSR_LOG(0, "[%d] [%d] [%d]", jobFailed.load(), stopReceived.load(), 0);
    // Either flag is enough, so a stopped job takes this branch even if no failure was recorded.
    if (jobFailed.load() || stopReceived.load()) {
        // A failed or stopped job has already told its peers; FIR gets no end from here.
        FSR_LOG(0, "Restore failed");
    } else {
        const uint64_t factoryOptions = factory ? factory->getOptions() : 0;
        // Partial success changes only what the job manager is told. Each path below still falls
        // through to the restore-end message, and an index-cache restore skips the whole choice.
        if (partialSuccess && !(factoryOptions & RESTORE_OPT_INDEX_CACHE)) {
            if (isDatabaseAppType(getAppType())) {
                FSR_LOG(0, "PARTIAL SUCCESS encountered for DB restores.");
            } else if (isDistributedRestore()) {
                FSR_LOG(2, "Skip PARTIAL SUCCESS message to JM for Distributed Restore");
            } else {
                uint64_t skip = 0;
                WQPlatformInfo settings;
                // A missing setting counts as 0, so the partial success is sent by default; only a
                // stored non-zero value suppresses it.
                if (!settings.getNumber("Ovkerel", "nSkipJMPartialSuccess", &skip) || skip == 0) {
                    if (jobClient)
                        jobClient->complete(3, 1, 0);
                } else {
                    FSR_LOG(2, "Skip PARTIAL SUCCESS message to JM");
                }
            }
        }
        FSR_LOG(0, "Restore successful - sending FSR_MSG_RESTORE_END");
        sendMsgToFIR(FSR_MSG_RESTORE_END);
        // Done only on the success path: after a failed or stopped job the in-progress mark stays
        // where it is.
        if (IsSyncRestore() && resultsStore) {
            WQPlatformInfo settings;
            const char* focus = WQPI_Focus::getFocusClientName(true);
            // Built for the log line alone; the delete itself goes by section and field name.
            const std::string fullKey = std::string("Orbisk/") + (focus ? focus : "") + "/" + "FileSystemAgent";
            if (!settings.delRegField("FileSystemAgent", "sSyncRestoreInProgress"))
                FSR_LOG(0, "Failed to removed regKey=%s from section=%s, FULLKEY=%s", "sSyncRestoreInProgress",
                        "FileSystemAgent", fullKey.c_str());
        }
    }

    FXMisc::WaitForHookFile("sync_restore.hook", static_cast<uint32_t>(getJobID()), 0);

    if (IsSyncRestore() && unixCompanion) {
        CYvError err = unLockSyncScanOf(unixCompanion, 0);
        if (err.IsError())
            FSR_LOG(-1, "%s (job %lld)", err.AsString(1).c_str(), static_cast<long long>(getJobID()));
    }

    // Without setParams the path count is 0. A failed unmount is logged and doesn't change the
    // verdict, which has already been sent.
    if (unixCompanion && unixCompanion->ShouldUnmountShares()) {
        CYvError err = unmountSharesOf(unixCompanion, srcPaths, setParams ? setParams->numSrcPaths : 0, 0);
        if (err.IsError())
            FSR_LOG(-1, "Failed to unmount some Source Shares or the Destination Share, Error [%s]",
                    err.AsString(2).c_str());
    }

    if (unixCompanion)
        (void)unixCompanion->DisconnectLanyxProxyApiConnection();

    // Comes last, so the job is still registered while the steps above release what it holds.
    // Failure is only logged, as nothing is left to undo.
    if (jobCtrlClient && !jobCtrlClient->finishedWorkWithoutExit(120000))
        FSR_LOG(-1, "Error in unregistering job control for the job %lld", static_cast<long long>(getJobID()));
}
