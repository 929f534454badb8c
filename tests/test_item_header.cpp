/*
 * Checks how item headers and pre-headers pass between network and host byte order, and how the
 * header's constructor and time accessors behave. Inputs are mostly written big-endian at raw byte
 * offsets, so the tests pin the layout of the stream and not just the agreement of the two
 * conversions. Storage is often filled with a non-zero pattern before a call, which makes any byte
 * the code failed to write show up. The name fields get special attention, since they may arrive
 * without a terminator.
 */
#include "platform/item_header.h"

#include <endian.h>
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>

namespace {

// Writes through memcpy at a byte offset, which needs no alignment. Nothing checks the range, so
// the offset plus four must stay within the record.
void PutBe32(RZFileHeader& h, size_t off, uint32_t v)
{
    v = htobe32(v);
    std::memcpy(reinterpret_cast<unsigned char*>(&h) + off, &v, 4);
}

// The eight-byte form, with the same duty on the caller. Mode 0100644 is 0x81A4, so at offset 16
// it leaves zeros in bytes 16 to 21, then 0x81 and 0xA4.
void PutBe64(RZFileHeader& h, size_t off, uint64_t v)
{
    v = htobe64(v);
    std::memcpy(reinterpret_cast<unsigned char*>(&h) + off, &v, 8);
}

unsigned char* Bytes(RZFileHeader& h)
{
    return reinterpret_cast<unsigned char*>(&h);
}

}  // namespace

TEST(ItemHeader, ConstructorZeroesFixedPartAndFirstNameByte)
{
    // Placement new needs storage aligned for the record. Using raw bytes lets the test see what
    // was there before construction, and means the destructor must be called by hand at the end.
    alignas(RZFileHeader) unsigned char storage[sizeof(RZFileHeader)];
    std::memset(storage, 0xAA, sizeof storage);
    auto* h = new (storage) RZFileHeader();
    // The bound is inclusive on purpose: the byte just after the fixed part is the first of the
    // name, and zeroing it makes the name an empty string.
    for (size_t i = 0; i <= RZ_FILE_HEADER_FIXED_SIZE; ++i)
        ASSERT_EQ(storage[i], 0) << "byte " << i;
    EXPECT_EQ(storage[RZ_FILE_HEADER_FIXED_SIZE + 1], 0xAA);  // the rest of the name is not touched
    h->~RZFileHeader();
}

TEST(ItemHeader, ConvertsEveryWideFieldAndLeavesSingleBytes)
{
    RZFileHeader net;
    std::memset(Bytes(net), 0, sizeof net);
    PutBe32(net, 0, 2);
    PutBe32(net, 8, 3);
    PutBe32(net, 12, 6);
    PutBe64(net, 16, 0100644);
    PutBe64(net, 24, 1000);
    PutBe64(net, 32, 100);
    PutBe32(net, 44, 0x803);
    PutBe64(net, 48, RZ_OPT_HSM_STUB);
    // Eight different bytes reveal any wrong order, including two 32-bit halves that are each
    // swapped correctly but left in the wrong places.
    PutBe64(net, 56, 0x0102030405060708ULL);
    PutBe64(net, 64, 1700000000);
    PutBe64(net, 72, 1700000001);
    PutBe32(net, 104, 0x1);
    PutBe32(net, 108, RZ_FLAG_LONG_PATH);
    PutBe32(net, 112, 0x0801);
    PutBe32(net, 116, 0x2);
    const unsigned char single[4] = {0x01, 0x02, 0x03, 0x04};
    // These four bytes are separate one-byte fields. Converting them as one 32-bit number would
    // turn 1, 2, 3, 4 into 4, 3, 2, 1.
    std::memcpy(Bytes(net) + 120, single, 4);
    const unsigned char atime[4] = {0x00, 0x00, 0x01, 0x00};
    std::memcpy(Bytes(net) + 124, atime, 4);
    PutBe32(net, 128, RZ_PLATFORM_UNIX);
    std::strcpy(net.h_filename, "/src/a");
    RZFileHeader before = net;

    RZFileHeader out;
    std::memset(Bytes(out), 0x5A, sizeof out);
    EXPECT_EQ(ConvertRZFileHeaderFromNetOrder(&net, &out), 0);

    EXPECT_EQ(std::memcmp(&before, &net, sizeof net), 0) << "input changed";
    EXPECT_EQ(out.h_version, 2u);
    EXPECT_EQ(out.h_nlink, 3u);
    EXPECT_EQ(out.h_namelen, 6u);
    EXPECT_EQ(out.h_mode, 0100644u);
    EXPECT_EQ(out.h_uid, 1000u);
    EXPECT_EQ(out.h_gid, 100u);
    EXPECT_EQ(out.h_dev, 0x803u);
    EXPECT_EQ(out.h_optflags, RZ_OPT_HSM_STUB);
    EXPECT_EQ(out.h_size, 0x0102030405060708ULL);
    EXPECT_EQ(out.h_mtime, 1700000000u);
    EXPECT_EQ(out.h_ctime, 1700000001u);
    EXPECT_EQ(out.inode(), 0x100000002ULL);
    // The inode number travels in two words apart from each other: 1 at offset 104 is the high
    // half and 2 at offset 116 the low half.
    EXPECT_EQ(out.h_flags, RZ_FLAG_LONG_PATH);
    EXPECT_EQ(out.h_rdev, 0x0801u);
    EXPECT_EQ(std::memcmp(Bytes(out) + 120, single, 4), 0);
    EXPECT_EQ(out.h_atime, 256u);
    EXPECT_EQ(out.h_platform, RZ_PLATFORM_UNIX);
    EXPECT_STREQ(out.h_filename, "/src/a");
    // The output began as 0x5A throughout, so zeros here prove that the conversion writes the
    // whole name field and leaves no old bytes behind the terminator.
    for (size_t i = 6; i < RZ_FILE_HEADER_NAME_SIZE; ++i)
        ASSERT_EQ(out.h_filename[i], '\0') << "name padding at " << i;
}

TEST(ItemHeader, NameIsAlwaysTerminated)
{
    struct Case {
        const char* what;
        size_t length;
        size_t expected;
    };
    const Case cases[] = {
        {"full 1028-byte name loses its last byte", 1028, 1027},
        {"1027-byte name fits", 1027, 1027},
        {"empty name", 0, 0},
    };
    for (const Case& c : cases) {
        RZFileHeader net;
        std::memset(Bytes(net), 0, RZ_FILE_HEADER_FIXED_SIZE);
        std::memset(net.h_filename, 0, sizeof net.h_filename);
        // At 1028 bytes the fill leaves no terminator in the input, so the conversion must give up
        // the last byte for one and 1027 remain. At 1027 the terminator is already there and
        // nothing is lost.
        std::memset(net.h_filename, 'n', c.length);
        RZFileHeader out;
        std::memset(Bytes(out), 0x5A, sizeof out);
        ConvertRZFileHeaderFromNetOrder(&net, &out);
        EXPECT_EQ(strnlen(out.h_filename, sizeof out.h_filename), c.expected) << c.what;
        EXPECT_EQ(out.h_filename[RZ_FILE_HEADER_NAME_SIZE - 1], '\0') << c.what;
    }
}

TEST(ItemHeader, ConversionInPlaceAndRoundTrip)
{
    RZFileHeader host;
    // The constructor clears only the first name byte; the rest must be defined because the final
    // comparison covers the whole record.
    std::memset(host.h_filename, 0, sizeof host.h_filename);
    host.h_version = 2;
    host.h_mode = 0120777;
    host.h_size = 11;
    host.setInode(0xABCDEF0123ULL);
    host.h_isFromHFS = 1;
    host.h_unused121[0] = 9;
    std::strcpy(host.h_filename, "/tmp/src/link");

    RZFileHeader net;
    ConvertRZFileHeaderToNetOrder(&host, &net);
    EXPECT_EQ(be64toh(*reinterpret_cast<uint64_t*>(Bytes(net) + 16)), 0120777u);
    // Input and output are the same record, so the conversion must not overwrite a field before it
    // has read it.
    ConvertRZFileHeaderFromNetOrder(&net, &net);  // same record both ways
    EXPECT_EQ(std::memcmp(&host, &net, sizeof host), 0);
}

TEST(ItemHeader, PreHeaderByteOrder)
{
    FSRPreHeader net;
    std::memset(&net, 0, sizeof net);
    net.flags = htobe32(PREHDR_FLAG_HLINK | PREHDR_FLAG_HLINK_FIRST);
    net.value = htobe32(7);
    // The link name fills its field completely, so the conversion itself must supply the
    // terminator in the last byte.
    std::memset(net.linkName, 'x', sizeof net.linkName);  // no terminator in the stream
    FSRPreHeader host;
    ConvertFSRPreHeaderByteOrder(&net, &host);
    EXPECT_EQ(host.flags, PREHDR_FLAG_HLINK | PREHDR_FLAG_HLINK_FIRST);
    EXPECT_EQ(host.value, 7u);
    EXPECT_EQ(strnlen(host.linkName, sizeof host.linkName), FSR_PRE_HEADER_NAME_SIZE - 1);
}

TEST(ItemHeader, TimesAreSignedAndTheAccessTimeIsWidenedNearTheModificationTime)
{
    struct Case {
        const char* name;
        int64_t mtime;
        int64_t atime;  // only its low 32 bits travel
    };
    // The access time is rebuilt as the value with the same low 32 bits that lies near the
    // modification time. Stored, -86400 becomes 4294880896; next to a modification time of 3600,
    // the nearer reading is -86400 again. In the 2038 case 2200000000 must stay positive, although
    // its low 32 bits read as a signed number would be negative.
    const Case cases[] = {
        {"1901", -2146608000, -2146608000},
        {"2200", 7258118400, 7258118400},
        {"epoch", 0, 0},
        {"today", 1797623828, 1797623900},
        {"accessed-after-2038-modified-before", 2000000000, 2200000000},
        {"accessed-a-day-before-1970", 3600, -86400},
        {"2200-accessed-earlier", 7258118400, 7258118400 - 86400 * 365},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RZFileHeader h;
        h.h_mtime = static_cast<uint64_t>(c.mtime);
        // In the epoch case this stores -1 in an unsigned field as all one bits, which the
        // accessor must return as -1.
        h.h_ctime = static_cast<uint64_t>(c.mtime - 1);
        h.h_atime = static_cast<uint32_t>(c.atime);
        EXPECT_EQ(h.modifyTime(), c.mtime);
        EXPECT_EQ(h.changeTime(), c.mtime - 1);
        EXPECT_EQ(h.accessTime(), c.atime);
    }
}
