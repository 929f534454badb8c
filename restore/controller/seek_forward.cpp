// Seek forwarding with flow control (message thread).
//
// FIR names the wanted items of the open archive in seek arrays; they go on to the Restore Head,
// which then streams those items. The version-10 forms are filtered first (extent items that this
// restore cannot take, deletes of synchronising restores, iPhoto smart content, the seek decision)
// and the survivors go on as one plain array.
//
// Pacing: every forwarded array counts as one. A seek marker goes to the Restore Head after every
// interval-th array, and once the count reaches the allowance the message thread stops taking
// messages. The Restore Head echoes each marker through the data stream; the pipeline thread's
// probe-reply handler then raises the allowance by one interval, and the message thread resumes.
// So at most two intervals of arrays are ever unanswered.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <strings.h>

#include "platform/error_codes.h"
#include "platform/jobcontrol.h"
#include "platform/log.h"
#include "platform/network.h"
#include "restore/controller/archive_front.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/controller/perf_counter_ids.h"
#include "restore/controller/statistics.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/seek/seek_decision.h"
#include "restore/unix/companion.h"

namespace {

// Length word of the array bodies (count and pointer) and of the seek marker.
constexpr unsigned long kSeekArrayBodyLength = 16;
constexpr unsigned long kSeekMarkerBodyLength = 48;
// "/%CACHEDB%/" marks a partial restore of a cache database.
constexpr char kCacheDbMoniker[] = "/%CACHEDB%/";

const char* textOr(const char* text, const char* fallback)
{
    return text ? text : fallback;
}

// Item names of the seek messages may come with a leading backslash; results use the name
// without it.
const char* withoutLeadingBackslash(const char* path)
{
    if (!path)
        return "";
    return path[0] == '\\' ? path + 1 : path;
}

// Heap copy (malloc) of the proxy batch's path: link name, "?" and the modification time; null
// without a link name.
char* proxyBatchPath(const char* linkName, uint64_t mtime)
{
    if (!linkName)
        return nullptr;
    char* out = nullptr;
    if (asprintf(&out, "%s?%lu", linkName, static_cast<unsigned long>(mtime)) < 0)
        return nullptr;
    return out;
}

}  // namespace

bool FclRestore::OnMsgSeekToOffset(FSRSeekArchiveArray* msg)
{
    if (!msg || (msg->count > 0 && !msg->entries)) {
        FSR_LOG(-1, "Seek message without its entries; ignored");
        return false;
    }

    if (!archiveOpen) {
        if (failOnSeekFailure) {
            FSR_LOG(-1,
                    "Failing the restore as the option to Fail on Failure is selected and archive file is not "
                    "opened as expected.");
            terminateOnFatalError();
        }
        FSR_LOG(0, "Ignoring Seek message because no archive file is open");
        if (statistics)
            for (uint32_t i = 0; i < msg->count; ++i)
                statistics->fileFailed();
        return true;
    }

    currentFileNumber += msg->count;
    if (factory && (factory->getOptions() & RESTORE_OPT_SKIP_TO_RESTART_POINT) &&
        currentFileNumber < restartFileNumber) {
        FSR_LOG(0, "Current file number = %ld < restart file number = %ld", static_cast<long>(currentFileNumber),
                static_cast<long>(restartFileNumber));
        noteRestartSkip(msg->count);
        return false;
    }

    for (uint32_t i = 0; i < msg->count; ++i) {
        const FSRSeekArchive& e = msg->entries[i];
        FSR_LOG(5, "FSR_MSG_SEEK_TO_OFFSET [%llu:%llu:%lu:%04llX:%s]", static_cast<unsigned long long>(e.offset),
                static_cast<unsigned long long>(e.word1), static_cast<unsigned long>(e.version),
                static_cast<unsigned long long>(e.flags), textOr(e.path, "unavailable"));
    }

    // A failed send is logged by the send path; the array still counts, so that the window
    // stays in step with the markers.
    wqsDatabuf body(msg, kSeekArrayBodyLength);
    sendMsgToRestoreHead(FSR_MSG_SEEK_TO_OFFSET, &body);

    if (!unixCompanion)
        return true;
    const int32_t sent = unixCompanion->m_seeksSent.fetch_add(1) + 1;
    const int32_t interval = unixCompanion->m_seekMarkerBatch.load();
    if (interval > 0 && sent % interval == 0)
        SendSeekMarker(sent);
    const int32_t allowed = unixCompanion->m_seeksAllowed.load();
    if (sent >= allowed) {
        FSR_LOG(0, "Suspending seek forwarding, seeks sent=%d, seeks allowed=%d", sent, allowed);
        unixCompanion->SuspendRestoreMessageProcessor(RESTORE_MSG_PROCESSOR_SUSPEND_REASON_FLAG);
    }
    return true;
}

bool FclRestore::SendSeekMarker(int count)
{
    FSRProbeRstHead marker;
    marker.token = static_cast<uint64_t>(static_cast<int64_t>(count));
    marker.flags = 1;
    FSR_LOG(0, "Sending seek marker, num-msgs=%d", count);
    wqsDatabuf body(&marker, kSeekMarkerBodyLength);
    if (!sendMsgToRestoreHead(FSR_MSG_PROBE_RST_HEAD, &body)) {
        FSR_LOG(-1, "Failed to send seek marker, num-msgs=%d", count);
        return false;
    }
    return true;
}

bool FclRestore::OnMsgSeekToOffset10(FSRSeekArchiveArray_10* msg)
{
    return OnMsgSeekToOffsetTemplate<FSRSeekArchiveArray_10, FSRSeekArchive_10>(msg);
}

bool FclRestore::OnMsgSeekToOffset10V2(FSRSeekArchiveArray_10_V2* msg)
{
    return OnMsgSeekToOffsetTemplate<FSRSeekArchiveArray_10_V2, FSRSeekArchive_10_V2>(msg);
}

template <typename ArrayT, typename EntryT>
bool FclRestore::OnMsgSeekToOffsetTemplate(ArrayT* msg)
{
    if (!msg || msg->count == 0)
        return msg != nullptr;
    if (!msg->entries) {
        FSR_LOG(-1, "Seek message without its entries; ignored");
        return false;
    }

    if (isProxyClientDestination() && unixCompanion) {
        if (archive && !archive->isWQArchive()) {
            wqsDatabuf body(msg, kSeekArrayBodyLength);
            sendMsgToRestoreHead(FSR_MSG_SEEK_TO_OFFSET_10, &body);
        } else {
            // The proxy's data mover takes small arrays: batch the entries, unfiltered, and send
            // each full batch; archive close sends what is left.
            FSRSeekArchiveArray& batch = unixCompanion->m_proxySeekBatch;
            const uint32_t capacity = unixCompanion->m_proxySeekCapacity;
            if (!batch.entries) {
                FSR_LOG(-1, "Not enough memory available while processing the seek offset message (10).");
                return false;
            }
            for (uint32_t i = 0; i < msg->count; ++i) {
                const EntryT& e = msg->entries[i];
                FSRSeekArchive& slot = batch.entries[batch.count];
                slot.offset = e.offset;
                slot.word1 = e.word1;
                slot.version = e.version;
                slot.flags = e.flags;
                slot.path = proxyBatchPath(e.linkName, e.mtime);
                FSR_LOG(3, "Processing offset [%llu:%04llX:%s] seekBuffer_len:%u",
                        static_cast<unsigned long long>(slot.offset), static_cast<unsigned long long>(slot.flags),
                        textOr(slot.path, ""), batch.count);
                // Two entries of one offset: the data mover must hold the pre-header of the first.
                if (batch.count > 0 && batch.entries[batch.count - 1].offset == slot.offset) {
                    FSRSeekArchive& previous = batch.entries[batch.count - 1];
                    previous.flags |= SEEK_ARCHIVE_PRE_HDR_HOLD;
                    FSR_LOG(3, "Adding SEEK_ARCHIVE_PRE_HDR_HOLD flag. [%llu:%04llX:%s]",
                            static_cast<unsigned long long>(previous.offset),
                            static_cast<unsigned long long>(previous.flags), textOr(previous.path, ""));
                }
                if (batch.count < capacity) {
                    ++batch.count;
                    continue;
                }
                FSR_LOG(3, "Sending %u seek messages to MA", capacity);
                FSRSeekArchiveArray full;
                full.count = capacity;
                full.entries = batch.entries;
                const bool forwarded = OnMsgSeekToOffset(&full);
                // The batch is emptied whatever the result: a batch kept after a restart skip
                // would be counted and skipped again with the next entry.
                for (uint32_t k = 0; k < capacity; ++k) {
                    std::free(batch.entries[k].path);
                    batch.entries[k] = FSRSeekArchive();
                }
                batch.entries[0] = batch.entries[capacity];
                batch.entries[capacity] = FSRSeekArchive();
                batch.count = 1;
                if (!forwarded)
                    return false;
            }
            return true;
        }
    }

    std::unique_ptr<FSRSeekArchive[]> converted(new (std::nothrow) FSRSeekArchive[msg->count]);
    if (!converted) {
        FSR_LOG(-1, "Not enough memory available while processing the seek offset message (10).");
        if (jobClientReady && jobClient)
            jobClient->setPendingCause(FCL_ERR_NO_MEMORY);
        terminateOnFatalError();
        return false;
    }

    const bool validateOnly = factory && factory->getValidateOnlyOption();
    const bool cloud = unixCompanion && unixCompanion->IsCloudRestore();
    uint32_t kept = 0;
    for (uint32_t i = 0; i < msg->count; ++i) {
        EntryT& e = msg->entries[i];
        FSR_LOG(3, "Processing seek message (offset, flags, ver, path, linkname) [%llu:%04llX:%lu:%s:%s]",
                static_cast<unsigned long long>(e.offset), static_cast<unsigned long long>(e.flags),
                static_cast<unsigned long>(e.version), textOr(e.path, "unavailable"),
                textOr(e.linkName, "unavailable"));
        if (unixCompanion)
            unixCompanion->SetSkipAddtoRestoreStatus(false);

        if ((e.flags & (SEEK_ARCHIVE_HAS_EXTENTS | SEEK_ARCHIVE_EXTENT_ITEM)) && (validateOnly || cloud)) {
            const int reason = cloud ? FCL_ERR_FAILED : FCL_ERR_EXTENT_SKIPPED;
            if (cloud)
                FSR_LOG(0, "Files backed up as extents cannot be currently restored to cloud. skipping[%s]",
                        textOr(e.path, ""));
            if (e.flags & SEEK_ARCHIVE_HAS_EXTENTS) {
                UpdateStatistics(textOr(e.path, ""), reason, e.size, 0, nullptr);
            } else if (statistics) {
                // One extent of a container item: its result must not add a line to the
                // restore status of its own. The skip flag and the current-item sizes are
                // shared with the pipeline thread, so both change under the results lock.
                auto_lock hold = lockResults();
                unixCompanion->SetSkipAddtoRestoreStatus(true);
                UpdateStatistics(textOr(e.path, ""), reason, e.size, 0, nullptr, std::string("Extent"));
                unixCompanion->SetSkipAddtoRestoreStatus(false);
            }
            continue;
        }

        if (unixCompanion && !unixCompanion->m_bCacheDBRestore && e.path &&
            std::strlen(e.path) > sizeof kCacheDbMoniker - 1 &&
            strncasecmp(e.path, kCacheDbMoniker, sizeof kCacheDbMoniker - 1) == 0) {
            unixCompanion->m_bCacheDBRestore = true;
            FSR_LOG(0, "Found CACHEDB MONIKER in seek Path, this IS PARTIAL Cache DB Restore");
        }

        if (unixCompanion && unixCompanion->IsSyncRestore() && seekDecision && (e.flags & SEEK_ARCHIVE_DELETED_ITEM)) {
            seekDecision->ProcessDelete(e.path, e.flags);
            UpdateStatistics(withoutLeadingBackslash(e.path), static_cast<int>(seekDecision->GetSkipReason()), 0, 0,
                             nullptr);
            continue;
        }
        std::string photo;
        bool deep = false;
        if (unixCompanion && e.path && unixCompanion->IsIphotoSmartContent(e.path, photo, deep) && !deep) {
            UpdateStatistics(withoutLeadingBackslash(e.path), FCL_ERR_DELETE_ENTRY, 0, 0, nullptr);
            continue;
        }
        if (!MakeSeekOptimizationDecision(&e))
            continue;

        FSRSeekArchive& out = converted[kept++];
        out.offset = e.offset;
        out.word1 = e.word1;
        out.version = e.version;
        out.path = e.linkName;  // still the received message's text: sent before it is freed
        out.flags = e.flags;
    }

    if (kept == 0) {
        FSR_LOG(1, "Nothing needs to be restored, per the seek message.");
        return true;
    }
    FSR_LOG(5, "converted %d to FSR_MSG_SEEK_TO_OFFSET", static_cast<int>(kept));
    FSRSeekArchiveArray plain;
    plain.count = kept;
    plain.entries = converted.get();
    return OnMsgSeekToOffset(&plain);
}

namespace {

// The path a skipped item is recorded under: the destination the decision computed, else the
// source name.
std::string skippedItemName(SeekDecisionBase& decision, const char* path)
{
    std::string name;
    decision.GetRestoredPath(name);
    if (name.empty())
        name = withoutLeadingBackslash(path);
    return name;
}

}  // namespace

bool FclRestore::MakeSeekOptimizationDecision(FSRSeekArchive_10* entry)
{
    if (!seekDecision || !seekDecision->isSeekOptimizationAvailable() || (entry->flags & SEEK_ARCHIVE_EXTENT_ITEM))
        return true;
    perfCounters.StartPerfCounter(__func__, kCounterSeekDecision);
    const int restore = seekDecision->shouldFileBeRestored(entry->path, static_cast<unsigned long>(entry->mtime),
                                                           entry->flags, static_cast<unsigned long>(entry->version));
    perfCounters.StopPerfCounter(__func__, kCounterSeekDecision);
    if (restore)
        return true;
    UpdateStatistics(skippedItemName(*seekDecision, entry->path).c_str(),
                     static_cast<int>(seekDecision->GetSkipReason()), entry->size, 0, nullptr);
    return false;
}

bool FclRestore::MakeSeekOptimizationDecision(FSRSeekArchive_10_V2* entry)
{
    if (!seekDecision || !seekDecision->isSeekOptimizationAvailable() || (entry->flags & SEEK_ARCHIVE_EXTENT_ITEM))
        return true;
    FSR_LOG(5, "Using extra seek informations for seek optimization [%lu:%lu:%llu]",
            static_cast<unsigned long>(entry->ctime), static_cast<unsigned long>(entry->extra88),
            static_cast<unsigned long long>(entry->extra96));
    perfCounters.StartPerfCounter(__func__, kCounterSeekDecision);
    const int restore = seekDecision->shouldFileBeRestored(entry->path, static_cast<unsigned long>(entry->mtime),
                                                           entry->flags, static_cast<unsigned long>(entry->version),
                                                           static_cast<unsigned long>(entry->ctime));
    perfCounters.StopPerfCounter(__func__, kCounterSeekDecision);
    if (restore)
        return true;
    UpdateStatistics(skippedItemName(*seekDecision, entry->path).c_str(),
                     static_cast<int>(seekDecision->GetSkipReason()), entry->size, 0, nullptr);
    return false;
}

void FclRestore::deleteSeekDecision()
{
    delete seekDecision;
    seekDecision = nullptr;
}
