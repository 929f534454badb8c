// The pipeline library's wire format: the numbers every reader and writer of pipeline buffers
// shares (the restore's stream code, the archive reader, the test data mover), and those of the
// data connection the buffers travel on. docs/stream-format.md and docs/archive-protocol.md
// describe the layouts; keep them in step.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Pipeline header: 96 bytes before each payload, every field big-endian ----
constexpr size_t FSR_PIPELINE_HEADER_SIZE = 96;
constexpr uint32_t FSR_PIPELINE_MAGIC = 0x46535242;  // "FSRB"
constexpr uint32_t FSR_PIPELINE_VERSION = 1;
// Largest payload any reader accepts, and the most the data connection frames carry.
constexpr uint32_t FSR_MAX_PAYLOAD = 4u * 1024 * 1024;

// Byte offsets of the header's fields.
constexpr size_t FSR_PIPELINE_AT_MAGIC = 0;            // u32
constexpr size_t FSR_PIPELINE_AT_VERSION = 4;          // u32
constexpr size_t FSR_PIPELINE_AT_TYPE = 8;             // u32 buffer type (PL_*)
constexpr size_t FSR_PIPELINE_AT_FLAGS = 12;           // u32 FSR_BUF_FLAG_*
constexpr size_t FSR_PIPELINE_AT_SEQUENCE = 16;        // u64
constexpr size_t FSR_PIPELINE_AT_OFFSET = 24;          // u64
constexpr size_t FSR_PIPELINE_AT_ARCHIVE_ID = 32;      // u32
constexpr size_t FSR_PIPELINE_AT_PAYLOAD_LENGTH = 36;  // u32
constexpr size_t FSR_PIPELINE_AT_STORED_LENGTH = 40;   // u32
constexpr size_t FSR_PIPELINE_AT_ITEM_NUMBER = 44;     // u32
constexpr size_t FSR_PIPELINE_AT_PAYLOAD_CRC = 48;     // u32

// Pipeline header flags.
constexpr uint32_t FSR_BUF_FLAG_ITEM_START = 0x1;  // first buffer of an item (pre-header or header)

// ---- Buffer types ----
constexpr uint32_t PL_DATA = 2;
constexpr uint32_t PL_FS_HDR = 128;
constexpr uint32_t PL_FS_OPT_HDR = 129;
constexpr uint32_t PL_FS_EOF = 130;
constexpr uint32_t PL_FS_CLOSE_AFILE = 132;
constexpr uint32_t PL_FS_BAD_FILE = 134;
constexpr uint32_t PL_FS_READ_ERR = 135;
constexpr uint32_t PL_FS_PREHDR = 137;
constexpr uint32_t PL_DM_SI_LINK = 141;
constexpr uint32_t PL_RESTORE_HEAD_NAME = 144;
constexpr uint32_t PL_FS_HI_WATER_MARK = 145;
constexpr uint32_t PL_FS_LO_WATER_MARK = 146;
constexpr uint32_t PL_FS_EXTENTS = 147;
constexpr uint32_t PL_FS_OPT_HDR2 = 149;
constexpr uint32_t PL_FS_EXTENT_DATA = 150;
constexpr uint32_t PL_SDM_PARAMERTERS = 151;
constexpr uint32_t PL_SDM_PADDING = 152;
constexpr uint32_t PL_FS_INDEX_HDR = 159;
constexpr uint32_t PL_VS_DISK_INFO = 266;
constexpr uint32_t PL_VS_VOL_HEADER_INFO = 267;
constexpr uint32_t PL_VS_VOL_HEADER_METADATA = 268;
constexpr uint32_t PL_VS_VOL_HEADER_METADATA_EOF = 269;
constexpr uint32_t PL_AFILE_OPENED = 289;
constexpr uint32_t PL_FS_OPT_HDR3 = 290;
constexpr uint32_t PL_HOLE = 293;
constexpr uint32_t PL_FS_OPT_HDR4 = 314;
constexpr uint32_t PL_FS_CLDEDUP = 322;
constexpr uint32_t PL_FS_PROBE_REPLY = 337;
constexpr uint32_t PL_FS_SYSTEM_STATE_ITEM_METADATA_HDR = 341;

// Types that belong to the item in progress and never start one: its data, holes, optional and
// index headers, extents and its end.
constexpr bool FsrIsItemBodyType(uint32_t type)
{
    return type == PL_DATA || type == PL_HOLE || type == PL_FS_OPT_HDR || type == PL_FS_OPT_HDR2 ||
           type == PL_FS_OPT_HDR3 || type == PL_FS_OPT_HDR4 || type == PL_FS_INDEX_HDR || type == PL_FS_EXTENTS ||
           type == PL_FS_EXTENT_DATA || type == PL_FS_EOF || type == PL_FS_BAD_FILE;
}

// ---- Data connection: an open request and its reply, then frames ----
// Open request, every number big-endian: magic, then the archive file's identification.
constexpr size_t WQA_OPEN_REQUEST_SIZE = 64;
constexpr char WQA_OPEN_REQUEST_MAGIC[9] = "FSRDATA1";        // the first 8 bytes
constexpr size_t WQA_OPEN_REQUEST_AT_ARCHIVE_FILE = 8;        // u64
constexpr size_t WQA_OPEN_REQUEST_AT_ARCHIVE_GROUP = 16;      // u64
constexpr size_t WQA_OPEN_REQUEST_AT_COPY_PRECEDENCE = 24;    // u64
constexpr size_t WQA_OPEN_REQUEST_AT_JOB = 32;                // u64
constexpr size_t WQA_OPEN_REQUEST_AT_APP_NUMBER = 40;         // u64
constexpr size_t WQA_OPEN_REQUEST_AT_ARCHIVE_FILE_WORD = 48;  // u32
// Open reply: magic, status (0 opened, else an errno value), copy id, archive application type.
constexpr size_t WQA_OPEN_REPLY_SIZE = 32;
constexpr char WQA_OPEN_REPLY_MAGIC[9] = "FSRDOK01";  // the first 8 bytes
constexpr size_t WQA_OPEN_REPLY_AT_STATUS = 8;        // i32
constexpr size_t WQA_OPEN_REPLY_AT_COPY_ID = 16;      // u64
constexpr size_t WQA_OPEN_REPLY_AT_APP_TYPE = 24;     // u64
// A frame is a 4-byte big-endian length and one pipeline buffer (header and payload) of that length.
constexpr uint32_t WQA_PIPELINE_HEADER_SIZE = FSR_PIPELINE_HEADER_SIZE;
constexpr uint32_t WQA_MAX_FRAME = WQA_PIPELINE_HEADER_SIZE + FSR_MAX_PAYLOAD;
