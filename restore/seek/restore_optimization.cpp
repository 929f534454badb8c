// The controller's side of the seek decision: the object is made (or kept) each time an archive
// opens, on the message thread.
#include <sys/stat.h>

#include <new>

#include "platform/events.h"
#include "platform/log.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/statistics.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/seek/seek_decision.h"
#include "restore/unix/companion.h"

namespace {

constexpr char kNoMemoryWarning[] = "Warning: Restore optimization object could not be created. Memory low.";

}  // namespace

bool FclRestore::EnableRestoreOptimization()
{
    const bool validateOnly = factory && factory->getValidateOnlyOption();
    const bool contentIndexing = unixCompanion && unixCompanion->IsContentIndexingRestore();
    if (validateOnly || contentIndexing) {
        delete seekDecision;
        seekDecision = SeekDecisionFactoryObj::allocateObj(0);
        if (!seekDecision) {
            EvDebug::Debug(__func__,
                           "Warning: seek decision object could not be created because no memory is "
                           "available. Seek optimizations will not be enabled");
            return false;
        }
        EvDebug::Debug(__func__, "Seek optimization is disabled as this is a \"%s\" restore",
                       validateOnly ? "Validate Only" : "Content Indexing");
        return true;
    }

    if (seekDecision) {
        // A distributed restore reads each archive for other nodes: its decision starts afresh.
        if (!(unixCompanion && unixCompanion->isDistributedRestore()))
            return true;
        delete seekDecision;
        seekDecision = nullptr;
    }

    // Into a destination that does not exist yet every item is new: nothing to decide.
    const char* destDir = factory ? factory->getDestDir() : nullptr;
    if (factory && (factory->getOptions() & RESTORE_OPT_OUT_OF_PLACE) && destDir && *destDir &&
        !factory->getRestoreOnlyIfExistsOption()) {
        struct stat64 st;
        if (stat64(destDir, &st) < 0) {
            FSR_LOG(1,
                    "Restore optimization will not be available, since this is out of place restore and destination "
                    "path does not exist.");
            seekDecision = SeekDecisionFactoryObj::allocateObj(0);
            if (!seekDecision) {
                FSR_LOG(1, "%s", kNoMemoryWarning);
                return false;
            }
            if (statistics)
                statistics->switchMultiThreadModeOn();
            return true;
        }
    }

    seekDecision = SeekDecisionFactoryObj::allocateObj(factory, this);
    if (!seekDecision) {
        FSR_LOG(1, "%s", kNoMemoryWarning);
        return false;
    }
    // The sync mapper's last backup time would let modified destination files survive the delete
    // replay; without a mapper none is known.
    CTimeStamp* lastBackupTime = nullptr;
    const bool syncRestore = unixCompanion && unixCompanion->IsSyncRestore();
    if (!seekDecision->init(factory, this, event, syncRestore, lastBackupTime)) {
        FSR_LOG(1, "%s", kNoMemoryWarning);
        delete seekDecision;
        seekDecision = nullptr;
        return false;
    }
    if (seekDecision->isSeekOptimizationAvailable()) {
        FSR_LOG(1, "This job will optimize restore");
        // Skipped items are now recorded from the message thread beside the pipeline thread.
        if (statistics)
            statistics->switchMultiThreadModeOn();
        return true;
    }
    FSR_LOG(1, "Restore optimization not available based on job type and job options");
    return false;
}
