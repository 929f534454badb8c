/*
 * Gives a Solr restore its index object, made by a replaceable library and kept by the companion.
 * InitializeSolrRestore asks the slot for a library, has it make a cloud or a single-node index,
 * prepares the cloud one and then stores the result in the companion. The library's own base
 * methods log that Solr is unavailable and return null or an error, which ends the set-up with a
 * failure.
 */
#include "restore/unix/solr_index.h"

#include <mutex>
#include <utility>

#include "platform/log.h"
#include "platform/results.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/controller/not_available.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/unix/companion.h"

namespace {
FsrServiceSlot<FsrSolrLibrary> librarySlot;

CYvError notAvailable()
{
    FsrLogNotAvailable("The Solr index library");
    return FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32FunctionFailed,
                                   "The Solr index library is not available");
}
}  // namespace

std::shared_ptr<CSolrCloudApi> FsrSolrLibrary::MakeCloudApi(uint64_t, WQJobCtrlClient*)
{
    // Called for its log line only. The error is dropped because the null pointer already tells
    // the caller.
    notAvailable();
    return nullptr;
}

std::shared_ptr<CSolrIndexApi> FsrSolrLibrary::MakeIndexApi(uint64_t, WQJobCtrlClient*)
{
    notAvailable();
    return nullptr;
}

CYvError FsrSolrLibrary::ParseCloudDummyFilePath(const std::string&, int&, bool&)
{
    return notAvailable();
}

CYvError FsrSolrLibrary::ParseDummyFilePath(const std::string&, int&, bool&)
{
    return notAvailable();
}

void FsrSetSolrLibraryMaker(std::function<std::unique_ptr<FsrSolrLibrary>()> maker)
{
    librarySlot.set(std::move(maker));
}

std::unique_ptr<FsrSolrLibrary> FsrMakeSolrLibrary()
{
    // The lambda supplies the base library for when no other maker is set.
    return librarySlot.make([] { return std::make_unique<FsrSolrLibrary>(); });
}

// May be called repeatedly: once the companion holds an index, later calls return at once. A job
// without a companion, or one that is not a Solr restore, succeeds with no index set.
CYvError FclRestore::InitializeSolrRestore()
{
    if (!unixCompanion)
        return CYvError::Success();
    if (unixCompanion->GetSolrIndexDB())
        return CYvError::Success();
    // The library lives only until this method returns, while the index object stays with the
    // companion, so that object must not depend on the library.
    std::unique_ptr<FsrSolrLibrary> library = FsrMakeSolrLibrary();

    if (unixCompanion->IsSolrCloudRestore()) {
        const uint64_t clientId = unixCompanion->GetSolrCloudClientID();
        FSR_LOG(1, "Solr DB clientID = [%lu]", static_cast<unsigned long>(clientId));
        std::shared_ptr<CSolrCloudApi> cloud = library->MakeCloudApi(clientId, jobCtrlClient);
        if (!cloud)
            return FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32OutOfMemory,
                                           "Failed to create Solr cloud DB object");
        // A missing machine name is passed on as an empty string, never as a null pointer.
        cloud->SetNodeHostName(initData && initData->destMachineName ? initData->destMachineName : "");
        const std::string resultsDir = resultsStore ? resultsStore->getDirectory() : std::string();
        if (!resultsDir.empty()) {
            // The factory's options take precedence, and the set parameters count only when there
            // is no factory. With neither, the restore is treated as in place and the collections
            // are read.
            const bool outOfPlace = factory
                                        ? (factory->getOptions() & RESTORE_OPT_OUT_OF_PLACE) != 0
                                        : (setParams && (setParams->restoreOptions & RESTORE_OPT_OUT_OF_PLACE) != 0);
            if (!outOfPlace) {
                CYvError err = cloud->PopulateCollectionsInfo(resultsDir);
                if (err.IsError())
                    return err.Push(FX_LOCATION, "Failed to populate collections info, error=%s",
                                    err.AsString(2).c_str());
            } else {
                FSR_LOG(0, "Not populating collections info because it is an out of place restore.");
            }
        }
        // Stored only after the collections were read, so a failure there leaves the companion
        // without an index and a later call starts afresh.
        unixCompanion->SetSolrIndexDB(std::move(cloud));
        return CYvError::Success();
    }
    // Reached only when the job is not a cloud restore. This index takes the destination client's
    // id and needs no preparation before it is stored.
    if (unixCompanion->IsSolrDBRestore()) {
        const uint64_t clientId = getDestClientId();
        FSR_LOG(1, "Solr DB clientID = [%lu]", static_cast<unsigned long>(clientId));
        std::shared_ptr<CSolrIndexApi> index = library->MakeIndexApi(clientId, jobCtrlClient);
        if (!index)
            return FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32OutOfMemory,
                                           "Failed to create solrDB object");
        unixCompanion->SetSolrIndexDB(std::move(index));
    }
    return CYvError::Success();
}
