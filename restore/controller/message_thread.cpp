// The message thread: takes the queued control messages one by one and runs their handlers, so the
// receive loop never blocks on handler work. While idle it keeps the Restore Head session alive;
// while the seek window is full it holds back; it answers FSR_MSG_WAIT_ARCHIVE_CLOSED once the
// read-error reports sent to FIR have been answered.
#include <cstdlib>
#include <ctime>

#include "platform/error_codes.h"
#include "platform/events.h"
#include "platform/jobcontrol.h"
#include "platform/log.h"
#include "platform/network.h"
#include "platform/threads.h"
#include "restore/controller/app_types.h"
#include "restore/controller/archive_front.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/controller/perf_counter_ids.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/unix/companion.h"

namespace {

// How long an answer to FSR_MSG_WAIT_ARCHIVE_CLOSED waits for read-error replies.
constexpr int64_t kErrorReportWaitSeconds = 180;

}  // namespace

namespace {

// The body record of a queued message; null for an entry the controller queued itself.
template <typename T>
T* bodyOf(const FclRestoreMsg* entry)
{
    return entry->buf ? static_cast<T*>(entry->buf->getDataBuffer()) : nullptr;
}

}  // namespace

// Gives a dispatched entry back: the decoded texts to the connection, then the receive buffer,
// the buffer object and the entry itself.
static void freeQueueEntry(FclRestore& controller, FclRestoreMsg* entry)
{
    if (!entry)
        return;
    if (entry->buf) {
        if (controller.firConnection)
            controller.firConnection->FreeReceivedMessage(entry->code, entry->buf);
        std::free(entry->buf->getDataBuffer());
        delete entry->buf;
    }
    delete entry;
}

void FclRestore::terminateProcessMsgsThread()
{
    terminateProcessMsgs.store(1);
    WqMonitorLock hold(&seekWindowMoved);
    seekWindowMoved.broadcast();
}

void FclRestore::seekWindowWidened()
{
    // Under the monitor: a waiter that found the window full is then already waiting.
    WqMonitorLock hold(&seekWindowMoved);
    seekWindowMoved.broadcast();
}

int FclRestore::processRestoreMsgs()
{
    EvDebugFileInstance debugInstance;
    if (multiStreamSynthFull)
        debugInstance.initialize(getJobID());
    EvDebug debug(&debugInstance);
    FSR_LOG(0, "Setting Multi tagged buffer");

    auto finish = [this](int result) {
        processMsgsRunning = 0;
        FSR_LOG(0, "Exiting the processRestoreMsgs thread...");
        return result;
    };

    if (!archive) {
        FSR_LOG(-1, "Archive object is not allocated in processRestoreMsgs");
        return finish(0);
    }
    archive->setOptions(1);
    if (!msgQueue || !queuedMsgs || !freeSlots) {
        FSR_LOG(-1, "Message queue is not allocated in processRestoreMsgs");
        return finish(0);
    }

    for (;;) {
        if (terminateProcessMsgs.load())
            break;

        if (waitArchiveClosedPending && errorReportDeadline.load() < static_cast<int64_t>(std::time(nullptr))) {
            FSR_LOG(0, "Sending FSR_MSG_WAIT_ARCHIVE_CLOSED after timeout for FSR_MSG_ERROR_REPORT");
            sendMsgToFIR(FSR_MSG_WAIT_ARCHIVE_CLOSED);
            waitArchiveClosedPending = false;
        }

        // No message is taken while the seek window is full; the Restore Head's marker reply
        // (through the data stream) widens the window again.
        // The wait is woken by the marker reply (seekWindowWidened) and by the end of the thread;
        // its time-out only paces the keep-alive checks.
        if (unixCompanion && unixCompanion->IsRestoreMessageProcessorSuspended()) {
            auto windowFull = [this] {
                return unixCompanion->m_seeksSent.load() >= unixCompanion->m_seeksAllowed.load();
            };
            {
                WqMonitorLock hold(&seekWindowMoved);
                if (windowFull() && !terminateProcessMsgs.load())
                    seekWindowMoved.wait(1000);
            }
            KeepAliveRestoreHeadSession();
            if (!windowFull())
                unixCompanion->ResumeRestoreMessageProcessor();
            continue;
        }

        perfCounters.StartPerfCounter(__func__, kCounterQueueWait);
        if (!queuedMsgs->wait(1000)) {
            perfCounters.CancelPerfCounter(__func__, kCounterQueueWait);
            KeepAliveRestoreHeadSession();
            continue;
        }
        perfCounters.StopPerfCounter(__func__, kCounterQueueWait);
        // The window may have filled while this thread waited (the suspension need not come from
        // this thread): the message stays queued, its count is given back for after the resume.
        if (unixCompanion && unixCompanion->IsRestoreMessageProcessorSuspended()) {
            queuedMsgs->release(1);
            continue;
        }

        if (int rc = queueLock.lock()) {
            FSR_LOG(-1, "WqMutex::lock failed with code %d", rc);
            return finish(0);
        }
        if (msgQueue->empty()) {
            if (int rc = queueLock.unlock()) {
                FSR_LOG(-1, "WqMutex::unlock2 failed with code %d", rc);
                return finish(0);
            }
            continue;
        }
        FclRestoreMsg* entry = msgQueue->front();
        msgQueue->pop_front();
        freeSlots->release(1);
        freeQueueBytes.release(entry->queuedBytes);
        if (int rc = queueLock.unlock()) {
            FSR_LOG(-1, "WqMutex::unlock1 failed with code %d", rc);
            freeQueueEntry(*this, entry);
            return finish(0);
        }

        bool skip = false;
        if (arbiter && arbiter->messageHandler(initData, setParams, srcPaths, entry, &skip) < 0) {
            freeQueueEntry(*this, entry);
            return finish(0);
        }

        // Handled before the table, whatever the arbiter said.
        const unsigned long code = entry->code;
        if ((code == FSR_MSG_OPEN_ARCHIVE || code == FSR_MSG_PRE_OPEN_ARCHIVE) && skip) {
            sendMsgToFIR(FSR_MSG_SUCCESS);
        } else if (code == FSR_MSG_ERROR_REPORT_7_0) {
            FSR_LOG(0, "Processing FSR_MSG_ERROR_REPORT_7_0");
            const FSRErrorReport* reply = bodyOf<FSRErrorReport>(entry);
            const char* itemName = reply && reply->itemName ? reply->itemName : "";
            HandleRestoreFileUpdate(itemName, FCL_ERR_READ_FAILED, nullptr, std::string());
            int remaining = 0;
            {
                WqMonitorLock lock(&outstandingErrorReports);
                outstandingErrorReports--;
                remaining = outstandingErrorReports;
            }
            errorReportDeadline.store(static_cast<int64_t>(std::time(nullptr)) + kErrorReportWaitSeconds);
            FSR_LOG(0, "Will wait all (%d) reply for FSR_MSG_ERROR_REPORT_7_0.", remaining);
            if (remaining == 0 && waitArchiveClosedPending) {
                sendMsgToFIR(FSR_MSG_WAIT_ARCHIVE_CLOSED);
                waitArchiveClosedPending = false;
            }
            skip = true;
        } else if (code == FSR_MSG_WAIT_ARCHIVE_CLOSED) {
            FSR_LOG(0, "Processing FSR_MSG_WAIT_ARCHIVE_CLOSED");
            const int outstanding = outstandingErrorReports;
            if (outstanding < 1) {
                sendMsgToFIR(FSR_MSG_WAIT_ARCHIVE_CLOSED);
                waitArchiveClosedPending = false;
            } else {
                FSR_LOG(0, "Will wait all (%d) reply for FSR_MSG_ERROR_REPORT_7_0.", outstanding);
                waitArchiveClosedPending = true;
            }
            skip = true;
        }

        if (!skip)
            dispatchRestoreMsg(entry);
        freeQueueEntry(*this, entry);
    }

    // A PostgreSQL log restore leaves the database agent the list of the log files it restored.
    if (getAppType() == kAppTypePostgreSql && factory && (factory->getOptions() & RESTORE_OPT_PG_LOG_RESTORE) &&
        unixCompanion && !unixCompanion->m_pgRestoredLogList.empty() &&
        unixCompanion->copyLogFilesList(getJobID()) != 0)
        FSR_LOG(-1, "CopyLogFilesList failed to copy list of log files to temp file.");
    return finish(1);
}

void FclRestore::dispatchRestoreMsg(FclRestoreMsg* entry)
{
    const unsigned long code = entry->code;
    switch (code) {
    case FSR_MSG_OPEN_ARCHIVE:
        FSR_LOG(2, "Processing FSR_MSG_OPEN_ARCHIVE");
        OnMsgOpenArchive(bodyOf<FSROpenArchive>(entry));
        break;
    case FSR_MSG_CLOSE_ARCHIVE:
        FSR_LOG(2, "Processing FSR_MSG_CLOSE_ARCHIVE");
        OnMsgCloseArchive();
        break;
    case FSR_MSG_RESTORE_END:
        FSR_LOG(2, "Processing FSR_MSG_RESTORE_END");
        if (archive)
            archive->SendRestorePerfCounters(true);
        OnMsgRestoreEnd();
        break;
    case FSR_MSG_RESTART_INFO:
        FSR_LOG(2, "Processing FSR_MSG_RESTART_INFO");
        OnMsgRestartInfo();
        break;
    case FSR_MSG_READ_ALL:
        FSR_LOG(2, "Processing FSR_MSG_READ_ALL");
        sendMsgToRestoreHead(FSR_MSG_READ_ALL);
        break;
    case FSR_MSG_SRC_PATH:
        FSR_LOG(2, "Processing FSR_MSG_SRC_PATH");
        OnMsgSrcPath(bodyOf<FSRSrcPath>(entry));
        break;
    case FSR_MSG_SET_PARAMS:
        FSR_LOG(2, "Processing FSR_MSG_SET_PARAMS");
        OnMsgSetParams(bodyOf<FSRSetParams>(entry));
        break;
    case FSR_MSG_STOP:
        break;  // the receive loop acted on it when it arrived
    case FSR_MSG_DEST_PATH:
        FSR_LOG(2, "Processing FSR_MSG_DEST_PATH");
        OnMsgDestPath(bodyOf<FSRDestPath>(entry));
        break;
    case FSR_MSG_ARCHIVE_ID:
        OnMsgArchiveId(bodyOf<FSRArchiveId>(entry));
        break;
    case FSR_MSG_OPEN_CHUNK:
        FSR_LOG(2, "Processing FSR_MSG_OPEN_CHUNK");
        OnMsgOpenChunk(bodyOf<FSROpenChunk>(entry));
        break;
    case FSR_MSG_ARCHFILES_ENDING_IN_CHUNK:
        FSR_LOG(2, "Processing FSR_MSG_ARCHFILES_ENDING_IN_CHUNK");
        OnMsgArchFilesEndingInChunk(bodyOf<FSRArchFileIdArray>(entry));
        break;
    case FSR_GET_META_DATA_FOLDER:
        FSR_LOG(2, "Processing FSR_GET_META_DATA_FOLDER");
        OnMsgGetMetaDataFolder(bodyOf<FSRMetaDataFolder>(entry));
        break;
    case FSR_JOB_START:
        FSR_LOG(2, "Processing FSR_JOB_START");
        OnMsgJobStart(entry->buf);
        break;
    case FSR_JOB_END:
        FSR_LOG(2, "Processing FSR_JOB_END");
        OnMsgJobEnd(entry->buf);
        break;
    case FSR_MSG_PRE_OPEN_ARCHIVE:
        OnMsgPreOpenArchive(bodyOf<FSRPreOpenArchive>(entry));
        break;
    case FSR_MSG_SNAP_SRC_PATH:
        OnMsgSnapSrc(bodyOf<FSRSnapSrcPath>(entry));
        break;
    case FSR_MSG_SNAP_SRC_PATH_ARRAY:
        OnMsgSnapSrcArray(bodyOf<FSRSnapSrcPathArray>(entry));
        break;
    case FSR_MSG_RESTORE_VSRESTORE_END:
        FSR_LOG(2, "Processing FSR_MSG_RESTORE_VSRESTORE_END");
        OnMsgVSRestoreEnd(bodyOf<FSRVirtualServerRestoreEnd>(entry));
        break;
    case FSR_MSG_RESTORE_VSRESTOREINFO2:
        FSR_LOG(2, "Processing FSR_MSG_RESTORE_VSRESTOREINFO2");
        OnMsgVSRestoreInfo(bodyOf<FSRVirtualServerRestoreInfo>(entry));
        break;
    case FSR_MSG_NAS_SEEK_ARCHIVE:
        OnMsgNasSeekArchive(bodyOf<FSRNasSeekArchiveArray>(entry));
        break;
    case FSR_MSG_SEEK_TO_OFFSET:
        OnMsgSeekToOffset(bodyOf<FSRSeekArchiveArray>(entry));
        break;
    case FSR_MSG_INIT_DATA_VER2:
        FSR_LOG(2, "Processing FSR_MSG_INIT_DATA_VER2");
        OnMsgInitDataVer2(bodyOf<FSRInitDataVer2>(entry));
        break;
    case FSR_MSG_SEEK_TO_OFFSET_10:
        OnMsgSeekToOffset10(bodyOf<FSRSeekArchiveArray_10>(entry));
        break;
    case FSR_MSG_START_VM_REPLICATION:
        FSR_LOG(2, "Processing FSR_MSG_START_VM_REPLICATION");
        OnMsgStartVMReplication();
        break;
    case FSR_MSG_DISTRIBUTED_TASKID:
        FSR_LOG(2, "Processing FSR_MSG_DISTRIBUTED_TASKID");
        OnMsgDistributedTaskId(bodyOf<int>(entry));
        break;
    case FSR_MSG_SEEK_TO_OFFSET_10_V2: {
        FSRSeekArchiveArray_10_V2* body = bodyOf<FSRSeekArchiveArray_10_V2>(entry);
        FSR_LOG(5, "Processing new seek buffer with [%d] elements", body ? static_cast<int>(body->count) : 0);
        OnMsgSeekToOffset10V2(body);
        break;
    }
    default:
        // FSR_MSG_INIT_DATA lands here too: the initial data is taken once, at start-up.
        FSR_LOG(2, "Unrecognized message [%lx][%s] from WQRestoreFiles object", code, WQS_PRIM_STRING(code));
        if (event) {
            *event << static_cast<unsigned long long>(code);
            event->MajorEvent(FCL_ERR_UNKNOWN_MESSAGE, 0, 0);
        }
        break;
    }
}
