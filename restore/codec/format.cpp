/*
 * Encodes and decodes pipeline buffers, each a fixed header followed by a payload, and the
 * payloads that have their own layout here. On the way out, an Encode...Payload function makes the
 * payload bytes, BuildPipelineBuffer puts a header with their checksum in front, and
 * FsrSetBufferPosition later patches in the place in the archive file. On the way in,
 * ParsePipelineBuffer proves that the header, length and checksum hold and yields a view, which
 * the payload decoders read. Those decoders rely on the view's payload length, so a view has to be
 * parsed before it is decoded. The option header is the one payload of variable records, and its
 * decoders take plain bytes and a length instead of a view.
 */
#include "restore/codec/format.h"

#include <endian.h>

#include <libdeflate.h>

#include <cerrno>
#include <cstring>

namespace {

// The Put and Get helpers copy through memcpy because p may have any alignment: an option record
// can start at an odd address after a name of odd length. They check no bounds, so the caller must
// have made sure that the bytes exist.
void PutU16(unsigned char* p, uint16_t v)
{
    v = htobe16(v);
    std::memcpy(p, &v, sizeof v);
}
void PutU32(unsigned char* p, uint32_t v)
{
    v = htobe32(v);
    std::memcpy(p, &v, sizeof v);
}
void PutU64(unsigned char* p, uint64_t v)
{
    v = htobe64(v);
    std::memcpy(p, &v, sizeof v);
}
uint16_t GetU16(const unsigned char* p)
{
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return be16toh(v);
}
uint32_t GetU32(const unsigned char* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return be32toh(v);
}
uint64_t GetU64(const unsigned char* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return be64toh(v);
}

CYvError BadFormat(const char* text)
{
    return FXErrorUtil::ErrorErrNo(FX_LOCATION, EBADMSG, text);
}

// Type and minimum length share one text, so "hole buffer too short" can also mean a buffer of
// another type. A longer payload is accepted. The length comes from the header, which
// ParsePipelineBuffer has compared with the memory really available.
CYvError CheckPayloadType(const FsrBufferView& view, uint32_t type, size_t minLength, const char* what)
{
    if (view.header.type != type)
        return BadFormat(what);
    if (view.header.payloadLength < minLength)
        return BadFormat(what);
    return CYvError::Success();
}

}  // namespace

uint32_t FsrCrc32(const void* data, size_t length)
{
    // The IEEE CRC-32 (zlib's). libdeflate folds it with carry-less multiplication where the CPU
    // has it: about ten times zlib's speed here, and every byte restored passes through it.
    if (length == 0)
        return 0;
    // The 0 starts a new checksum instead of continuing one. The CRC-32 of no bytes is 0 as well,
    // so the early return agrees with it and allows data to be null.
    return libdeflate_crc32(0, data, length);
}

void EncodePipelineHeader(const FsrPipelineHeader& h, unsigned char* out)
{
    // Clearing first also covers the bytes that no field below writes, so equal headers give equal
    // bytes whatever out held before.
    std::memset(out, 0, FSR_PIPELINE_HEADER_SIZE);
    PutU32(out + FSR_PIPELINE_AT_MAGIC, h.magic);
    PutU32(out + FSR_PIPELINE_AT_VERSION, h.version);
    PutU32(out + FSR_PIPELINE_AT_TYPE, h.type);
    PutU32(out + FSR_PIPELINE_AT_FLAGS, h.flags);
    PutU64(out + FSR_PIPELINE_AT_SEQUENCE, h.sequence);
    PutU64(out + FSR_PIPELINE_AT_OFFSET, h.offset);
    PutU32(out + FSR_PIPELINE_AT_ARCHIVE_ID, h.archiveId);
    PutU32(out + FSR_PIPELINE_AT_PAYLOAD_LENGTH, h.payloadLength);
    PutU32(out + FSR_PIPELINE_AT_STORED_LENGTH, h.storedLength);
    PutU32(out + FSR_PIPELINE_AT_ITEM_NUMBER, h.itemNumber);
    PutU32(out + FSR_PIPELINE_AT_PAYLOAD_CRC, h.payloadCrc);
}

CYvError DecodePipelineHeader(const void* data, size_t length, FsrPipelineHeader* out)
{
    if (data == nullptr || length < FSR_PIPELINE_HEADER_SIZE)
        return BadFormat("pipeline buffer shorter than its header");
    const auto* p = static_cast<const unsigned char*>(data);
    // Decoded into a local, so *out changes only when all checks pass.
    FsrPipelineHeader h;
    h.magic = GetU32(p + FSR_PIPELINE_AT_MAGIC);
    h.version = GetU32(p + FSR_PIPELINE_AT_VERSION);
    h.type = GetU32(p + FSR_PIPELINE_AT_TYPE);
    h.flags = GetU32(p + FSR_PIPELINE_AT_FLAGS);
    h.sequence = GetU64(p + FSR_PIPELINE_AT_SEQUENCE);
    h.offset = GetU64(p + FSR_PIPELINE_AT_OFFSET);
    h.archiveId = GetU32(p + FSR_PIPELINE_AT_ARCHIVE_ID);
    h.payloadLength = GetU32(p + FSR_PIPELINE_AT_PAYLOAD_LENGTH);
    h.storedLength = GetU32(p + FSR_PIPELINE_AT_STORED_LENGTH);
    h.itemNumber = GetU32(p + FSR_PIPELINE_AT_ITEM_NUMBER);
    h.payloadCrc = GetU32(p + FSR_PIPELINE_AT_PAYLOAD_CRC);
    if (h.magic != FSR_PIPELINE_MAGIC)
        return BadFormat("pipeline buffer without its magic");
    if (h.version != FSR_PIPELINE_VERSION)
        return BadFormat("pipeline buffer of an unknown version");
    // This is the format's own limit. Whether the payload fits the memory at hand is checked by
    // ParsePipelineBuffer.
    if (h.payloadLength > FSR_MAX_PAYLOAD)
        return BadFormat("pipeline payload length out of range");
    *out = h;
    return CYvError::Success();
}

CYvError ParsePipelineBuffer(const void* data, size_t length, FsrBufferView* out)
{
    FsrPipelineHeader h;
    CYvError err = DecodePipelineHeader(data, length, &h);
    if (err.IsError())
        return err;
    // The subtraction cannot wrap, since DecodePipelineHeader has refused anything shorter than a
    // header. With 100 bytes available, a payload of 4 passes and one of 5 is refused.
    if (h.payloadLength > length - FSR_PIPELINE_HEADER_SIZE)
        return BadFormat("pipeline payload runs past the end of the buffer");
    const auto* p = static_cast<const unsigned char*>(data);
    // Must follow the range check, as it reads the whole payload. The checksum does not cover the
    // header.
    if (FsrCrc32(p + FSR_PIPELINE_HEADER_SIZE, h.payloadLength) != h.payloadCrc)
        return BadFormat("pipeline payload checksum mismatch");
    out->header = h;
    out->buffer = p;
    out->length = FSR_PIPELINE_HEADER_SIZE + h.payloadLength;
    return CYvError::Success();
}

std::vector<unsigned char> BuildPipelineBuffer(uint32_t type, const void* payload, size_t length, uint32_t flags,
                                               uint32_t itemNumber)
{
    if (length > FSR_MAX_PAYLOAD)
        length = FSR_MAX_PAYLOAD;  // callers stay far below; never overrun
    std::vector<unsigned char> buf(FSR_PIPELINE_HEADER_SIZE + length);
    if (length > 0)
        std::memcpy(buf.data() + FSR_PIPELINE_HEADER_SIZE, payload, length);
    // Magic and version come from the struct's defaults. Sequence, offset and archive id stay 0
    // until FsrSetBufferPosition fills them.
    FsrPipelineHeader h;
    h.type = type;
    h.flags = flags;
    h.payloadLength = static_cast<uint32_t>(length);
    h.storedLength = static_cast<uint32_t>(length);
    h.itemNumber = itemNumber;
    // Computed over the copy in buf, and before the header is encoded, because the header carries
    // the result.
    h.payloadCrc = FsrCrc32(buf.data() + FSR_PIPELINE_HEADER_SIZE, length);
    EncodePipelineHeader(h, buf.data());
    return buf;
}

void FsrSetBufferPosition(std::vector<unsigned char>& buffer, uint64_t sequence, uint64_t offset, uint32_t archiveId)
{
    // A buffer too small to hold a header is left untouched, and the caller is not told.
    if (buffer.size() < FSR_PIPELINE_HEADER_SIZE)
        return;
    // Patching these fields in place needs no new checksum, since the CRC covers the payload
    // alone.
    PutU64(buffer.data() + FSR_PIPELINE_AT_SEQUENCE, sequence);
    PutU64(buffer.data() + FSR_PIPELINE_AT_OFFSET, offset);
    PutU32(buffer.data() + FSR_PIPELINE_AT_ARCHIVE_ID, archiveId);
}

std::vector<unsigned char> EncodeFileHeaderPayload(const RZFileHeader& hostHeader)
{
    RZFileHeader net;
    ConvertRZFileHeaderToNetOrder(&hostHeader, &net);
    std::vector<unsigned char> out(RZ_FILE_HEADER_SIZE);
    // The struct's memory image is the payload, so its layout must match the wire layout byte for
    // byte. A change to the struct changes the stream.
    std::memcpy(out.data(), &net, RZ_FILE_HEADER_SIZE);
    return out;
}

CYvError DecodeFileHeaderPayload(const FsrBufferView& view, RZFileHeader* hostOut)
{
    CYvError err = CheckPayloadType(view, PL_FS_HDR, RZ_FILE_HEADER_SIZE, "item header buffer too short");
    if (err.IsError())
        return err;
    RZFileHeader net;
    // Copying first gives the conversion a properly aligned object and leaves the caller's buffer
    // as it was. The cast to void* marks the bytewise overwrite of a class object as intended.
    std::memcpy(static_cast<void*>(&net), view.payload(), RZ_FILE_HEADER_SIZE);
    ConvertRZFileHeaderFromNetOrder(&net, hostOut);
    return CYvError::Success();
}

std::vector<unsigned char> EncodePreHeaderPayload(uint32_t flags, uint32_t value, const std::string& linkName)
{
    std::vector<unsigned char> out(FSR_PRE_HEADER_SIZE, 0);
    PutU32(out.data() + 0, flags);
    PutU32(out.data() + 4, value);
    // A longer name is cut so that at least one of the zero bytes set above remains as its
    // terminator.
    size_t n = std::min(linkName.size(), FSR_PRE_HEADER_NAME_SIZE - 1);
    std::memcpy(out.data() + 8, linkName.data(), n);
    return out;
}

CYvError DecodePreHeaderPayload(const FsrBufferView& view, FSRPreHeader* hostOut)
{
    CYvError err = CheckPayloadType(view, PL_FS_PREHDR, FSR_PRE_HEADER_SIZE, "pre-header buffer too short");
    if (err.IsError())
        return err;
    FSRPreHeader net;
    std::memcpy(&net, view.payload(), FSR_PRE_HEADER_SIZE);
    ConvertFSRPreHeaderByteOrder(&net, hostOut);
    return CYvError::Success();
}

std::vector<unsigned char> EncodeHolePayload(const FsrHole& hole)
{
    // Bytes 4 to 7 are not written below and keep this zero.
    std::vector<unsigned char> out(FSR_HOLE_PAYLOAD_SIZE, 0);
    PutU32(out.data() + 0, hole.length);
    PutU64(out.data() + 8, hole.offset);
    return out;
}

CYvError DecodeHolePayload(const FsrBufferView& view, FsrHole* out)
{
    // Only the length is required: a hole payload of 4 bytes is complete for the restore.
    CYvError err = CheckPayloadType(view, PL_HOLE, 4, "hole buffer too short");
    if (err.IsError())
        return err;
    // A payload of 4 to 15 bytes leaves the offset at its default 0, so an offset of 0 can also
    // mean that none was sent.
    FsrHole h;
    h.length = GetU32(view.payload());
    if (view.header.payloadLength >= FSR_HOLE_PAYLOAD_SIZE)
        h.offset = GetU64(view.payload() + 8);
    *out = h;
    return CYvError::Success();
}

std::vector<unsigned char> EncodeProbeReplyPayload(const FsrProbeReply& reply)
{
    std::vector<unsigned char> out(16);
    PutU64(out.data(), reply.token);
    PutU64(out.data() + 8, reply.flags);
    return out;
}

CYvError DecodeProbeReplyPayload(const FsrBufferView& view, FsrProbeReply* out)
{
    CYvError err = CheckPayloadType(view, PL_FS_PROBE_REPLY, 16, "probe reply buffer too short");
    if (err.IsError())
        return err;
    out->token = GetU64(view.payload());
    out->flags = GetU64(view.payload() + 8);
    return CYvError::Success();
}

std::vector<unsigned char> EncodeReadErrPayload(const uint64_t (&words)[FSR_READ_ERR_WORDS])
{
    // Ten words make 80 bytes, and word 9 starts at byte 72.
    std::vector<unsigned char> out(FSR_READ_ERR_WORDS * 8);
    for (size_t i = 0; i < FSR_READ_ERR_WORDS; ++i)
        PutU64(out.data() + 8 * i, words[i]);
    return out;
}

CYvError DecodeReadErrPayload(const FsrBufferView& view, uint64_t (&words)[FSR_READ_ERR_WORDS])
{
    CYvError err = CheckPayloadType(view, PL_FS_READ_ERR, FSR_READ_ERR_WORDS * 8, "read-error buffer too short");
    if (err.IsError())
        return err;
    for (size_t i = 0; i < FSR_READ_ERR_WORDS; ++i)
        words[i] = GetU64(view.payload() + 8 * i);
    return CYvError::Success();
}

// ---- Option header ----

namespace {

constexpr size_t kRecordHeaderSize = 12;
constexpr size_t kAclEntrySize = 8;

// Appends one record without padding: the name "user.x" with a 3-byte value takes 12 + 6 + 3 = 21
// bytes. The name has no terminator, because its length is in the record. The value must not point
// into out, whose storage may move when it grows.
void AppendRecord(std::vector<unsigned char>& out, uint16_t kind, const std::string& name, const unsigned char* value,
                  size_t valueLength)
{
    size_t at = out.size();
    out.resize(at + kRecordHeaderSize + name.size() + valueLength);
    // Taken after the resize, which may have moved the storage.
    unsigned char* p = out.data() + at;
    PutU16(p, kind);
    PutU16(p + 2, 0);
    PutU32(p + 4, static_cast<uint32_t>(name.size()));
    PutU32(p + 8, static_cast<uint32_t>(valueLength));
    std::memcpy(p + kRecordHeaderSize, name.data(), name.size());
    // An empty vector may hand over a null pointer, which memcpy does not allow even for zero
    // bytes.
    if (valueLength > 0)
        std::memcpy(p + kRecordHeaderSize + name.size(), value, valueLength);
}

std::vector<unsigned char> EncodeAcl(const std::vector<FsrAclEntry>& acl)
{
    std::vector<unsigned char> out(acl.size() * kAclEntrySize);
    for (size_t i = 0; i < acl.size(); ++i) {
        PutU16(out.data() + i * kAclEntrySize, acl[i].tag);
        PutU16(out.data() + i * kAclEntrySize + 2, acl[i].perm);
        PutU32(out.data() + i * kAclEntrySize + 4, acl[i].qualifier);
    }
    return out;
}

CYvError DecodeAcl(const unsigned char* p, size_t length, std::vector<FsrAclEntry>* out)
{
    // A length of 20 would leave 4 bytes after two entries and is refused; 0 is valid and gives an
    // empty list.
    if (length % kAclEntrySize != 0)
        return BadFormat("option header ACL of a broken length");
    // If a kind of ACL occurs twice in the data, the later record replaces the earlier one instead
    // of adding to it.
    out->clear();
    for (size_t at = 0; at < length; at += kAclEntrySize) {
        FsrAclEntry e;
        e.tag = GetU16(p + at);
        e.perm = GetU16(p + at + 2);
        e.qualifier = GetU32(p + at + 4);
        out->push_back(e);
    }
    return CYvError::Success();
}

}  // namespace

std::vector<unsigned char> EncodeOptHeaderPayload(const FsrOptHeader& opt)
{
    // The prefix is only reserved here. Its data length and record count are known once all
    // records are appended, so it is filled in last.
    std::vector<unsigned char> out(FSR_OPTHDR_PREFIX_SIZE, 0);
    uint32_t records = 0;
    // An empty ACL gets no record, so after decoding it looks the same as one that was never
    // there. An attribute with an empty value does get a record, since its name alone carries
    // meaning.
    if (!opt.accessAcl.empty()) {
        std::vector<unsigned char> v = EncodeAcl(opt.accessAcl);
        AppendRecord(out, FSR_OPT_ACCESS_ACL, "", v.data(), v.size());
        ++records;
    }
    if (!opt.defaultAcl.empty()) {
        std::vector<unsigned char> v = EncodeAcl(opt.defaultAcl);
        AppendRecord(out, FSR_OPT_DEFAULT_ACL, "", v.data(), v.size());
        ++records;
    }
    for (const FsrXattr& x : opt.xattrs) {
        AppendRecord(out, FSR_OPT_XATTR, x.name, x.value.data(), x.value.size());
        ++records;
    }
    PutU32(out.data() + 0, FSR_OPTHDR_MAGIC);
    PutU16(out.data() + 4, 1);
    // With the 21-byte attribute record alone, out holds 37 bytes, so the data length is 21 and
    // the record count 1.
    PutU32(out.data() + 8, static_cast<uint32_t>(out.size() - FSR_OPTHDR_PREFIX_SIZE));
    PutU32(out.data() + 12, records);
    return out;
}

CYvError DecodeOptHeaderData(const void* data, size_t length, FsrOptHeader* out)
{
    // Collected locally, so a broken record late in the data leaves *out untouched.
    FsrOptHeader opt;
    const auto* p = static_cast<const unsigned char*>(data);
    size_t at = 0;
    // at never passes length, because each step forward is checked first. The subtractions below
    // therefore cannot wrap. No data at all is valid and gives an empty header.
    while (at < length) {
        if (length - at < kRecordHeaderSize)
            return BadFormat("option header record cut off");
        uint16_t kind = GetU16(p + at);
        uint32_t nameLength = GetU32(p + at + 4);
        uint32_t valueLength = GetU32(p + at + 8);
        at += kRecordHeaderSize;
        // The second test relies on the first having failed, or its subtraction could wrap. With
        // 30 bytes left and a name of 10, a value may take 20. Adding the two 32-bit lengths
        // instead could wrap: 0xFFFFFFFF + 2 gives 1.
        if (nameLength > length - at || valueLength > length - at - nameLength)
            return BadFormat("option header record runs past its payload");
        std::string name(reinterpret_cast<const char*>(p + at), nameLength);
        const unsigned char* value = p + at + nameLength;
        // The cast widens the sum where size_t is 64 bits.
        at += static_cast<size_t>(nameLength) + valueLength;
        CYvError err;
        switch (kind) {
        case FSR_OPT_ACCESS_ACL:
            err = DecodeAcl(value, valueLength, &opt.accessAcl);
            break;
        case FSR_OPT_DEFAULT_ACL:
            err = DecodeAcl(value, valueLength, &opt.defaultAcl);
            break;
        case FSR_OPT_XATTR:
            // Calls that take C strings would stop at an embedded NUL, so "user.x", NUL, "y" would
            // act on "user.x" instead.
            if (name.empty() || name.find('\0') != std::string::npos)
                return BadFormat("option header attribute without a usable name");
            opt.xattrs.push_back(FsrXattr{name, std::vector<unsigned char>(value, value + valueLength)});
            break;
        default:
            break;  // records of later kinds are skipped, not refused
        }
        if (err.IsError())
            return err;
    }
    *out = std::move(opt);
    return CYvError::Success();
}

CYvError DecodeOptHeaderPayload(const void* payload, size_t length, FsrOptHeader* out)
{
    if (payload == nullptr || length < FSR_OPTHDR_PREFIX_SIZE)
        return BadFormat("option header too short");
    const auto* p = static_cast<const unsigned char*>(payload);
    if (GetU32(p) != FSR_OPTHDR_MAGIC)
        return BadFormat("option header without its magic");
    if (GetU16(p + 4) != 1)
        return BadFormat("option header of an unknown version");
    // The data length alone decides where the records end: the record count in the prefix is not
    // read, and bytes after the stated length are ignored.
    uint32_t dataLength = GetU32(p + 8);
    if (dataLength > length - FSR_OPTHDR_PREFIX_SIZE)
        return BadFormat("option header data length out of range");
    return DecodeOptHeaderData(p + FSR_OPTHDR_PREFIX_SIZE, dataLength, out);
}
