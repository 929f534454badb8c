// The snapshot client that reverts the volume snapshots a database backup took, in place of
// restoring the data. It belongs to the snapshot agent, which this host does not have: the base
// finds no snapshot (and says so), so a revert job stops as when its snapshots are gone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

struct SMVolSnapInfo {
    uint32_t jobId = 0;
    uint32_t archFileId = 0;
    uint32_t brolmId = 0;
    uint32_t copy = 0;
    uint32_t retrieveValidFlags = 0;
    void setBrolmId(uint32_t id) { brolmId = id; }
};

class WQSnapClientAPI {
public:
    virtual ~WQSnapClientAPI() = default;
    // True when the snapshots of `info` were found (and filled in).
    virtual bool getVolumeSnaps(SMVolSnapInfo& info);
    virtual bool revertVolumeSnaps(SMVolSnapInfo& info);
};

// Tests put their own client in place; an empty function restores the base one.
void FsrSetSnapClientMaker(std::function<std::unique_ptr<WQSnapClientAPI>()> maker);
std::unique_ptr<WQSnapClientAPI> FsrMakeSnapClient();
