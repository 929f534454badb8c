// The table of pipeline buffer types (see buffer_types.h).
#include "restore/controller/buffer_types.h"
#include "restore/controller/perf_counter_ids.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/log.h"
#include "platform/pipeline_wire.h"
#include "restore/controller/fclrestore.h"

namespace {

// Handlers by signature: each row keeps its handler's own.
template <int (FclRestore::*handler)(void*, int)>
void withSize(FclRestore& controller, FsPipelineItemState&, void* buffer, size_t length)
{
    (controller.*handler)(buffer, static_cast<int>(length));
}

// For handlers that need no length from the caller. The handler is a template argument, so each
// row gets a plain function pointer and the table can stay constexpr. The handler's int result is
// dropped, as in the other adapters.
template <int (FclRestore::*handler)(void*)>
void bufferOnly(FclRestore& controller, FsPipelineItemState&, void* buffer, size_t)
{
    (controller.*handler)(buffer);
}

// Hands over the header that the item's PL_FS_HDR buffer filled in, so the end-of-item handlers
// know which item they finish.
template <int (FclRestore::*handler)(void*, RZFileHeader*)>
void withHeader(FclRestore& controller, FsPipelineItemState& item, void* buffer, size_t)
{
    (controller.*handler)(buffer, &item.header);
}

// For buffers whose arrival is the whole message, such as the water marks and the archive close.
template <void (FclRestore::*handler)()>
void noBuffer(FclRestore& controller, FsPipelineItemState&, void*, size_t)
{
    (controller.*handler)();
}

// Starts an item: the header is kept in the shared state for the buffers that follow, and the
// pre-header received earlier is passed along with it.
void itemHeader(FclRestore& controller, FsPipelineItemState& item, void* buffer, size_t)
{
    controller.OnBufferPlFsHdr(buffer, &item.header, &item.preHeader);
}

// The counters of an item are a set of their own, named after the item.
void nameItemCounterSet(FclRestore& controller, FsPipelineItemState& item)
{
    char setName[128];
    // The number is used and then raised, so the first item is named "ITERRATION 1 in finalize "
    // plus its file name and the next one gets 2.
    std::snprintf(setName, sizeof setName, "ITERRATION %ld in finalize ", item.itemCounter++);
    std::string name(setName);
    // The name field may be filled to its last byte without a terminator, so the length is bounded
    // by the size of the field.
    name.append(item.header.h_filename, strnlen(item.header.h_filename, sizeof item.header.h_filename));
    controller.perfCounters.ResetPerfCounters(__func__, name.c_str(), static_cast<int64_t>(item.header.h_size));
}

// A pre-header belongs to the one item after it.
void endOfItem(FclRestore& controller, FsPipelineItemState& item)
{
    // Runs as the row's after step, so the end-of-file and bad-file handlers still see the item as
    // in stream and its pre-header intact.
    controller.itemInStream = false;
    item.clearPreHeader();
}

void preHeader(FclRestore& controller, FsPipelineItemState& item, void* buffer, size_t)
{
    // Cleared first, so nothing of an earlier pre-header shows through where the new one leaves a
    // field unset. The processing below needs the values that OnBufferPlFsPreHdr stores, so the
    // two calls cannot be swapped.
    item.clearPreHeader();
    controller.OnBufferPlFsPreHdr(buffer, &item.preHeader);
    controller.ProcessPlFsPreHdr(&item.preHeader, &item.header);
}

void restoreHeadName(FclRestore&, FsPipelineItemState&, void* buffer, size_t length)
{
    // The payload is a text of the peer's: bounded by its length, not by a terminator.
    const char* text = static_cast<const char*>(buffer) + FSR_PIPELINE_HEADER_SIZE;
    // With a length of 5, the bytes "ma01" and a terminator give "ma01", while five bytes without
    // a terminator give all five.
    std::string name(text, strnlen(text, length));
    FSR_LOG(0, "Restore Head Name = %s", name.c_str());
}

// The row's type and its name, spelt once.
#define FS_BUFFER_TYPE(t) .type = (t), .name = #t

// A field left out of a row takes the default from FsBufferType: no log line, no counters, not
// part of the item flow, and queued writes settled first. PL_DM_SI_LINK, for example, relies on
// all of these. Only PL_DATA and PL_HOLE turn settleBefore off; a new row that does the same must
// leave its ordering to the write-behind. Designators have to follow the order in which the struct
// declares its fields.
constexpr FsBufferType kTypes[] = {
    {FS_BUFFER_TYPE(PL_DATA), .logLevel = 5, .handle = withSize<&FclRestore::OnBufferPlData>, .itemFlow = true,
     .settleBefore = false, .timeCounter = kCounterRecvData, .bytesCounter = kCounterDiskWrite},
    {FS_BUFFER_TYPE(PL_FS_HDR), .logLevel = 5, .handle = itemHeader, .after = nameItemCounterSet,
     .timeCounter = kCounterOpenFile},
    {FS_BUFFER_TYPE(PL_FS_OPT_HDR), .logLevel = 5, .handle = withSize<&FclRestore::OnBufferPlFsOptHdr>,
     .timeCounter = kCounterWriteOptHeader},
    {FS_BUFFER_TYPE(PL_FS_EOF), .logLevel = 5, .handle = withHeader<&FclRestore::OnBufferPlFsEof>, .after = endOfItem,
     .itemFlow = true, .timeCounter = kCounterRecvEof},
    {FS_BUFFER_TYPE(PL_FS_CLOSE_AFILE), .logLevel = 2, .logNote = ". Exiting thread...",
     .handle = noBuffer<&FclRestore::terminateReadPipelineThread>, .timeCounter = kCounterCloseAFile},
    {FS_BUFFER_TYPE(PL_FS_BAD_FILE), .logLevel = 5, .handle = withHeader<&FclRestore::OnBufferPlFsBadEof>,
     .after = endOfItem},
    {FS_BUFFER_TYPE(PL_FS_READ_ERR), .logLevel = 0, .handle = bufferOnly<&FclRestore::OnBufferPlFsReadErr>},
    {FS_BUFFER_TYPE(PL_FS_PREHDR), .logLevel = 5, .handle = preHeader},
    {FS_BUFFER_TYPE(PL_DM_SI_LINK), .handle = withSize<&FclRestore::OnBufferPlDmSiLink>},
    {FS_BUFFER_TYPE(PL_RESTORE_HEAD_NAME), .handle = restoreHeadName, .itemFlow = true},
    {FS_BUFFER_TYPE(PL_FS_HI_WATER_MARK), .logLevel = 0, .handle = noBuffer<&FclRestore::OnBufferPlFsHiWaterMark>,
     .itemFlow = true, .timeCounter = kCounterHiWater},
    {FS_BUFFER_TYPE(PL_FS_LO_WATER_MARK), .logLevel = 0, .handle = noBuffer<&FclRestore::OnBufferPlFsLoWaterMark>,
     .itemFlow = true, .timeCounter = kCounterLoWater},
    {FS_BUFFER_TYPE(PL_FS_EXTENTS), .logLevel = 5, .handle = withSize<&FclRestore::OnBufferPlFsExtents>},
    {FS_BUFFER_TYPE(PL_FS_OPT_HDR2), .logLevel = 5, .handle = withSize<&FclRestore::OnBufferPlFsOptHdr2>},
    {FS_BUFFER_TYPE(PL_FS_EXTENT_DATA), .logLevel = 5, .handle = withSize<&FclRestore::OnBufferPlFsExtentData>,
     .timeCounter = kCounterRecvData, .bytesCounter = kCounterDiskWrite},
    {FS_BUFFER_TYPE(PL_SDM_PARAMERTERS), .handle = withSize<&FclRestore::OnBufferPlSdmParameters>},
    {FS_BUFFER_TYPE(PL_SDM_PADDING), .handle = withSize<&FclRestore::OnBufferPlSdmPadding>},
    {FS_BUFFER_TYPE(PL_FS_INDEX_HDR), .logLevel = 5, .handle = withSize<&FclRestore::OnBufferPlFsIndexHdr>},
    {FS_BUFFER_TYPE(PL_VS_DISK_INFO), .logLevel = 5, .handle = withSize<&FclRestore::OnBufferPlVSDiskInfo>},
    {FS_BUFFER_TYPE(PL_VS_VOL_HEADER_INFO), .logLevel = 5, .handle = withSize<&FclRestore::OnBufferPlVSVolHeaderInfo>},
    {FS_BUFFER_TYPE(PL_VS_VOL_HEADER_METADATA), .logLevel = 5,
     .handle = withSize<&FclRestore::OnBufferPlVSVolHeaderMetadata>},
    {FS_BUFFER_TYPE(PL_VS_VOL_HEADER_METADATA_EOF), .logLevel = 5,
     .handle = withSize<&FclRestore::OnBufferPlVSVolHeaderMetadataEof>},
    {FS_BUFFER_TYPE(PL_AFILE_OPENED), .handle = bufferOnly<&FclRestore::OnBufferAFileOpened>},
    {FS_BUFFER_TYPE(PL_FS_OPT_HDR3), .logLevel = 5, .handle = withSize<&FclRestore::OnBufferPlFsOptHdr3>},
    {FS_BUFFER_TYPE(PL_HOLE), .logLevel = 5, .handle = bufferOnly<&FclRestore::OnBufferPlHole>, .settleBefore = false},
    {FS_BUFFER_TYPE(PL_FS_OPT_HDR4), .logLevel = 5, .handle = withSize<&FclRestore::OnBufferPlFsOptHdr4>},
    {FS_BUFFER_TYPE(PL_FS_CLDEDUP), .handle = withSize<&FclRestore::OnBufferPlFsCldedup>},
    {FS_BUFFER_TYPE(PL_FS_PROBE_REPLY), .handle = withSize<&FclRestore::OnBufferPlFSProbeReply>},
    {FS_BUFFER_TYPE(PL_FS_SYSTEM_STATE_ITEM_METADATA_HDR),
     .handle = withSize<&FclRestore::OnBufferPlFSSystemStateItemMetadataHdr>},
};

#undef FS_BUFFER_TYPE

// All defaults: no handler, settleBefore true and itemFlow false. An unexpected type is therefore
// treated with the most caution about order and then just given back.
constexpr FsBufferType kUnknownType{};

}  // namespace

FsPipelineItemState::FsPipelineItemState()
{
    // Zeroed as raw bytes, so both structures must stay plain data; a member with a constructor of
    // its own would be overwritten here. itemCounter is not touched and starts at 1.
    std::memset(static_cast<void*>(&header), 0, sizeof header);
    clearPreHeader();
}

// Called at construction, at the end of an item and before a new pre-header is read, so an item
// without a pre-header sees only zeros.
void FsPipelineItemState::clearPreHeader()
{
    std::memset(static_cast<void*>(&preHeader), 0, sizeof preHeader);
}

// The result refers to a constant of static storage and stays valid for the whole run, so callers
// may keep it. The first match wins: a second row for the same type would never be reached.
const FsBufferType& FsBufferTypeOf(uint32_t type)
{
    // A few dozen rows, the data buffer's first: a search would save nothing.
    for (const FsBufferType& row : kTypes)
        if (row.type == type)
            return row;
    return kUnknownType;
}
