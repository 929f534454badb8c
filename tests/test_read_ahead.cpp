// The data mover's read-ahead cursor against FsrArchiveCursor, which reads and checks in place on
// the caller's thread: for every way through an archive file (in order, by item, backwards, off
// the buffers, damaged, cut short after it was opened) both hand out the same bytes and refuse the
// same offsets, with windows smaller and larger than the buffers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "restore/codec/archive_file.h"
#include "restore/codec/stream_writer.h"
#include "tests/temp_dir.h"
#include "tools/common/read_ahead_cursor.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kArchiveId = 3;

// What one Next gave: the offset asked for, and the buffer's bytes or that it was refused.
struct Step {
    uint64_t at = 0;
    bool refused = false;
    std::vector<unsigned char> bytes;
    bool operator==(const Step& o) const { return at == o.at && refused == o.refused && bytes == o.bytes; }
};

std::string Describe(const std::vector<Step>& steps, size_t i)
{
    if (i >= steps.size())
        return "(none)";
    return "at " + std::to_string(steps[i].at) +
           (steps[i].refused ? " refused" : " " + std::to_string(steps[i].bytes.size()) + " bytes");
}

// From each offset, up to `count` buffers on (fewer after a refusal or at the end of the file).
// Views handed out since the last window change are checked to be intact at every change and at
// the end: the cursor must not reuse a window still in use.
template <typename Cursor>
std::vector<Step> Walk(Cursor& cursor, uint64_t size, const std::vector<uint64_t>& offsets, size_t count)
{
    std::vector<Step> steps;
    std::vector<std::pair<FsrBufferView, size_t>> held;  // views and their steps
    auto checkHeld = [&] {
        for (const auto& [view, index] : held)
            EXPECT_EQ(0, std::memcmp(view.buffer, steps[index].bytes.data(), view.length)) << Describe(steps, index);
        held.clear();
    };
    for (uint64_t offset : offsets) {
        cursor.Seek(offset);
        for (size_t n = 0; n < count; ++n) {
            if (cursor.NextNeedsRead())
                checkHeld();
            Step step;
            step.at = cursor.offset();
            FsrBufferView view;
            if (cursor.Next(&view).IsError()) {
                step.refused = true;
                EXPECT_EQ(cursor.offset(), step.at);
                steps.push_back(step);
                break;
            }
            step.bytes.assign(view.buffer, view.buffer + view.length);
            EXPECT_EQ(cursor.offset(), step.at + view.length);
            steps.push_back(step);
            held.emplace_back(view, steps.size() - 1);
            if (cursor.offset() >= size)
                break;
        }
    }
    checkHeld();
    return steps;
}

class DataMoverReadAhead : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fsrtest::MakeTempDir("fsr-readahead");
        ASSERT_FALSE(dir_.empty());
        fs::path src = fs::path(dir_) / "src";
        fs::create_directories(src / "d");
        // Files of one byte to several data buffers, so windows end inside items and inside buffers.
        std::string pattern;
        for (int i = 0; i < 300000; ++i)
            pattern.push_back(static_cast<char>('a' + (i * 7) % 26));
        for (int i = 0; i < 40; ++i)
            std::ofstream(src / "d" / ("f" + std::to_string(i)))
                << pattern.substr(0, static_cast<size_t>(1 + i * i * 97));
        std::ofstream(src / "big") << pattern;
        FsrArchiveFileWriter writer;
        ASSERT_FALSE(writer.Open(ArchiveDir(), kArchiveId).IsError());
        FsrStreamWriter stream(writer);
        ASSERT_FALSE(stream.WriteTree(src.string()).IsError());
        ASSERT_FALSE(writer.Close().IsError());
        ASSERT_FALSE(reader_.Open(ArchiveDir(), kArchiveId).IsError());
        ASSERT_GT(reader_.items().size(), 40u);
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string ArchiveDir() const { return dir_ + "/archive"; }
    std::string Afile() const { return FsrArchiveFilePath(ArchiveDir(), kArchiveId); }

    // Ways through the archive file: every buffer in order, the items in order, every third item,
    // the items backwards, and offsets that are no buffer.
    std::vector<std::pair<const char*, std::vector<uint64_t>>> Ways() const
    {
        const std::vector<FsrIndexEntry>& items = reader_.items();
        std::vector<uint64_t> inOrder, everyThird, backwards, offBuffers;
        for (size_t i = 0; i < items.size(); ++i) {
            inOrder.push_back(items[i].offset);
            if (i % 3 == 0)
                everyThird.push_back(items[i].offset);
            backwards.insert(backwards.begin(), items[i].offset);
        }
        const uint64_t size = reader_.size();
        offBuffers = {items[5].offset + 1, items[6].offset, size - 1,          size,
                      size + 100,          items[2].offset, items[20].end - 3, items[21].offset};
        return {{"every buffer in order", {0}},
                {"the items in order", inOrder},
                {"every third item", everyThird},
                {"the items backwards", backwards},
                {"offsets that are no buffer", offBuffers}};
    }
    // Both cursors over `reader` agree on every way.
    // `everyShape` false: the usual window and one smaller than a data buffer only.
    void ExpectSameAsInPlace(const FsrArchiveFileReader& reader, const std::string& what, bool everyShape = true)
    {
        struct Shape {
            size_t window;
            size_t ahead;
        };
        std::vector<Shape> shapes = {{FsrReadAheadCursor::kWindow, FsrReadAheadCursor::kAhead},
                                     {300, 3}};  // smaller than a data buffer
        if (everyShape)
            shapes.insert(shapes.end(), {{4096, 1}, {4096, 2}});
        for (const auto& [way, offsets] : Ways()) {
            const size_t count = offsets.size() == 1 ? 1000000 : 1000;
            FsrArchiveCursor inPlace(reader);
            const std::vector<Step> expected = Walk(inPlace, reader.size(), offsets, count);
            for (const Shape& shape : shapes) {
                FsrReadAheadCursor ahead(reader, shape.window, shape.ahead);
                const std::vector<Step> got = Walk(ahead, reader.size(), offsets, count);
                const std::string label = what + ", " + way + ", window " + std::to_string(shape.window) + " ahead " +
                                          std::to_string(shape.ahead);
                ASSERT_EQ(got.size(), expected.size()) << label;
                for (size_t i = 0; i < got.size(); ++i)
                    ASSERT_TRUE(got[i] == expected[i])
                        << label << ": step " << i << " " << Describe(got, i) << ", expected " << Describe(expected, i);
            }
        }
    }
    void FlipByte(uint64_t offset)
    {
        std::fstream file(Afile(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(static_cast<std::streamoff>(offset));
        char byte = 0;
        file.read(&byte, 1);
        byte ^= 0x10;
        file.seekp(static_cast<std::streamoff>(offset));
        file.write(&byte, 1);
        ASSERT_TRUE(file.good());
    }

    std::string dir_;
    FsrArchiveFileReader reader_;
};

TEST_F(DataMoverReadAhead, HandsOutWhatTheInPlaceCursorHandsOut)
{
    ExpectSameAsInPlace(reader_, "whole");
}

TEST_F(DataMoverReadAhead, DamagedBuffersAreRefusedWhereTheInPlaceCursorRefusesThem)
{
    size_t largest = 0;
    for (size_t i = 0; i < reader_.items().size(); ++i) {
        const FsrIndexEntry& e = reader_.items()[i];
        if (e.end - e.offset > reader_.items()[largest].end - reader_.items()[largest].offset)
            largest = i;
    }
    struct Case {
        const char* what;
        size_t item;
        uint64_t at;  // from the item's offset
    };
    const Case cases[] = {
        {"a payload byte of a first buffer", 7, FSR_PIPELINE_HEADER_SIZE + 2},
        {"a header byte of the first buffer", 12, 1},
        {"a payload byte of a data buffer of the largest item", largest, 3 * FSR_PIPELINE_HEADER_SIZE + 70000},
    };
    for (const Case& c : cases) {
        const uint64_t at = reader_.items()[c.item].offset + c.at;
        ASSERT_LT(at, reader_.items()[c.item].end) << c.what;
        FlipByte(at);
        FsrArchiveFileReader damaged;
        ASSERT_FALSE(damaged.Open(ArchiveDir(), kArchiveId).IsError());
        ExpectSameAsInPlace(damaged, c.what, false);
        FlipByte(at);  // mended for the next case
    }
}

// The archive file shrinks after it was opened: reads past the new end are refused, never a crash
// or bytes that were not there.
TEST_F(DataMoverReadAhead, ArchiveCutShortAfterTheOpenGivesReadErrors)
{
    FsrArchiveFileReader opened;
    ASSERT_FALSE(opened.Open(ArchiveDir(), kArchiveId).IsError());
    std::vector<uint64_t> cuts = {reader_.items()[30].offset + 50, reader_.size() / 2, 10};
    std::sort(cuts.rbegin(), cuts.rend());  // each cut shorter than the one before
    for (uint64_t cut : cuts) {
        ASSERT_EQ(0, ::truncate(Afile().c_str(), static_cast<off_t>(cut)));
        ExpectSameAsInPlace(opened, "cut at " + std::to_string(cut), false);
        FsrReadAheadCursor ahead(opened);
        ahead.Seek(reader_.items().back().offset);
        FsrBufferView view;
        EXPECT_TRUE(ahead.Next(&view).IsError());
    }
}

// Items sought one after the other share the windows read ahead; the reading thread stays a few
// windows ahead and ends with the cursor, wherever it was.
TEST_F(DataMoverReadAhead, ItemsInOrderAreReadOnceAndTheThreadEndsWithTheCursor)
{
    const size_t window = 8192;
    {
        FsrReadAheadCursor ahead(reader_, window, 2);
        for (const FsrIndexEntry& item : reader_.items()) {
            ahead.Seek(item.offset);
            FsrBufferView view;
            while (ahead.offset() < item.end)
                ASSERT_FALSE(ahead.Next(&view).IsError());
        }
        // Every window from the start to the end, each once (a window grows to hold a larger buffer).
        EXPECT_LE(ahead.WindowsRead(), reader_.size() / window + 2);
    }
    {
        FsrReadAheadCursor ahead(reader_, window, 2);
        ahead.Seek(0);
        FsrBufferView view;
        ASSERT_FALSE(ahead.Next(&view).IsError());
        // Destroyed with the reading thread a few windows ahead of an archive it has not finished.
    }
}

// The bytes read are what was read from the file, read-ahead included: with a window larger than
// the archive, the whole file once, or all from the item sought on; with small windows every byte
// at least once (a window starts again at the buffer its predecessor could not hold whole).
TEST_F(DataMoverReadAhead, BytesReadCountWhatWasReadFromTheFile)
{
    const FsrIndexEntry& last = reader_.items().back();
    const size_t whole = static_cast<size_t>(reader_.size()) + 1;
    struct Case {
        const char* what;
        size_t window;
        uint64_t from;
    };
    const Case cases[] = {
        {"one window, from the start", whole, 0},
        {"one window, from the last item", whole, last.offset},
        {"small windows, from the start", 8192, 0},
    };
    for (const Case& c : cases) {
        FsrReadAheadCursor ahead(reader_, c.window, 2);
        ahead.Seek(c.from);
        FsrBufferView view;
        while (ahead.offset() < reader_.size())
            ASSERT_FALSE(ahead.Next(&view).IsError()) << c.what;
        ahead.Stop();
        if (c.window == whole) {
            EXPECT_EQ(ahead.BytesRead(), reader_.size() - c.from) << c.what;
            EXPECT_EQ(ahead.WindowsRead(), 1u) << c.what;
        } else {
            EXPECT_GE(ahead.BytesRead(), reader_.size() - c.from) << c.what;
        }
    }
}

}  // namespace
