// The receive loop, the bounded control queue, the sends to both peers and the thread launchers.
//
// Lock order: queueLock, firSendLock and restoreHeadSendLock are never held together; no send
// holds queueLock.
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/log.h"
#include "platform/network.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/controller/perf_counter_ids.h"
#include "restore/unix/companion.h"

bool FclKeepAliveDue(int64_t last, int64_t interval, int64_t now)
{
    return last != 0 && interval != 0 && now - last > interval;
}

namespace {

// Frees a queue entry and everything it owns: the decoded body goes back to the connection.
void freeEntry(CWqNetwork* connection, FclRestoreMsg* entry)
{
    if (entry->buf) {
        if (connection)
            connection->FreeReceivedMessage(entry->code, entry->buf);
        std::free(entry->buf->getDataBuffer());
        delete entry->buf;
    }
    delete entry;
}

void ignoreJobSignals()
{
    for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGPIPE, SIGALRM})
        signal(sig, SIG_IGN);
}

}  // namespace

long long FclQueuedBytes(const wqsDatabuf_v2& received)
{
    return static_cast<long long>(sizeof(FclRestoreMsg) + sizeof(wqsDatabuf_v2) + received.getBufferLen() +
                                  received.getDecodedBytes());
}

bool FclRestore::queueReceivedMessage(unsigned long code, const wqsDatabuf_v2& received, long long bytes)
{
    // The entry's copy of the buffer object takes over the receive buffer and the decoded body.
    auto* entry = new FclRestoreMsg(code);
    entry->buf = new wqsDatabuf_v2(received);
    entry->queuedBytes = bytes;
    int rc = queueLock.lock();
    if (rc != 0) {
        FSR_LOG(-1, "WQMutex::lock failed with code %lu", static_cast<unsigned long>(rc));
        freeEntry(firConnection, entry);
        return false;
    }
    msgQueue->push_back(entry);
    rc = queueLock.unlock();
    queuedMsgs->release(1);
    if (rc != 0) {
        FSR_LOG(-1, "WQMutex::unlock failed with code %lu", static_cast<unsigned long>(rc));
        return false;
    }
    return true;
}

void FclRestore::terminateReceiveMsgsThread()
{
    terminateReceiveMsgs.store(1);
    if (firConnection)
        firConnection->WakeReceive();
}

void FclRestore::receiveRestoreMsgs()
{
    wqsDatabuf_v2 received;
    bool fatalEnd = false;

    while (!terminateReceiveMsgs.load()) {
        void* buffer = std::calloc(1, FCL_RESTORE_MSG_BUF_LEN);
        if (!buffer) {
            FSR_LOG(-1, "Could not alloc memory");
            terminateOnFatalError();
            fatalEnd = true;
            break;
        }
        received.setExternalBuffer(buffer, FCL_RESTORE_MSG_BUF_LEN);
        ignoreJobSignals();
        if (archive)
            archive->SendRestorePerfCounters(false);
        perfCounters.StartPerfCounter(__func__, kCounterRecvRestoreMsgs);
        perfCounters.StartPerfCounter(__func__, kCounterRecvRestoreMsgsBytes);

        unsigned long code = 0;
        bool timedOut = false;
        CYvError err =
            firConnection
                ? firConnection->ReceiveXDRMessage(code, &received, nullptr, 0, FCL_RECEIVE_TIMEOUT_SECS, timedOut)
                : FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32FunctionFailed, "no connection to FIR");
        // A time-out (or a wake) has waited already: straight back to the stop flag.
        if (err.IsError() && timedOut) {
            std::free(buffer);
            perfCounters.StopPerfCounter(__func__, kCounterRecvRestoreMsgs);
            perfCounters.CancelPerfCounter(__func__, kCounterRecvRestoreMsgsBytes);
            continue;
        }
        if (err.IsError()) {
            perfCounters.CancelPerfCounter(__func__, kCounterRecvRestoreMsgs);
            perfCounters.CancelPerfCounter(__func__, kCounterRecvRestoreMsgsBytes);
            FSR_LOG(-1, "Error [%s] from CWqNetwork::ReceiveXDRMessage.", err.AsString(2).c_str());
            terminateOnFatalError();
            fatalEnd = true;
            sendMsgToFIR(FSR_MSG_FAILURE);
            std::free(buffer);
            break;
        }
        perfCounters.StopPerfCounter(__func__, kCounterRecvRestoreMsgs);
        perfCounters.StopPerfCounter(__func__, kCounterRecvRestoreMsgsBytes, received.getValidLen());

        if (code == FSR_MSG_KEEPALIVE) {
            FSR_LOG(0, "Received FSR_MSG_KEEPALIVE");
            KeepAliveRestoreHeadSession();
            firConnection->FreeReceivedMessage(code, &received);
            std::free(buffer);
            continue;
        }

        // A stop acts before it waits for a place: with the queue full of seeks and the message
        // thread held back by the seek window, waiting first would leave the job unstoppable.
        // The purge gives the dropped seeks' places back, so the stop then finds one.
        if (code == FSR_MSG_STOP) {
            if (unixCompanion)
                unixCompanion->m_bStopMsgSent.store(true);
            FSR_LOG(0, "Received FSR_MSG_STOP");
            processStopMsg();
            sendMsgToRestoreHead(FSR_MSG_STOP);
        }

        // Wait for a free place and room in the byte budget; a terminate while waiting drops the
        // message. Until then nothing more is read from FIR. (Only a fatal end sets the flag while
        // the queue is full, so looking at it once a second is soon enough.)
        auto waitForRoom = [this](WqSemaphore& room, long long units) {
            while (!room.wait(1000, units))
                if (terminateReceiveMsgs.load())
                    return false;
            return true;
        };
        const long long bytes = FclQueuedBytes(received);
        perfCounters.StartPerfCounter(__func__, kCounterSlotWait);
        bool admitted = waitForRoom(*freeSlots, 1);
        if (admitted && !waitForRoom(freeQueueBytes, bytes)) {
            freeSlots->release(1);
            admitted = false;
        }
        perfCounters.StopPerfCounter(__func__, kCounterSlotWait);
        if (!admitted) {
            firConnection->FreeReceivedMessage(code, &received);
            std::free(buffer);
            continue;
        }

        if (!queueReceivedMessage(code, received, bytes)) {
            terminateOnFatalError();
            fatalEnd = true;
        }
    }

    if (multiStreamSynthFull == 0 && fatalEnd) {
        if (unixCompanion && !unixCompanion->m_bStopMsgSent.exchange(true)) {
            FSR_LOG(-1, "Fatal Error encountered: Sending FSR_MSG_STOP");
            processStopMsg();
            sendMsgToRestoreHead(FSR_MSG_STOP);
        }
        FSR_LOG(0, "Exiting thread without waiting for children threads to complete ...");
        suddenExitFlag.store(true);
        if (processMsgsThread)
            processMsgsThread->detachThread();
        if (readPipelineThread)
            readPipelineThread->detachThread();
    } else {
        FSR_LOG(0, "Waiting for children threads to complete...");
    }
    terminateProcessMsgsThread();
    terminateReadPipelineThread();
    FSR_LOG(0, "Finishing restore");
    if (multiStreamSynthFull != 0 || !fatalEnd) {
        // The message thread launches the pipeline thread: once it has ended, the pipeline
        // thread's object no longer changes.
        if (processMsgsThread)
            processMsgsThread->joinThread();
        if (readPipelineThread)
            readPipelineThread->joinThread();
    }
    FSR_LOG(0, "Exiting the receiveRestoreMsgs thread...");
}

int FclRestore::processStopMsg()
{
    int rc = queueLock.lock();
    if (rc != 0) {
        FSR_LOG(-1, "WqMutex::lock failed with code %d", rc);
        return 0;
    }
    stopReceived.store(1);
    FSR_LOG(0, "Removing messages from the queue...");
    if (msgQueue) {
        for (size_t n = msgQueue->size(); n > 0; --n) {
            FclRestoreMsg* entry = msgQueue->front();
            msgQueue->pop_front();
            if (entry->code == FSR_MSG_SEEK_TO_OFFSET) {
                const long long bytes = entry->queuedBytes;
                freeEntry(firConnection, entry);
                freeSlots->release(1);
                freeQueueBytes.release(bytes);
                continue;
            }
            msgQueue->push_back(entry);
            if (entry->code == FSR_MSG_WAIT_ARCHIVE_CLOSED) {
                // The wait is answered, and the job then ends, without FIR's own restore end.
                msgQueue->push_back(new FclRestoreMsg(FSR_MSG_RESTORE_END));
                queuedMsgs->release(1);
            }
        }
    }
    rc = queueLock.unlock();
    if (rc != 0) {
        FSR_LOG(-1, "WqMutex::unlock failed with code %d", rc);
        return 0;
    }
    return 1;
}

int FclRestore::sendLocked(CWqNetwork* connection, WqMutex& lock, unsigned long code, wqsDatabuf* body, int timeCounter,
                           int bytesCounter)
{
    int rc = lock.lock();
    if (rc != 0) {
        FSR_LOG(-1, "WqMutex::lock failed with code %d", rc);
        return 0;
    }
    if (!connection) {
        lock.unlock();
        FSR_LOG(-1, "Could not send %s to Restore Head - not connected!", WQS_FileSystemRestore_PM_STRING(code));
        return 0;
    }
    if (body) {
        perfCounters.StartPerfCounter(__func__, timeCounter);
        perfCounters.StartPerfCounter(__func__, bytesCounter);
    }
    bool flag = false;
    CYvError err = connection->SendXDRMessage(code, body, 0, -1, flag);
    if (err.IsError()) {
        if (body) {
            perfCounters.CancelPerfCounter(__func__, timeCounter);
            perfCounters.CancelPerfCounter(__func__, bytesCounter);
        }
        FSR_LOG(-1, "CWqNetwork::SendXDRMessage() returned error [%s]", err.AsString(2).c_str());
        rc = lock.unlock();
        if (rc != 0)
            FSR_LOG(-1, "WqMutex::unlock1 failed with code %d", rc);
        return 0;
    }
    if (body) {
        perfCounters.StopPerfCounter(__func__, timeCounter);
        perfCounters.StopPerfCounter(__func__, bytesCounter, body->len);
    }
    rc = lock.unlock();
    if (rc != 0) {
        FSR_LOG(-1, "WqMutex::unlock2 failed with code %d", rc);
        return 0;
    }
    return 1;
}

int FclRestore::sendMsgToFIR(unsigned long code)
{
    if (code == FSR_MSG_WAIT_ARCHIVE_CLOSED && unixCompanion && unixCompanion->isDistributedRestore())
        updateRestoreProgress(0);
    if (!firConnection) {
        FSR_LOG(-1, "Could not send %s to FIR - not connected!", WQS_FileSystemRestore_PM_STRING(code));
        return 0;
    }
    return sendLocked(firConnection, firSendLock, code, nullptr, kCounterSendToFir, kCounterSendToFirBytes);
}

int FclRestore::sendMsgToFIR(unsigned long code, wqsDatabuf* body)
{
    if (!firConnection) {
        FSR_LOG(-1, "Could not send %s to FIR - not connected!", WQS_FileSystemRestore_PM_STRING(code));
        return 0;
    }
    return sendLocked(firConnection, firSendLock, code, body, kCounterSendToFir, kCounterSendToFirBytes);
}

int FclRestore::sendMsgToRestoreHead(unsigned long code)
{
    return sendMsgToRestoreHead(code, nullptr);
}

int FclRestore::sendMsgToRestoreHead(unsigned long code, wqsDatabuf* body)
{
    if (archive && !archive->isWQArchive()) {
        if (archive->handleRestoreHeadMessage(code, body))
            return 1;
        terminateOnFatalError();
        return 0;
    }
    // The connection is read under the send lock: the archive open sets it under that lock.
    if (sendLocked(restoreHeadConnection, restoreHeadSendLock, code, body, kCounterSendToRestoreHead,
                   kCounterSendToRestoreHeadBytes) == 0)
        return 0;
    UpdateRestoreHeadSessionUsage();
    return 1;
}

void FclRestore::KeepAliveRestoreHeadSession()
{
    if (!FclKeepAliveDue(lastRestoreHeadSend.load(), keepAliveInterval, static_cast<int64_t>(std::time(nullptr))))
        return;
    if (sendMsgToRestoreHead(FSR_MSG_KEEPALIVE))
        FSR_LOG(0, "Sent Keep Alive Message to FSRestoreHead");
    else
        FSR_LOG(-1, "Failed to Send Keep Alive Message to FSRestoreHead");
}

void FclRestore::UpdateRestoreHeadSessionUsage()
{
    lastRestoreHeadSend.store(static_cast<int64_t>(std::time(nullptr)));
}

bool FclRestore::launchProcessRestoreMsgsThread(void* (*entry)(void*))
{
    auto* thread = new WqThread();
    delete processMsgsThread;
    processMsgsThread = thread;
    // Marked running before it starts: a thread that ends at once must not be seen running
    // for ever.
    processMsgsRunning = 1;
    if (thread->createThread(entry, this) != 0) {
        processMsgsRunning = 0;
        return false;
    }
    return true;
}

bool FclRestore::launchReadPipelineThread(void* (*entry)(void*))
{
    auto* thread = new WqThread();
    delete readPipelineThread;
    readPipelineThread = thread;
    readPipelineRunning = 1;
    if (thread->createThread(entry, this) != 0) {
        readPipelineRunning = 0;
        return false;
    }
    return true;
}

void* FclRestore::processRestoreMsgsStatic(void* controller)
{
    int rc = static_cast<FclRestore*>(controller)->processRestoreMsgs();
    return reinterpret_cast<void*>(static_cast<intptr_t>(rc));
}

void* FclRestore::readPipelineStatic(void* controller)
{
    uint32_t rc = static_cast<FclRestore*>(controller)->readPipeline();
    return reinterpret_cast<void*>(static_cast<uintptr_t>(rc));
}
