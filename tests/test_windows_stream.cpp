// Files backed up from Windows: the backup stream parser over buffers cut anywhere, the streams it
// restores (data and sparse blocks in place) and those it passes over, stub data, damaged streams,
// and the Windows-file object on a real file through its data, holes and close.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <random>

#include "restore/codec/format.h"
#include "restore/controller/fclrestore.h"
#include "restore/factory/option_bits.h"
#include "restore/unix/companion.h"
#include "tests/test_objects_support.h"
#include "tests/win_stream_writer.h"

using namespace fsr_objects_test;
using fsrtest::WinStreamWriter;

namespace {

// A file in memory: the bytes written where they were written, and the zero runs left as holes.
// It holds no more than kLimit bytes (a write beyond fails with EFBIG).
class MemoryFile : public WinStreamRestore::Output {
public:
    // 64 MiB, enough for the offsets these tests expect to succeed, while a far offset from a
    // damaged stream cannot use up the memory.
    static constexpr uint64_t kLimit = 64u << 20;
    std::string content;
    std::vector<std::pair<uint64_t, uint64_t>> holes;
    // Blocks may come in any order: six bytes at 65536 first grow the content to 65542 with zeros
    // in front, and a later block at 0 replaces the start without shortening it. The handle is not
    // used, and a write is either taken whole or refused.
    ssize_t writeAt(int, uint64_t offset, const char* data, size_t length) override
    {
        // Tested before the resize, so a write that ends beyond the limit allocates nothing.
        if (offset + length > kLimit) {
            errno = EFBIG;
            return -1;
        }
        if (content.size() < offset + length)
            content.resize(offset + length);
        content.replace(offset, length, data, length);
        return static_cast<ssize_t>(length);
    }
    int zeroAt(int, uint64_t offset, uint64_t length) override
    {
        // The range is noted but the content is not grown; the zeros appear when a later write or
        // readAs extends it.
        holes.emplace_back(offset, length);
        return 0;
    }
    // The file as it reads with its length from the stream: holes are zeros (a length beyond
    // the limit is named, not made).
    std::string readAs(uint64_t end) const
    {
        std::string out = content;
        if (end > kLimit)
            return out + "<length " + std::to_string(end) + ">";
        // Extends but never cuts, so bytes written beyond the length the parser reports stay
        // visible and make the comparison fail.
        if (out.size() < end)
            out.resize(end);
        return out;
    }
};

// One buffer of the item's data, or a hole of that many zeros of the stream.
struct Piece {
    std::string data;
    // When this is not zero the piece is a run of zeros and its data is not looked at.
    uint64_t hole = 0;
    bool asData = false;  // the hole's zeros are written (a restore without holes)
};

// The outcome of one stream. A zero rc alone does not mean a good item: a stream that just stops
// early parses without error and shows only in the boundary.
struct Parsed {
    int rc = 0;
    bool boundary = false;
    std::string file;
    std::string stub;
    std::vector<std::pair<uint64_t, uint64_t>> holes;
    // What the Windows file makes of it: a failed parse, or a stream cut inside a record.
    bool itemFails() const { return rc != 0 || !boundary; }
};

// Each piece becomes one call of the parser, which keeps its state in between, so the way a test
// splits a stream is the way its buffers end. With the default of -1 no stub stream is set and the
// parser stays in its initial mode.
Parsed ParseStream(const std::vector<Piece>& pieces, int32_t stubId = -1)
{
    MemoryFile file;
    WinStreamRestore parser;
    if (stubId >= 0)
        parser.setStubdataStreamId(static_cast<uint32_t>(stubId));
    // The memory file ignores the handle, so the number opens nothing; it stands in for an open
    // file.
    parser.setHandle(3);
    parser.setOutput(&file);
    Parsed out;
    for (const Piece& p : pieces) {
        // The second argument is the reverse of asData: true lets zeros in the data stay a hole,
        // false has them written.
        out.rc = p.hole != 0 ? parser.parseZeros(p.hole, !p.asData)
                             : parser.parse(p.data.data(), static_cast<uint32_t>(p.data.size()));
        // Both are needed, because a failed write can come with a zero result from parse.
        if (out.rc != 0 || parser.didWriteFail())
            break;
    }
    out.boundary = parser.atRecordBoundary();
    // The length comes from the parser and not from the last write, so a trailing hole or an empty
    // end block still counts.
    out.file = file.readAs(parser.endOfData());
    out.stub.assign(parser.getStubData().begin(), parser.getStubData().end());
    out.holes = file.holes;
    return out;
}

// The test's own log writer while it lives.
struct LogScope {
    std::shared_ptr<fsrtest::CapturingLog> log = std::make_shared<fsrtest::CapturingLog>();
    // Takes the current writer while members are initialised, before the constructor body replaces
    // it. The shared pointer also keeps it alive until the destructor puts it back.
    std::shared_ptr<CLogWriterInterface> saved = g_ptrLogWriter;
    LogScope() { g_ptrLogWriter = log; }
    ~LogScope() { g_ptrLogWriter = saved; }
};

// Used as failure text, to show what was logged when an expected line is missing.
std::string Joined(const fsrtest::CapturingLog& log)
{
    std::string out;
    for (const std::string& line : log.lines())
        out += line + "\n";
    return out;
}

// Repeats every 23 bytes from the seed, 'a' to 'w' for example. As 23 shares no factor with usual
// buffer sizes, bytes that land at a shifted offset differ from the expected ones.
std::string Pattern(size_t n, char seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(seed + i % 23);
    return s;
}

TEST(WinStream, LittleEndianFieldsReadTheSameOnEveryHost)
{
    // The last byte has its top bit set, so a wrong sign extension would show in the 64-bit value.
    // The first byte is the lowest: 0x01 + 0x02 * 256 = 0x0201.
    const unsigned char bytes[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
    EXPECT_EQ(WinStreamParser::parse_ushort(bytes), 0x0201u);
    EXPECT_EQ(WinStreamParser::parse_ulong(bytes), 0x04030201u);
    EXPECT_EQ(WinStreamParser::parse_ulonglong(bytes), 0x8807060504030201ull);
}

// Each stream whole, then cut in two at every byte: the file is the same, only its data stream
// and sparse blocks in it.
TEST(WinStream, OnlyTheDataStreamAndSparseBlocksReachTheFileWhereverTheBuffersEnd)
{
    const std::string data = Pattern(300, 'a');
    // Zeros with text at 0 and 65536. The matching stream brings the later block first and ends
    // with an empty block at 70000, which carries no data but sets the length.
    std::string sparseFile(70000, '\0');
    sparseFile.replace(0, 5, "first");
    sparseFile.replace(65536, 6, "second");
    struct Case {
        const char* name;
        std::string stream;
        std::string file;
    };
    // The streams around the data must be stepped over by their exact length, name included, or
    // the next header would be read from the wrong place. A name of 256 bytes is the longest
    // accepted; 257 fails in a later test.
    const std::vector<Case> cases = {
        {"data-alone", WinStreamWriter().record(WinStreamWriter::Data, data).bytes(), data},
        {"security-alternate-data-then-data",
         WinStreamWriter()
             .record(WinStreamWriter::Security, Pattern(40, 's'))
             .record(WinStreamWriter::AlternateData, "hidden stream", ":ads:$DATA")
             .record(WinStreamWriter::Data, data)
             .record(WinStreamWriter::ObjectId, Pattern(64, 'o'))
             .bytes(),
         data},
        {"data-over-two-records-in-order",
         WinStreamWriter()
             .record(WinStreamWriter::Data, data.substr(0, 100))
             .record(WinStreamWriter::EaData, "attr")
             .record(WinStreamWriter::Data, data.substr(100))
             .bytes(),
         data},
        {"reparse-data-of-a-file-not-a-stub",
         WinStreamWriter().record(WinStreamWriter::Reparse, "target").record(WinStreamWriter::Data, data).bytes(),
         data},
        {"empty-streams-between",
         WinStreamWriter()
             .record(WinStreamWriter::Security, "")
             .record(WinStreamWriter::Data, data)
             .record(WinStreamWriter::AlternateData, "", ":empty:$DATA")
             .bytes(),
         data},
        {"sparse-blocks-in-place-with-the-end-block",
         WinStreamWriter()
             .record(WinStreamWriter::Data, "", "", WinStreamWriter::kSparseAttribute)
             .sparse(65536, "second")
             .sparse(0, "first")
             .sparse(70000, "")
             .bytes(),
         sparseFile},
        {"name-of-256-bytes",
         WinStreamWriter()
             .record(WinStreamWriter::AlternateData, "x", std::string(256, 'n'))
             .record(WinStreamWriter::Data, data)
             .bytes(),
         data},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole stream goes first, so a fault in the stream itself is reported apart from one
        // caused by a cut.
        Parsed whole = ParseStream({{c.stream}});
        EXPECT_EQ(whole.rc, 0);
        EXPECT_TRUE(whole.boundary);
        EXPECT_EQ(whole.file, c.file);
        // From 1 to one below the size, so neither buffer is empty and the cut falls in turn
        // inside headers, names, sparse offsets and payloads.
        for (size_t cut = 1; cut < c.stream.size(); ++cut) {
            Parsed two = ParseStream({{c.stream.substr(0, cut)}, {c.stream.substr(cut)}});
            ASSERT_EQ(two.rc, 0) << "cut at " << cut;
            EXPECT_TRUE(two.boundary) << "cut at " << cut;
            // ASSERT ends the test at the first bad cut instead of repeating the same failure for
            // the many that follow.
            ASSERT_EQ(two.file, c.file) << "cut at " << cut;
        }
    }
}

// Streams of random records, some damaged or cut short: wherever one buffer ends and the next
// begins, the item ends as with the whole stream, with the same file and stub data.
TEST(WinStream, AnyCutInTwoEndsTheItemAsTheWholeStreamDoes)
{
    // A fixed seed makes the stream number in a failure message point to the same stream on the
    // next run.
    std::mt19937 random(20261219);
    // Gives 0 to below - 1; below must not be 0, as it is the divisor.
    auto pick = [&](uint32_t below) { return static_cast<uint32_t>(random() % below); };
    for (int n = 0; n < 150; ++n) {
        WinStreamWriter writer;
        const uint32_t records = 1 + pick(5);
        for (uint32_t r = 0; r < records; ++r) {
            // About one record in twelve gets an id from 10 to 12, which the parser rejects; the
            // others get 0 to 9.
            const uint32_t id = pick(12) == 0 ? 10 + pick(3) : pick(10);
            // A quarter of the records have a name of up to 299 bytes, so some pass the limit of
            // 256.
            const std::string name(pick(4) == 0 ? pick(300) : 0, 'n');
            const std::string payload = Pattern(pick(60), static_cast<char>('A' + r));
            // Most sparse blocks get a proper offset, near 0, 4096 or 8192, so that blocks can
            // overlap and their order matters. The rest are plain records whose payload may be too
            // short to hold an offset.
            if (id == WinStreamWriter::SparseBlock && pick(4) != 0)
                writer.sparse(pick(3) * 4096 + pick(10), payload);
            else
                writer.record(id, payload, name);
        }
        std::string stream = writer.bytes();
        // Keeps at least one byte and at most the whole stream, so the parser has something to
        // read.
        if (pick(3) == 0)
            stream.resize(pick(static_cast<uint32_t>(stream.size())) + 1);
        // A quarter of the streams are parsed as stubs, with the id of the collected stream
        // between 1 and 9.
        const int32_t stubId = pick(4) == 0 ? static_cast<int32_t>(1 + pick(9)) : -1;
        SCOPED_TRACE("stream " + std::to_string(n) + " of " + std::to_string(stream.size()) + " bytes, stub id " +
                     std::to_string(stubId));
        // The result of the uncut stream is the reference. It may itself be a failure, and the
        // halves must then fail as well.
        const Parsed whole = ParseStream({{stream}}, stubId);
        for (size_t cut = 1; cut < stream.size(); ++cut) {
            const Parsed two = ParseStream({{stream.substr(0, cut)}, {stream.substr(cut)}}, stubId);
            // A stream cut inside a name the second buffer does not complete fails at once
            // instead of at the close: the item fails either way.
            ASSERT_EQ(two.itemFails(), whole.itemFails()) << "cut at " << cut;
            // The codes are compared only if the whole stream failed; a whole stream that ended in
            // the middle of a name may return 0 where the two halves return an error.
            if (whole.rc != 0) {
                ASSERT_EQ(two.rc, whole.rc) << "cut at " << cut;
            }
            // Compared as a truth value, so that a failure does not print two files with thousands
            // of zeros.
            ASSERT_TRUE(two.file == whole.file) << "cut at " << cut;
            ASSERT_EQ(two.stub, whole.stub) << "cut at " << cut;
        }
    }
}

TEST(WinStream, HolesOfTheItemAreZerosOfTheStreamAndStayHolesInTheData)
{
    // The data stream has a long zero run that came as a hole; records follow it.
    const std::string head = Pattern(100, 'h');
    const std::string tail = Pattern(50, 't');
    const std::string payload = head + std::string(9000, '\0') + tail;
    const std::string stream = WinStreamWriter()
                                   .record(WinStreamWriter::Data, payload)
                                   .record(WinStreamWriter::Security, "sd")
                                   .sparse(20000, "late")
                                   .bytes();
    // The header takes 20 bytes and the head 100, so the zeros begin at 120 in the stream. The
    // second buffer resumes at 9120, as a hole arrives in place of its bytes.
    const size_t holeAt = 20 + head.size();
    Parsed p = ParseStream({{stream.substr(0, holeAt)}, {"", 9000}, {stream.substr(holeAt + 9000)}});
    ASSERT_EQ(p.rc, 0);
    EXPECT_TRUE(p.boundary);
    std::string expected = payload;
    // The late block ends at 20000 + 4, so the file is 20004 long; the gap from 9150, where the
    // payload ends, is filled with zeros.
    expected.resize(20004);
    expected.replace(20000, 4, "late");
    EXPECT_EQ(p.file, expected);
    ASSERT_EQ(p.holes.size(), 1u);
    // The offset is that in the file, 100, and not 120 as in the stream: the header is not part of
    // the data.
    EXPECT_EQ(p.holes[0], std::make_pair(uint64_t{100}, uint64_t{9000}));

    // A hole over header bytes is zeros of the header: an empty record of id 0 here.
    Parsed zeroHeader = ParseStream({{"", 20}, {WinStreamWriter().record(WinStreamWriter::Data, "d").bytes()}});
    // Twenty zeros make exactly one header with no name and no payload, so the data record after
    // them starts on a record boundary.
    EXPECT_EQ(zeroHeader.rc, 0);
    EXPECT_EQ(zeroHeader.file, "d");
}

// Zeros given as a run leave the parser where the same zeros given as bytes leave it, wherever
// the run starts and ends: over headers (empty records of id 0), inside a header, inside a
// payload (written there when the restore keeps no holes). A run of gigabytes where a header is
// due is passed over, not parsed header by header.
TEST(WinStream, ARunOfZerosParsesAsTheSameZerosGivenAsBytes)
{
    // 20 bytes of header and 60 of payload, 80 in all, so a start of 80 in the table is the
    // boundary after the record.
    const std::string record = WinStreamWriter().record(WinStreamWriter::Data, Pattern(60, 'd')).bytes();
    struct Case {
        size_t before;  // bytes of `record` before the zeros
        uint64_t zeros;
    };
    // The pairs pick where a run ends: {0, 40} fills two headers, {0, 41} leaves one byte of a
    // third, {7, 33} completes a begun header and adds one empty record, {20, 60} replaces the
    // whole payload. The long runs go past 65536 bytes, also with a remainder.
    const Case cases[] = {{0, 20},  {0, 40},  {0, 41},  {0, 59},  {0, 65536 * 2 + 20}, {7, 13},         {7, 33},
                          {20, 30}, {20, 60}, {30, 50}, {80, 20}, {80, 100},           {80, 65536 + 40}};
    for (const Case& c : cases) {
        for (bool asData : {false, true}) {
            SCOPED_TRACE(std::to_string(c.before) + "+" + std::to_string(c.zeros) + (asData ? " as data" : ""));
            const std::string head = record.substr(0, c.before);
            // The zeros are inserted, not put in place of bytes: the rest of the record follows
            // them. Some streams are damaged that way, {20, 60} for one, where payload letters are
            // then read as a header; the two ways must fail alike.
            const std::string rest = record.substr(c.before) + record;
            Parsed run = ParseStream({{head}, {"", c.zeros, asData}, {rest}});
            Parsed bytes = ParseStream({{head + std::string(c.zeros, '\0') + rest}});
            EXPECT_EQ(run.rc, bytes.rc);
            EXPECT_EQ(run.boundary, bytes.boundary);
            EXPECT_EQ(run.file, bytes.file);
            // Zeros that are written must not be reported as holes too.
            if (asData) {
                EXPECT_TRUE(run.holes.empty());
            }
        }
    }
    // Two runs in a row, the first ending inside a header of zeros.
    const std::pair<uint64_t, uint64_t> twoRuns[] = {{30, 100}, {13, 47}, {65536 + 16, 3 * 65536}, {7, 20}};
    for (const auto& [first, second] : twoRuns) {
        SCOPED_TRACE(std::to_string(first) + "+" + std::to_string(second));
        // For {13, 47} the first run stops 13 bytes into a header; the second gives the missing 7
        // and two more headers, 60 bytes in all. For {7, 20} the total of 27 leaves the record to
        // begin inside a header, and both ways must agree on that as well.
        Parsed run = ParseStream({{"", first}, {"", second}, {record}});
        Parsed bytes = ParseStream({{std::string(first + second, '\0') + record}});
        EXPECT_EQ(run.rc, bytes.rc);
        EXPECT_EQ(run.boundary, bytes.boundary);
        EXPECT_EQ(run.file, bytes.file);
    }
    // Rounded to whole headers of 20 bytes so that the record after the run begins on a boundary.
    // The count is above 32 bits, so a length kept in a smaller type would be cut.
    const uint64_t gigabytes = (uint64_t{5} << 30) / 20 * 20;
    for (bool asData : {false, true}) {
        // Also begun inside a header of zeros.
        Parsed p = ParseStream({{"", 7}, {"", gigabytes - 7, asData}, {record}});
        EXPECT_EQ(p.rc, 0);
        EXPECT_TRUE(p.boundary);
        // The zeros belong to empty records, so none of them reaches the file, even when zeros are
        // to be written.
        EXPECT_EQ(p.file, Pattern(60, 'd'));
    }
}

TEST(WinStream, DamagedStreamsFailTheParse)
{
    // The expected messages are read from this log, which replaces the global writer until the
    // test ends.
    LogScope scope;
    const std::string good = WinStreamWriter().record(WinStreamWriter::Data, "abc").bytes();
    // Announces three bytes of payload without bringing them, so the case that splits the header
    // can add "abc" itself.
    const std::string header = WinStreamWriter().header(WinStreamWriter::Data, 3, 0).bytes();
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        int rc;
        bool boundary;
        const char* line;
    };
    // The parser can complete a header from two buffers but not from three: 5 bytes leave 15 to
    // come, and a second buffer with 5 is an error. The last case has its offset at 2^64 - 3, so
    // three bytes more would wrap the end round to 0. The cut streams return 0, as the parser
    // cannot know that no buffer follows.
    const std::vector<Case> cases = {
        {"stream-id-10", {{WinStreamWriter().record(10, "x").bytes()}}, -1, true, "invalid dwStreamId field 10"},
        {"name-of-257-bytes",
         {{WinStreamWriter().record(WinStreamWriter::AlternateData, "x", std::string(257, 'n')).bytes()}},
         -1,
         true,
         "stream name is too long at 257"},
        {"header-over-three-buffers",
         {{header.substr(0, 5)}, {header.substr(5, 5)}, {header.substr(10) + "abc"}},
         -1,
         false,
         "internal error, remaining 5 < numBytesNeeded 15 (stream id)"},
        {"header-ends-7-bytes-in", {{good.substr(0, 7)}, {good.substr(7)}}, 0, true, nullptr},
        {"cut-inside-the-payload", {{good.substr(0, 21)}}, 0, false, nullptr},
        {"cut-inside-the-header", {{good.substr(0, 12)}}, 0, false, nullptr},
        {"cut-inside-the-name",
         {{WinStreamWriter().record(WinStreamWriter::AlternateData, "x", ":name:$DATA").bytes().substr(0, 25)}},
         0,
         false,
         nullptr},
        {"sparse-block-without-its-offset",
         {{WinStreamWriter().record(WinStreamWriter::SparseBlock, "1234").bytes()}},
         -1,
         true,
         "sparse block of 4 bytes has no offset"},
        {"sparse-block-beyond-the-largest-file",
         {{WinStreamWriter().sparse(~0ull - 2, "xyz").bytes()}},
         -1,
         true,
         "lies beyond the largest file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, so a line from an earlier one cannot satisfy the check.
        scope.log->clear();
        Parsed p = ParseStream(c.pieces);
        EXPECT_EQ(p.rc, c.rc);
        // After an error the position in the stream has no meaning, so the boundary is compared
        // just for streams that parsed.
        if (c.rc == 0) {
            EXPECT_EQ(p.boundary, c.boundary);
        }
        if (c.line != nullptr) {
            EXPECT_TRUE(scope.log->has(c.line)) << Joined(*scope.log);
        }
    }
}

TEST(WinStream, StubsKeepTheStreamThatCarriesTheirData)
{
    const std::string block = Pattern(30, 'b');
    struct Case {
        const char* name;
        int32_t stubId;
        std::vector<Piece> pieces;
        std::string stub;
        std::string file;
    };
    // An empty data stream followed by sparse blocks, for stub data that does not come in the data
    // stream itself.
    const std::string sparseStub =
        WinStreamWriter().record(WinStreamWriter::Data, "").sparse(4096, block).sparse(8192, "more").bytes();
    // 43 bytes: the data header, the sparse header and 3 of the 8 bytes of the offset. The parser
    // has to join the offset from both buffers.
    const size_t inOffset = 20 + 20 + 3;  // the first block's offset split over two buffers
    std::string secondBlock;
    // Writes 8192 as eight bytes, lowest first: 0x00, 0x20 and six zeros.
    for (int i = 0; i < 8; ++i)
        secondBlock.push_back(static_cast<char>(((8192ull >> (8 * i)) & 0xFF)));
    // The first sparse block gives its payload alone, while the next is kept with its offset in
    // front. With id 8 the reparse payload is the stub data and the data stream still goes to the
    // file, but sparse blocks go to neither.
    const std::vector<Case> cases = {
        {"data-stream", 1, {{WinStreamWriter().record(WinStreamWriter::Data, "stubdata").bytes()}}, "stubdata", ""},
        {"empty-data-stream-then-sparse-blocks",
         1,
         {{sparseStub.substr(0, inOffset)}, {sparseStub.substr(inOffset)}},
         block + secondBlock + "more",
         ""},
        {"reparse-stream",
         8,
         {{WinStreamWriter()
               .record(WinStreamWriter::Reparse, "reparse")
               .record(WinStreamWriter::Data, "file")
               .bytes()}},
         "reparse",
         "file"},
        {"sparse-blocks-of-a-stub-not-collecting-them",
         8,
         {{WinStreamWriter().record(WinStreamWriter::Data, "").sparse(0, "x").bytes()}},
         "",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = ParseStream(c.pieces, c.stubId);
        EXPECT_EQ(p.rc, 0);
        EXPECT_EQ(p.stub, c.stub);
        EXPECT_EQ(p.file, c.file);
    }
}

TEST(WinStream, StubDataBeyondItsBoundFailsInsteadOfFillingMemory)
{
    MemoryFile file;
    WinStreamRestore parser;
    parser.setStubdataStreamId(WinStreamParser::BACKUP_DATA);
    parser.setHandle(3);
    parser.setOutput(&file);
    // The header promises 2^40 bytes, so memory must not be reserved from the announced size.
    const std::string head = WinStreamWriter().header(WinStreamWriter::Reparse, 1ull << 40, 0).bytes();
    // The header alone is accepted; the bound applies to the bytes that arrive.
    ASSERT_EQ(parser.parse(head.data(), static_cast<uint32_t>(head.size())), 0);
    // One byte over the bound, given as a run of zeros, so the test needs no buffer of that size.
    // It is refused with an error, and what was collected stays within the bound.
    EXPECT_EQ(parser.parseZeros(WinStreamRestore::kMaxStubData + 1), -1);
    EXPECT_TRUE(parser.didWriteFail());
    EXPECT_EQ(parser.getLastError(), EFBIG);
    EXPECT_LE(parser.getStubData().size(), WinStreamRestore::kMaxStubData);
}

TEST(WinStream, WithoutAFileTheDataWriteIsReportedFailed)
{
    WinStreamRestore parser;
    const std::string stream = WinStreamWriter().record(WinStreamWriter::Data, "abc").bytes();
    // The stream is well formed, so parse returns 0; the lost data shows only in didWriteFail. A
    // caller has to ask for both.
    EXPECT_EQ(parser.parse(stream.data(), static_cast<uint32_t>(stream.size())), 0);
    EXPECT_TRUE(parser.didWriteFail());
    // -1 marks the missing file, as no system call failed that could have given an errno.
    EXPECT_EQ(parser.getLastError(), -1);
}

TEST(WinStream, CollectingParserHandsBackTheDataStream)
{
    WinStreamRestoreFSDM parser;
    const std::string stream =
        WinStreamWriter().record(WinStreamWriter::Security, "sd").record(WinStreamWriter::Data, "contents").bytes();
    std::vector<char> out;
    ASSERT_EQ(parser.getBackupData(stream.data(), static_cast<uint32_t>(stream.size()), out), 0);
    EXPECT_EQ(std::string(out.begin(), out.end()), "contents");
    // The invalid id has to come back as an error, not as an item with no data.
    const std::string bad = WinStreamWriter().record(12, "x").bytes();
    EXPECT_EQ(parser.getBackupData(bad.data(), static_cast<uint32_t>(bad.size()), out), -1);
}

// ---- The Windows-file object on real files ----

// Counts the writes and can fail them with an errno from a given write on.
class FailingWrites : public FsOps {
public:
    // Negative lets all writes through; 0 fails the first one, 2 would fail the third and those
    // after it.
    int failFrom = -1;
    int failErrno = ENOSPC;
    int writes = 0;
    ssize_t write(int fd, const void* data, size_t length) override
    {
        // The counter moves only once failFrom is set, because the first condition is tested
        // first. Writes made before a test sets it are therefore not counted.
        if (failFrom >= 0 && writes++ >= failFrom) {
            errno = failErrno;
            return -1;
        }
        return FsOps::write(fd, data, length);
    }
};

class WindowsFile : public OpsFixture<FailingWrites> {
protected:
    void SetUp() override
    {
        // The base comes first, as TearDown also runs for a skipped test and needs what it set up.
        OpsFixture<FailingWrites>::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "a file from Windows is given to root: the test needs root";
    }
    // Owner 5000 and mode 0644 differ from what the restored file is expected to have, so a test
    // can tell that they were not applied. The size stays 0, since the length comes from the
    // stream.
    RZFileHeader header(uint64_t size = 0)
    {
        RZFileHeader h = makeHeader(0100644, 5000, 5000, size);
        h.h_platform = fsrtest::kWindowsSourcePlatform;
        return h;
    }
    // The item through open, its data and holes in turn, and close.
    ItemResult Restore(const std::string& path, const std::vector<Piece>& pieces)
    {
        // Made anew for each item, so the error code read at the end belongs to this item. It is
        // declared before the object, which uses it and is destroyed first.
        TestFactory factory(root_, RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
        RZFileHeader hdr = header();
        factory.setItem(path);
        FsRestoreWindowsFile object(&hdr, &factory);
        ItemResult r;
        r.open = object.openObject();
        // Starts as success, so an item without pieces does not look like a failed write.
        r.write = 1;
        for (const Piece& p : pieces) {
            // No further buffer is given after a failure, yet the close below still runs: it
            // decides whether the file stays.
            if (!r.write)
                break;
            r.write = p.hole != 0 ? object.makeHole(static_cast<int64_t>(p.hole))
                                  : object.writeData(const_cast<char*>(p.data.data()), static_cast<int>(p.data.size()));
        }
        r.close = object.closeObject();
        // Read after the close, because a stream cut inside a record is found only there.
        r.code = static_cast<unsigned long>(factory.getErrCode());
        return r;
    }
};

TEST_F(WindowsFile, GetsItsDataStreamAndSparseBlocksInPlaceOwnedByRootMode0700)
{
    const std::string data = Pattern(5000, 'd');
    const std::string stream = WinStreamWriter()
                                   .record(WinStreamWriter::Security, Pattern(48, 's'))
                                   .record(WinStreamWriter::AlternateData, "side", ":side:$DATA")
                                   .record(WinStreamWriter::Data, data)
                                   .bytes();
    const std::string path = root_ + "/plain.txt";
    // The first buffer ends 7 bytes into the data stream's header.
    const size_t cut = 20 + 48 + 20 + 22 + 4 + 7;
    // The cut lies at 121: a security record of 68 bytes, a side stream of 46, whose name of 11
    // characters takes 22 bytes, and 7 bytes of the next header.
    ItemResult r = Restore(path, {{stream.substr(0, cut)}, {stream.substr(cut)}});
    EXPECT_EQ(r.open, 1);
    EXPECT_EQ(r.write, 1);
    EXPECT_EQ(r.close, 1);
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(readFile(path), data);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mode is the fixed one for Windows files and not the 0644 of the header.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    if (geteuid() == 0) {
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
    } else {
        GTEST_LOG_(INFO) << "not root: the root owner is not checked";
    }

    // A sparse file: its blocks at their offsets, a hole before the last, its full length.
    const uint64_t far = 8u << 20;
    // The empty block 4096 bytes behind the last data sets the length, so the file ends in zeros
    // that no write brought.
    const std::string sparse = WinStreamWriter()
                                   .record(WinStreamWriter::Data, "", "", WinStreamWriter::kSparseAttribute)
                                   .sparse(0, "start")
                                   .sparse(far, "end")
                                   .sparse(far + 4096, "")
                                   .bytes();
    const std::string sparsePath = root_ + "/sparse.bin";
    r = Restore(sparsePath, {{sparse}});
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(r.close, 1);
    const std::string content = readFile(sparsePath);
    ASSERT_EQ(content.size(), far + 4096);
    EXPECT_EQ(content.substr(0, 5), "start");
    EXPECT_EQ(content.substr(far, 3), "end");
    // Searching from behind "start", the first byte that is not zero must be the start of the last
    // block.
    EXPECT_EQ(content.find_first_not_of('\0', 5), far);
    ASSERT_EQ(stat(sparsePath.c_str(), &st), 0);
    // st_blocks counts units of 512 bytes. Less than half of the 8 MiB gap on disk shows that it
    // was left as a hole.
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, far / 2) << "the gap was written out";
}

TEST_F(WindowsFile, AHoleInsideTheStreamKeepsTheParserInStep)
{
    const std::string payload = "head" + std::string(64 * 1024, '\0') + "tail";
    const std::string stream =
        WinStreamWriter().record(WinStreamWriter::Data, payload).record(WinStreamWriter::Security, "sd").bytes();
    const std::string path = root_ + "/holed.bin";
    // The first buffer ends after the header and "head", 20 + 4 bytes. If the hole did not reach
    // the parser, it would still expect 65536 bytes of payload and take "tail" and the next record
    // for data.
    ItemResult r = Restore(path, {{stream.substr(0, 24)}, {"", 64 * 1024}, {stream.substr(24 + 64 * 1024)}});
    EXPECT_EQ(r.write, 1);
    EXPECT_EQ(r.close, 1);
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(readFile(path), payload);

    // The stream ends in the hole: the file still has its whole length.
    const std::string endsInZeros =
        WinStreamWriter().record(WinStreamWriter::Data, "x" + std::string(8192, '\0')).bytes();
    // One byte of data and then the hole, with no write after it, so the length of 8193 has to be
    // set without one.
    r = Restore(path, {{endsInZeros.substr(0, 21)}, {"", 8192}});
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(readFile(path), "x" + std::string(8192, '\0'));
}

TEST_F(WindowsFile, AHoleOverBytesTheFileHeldReadsAsZeros)
{
    const std::string path = root_ + "/held.bin";
    // Old bytes under the hole: moving the file position over them would leave X characters where
    // the stream has zeros.
    writeFile(path, std::string(20000, 'X'));
    const std::string payload = "ab" + std::string(12000, '\0') + "cd";
    const std::string stream = WinStreamWriter().record(WinStreamWriter::Data, payload).bytes();
    TestFactory factory(root_, RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
    factory.setItem(path);
    RZFileHeader hdr = header();
    // Opened without truncation, as a file written where it is may be.
    KeepingOpen<FsRestoreWindowsFile> object(&hdr, &factory);
    ASSERT_EQ(object.openObject(), 1);
    // 22 bytes are the header and "ab"; the hole stands for the next 12000, and the last call
    // brings "cd".
    EXPECT_EQ(object.writeData(const_cast<char*>(stream.data()), 22), 1);
    EXPECT_EQ(object.makeHole(12000), 1);
    EXPECT_EQ(object.writeData(const_cast<char*>(stream.data() + 22 + 12000), 2), 1);
    EXPECT_EQ(object.closeObject(), 1);
    EXPECT_EQ(factory.getErrCode(), 0u);
    const std::string content = readFile(path);
    // Covers the 12004 bytes of the payload; what the older, longer file held behind them is not
    // compared.
    EXPECT_TRUE(content.substr(0, payload.size()) == payload);
}

TEST_F(WindowsFile, DamagedOrCutStreamsFailTheItemAndLeaveNoFileOrTheOldOne)
{
    const std::string data = Pattern(100, 'd');
    const std::string good = WinStreamWriter().record(WinStreamWriter::Data, data).bytes();
    struct Case {
        // The write result tells when the damage is found: 1 if the buffers were accepted and the
        // close fails, 0 if a buffer was refused. The second case has its data complete and fails
        // all the same, as 9 bytes of another header follow.
        const char* name;
        std::vector<Piece> pieces;
        int write;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"cut-inside-the-data", {{good.substr(0, 60)}}, 1, "ends inside a record"},
        {"cut-inside-a-header", {{good + good.substr(0, 9)}}, 1, "ends inside a record"},
        {"name-too-long",
         {{WinStreamWriter().record(WinStreamWriter::AlternateData, "x", std::string(300, 'n')).bytes()}},
         0,
         "WinStreamParser::parse fail for file"},
        {"stream-id-out-of-range", {{WinStreamWriter().record(11, "x").bytes()}}, 0, "invalid dwStreamId field"},
        {"header-over-three-buffers",
         {{good.substr(0, 5)}, {good.substr(5, 5)}, {good.substr(10)}},
         0,
         "WinStreamParser::parse fail for file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool existing : {false, true}) {
            SCOPED_TRACE(existing ? "over an existing file" : "new file");
            const std::string path = root_ + "/" + c.name;
            if (existing)
                writeFile(path, "old contents");
            log_->clear();
            ItemResult r = Restore(path, c.pieces);
            EXPECT_EQ(r.write, c.write);
            EXPECT_EQ(r.close, 0);
            // Both ways to fail end in the same code for the item.
            EXPECT_EQ(r.code, FCL_ERR_WRITE);
            EXPECT_TRUE(log_->has(c.line)) << Joined(*log_);
            if (existing) {
                // The old file must survive until the new content is known to be complete.
                EXPECT_EQ(readFile(path), "old contents");
            } else {
                EXPECT_FALSE(exists(path));
            }
            // Each pass starts without the file; removing one that does not exist is no error for
            // this call.
            std::filesystem::remove(path);
        }
    }
}

TEST_F(WindowsFile, FullDiskOnTheDataStreamIsTheItemsDiskFull)
{
    const std::string stream = WinStreamWriter().record(WinStreamWriter::Data, Pattern(100, 'd')).bytes();
    // The first write fails with the default errno, ENOSPC.
    ops_.failFrom = 0;
    ItemResult r = Restore(root_ + "/full.bin", {{stream}});
    EXPECT_EQ(r.write, 0);
    // A full disk keeps its own code and is not reported as the general write error, which damaged
    // streams get.
    EXPECT_EQ(r.code, FCL_ERR_DISK_FULL);
    EXPECT_FALSE(exists(root_ + "/full.bin"));
}

// A job whose companion says what kind of client made the job's stubs.
class StubSourceJob : public PlainJob {
public:
    // The pointer stays owned by the job, so a test can read the stub type back after the object
    // has changed it.
    FclRestoreUNIX* companion() const override { return companion_.get(); }
    bool isRunningOnPersonalWorstationClient() const override { return workstation; }
    std::unique_ptr<FclRestoreUNIX> companion_ = std::make_unique<FclRestoreUNIX>(nullptr);
    bool workstation = false;
};

TEST_F(WindowsFile, TheSourceOfAStubChoosesTheStreamThatCarriesItsData)
{
    constexpr uint32_t kReparsePoint = 0x400;
    // The last member is the type kept in the companion afterwards, as the choice for one item can
    // change it for the job.
    struct Case {
        const char* name;
        _StubType source;
        bool stub;
        uint32_t attributes;
        int32_t streamId;
        _StubType sourceAfter;
    };
    // For the two Windows types the reparse bit decides: 0x420 has it, so stream 8 is taken, while
    // 0x20 has not, so stream 1 is. They also switch into each other to match. The other types do
    // not look at the bit, and -1 means that no stream is collected.
    const std::vector<Case> cases = {
        {"not-decided", STUB_TYPE_NONE, true, kReparsePoint, -1, STUB_TYPE_NONE},
        {"celerra", STUB_TYPE_CELERRA, true, kReparsePoint, 1, STUB_TYPE_CELERRA},
        {"nas", STUB_TYPE_NAS, true, 0, 1, STUB_TYPE_NAS},
        {"windows-reparse-point", STUB_TYPE_WINDOWS, true, kReparsePoint | 0x20, 8, STUB_TYPE_WINDOWS},
        {"windows-without-reparse-point", STUB_TYPE_WINDOWS, true, 0x20, 1, STUB_TYPE_WINDOWS_ALT},
        {"windows-alt-reparse-point", STUB_TYPE_WINDOWS_ALT, true, kReparsePoint, 8, STUB_TYPE_WINDOWS},
        {"unix", STUB_TYPE_UNIX, true, kReparsePoint, -1, STUB_TYPE_UNIX},
        {"not-a-stub", STUB_TYPE_WINDOWS, false, kReparsePoint, -1, STUB_TYPE_WINDOWS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new job for each case, because the constructor below may change the type in its
        // companion.
        StubSourceJob job;
        job.companion_->SetSourceStubType(c.source);
        TestFactory factory(root_, RESTORE_OPT_OUT_OF_PLACE);
        factory.setJobForTests(&job);
        factory.setItem(root_ + "/stub");
        RZFileHeader hdr = header();
        if (c.stub)
            hdr.h_flags |= RZ_FLAG_STUB;
        // For these items the header field carries the Windows attributes.
        hdr.h_dev = c.attributes;
        // The stream is chosen in the constructor, so the job, the stub flag and the attributes
        // have to be set before this line.
        FsRestoreWindowsFile object(&hdr, &factory);
        EXPECT_EQ(object.streamParser().getStubdataStreamId(), c.streamId);
        EXPECT_EQ(job.companion_->GetSourceStubType(), c.sourceAfter);
    }
}

TEST_F(WindowsFile, OnAPersonalWorkstationTheFileIsOpenToAll)
{
    StubSourceJob job;
    job.workstation = true;
    TestFactory factory(root_, RESTORE_OPT_OUT_OF_PLACE);
    // Set before the object is made, as it asks the job whether this is a workstation.
    factory.setJobForTests(&job);
    const std::string path = root_ + "/shared.txt";
    factory.setItem(path);
    RZFileHeader hdr = header();
    FsRestoreWindowsFile object(&hdr, &factory);
    ASSERT_EQ(object.openObject(), 1);
    const std::string stream = WinStreamWriter().record(WinStreamWriter::Data, "shared").bytes();
    EXPECT_EQ(object.writeData(const_cast<char*>(stream.data()), static_cast<int>(stream.size())), 1);
    EXPECT_EQ(object.closeObject(), 1);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // In place of the 0700 that other clients get.
    EXPECT_EQ(st.st_mode & 0777, 0777u);
    EXPECT_EQ(readFile(path), "shared");
}

// The controller's data and hole buffers for a Windows item: a hole at the threshold comes to the
// object as a hole, which the parser takes as zeros of the stream, whole also when the mapping gave
// the item a byte range (the range is of the file, not of its stream).
TEST_F(WindowsFile, ThroughTheStreamHandlersDataAndHoleBuffersMakeTheFile)
{
    const std::string payload = Pattern(1000, 'p') + std::string(16384, '\0') + Pattern(10, 'q');
    const std::string stream = WinStreamWriter()
                                   .record(WinStreamWriter::Security, "sd")
                                   .record(WinStreamWriter::Data, payload)
                                   .record(WinStreamWriter::AlternateData, "a", ":a:$DATA")
                                   .bytes();
    // The security record takes 22 bytes and the data header 20, so after 1000 bytes of payload
    // the zeros begin at 1042 in the stream.
    const size_t holeAt = 22 + 20 + 1000;
    // The second range falls inside the zeros. Applied to the stream it would shorten the hole,
    // and the parser would read the following records at the wrong place.
    for (const fileRange_t& range : {fileRange_t(), fileRange_t(1500, 3000)}) {
        SCOPED_TRACE(range.start);
        FclRestore ctl;
        auto* factory = new TestFactory(root_, RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_UNCONDITIONAL_OVERWRITE, &ctl);
        ctl.factory = factory;
        // The hole of 16384 is above this threshold, so the controller passes it on as a hole.
        ctl.minHoleSize = 4096;
        ctl.itemInStream = true;
        const std::string path = root_ + "/via-handlers.bin";
        factory->setItem(path);
        RZFileHeader hdr = header();
        auto object = std::make_unique<FsRestoreWindowsFile>(&hdr, factory);
        ASSERT_EQ(object->openObject(), 1);
        // The handlers deliver to this object, so it is set once the file is open and before the
        // first buffer.
        ctl._ro = object.get();
        fileRange = range;
        // The length given is that of the payload, without whatever the pipeline buffer adds to
        // it. The buffer lives until the handler returns.
        auto data = [&](const std::string& bytes) {
            std::vector<unsigned char> buffer = BuildPipelineBuffer(PL_DATA, bytes.data(), bytes.size());
            ctl.OnBufferPlData(buffer.data(), static_cast<int>(bytes.size()));
        };
        data(stream.substr(0, 30));  // ends inside the data stream's header
        data(stream.substr(30, holeAt - 30));
        // The hole length travels as four bytes in network order.
        const uint32_t net = htonl(16384);
        std::vector<unsigned char> hole = BuildPipelineBuffer(PL_HOLE, &net, sizeof net);
        ctl.OnBufferPlHole(hole.data());
        // Skips the 16384 zeros that the hole buffer stood for.
        data(stream.substr(holeAt + 16384));
        EXPECT_EQ(object->closeObject(), 1);
        EXPECT_EQ(factory->getErrCode(), 0u);
        // Cleared before the object goes, so that the controller, which lives longer, keeps no
        // pointer to a destroyed object.
        ctl._ro = nullptr;
        object.reset();
        // The range is global and would otherwise still apply to later tests.
        fileRange = fileRange_t();
        EXPECT_EQ(readFile(path), payload);
    }
}

}  // namespace
