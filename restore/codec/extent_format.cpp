/*
 * Turns a container's extent table and its pieces of extent data into big-endian payload bytes and
 * back. The encoders append 64-bit numbers to a fresh vector, and the decoders check the length
 * before reading the same positions. Decoding a table checks its shape only: whether the offsets
 * and lengths suit a container is a separate question for FsrExtentTableFits. A decoded data piece
 * points into the payload, so the payload must outlive it.
 */
#include "restore/codec/extent_format.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

void putBig64(std::vector<unsigned char>& out, uint64_t value)
{
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(value >> shift));
}

uint64_t getBig64(const unsigned char* p)
{
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | p[i];
    return value;
}

}  // namespace

std::vector<unsigned char> EncodeExtentTablePayload(const FsrExtentTable& table)
{
    std::vector<unsigned char> out;
    // Three extents take 16 + 3 * 16 = 64 bytes, so the appends below never reallocate.
    out.reserve(FSR_EXTENT_TABLE_PREFIX + FSR_EXTENT_TABLE_ENTRY * table.extents.size());
    putBig64(out, table.extents.size());
    putBig64(out, table.extentSize);
    for (const FsrExtent& e : table.extents) {
        putBig64(out, e.offset);
        putBig64(out, e.length);
    }
    return out;
}

CYvError DecodeExtentTablePayload(const void* payload, size_t length, FsrExtentTable* out)
{
    const auto* p = static_cast<const unsigned char*>(payload);
    if (p == nullptr || length < FSR_EXTENT_TABLE_PREFIX)
        return FXErrorUtil::ErrorErrNo(FX_LOCATION, EINVAL, "The extent table is shorter than its prefix");
    const uint64_t count = getBig64(p);
    // The bound must come before the resize below, or a count from the payload could ask for any
    // amount of memory.
    if (count == 0 || count > FSR_MAX_EXTENTS)
        return FXErrorUtil::ErrorErrNo(FX_LOCATION, EINVAL, "The extent table has no extents or too many");
    // count is bounded above, so the product cannot wrap.
    if (length != FSR_EXTENT_TABLE_PREFIX + count * FSR_EXTENT_TABLE_ENTRY)
        return FXErrorUtil::ErrorErrNo(FX_LOCATION, EINVAL, "The extent table's length does not match its count");
    // Filled locally and moved out at the end, so a failure leaves *out as it was.
    FsrExtentTable table;
    table.extentSize = getBig64(p + 8);
    table.extents.resize(static_cast<size_t>(count));
    for (size_t i = 0; i < table.extents.size(); ++i) {
        // Entry 2 starts at 16 + 2 * 16 = 48, with its offset at byte 48 and its length at byte
        // 56.
        const unsigned char* entry = p + FSR_EXTENT_TABLE_PREFIX + i * FSR_EXTENT_TABLE_ENTRY;
        table.extents[i].offset = getBig64(entry);
        table.extents[i].length = getBig64(entry + 8);
    }
    *out = std::move(table);
    return CYvError::Success();
}

bool FsrExtentTableFits(const FsrExtentTable& table, uint64_t containerSize, std::string* why)
{
    std::vector<FsrExtent> sorted = table.extents;
    // Runs before the sort so that the number in the message is the extent's index in the table.
    for (size_t i = 0; i < sorted.size(); ++i) {
        const FsrExtent& e = sorted[i];
        // offset + length > size, written so that it cannot wrap.
        if (e.length == 0 || e.offset > containerSize || e.length > containerSize - e.offset) {
            *why = "extent " + std::to_string(i) + " (offset " + std::to_string(e.offset) + ", length " +
                   std::to_string(e.length) + ") " + (e.length == 0 ? "has no bytes" : "runs past the container") +
                   " of " + std::to_string(containerSize) + " bytes";
            return false;
        }
    }
    // Once sorted, comparing neighbours is enough, because without an overlap each end is at or
    // before the next start. Extents 0+100 and 100+50 only touch and pass; 0+100 and 99+50 fail.
    std::sort(sorted.begin(), sorted.end(), [](const FsrExtent& a, const FsrExtent& b) { return a.offset < b.offset; });
    for (size_t i = 1; i < sorted.size(); ++i) {
        // Both lie within the container, so the end of the earlier one does not wrap.
        if (sorted[i].offset < sorted[i - 1].offset + sorted[i - 1].length) {
            *why = "the extent at offset " + std::to_string(sorted[i].offset) + " overlaps the one at offset " +
                   std::to_string(sorted[i - 1].offset);
            return false;
        }
    }
    return true;
}

std::vector<unsigned char> EncodeExtentDataPayload(uint64_t extent, uint64_t offset, const void* data, size_t length)
{
    std::vector<unsigned char> out;
    out.reserve(FSR_EXTENT_DATA_PREFIX + length);
    putBig64(out, extent);
    putBig64(out, offset);
    const auto* p = static_cast<const unsigned char*>(data);
    // With no bytes to add, data may be null. The result is then a bare prefix, which
    // DecodeExtentDataPayload refuses.
    if (length > 0)
        out.insert(out.end(), p, p + length);
    return out;
}

CYvError DecodeExtentDataPayload(const void* payload, size_t length, FsrExtentPiece* out)
{
    const auto* p = static_cast<const unsigned char*>(payload);
    if (p == nullptr || length <= FSR_EXTENT_DATA_PREFIX)
        return FXErrorUtil::ErrorErrNo(FX_LOCATION, EINVAL, "The extent data buffer carries no bytes");
    // Passed on as read: there is no table here to check the extent number against.
    out->extent = getBig64(p);
    out->offset = getBig64(p + 8);
    out->data = p + FSR_EXTENT_DATA_PREFIX;
    out->length = length - FSR_EXTENT_DATA_PREFIX;
    return CYvError::Success();
}
