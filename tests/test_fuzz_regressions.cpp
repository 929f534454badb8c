// Inputs the fuzz targets (tests/fuzz) found to crash, replayed through the same handlers as plain
// test cases: each must end in a clean item result, with nothing written outside the destination.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "controller_test_support.h"
#include "platform/events.h"
#include "platform/item_header.h"
#include "restore/codec/format.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/objects/restore_object.h"

namespace {

class FuzzRegressionTest : public fsrtest::ControllerTestBase {
protected:
    void SetUp() override
    {
        ControllerTestBase::SetUp();
        dest_ = dir_ + "/dest";
        std::filesystem::create_directories(dest_);
        ctl_ = std::make_unique<FclRestore>();
        ctl_->initData = new FSRInitData();
        ctl_->initData->appType = 29;
        ctl_->initData->jobId = 4711;
        ctl_->setParams = new FSRSetParams();
        ctl_->setParams->restoreOptions = RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_RECORD_RESULTS;
        ctl_->event = new EvEvent(4711);
        ctl_->restoreItem = new FSRRestoreItem();
        ctl_->restoreItem->name = new char[1024]();
        auto* paths = new FSRSrcPath[1];
        paths[0].path = strdup("/");
        ctl_->factory = new FsRestoreUnixObjectsFactory(
            nullptr, paths, 1, dest_.data(), RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_RECORD_RESULTS, ctl_.get());
        std::memset(static_cast<void*>(&header_), 0, sizeof header_);
        std::memset(static_cast<void*>(&pre_), 0, sizeof pre_);
    }
    void TearDown() override
    {
        if (ctl_ && ctl_->_ro) {
            ctl_->_ro->closeObject();
            delete ctl_->_ro;
            ctl_->_ro = nullptr;
        }
        ctl_.reset();
        ControllerTestBase::TearDown();
    }
    void Header(const RZFileHeader& item)
    {
        std::vector<unsigned char> payload = EncodeFileHeaderPayload(item);
        std::vector<unsigned char> buffer =
            BuildPipelineBuffer(PL_FS_HDR, payload.data(), payload.size(), FSR_BUF_FLAG_ITEM_START);
        ctl_->OnBufferPlFsHdr(buffer.data(), &header_, &pre_);
    }
    void Data(const std::vector<unsigned char>& bytes)
    {
        std::vector<unsigned char> buffer = BuildPipelineBuffer(PL_DATA, bytes.data(), bytes.size());
        ctl_->OnBufferPlData(buffer.data(), static_cast<int>(bytes.size()));
    }
    void Eof()
    {
        std::vector<unsigned char> buffer = BuildPipelineBuffer(PL_FS_EOF, nullptr, 0);
        ctl_->OnBufferPlFsEof(buffer.data(), &header_);
    }
    static RZFileHeader RegularFile(const std::string& name, uint64_t size)
    {
        RZFileHeader h;
        std::memset(static_cast<void*>(&h), 0, sizeof h);
        h.h_version = 2;
        h.h_mode = 0100644;
        h.h_nlink = 1;
        h.h_size = size;
        h.h_mtime = 1600000000;
        h.h_platform = RZ_PLATFORM_UNIX;
        std::snprintf(h.h_filename, sizeof h.h_filename, "%s", name.c_str());
        h.h_namelen = static_cast<uint32_t>(name.size() + 1);
        return h;
    }

    std::string dest_;
    std::unique_ptr<FclRestore> ctl_;
    RZFileHeader header_;
    FSRPreHeader pre_;
};

// An HFS item whose data-fork size does not fit a signed 64-bit count: the fork arithmetic of the
// data write must neither step its read position outside the buffer nor write past the data.
TEST_F(FuzzRegressionTest, HfsForkSizesBeyondTheSignedRangeStayWithinTheBuffer)
{
    struct Case {
        uint64_t fileSize;
        uint64_t dataFork;
    };
    const Case cases[] = {
        {0, 0xb700000000000000ull},    // the fuzz input: empty file, fork size with the top bit set
        {100, 0xffffffffffffffffull},  // fork size + info block wraps around
        {100, 0x8000000000000000ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataFork);
        RZFileHeader h = RegularFile("/src/fork-file", c.fileSize);
        h.h_isFromHFS = 1;
        h.h_hfsDataSize = c.dataFork;
        Header(h);
        Data(std::vector<unsigned char>(200, 'x'));
        Eof();
        if (ctl_->_ro) {
            ctl_->_ro->closeObject();
            delete ctl_->_ro;
            ctl_->_ro = nullptr;
        }
        // Whatever the outcome for the item, nothing may appear beside the destination.
        std::vector<std::string> outside;
        for (const auto& e : std::filesystem::directory_iterator(dir_))
            if (e.path().filename() != "dest" && e.path().extension() != ".ini" && e.path().extension() != ".jsonl")
                outside.push_back(e.path().filename().string());
        EXPECT_TRUE(outside.empty()) << outside.front();
    }
}

// An optional header kept for a delayed open, with the archive file ending before the item does:
// the controller's teardown must free it (LeakSanitizer reports it otherwise).
TEST_F(FuzzRegressionTest, OptionalHeaderKeptForADelayedOpenIsFreedWhenTheJobEndsFirst)
{
    RZFileHeader h = RegularFile("/src/dir-with-acl", 0);
    h.h_mode = 040755;
    h.h_nlink = 3;
    h.h_flags = RZ_FLAG_LONG_PATH;  // the open waits for the end of the item's headers
    Header(h);
    ASSERT_TRUE(ctl_->bOpenDelayed);
    std::vector<unsigned char> opt(514, 0x02);
    std::vector<unsigned char> buffer = BuildPipelineBuffer(PL_FS_OPT_HDR, opt.data(), opt.size());
    ctl_->OnBufferPlFsOptHdr(buffer.data(), static_cast<int>(opt.size()));
    // No end of item: the job is torn down with the header still kept.
    EXPECT_EQ(ctl_->savedOptHeaderSize, opt.size());
}

// A storage-management stub followed by a hole of 4 GiB written flat: stub data are a little
// metadata, so the item fails with a write error instead of holding gigabytes in memory.
TEST_F(FuzzRegressionTest, HugeHoleOnAStubFailsTheItemInsteadOfExhaustingMemory)
{
    RZFileHeader h = RegularFile("/src/stub-file", 0xFFFFFFFFull);
    h.h_flags = RZ_FLAG_STUB;
    Header(h);
    if (!ctl_->_ro)
        GTEST_SKIP() << "this build makes no object for a stub item";
    FsrHole hole;
    hole.length = 0xFFFFFFFFu;
    std::vector<unsigned char> payload = EncodeHolePayload(hole);
    std::vector<unsigned char> buffer = BuildPipelineBuffer(PL_HOLE, payload.data(), payload.size());
    ctl_->OnBufferPlHole(buffer.data());
    EXPECT_EQ(ctl_->factory->getErrCode(), 0x17000012u) << "FCL_ERR_WRITE";
}

// A symbolic-link item with more data than a link target can hold (the fuzz input: a hole of
// 2 GiB, written as zeros into the target): the item fails with a write error instead of holding
// gigabytes in memory, no link is made of part of it, and the next link of the job is restored.
TEST_F(FuzzRegressionTest, SymlinkDataPastThePathLimitFailsTheItemInsteadOfExhaustingMemory)
{
    struct Case {
        const char* name;
        std::vector<size_t> data;  // sizes of the data buffers, before any hole
        uint32_t hole;
    };
    const Case cases[] = {
        {"a hole of 2 GiB after the target", {6}, 0x80000000u},
        {"a hole one byte past the limit", {PATH_MAX}, 1},
        {"data buffers past the limit", {3000, 3000}, 0},
        {"one data buffer past the limit", {PATH_MAX + 1}, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "link" + std::to_string(n++);
        RZFileHeader h = RegularFile("/src/" + name, 0);
        h.h_mode = 0120777;
        Header(h);
        ASSERT_NE(ctl_->_ro, nullptr);
        for (size_t size : c.data)
            Data(std::vector<unsigned char>(size, 'a'));
        if (c.hole != 0) {
            FsrHole hole;
            hole.length = c.hole;
            std::vector<unsigned char> payload = EncodeHolePayload(hole);
            std::vector<unsigned char> buffer = BuildPipelineBuffer(PL_HOLE, payload.data(), payload.size());
            ctl_->OnBufferPlHole(buffer.data());
        }
        EXPECT_EQ(ctl_->factory->getErrCode(), 0x17000012u) << "FCL_ERR_WRITE";
        Eof();
        struct stat st;
        EXPECT_NE(lstat((dest_ + "/" + name).c_str(), &st), 0) << "a link was made of part of the data";
    }

    RZFileHeader h = RegularFile("/src/next-link", 0);
    h.h_mode = 0120777;
    Header(h);
    Data({'d', 'o', 'c', 's', '/', 'a'});
    Eof();
    char target[64] = {};
    ASSERT_EQ(readlink((dest_ + "/next-link").c_str(), target, sizeof target - 1), 6);
    EXPECT_STREQ(target, "docs/a");
}

// Hole buffers too short to hold their 4-byte size (the fuzz input: an empty PL_HOLE in a file):
// no size is read from the bytes after the payload, the item's size stays what its data made it.
TEST_F(FuzzRegressionTest, HoleBufferTooShortForItsSizeIsIgnored)
{
    Header(RegularFile("/src/short-holes", 3));
    ASSERT_NE(ctl_->_ro, nullptr);
    Data({'a', 'b', 'c'});
    const uint64_t before = ctl_->currentItemSize;
    const unsigned char bytes[3] = {0x7f, 0xff, 0xff};
    for (size_t length = 0; length <= sizeof bytes; ++length) {
        SCOPED_TRACE(length);
        std::vector<unsigned char> buffer = BuildPipelineBuffer(PL_HOLE, bytes, length);
        ctl_->OnBufferPlHole(buffer.data());
        EXPECT_EQ(ctl_->currentItemSize, before);
    }
    Eof();
    struct stat st;
    ASSERT_EQ(stat((dest_ + "/short-holes").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3);
}

}  // namespace
