// The archive index as FsrArchiveFileReader loads it: every line an entry, members in any order,
// unknown members skipped, a damaged line refused with the whole index.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "restore/codec/archive_file.h"
#include "tests/log_capture.h"
#include "tests/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Gives each test a temporary folder with a 1000-byte archive file and a place for its index.
// Tests either write index text through Load or let the real writer produce a pair of files in a
// subfolder.
class ArchiveIndex : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fsrtest::MakeTempDir("fsr-index");
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an
        // empty folder name.
        ASSERT_FALSE(dir_.empty());
        // The archive file's bytes are not read here, only its size bounds the entries.
        std::ofstream(Afile()) << std::string(1000, 'a');
    }
    void TearDown() override
    {
        // With an error code remove_all reports a failure instead of throwing, so a failed
        // clean-up does not fail the test.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string Afile() const { return dir_ + "/1.afile"; }
    std::string Index() const { return dir_ + "/1.index"; }
    // Replaces the whole index and opens the pair again. The temporary stream closes at the end of
    // its statement, so the text is on disk before the reader opens it. The same reader may be
    // loaded repeatedly; its items are then those of the latest index.
    CYvError Load(const std::string& text, FsrArchiveFileReader* reader)
    {
        std::ofstream(Index(), std::ios::binary | std::ios::trunc) << text;
        return reader->OpenFiles(Afile(), Index());
    }

    std::string dir_;
};

TEST_F(ArchiveIndex, WriterLinesReadBackAsWritten)
{
    FsrArchiveFileWriter writer;
    ASSERT_FALSE(writer.Open(dir_ + "/w", 3).IsError());
    FsrIndexEntry first;
    // The quote and the backslash must be escaped in JSON, and the last character takes two bytes
    // in UTF-8, so the path covers both kinds of encoding.
    first.path = "/src/a \"quoted\" \\ \xc3\xa9";
    // Larger than 2^53, so a reader that passed numbers through a double would lose the last
    // digits.
    first.mtime = 1700000000123456789ull;
    first.size = 5;
    first.mode = 0100644;
    first.nlink = 2;
    first.flags = FSR_INDEX_HARDLINK;
    ASSERT_FALSE(writer.BeginItem(first).IsError());
    // Even a buffer without a payload takes up room in the archive file, which is why the end is
    // expected to lie beyond the offset.
    ASSERT_FALSE(writer.AppendBuffer(PL_FS_EOF, nullptr, 0).IsError());
    FsrIndexEntry second;
    second.path = "/src/d";
    second.mode = 040755;
    second.flags = FSR_INDEX_DIR;
    // The first item was not ended explicitly, so starting the next one has to end it; Close does
    // the same for the second.
    ASSERT_FALSE(writer.BeginItem(second).IsError());
    ASSERT_FALSE(writer.AppendBuffer(PL_FS_EOF, nullptr, 0).IsError());
    ASSERT_FALSE(writer.Close().IsError());

    FsrArchiveFileReader reader;
    ASSERT_FALSE(reader.Open(dir_ + "/w", 3).IsError());
    ASSERT_EQ(reader.items().size(), 2u);
    const FsrIndexEntry& a = reader.items()[0];
    // The writer numbers the items itself, from 1; the entries passed in set no number.
    EXPECT_EQ(a.item, 1u);
    EXPECT_EQ(a.path, first.path);
    EXPECT_EQ(a.offset, 0u);
    EXPECT_GT(a.end, a.offset);
    EXPECT_EQ(a.mtime, first.mtime);
    EXPECT_EQ(a.size, 5u);
    EXPECT_EQ(a.mode, 0100644u);
    EXPECT_EQ(a.nlink, 2u);
    EXPECT_EQ(a.flags, FSR_INDEX_HARDLINK);
    const FsrIndexEntry& d = reader.items()[1];
    EXPECT_EQ(d.item, 2u);
    EXPECT_EQ(d.path, "/src/d");
    // Items lie back to back: one starts at the byte where the one before it ends.
    EXPECT_EQ(d.offset, a.end);
    EXPECT_EQ(d.flags, FSR_INDEX_DIR);
}

TEST_F(ArchiveIndex, LinesInOtherShapesStillRead)
{
    struct Case {
        const char* what;
        std::string text;
        // Entries are counted, not judged by reach. In the cut case the archive file has 1000
        // bytes, the second item ends at 1001 and the third starts there, yet all three are
        // listed. An end equal to the offset is accepted too, as in the row with unknown members.
        size_t items;
    };
    const Case cases[] = {
        {"members in another order, the optional ones left out",
         "{\"end\":20,\"path\":\"/p\",\"offset\":10,\"item\":4}\n", 1},
        {"unknown members of every kind are skipped",
         "{\"item\":1,\"x\":{\"a\":[1,{\"item\":\"no\"}]},\"path\":\"/p\",\"y\":null,\"z\":-3,\"w\":1.5,"
         "\"offset\":0,\"v\":true,\"end\":0,\"u\":\"text\"}\n",
         1},
        {"spaces, a carriage return, empty lines and no final newline",
         "\n { \"item\" : 1 , \"path\" : \"/p\" , \"offset\" : 0 , \"end\" : 5 } \r\n\n"
         "{\"item\":2,\"path\":\"/q\",\"offset\":5,\"end\":1000}",
         2},
        {"a repeated member takes its last value",
         "{\"item\":1,\"path\":\"/a\",\"path\":\"/b\",\"offset\":0,\"end\":1}\n", 1},
        {"escapes in the path", "{\"item\":1,\"path\":\"/a\\nb\\u00e9\\\"\",\"offset\":0,\"end\":1}\n", 1},
        {"an empty index", "", 0},
        {"a name as bytes, before its readable form",
         "{\"item\":1,\"pathBytes\":\"2f61ff\",\"path\":\"/a\\\\xff\",\"offset\":0,\"end\":1}\n", 1},
        // The archive file was cut short: the items before the cut stay within reach.
        {"items past the end of a cut archive file",
         "{\"item\":1,\"path\":\"/p\",\"offset\":0,\"end\":10}\n"
         "{\"item\":2,\"path\":\"/q\",\"offset\":10,\"end\":1001}\n"
         "{\"item\":3,\"path\":\"/r\",\"offset\":1001,\"end\":1200}\n",
         3},
    };
    for (const Case& c : cases) {
        FsrArchiveFileReader reader;
        ASSERT_FALSE(Load(c.text, &reader).IsError()) << c.what;
        EXPECT_EQ(reader.items().size(), c.items) << c.what;
    }
    // The paths are checked for rows picked by position (3, 4 and 6), so a row added before them
    // means changing these numbers.
    FsrArchiveFileReader reader;
    ASSERT_FALSE(Load(cases[3].text, &reader).IsError());
    EXPECT_EQ(reader.items()[0].path, "/b");
    ASSERT_FALSE(Load(cases[4].text, &reader).IsError());
    EXPECT_EQ(reader.items()[0].path, "/a\nb\xc3\xa9\"");
    ASSERT_FALSE(Load(cases[6].text, &reader).IsError());
    // The bytes 2f 61 ff win over the readable form, although "path" comes later in the line:
    // which one counts does not depend on their order.
    EXPECT_EQ(reader.items()[0].path, "/a\xff");
}

// Optional members may be missing, but if present they must have the right kind: "flags" as an
// object or "size" as null refuses the line. Bad "pathBytes" refuses it even beside a usable
// "path". The item number 4294967296 is 2^32, one more than 32 bits can hold.
TEST_F(ArchiveIndex, DamagedLineRefusesTheIndex)
{
    const std::string good = "{\"item\":1,\"path\":\"/p\",\"offset\":0,\"end\":10}\n";
    struct Case {
        const char* what;
        std::string line;
    };
    const Case cases[] = {
        {"not JSON", "item 1 path /p"},
        {"cut short", "{\"item\":1,\"path\":\"/p\",\"offset\":0,\"end\":1"},
        {"an array, not an object", "[1,\"/p\",0,1]"},
        {"a number, not an object", "7"},
        {"two objects on one line", "{\"item\":1,\"path\":\"/p\",\"offset\":0,\"end\":1}{}"},
        {"no path", "{\"item\":1,\"offset\":0,\"end\":1}"},
        {"no item", "{\"path\":\"/p\",\"offset\":0,\"end\":1}"},
        {"no offset", "{\"item\":1,\"path\":\"/p\",\"end\":1}"},
        {"no end", "{\"item\":1,\"path\":\"/p\",\"offset\":0}"},
        {"a path that is a number", "{\"item\":1,\"path\":5,\"offset\":0,\"end\":1}"},
        {"an offset that is text", "{\"item\":1,\"path\":\"/p\",\"offset\":\"0\",\"end\":1}"},
        {"a negative offset", "{\"item\":1,\"path\":\"/p\",\"offset\":-1,\"end\":1}"},
        {"an item number too large", "{\"item\":4294967296,\"path\":\"/p\",\"offset\":0,\"end\":1}"},
        {"flags that are an object", "{\"item\":1,\"path\":\"/p\",\"offset\":0,\"end\":1,\"flags\":{}}"},
        {"a size that is null", "{\"item\":1,\"path\":\"/p\",\"offset\":0,\"end\":1,\"size\":null}"},
        {"an end before the offset", "{\"item\":1,\"path\":\"/p\",\"offset\":5,\"end\":4}"},
        {"name bytes that are not hex", "{\"item\":1,\"path\":\"/p\",\"pathBytes\":\"2g\",\"offset\":0,\"end\":1}"},
        {"name bytes of an odd length", "{\"item\":1,\"path\":\"/p\",\"pathBytes\":\"2f6\",\"offset\":0,\"end\":1}"},
        {"name bytes that are a number", "{\"item\":1,\"path\":\"/p\",\"pathBytes\":47,\"offset\":0,\"end\":1}"},
    };
    for (const Case& c : cases) {
        FsrArchiveFileReader reader;
        // The damaged line stands between two good ones, so the reader must drop the entry it has
        // already read and must not carry on with the one after.
        EXPECT_TRUE(Load(good + c.line + "\n" + good, &reader).IsError()) << c.what;
        EXPECT_TRUE(reader.items().empty()) << c.what;
    }
}

// An index of megabytes is read in pieces side by side: the items come back in the order of the
// lines, and a damaged line anywhere (the first, inside a later piece, the last, cut short) refuses
// the whole index and is named by its line number.
TEST_F(ArchiveIndex, LargeIndexReadsInOrderAndADamagedLineAnywhereRefusesIt)
{
    constexpr size_t kLines = 40000;  // about 3 MB
    std::vector<std::string> lines;
    // Ends run from 0 to 899, so they stay inside the 1000-byte archive file and never fall below
    // the offset 0. Item numbers count from 1, like the lines.
    for (size_t i = 1; i <= kLines; ++i)
        lines.push_back("{\"end\":" + std::to_string(i % 900) + ",\"item\":" + std::to_string(i) +
                        ",\"offset\":0,\"path\":\"/tree/dir" + std::to_string(i / 100) + "/file" + std::to_string(i) + "\"}");
    // Builds the index text with one line replaced. The line number counts from 1, so 0 matches no
    // line and gives the undamaged index.
    auto join = [&](size_t damaged, const std::string& with) {
        std::string text;
        for (size_t i = 0; i < lines.size(); ++i)
            text += (i + 1 == damaged ? with : lines[i]) + "\n";
        return text;
    };
    {
        FsrArchiveFileReader reader;
        ASSERT_FALSE(Load(join(0, ""), &reader).IsError());
        ASSERT_EQ(reader.items().size(), kLines);
        for (size_t i = 0; i < kLines; ++i) {
            // The entry at index i comes from line i + 1: index 99 must be item 100 with the path
            // "/tree/dir1/file100". Pieces joined in the wrong order would break this.
            ASSERT_EQ(reader.items()[i].item, i + 1);
            ASSERT_EQ(reader.items()[i].path, "/tree/dir" + std::to_string((i + 1) / 100) + "/file" + std::to_string(i + 1));
        }
    }
    // The log writer is global, so it is put back after the loop. The loop uses only EXPECT
    // checks, which do not leave the function when they fail, so the restoring line is still
    // reached.
    auto saved = g_ptrLogWriter;
    for (size_t damaged : {size_t{1}, size_t{29999}, kLines}) {
        // A new log for each round, so a message from an earlier round cannot satisfy the check.
        auto log = std::make_shared<fsrtest::CapturingLog>();
        g_ptrLogWriter = log;
        FsrArchiveFileReader reader;
        EXPECT_TRUE(Load(join(damaged, "{\"item\":7,\"path\":\"/p\",\"off"), &reader).IsError()) << damaged;
        EXPECT_TRUE(reader.items().empty()) << damaged;
        EXPECT_TRUE(log->has("index line " + std::to_string(damaged) + " of")) << damaged;
    }
    g_ptrLogWriter = saved;
}

// A file name is any bytes but JSON text is UTF-8: a name that is not UTF-8 keeps its bytes in the
// index ("pathBytes", in hex) beside a readable form, and reads back byte for byte.
TEST_F(ArchiveIndex, NamesThatAreNotUtf8ReadBackByteForByte)
{
    struct Case {
        const char* what;
        std::string name;
        const char* readable;  // the "path" member written; null: the name itself, no "pathBytes"
    };
    // In a name with a bad byte, the bytes that form no valid character are written one by one as
    // \x and two hex digits, and valid characters stay as they are. A backslash in such a name
    // becomes \x5c, so it cannot be taken for the start of an escape.
    const Case cases[] = {
        {"a stray byte", "/src/bad\xffname", "/src/bad\\xffname"},
        {"Latin-1", "/src/caf\xe9", "/src/caf\\xe9"},
        {"an overlong slash", "/src/\xc0\xaf", "/src/\\xc0\\xaf"},
        {"a surrogate", "/src/\xed\xa0\x80", "/src/\\xed\\xa0\\x80"},
        {"a character cut short", "/src/\xe2\x82", "/src/\\xe2\\x82"},
        {"a backslash beside a bad byte", "/src/a\\b\xfe", "/src/a\\x5cb\\xfe"},
        {"valid UTF-8 beside a bad byte", "/src/\xc3\xa9\xff", "/src/\xc3\xa9\\xff"},
        {"valid UTF-8", "/src/\xe2\x82\xac \xf0\x9f\x98\x80", nullptr},
    };
    FsrArchiveFileWriter writer;
    ASSERT_FALSE(writer.Open(dir_ + "/w", 3).IsError());
    for (const Case& c : cases) {
        FsrIndexEntry entry;
        entry.path = c.name;
        ASSERT_FALSE(writer.BeginItem(entry).IsError()) << c.what;
        ASSERT_FALSE(writer.AppendBuffer(PL_FS_EOF, nullptr, 0).IsError()) << c.what;
        ASSERT_FALSE(writer.EndItem().IsError()) << c.what;
    }
    ASSERT_FALSE(writer.Close().IsError());

    FsrArchiveFileReader reader;
    ASSERT_FALSE(reader.Open(dir_ + "/w", 3).IsError());
    ASSERT_EQ(reader.items().size(), std::size(cases));
    // The index is also read as plain text, because the reader's result alone would not show which
    // members were written. Line i belongs to item i.
    std::ifstream index(dir_ + "/w/3.index");
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(reader.items()[i].path, c.name) << c.what;
        std::string line;
        ASSERT_TRUE(std::getline(index, line)) << c.what;
        // "pathBytes" must be there exactly when the name needs it; a valid UTF-8 name is stored
        // without it.
        EXPECT_EQ(line.find("\"pathBytes\"") != std::string::npos, c.readable != nullptr) << c.what << ": " << line;
        if (c.readable) {
            // As JSON writes it: each backslash doubled.
            std::string json;
            // The readable form bad\xffname, for example, stands in the line as bad\\xffname.
            for (const char* p = c.readable; *p; ++p)
                json += *p == '\\' ? std::string("\\\\") : std::string(1, *p);
            // The search includes the member name and both quotes, so the whole value has to
            // match, not just a part of it.
            EXPECT_NE(line.find("\"path\":\"" + json + "\""), std::string::npos) << c.what << ": " << line;
        }
    }
}

// An archive whose index is gone cannot be sought: an error, never an archive of no items.
TEST_F(ArchiveIndex, MissingIndexIsAnError)
{
    FsrArchiveFileReader reader;
    // This test has written no index yet, so the file really is absent.
    EXPECT_TRUE(reader.OpenFiles(Afile(), Index()).IsError());
    EXPECT_TRUE(reader.items().empty());
    // Opened for its buffers alone, the archive file needs no index.
    EXPECT_FALSE(reader.OpenFiles(Afile(), "").IsError());
    // A folder in the index's place cannot be read either; an empty index is an archive of no items.
    fs::create_directory(Index());
    // On Linux a folder can be opened for reading and fails only at the read, so a check of the
    // open alone would take it for an empty index.
    EXPECT_TRUE(reader.OpenFiles(Afile(), Index()).IsError());
    // The folder must go before Load can create a file under the same name.
    fs::remove(Index());
    EXPECT_FALSE(Load("", &reader).IsError());
    EXPECT_TRUE(reader.items().empty());
}

// An item holds the bytes from its offset up to, but not including, its end: 9 is still in "/p",
// 10 is the first byte of "/q", and 30 is in neither.
TEST_F(ArchiveIndex, ItemsAreFoundByAnOffsetInsideThemAndAfterIt)
{
    FsrArchiveFileReader reader;
    ASSERT_FALSE(Load("{\"item\":1,\"path\":\"/p\",\"offset\":0,\"end\":10}\n"
                      "{\"item\":2,\"path\":\"/q\",\"offset\":10,\"end\":30}\n",
                      &reader)
                     .IsError());
    struct Case {
        uint64_t offset;
        const char* holding;  // null: none
        // The item after the one that holds the offset, so any offset inside "/q", the last item,
        // has none.
        const char* after;
    };
    const Case cases[] = {
        {0, "/p", "/q"}, {9, "/p", "/q"}, {10, "/q", nullptr}, {29, "/q", nullptr}, {30, nullptr, nullptr}};
    for (const Case& c : cases) {
        const FsrIndexEntry* holding = reader.ItemHolding(c.offset);
        const FsrIndexEntry* after = reader.ItemAfter(c.offset);
        // A null result is turned into an empty string to allow one comparison for both outcomes;
        // no item here has an empty path, so the two cannot be confused.
        EXPECT_EQ(holding ? holding->path : std::string(), c.holding ? std::string(c.holding) : std::string())
            << c.offset;
        EXPECT_EQ(after ? after->path : std::string(), c.after ? std::string(c.after) : std::string()) << c.offset;
    }
}

}  // namespace
