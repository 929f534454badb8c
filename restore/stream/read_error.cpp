// A read error of the backup side (PL_FS_READ_ERR): reported to FIR (FSR_MSG_ERROR_REPORT), whose
// reply names the item and records it as unreadable (restore/controller/message_thread.cpp). The
// job stops when it was told to fail on seek failures; an index-reconstruction job only tells FIR
// that it failed.
//
// Pipeline thread only; the count of outstanding reports is shared with the message thread under
// its monitor, the answer time limit is an atomic.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/log.h"
#include "restore/codec/format.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/factory/factory.h"
#include "restore/objects/unix_object.h"

namespace {

// How long FIR may take to answer the last report before an archive close is answered anyway.
constexpr int64_t kReportAnswerSeconds = 180;

// Payload word `index` (big-endian), 0 for a word the buffer does not hold.
uint64_t payloadWord(const unsigned char* payload, size_t length, size_t index)
{
    if (payload == nullptr || length < (index + 1) * 8)
        return 0;
    uint64_t word = 0;
    for (size_t i = 0; i < 8; ++i)
        word = (word << 8) | payload[index * 8 + i];
    return word;
}

}  // namespace

int FclRestore::OnBufferPlFsReadErr(void* buffer)
{
    // A read error inside an item ends it: what arrived of it is incomplete. FIR's answer to the
    // report records it by name, so it gets no result line of its own here; the rest of its
    // buffers, when any come, are dropped.
    if (_ro != nullptr) {
        const std::string name = _ro->getTranslatedPathname();
        FSR_LOG(-1, "Read error inside item [%s]: the item failed", name.c_str());
        if (!bOpenDelayed || delayedOpenDone)
            (void)FsCloseFailedItem(_ro);
        delete _ro;
        _ro = nullptr;
        droppingFailedItem = true;
    }

    if (failOnSeekFailure) {
        FSR_LOG(-1, "Failing the restore as the option to FailonSeekFailure is selected and a seek failure happened.");
        terminateOnFatalError();
    } else {
        FSR_LOG(0, "Continuing the restore as the option to Fail on Seek Failure is not selected.");
        const uint64_t options = setParams ? setParams->restoreOptions : (factory ? factory->getOptions() : 0);
        if (options & RESTORE_OPT_INDEX_RECONSTRUCTION) {
            sendMsgToFIR(FSR_MSG_FAILURE);
            return 1;
        }
    }

    // The payload length comes from the buffer's own header: a short buffer gives zero words,
    // never a read past its end.
    const unsigned char* payload = nullptr;
    size_t length = 0;
    FsrPipelineHeader header;
    if (buffer != nullptr && !DecodePipelineHeader(buffer, FSR_PIPELINE_HEADER_SIZE, &header).IsError()) {
        payload = static_cast<const unsigned char*>(buffer) + FSR_PIPELINE_HEADER_SIZE;
        length = header.payloadLength;
    }
    if (length < FSR_READ_ERR_WORDS * 8)
        FSR_LOG(-1, "Read-error buffer of %zu bytes; the words it lacks are reported as 0", length);
    const auto low32 = [&](size_t index) { return payloadWord(payload, length, index) & 0xFFFFFFFFu; };

    FSRErrorReport report;
    report.nodeNumLow = low32(0);
    report.nodeWord8 = low32(1);
    report.archFileId.ident16 = low32(4);
    report.archFileId.ident24 = low32(5);
    report.archFileId.archiveId = low32(6);
    report.offset = payloadWord(payload, length, 7);
    report.zero64 = 0;
    report.nodeNumHigh = low32(9);
    wqsDatabuf body(&report, sizeof report);
    // Counted before it goes out: FIR's answer may be handled before the send returns.
    outstandingErrorReports++;  // wakes its waiters
    errorReportDeadline.store(static_cast<int64_t>(std::time(nullptr)) + kReportAnswerSeconds);
    sendMsgToFIR(FSR_MSG_ERROR_REPORT, &body);

    FSR_LOG(0, "FSR_MSG_ERROR_REPORT nodeNumHigh:%ld nodeNumLow:%ld archiveId:%ld offset:%ld",
            static_cast<long>(report.nodeNumHigh), static_cast<long>(report.nodeNumLow),
            static_cast<long>(report.archFileId.archiveId), static_cast<long>(report.offset));
    return 1;
}
