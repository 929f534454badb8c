// The container item in progress on the pipeline thread: its extent table and how many bytes of
// each extent have been written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "restore/codec/extent_format.h"

struct FsContainerItem {
    uint64_t itemSerial = 0;  // the item header it belongs to (FclRestore::itemHeaderSerial)
    std::string container;    // the container's header path, the key of its record in the map
    FsrExtentTable table;
    std::vector<uint64_t> written;  // per extent, bytes written so far (at most its length)
};
