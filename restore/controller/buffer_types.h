// The pipeline buffer types the pipeline thread knows, one row each: its name, its handler, whether
// it belongs to an item's own data flow, whether the current item's queued writes settle before it,
// and the performance counters timed around its handler. The pipeline thread's dispatch
// (FclRestore::handleBuffer), the item workers (which buffers a pending job takes) and the
// write-behind (which buffers wait for queued data) all read this one table.
//
// The table is constant; the rows' handlers run on the pipeline thread only.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "platform/item_header.h"

class FclRestore;

// What the pipeline thread keeps from buffer to buffer: the current item's header, the pending
// pre-header of the next item, and the number the next item's counter set is named after.
struct FsPipelineItemState {
    FsPipelineItemState();  // header and pre-header zeroed
    void clearPreHeader();

    RZFileHeader header;
    FSRPreHeader preHeader;
    long itemCounter = 1;
};

struct FsBufferType {
    // The handler of one buffer: `buffer` is the whole buffer (its pipeline header first),
    // `length` its payload length.
    using Handler = void (*)(FclRestore& controller, FsPipelineItemState& item, void* buffer, size_t length);
    // Work of the type's own after its handler's counters have stopped.
    using After = void (*)(FclRestore& controller, FsPipelineItemState& item);

    static constexpr int kNoLog = INT_MIN;
    static constexpr int kNoCounter = -1;

    uint32_t type = 0;
    const char* name = "PL_UNKNOWN";
    // Level of the line "Received <name> buffer<logNote>" before the handler; kNoLog for none.
    int logLevel = kNoLog;
    const char* logNote = "";
    Handler handle = nullptr;  // none: the buffer is only given back
    After after = nullptr;
    // One of an item's own flow (or touching no item): a pending item-worker job takes it, and
    // jobs in flight need not be drained for it.
    bool itemFlow = false;
    // The current item's queued writes are settled before it: everything but the item's data and
    // holes, which the write-behind keeps in order itself.
    bool settleBefore = true;
    // Rows of the companion's counter table: one timed around the handler, and one timed with it
    // that also adds the payload length.
    int timeCounter = kNoCounter;
    int bytesCounter = kNoCounter;
};

// The row of `type`. A type without a row of its own gets one that has no handler: the buffer is
// given back, after the settle and the drain that every buffer outside an item's flow gets.
const FsBufferType& FsBufferTypeOf(uint32_t type);
