// Message codes, their names, and the XDR encoding of every body layout.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/wire.h"
#include "restore/controller/messages.h"

namespace wiretest {

// Builds a record of any layout in a raw buffer: distinct numbers per field, texts (some null),
// arrays of a few entries and trailing bytes, all kept alive by the builder.
class RecordBuilder {
public:
    void* build(const WireRecord& r, unsigned seed, size_t capacity = 512);
    void fill(const WireRecord& r, void* rec, unsigned seed);
    static uint32_t countFor(const WireRecord& r, uint32_t offset, unsigned seed);

private:
    // Owns every record and entry array handed out; the blocks are on the heap, so pointers to
    // them stay valid while the deque grows.
    std::deque<std::unique_ptr<uint64_t[]>> blocks_;
    std::deque<std::string> texts_;  // deque: the texts never move
};

// The block is made of 64-bit words so that 8-byte fields are aligned, and it is zeroed so that
// gaps and unset fields have a known value. The capacity isn't checked against the layout: it must
// hold the record and its trailing bytes. The pointer lives as long as the builder.
void* RecordBuilder::build(const WireRecord& r, unsigned seed, size_t capacity)
{
    uint64_t* buf = blocks_.emplace_back(std::make_unique<uint64_t[]>(capacity / 8 + 1)).get();
    std::memset(buf, 0, capacity);
    fill(r, buf, seed);
    return buf;
}

// Arrays and trailing data read their length back from the record, so a layout must list the count
// field before the field it counts; otherwise the count would still be zero here. Entries are
// filled by recursion with seeds of their own.
void RecordBuilder::fill(const WireRecord& r, void* rec, unsigned seed)
{
    for (const WireField& f : r.fields) {
        switch (f.kind) {
        case WireKind::U64:
            // The constant is wider than 32 bits, so both halves are non-zero even for seed 0, and
            // a lost or swapped half changes the number.
            WireSetU64(rec, f.offset, (uint64_t(seed) << 40) + f.offset * 7 + 0x123456789ull);
            break;
        case WireKind::U32:
            WireSetU32(rec, f.offset, countFor(r, f.offset, seed));
            break;
        case WireKind::I32:
            // Negative, so that the sign has to survive: seed 1 at offset 24 gives -124.
            WireSetI32(rec, f.offset, -int32_t(seed * 100 + f.offset));
            break;
        case WireKind::Text:
            // Over the seeds 0 to 3 a text field of a top-level record is null exactly once: at
            // offset 16, for instance, with seed 1, since 2 + 1 is 3.
            if ((f.offset / 8 + seed) % 4 == 3) {
                WireSetPointer(rec, f.offset, nullptr);
            } else {
                // The text names its record, field and seed, so no two fields of a record share
                // one, and it ends in bytes above 0x7f to cover characters outside ASCII.
                std::string& s =
                    texts_.emplace_back(std::string(r.name) + "." + f.name + "/" + std::to_string(seed) + " \xc3\xa9");
                WireSetPointer(rec, f.offset, s.c_str());
            }
            break;
        case WireKind::Array: {
            uint32_t count = WireGetU32(rec, f.countOffset);
            // The extra word rounds the size up and keeps the block from being empty when the
            // count is 0. make_unique zeroes it, so the entries start as clear as a built record.
            char* entries = reinterpret_cast<char*>(
                blocks_.emplace_back(std::make_unique<uint64_t[]>(size_t(count) * f.element->size / 8 + 1)).get());
            for (uint32_t i = 0; i < count; ++i)
                fill(*f.element, entries + size_t(i) * f.element->size, seed * 10 + i + 1);
            // An empty array is stored as null, the same form compareRecords demands of a decoded
            // one.
            WireSetPointer(rec, f.offset, count ? entries : nullptr);
            break;
        }
        case WireKind::Trailing: {
            uint32_t len = WireGetU32(rec, f.countOffset);
            // The bytes lie in the record's own block, right behind its head, and are not reached
            // through a pointer. Seed 1 writes 1, 4, 7 and so on.
            for (uint32_t i = 0; i < len; ++i)
                static_cast<char*>(rec)[f.offset + i] = char(seed + i * 3);
            break;
        }
        }
    }
}

// A count field gets a few entries (0 for seed 0, to cover empty arrays); others a plain number.
uint32_t RecordBuilder::countFor(const WireRecord& r, uint32_t offset, unsigned seed)
{
    // A number is a count only if an array or trailing field refers to its offset, so the other
    // fields of the layout are searched. A random value here would make fill write past its
    // blocks.
    for (const WireField& g : r.fields) {
        if (g.countOffset == offset && g.kind == WireKind::Array)
            return seed % 4;
        if (g.countOffset == offset && g.kind == WireKind::Trailing)
            return seed == 0 ? 0 : 16 + seed;
    }
    return seed * 1000 + offset;
}

// Compares two records field by field through their layout; empty string = equal.
std::string compareRecords(const WireRecord& r, const void* a, const void* b)
{
    for (const WireField& f : r.fields) {
        // Becomes a path through nested records, as the message of an entry is appended to that of
        // its array.
        std::string where = std::string(r.name) + "." + f.name + ": ";
        switch (f.kind) {
        case WireKind::U64:
            if (WireGetU64(a, f.offset) != WireGetU64(b, f.offset))
                return where + "number differs";
            break;
        case WireKind::U32:
        case WireKind::I32:
            // Signed fields are read as unsigned too: equal bits mean equal numbers, whatever the
            // sign.
            if (WireGetU32(a, f.offset) != WireGetU32(b, f.offset))
                return where + "number differs";
            break;
        case WireKind::Text: {
            const char* x = WireGetText(a, f.offset);
            const char* y = WireGetText(b, f.offset);
            // Null and the empty text count as different, and strcmp is reached only when both are
            // set.
            if ((x == nullptr) != (y == nullptr) || (x && std::strcmp(x, y) != 0))
                return where + "text differs";
            break;
        }
        case WireKind::Array: {
            // Taking the count from the first record is enough as long as the layout lists the
            // count field earlier: a different count in the second has then already been reported.
            // The first record is the expected one, the second the decoded one.
            uint32_t count = WireGetU32(a, f.countOffset);
            const char* x = WireGetText(a, f.offset);
            const char* y = WireGetText(b, f.offset);
            if (count == 0 && y != nullptr)
                return where + "empty array decoded to a pointer";
            for (uint32_t i = 0; i < count; ++i) {
                std::string d =
                    compareRecords(*f.element, x + size_t(i) * f.element->size, y + size_t(i) * f.element->size);
                if (!d.empty())
                    return where + "entry " + std::to_string(i) + ": " + d;
            }
            break;
        }
        case WireKind::Trailing:
            if (std::memcmp(static_cast<const char*>(a) + f.offset, static_cast<const char*>(b) + f.offset,
                            WireGetU32(a, f.countOffset)) != 0)
                return where + "trailing data differs";
            break;
        }
    }
    return "";
}

// Bytes from the start of the record to the end of its inline data; texts and array entries lie
// elsewhere and don't count. An open chunk with 8 trailing bytes behind its 96-byte head gives
// 104. The encoder takes this as the caller's length, and the decoder must report the same number.
size_t extentOf(const WireRecord& r, const void* rec)
{
    for (const WireField& f : r.fields)
        if (f.kind == WireKind::Trailing)
            return f.offset + WireGetU32(rec, f.countOffset);
    return r.size;
}

}  // namespace wiretest

using namespace wiretest;

namespace {

// Big-endian XDR pieces for hand-made hostile bodies.
struct Bytes {
    std::vector<char> b;
    Bytes& u32(uint32_t v)
    {
        // Highest byte first: 0x12345678 is appended as 12 34 56 78. The shift is signed so that
        // the loop can end below zero.
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(char(v >> s));
        return *this;
    }
    Bytes& u64(uint64_t v) { return u32(uint32_t(v >> 32)).u32(uint32_t(v)); }
    // Adds neither a length nor padding; the caller writes both, as in a length of 2 followed by
    // "ab" and two zero bytes.
    Bytes& raw(const std::string& s)
    {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
};

TEST(WireNames, KnownCodesPrintTheirNameAndUnknownOnesTheirHex)
{
    EXPECT_STREQ(WQS_FileSystemRestore_PM_STRING(FSR_MSG_INIT_DATA), "FSR_MSG_INIT_DATA");
    EXPECT_STREQ(WQS_PRIM_STRING(FSR_MSG_SEEK_TO_OFFSET_10_V2), "FSR_MSG_SEEK_TO_OFFSET_10_V2");
    EXPECT_STREQ(WQS_FileSystemRestore_PM_STRING(FSR_GET_META_DATA_FOLDER), "FSR_GET_META_DATA_FOLDER");
    EXPECT_STREQ(WQS_FileSystemRestore_PM_STRING(0x18000077), "0x18000077");
    // This code lies in the same range as the named ones, so the range alone must not be enough to
    // give it a name.
    EXPECT_STREQ(WQS_PRIM_STRING(0x18000003), "0x18000003");
}

TEST(WireNames, EveryNameLooksUpToItsCodeOnce)
{
    std::vector<unsigned long> seen;
    for (const WireMessage& m : WireMessages()) {
        // Keeps the codes within 0x18000000 to 0x180000FF.
        EXPECT_EQ(m.code >> 8, 0x180000ul) << m.name;
        EXPECT_EQ(WireCodeFromName(m.name), m.code) << m.name;
        // Compares addresses: the lookup must return the table's own entry, not a copy of it.
        EXPECT_EQ(WireFindMessage(m.code), &m) << m.name;
        for (unsigned long c : seen)
            EXPECT_NE(c, m.code) << m.name;
        seen.push_back(m.code);
    }
    // A message added to the table or taken from it has to change this number too.
    EXPECT_EQ(WireMessages().size(), 43u);
    EXPECT_EQ(WireCodeFromName("0x18000017"), FSR_MSG_STOP);
    // The decimal form of the same code: 0x18000000 is 402653184, and 0x17 adds 23.
    EXPECT_EQ(WireCodeFromName("402653207"), FSR_MSG_STOP);
    EXPECT_FALSE(WireCodeFromName("FSR_MSG_NOT_THERE").has_value());
    // Leading digits are not enough; the whole text has to be a number.
    EXPECT_FALSE(WireCodeFromName("12abc").has_value());
    EXPECT_FALSE(WireCodeFromName("").has_value());
}

TEST(WireLayout, RecordsOfTheControllerAreTheOnesEncoded)
{
    // The records' header checks every field at compile time; this checks the lookups a peer uses.
    EXPECT_EQ(WireFindRecord("FSRSeekArchive_10_V2")->size, sizeof(FSRSeekArchive_10_V2));
    EXPECT_EQ(WireFindRecord("FSRInitData")->size, sizeof(FSRInitData));
    const WireField* f = WireFieldAt(WireLayoutOf(FSR_MSG_INIT_DATA), offsetof(FSRInitData, reservedOptions));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->kind, WireKind::Text);
    EXPECT_EQ(WireFindRecord("nothing"), nullptr);

    // Nothing is initialised at these declarations, so the zeros and nulls must come from the
    // types themselves.
    FSRInitData init;
    EXPECT_EQ(init.jobId, 0u);
    EXPECT_EQ(init.reservedOptions, nullptr);
    subclientFiles files;
    EXPECT_EQ(files.dir[0], '\0');
    EXPECT_EQ(files.files[9][0], '\0');
    FclRestoreMsg queued(FSR_MSG_RESTORE_END);
    EXPECT_EQ(queued.code, FSR_MSG_RESTORE_END);
    EXPECT_EQ(queued.buf, nullptr);
}

// Every layout, with several seeds (empty and filled arrays, null and set texts), survives an
// encode and a decode unchanged.
TEST(WireCodec, EveryRecordRoundTrips)
{
    for (const WireMessage& m : WireMessages()) {
        if (m.body != WireBody::Record)
            continue;
        // The seeds give top-level arrays of 0 to 3 entries and trailing data of 0, 17, 18 and 19
        // bytes.
        for (unsigned seed : {0u, 1u, 2u, 3u}) {
            RecordBuilder builder;
            void* rec = builder.build(*m.record, seed);
            size_t extent = extentOf(*m.record, rec);
            std::vector<char> wire;
            CYvError err = WireEncodeBody(m.code, rec, extent, wire);
            ASSERT_FALSE(err.IsError()) << m.name << ": " << err.AsString(1);

            alignas(16) char dest[512];
            // A field the decoder forgets to write keeps this pattern and fails the comparison,
            // where zeros could pass for a value.
            std::memset(dest, 0xAB, sizeof dest);
            void* arena = nullptr;
            size_t valid = 0;
            err = WireDecodeBody(m.code, wire.data(), wire.size(), dest, sizeof dest, valid, &arena);
            ASSERT_FALSE(err.IsError()) << m.name << ": " << err.AsString(1);
            EXPECT_EQ(valid, extent) << m.name;
            EXPECT_EQ(compareRecords(*m.record, rec, dest), "") << m.name << " seed " << seed;
            // Freed only after the comparison, because texts and entries of the decoded record
            // live in the arena. The call also resets the pointer.
            WireArenaFree(&arena);
            EXPECT_EQ(arena, nullptr);
        }
    }
}

TEST(WireCodec, SeekArrayV2KeepsNullLinkNameAndExtraWords)
{
    FSRSeekArchive_10_V2 entries[2];
    char path0[] = "/data/a";
    char link1[] = "lnk";
    entries[0].offset = 4096;
    entries[0].path = path0;
    entries[0].ctime = 77;
    entries[1].linkName = link1;
    entries[1].flags = SEEK_ARCHIVE_HLINK_FLAG | SEEK_ARCHIVE_PRE_HDR_HOLD;
    // All 64 bits set, so a cut to 32 bits would show.
    entries[1].extra96 = ~0ull;
    FSRSeekArchiveArray_10_V2 array;
    array.count = 2;
    array.entries = entries;

    std::vector<char> wire;
    ASSERT_FALSE(WireEncodeBody(FSR_MSG_SEEK_TO_OFFSET_10_V2, &array, sizeof array, wire).IsError());
    alignas(16) char dest[128] = {};
    void* arena = nullptr;
    size_t valid = 0;
    ASSERT_FALSE(
        WireDecodeBody(FSR_MSG_SEEK_TO_OFFSET_10_V2, wire.data(), wire.size(), dest, sizeof dest, valid, &arena)
            .IsError());
    auto* got = reinterpret_cast<FSRSeekArchiveArray_10_V2*>(dest);
    ASSERT_EQ(got->count, 2u);
    // Covers only the count and the pointer; the two entries are in the arena and are not part of
    // the record's length.
    EXPECT_EQ(valid, sizeof(FSRSeekArchiveArray_10_V2));
    EXPECT_EQ(got->entries[0].offset, 4096u);
    EXPECT_STREQ(got->entries[0].path, "/data/a");
    EXPECT_EQ(got->entries[0].linkName, nullptr);
    EXPECT_EQ(got->entries[0].ctime, 77u);
    EXPECT_STREQ(got->entries[1].linkName, "lnk");
    EXPECT_EQ(got->entries[1].path, nullptr);
    EXPECT_EQ(got->entries[1].flags, SEEK_ARCHIVE_HLINK_FLAG | SEEK_ARCHIVE_PRE_HDR_HOLD);
    EXPECT_EQ(got->entries[1].extra96, ~0ull);
    WireArenaFree(&arena);
}

TEST(WireCodec, OpenChunkCarriesItsTrailingDataInline)
{
    alignas(16) char rec[FSR_OPEN_CHUNK_HEAD_SIZE + 8] = {};
    // Built in place so that the trailing bytes can follow the head in the same block; a chunk
    // declared on its own would have no room for them.
    auto* chunk = new (rec) FSROpenChunk;
    chunk->chunkId = 99;
    chunk->trailingLen = 8;
    std::memcpy(chunk->trailing(), "TRAILING", 8);
    std::vector<char> wire;
    // The caller's length covers the head and the trailing data; a shorter one is refused.
    EXPECT_TRUE(WireEncodeBody(FSR_MSG_OPEN_CHUNK, rec, FSR_OPEN_CHUNK_HEAD_SIZE, wire).IsError());
    wire.clear();
    ASSERT_FALSE(WireEncodeBody(FSR_MSG_OPEN_CHUNK, rec, sizeof rec, wire).IsError());

    alignas(16) char dest[128] = {};
    void* arena = nullptr;
    size_t valid = 0;
    ASSERT_FALSE(
        WireDecodeBody(FSR_MSG_OPEN_CHUNK, wire.data(), wire.size(), dest, sizeof dest, valid, &arena).IsError());
    EXPECT_EQ(valid, FSR_OPEN_CHUNK_HEAD_SIZE + 8);
    EXPECT_EQ(reinterpret_cast<FSROpenChunk*>(dest)->chunkId, 99u);
    EXPECT_EQ(std::memcmp(dest + FSR_OPEN_CHUNK_HEAD_SIZE, "TRAILING", 8), 0);
    // Trailing data is copied into the destination itself, so nothing was allocated and there is
    // no arena to free.
    EXPECT_EQ(arena, nullptr);

    // No trailing data: the body is the 96-byte head.
    chunk->trailingLen = 0;
    wire.clear();
    ASSERT_FALSE(WireEncodeBody(FSR_MSG_OPEN_CHUNK, rec, FSR_OPEN_CHUNK_HEAD_SIZE, wire).IsError());
    ASSERT_FALSE(
        WireDecodeBody(FSR_MSG_OPEN_CHUNK, wire.data(), wire.size(), dest, sizeof dest, valid, &arena).IsError());
    EXPECT_EQ(valid, FSR_OPEN_CHUNK_HEAD_SIZE);
}

TEST(WireCodec, BodilessRawAndUnknownCodes)
{
    std::vector<char> wire;
    EXPECT_FALSE(WireEncodeBody(FSR_MSG_STOP, nullptr, 0, wire).IsError());
    EXPECT_TRUE(wire.empty());
    char body[4] = {1, 2, 3, 4};
    EXPECT_TRUE(WireEncodeBody(FSR_MSG_STOP, body, 4, wire).IsError());

    char dest[8] = {};
    void* arena = nullptr;
    // Starts at a value no call here returns, so the 0 expected below must have been written by
    // the decoder.
    size_t valid = 99;
    EXPECT_FALSE(WireDecodeBody(FSR_MSG_STOP, nullptr, 0, dest, sizeof dest, valid, &arena).IsError());
    EXPECT_EQ(valid, 0u);
    // This code has no record layout, so its bytes are copied as they are; the unknown code below
    // is treated the same way.
    EXPECT_FALSE(WireDecodeBody(FSR_JOB_START, body, 4, dest, sizeof dest, valid, &arena).IsError());
    EXPECT_EQ(valid, 4u);
    EXPECT_EQ(std::memcmp(dest, body, 4), 0);
    EXPECT_FALSE(WireDecodeBody(0x18000077, body, 4, dest, sizeof dest, valid, &arena).IsError());
    EXPECT_EQ(valid, 4u);
    // Four bytes into room for two is an error, not a shortened copy.
    EXPECT_TRUE(WireDecodeBody(0x18000077, body, 4, dest, 2, valid, &arena).IsError());
    EXPECT_EQ(arena, nullptr);
}

TEST(WireCodec, EncodeRefusesWhatTheReceiverWouldRefuse)
{
    FSRSeekArchiveArray array;
    array.count = 3;  // and no entries
    std::vector<char> wire;
    EXPECT_TRUE(WireEncodeBody(FSR_MSG_SEEK_TO_OFFSET, &array, sizeof array, wire).IsError());
    FSRSrcPath src;
    // One character above the limit, the shortest text that has to be refused.
    std::string longPath(kWireMaxText + 1, 'x');
    src.path = longPath.data();
    EXPECT_TRUE(WireEncodeBody(FSR_MSG_SRC_PATH, &src, sizeof src, wire).IsError());
    EXPECT_TRUE(WireEncodeBody(FSR_MSG_SRC_PATH, &src, sizeof src - 1, wire).IsError());
}

// Every prefix of a valid body, and bodies with bytes overwritten, decode to an error or to a
// record, never past the buffer (the sanitizers watch) and never leaking what a failure made.
TEST(WireCodec, CutAndCorruptedBodiesNeverOverrun)
{
    // A fixed start makes the damage the same in each run, so a failure can be repeated. The
    // unsigned arithmetic wraps around at 32 bits by definition.
    uint32_t state = 12345;
    auto next = [&state] { return state = state * 1103515245u + 12345u; };
    for (const WireMessage& m : WireMessages()) {
        if (m.body != WireBody::Record)
            continue;
        RecordBuilder builder;
        // Seed 3 gives the fullest records of the round trip: three entries per top-level array
        // and 19 trailing bytes.
        void* rec = builder.build(*m.record, 3);
        std::vector<char> wire;
        ASSERT_FALSE(WireEncodeBody(m.code, rec, extentOf(*m.record, rec), wire).IsError()) << m.name;
        // Stops one byte short of the whole body, which would decode.
        for (size_t cut = 1; cut < wire.size(); ++cut) {
            // A heap block of exactly this size lets the address sanitizer catch a write just
            // behind it.
            auto dest = std::make_unique<uint64_t[]>(16);  // 128 bytes, as the receive loop has
            void* arena = nullptr;
            size_t valid = 0;
            CYvError err = WireDecodeBody(m.code, wire.data(), cut, dest.get(), 128, valid, &arena);
            if (m.record->size <= 128) {
                EXPECT_TRUE(err.IsError()) << m.name << " cut at " << cut;
            }
            EXPECT_EQ(arena, nullptr) << m.name;
        }
        for (int round = 0; round < 200; ++round) {
            std::vector<char> bad = wire;
            for (int k = 0; k < 3; ++k)
                bad[next() % bad.size()] = char(next() >> 8);
            auto dest = std::make_unique<uint64_t[]>(16);
            void* arena = nullptr;
            size_t valid = 0;
            CYvError err = WireDecodeBody(m.code, bad.data(), bad.size(), dest.get(), 128, valid, &arena);
            // Both outcomes are allowed, since a changed byte inside a number still makes a valid
            // record. What must hold is that a failure leaves no arena and a success stays within
            // the 128 bytes.
            if (err.IsError()) {
                EXPECT_EQ(arena, nullptr) << m.name;
            } else {
                EXPECT_LE(valid, 128u);
            }
            WireArenaFree(&arena);
        }
    }
}

// One damaged body with the room offered for its record. The expected text ties each case to its
// own check, so a body refused for another reason fails the test.
struct HostileBody {
    const char* name;
    unsigned long code;
    std::vector<char> body;
    size_t destSize;
    const char* expect;  // part of the error text
};

TEST(WireCodec, HostileBodiesAreErrorsWithoutLeaksOrOverruns)
{
    // A text is encoded as a presence word, a length and its bytes, which the cases bend one at a
    // time: a length of 100 with 8 bytes left, or one above the limit. The array count is tried
    // above the limit and, at 100000, merely beyond the 8 bytes that follow. The case with two
    // entries fails after a complete first one, so what was made for that one must be undone too.
    const std::vector<HostileBody> cases = {
        {"truncated record", FSR_MSG_SRC_PATH, Bytes().u64(1).b, 128, "truncated"},
        {"body longer than its encoding", FSR_MSG_SRC_PATH, Bytes().u64(1).u64(2).u32(0).u64(5).b, 128,
         "longer than its record"},
        {"text without end", FSR_MSG_SRC_PATH, Bytes().u64(1).u64(2).u32(1).u32(100).raw("abcdefgh").b, 128,
         "runs past the end"},
        {"text above the limit", FSR_MSG_SRC_PATH, Bytes().u64(1).u64(2).u32(1).u32(1u << 30).b, 128,
         "longer than the limit"},
        {"huge array count", FSR_MSG_SEEK_TO_OFFSET, Bytes().u32(0xFFFFFFFF).b, 128, "above the limit"},
        {"count beyond the body", FSR_MSG_SEEK_TO_OFFSET, Bytes().u32(100000).u64(1).b, 128,
         "more than the body holds"},
        {"second entry's text runs out", FSR_MSG_SEEK_TO_OFFSET,
         Bytes()
             .u32(2)
             .u64(1)
             .u64(2)
             .u64(3)
             .u32(1)
             .u32(2)
             .raw(std::string("ab\0\0", 4))
             .u64(4)
             .u64(1)
             .u64(2)
             .u64(3)
             .u32(1)
             .u32(50)
             .raw("x")
             .b,
         128, "runs past the end"},
        {"trailing data bigger than the buffer", FSR_MSG_OPEN_CHUNK,
         [] {
             Bytes b;
             for (int i = 0; i < 10; ++i)
                 b.u64(i);
             // The 96-byte head fits into 128 bytes by itself; with 64 trailing bytes the record
             // needs 160.
             b.u32(64).u64(0).raw(std::string(64, 'z'));
             return b.b;
         }(),
         128, "does not fit"},
        {"record bigger than the buffer", FSR_MSG_INIT_DATA, std::vector<char>(88 + 13 * 4, 0), 128, "does not fit"},
        {"bodiless code with a body", FSR_MSG_STOP, Bytes().u32(7).b, 128, "has none"},
    };
    for (const HostileBody& c : cases) {
        alignas(16) char dest[256];
        // Zeroed so that a pointer found below can only have been left by the decoder.
        std::memset(dest, 0, sizeof dest);
        void* arena = nullptr;
        // Not zero, so that the reset to 0 on failure is seen.
        size_t valid = 7;
        CYvError err = WireDecodeBody(c.code, c.body.data(), c.body.size(), dest, c.destSize, valid, &arena);
        ASSERT_TRUE(err.IsError()) << c.name;
        EXPECT_NE(err.AsString(1).find(c.expect), std::string::npos) << c.name << ": " << err.AsString(1);
        EXPECT_EQ(arena, nullptr) << c.name << ": allocations of a failed decode must be freed";
        EXPECT_EQ(valid, 0u) << c.name;
        // Nothing of the failed record is left pointing into freed memory.
        const WireRecord* r = WireFindMessage(c.code)->record;
        // A code without a body has no record to look at, and a record larger than the room has
        // fields beyond what the decoder may write.
        if (!r || r->size > c.destSize)
            continue;
        for (const WireField& f : r->fields) {
            // Only these two kinds hold pointers, which would dangle once the arena is freed.
            if (f.kind == WireKind::Text || f.kind == WireKind::Array) {
                EXPECT_EQ(WireGetText(dest, f.offset), nullptr) << c.name << " " << f.name;
            }
        }
    }
}

}  // namespace
