// The per-item header and the optional pre-header of the backup stream.
//
// Both travel as payloads of pipeline buffers (restore/codec/format.h): the item header of a
// PL_FS_HDR buffer, the pre-header of a PL_FS_PREHDR buffer. On the wire every 32- and 64-bit field
// is big-endian; the single bytes at 120..123 are never converted. The records below are the
// in-memory form: after ConvertRZFileHeaderFromNetOrder they are in host order.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t RZ_FILE_HEADER_SIZE = 1160;
constexpr size_t RZ_FILE_HEADER_FIXED_SIZE = 132;
constexpr size_t RZ_FILE_HEADER_NAME_SIZE = 1028;
constexpr size_t FSR_PRE_HEADER_SIZE = 1036;
constexpr size_t FSR_PRE_HEADER_NAME_SIZE = 1028;

// File-type bits of h_mode (Unix encoding).
constexpr uint64_t RZ_MODE_TYPE_MASK = 0xF000;
constexpr uint64_t RZ_MODE_FIFO = 0x1000;
constexpr uint64_t RZ_MODE_CHR = 0x2000;
constexpr uint64_t RZ_MODE_DIR = 0x4000;
constexpr uint64_t RZ_MODE_BLK = 0x6000;
constexpr uint64_t RZ_MODE_REG = 0x8000;
constexpr uint64_t RZ_MODE_LNK = 0xA000;
constexpr uint64_t RZ_MODE_SOCK = 0xC000;

// Bits of the 64-bit option word at offset 48.
constexpr uint64_t RZ_OPT_TROUBLESHOOTING = 0x10000000000ULL;      // bit 40: Solr troubleshooting content
constexpr uint64_t RZ_OPT_ORACLE_ITEM = 0x200000000000ULL;         // bit 45
constexpr uint64_t RZ_OPT_UNIX_ACL_FORMAT = 0x100000000000000ULL;  // bit 56
constexpr uint64_t RZ_OPT_HSM_STUB = 0x200000000000000ULL;         // bit 57
constexpr uint64_t RZ_OPT_HL_EXCHANGE =
    0x100000000000000ULL | 0x2000000000000000ULL | 0x4000000000000000ULL;  // bits 56, 61, 62 together
constexpr uint64_t RZ_OPT_NO_HOLES = 0x8000000000000000ULL;                // bit 63

// Bits of the 32-bit item flag word at offset 108.
constexpr uint32_t RZ_FLAG_STUB = 0x4;
constexpr uint32_t RZ_FLAG_STUB_WITH_DATA = 0x8;
constexpr uint32_t RZ_FLAG_LONG_PATH = 0x20;
constexpr uint32_t RZ_FLAG_CONTAINER = 0x2000;
constexpr uint32_t RZ_FLAG_EXTENT = 0x4000;

// Source platform code this system's backup side writes for Linux items; the ACL decoder accepts
// option headers of items carrying it.
constexpr uint32_t RZ_PLATFORM_UNIX = 25;

struct RZFileHeader {
    uint32_t h_version;                         //   0 header version (1 = older layout: the word at 120 is one u32)
    uint32_t h_unused4;                         //   4 not read by the restore
    uint32_t h_nlink;                           //   8 link count
    uint32_t h_namelen;                         //  12 name length including the NUL
    uint64_t h_mode;                            //  16 type and permission bits
    uint64_t h_uid;                             //  24 owner user id
    uint64_t h_gid;                             //  32 owner group id
    uint32_t h_unused40;                        //  40 not read by the restore
    uint32_t h_dev;                             //  44 device of the source file system (hard-link key)
    uint64_t h_optflags;                        //  48 64-bit option word (RZ_OPT_*)
    uint64_t h_size;                            //  56 size in bytes
    uint64_t h_mtime;                           //  64 modification time, Unix seconds (signed)
    uint64_t h_ctime;                           //  72 change time, Unix seconds (signed)
    uint64_t h_hfsDataSize;                     //  80 HFS data-fork size; file offset of a container-extent item
    uint64_t h_unused88;                        //  88 not read by the restore
    uint32_t h_unused96;                        //  96 not read by the restore
    uint32_t h_unused100;                       // 100 not read by the restore
    uint32_t h_inodeHigh;                       // 104 inode number, high 32 bits
    uint32_t h_flags;                           // 108 32-bit item flag word (RZ_FLAG_*)
    uint32_t h_rdev;                            // 112 device number of a character or block special file
    uint32_t h_inodeLow;                        // 116 inode number, low 32 bits
    uint8_t h_isFromHFS;                        // 120 item from an Apple HFS source
    uint8_t h_unused121[3];                     // 121 not read by the restore
    uint32_t h_atime;                           // 124 access time, Unix seconds, low 32 bits
    uint32_t h_platform;                        // 128 source platform code
    char h_filename[RZ_FILE_HEADER_NAME_SIZE];  // 132 item name, NUL-terminated

    // Zeroes the fixed part and the first byte of the name; the rest of the name is left as is.
    RZFileHeader();

    uint64_t inode() const { return (static_cast<uint64_t>(h_inodeHigh) << 32) | h_inodeLow; }
    void setInode(uint64_t ino)
    {
        h_inodeHigh = static_cast<uint32_t>(ino >> 32);
        h_inodeLow = static_cast<uint32_t>(ino);
    }
    uint64_t fileType() const { return h_mode & RZ_MODE_TYPE_MASK; }

    // The 64-bit time words carry a signed time_t as it is: before 1970 is negative.
    int64_t modifyTime() const { return static_cast<int64_t>(h_mtime); }
    int64_t changeTime() const { return static_cast<int64_t>(h_ctime); }
    // Only the low 32 bits of the access time travel; of the times with those bits, the one nearest
    // the modification time is taken, which is exact while the two lie within 68 years of each other.
    int64_t accessTime() const
    {
        const int32_t offset = static_cast<int32_t>(h_atime - static_cast<uint32_t>(h_mtime));
        return static_cast<int64_t>(h_mtime + static_cast<uint64_t>(static_cast<int64_t>(offset)));
    }
};

static_assert(sizeof(RZFileHeader) == RZ_FILE_HEADER_SIZE);
static_assert(offsetof(RZFileHeader, h_nlink) == 8);
static_assert(offsetof(RZFileHeader, h_namelen) == 12);
static_assert(offsetof(RZFileHeader, h_mode) == 16);
static_assert(offsetof(RZFileHeader, h_uid) == 24);
static_assert(offsetof(RZFileHeader, h_gid) == 32);
static_assert(offsetof(RZFileHeader, h_dev) == 44);
static_assert(offsetof(RZFileHeader, h_optflags) == 48);
static_assert(offsetof(RZFileHeader, h_size) == 56);
static_assert(offsetof(RZFileHeader, h_mtime) == 64);
static_assert(offsetof(RZFileHeader, h_ctime) == 72);
static_assert(offsetof(RZFileHeader, h_hfsDataSize) == 80);
static_assert(offsetof(RZFileHeader, h_unused88) == 88);
static_assert(offsetof(RZFileHeader, h_inodeHigh) == 104);
static_assert(offsetof(RZFileHeader, h_flags) == 108);
static_assert(offsetof(RZFileHeader, h_rdev) == 112);
static_assert(offsetof(RZFileHeader, h_inodeLow) == 116);
static_assert(offsetof(RZFileHeader, h_isFromHFS) == 120);
static_assert(offsetof(RZFileHeader, h_atime) == 124);
static_assert(offsetof(RZFileHeader, h_platform) == 128);
static_assert(offsetof(RZFileHeader, h_filename) == RZ_FILE_HEADER_FIXED_SIZE);

// Pre-header flag bits (host order).
constexpr uint32_t PREHDR_FLAG_HAS_VALUE = 0x1;
constexpr uint32_t PREHDR_FLAG_HLINK = 0x2;
constexpr uint32_t PREHDR_FLAG_HLINK_FIRST = 0x4;
constexpr uint32_t PREHDR_FLAG_STUB_WITH_DATA = 0x8;
constexpr uint32_t PREHDR_FLAG_STUB_WITHOUT_DATA = 0x10;
constexpr uint32_t PREHDR_FLAG_LANYX_LAST_FILE = 0x80;

struct FSRPreHeader {
    uint32_t flags;                           // 0 PREHDR_FLAG_* (big-endian on the wire)
    uint32_t value;                           // 4 passed to the factory when PREHDR_FLAG_HAS_VALUE is set
    char linkName[FSR_PRE_HEADER_NAME_SIZE];  // 8 NUL-terminated
};

static_assert(sizeof(FSRPreHeader) == FSR_PRE_HEADER_SIZE);
static_assert(offsetof(FSRPreHeader, value) == 4);
static_assert(offsetof(FSRPreHeader, linkName) == 8);

// Converts the header as it lies in a buffer (`in`, network order, possibly unaligned storage
// copied into an RZFileHeader) into the host-order record `out`. `in` is not changed; `in` and `out`
// may be the same record. The name in `out` is always NUL-terminated in its last byte. Returns 0.
int ConvertRZFileHeaderFromNetOrder(RZFileHeader* in, RZFileHeader* out);

// The writer's direction: host-order `in` to network-order `out` (same field set, the bytes at
// 120..123 untouched, the name copied as the reader would: bounded and NUL-terminated). Returns 0.
int ConvertRZFileHeaderToNetOrder(const RZFileHeader* in, RZFileHeader* out);

// Converts a pre-header's flags and value between network and host order (the name is copied
// bounded and NUL-terminated in its last byte). Either direction: the operation is its own inverse.
void ConvertFSRPreHeaderByteOrder(const FSRPreHeader* in, FSRPreHeader* out);
