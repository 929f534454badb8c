#include "platform/item_header.h"

#include <endian.h>

#include <cstring>

RZFileHeader::RZFileHeader()
{
    std::memset(static_cast<void*>(this), 0, RZ_FILE_HEADER_FIXED_SIZE + 1);
}

namespace {

// Offsets of the fields that change byte order; the bytes at 120..123 are single-byte fields.
constexpr size_t kU32Fields[] = {0, 4, 8, 12, 40, 44, 96, 100, 104, 108, 112, 116, 124, 128};
constexpr size_t kU64Fields[] = {16, 24, 32, 48, 56, 64, 72, 80, 88};

// The conversion is a byte swap on little-endian hosts and nothing on big-endian ones, so one
// function serves both directions.
void SwapFixedPart(unsigned char* scratch)
{
    for (size_t off : kU32Fields) {
        uint32_t v;
        std::memcpy(&v, scratch + off, sizeof v);
        v = be32toh(v);
        std::memcpy(scratch + off, &v, sizeof v);
    }
    for (size_t off : kU64Fields) {
        uint64_t v;
        std::memcpy(&v, scratch + off, sizeof v);
        v = be64toh(v);
        std::memcpy(scratch + off, &v, sizeof v);
    }
}

// Bounded copy of a name field: at most `size` bytes, NUL padding after a shorter name, and the last
// byte always NUL. Safe when source and destination are the same field.
void CopyNameField(char* dst, const char* src, size_t size)
{
    size_t n = strnlen(src, size);
    std::memmove(dst, src, n);
    if (n < size)
        std::memset(dst + n, 0, size - n);
    dst[size - 1] = '\0';
}

int ConvertHeader(const RZFileHeader* in, RZFileHeader* out)
{
    unsigned char scratch[RZ_FILE_HEADER_FIXED_SIZE + 1];
    std::memcpy(scratch, in, sizeof scratch);
    SwapFixedPart(scratch);
    std::memcpy(static_cast<void*>(out), scratch, sizeof scratch);
    CopyNameField(out->h_filename, in->h_filename, RZ_FILE_HEADER_NAME_SIZE);
    return 0;
}

}  // namespace

int ConvertRZFileHeaderFromNetOrder(RZFileHeader* in, RZFileHeader* out)
{
    return ConvertHeader(in, out);
}

int ConvertRZFileHeaderToNetOrder(const RZFileHeader* in, RZFileHeader* out)
{
    return ConvertHeader(in, out);
}

void ConvertFSRPreHeaderByteOrder(const FSRPreHeader* in, FSRPreHeader* out)
{
    uint32_t flags = be32toh(in->flags);
    uint32_t value = be32toh(in->value);
    CopyNameField(out->linkName, in->linkName, FSR_PRE_HEADER_NAME_SIZE);
    out->flags = flags;
    out->value = value;
}
