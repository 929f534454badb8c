// End of item: the held hard-link carrier that got no data is finished, the item's object is
// closed, a dependant path goes to FIR, the item's result is recorded, the Lanyx layer hears that
// a drive file is done, and the object is deleted.
//
// Pipeline thread only; the result lock is taken by the result recording. The item of an item
// worker is handed over here as a job (restore/controller/item_workers.h).
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/error_codes.h"
#include "platform/fileutil.h"
#include "platform/log.h"
#include "restore/controller/fclrestore.h"
#include "restore/factory/factory.h"
#include "restore/objects/link_beneath.h"
#include "restore/objects/restore_object.h"
#include "restore/unix/companion.h"

int FclRestore::OnBufferPlFsEof(void* /*buffer*/, RZFileHeader* header)
{
    if (!itemInStream) {
        // No item to end: nothing is recorded for it.
        FSR_LOG(1, "End of item outside an item: ignored");
        return 1;
    }
    finishContainerItem();  // an incomplete container fails before its close
    const bool delayOpenObject = bDelayOpenObject;
    const bool hlExchange = bHLExchange;
    bHLExchange = false;

    // The held carrier, when the data made it the current object: recorded after its close.
    FsRestoreObject* carrierWithData = nullptr;
    if (bDelayOpenObject) {
        if (hlRestoreObject != nullptr && hlRestoreObject != _ro) {
            // A carrier that no data reached: closed under its own name, removed when it was
            // restored only to give its names their data.
            const std::string carrier = hlRestoreObject->getTranslatedPathname();
            if (header != nullptr) {
                std::memset(header->h_filename, 0, sizeof header->h_filename);
                std::strncpy(header->h_filename, carrier.c_str(), sizeof header->h_filename - 1);
            }
            hlRestoreObject->closeObject();
            delete hlRestoreObject;
            hlRestoreObject = nullptr;
            const bool baseFile = hlCarrierBaseFile;
            hlCarrierEnded(factory ? static_cast<int>(factory->getErrCode()) : 0);
            if (baseFile) {
                FSR_LOG(4, "Unlinking %s", carrier.c_str());
                FsUnlinkBeneath(factory, carrier);
            }
        } else if (hlRestoreObject != nullptr) {
            carrierWithData = hlRestoreObject;
        } else {
            // No name became the carrier: every name has its result already.
            hlCarrierEnded(0);
        }
        bDelayOpenObject = false;
        hlRestoreObject = nullptr;
        bIgnoreOptHeaders = false;
    }

    storeCurrentItemSizes(currentItemSize, currentItemCompSize);

    if (pendingItemJob) {
        // The item is complete: its worker opens, writes and closes it and records its result.
        std::unique_ptr<FsItemJob> job = std::move(pendingItemJob);
        job->object = _ro;
        _ro = nullptr;
        job->size = currentItemSize;
        job->compSize = currentItemCompSize;
        // The slot goes to the job's record, as the record of an item here leaves it empty.
        storeCurrentItemSizes(0, 0);
        if (unixCompanion)
            unixCompanion->ResetLanyxObjects();
        // g_bStubWithNoData is false for every job (the workers read it): nothing to reset.
        itemWorkers->submit(std::move(job));
        checkItemWorkers();
        return 1;
    }

    // A directory restored beside jobs in flight: recorded after them, or here once they are.
    const bool deferrable = overlappedDirectory && _ro != nullptr && !delayOpenObject && !hlExchange;
    if (overlappedDirectory && !deferrable)
        drainItemWorkers();
    overlappedDirectory = false;

    openItemHeldForAclPassthrough();
    const int code = [this]() { return factory ? static_cast<int>(factory->getErrCode()) : 0; }();
    const char* headerName = header != nullptr ? header->h_filename : "";

    if (_ro == nullptr) {
        hlPrimaryEnded(false);
        // An item without an object (refused, not mapped, excluded) is recorded in its place
        // in the stream, after the jobs in flight.
        if (!delayOpenObject && !hlExchange && !deferItemRecord(headerName, static_cast<uint32_t>(code)))
            HandleRestoreFileUpdate(headerName, code, nullptr, std::string());
        return 1;
    }

    if (bOpenDelayed && !delayedOpenDone) {
        FSR_LOG(-1, "This is long path restore, but seems we did not get the actual path, skipping close.");
        // The item was never opened and its data were dropped: it is not restored.
        int neverOpened = code;
        if (neverOpened == 0 || neverOpened == static_cast<int>(NoResultErrCode) ||
            neverOpened == static_cast<int>(NoResultErrCode2))
            neverOpened = static_cast<int>(FCL_ERR_CREATE);
        if (factory)
            factory->setErrCode(static_cast<unsigned long>(static_cast<uint32_t>(neverOpened)));
        const std::string name = _ro->getTranslatedPathname();
        HandleRestoreFileUpdate(name.c_str(), neverOpened, _ro, std::string());
        delete _ro;
        _ro = nullptr;
        return 1;
    }

    _ro->closeObject();
    if (deferrable) {
        if (deferDirectoryRecord())
            return 1;
        drainItemWorkers();
    }

    if (char* dependant = _ro->getDependantPath()) {
        if (sendSrcPathToFIR(dependant))
            FSR_LOG(0, "Sending Path,%s, to FIR", dependant);
        else
            FSR_LOG(0, "Failed Sending Path,%s, to FIR", dependant);
    }

    std::string resultName = _ro->getTranslatedPathname();
    if (resultName.empty() && std::strcmp(headerName, "/") == 0)
        resultName.assign(1, '/');

    const int finalCode = factory ? static_cast<int>(factory->getErrCode()) : 0;
    hlPrimaryEnded(finalCode == 0);
    if (carrierWithData != nullptr && carrierWithData == _ro) {
        const bool baseFile = hlCarrierBaseFile;
        hlCarrierEnded(finalCode);
        if (baseFile) {
            FSR_LOG(4, "Unlinking %s", resultName.c_str());
            FsUnlinkBeneath(factory, resultName);
        }
    }
    if (!delayOpenObject && !hlExchange) {
        // Restores into a virtual machine go through the agentless plug-in, which this library
        // does not load; every item is recorded here.
        HandleRestoreFileUpdate(resultName.c_str(), finalCode, _ro, std::string());
    }

    if (unixCompanion) {
        if (finalCode == 0 || finalCode == static_cast<int>(FCL_ERR_NOT_OVERWRITTEN)) {
            CYvError err = unixCompanion->MarkLanyxDriveFileRestoreComplete(finalCode ==
                                                                            static_cast<int>(FCL_ERR_NOT_OVERWRITTEN));
            if (err.IsError())
                FSR_LOG(-1, "%s", err.AsString(2).c_str());
        }
        unixCompanion->ResetLanyxObjects();
    }

    delete _ro;
    _ro = nullptr;
    g_bStubWithNoData = false;
    return 1;
}
