// The contents of the current item: PL_DATA buffers written through its restore object, and
// PL_HOLE buffers made into real holes or written as zeros. Both keep the running size of the
// item for the statistics and the results line; a full disk ends the job here.
//
// Pipeline thread only; fileRange is this thread's, the zero buffer is only read. The data of an
// item that an item worker restores are collected into its job instead; the data of a large
// plain file go to the write-behind thread after its first buffers.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <typeinfo>

#include "platform/error_codes.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "restore/codec/format.h"
#include "restore/controller/archive_front.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/perf_counter_ids.h"
#include "restore/controller/statistics.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/objects/file_object.h"
#include "restore/objects/restore_object.h"
#include "restore/objects/unix_object.h"
#include "restore/unix/companion.h"

namespace {

// An item's first bytes are written the ordinary way: a small file would only pay the hand-over
// to the writer and the wait for it at its end.
constexpr uint64_t kWriteBehindFrom = 256 * 1024;

constexpr size_t kZeroBufferSize = 65536;
char zeroBuffer[kZeroBufferSize] = {};

uint32_t readBig32(const void* buffer, size_t offset)
{
    uint32_t value;
    std::memcpy(&value, static_cast<const char*>(buffer) + offset, sizeof value);
    return ntohl(value);
}

// FileSystemAgent/bRestoreWriteBehind, else the environment variable FSR_RESTORE_WRITE_BEHIND
// (for measurements of a host started by another program); by default on with two cores or more.
bool writeBehindConfigured()
{
    WQPlatformInfo info;
    uint64_t value = 0;
    if (info.getNumber("FileSystemAgent", "bRestoreWriteBehind", &value))
        return value != 0;
    if (const char* text = std::getenv("FSR_RESTORE_WRITE_BEHIND"); text != nullptr && *text != '\0')
        return std::strtoul(text, nullptr, 10) != 0;
    return std::thread::hardware_concurrency() >= 2;
}

}  // namespace

bool FclRestore::queueDataBehind(void* buffer, int size)
{
    if (writeBehindState < 0 || currentItemSize <= kWriteBehindFrom || bDelayOpenObject || _ro == nullptr ||
        typeid(*_ro) != typeid(FsRestoreFile))
        return false;
    if (writeBehindState == 0) {
        writeBehindState = writeBehindConfigured() ? 1 : -1;
        FSR_LOG(2, "Write-behind of large files' data: %s", writeBehindState > 0 ? "on" : "off");
        if (writeBehindState < 0)
            return false;
    }
    if (!writeBehind) {
        try {
            writeBehind = std::make_unique<FsWriteBehind>([this](void* token) {
                FreeBufArgs_t args;
                FreeBufRet_t ret;
                args.buffer = token;
                if (archive)
                    archive->freeBuffer(&args, &ret);
            });
        } catch (const std::exception& e) {
            FSR_LOG(-1, "The write-behind thread could not be started (%s); data is written in turn", e.what());
            writeBehindState = -1;
            return false;
        }
    }
    auto* object = static_cast<FsRestoreUnixObject*>(_ro);
    if (!object->queueData(*writeBehind, static_cast<const char*>(buffer) + FSR_PIPELINE_HEADER_SIZE, size, buffer))
        return false;
    bufferQueuedBehind = true;
    // A failure is the item's error at once, as with the ordinary write: a full disk ends the job.
    if (writeBehind->failed())
        settleWriteBehind();
    return true;
}

void FclRestore::settleWriteBehind()
{
    if (!writeBehind)
        return;
    bool failed = false;
    // Only the current item, a plain file, ever has data queued.
    if (_ro != nullptr && typeid(*_ro) == typeid(FsRestoreFile))
        failed = static_cast<FsRestoreUnixObject*>(_ro)->settleWriteBehind();
    (void)writeBehind->drain();
    if (failed && factory && factory->getErrCode() == FCL_ERR_DISK_FULL)
        processDiskFullError();
}

void FclRestore::stopWriteBehind()
{
    settleWriteBehind();
    writeBehind.reset();
}

int FclRestore::OnBufferPlData(void* buffer, int size)
{
    if (buffer == nullptr)
        return 1;
    if (unixCompanion && IsDistributedTimestampRestore())
        return 1;
    if (!itemInStream) {
        FSR_LOG(1, "Data buffer of %d bytes outside an item: ignored", size);
        return 1;
    }
    if (bOpenDelayed && !delayedOpenDone) {
        FSR_LOG(-1, "This is long path restore, but seems we did not get the actual path, skipping data.");
        return 1;
    }
    openItemHeldForAclPassthrough();
    if (bHLExchange) {
        FSR_LOG(2, "++++++HLDEBUG RBJ Ignoring Data ");
        return 1;
    }
    if (bDelayOpenObject) {
        FSR_LOG(2, "++++++HLDEBUG RBJ Setting Restore Object ");
        _ro = hlRestoreObject;
    }

    currentItemSize += static_cast<uint64_t>(static_cast<int64_t>(size));
    currentItemCompSize += readBig32(buffer, FSR_PIPELINE_AT_STORED_LENGTH);
    storeCurrentItemSizes(currentItemSize, currentItemCompSize);

    if (_ro == nullptr || size <= 0)
        return 1;
    // Collected into the job of an item worker, queued for the write-behind, or written here.
    bool collected = false;
    if (pendingItemJob) {
        FsItemJob& job = *pendingItemJob;
        if (job.data.size() + static_cast<size_t>(size) <= FsItemWorkers::kMaxItemBytes) {
            // The buffer is given back after this call: the job keeps a copy for its worker.
            const char* payload = static_cast<const char*>(buffer) + FSR_PIPELINE_HEADER_SIZE;
            job.data.insert(job.data.end(), payload, payload + size);
            job.pieces.push_back(static_cast<uint32_t>(size));
            collected = true;
        } else {
            // More data than its header said: restored here, as any large item.
            demoteItemJob();
            if (_ro == nullptr)
                return 1;
        }
    }
    if (!collected && !queueDataBehind(buffer, size)) {
        _ro->writeData(static_cast<char*>(buffer) + FSR_PIPELINE_HEADER_SIZE, size);
        if (factory && factory->getErrCode() == FCL_ERR_DISK_FULL)
            processDiskFullError();
    }
    if (statistics && factory && (factory->getOptions() & RESTORE_OPT_RECORD_RESULTS) &&
        statistics->timeToUpdateByTime())
        updateRestoreProgress(0);
    return 1;
}

int FclRestore::OnBufferPlHole(void* buffer)
{
    if (buffer == nullptr)
        return 1;
    // The size is read only from a payload that holds it: the bytes after a short buffer are
    // not its own.
    FsrPipelineHeader pipelineHeader;
    if (DecodePipelineHeader(buffer, FSR_PIPELINE_HEADER_SIZE, &pipelineHeader).IsError() ||
        pipelineHeader.payloadLength < sizeof(uint32_t)) {
        FSR_LOG(-1, "Hole buffer too short (%u bytes); ignored", static_cast<unsigned>(pipelineHeader.payloadLength));
        return 1;
    }
    // Unsigned 32 bits on the wire; carried on as 64 bits so that a hole of 2 GiB or more
    // never turns negative.
    int64_t hole = readBig32(buffer, FSR_PIPELINE_HEADER_SIZE);
    if (!itemInStream) {
        FSR_LOG(1, "Hole of %lld bytes outside an item: ignored", static_cast<long long>(hole));
        return 1;
    }
    currentItemSize += static_cast<uint64_t>(hole);
    openItemHeldForAclPassthrough();
    if (_ro == nullptr || (bOpenDelayed && !delayedOpenDone))
        return 1;
    if (g_ptrLogWriter && g_ptrLogWriter->GetCurrentLevel() > 1)
        FSR_LOG(2, "File:[%s] HoleSize=[%llu]", _ro->getTranslatedPathname().c_str(),
                static_cast<unsigned long long>(hole));

    const uint64_t options = factory ? factory->getOptions() : 0;
    const bool realHole = (options & RESTORE_OPT_SPARSE) != 0 ||
                          (minHoleSize >= 0 && static_cast<uint64_t>(hole) >= static_cast<uint64_t>(minHoleSize));
    // The data of a Windows item are its backup stream, which the object parses whole.
    auto* windowsFile = dynamic_cast<FsRestoreWindowsFile*>(_ro);
    const bool wholeStream = windowsFile != nullptr && windowsFile->parsesStream();
    if (realHole) {
        if (!wholeStream && fileRange.current <= fileRange.start) {
            const int64_t skip = std::max<int64_t>(0, fileRange.start - fileRange.current);
            fileRange.current += std::min(skip, hole);
            hole = std::max<int64_t>(0, hole - skip);
        }
        if (hole == 0)
            return 1;
        if (!wholeStream && fileRange.end > 0 && hole > fileRange.end - fileRange.current) {
            hole = std::max<int64_t>(0, fileRange.end - fileRange.current);
            if (hole == 0)
                return 1;
        }
        perfCounters.StartPerfCounter(__func__, kCounterRecvHole);
        _ro->makeHole(hole);
        perfCounters.StopPerfCounter(__func__, kCounterRecvHole, static_cast<uint64_t>(hole));
        if (factory && factory->getErrCode() == FCL_ERR_DISK_FULL)
            processDiskFullError();
        fileRange.current += hole;
        return 1;
    }

    perfCounters.StartPerfCounter(__func__, kCounterDiskWrite);
    uint64_t written = 0;
    while (hole > 0) {
        // A Windows item takes the run at once: its parser passes over zeros where a header is
        // due without parsing each header's length of them.
        const int64_t chunk = wholeStream ? hole : std::min<int64_t>(hole, kZeroBufferSize);
        if (wholeStream)
            windowsFile->writeZeros(chunk);
        else
            _ro->writeData(zeroBuffer, static_cast<int>(chunk));
        const uint64_t code = factory ? factory->getErrCode() : 0;
        if (code != 0) {
            if (code == FCL_ERR_DISK_FULL) {
                perfCounters.StopPerfCounter(__func__, kCounterDiskWrite, written);
                processDiskFullError();
            }
            break;
        }
        hole -= chunk;
        written += static_cast<uint64_t>(chunk);
    }
    perfCounters.StopPerfCounter(__func__, kCounterDiskWrite, written);
    return 1;
}
