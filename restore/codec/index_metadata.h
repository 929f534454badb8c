// Index metadata of an item (PL_FS_INDEX_HDR): the fields and numbered entries the backup side
// adds to an item that its header cannot describe, such as a name too long for the header's name
// field. The metadata may be spread over several index-header buffers of the same item.
//
// Payload of each PL_FS_INDEX_HDR buffer (big-endian):
//    0 u32 magic   FSR_IDX_MAGIC ("FSRI")
//    4 u16 version FSR_IDX_VERSION
//    6 u16 flags   FSR_IDX_FLAG_MORE: the metadata goes on in the item's next index header
//    8 u32 length  N, bytes of metadata in this buffer (the payload is 12 + N bytes)
//   12 N bytes     the next piece of the metadata
// The pieces joined are records back to back, each
//    0 u16 kind    FSR_IDX_KIND_FIELD or FSR_IDX_KIND_ENTRY
//    2 u16 zero
//    4 u32 id      field id (FSR_IDX_FIELD_*) or entry id
//    8 u32 length  V
//   12 V bytes     the value, text without a NUL
// docs/stream-format.md describes the same layout; keep the two in step.
//
// Parsing is bounded: a piece longer than its buffer, metadata beyond FSR_IDX_MAX_SIZE, a record
// that runs past the metadata, an unknown kind, a NUL in a text or a field given twice is an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

constexpr uint32_t FSR_IDX_MAGIC = 0x46535249;
constexpr uint16_t FSR_IDX_VERSION = 1;
constexpr uint16_t FSR_IDX_FLAG_MORE = 0x1;
constexpr size_t FSR_IDX_PREFIX_SIZE = 12;
constexpr size_t FSR_IDX_RECORD_HEADER_SIZE = 12;
// Larger than any path the restore can open; more is refused rather than collected.
constexpr size_t FSR_IDX_MAX_SIZE = 1024 * 1024;

constexpr uint16_t FSR_IDX_KIND_FIELD = 1;
constexpr uint16_t FSR_IDX_KIND_ENTRY = 2;

constexpr uint32_t FSR_IDX_FIELD_LONG_PATH = 1;     // the item's real path
constexpr uint32_t FSR_IDX_FIELD_HADOOP_USER = 2;   // owner of a Hadoop item: user name
constexpr uint32_t FSR_IDX_FIELD_HADOOP_GROUP = 3;  // and group name (with the user only)

// Entry ids the restore reads.
constexpr uint32_t FSR_IDX_ENTRY_CI_PATH = 0x85ED33A1;      // relative path of a content-indexing item
constexpr uint32_t FSR_IDX_ENTRY_NUM_EXTENTS = 0x2089DE11;  // container file: number of extents
constexpr uint32_t FSR_IDX_ENTRY_EXTENT_SIZE = 0x5919F12E;  // container file: extent size

namespace IdxMetadata {

struct HadoopOwner {
    std::string user;
    std::string group;
};

// The metadata of one item, host form.
struct IdxMetaData {
    std::optional<std::string> longPath;
    std::optional<HadoopOwner> hadoopOwner;
    std::vector<std::pair<uint32_t, std::string>> entries;  // in stream order

    // The first entry with `id`, or null.
    const std::string* entry(uint32_t id) const;
};

}  // namespace IdxMetadata

// The buffer handed to the parser: its payload and the item it belongs to (any number that
// changes from one item to the next; pieces of an earlier item are then dropped).
struct ParseBufferParams {
    const void* payload = nullptr;
    size_t length = 0;
    uint64_t item = 0;
};

// Collects the pieces of one item's metadata and parses them once the last has come. One per
// job, used by the pipeline thread only.
class IndexMetaDataHelper {
public:
    // False when the buffer or the metadata cannot be read (`error` says why); the pieces collected
    // so far are dropped. True otherwise: `out` is filled when the metadata is complete, and
    // isMultiBuffer() says whether it is still awaited.
    bool parseBuffer(const ParseBufferParams& params, IdxMetadata::IdxMetaData& out, std::string* error);
    // True when the last buffer parsed announced further pieces.
    bool isMultiBuffer() const { return more_; }

private:
    std::vector<unsigned char> pieces_;
    uint64_t item_ = 0;
    bool more_ = false;
    bool failed_ = false;  // the item's metadata was refused: its later pieces are too
};

// The index-header payloads that carry `metadata`, each with at most `maxPiece` bytes of it
// (at least one payload, also for empty metadata).
std::vector<std::vector<unsigned char>> EncodeIndexMetadataPayloads(const IdxMetadata::IdxMetaData& metadata,
                                                                    size_t maxPiece);
