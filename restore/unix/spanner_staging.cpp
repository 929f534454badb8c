/*
 * Passes requests for an instance helper to a slot holding the maker that was set; with none set,
 * the lambda given here logs that the helper is not available and returns null.
 */
#include "restore/unix/spanner_staging.h"

#include <mutex>
#include <utility>

#include "restore/controller/not_available.h"

namespace {
FsrServiceSlot<GoogleCloudSpannerInstance, uint64_t> instanceSlot;
}  // namespace

std::unique_ptr<GoogleCloudSpannerInstance> FsrMakeSpannerInstance(uint64_t instanceId)
{
    return instanceSlot.make(
        [](uint64_t) -> std::unique_ptr<GoogleCloudSpannerInstance> {
            FsrLogNotAvailable("The Google Cloud Spanner instance helper");
            return nullptr;
        },
        instanceId);
}

void FsrSetSpannerInstanceMaker(std::function<std::unique_ptr<GoogleCloudSpannerInstance>(uint64_t)> maker)
{
    instanceSlot.set(std::move(maker));
}
