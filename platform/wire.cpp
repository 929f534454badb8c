/*
 * Turns message records into big-endian bodies and back, driven by tables of fields instead of
 * code for each message. WireEncodeBody and WireDecodeBody look up the message code, copy raw
 * bodies straight through, and send the others through walkRecord, which visits the fields in
 * table order and calls itself through walkArray for nested elements. Decoded texts and arrays
 * live in an arena, a chain of chunks whose head the caller holds; the record points into it, so
 * the arena must outlive the record's use.
 */
#include "platform/wire.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

CYvError protocolError(const char* text)
{
    return FXErrorUtil::ErrorErrNo(FX_LOCATION, EPROTO, text);
}

// A body in memory as XDR (RFC 4506) lays it out: big-endian 4-byte units, a hyper as its high unit
// then its low one, a bool as 0 or 1 (any other unit reads as true), opaque bytes padded with zeros
// to a unit (the padding is skipped unread). A read or write that does not fit what is left fails
// and moves nothing. Our own, so that the library and every process that loads it do not map an RPC
// library and the Kerberos libraries behind it for a few big-endian words.
class XdrStream {
public:
    XdrStream(char* base, size_t size, bool decoding) : base_(base), size_(size), decoding_(decoding) {}

    size_t pos() const { return pos_; }

    // Shifting byte by byte makes the result independent of the host's byte order: 0x01020304
    // travels as 01 02 03 04. When decoding, *v changes only after the read succeeded.
    bool u32(uint32_t* v)
    {
        unsigned char b[4];
        if (!decoding_) {
            b[0] = static_cast<unsigned char>(*v >> 24);
            b[1] = static_cast<unsigned char>(*v >> 16);
            b[2] = static_cast<unsigned char>(*v >> 8);
            b[3] = static_cast<unsigned char>(*v);
        }
        if (!bytes(b, 4, 0))
            return false;
        if (decoding_)
            *v = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
        return true;
    }
    bool i32(int32_t* v)
    {
        // The bit pattern is carried over unchanged, so -1 travels as FF FF FF FF.
        uint32_t u = static_cast<uint32_t>(*v);
        if (!u32(&u))
            return false;
        *v = static_cast<int32_t>(u);
        return true;
    }
    bool u64(uint64_t* v)
    {
        // Room for both halves is checked first; otherwise a failure on the low unit would leave
        // the high one already consumed.
        if (size_ - pos_ < 8)
            return false;
        uint32_t high = static_cast<uint32_t>(*v >> 32), low = static_cast<uint32_t>(*v);
        (void)u32(&high);
        (void)u32(&low);
        *v = uint64_t{high} << 32 | low;
        return true;
    }
    bool boolean(bool* v)
    {
        uint32_t u = *v ? 1 : 0;
        if (!u32(&u))
            return false;
        *v = u != 0;
        return true;
    }
    bool opaque(char* data, uint32_t length)
    {
        // Padding fills up to a multiple of four: length 5 gives (4 - 1) % 4 = 3, and length 8
        // gives (4 - 0) % 4 = 0.
        return bytes(reinterpret_cast<unsigned char*>(data), length, (4 - length % 4) % 4);
    }

private:
    // `length` bytes between `data` and the stream, then `pad` bytes of padding.
    bool bytes(unsigned char* data, size_t length, size_t pad)
    {
        // Compares by subtraction because a sum with a huge length could wrap. pos_ never passes
        // size_, and the second subtraction is reached only when length fits.
        if (size_ - pos_ < length || size_ - pos_ - length < pad)
            return false;
        if (decoding_) {
            std::memcpy(data, base_ + pos_, length);
        } else {
            std::memcpy(base_ + pos_, data, length);
            std::memset(base_ + pos_ + length, 0, pad);
        }
        pos_ += length + pad;
        return true;
    }

    char* base_;
    size_t size_;
    size_t pos_ = 0;
    bool decoding_;
};

// One walk over a record serves both directions: the stream reads or writes through the same
// pointers. Whatever the walk finds wrong with the data (rather than with the stream running out)
// lands in `error`.
struct Walk {
    XdrStream* xdr;
    bool decoding;
    size_t streamSize;  // decode: bytes of the body
    void** arena;       // decode: where texts and arrays go
    std::string error;

    // For decoding only: the encoder sets streamSize to 0, so the subtraction would wrap there.
    size_t remaining() const { return streamSize - xdr->pos(); }
    bool fail(std::string text)
    {
        // Keeps the first message, the one closest to the cause. A walk that returns false with
        // error still empty means the stream ran out, which the encoder takes as a sign to retry
        // with a bigger buffer.
        if (error.empty())
            error = std::move(text);
        return false;
    }
};

// The fewest body bytes one record can take: a text counts only its presence unit, as a null one
// would, and arrays and trailing data count nothing as they may be empty. A U64 and a text give 8
// + 4 = 12.
size_t minimumEncoding(const WireRecord& r)
{
    size_t n = 0;
    for (const WireField& f : r.fields) {
        switch (f.kind) {
        case WireKind::U64:
            n += 8;
            break;
        case WireKind::U32:
        case WireKind::I32:
        case WireKind::Text:
            n += 4;
            break;
        case WireKind::Array:
        case WireKind::Trailing:
            break;
        }
    }
    return n;
}

bool walkText(Walk& w, const WireField& f, char* field, const WireRecord& r)
{
    // On the wire a text is a presence unit, then a length and the padded bytes, so "abc" takes 4
    // + 4 + 3 + 1 = 12 bytes and a null text 4. When decoding, the field starts out null because
    // the record's memory was zeroed beforehand.
    char* text;
    std::memcpy(&text, field, sizeof text);
    bool present = text != nullptr;
    if (!w.xdr->boolean(&present))
        return false;
    if (!present) {
        if (w.decoding)
            std::memcpy(field, &text, sizeof text);  // text is null here
        return true;
    }
    uint32_t len = 0;
    if (!w.decoding) {
        // Looks one byte past the limit at most, enough to tell a text that just fits from one too
        // long.
        size_t n = strnlen(text, kWireMaxText + 1);
        if (n > kWireMaxText)
            return w.fail(std::string("text ") + r.name + "." + f.name + " is longer than the limit");
        len = static_cast<uint32_t>(n);
    }
    if (!w.xdr->u32(&len))
        return false;
    if (w.decoding) {
        if (len > kWireMaxText)
            return w.fail(std::string("text ") + r.name + "." + f.name + " of " + std::to_string(len) +
                          " bytes is longer than the limit");
        // Checked before allocating, so a false length cannot claim more memory than the body has
        // bytes.
        if (len > w.remaining())
            return w.fail(std::string("text ") + r.name + "." + f.name + " runs past the end of the body");
        text = static_cast<char*>(WireArenaAlloc(w.arena, len + 1));
        if (!text)
            return w.fail("out of memory decoding a text");
        std::memcpy(field, &text, sizeof text);
    }
    return w.xdr->opaque(text, len);  // the arena's zeroed byte after it ends the text
}

bool walkRecord(Walk& w, const WireRecord& r, char* rec, size_t recAvail);

bool walkArray(Walk& w, const WireField& f, char* rec, const WireRecord& r)
{
    // The count is a field of its own, read here from the record. For decoding, the table must
    // list it before the array; otherwise this would still see the zero from the cleared record.
    uint32_t count = WireGetU32(rec, f.countOffset);
    const WireRecord& el = *f.element;
    char* entries;
    std::memcpy(&entries, rec + f.offset, sizeof entries);
    if (count > kWireMaxArrayEntries)
        return w.fail(std::string("array ") + r.name + "." + f.name + " count " + std::to_string(count) +
                      " is above the limit");
    if (w.decoding) {
        entries = nullptr;
        if (count) {
            // Bounds the count by what the rest of the body could hold, before memory is taken.
            // With 100 bytes left and at least 12 for each element, 8 pass and 9 are refused.
            // Dividing avoids an overflowing product, and a minimum of 0 gives no bound.
            size_t least = minimumEncoding(el);
            if (least && count > w.remaining() / least)
                return w.fail(std::string("array ") + r.name + "." + f.name + " count " + std::to_string(count) +
                              " is more than the body holds");
            // The arena returns zeroed memory, so texts in the new elements start as null and
            // their counts as 0.
            entries = static_cast<char*>(WireArenaAlloc(w.arena, size_t(count) * el.size));
            if (!entries)
                return w.fail("out of memory decoding an array");
        }
        std::memcpy(rec + f.offset, &entries, sizeof entries);
    } else if (count && !entries) {
        return w.fail(std::string("array ") + r.name + "." + f.name + " is null with a count of " +
                      std::to_string(count));
    }
    // Each element is given just its own size as available room, so trailing data inside one
    // cannot reach into the next.
    for (uint32_t i = 0; i < count; ++i)
        if (!walkRecord(w, el, entries + size_t(i) * el.size, el.size))
            return false;
    return true;
}

// recAvail is how many bytes may be touched from rec on: the receive buffer's size when decoding,
// the caller's length when encoding. Only trailing data is checked against it, so callers make
// sure beforehand that the fixed part fits.
bool walkRecord(Walk& w, const WireRecord& r, char* rec, size_t recAvail)
{
    for (const WireField& f : r.fields) {
        char* field = rec + f.offset;
        switch (f.kind) {
        case WireKind::U64: {
            uint64_t v;
            // Values pass through a local copy, which needs no alignment of the field. When
            // encoding, the copy back stores the value just read.
            std::memcpy(&v, field, 8);
            if (!w.xdr->u64(&v))
                return false;
            std::memcpy(field, &v, 8);
            break;
        }
        case WireKind::U32: {
            uint32_t v;
            std::memcpy(&v, field, 4);
            if (!w.xdr->u32(&v))
                return false;
            std::memcpy(field, &v, 4);
            break;
        }
        case WireKind::I32: {
            int32_t v;
            std::memcpy(&v, field, 4);
            if (!w.xdr->i32(&v))
                return false;
            std::memcpy(field, &v, 4);
            break;
        }
        case WireKind::Text:
            if (!walkText(w, f, field, r))
                return false;
            break;
        case WireKind::Array:
            if (!walkArray(w, f, rec, r))
                return false;
            break;
        case WireKind::Trailing: {
            uint32_t len = WireGetU32(rec, f.countOffset);
            // Added as size_t so that a length near the 32-bit maximum cannot wrap and pass the
            // test.
            if (size_t(f.offset) + len > recAvail)
                return w.fail(std::string(r.name) + " trailing data of " + std::to_string(len) + " bytes " +
                              (w.decoding ? "does not fit the receive buffer" : "runs past the body's length"));
            // The stream would refuse this as well, but without a text; the caller would then
            // report only a truncated body.
            if (w.decoding && len > w.remaining())
                return w.fail(std::string(r.name) + " trailing data runs past the end of the body");
            if (!w.xdr->opaque(field, len))
                return false;
            break;
        }
        }
    }
    return true;
}

// The bytes `rec` occupies in a buffer: the record, and for FSR_MSG_OPEN_CHUNK its trailing data.
size_t recordExtent(const WireRecord& r, const char* rec)
{
    // Trailing data replaces the record's size instead of adding to it, because it starts at its
    // own offset. With offset 20, a length of 5 gives 25, whatever r.size is.
    size_t n = r.size;
    for (const WireField& f : r.fields)
        if (f.kind == WireKind::Trailing)
            n = f.offset + size_t(WireGetU32(rec, f.countOffset));
    return n;
}

// Header in front of each payload, newest chunk first. total is cumulative, so the head alone
// answers WireArenaBytes: payloads of 10 and then 20 bytes give 26 and then 16 + 20 + 26 = 62.
struct ArenaChunk {
    ArenaChunk* next;
    size_t total;  // bytes of this chunk and all older ones; also keeps the payload 16-byte aligned
};
static_assert(sizeof(ArenaChunk) == 16);

}  // namespace

const char* WQS_FileSystemRestore_PM_STRING(unsigned long code)
{
    if (const WireMessage* m = WireFindMessage(code))
        return m->name;
    // An unknown code is written into one buffer per thread, so the returned text lasts only until
    // the same thread asks for another unknown code. Copy it to keep it.
    thread_local char hex[24];
    snprintf(hex, sizeof hex, "0x%lx", code);
    return hex;
}

const char* WQS_PRIM_STRING(unsigned long code)
{
    return WQS_FileSystemRestore_PM_STRING(code);
}

std::span<const WireMessage> WireMessages()
{
    return wire_layouts::kMessages;
}

std::optional<unsigned long> WireCodeFromName(std::string_view name)
{
    for (const WireMessage& m : wire_layouts::kMessages)
        if (name == m.name)
            return m.code;
    // Copied because strtoul needs a terminated string. A leading minus is refused since strtoul
    // would turn "-1" into the largest value, and an empty text since it would read as 0.
    std::string text(name);
    if (text.empty() || text[0] == '-')
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    // Base 0 accepts "16", "0x10" and "020" for the same code. errno was cleared first because
    // strtoul sets it on overflow but does not reset it; text left over, as in "12x", is refused.
    unsigned long v = strtoul(text.c_str(), &end, 0);
    if (errno || *end)
        return std::nullopt;
    return v;
}

const WireRecord* WireFindRecord(std::string_view name)
{
    for (const WireRecord* r : wire_layouts::kRecords)
        if (name == r->name)
            return r;
    return nullptr;
}

void* WireArenaAlloc(void** head, size_t bytes)
{
    if (bytes > SIZE_MAX - sizeof(ArenaChunk))
        return nullptr;
    // Zeroed memory is part of the contract: walkText relies on it for the terminator and
    // walkArray for null pointers in new elements. On failure *head stays as it was.
    auto* chunk = static_cast<ArenaChunk*>(calloc(1, sizeof(ArenaChunk) + bytes));
    if (!chunk)
        return nullptr;
    chunk->next = static_cast<ArenaChunk*>(*head);
    chunk->total = sizeof(ArenaChunk) + bytes + (chunk->next ? chunk->next->total : 0);
    *head = chunk;
    return chunk + 1;
}

size_t WireArenaBytes(const void* head)
{
    return head ? static_cast<const ArenaChunk*>(head)->total : 0;
}

namespace {
// Frees from the newest chunk back to keep, which stays as the new head. keep must be on the chain
// or null; with null the whole chain goes and *head ends up null.
void arenaFreeUntil(void** head, void* keep)
{
    auto* chunk = static_cast<ArenaChunk*>(*head);
    while (chunk && chunk != keep) {
        ArenaChunk* next = chunk->next;
        free(chunk);
        chunk = next;
    }
    *head = chunk;
}
}  // namespace

void WireArenaFree(void** head)
{
    arenaFreeUntil(head, nullptr);
}

CYvError WireEncodeBody(unsigned long code, const void* record, size_t length, std::vector<char>& out)
{
    const WireMessage* m = WireFindMessage(code);
    // No record means an empty body, whatever the code; out is left as it is.
    if (!record)
        return CYvError::Success();
    if (m && m->body == WireBody::None) {
        std::string text = std::string(m->name) + " is sent without a body";
        return protocolError(text.c_str());
    }
    // A code not in the table is treated as raw bytes.
    if (!m || m->body == WireBody::Raw) {
        if (length > kWireMaxFrame - 4)
            return protocolError("body is longer than a frame may be");
        const char* p = static_cast<const char*>(record);
        out.insert(out.end(), p, p + length);
        return CYvError::Success();
    }
    const WireRecord& r = *m->record;
    if (length < r.size) {
        std::string text = std::string(m->name) + ": body length " + std::to_string(length) +
                           " is shorter than its record " + r.name + " (" + std::to_string(r.size) + ")";
        return protocolError(text.c_str());
    }
    // XDR writes only through the pointers it is given, so the record is not changed.
    char* rec = const_cast<char*>(static_cast<const char*>(record));
    // Only a first guess, since texts and array elements lie outside the extent: 100 bytes start
    // with 456, then 1824, growing by four up to the frame limit.
    size_t capacity = 2 * recordExtent(r, rec) + 256;
    for (;;) {
        std::vector<char> buf(capacity);
        XdrStream xdr(buf.data(), capacity, false);
        // The stream size and arena are for decoding only, hence 0 and null.
        Walk w{&xdr, false, 0, nullptr, {}};
        bool ok = walkRecord(w, r, rec, length);
        size_t used = xdr.pos();
        if (ok) {
            // Appended only after a complete walk, so a failed or repeated attempt leaves nothing
            // in out.
            out.insert(out.end(), buf.begin(), buf.begin() + used);
            return CYvError::Success();
        }
        // A message means the data itself is wrong and more room would not help; without one the
        // buffer was too small and the loop tries again.
        if (!w.error.empty()) {
            std::string text = std::string(m->name) + ": " + w.error;
            return protocolError(text.c_str());
        }
        if (capacity >= kWireMaxFrame)
            return protocolError("body is longer than a frame may be");
        capacity = std::min(capacity * 4, kWireMaxFrame);
    }
}

CYvError WireDecodeBody(unsigned long code, const char* data, size_t size, void* dest, size_t destSize,
                        size_t& validLen, void** arena)
{
    validLen = 0;
    const WireMessage* m = WireFindMessage(code);
    const char* name = WQS_FileSystemRestore_PM_STRING(code);
    // An empty body succeeds for every code and leaves dest untouched, so callers must look at
    // validLen before reading the record.
    if (size == 0)
        return CYvError::Success();
    if (m && m->body == WireBody::None) {
        std::string text = std::string(name) + " carries a body of " + std::to_string(size) + " bytes; it has none";
        return protocolError(text.c_str());
    }
    if (!m || m->body == WireBody::Raw) {
        if (size > destSize || !dest) {
            std::string text = std::string(name) + " body of " + std::to_string(size) +
                               " bytes does not fit the receive buffer of " + std::to_string(destSize);
            return protocolError(text.c_str());
        }
        std::memcpy(dest, data, size);
        validLen = size;
        return CYvError::Success();
    }
    const WireRecord& r = *m->record;
    if (r.size > destSize || !dest) {
        std::string text = std::string(name) + " record " + r.name + " of " + std::to_string(r.size) +
                           " bytes does not fit the receive buffer of " + std::to_string(destSize);
        return protocolError(text.c_str());
    }
    char* rec = static_cast<char*>(dest);
    // The walk depends on this: pointers start null and counts start at 0 until their fields are
    // read.
    std::memset(rec, 0, r.size);
    // Remembers the head so that a failure frees only this call's chunks; those of earlier bodies
    // in the same arena stay.
    void* before = *arena;
    XdrStream xdr(const_cast<char*>(data), size, true);
    Walk w{&xdr, true, size, arena, {}};
    bool ok = walkRecord(w, r, rec, destSize);
    size_t used = xdr.pos();
    std::string problem;
    if (!ok)
        problem = w.error.empty() ? "body is truncated (" + std::to_string(size) + " bytes)" : w.error;
    else if (used != size)
        problem = "body of " + std::to_string(size) + " bytes is longer than its record's encoding (" +
                  std::to_string(used) + ")";
    // The record is cleared along with the freeing, because it may already hold pointers into the
    // chunks just released.
    if (!problem.empty()) {
        arenaFreeUntil(arena, before);
        std::memset(rec, 0, r.size);
        std::string text = std::string(name) + ": " + problem;
        return protocolError(text.c_str());
    }
    // Counts the bytes filled in dest, not the bytes of the body: arena contents are left out, and
    // trailing data is included.
    validLen = recordExtent(r, rec);
    return CYvError::Success();
}
