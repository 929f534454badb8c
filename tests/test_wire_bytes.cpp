// The bytes of encoded bodies, word by word as XDR (RFC 4506) lays them out: big-endian words, a
// hyper's high word first, a text as a "present" bool, its length and its bytes padded with zeros to
// a word, trailing data padded the same way. Peers of other builds read these bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/wire.h"
#include "restore/controller/messages.h"

namespace {

std::string Hex(const std::vector<char>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && i % 4 == 0)
            out += ' ';
        const auto b = static_cast<unsigned char>(bytes[i]);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::vector<char> Bytes(const std::string& hex)
{
    std::vector<char> out;
    for (size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

const char kZeros8[] = "00000000 00000000 ";

std::string Zeros(int hypers)
{
    std::string out;
    for (int i = 0; i < hypers; ++i)
        out += kZeros8;
    return out;
}

struct Case {
    const char* what;
    unsigned long code;
    std::vector<char> record;  // the record's bytes (its pointers to texts and entries included)
    std::string hex;
};

TEST(WireBytes, BodiesAreTheXdrOfTheirFieldsWordByWord)
{
    static char path0[] = "/data/a";
    static char link1[] = "lnk";
    static FSRSeekArchive_10_V2 entries[2];
    entries[0].offset = 0x0102030405060708ull;
    entries[0].path = path0;
    entries[0].ctime = 77;
    entries[1].linkName = link1;
    entries[1].flags = 0x80000001ull;
    entries[1].extra96 = ~0ull;
    FSRSeekArchiveArray_10_V2 array;
    array.count = 2;
    array.entries = entries;

    alignas(16) char chunkBytes[FSR_OPEN_CHUNK_HEAD_SIZE + 8] = {};
    auto* chunk = new (chunkBytes) FSROpenChunk;
    chunk->chunkId = 99;
    chunk->trailingLen = 5;
    std::memcpy(chunk->trailing(), "TRAIL", 5);

    const int32_t task = -2;
    auto raw = [](const void* p, size_t n) {
        const char* c = static_cast<const char*>(p);
        return std::vector<char>(c, c + n);
    };
    const std::vector<Case> cases = {
        {"a seek array: a count, hypers, a text absent and present (padded), words", FSR_MSG_SEEK_TO_OFFSET_10_V2,
         raw(&array, sizeof array),
         // count; entry 0: offset, word1, version, linkName absent, flags, path "/data/a" (7 + 1 pad),
         // mtime, size, two unread words, ctime 77, extra88, extra96
         "00000002 01020304 05060708 " + Zeros(2) + "00000000 " + Zeros(1) + "00000001 00000007 2f646174 612f6100 " +
             Zeros(4) + "00000000 0000004d " + Zeros(2) +
             // entry 1: linkName "lnk" (3 + 1 pad), flags, path absent, extra96 all ones
             Zeros(3) + "00000001 00000003 6c6e6b00 00000000 80000001 00000000 " + Zeros(6) + "ffffffff ffffffff"},
        {"an open chunk: its head and five trailing bytes padded to eight", FSR_MSG_OPEN_CHUNK,
         raw(chunkBytes, FSR_OPEN_CHUNK_HEAD_SIZE + 5),
         Zeros(4) + "00000000 00000063 " + Zeros(5) + "00000005 " + Zeros(1) + "54524149 4c000000"},
        {"a negative int", FSR_MSG_DISTRIBUTED_TASKID, raw(&task, sizeof task), "fffffffe"},
    };
    for (const Case& c : cases) {
        std::vector<char> wire;
        ASSERT_FALSE(WireEncodeBody(c.code, c.record.data(), c.record.size(), wire).IsError()) << c.what;
        const std::vector<char> expected = Bytes(c.hex);
        EXPECT_EQ(Hex(wire), Hex(expected)) << c.what;

        // And the bytes decode to the record again.
        alignas(16) char dest[512];
        void* arena = nullptr;
        size_t valid = 0;
        ASSERT_FALSE(
            WireDecodeBody(c.code, expected.data(), expected.size(), dest, sizeof dest, valid, &arena).IsError())
            << c.what;
        std::vector<char> again;
        EXPECT_FALSE(WireEncodeBody(c.code, dest, valid, again).IsError()) << c.what;
        EXPECT_EQ(Hex(again), Hex(expected)) << c.what;
        WireArenaFree(&arena);
    }
}

// A text's padding and length are checked against the body: a body cut inside the padding, or a
// length running past its end, is refused.
TEST(WireBytes, TextsCutInsideTheirPaddingAreRefused)
{
    // One entry: count, offset, word1, version, linkName absent, flags, path "/data/a" at bytes 40
    // to 55 (present, length, seven bytes and one of padding), then seven hypers.
    const std::vector<char> whole =
        Bytes("00000001 " + Zeros(3) + "00000000 " + Zeros(1) + "00000001 00000007 2f646174 612f6100 " + Zeros(4) +
              "00000000 0000004d " + Zeros(2));
    alignas(16) char dest[512];
    ASSERT_EQ(whole.size(), 112u);
    for (size_t cut : {size_t{46}, size_t{50}, size_t{55}, size_t{111}}) {
        std::vector<char> body(whole.begin(), whole.begin() + static_cast<long>(cut));
        void* arena = nullptr;
        size_t valid = 0;
        EXPECT_TRUE(
            WireDecodeBody(FSR_MSG_SEEK_TO_OFFSET_10_V2, body.data(), body.size(), dest, sizeof dest, valid, &arena)
                .IsError())
            << "cut at " << cut;
        EXPECT_EQ(arena, nullptr) << "cut at " << cut;
    }
    void* arena = nullptr;
    size_t valid = 0;
    EXPECT_FALSE(
        WireDecodeBody(FSR_MSG_SEEK_TO_OFFSET_10_V2, whole.data(), whole.size(), dest, sizeof dest, valid, &arena)
            .IsError());
    WireArenaFree(&arena);
}

}  // namespace
