// Per-item results and progress: every item the restore finishes, skips or fails is recorded here
// once (status, statistics, results line, progress when due), and the progress records go to FIR.
//
// Threads: the pipeline thread (end of item, hard links, headers), the item workers (their jobs,
// in stream order) and the message thread (seek skips, delete replay, read-error replies, restore
// end) all record items. Everything that
// touches the statistics' current-item sizes or the results output holds the companion's results
// lock (recursive), so the two threads' items never borrow each other's sizes or lines.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <arpa/inet.h>

#include "platform/error_codes.h"
#include "platform/events.h"
#include "platform/jobcontrol.h"
#include "platform/journal.h"
#include "platform/log.h"
#include "platform/results.h"
#include "platform/shares.h"
#include "restore/controller/app_types.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/controller/statistics.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/objects/restore_object.h"
#include "restore/stream/results_table.h"
#include "restore/unix/companion.h"

namespace {

// The catalogue text of `code`, as the event layer gives it.
std::string catalogueText(EvEvent* event, uint32_t code)
{
    // With no event object the text comes straight from the catalogue lookup, so a results line
    // can still carry its reason.
    if (!event)
        return FsrCatalogueText(code);
    // Zero-filled, so the result is an empty string if the event layer writes nothing.
    char buffer[1024] = {};
    event->evPrintf(code, buffer, sizeof buffer, 0);
    return buffer;
}

// The item's own code beside its results line, for whoever reads the job's journal: the line
// gives only the status and the reason that many codes share.
void journalItemFailure(const std::string& path, int code, int status)
{
    // "0x", eight digits and the terminator take 11 bytes. The cast prints a negative int as its
    // 32-bit pattern.
    char hex[16];
    snprintf(hex, sizeof hex, "0x%08x", static_cast<uint32_t>(code));
    FsrJournal::Append({{"kind", "item-failed"}, {"path", path}, {"code", hex}, {"status", status}});
}

}  // namespace

// Maps an item code to the status number written on the results line, the reason whose text
// explains it, and the counter it moves. Code 0x1700008b, for example, gives status 3, itself as
// the reason, and Failed. The switch works on the unsigned value because the codes are 32-bit
// patterns carried in an int.
FsrItemResult FsrItemResultOf(int code)
{
    using C = FsrItemResult::Count;
    switch (static_cast<uint32_t>(code)) {
    case 0:
        return {5, 0, C::Succeeded};
    case FCL_ERR_FAILED:
        return {3, FCL_ERR_FAILED, C::Failed};
    case FCL_ERR_NOT_OVERWRITTEN:
        return {4, FCL_ERR_NOT_OVERWRITTEN, C::Skipped};
    case FCL_ERR_NOT_MAPPED:
        return {7, FCL_ERR_NOT_MAPPED, C::Skipped};
    case FCL_ERR_MAPPED_EXCLUDED:
        return {8, FCL_ERR_MAPPED_EXCLUDED, C::Skipped};
    case FCL_ERR_READ_FAILED:
        return {10, FCL_ERR_READ_FAILED, C::Failed};
    // Shares status and reason with FCL_ERR_ACL_SET, so the results line does not tell the two
    // apart; the journal entry keeps the item's own code.
    case FCL_ERR_ACL_UNSUPPORTED:
        return {12, FCL_ERR_ACL_SET, C::Failed};
    case FCL_ERR_ACL_SET:
        return {12, FCL_ERR_ACL_SET, C::Failed};
    case FCL_ERR_NOT_PRESENT:
        return {4, FCL_ERR_NOT_PRESENT, C::Skipped};
    // Counts as a success, yet its status is not 5, so the results line still shows a reason. The
    // same holds for the two delete codes below.
    case FCL_ERR_CONFLICT_DONE:
        return {14, FCL_ERR_CONFLICT_DONE, C::Succeeded};
    case FCL_ERR_STUB_NOT_RESTORABLE:
        return {3, FCL_ERR_STUB_NOT_RESTORABLE, C::Failed};
    case FCL_ERR_DELETE_ENTRY:
        return {17, FCL_ERR_DELETE_ENTRY, C::Succeeded};
    case FCL_ERR_DELETED:
        return {15, FCL_ERR_DELETED, C::Succeeded};
    case FCL_ERR_CLOUD_CONNECTION:
        return {3, FCL_ERR_CLOUD_CONNECTION, C::Failed};
    case FCL_ERR_DO_NOT_OVERWRITE:
        return {4, FCL_ERR_DO_NOT_OVERWRITE, C::Skipped};
    case FCL_ERR_EXTENT_SKIPPED:
        return {4, FCL_ERR_EXTENT_SKIPPED, C::Skipped};
    case FCL_ERR_ACL_PASSTHROUGH:
        return {4, FCL_ERR_ACL_PASSTHROUGH, C::Skipped};
    case FCL_ERR_NO_READ_PERMISSION:
        return {4, FCL_ERR_NO_READ_PERMISSION, C::Skipped};
    // Two codes that no part of this library sets, and so have no name here, keep their own reason.
    case 0x1700008b:
        return {3, 0x1700008b, C::Failed};
    case 0x170000b1:
        return {4, 0x170000b1, C::Skipped};
    default:
        break;
    }
    // Count::None makes HandleRestoreFileUpdate leave out the counters, the journal, the results
    // line and the progress check for this item.
    if (static_cast<uint32_t>(code) == NoResultErrCode || static_cast<uint32_t>(code) == NoResultErrCode2)
        return {0, 0, C::None};
    // Every listed failure without its own reason, and any unlisted code, is the generic failure.
    return {3, FCL_ERR_FAILED, C::Failed};
}

int FclRestore::HandleRestoreFileUpdate(const char* name, int code, FsRestoreObject* object, const std::string& text)
{
    // The empty report name is logged as "N/A"; it has no other effect on the record.
    return HandleRestoreFileUpdate(name, code, std::string(), object, text);
}

// Records one item in a fixed order: settle the path and type, map the code to a result, move the
// counter, journal a failure, write the results line, then send progress if it is due. The return
// value is 1 on every path, so a caller cannot learn from it that the line was not saved.
int FclRestore::HandleRestoreFileUpdate(const char* name, int code, const std::string& reportName,
                                        FsRestoreObject* object, const std::string& text)
{
    // Leaves before the lock is taken: such a restore gets no counter, results line or journal
    // entry from here.
    if (unixCompanion && unixCompanion->IsDistributedTimestampRestore())
        return 1;
    // Held to the end of the method. UpdateStatistics already holds it when it calls here, and
    // updateRestoreProgress takes it again below, so this relies on the lock being recursive.
    auto_lock hold = lockResults();

    std::string path = name ? name : "";
    std::string itemType = text;
    const bool onMessageThread =
        processMsgsThread && processMsgsThread->getThreadID() == WqThread::getCurrentThreadID();
    // The type is asked of the object only when the caller gave none and this is not the message
    // thread. The leading space matters because the type is appended directly to the path.
    if (itemType.empty() && !onMessageThread && object && isUnixFileSystemAppType(getAppType()))
        itemType = " " + object->GetRestoredItemType();

    // Done before anything is recorded, so the restart note, the journal and the results line all
    // use the same untranslated path. If the translation fails, the path is kept as it came.
    if (unixCompanion && (unixCompanion->ShouldAutoMountShare() || unixCompanion->ShouldAutoMountDestShare())) {
        FileShareAutoMountManager* manager = unixCompanion->GetAutoMountManager();
        if (!manager) {
            FSR_LOG(-1, "ERROR: Failed to get AutoMountManager, restore.out filenames may not be correct");
        } else {
            std::string out;
            CYvError err = manager->unTranslatePath(out, path);
            if (!err.IsError()) {
                FSR_LOG(7, "unTranslated [%s] to [%s]", path.c_str(), out.c_str());
                path = out;
            } else {
                FSR_LOG(7, "could not untranslate [%s], so must already be untranslated", path.c_str());
            }
        }
    }

    FsrItemResult result = FsrItemResultOf(code);
    // A successful item whose type contains "STUB" is left unrecorded when data was asked for
    // instead of stubs, unless g_bStubWithNoData is set, as the pre-header handler does for a stub
    // without data.
    if (code == 0 && itemType.find("STUB") != std::string::npos && factory && factory->getRestoreDataNotStubOption() &&
        !g_bStubWithNoData)
        result = {0, 0, FsrItemResult::Count::None};

    // Governs the counters and the restart note alone; an item that is not accounted still gets
    // its journal entry and results line. A skipped extent is counted whatever
    // shouldFileBeAccounted says.
    const bool accounted =
        statistics && (shouldFileBeAccounted() || static_cast<uint32_t>(code) == FCL_ERR_EXTENT_SKIPPED);
    if (result.count != FsrItemResult::Count::None) {
        if (accounted) {
            switch (result.count) {
            case FsrItemResult::Count::Succeeded:
                statistics->fileSucceeded();
                break;
            case FsrItemResult::Count::Skipped:
                statistics->fileSkipped();
                break;
            case FsrItemResult::Count::Failed:
                statistics->fileFailed();
                break;
            case FsrItemResult::Count::None:
                break;
            }
            // Items recorded by the message thread leave the restart note untouched.
            if (!onMessageThread)
                noteItemForRestart(path.c_str());
        }
        if (result.count == FsrItemResult::Count::Failed)
            journalItemFailure(path, code, result.status);
        // Tests the code and not the counter, so results that merely count as succeeded, such as
        // FCL_ERR_DELETED, do not trigger this.
        if (code == 0)
            CreateSkipPreventOverwriteOnRestartFile();
        // Status 12 comes from both ACL codes, so a failure to set an ACL raises this flag as
        // well.
        if (result.status == 12)
            aclUnsupportedSeen = true;
        if (static_cast<uint32_t>(code) == FCL_ERR_STUB_NOT_RESTORABLE)
            stubsNotRestoredSeen = true;

        FSR_LOG(3, "Restore %s(%s), ToBeCounted=%d, StubWithNoData=%d, ErrCode=%d, reason='%s', restorestatus=%d",
                path.c_str(), itemType.c_str(), accounted ? 1 : 0, g_bStubWithNoData ? 1 : 0, code,
                reportName.empty() ? "N/A" : reportName.c_str(), result.status);

        // If restoreOutTranslate leaves "/a/b" as it is and the type is " DATA", the line is "/a/b
        // DATA ". Any status but 5 then appends the label and reason text in brackets.
        std::string line = restoreOutTranslate(path.c_str()) + itemType + " ";
        if (result.status != 5)
            line += " [ " + catalogueText(event, FCL_ERR_REASON_LABEL) + "  " + catalogueText(event, result.reason) +
                    "  ] ";

        const uint64_t options = factory ? factory->getOptions() : 0;
        if ((options & RESTORE_OPT_RECORD_RESULTS) && resultsStore) {
            // Suppresses the line alone; the counters and flags above have already been updated.
            if (IsSkipAddtoRestoreStatus()) {
                FSR_LOG(7, "Skip adding restore status to restore.out for the item [%s]", path.c_str());
            } else if (rawResultsMode) {
                if (rawResultsFile)
                    std::fprintf(rawResultsFile, "%s %d\n", line.c_str(), result.status);
            } else if (resultsStore->setRestoreStatusOnObject(line, result.status, false)) {
                // A true return from setRestoreStatusOnObject means failure. It is logged and the
                // item stays counted.
                FSR_LOG(0, "Failed to save the restore result");
            }
        }
        // Comes after the counters have moved, so a report sent now includes this item.
        if ((options & RESTORE_OPT_RECORD_RESULTS) && statistics && statistics->timeToUpdateByTime())
            updateRestoreProgress(0);
    }

    // The skip request lasts for one recorded item. A result of Count::None does not use it up, so
    // it still applies to the next item that has a result.
    if (IsSkipAddtoRestoreStatus() && result.count != FsrItemResult::Count::None)
        SetSkipAddtoRestoreStatus(false);
    return 1;
}

// Puts the item's sizes in the statistics' current-item slot and then records the item. If the
// pipeline's item stands at 5000 bytes and the message thread records a skipped one of 200, the
// slot goes 5000, 200, 5000.
void FclRestore::UpdateStatistics(const char* name, int code, uint64_t size, uint64_t compressedSize,
                                  FsRestoreObject* object, const std::string& itemType)
{
    auto_lock hold = lockResults();
    // The message thread records skipped items while the pipeline thread may be in the middle of
    // one: the slot of the current item is the pipeline's, so it is lent for this record only.
    const bool onMessageThread =
        processMsgsThread && processMsgsThread->getThreadID() == WqThread::getCurrentThreadID();
    uint64_t keptSize = 0;
    uint64_t keptCompSize = 0;
    if (statistics) {
        keptSize = statistics->getCurrFileSize();
        keptCompSize = statistics->getCurrFileCompSize();
        statistics->setCurrFileSize(size);
        statistics->setCurrFileCompSize(compressedSize);
    }
    HandleRestoreFileUpdate(name, code, object, itemType);
    // On other threads the new sizes stay in the slot, because there the slot belongs to the item
    // being recorded.
    if (statistics && onMessageThread) {
        statistics->setCurrFileSize(keptSize);
        statistics->setCurrFileCompSize(keptCompSize);
    }
}

// PopulateRestoreProgress_5_9 adds these sizes to the totals of finished items, so reports can
// advance while an item is still running. Both are set under one lock so that no report mixes the
// sizes of two items.
void FclRestore::storeCurrentItemSizes(uint64_t size, uint64_t compressedSize)
{
    if (!statistics)
        return;
    auto_lock hold = lockResults();
    statistics->setCurrFileCompSize(compressedSize);
    statistics->setCurrFileSize(size);
}

// Sends up to two messages, the current item and then the totals, and refreshes the percentage
// last. A failure of the totals is logged and does not stop that refresh.
int FclRestore::updateRestoreProgress(int kind)
{
    // The pipeline thread, the message thread and the item workers all report: one at a time,
    // and the current-item record is not read while the pipeline thread changes it.
    auto_lock hold = lockResults();
    if (restoreItem) {
        // A copy, so that the name can be replaced for the message without touching the shared
        // record.
        FSRRestoreItem item = *restoreItem;
        // Declared outside the inner block because item.name points into it until the message has
        // been sent.
        std::unique_ptr<char[]> distributedName;
        if (isDistributedRestore()) {
            distributedName.reset(new (std::nothrow) char[1024]);
            if (distributedName) {
                const uint64_t id = (archive && archiveOpen) ? archive->GetResourceConsumerId() : 0;
                // Consumer 42 restoring "/a/b" is reported as "42|/a/b". The id is 0 while no
                // archive is open, and a long name is cut to fit 1024 bytes.
                std::snprintf(distributedName.get(), 1024, "%llu|%s", static_cast<unsigned long long>(id),
                              restoreItem->name ? restoreItem->name : "");
                item.name = distributedName.get();
            } else {
                // The item is then still reported, under its plain name without the id.
                FSR_LOG(0, "Failed to allocate memory. Unable to update the current restore item [%s].",
                        restoreItem->name ? restoreItem->name : "");
            }
        }
        wqsDatabuf body(&item, sizeof item);
        (void)sendMsgToFIR(FSR_MSG_PROGRESS_REPORT, &body);
    }
    CYvError err = SendRestoreProgress(kind);
    if (err.IsError())
        FSR_LOG(-1, "SendRestoreProgress failed with error [%s]", err.AsString(2).c_str());
    if (factory && !(factory->getOptions() & RESTORE_OPT_NO_PERCENT_PROGRESS) && statistics)
        statistics->updatePercentDone();
    return 1;
}

// The one place that chooses the report layout for updateRestoreProgress.
CYvError FclRestore::SendRestoreProgress(int kind)
{
    return SendRestoreProgress_5_9(kind);
}

// Success means that the report was filled in; the result of the send is discarded.
CYvError FclRestore::SendRestoreProgress_5_9(int kind)
{
    FSRProgressReport_5_9 report;
    CYvError err = PopulateRestoreProgress_5_9(kind, report);
    if (err.IsError())
        return err.Push(FX_LOCATION);
    wqsDatabuf body(&report, sizeof report);
    (void)sendMsgToFIR(FSR_MSG_PROGRESS_REPORT_5_9, &body);
    return CYvError::Success();
}

// Same course as the 5_9 variant, with the larger record and its own message type.
CYvError FclRestore::SendRestoreProgress_11_14(int kind)
{
    FSRProgressReport_11_14 report;
    CYvError err = PopulateRestoreProgress_11_14(kind, report);
    if (err.IsError())
        return err.Push(FX_LOCATION);
    wqsDatabuf body(&report, sizeof report);
    (void)sendMsgToFIR(FSR_MSG_PROGRESS_REPORT_11_14, &body);
    return CYvError::Success();
}

// Filling a report has side effects: it uses up the first-report flag and, in a block-level live
// restore, moves the job's progress. Call it only for a report that will be sent.
CYvError FclRestore::PopulateRestoreProgress_5_9(int kind, FSRProgressReport_5_9& report)
{
    if (initData) {
        report.sequenceNumber = initData->sequenceNumber;
        report.jobId = initData->jobId;
        report.subclientName = initData->subclientName;
    }
    // Replaces the sequence number taken from initData with the resource consumer id, or with 0
    // while no archive is open.
    if (isDistributedRestore())
        report.sequenceNumber = (archive && archiveOpen) ? archive->GetResourceConsumerId() : 0;

    {
        // The first report of the job carries the number of files to restore; the flag is
        // tested and set under the results lock, as both threads send progress.
        auto_lock hold = lockResults();
        if (!firstProgressSent) {
            if (unixCompanion && unixCompanion->m_bVSRestoreFactory && getAppType() == kAppTypeVirtualServer)
                report.numItemsToRestore = statistics ? statistics->getNumFilesToRestore() : 0;
            else
                report.numItemsToRestore = initData ? initData->numItemsToRestore : 0;
            // Set when the report is filled, not when it is delivered.
            firstProgressSent = 1;
        } else {
            report.numItemsToRestore = 0;
        }
    }

    // Overrides the item count chosen above, even in the first report. Kind 0 adds 20 to the job's
    // progress and sends 0 items. Any other kind sets progress to 100 and sends the items handled:
    // 7 succeeded, 2 skipped and 1 failed give 10.
    if (unixCompanion && unixCompanion->IsFsBlockLevelLiveRestore()) {
        if (kind == 0) {
            if (!jobClient || !jobClient->addJobProgress(20))
                FSR_LOG(-1, "Block Level Live Restore: approximating job progress failed");
            else
                FSR_LOG(2, "Block Level Live Restore: approximated JM progress more by [%d]", 20);
            report.numItemsToRestore = 0;
        } else {
            report.numItemsToRestore = statistics
                                           ? statistics->getNumFilesSucceeded() + statistics->getNumFilesSkipped() +
                                                 statistics->getNumFilesFailed()
                                           : 0;
            if (jobClient)
                jobClient->updateJobProgress(100);
        }
    }

    if (statistics) {
        report.succeeded = statistics->getNumFilesSucceeded();
        report.skipped = statistics->getNumFilesSkipped();
        report.failed = statistics->getNumFilesFailed();
        // Finished bytes plus those of the current item: 1000 finished and 300 under way are
        // reported as 1300.
        report.compressedBytes = statistics->getNumCompBytesSucceeded() + statistics->getCurrFileCompSize();
        report.bytes = statistics->getNumBytesSucceeded() + statistics->getCurrFileSize();
    }
    report.reportKind = kind;
    return CYvError::Success();
}

// Wraps a complete 5_9 report, so the side effects of filling that one apply here too.
CYvError FclRestore::PopulateRestoreProgress_11_14(int kind, FSRProgressReport_11_14& report)
{
    CYvError err = PopulateRestoreProgress_5_9(kind, report.report);
    if (err.IsError())
        return err.Push(FX_LOCATION);
    report.objectsProcessed = statistics ? statistics->getObjectsProcessed() : 0;
    // Unlike the count inside the nested report, this total is sent every time and not just in the
    // first report.
    report.numItemsToRestore = statistics ? statistics->getNumFilesToRestore() : 0;
    report.zero96[0] = report.zero96[1] = report.zero96[2] = 0;
    return CYvError::Success();
}

// Returns 1 when the message was sent and 0 otherwise. A null path is sent as an empty string.
int FclRestore::sendSrcPathToFIR(const char* path)
{
    FSRSrcPath record;
    record.index = 0;
    record.stripLevel = 0;
    // The record's field is a non-const pointer, hence the cast; the path is not copied here, so
    // it must stay valid during the send.
    record.path = const_cast<char*>(path ? path : "");
    wqsDatabuf body(&record, sizeof record);
    return sendMsgToFIR(FSR_MSG_SRC_PATH, &body) ? 1 : 0;
}

// Converts a report in place between network and host order. On a little-endian host a second call
// would swap the values back, so convert each report once.
void FclRestore::convertErrReportByteOrder(FSRErrorReport* report)
{
    if (!report)
        return;
    // Treats the record as 8-byte words, so it must span at least ten of them. The indexes follow
    // the payload words used in OnBufferPlFsReadErr, and a change to the record's layout must be
    // carried over here.
    auto* words = reinterpret_cast<uint64_t*>(report);
    // These words hold 32-bit values, and only their first four bytes are swapped. Bytes 00 00 00
    // 05 become the number 5 on a little-endian host, and the other four bytes stay as they were.
    for (int i : {0, 1, 4, 5, 6, 9}) {
        uint32_t value;
        std::memcpy(&value, &words[i], sizeof value);
        value = ntohl(value);
        std::memcpy(&words[i], &value, sizeof value);
    }
    // The offset is the one field converted at its full 64 bits.
    words[7] = be64toh(words[7]);
}
