// End to end over real sockets: files sent as containers in extents (fsr-mkstream --extents)
// come back byte for byte, their holes as holes, beside files sent the ordinary way; and a
// container whose extents do not fit it, overlap, leave it incomplete or arrive for no container
// fails by itself while the job goes on.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "restore/codec/archive_file.h"
#include "restore/codec/extent_format.h"
#include "restore/codec/stream_writer.h"
#include "tests/e2e_test_support.h"

namespace fs = std::filesystem;

namespace {

using fsrtest::Pattern;
using fsrtest::ReadText;
using fsrtest::WriteAt;

constexpr off_t kMiB = 1024 * 1024;

class EndToEndExtents : public fsrtest::EndToEndFixture {};

TEST_F(EndToEndExtents, ContainersComeBackFromTheirExtentsByteForByteHolesIncluded)
{
    // A disk image with data, holes between and a hole at its end; a dense file; a container that
    // is all hole but one byte at its end; and a file sent the ordinary way among them.
    WriteAt(src_ / "disk.img", 0, Pattern(10000, 1));
    WriteAt(src_ / "disk.img", kMiB, Pattern(300000, 2));
    WriteAt(src_ / "disk.img", 3 * kMiB, Pattern(4096, 3));
    ASSERT_EQ(truncate((src_ / "disk.img").c_str(), 5 * kMiB), 0);
    WriteAt(src_ / "sub" / "dense.bin", 0, Pattern(200000, 4));
    WriteAt(src_ / "sub" / "tail-only", 2 * kMiB - 1, "z");
    WriteAt(src_ / "plain.txt", 0, Pattern(5000, 5));
    const std::vector<std::string> containers = {"disk.img", "sub/dense.bin", "sub/tail-only"};
    const struct Round {
        const char* what;
        std::vector<std::string> options;
    } rounds[] = {
        {"extents longer than one buffer", {"--extent-size", "100000"}},
        {"the default extent size", {}},
        {"holes sent as zeros", {"--no-holes", "--extent-size", "1048576"}},
    };
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.what);
        std::vector<std::string> options = round.options;
        for (const std::string& c : containers) {
            options.push_back("--extents");
            options.push_back((src_ / c).string());
        }
        StartRound(options);
        BackUpAndRestore();
        if (HasFatalFailure())
            return;
        for (const std::string& c : containers)
            ExpectSameFile(c);
        ExpectSameFile("plain.txt");
        EXPECT_NE(output_.find("failed:         0\n"), std::string::npos) << output_;
        // The holes of the image are holes again, not written zeros.
        struct stat restored {};
        ASSERT_EQ(stat((dest_ / "disk.img").c_str(), &restored), 0);
        if (round.options.empty() || round.options.front() != "--no-holes") {
            EXPECT_LT(restored.st_blocks * 512, 2 * kMiB) << "holes of the container were filled";
        }
    }
}

// An older file at the container's name, with bytes where the container has holes, is replaced
// whole: none of its bytes show through the holes. A copy as new as the backup is kept.
TEST_F(EndToEndExtents, AContainerOverAnOlderFileLeavesNoOldBytesInItsHoles)
{
    WriteAt(src_ / "disk.img", 0, Pattern(5000, 1));
    WriteAt(src_ / "disk.img", kMiB, Pattern(5000, 2));
    ASSERT_EQ(truncate((src_ / "disk.img").c_str(), 3 * kMiB), 0);
    StartRound({"--extents", (src_ / "disk.img").string()});
    BackUp();
    ASSERT_FALSE(HasFatalFailure());
    fs::create_directories(dest_);
    WriteAt(dest_ / "disk.img", 0, Pattern(4 * kMiB, 3));  // larger, and data everywhere
    RestoreArchive({"--options", "0x20000BC"});
    ExpectSameFile("disk.img");

    // Again without the unconditional overwrite: the copy on disk is as new, so it is kept and
    // the container's extents go nowhere.
    fsrtest::RemoveTree(dir_ / "job");
    RestoreArchive();
    ExpectSameFile("disk.img");
    EXPECT_NE(output_.find("failed:         0\n"), std::string::npos) << output_;
}

// Writes one archive by hand: the container "victim" of `size` bytes (or a plain file when
// `container` is false) with `extents` as its table (none when empty) and `pieces` as its extent
// data, then the plain file "after".
struct Piece {
    uint64_t extent;
    uint64_t offset;
    size_t length;
};

struct HostileCase {
    const char* what;
    bool container;
    uint64_t size;
    std::vector<FsrExtent> extents;
    std::vector<Piece> pieces;
};

class EndToEndHostileExtents : public fsrtest::EndToEndFixture {
protected:
    void WriteArchive(const HostileCase& c)
    {
        WriteAt(src_ / "after", 0, Pattern(3000, 9));
        FsrArchiveFileWriter archive;
        ASSERT_FALSE(archive.Open((dir_ / "archive").string(), 1).IsError());
        FsrStreamWriter stream(archive);
        struct stat st {};
        ASSERT_EQ(lstat((src_ / "after").c_str(), &st), 0);
        st.st_size = static_cast<off_t>(c.size);
        const std::string victim = (src_ / "victim").string();
        RZFileHeader h;
        ASSERT_TRUE(FsrFileHeaderFromStat(st, victim, &h));
        if (c.container)
            h.h_flags |= RZ_FLAG_CONTAINER;
        ASSERT_FALSE(stream.BeginItem(victim, h).IsError());
        ASSERT_FALSE(stream.WriteFileHeader(h).IsError());
        if (!c.extents.empty()) {
            FsrExtentTable table;
            table.extents = c.extents;
            table.extentSize = 4096;
            ASSERT_FALSE(stream.WriteExtentTable(table).IsError());
        }
        for (const Piece& p : c.pieces) {
            const std::string bytes = Pattern(p.length, 7);
            ASSERT_FALSE(stream.WriteExtentData(p.extent, p.offset, bytes.data(), bytes.size()).IsError());
        }
        ASSERT_FALSE(stream.WriteEof().IsError());
        ASSERT_FALSE(stream.EndItem().IsError());

        ASSERT_EQ(lstat((src_ / "after").c_str(), &st), 0);
        const std::string after = (src_ / "after").string();
        ASSERT_TRUE(FsrFileHeaderFromStat(st, after, &h));
        ASSERT_FALSE(stream.BeginItem(after, h).IsError());
        ASSERT_FALSE(stream.WriteFileHeader(h).IsError());
        const std::string data = ReadText(src_ / "after");
        ASSERT_FALSE(stream.WriteData(data.data(), data.size()).IsError());
        ASSERT_FALSE(stream.WriteEof().IsError());
        ASSERT_FALSE(stream.EndItem().IsError());
        ASSERT_FALSE(archive.Close().IsError());
    }
};

TEST_F(EndToEndHostileExtents, ExtentsThatDoNotFitTheirContainerFailItAndTheJobGoesOn)
{
    const uint64_t kSize = 100000;
    const HostileCase cases[] = {
        {"an extent runs past its container", true, kSize, {{90000, 20000}}, {{0, 90000, 20000}}},
        {"an extent's end wraps past 2^64", true, kSize, {{10, UINT64_MAX - 5}}, {{0, 10, 100}}},
        {"an extent begins past its container", true, kSize, {{UINT64_MAX - 10, 100}}, {}},
        {"two extents overlap", true, kSize, {{0, 5000}, {4000, 2000}}, {{0, 0, 5000}, {1, 4000, 2000}}},
        {"an extent without bytes", true, kSize, {{0, 0}}, {}},
        {"extent data for no open container", false, 3000, {}, {{0, 0, 3000}}},
        {"an extent table for an item that is no container", false, 3000, {{0, 3000}}, {}},
        {"extent data before the extent table", true, kSize, {}, {{0, 0, 1000}}},
        {"extent data outside their extent", true, kSize, {{0, 1000}}, {{0, 500, 1000}}},
        {"extent data out of order", true, kSize, {{0, 2000}}, {{0, 1000, 1000}, {0, 0, 1000}}},
        {"extent data of an extent the table lacks", true, kSize, {{0, 1000}}, {{0, 0, 1000}, {3, 5000, 10}}},
        {"an extent never arrives", true, kSize, {{0, 1000}, {5000, 1000}}, {{0, 0, 1000}}},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.what);
        StartRound({});
        WriteArchive(c);
        if (HasFatalFailure())
            return;
        RestoreArchive({}, true);
        EXPECT_FALSE(fs::exists(dest_ / "victim")) << "the failed container was left behind";
        EXPECT_EQ(ReadText(dest_ / "after"), ReadText(src_ / "after"));
        EXPECT_NE(output_.find("failed:         1\n"), std::string::npos) << output_;
    }
}

}  // namespace
