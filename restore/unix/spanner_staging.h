// Google Cloud Spanner restores put their files in the instance's staging area, which the
// Spanner agent's helper names. This host has no such agent: the base makes no instance (and
// says so), so a Spanner job stops instead of restoring into its plain destination.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class GoogleCloudSpannerInstance {
public:
    virtual ~GoogleCloudSpannerInstance() = default;
    // 0 with `path` set to the instance's staging directory.
    virtual int getCloudStagingPath(std::string& path) = 0;
};

// The instance helper for `instanceId`; null when there is none. Tests put their own maker in
// place; an empty function restores the base one.
std::unique_ptr<GoogleCloudSpannerInstance> FsrMakeSpannerInstance(uint64_t instanceId);
void FsrSetSpannerInstanceMaker(std::function<std::unique_ptr<GoogleCloudSpannerInstance>(uint64_t)> maker);
