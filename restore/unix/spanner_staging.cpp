#include "restore/unix/spanner_staging.h"

#include <mutex>
#include <utility>

#include "restore/controller/not_available.h"

namespace {
std::mutex makerLock;
std::function<std::unique_ptr<GoogleCloudSpannerInstance>(uint64_t)> instanceMaker;
}  // namespace

std::unique_ptr<GoogleCloudSpannerInstance> FsrMakeSpannerInstance(uint64_t instanceId)
{
    std::lock_guard<std::mutex> guard(makerLock);
    if (instanceMaker)
        return instanceMaker(instanceId);
    FsrLogNotAvailable("The Google Cloud Spanner instance helper");
    return nullptr;
}

void FsrSetSpannerInstanceMaker(std::function<std::unique_ptr<GoogleCloudSpannerInstance>(uint64_t)> maker)
{
    std::lock_guard<std::mutex> guard(makerLock);
    instanceMaker = std::move(maker);
}
