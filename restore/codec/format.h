// The pipeline buffer format shared by the restore library and the test data mover.
//
// A pipeline buffer is a 96-byte pipeline header followed by its payload. Every multi-byte field of
// the pipeline header and of the payloads defined here is big-endian. The layout is documented in
// docs/stream-format.md; keep the two in step.
//
// The numbers (magic, version, field offsets, buffer types PL_*) are the pipeline library's, in
// platform/pipeline_wire.h.
//
// Pipeline header (FsrPipelineHeader, host-order view):
//   0  u32 magic           FSR_PIPELINE_MAGIC ("FSRB")
//   4  u32 version         FSR_PIPELINE_VERSION
//   8  u32 type            buffer type (PL_*)
//  12  u32 flags           FSR_BUF_FLAG_*
//  16  u64 sequence        index of the buffer in its archive file, from 0
//  24  u64 offset          archive-file offset of the buffer's first byte
//  32  u32 archiveId       low 32 bits of the archive id of the archive file
//  36  u32 payloadLength   bytes of payload after the 96-byte header
//  40  u32 storedLength    bytes the payload took in the archive (no compression here: = payload)
//  44  u32 itemNumber      1-based number of the item the buffer belongs to, 0 for none
//  48  u32 payloadCrc      CRC-32 (IEEE) of the payload
//  52  44 bytes reserved, zero
//
// The length handed to a stream handler with a buffer is its payload length (bytes from byte 96).
//
// Parsing is bounded: a buffer shorter than its header says, a wrong magic or a payload length beyond
// the buffer gives an error, never a read past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/item_header.h"
#include "platform/pipeline_wire.h"

// Largest PL_DATA payload the writer produces.
constexpr uint32_t FSR_MAX_DATA_PAYLOAD = 65536;

struct FsrPipelineHeader {
    uint32_t magic = FSR_PIPELINE_MAGIC;
    uint32_t version = FSR_PIPELINE_VERSION;
    uint32_t type = 0;
    uint32_t flags = 0;
    uint64_t sequence = 0;
    uint64_t offset = 0;
    uint32_t archiveId = 0;
    uint32_t payloadLength = 0;
    uint32_t storedLength = 0;
    uint32_t itemNumber = 0;
    uint32_t payloadCrc = 0;
};

// Writes the 96 header bytes (big-endian, reserved bytes zero).
void EncodePipelineHeader(const FsrPipelineHeader& header, unsigned char* out96);
// Reads and checks the 96 header bytes: magic, version, payload length within FSR_MAX_PAYLOAD.
// `length` is the number of bytes available at `data`.
CYvError DecodePipelineHeader(const void* data, size_t length, FsrPipelineHeader* out);

uint32_t FsrCrc32(const void* data, size_t length);

// A parsed buffer: a view into memory the caller owns.
struct FsrBufferView {
    FsrPipelineHeader header;
    const unsigned char* buffer = nullptr;  // the whole buffer, header first
    size_t length = 0;                      // header + payload
    const unsigned char* payload() const { return buffer + FSR_PIPELINE_HEADER_SIZE; }
    uint32_t payloadLength() const { return header.payloadLength; }
};

// Parses one buffer at `data` of `length` available bytes: the header is checked, the payload must
// lie within `length`, and its CRC must match. On success `out->length` is header + payload, which
// may be less than `length`.
CYvError ParsePipelineBuffer(const void* data, size_t length, FsrBufferView* out);

// Builds a whole buffer (header + payload) of `type`. Sequence, offset and archive id are filled by
// whoever places the buffer in an archive file (FsrSetBufferPosition); storedLength = payload length.
std::vector<unsigned char> BuildPipelineBuffer(uint32_t type, const void* payload, size_t length, uint32_t flags = 0,
                                               uint32_t itemNumber = 0);
// Rewrites sequence, offset and archive id in an encoded buffer.
void FsrSetBufferPosition(std::vector<unsigned char>& buffer, uint64_t sequence, uint64_t offset, uint32_t archiveId);

// ---- Payloads ------------------------------------------------------------------------------

// PL_FS_HDR: the item header, 1160 bytes, network order. `hostHeader` is converted on the way.
std::vector<unsigned char> EncodeFileHeaderPayload(const RZFileHeader& hostHeader);
// Converts the payload of a PL_FS_HDR buffer to host order (the name NUL-terminated). Fails when the
// payload is shorter than 1160 bytes.
CYvError DecodeFileHeaderPayload(const FsrBufferView& view, RZFileHeader* hostOut);

// PL_FS_PREHDR: the pre-header, 1036 bytes, flags and value big-endian.
std::vector<unsigned char> EncodePreHeaderPayload(uint32_t flags, uint32_t value, const std::string& linkName);
CYvError DecodePreHeaderPayload(const FsrBufferView& view, FSRPreHeader* hostOut);

// PL_HOLE: u32 hole length at payload byte 0 (what the restore reads), u32 zero, u64 file offset at
// which the hole begins (informational: the restore places holes by their order in the stream).
constexpr size_t FSR_HOLE_PAYLOAD_SIZE = 16;
// Longest hole one PL_HOLE buffer carries; longer holes take several buffers.
constexpr uint32_t FSR_MAX_HOLE_LENGTH = 0xFFFF0000u;
struct FsrHole {
    uint32_t length = 0;
    uint64_t offset = 0;
};
std::vector<unsigned char> EncodeHolePayload(const FsrHole& hole);
CYvError DecodeHolePayload(const FsrBufferView& view, FsrHole* out);

// PL_FS_PROBE_REPLY: u64 token, u64 flags (bit 0: the seek window may grow).
struct FsrProbeReply {
    uint64_t token = 0;
    uint64_t flags = 0;
};
std::vector<unsigned char> EncodeProbeReplyPayload(const FsrProbeReply& reply);
CYvError DecodeProbeReplyPayload(const FsrBufferView& view, FsrProbeReply* out);

// PL_FS_READ_ERR: ten u64 words in the layout of the read-error report (word 0 node number low,
// words 2..6 archive-file identification, word 6 archive id, word 7 offset of the failed read,
// word 9 node number high).
constexpr size_t FSR_READ_ERR_WORDS = 10;

// Name prefix of a hard-link carrier's item header: its real names follow in PL_FS_OPT_HDR2.
constexpr char FSR_HARDLINK_STAGING_PREFIX[] = "/__WQHardLink@-@-Files__/";
std::vector<unsigned char> EncodeReadErrPayload(const uint64_t (&words)[FSR_READ_ERR_WORDS]);
CYvError DecodeReadErrPayload(const FsrBufferView& view, uint64_t (&words)[FSR_READ_ERR_WORDS]);

// ---- Option header (PL_FS_OPT_HDR): ACLs and extended attributes ------------------------------
//
// Payload = 16-byte prefix + option data. The restore hands the option data (payload + 16) to the
// ACL codec, so the data are self-delimiting records:
//   prefix: u32 magic FSR_OPTHDR_MAGIC, u16 version 1, u16 zero, u32 data length, u32 record count
//   record: u16 kind (FSR_OPT_*), u16 zero, u32 name length, u32 value length, name, value
//   ACL value: entries of 8 bytes: u16 tag (FSR_ACL_TAG_*), u16 permissions (r 4, w 2, x 1),
//              u32 qualifier (uid or gid; 0xFFFFFFFF for entries without one)
//   xattr: name = full attribute name ("user.x", "security.capability"), value = raw bytes
constexpr size_t FSR_OPTHDR_PREFIX_SIZE = 16;
constexpr uint32_t FSR_OPTHDR_MAGIC = 0x4653524F;  // "FSRO"
constexpr uint16_t FSR_OPT_ACCESS_ACL = 1;
constexpr uint16_t FSR_OPT_DEFAULT_ACL = 2;
constexpr uint16_t FSR_OPT_XATTR = 3;

constexpr uint16_t FSR_ACL_TAG_USER_OBJ = 0x01;
constexpr uint16_t FSR_ACL_TAG_USER = 0x02;
constexpr uint16_t FSR_ACL_TAG_GROUP_OBJ = 0x04;
constexpr uint16_t FSR_ACL_TAG_GROUP = 0x08;
constexpr uint16_t FSR_ACL_TAG_MASK = 0x10;
constexpr uint16_t FSR_ACL_TAG_OTHER = 0x20;
constexpr uint32_t FSR_ACL_NO_QUALIFIER = 0xFFFFFFFFu;

struct FsrAclEntry {
    uint16_t tag = 0;
    uint16_t perm = 0;
    uint32_t qualifier = FSR_ACL_NO_QUALIFIER;
    bool operator==(const FsrAclEntry&) const = default;
};

struct FsrXattr {
    std::string name;
    std::vector<unsigned char> value;
    bool operator==(const FsrXattr&) const = default;
};

struct FsrOptHeader {
    std::vector<FsrAclEntry> accessAcl;   // empty: none in the stream (the mode bits say it all)
    std::vector<FsrAclEntry> defaultAcl;  // directories only; empty: none
    std::vector<FsrXattr> xattrs;
    bool empty() const { return accessAcl.empty() && defaultAcl.empty() && xattrs.empty(); }
};

// The whole PL_FS_OPT_HDR payload (prefix + data).
std::vector<unsigned char> EncodeOptHeaderPayload(const FsrOptHeader& opt);
// Parses a whole payload: checks the prefix, then the data.
CYvError DecodeOptHeaderPayload(const void* payload, size_t length, FsrOptHeader* out);
// Parses the option data alone (what follows the 16-byte prefix), as the ACL codec receives it.
CYvError DecodeOptHeaderData(const void* data, size_t length, FsrOptHeader* out);
