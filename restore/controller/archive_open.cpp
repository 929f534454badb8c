// Archive open and close on the message thread: pre-open, open (which yields the Restore Head
// session and starts the pipeline thread), chunk announcements and close (which waits for the
// pipeline thread to drain the archive).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/archive.h"
#include "platform/error_codes.h"
#include "platform/events.h"
#include "platform/jobcontrol.h"
#include "platform/log.h"
#include "platform/network.h"
#include "restore/controller/app_types.h"
#include "restore/controller/archive_front.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/unix/companion.h"

namespace {

// Archive option of the virtual-machine snapshot archive types.
constexpr uint64_t kArchiveOptionVmSnap = 64;

// Null becomes an empty string, so the machine names can go straight to strcmp and to the %s of
// the log lines.
const char* text(const char* s)
{
    return s ? s : "";
}

}  // namespace

// The job's restore option bits: the factory's once the source paths made it, the parameters'
// before.
static uint64_t restoreOptions(const FclRestore& c)
{
    if (c.factory)
        return c.factory->getOptions();
    // With neither object made yet the options read as 0, so a failed open then takes the path for
    // "neither bit set".
    return c.setParams ? c.setParams->restoreOptions : 0;
}

// The order of steps carries the state: revert check, open, session published, pipeline thread
// started, message forwarded, and only then archiveOpen set. A return of true does not mean that
// an archive is open: the revert and two of the failed-open paths return true as well, so that the
// job goes on.
bool FclRestore::OnMsgOpenArchive(FSROpenArchive* msg)
{
    if (!msg) {
        FSR_LOG(-1, "FSR_MSG_OPEN_ARCHIVE without its body");
        return false;
    }
    bool reverted = false;
    if (CheckAndDoRevertForDB(msg, reverted) != 0) {
        FSR_LOG(-1, "Failure in doing revert check OR Operation.");
        return false;
    }
    // A completed revert needs no archive, so this returns before archiveOpen is touched. The flag
    // is static, shared by all controllers, and OnMsgCloseArchive clears it again for the revert
    // application types.
    if (reverted) {
        FSR_LOG(0, "Revert success");
        m_ignoreMsgsForRevert = true;
        return true;
    }

    const uint64_t copyPrecedence = initData ? initData->copyPrecedence : 0;
    FSR_LOG(0, "Opening archive <%ld %ld %ld %ld> with copyPrecdence = %lu", (long)msg->archFileWord,
            (long)msg->archGroup, (long)msg->archFileId, (long)msg->copyId, (unsigned long)copyPrecedence);

    OpenArgs_t args;
    args.archFileId = msg->archFileId;
    args.archGroup = msg->archGroup;
    args.appNumber = initData ? initData->appNumber : 0;
    args.archFileWord = static_cast<uint32_t>(msg->archFileWord);
    args.copyPrecedence = copyPrecedence;
    args.jobId = static_cast<uint64_t>(getJobID());
    const char* srcMach = initData ? text(initData->srcMachineName) : "";
    const char* destMach = initData ? text(initData->destMachineName) : "";
    // A missing name counts as empty: two missing names compare equal and mean same-machine, while
    // one missing name against a real one means cross-machine. The else branch leaves the flag as
    // it was.
    if (std::strcmp(srcMach, destMach) != 0) {
        FSR_LOG(0, "Cross-machine restore: srcMach = %s destMach = %s", srcMach, destMach);
        crossMachineRestore = true;
    } else {
        FSR_LOG(0, "Same-machine restore: srcMach = %s destMach = %s", srcMach, destMach);
    }

    EnableRestoreOptimization();
    // Cleared before the attempt and set again only after the last step, so each failure in
    // between leaves OnMsgCloseArchive with nothing to close or wait for.
    archiveOpen = 0;
    OpenRet_t ret;
    std::memset(static_cast<void*>(&ret), 0, sizeof ret);
    int rc = archive ? archive->open(&args, &ret) : FSR_ARCHIVE_NOT_AVAILABLE;

    if (rc != 0) {
        FSR_LOG(-1, "Error %d when opening archive <%ld %ld %ld>", rc, (long)msg->archFileWord, (long)msg->archGroup,
                (long)msg->archFileId);
        // The old session is dropped only when no pipeline is running on it. The send lock is
        // taken because other threads read the pointer while sending.
        if (!archive || !archive->isPipeLineRunning()) {
            FSR_LOG(0, "Pipeline is not running. Reset head session object");
            restoreHeadSendLock.lock();
            restoreHeadConnection = nullptr;
            restoreHeadSendLock.unlock();
        }
        const uint64_t options = restoreOptions(*this);
        // An index reconstruction reports the failure to FIR but keeps the job alive, as nothing
        // is terminated here. With failOnSeekFailure set this exit is closed and the index-cache
        // bit below decides alone.
        if (!failOnSeekFailure && (options & RESTORE_OPT_INDEX_RECONSTRUCTION)) {
            sendMsgToFIR(FSR_MSG_FAILURE);
            return true;
        }
        // Without the index-cache bit the archive is skipped and the job goes on. With it the open
        // failure is fatal. For example, options of 0 give FSR_MSG_SUCCESS and the skipped event,
        // even though nothing was opened.
        if (!(options & RESTORE_OPT_INDEX_CACHE)) {
            // FIR goes on with the next archive file; the items of this one are not seen.
            sendMsgToFIR(FSR_MSG_SUCCESS);
            if (event)
                event->MajorEvent(FCL_EVENT_ARCHIVE_SKIPPED);
            archiveOpen = 0;
            return true;
        }
        // The reason is stored before terminateOnFatalError, which logs whatever reason it finds.
        setFailureReason(
            "Restore: Archive file cannot be opened. Possible causes: Services down on Hubrix, lost network "
            "connectivity to Hubrix.");
        if (jobClientReady && jobClient)
            jobClient->setPendingCause(FCL_ERR_ARCHIVE_OPEN, {}, false, 300);
        // FIR gets its answer before the fatal stop, which ends the receive, process and pipeline
        // threads and sends FSR_MSG_STOP to the Restore Head.
        sendMsgToFIR(FSR_MSG_FAILURE);
        terminateOnFatalError();
        return false;
    }

    archiveAppType = ret.archAppType;
    // The copy reported by the open is written back into the message, because this same body is
    // forwarded to the Restore Head below.
    msg->copyId = ret.copyId;
    // Senders on other threads read the session under this lock.
    restoreHeadSendLock.lock();
    restoreHeadConnection = ret.restoreHeadSession;
    restoreHeadSendLock.unlock();

    FSR_LOG(0, "Launching the readPipeline thread...");
    // The pipeline thread of an earlier archive ended through terminateReadPipelineThread when its
    // PL_FS_CLOSE_AFILE buffer came, so running is enabled again before a new thread starts.
    enableReadPipelineThread();
    if (!launchReadPipelineThread(readPipelineStatic)) {
        // errno is saved at once, since the event, log and send calls that follow may change it.
        int err = errno;
        if (event) {
            *event << static_cast<int32_t>(err);
            event->CriticalEvent(FCL_ERR_THREAD);
        }
        FSR_LOG(-1, "Error [%lu] while spawning a thread", (unsigned long)err);
        sendMsgToFIR(FSR_MSG_FAILURE);
        setFailureReason(
            "Restore: Failed to spawn a read pipeline thread. Possible Cause: Insufficient system resources.");
        if (jobClientReady && jobClient) {
            *jobClient << static_cast<int32_t>(err);
            jobClient->setPendingCause(FCL_ERR_THREAD, {}, false, 300);
        }
        terminateOnFatalError();
        return false;
    }

    FSR_LOG(3, "sendMsgToRestoreHead %p with archiveId:%lu copyId:%lu", static_cast<void*>(msg),
            (unsigned long)msg->archFileId, (unsigned long)msg->copyId);
    wqsDatabuf body(msg, sizeof(FSROpenArchive));
    // The pipeline thread is already running when the Restore Head is told to open. If the send
    // fails, archiveOpen stays 0 and FIR gets no answer from this method.
    if (!sendMsgToRestoreHead(FSR_MSG_OPEN_ARCHIVE, &body))
        return false;
    archiveOpen = 1;
    sendMsgToFIR(FSR_MSG_SUCCESS);
    return true;
}

// Sets up the archive for the file type, then runs the pre-open on it. The type is handled before
// the check for a missing archive, so the snap flag of the companion is set even when the call
// then returns false.
bool FclRestore::OnMsgPreOpenArchive(FSRPreOpenArchive* msg)
{
    if (!msg) {
        FSR_LOG(-1, "FSR_MSG_PRE_OPEN_ARCHIVE without its body");
        return false;
    }
    switch (msg->archFileType) {
    case 0:
        FSR_LOG(-1, "PreOpenArchive indicates that this is a Normal Archive File");
        break;
    case 1:
        if (unixCompanion)
            unixCompanion->m_bSnapArchive = true;
        FSR_LOG(-1, "PreOpenArchive indicates that this is a Snap Archive File");
        break;
    // These five types share one option. Types 6 and 7 are not among them and fall to the default,
    // which only logs; the pre-open still goes ahead.
    case 2:
    case 3:
    case 4:
    case 5:
    case 8:
        FSR_LOG(-1, "PreOpenArchive indicates that this is VMware Snap Archive File type [%d][%d]", msg->archFileType,
                static_cast<int>(kArchiveOptionVmSnap));
        if (archive)
            archive->setOptions(kArchiveOptionVmSnap);
        break;
    default:
        FSR_LOG(-1, "Unknown Archive File Type in PreOpenArchive [%d]", msg->archFileType);
        break;
    }
    if (!archive) {
        FSR_LOG(-1, "WQArchive is not created for pre-open command.");
        return false;
    }

    // Only the copy is pointed at the extended option text, so the caller's message keeps its own
    // pointer. The string is declared outside the block below because the copy refers to its
    // characters until the pre-open returns.
    FSRPreOpenArchive copy = *msg;
    const bool blockLevelLive = unixCompanion && unixCompanion->IsFsBlockLevelLiveRestore();
    std::string reserved;
    // The two live-restore options are appended to existing text: "x" becomes
    // "x;#fsLiveRestore="1";#fsBlockLevelRestore="1"". Without reserved options nothing is added.
    if (blockLevelLive && msg->reservedOptions) {
        reserved = std::string(msg->reservedOptions) + ";#fsLiveRestore=\"1\";#fsBlockLevelRestore=\"1\"";
        copy.reservedOptions = reserved.data();
        FSR_LOG(0, "FS Block Level Live Restore setting PreOpenArchive Reserved Option=[%s]", reserved.c_str());
    }
    if (archive->PreOpenArchiveFile(&copy) != 0) {
        FSR_LOG(-1, "Failed call archive pre-open command.");
        return false;
    }
    // For a MySQL block-level live restore the job start is run from here, without a message body
    // and only after the pre-open succeeded.
    if (blockLevelLive && getAppType() == kAppTypeMySql)
        OnMsgJobStart(nullptr);
    return true;
}

bool FclRestore::OnMsgOpenChunk(FSROpenChunk* msg)
{
    if (!msg) {
        FSR_LOG(-1, "FSR_MSG_OPEN_CHUNK without its body");
        return false;
    }
    if (!archiveOpen)
        FSR_LOG(0, "recd the open chunk message and the arch file is not open yet.");
    // The chunk id is recorded before the length check, so it changes even when the message is
    // then refused.
    currentChunkId = msg->chunkId;
    FSR_LOG(0, "FYI the current chunk being restored id %lld", (long long)currentChunkId);
    // The trailing data lies in the receive buffer behind the head; a length that runs past it
    // is not forwarded.
    if (msg->trailingLen > FCL_RESTORE_MSG_BUF_LEN - FSR_OPEN_CHUNK_HEAD_SIZE) {
        FSR_LOG(-1, "Open chunk trailing data of %u bytes runs past the message; not forwarded", msg->trailingLen);
        return false;
    }
    // Head and trailing data are contiguous, so one body covers both: a trailingLen of 16 sends
    // the head size plus 16 bytes.
    wqsDatabuf body(msg, FSR_OPEN_CHUNK_HEAD_SIZE + msg->trailingLen);
    sendMsgToRestoreHead(FSR_MSG_OPEN_CHUNK, &body);
    return true;
}

bool FclRestore::OnMsgCloseArchive()
{
    const uint64_t appType = getAppType();
    // This comes before the archiveOpen test because a reverted open never sets archiveOpen; after
    // the early return the flag would stay set.
    if (isRevertAppType(appType) && m_ignoreMsgsForRevert)
        m_ignoreMsgsForRevert = false;
    if (!archiveOpen) {
        FSR_LOG(0, "Ignoring Close messages because no archive file is open.");
        return true;
    }

    // Seeks still queued for a proxy destination must reach the Restore Head before the close
    // message does.
    if (isProxyClientDestination() && unixCompanion && unixCompanion->m_proxySeekBatch.count > 0 &&
        unixCompanion->m_proxySeekBatch.entries) {
        FSRSeekArchiveArray& batch = unixCompanion->m_proxySeekBatch;
        FSR_LOG(3, "Sending %u seek messages to MA", batch.count);
        // A shallow copy: both structures point at the same entries, but the clean-up below counts
        // by the batch's own count, whatever the handler does to its argument.
        FSRSeekArchiveArray pending = batch;
        if (!OnMsgSeekToOffset(&pending))
            return false;
        // The paths are freed and the entries zeroed, while the array itself stays for the next
        // batch. Zeroing leaves null paths, which are harmless to free again.
        for (uint32_t i = 0; i < batch.count; ++i) {
            std::free(batch.entries[i].path);
            std::memset(static_cast<void*>(&batch.entries[i]), 0, sizeof(FSRSeekArchive));
        }
        batch.count = 0;
    }

    sendMsgToRestoreHead(FSR_MSG_CLOSE_ARCHIVE);

    FSR_LOG(0, "Waiting for readPipeline thread to exit...");
    // Each unsuccessful wait is followed by a keep-alive, so the session does not sit idle while
    // the thread drains. A stop request for the message thread ends the wait as well, even if the
    // pipeline thread has not finished.
    while (!terminateProcessMsgs.load()) {
        if (waitForPLThreadToDie())
            break;
        KeepAliveRestoreHeadSession();
    }
    // The folder time-stamp handler is not closed here: closing drops the directory times it
    // holds, which the restore end applies for every archive of the job.
    return true;
}
