// The two initial-data messages: the job's description, kept by the controller for the whole job.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/log.h"
#include "restore/controller/app_types.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/factory/option_bits.h"
#include "restore/unix/companion.h"

namespace {

// The received texts belong to the connection; the controller keeps copies (freed with free()).
char* copyText(const char* text)
{
    // strdup() must not be given null, so a missing text stays null. Null also comes back when
    // memory runs out, so readers have to allow for it in any copied field.
    return text ? ::strdup(text) : nullptr;
}

// The host process of virtual-server restores; any leading part of its name counts.
constexpr const char kVsRestoreProcess[] = "vsvrst.exe";

}  // namespace

// initData must already exist; this fills it in and then sets up the companion from it. On false
// the fields copied so far stay filled, and the companion steps after the failing one haven't run.
bool FclRestore::OnMsgInitData(FSRInitData* msg)
{
    if (!initData || !msg)
        return false;

    initData->backupDomainNumber = msg->backupDomainNumber;
    initData->appNumber = msg->appNumber;
    initData->appType = msg->appType;
    initData->sequenceNumber = msg->sequenceNumber;
    initData->jobId = msg->jobId;
    initData->copyPrecedence = msg->copyPrecedence;
    initData->numItemsToRestore = msg->numItemsToRestore;
    initData->kept32 = msg->kept32;

    // A missing name stays null here, while the next two fields turn a missing text into an empty
    // one.
    initData->subclientName = copyText(msg->subclientName);
    initData->kept104 = copyText(msg->kept104 ? msg->kept104 : "");
    initData->kept112 = copyText(msg->kept112 ? msg->kept112 : "");
    initData->srcMachineName = copyText(msg->srcMachineName);
    initData->destMachineName = copyText(msg->destMachineName);
    // Copied only when sent: an absent text leaves the field as it was instead of setting it to
    // null.
    if (msg->optionTag)
        initData->optionTag = copyText(msg->optionTag);
    if (msg->optionValue)
        initData->optionValue = copyText(msg->optionValue);
    if (msg->reservedOptions)
        initData->reservedOptions = copyText(msg->reservedOptions);

    // Null names are replaced before logging, since passing null for %s is undefined.
    FSR_LOG(2, "isProxyClientDestination %d, destMach:[%s] destClientID:%lu appNumber:%lu:%lu",
            proxyClientDestination ? 1 : 0, initData->destMachineName ? initData->destMachineName : "NULL",
            static_cast<unsigned long>(destClientId), static_cast<unsigned long>(initData->backupDomainNumber),
            static_cast<unsigned long>(initData->appNumber));
    FSR_LOG(0, "SourceMachine:[%s], DestinationMachine[%s]",
            initData->srcMachineName ? initData->srcMachineName : "N/A",
            initData->destMachineName ? initData->destMachineName : "N/A");

    const uint64_t options = setParams ? setParams->restoreOptions : 0;
    // Needs the job id copied above. IsSyncRestore() is asked only once the path mapper call has
    // succeeded, and an index-cache restore skips both.
    if (!(options & RESTORE_OPT_INDEX_CACHE) && unixCompanion) {
        CYvError error = unixCompanion->CreateSyncPathMapper(initData->jobId);
        if (error.IsError()) {
            FSR_LOG(-1, "%s", error.AsString(2).c_str());
            // Sets the text the job reports for its failure; the log line above takes the other
            // form of the same error.
            setFailureReason(("Restore: " + error.AsString(1) + ".").c_str());
            return false;
        }
        if (unixCompanion->IsSyncRestore())
            FSR_LOG(0, "SYNC_RESTORE initialized.");
        else
            FSR_LOG(3, "This restore is not a SYNC_RESTORE");
    }
    // Whether the result is answered or not, the job goes on (as an ordinary restore when not).
    if (!(options & RESTORE_OPT_SYNTHETIC_FULL) && unixCompanion)
        (void)unixCompanion->CheckIfRefCopyRestore(initData);

    // Skipped when no reserved text has been received. A text that can't be parsed ends the job's
    // start, unlike the reference-copy check above, whose result is ignored.
    if (unixCompanion && initData->reservedOptions) {
        CYvError error = unixCompanion->ParseInitDataReservedString(initData->reservedOptions);
        if (error.IsError()) {
            FSR_LOG(-1, "%s", error.AsString(2).c_str());
            // Start-up gives no text of its own for this failure; the job's reason says what was wrong.
            setFailureReason(("Restore: Wrong parameters for the job. " + error.AsString(1) + ".").c_str());
            return false;
        }
        // Asked after the parse succeeded, so the answer can take the parsed options into account.
        if (unixCompanion->IsHadoopRestore())
            minHoleSize = -1;  // Hadoop data is written flat
    }

    if (unixCompanion) {
        // A glibc variable holding the program name without its directory, so the comparison below
        // is not affected by the install path.
        const char* name = program_invocation_short_name ? program_invocation_short_name : "";
        const size_t length = std::strlen(name);
        FSR_LOG(2, "process name [%s][%zu] - check [%s][%zu]", name, length, kVsRestoreProcess,
                std::strlen(kVsRestoreProcess));
        // sizeof counts the closing zero, so the limit is 11 and names of up to 10 characters
        // pass. Comparing only the name's own length lets "vsvrst" match as well as "vsvrst.exe",
        // while "vsvrst.exe2", with 11 characters, is refused. The flag is only ever set here, not
        // cleared.
        if (length < sizeof kVsRestoreProcess && std::strncmp(name, kVsRestoreProcess, length) == 0)
            unixCompanion->m_bVSRestoreFactory = true;
        FSR_LOG(2, "use vsvrstfactory [%s]", unixCompanion->m_bVSRestoreFactory ? "true" : "false");
    }
    return true;
}

// Keeps its own copy of the message's numbers and, for virtual-server jobs, carries the backup
// type over into the restore options. Returns false only for a null message or when memory runs
// out.
bool FclRestore::OnMsgInitDataVer2(FSRInitDataVer2* msg)
{
    if (!msg)
        return false;
    delete initDataVer2;  // a second message replaces the first
    // The nothrow form gives null instead of throwing, and the assignment overwrites the pointer
    // just deleted, so a failed allocation leaves null and not a dangling pointer.
    initDataVer2 = new (std::nothrow) FSRInitDataVer2();
    if (!initDataVer2)
        return false;

    initDataVer2->srcClientId = msg->srcClientId;
    initDataVer2->destClientId = msg->destClientId;
    initDataVer2->kept24 = msg->kept24;
    initDataVer2->backupType = msg->backupType;
    initDataVer2->restoreType = msg->restoreType;
    initDataVer2->snapshotRestore = msg->snapshotRestore;

    // The bit becomes visible only to code that reads restoreOptions after this message. setParams
    // has to exist by now, or the type is kept in initDataVer2 alone.
    if (getAppType() == kAppTypeVirtualServer && setParams) {
        switch (initDataVer2->backupType) {
        case 0:
            setParams->restoreOptions |= RESTORE_OPT_BKP_TYPE_0;
            break;
        case 1:
            setParams->restoreOptions |= RESTORE_OPT_BKP_TYPE_1;
            break;
        case 2:
            setParams->restoreOptions |= RESTORE_OPT_BKP_TYPE_2;
            break;
        // Any other type adds no bit and is not an error.
        default:
            break;
        }
    }

    // All three must hold: snapshotRestore 1, backupType 2 and restoreType 0 count as file level,
    // while the same with restoreType 1 does not. The outcome is only logged; no state depends on
    // it.
    if (initDataVer2->snapshotRestore != 0 && initDataVer2->backupType == 2 && initDataVer2->restoreType == 0) {
        FSR_LOG(0, "This is file level snap restore from disk backup.");
    } else {
        // The casts make the arguments match %lu whatever integer types the fields have.
        FSR_LOG(2,
                "This is not a file level snap restore from disk backup SnapRestore=[%lu] "
                "bkpType=[%lu] rstType=[%lu]",
                static_cast<unsigned long>(initDataVer2->snapshotRestore),
                static_cast<unsigned long>(initDataVer2->backupType),
                static_cast<unsigned long>(initDataVer2->restoreType));
    }
    return true;
}
