// Payloads of a container file sent in extents (layout in docs/stream-format.md). Every number is
// big-endian.
//
// PL_FS_EXTENTS, the container's extent table, once per container item before its extent data:
//    0 u64 extent count N (1 to FSR_MAX_EXTENTS)
//    8 u64 extent size: the length of the longest extent
//   16 N x { u64 offset in the container, u64 length (at least 1) }
// PL_FS_EXTENT_DATA, bytes of one extent, in order within the extent:
//    0 u64 extent number (index into the table, from 0)
//    8 u64 offset in the container of the first byte that follows
//   16 the bytes (at least 1)
// The bytes between the extents are holes of the container.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/errors.h"

constexpr uint64_t FSR_MAX_EXTENTS = 65536;
constexpr size_t FSR_EXTENT_TABLE_PREFIX = 16;
constexpr size_t FSR_EXTENT_TABLE_ENTRY = 16;
constexpr size_t FSR_EXTENT_DATA_PREFIX = 16;

struct FsrExtent {
    uint64_t offset = 0;
    uint64_t length = 0;
    bool operator==(const FsrExtent&) const = default;
};

struct FsrExtentTable {
    uint64_t extentSize = 0;
    std::vector<FsrExtent> extents;
};

std::vector<unsigned char> EncodeExtentTablePayload(const FsrExtentTable& table);
// Parses a table payload of `length` bytes; fails on a count of 0 or above FSR_MAX_EXTENTS, or a
// length that is not exactly the prefix and the count's entries. Never reads past `length`.
CYvError DecodeExtentTablePayload(const void* payload, size_t length, FsrExtentTable* out);

// Whether the extents fit a container of `containerSize` bytes: every extent has bytes, ends
// within the container (computed without wrapping) and shares no byte with another. False with
// the reason in `why`.
bool FsrExtentTableFits(const FsrExtentTable& table, uint64_t containerSize, std::string* why);

struct FsrExtentPiece {
    uint64_t extent = 0;
    uint64_t offset = 0;
    const unsigned char* data = nullptr;  // inside the decoded payload
    size_t length = 0;
};

std::vector<unsigned char> EncodeExtentDataPayload(uint64_t extent, uint64_t offset, const void* data, size_t length);
// Fails on a payload without bytes after its prefix.
CYvError DecodeExtentDataPayload(const void* payload, size_t length, FsrExtentPiece* out);
