// The item header handler: a PL_FS_HDR buffer announces the item, its restore object is made and
// opened on the real file system; failures leave the item's code; long names reach the current-item
// record with their two ends; delayed opens keep the last optional header.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "controller_test_support.h"
#include "platform/events.h"
#include "platform/item_header.h"
#include "restore/codec/format.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/controller/not_available.h"
#include "restore/controller/statistics.h"
#include "restore/factory/factory.h"
#include "restore/objects/restore_object.h"

namespace {

constexpr int64_t kJobId = 5150;

class ItemHeaderHandlerTest : public fsrtest::ControllerTestBase {
protected:
    void SetUp() override
    {
        ControllerTestBase::SetUp();
        dest_ = dir_ + "/dest";
        std::filesystem::create_directories(dest_);
        ctl_ = std::make_unique<FclRestore>();
        ctl_->initData = new FSRInitData();
        ctl_->initData->appType = 29;
        ctl_->initData->jobId = kJobId;
        ctl_->setParams = new FSRSetParams();
        ctl_->setParams->restoreOptions = RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_RECORD_RESULTS;
        ctl_->event = new EvEvent(kJobId);
        ctl_->restoreItem = new FSRRestoreItem();
        ctl_->restoreItem->name = new char[1024]();
        std::memset(static_cast<void*>(&header_), 0, sizeof header_);
        std::memset(static_cast<void*>(&pre_), 0, sizeof pre_);
        MakeFactory(RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_RECORD_RESULTS);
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

    void MakeFactory(uint64_t options)
    {
        delete ctl_->factory;
        auto* paths = new FSRSrcPath[1];
        paths[0].path = strdup("/src");
        ctl_->factory = new FsRestoreUnixObjectsFactory(nullptr, paths, 1, dest_.data(), options, ctl_.get());
    }

    static RZFileHeader Item(uint64_t mode, const std::string& name, uint64_t size = 0)
    {
        RZFileHeader h;
        std::memset(static_cast<void*>(&h), 0, sizeof h);
        h.h_version = 2;
        h.h_mode = mode;
        h.h_nlink = 1;
        h.h_uid = getuid() == 0 ? 1234 : getuid();
        h.h_gid = getgid() == 0 ? 4321 : getgid();
        h.h_size = size;
        h.h_mtime = 1600000000;
        h.h_ctime = 1600000000;
        h.h_atime = 1600000000;
        h.h_platform = RZ_PLATFORM_UNIX;
        std::memcpy(h.h_filename, name.data(), std::min(name.size(), sizeof h.h_filename - 1));
        h.h_namelen = static_cast<uint32_t>(name.size() + 1);
        return h;
    }

    // One PL_FS_HDR buffer through the handler, as the pipeline thread hands it over.
    void Header(const RZFileHeader& item)
    {
        std::vector<unsigned char> payload = EncodeFileHeaderPayload(item);
        std::vector<unsigned char> buffer = BuildPipelineBuffer(PL_FS_HDR, payload.data(), payload.size());
        ctl_->OnBufferPlFsHdr(buffer.data(), &header_, &pre_);
    }
    // One PL_FS_PREHDR buffer, the record cleared first as the pipeline thread does.
    void PreHeader(uint32_t flags, const std::string& name)
    {
        std::vector<unsigned char> payload = EncodePreHeaderPayload(flags, 0, name);
        std::vector<unsigned char> buffer = BuildPipelineBuffer(PL_FS_PREHDR, payload.data(), payload.size());
        std::memset(static_cast<void*>(&pre_), 0, sizeof pre_);
        ctl_->OnBufferPlFsPreHdr(buffer.data(), &pre_);
    }
    void EndOfItem() { ctl_->OnBufferPlFsEof(nullptr, &header_); }
    void CountResults()
    {
        delete ctl_->statistics;
        ctl_->statistics = new FsRestoreStatistics(10);
    }
    void OptHeader(const std::string& bytes)
    {
        std::vector<unsigned char> buffer = BuildPipelineBuffer(PL_FS_OPT_HDR, bytes.data(), bytes.size());
        ctl_->OnBufferPlFsOptHdr(buffer.data(), static_cast<int>(bytes.size()));
    }
    std::string Destination() const { return ctl_->factory->getFilename(); }

    std::string dest_;
    std::unique_ptr<FclRestore> ctl_;
    RZFileHeader header_;
    FSRPreHeader pre_;
};

TEST_F(ItemHeaderHandlerTest, HeaderMakesAndOpensTheItemWithOwnerAndMode)
{
    Header(Item(0100640, "/src/docs/report.txt", 42));

    ASSERT_NE(ctl_->_ro, nullptr);
    EXPECT_EQ(ctl_->factory->getErrCode(), 0u);
    EXPECT_STREQ(header_.h_filename, "/src/docs/report.txt");
    const std::string path = Destination();
    EXPECT_EQ(path.rfind(dest_ + "/", 0), 0u) << path;
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (getuid() == 0) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 4321u);
    }
    EXPECT_TRUE(ctl_->bRemoveFileOnError);
    EXPECT_FALSE(ctl_->bOpenDelayed);

    // The current-item record for FIR.
    EXPECT_STREQ(ctl_->restoreItem->name, "/src/docs/report.txt");
    EXPECT_EQ(ctl_->restoreItem->size, 42u);
    EXPECT_EQ(ctl_->restoreItem->time, 1600000000u);
    EXPECT_EQ(ctl_->restoreItem->state, 1u);
    EXPECT_EQ(ctl_->restoreItem->isDirectory, 0u);
}

TEST_F(ItemHeaderHandlerTest, DirectoryItemIsCreated)
{
    Header(Item(0040750, "/src/projects"));
    ASSERT_NE(ctl_->_ro, nullptr);
    struct stat st {};
    ASSERT_EQ(lstat(Destination().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(ctl_->restoreItem->isDirectory, 0x4000u);
}

TEST_F(ItemHeaderHandlerTest, FailedOpenLeavesTheItemCodeAndNoObject)
{
    // The destination directory is a file: nothing can be created below it.
    std::filesystem::remove(dest_);
    std::ofstream(dest_) << "in the way";
    MakeFactory(RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_RECORD_RESULTS);
    Header(Item(0100644, "/src/a.txt"));
    EXPECT_EQ(ctl_->_ro, nullptr);
    EXPECT_NE(ctl_->factory->getErrCode(), 0u);
    EXPECT_TRUE(log_->has("openObject() failed for"));

    // The next item starts with a clean code.
    std::filesystem::remove(dest_);
    std::filesystem::create_directories(dest_);
    Header(Item(0100644, "/src/b.txt"));
    ASSERT_NE(ctl_->_ro, nullptr);
    EXPECT_EQ(ctl_->factory->getErrCode(), 0u);
}

TEST_F(ItemHeaderHandlerTest, NewerFileOnDiskIsLeftInPlace)
{
    // Where the item goes: a long-path header computes the destination without opening it.
    RZFileHeader probe = Item(0100644, "/src/keep.txt");
    probe.h_flags = RZ_FLAG_LONG_PATH;
    Header(probe);
    const std::string path = Destination();
    delete ctl_->_ro;
    ctl_->_ro = nullptr;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "newer copy";

    Header(Item(0100600, "/src/keep.txt", 5));
    EXPECT_EQ(ctl_->factory->getErrCode(), 0x17000040u);
    std::string kept;
    std::getline(std::ifstream(path), kept);
    EXPECT_EQ(kept, "newer copy");
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 07777, 0600u);
}

TEST_F(ItemHeaderHandlerTest, RefusedItemGetsTheFactoryCode)
{
    Header(Item(0160644, "/src/odd"));
    EXPECT_EQ(ctl_->_ro, nullptr);
    EXPECT_EQ(ctl_->factory->getErrCode(), 0x1700000Fu);
}

TEST_F(ItemHeaderHandlerTest, ShortHeaderBufferIsRefusedWithoutReadingPastIt)
{
    RZFileHeader item = Item(0100644, "/src/cut");
    std::vector<unsigned char> payload = EncodeFileHeaderPayload(item);
    std::vector<unsigned char> buffer = BuildPipelineBuffer(PL_FS_HDR, payload.data(), 200);
    ctl_->OnBufferPlFsHdr(buffer.data(), &header_, &pre_);
    EXPECT_EQ(ctl_->_ro, nullptr);
    EXPECT_NE(ctl_->factory->getErrCode(), 0u);
    EXPECT_EQ(header_.h_filename[0], '\0');
}

TEST_F(ItemHeaderHandlerTest, CurrentItemNameKeepsBothEndsOfLongNames)
{
    struct Case {
        const char* what;
        size_t length;
        uint64_t options;
        bool recorded;
    };
    const Case cases[] = {
        {"1023 bytes whole", 1023, RESTORE_OPT_RECORD_RESULTS, true},
        {"1024 bytes cut", 1024, RESTORE_OPT_RECORD_RESULTS, true},
        {"1027 bytes cut", 1027, RESTORE_OPT_RECORD_RESULTS, true},
        {"no record without results", 100, 0, false},
        {"no record without percent progress", 100, RESTORE_OPT_RECORD_RESULTS | RESTORE_OPT_NO_PERCENT_PROGRESS,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MakeFactory(RESTORE_OPT_OUT_OF_PLACE | c.options);
        std::strcpy(ctl_->restoreItem->name, "untouched");
        std::string name = "/src/";
        for (size_t i = 0; name.size() < c.length; ++i)
            name += static_cast<char>('a' + i % 26);
        // A long-path item waits for its index header, so nothing is created for it here.
        RZFileHeader item = Item(0100644, name);
        item.h_flags = RZ_FLAG_LONG_PATH;
        Header(item);
        const std::string got = ctl_->restoreItem->name;
        if (!c.recorded)
            EXPECT_EQ(got, "untouched");
        else if (c.length < 1024)
            EXPECT_EQ(got, name);
        else
            EXPECT_EQ(got, name.substr(0, 508) + "..." + name.substr(name.size() - 508));
        if (ctl_->_ro) {
            delete ctl_->_ro;
            ctl_->_ro = nullptr;
        }
    }
}

TEST_F(ItemHeaderHandlerTest, DelayedOpenKeepsOnlyTheLastOptionalHeader)
{
    RZFileHeader item = Item(0100644, "/src/deep/name");
    item.h_flags = RZ_FLAG_LONG_PATH;
    pre_.flags = PREHDR_FLAG_HAS_VALUE;
    pre_.value = 77;
    Header(item);
    ASSERT_NE(ctl_->_ro, nullptr);
    EXPECT_TRUE(ctl_->bOpenDelayed);
    EXPECT_EQ(ctl_->delayedOpenValue, 77u);
    EXPECT_STREQ(ctl_->savedFileHeader.h_filename, "/src/deep/name");
    EXPECT_FALSE(std::filesystem::exists(Destination()));

    OptHeader("first");
    OptHeader("second!");
    ASSERT_EQ(ctl_->savedOptHeaderSize, 7u);
    EXPECT_EQ(std::string(static_cast<char*>(ctl_->savedOptHeader), 7), "second!");

    // The next header forgets the kept state; without flag 0x1 the value is 0.
    delete ctl_->_ro;
    ctl_->_ro = nullptr;
    pre_.flags = 0;
    Header(item);
    EXPECT_EQ(ctl_->delayedOpenValue, 0u);
    EXPECT_EQ(ctl_->savedOptHeader, nullptr);
    EXPECT_EQ(ctl_->savedOptHeaderSize, 0u);
}

TEST_F(ItemHeaderHandlerTest, NextHeaderClosesAnItemWhoseEndNeverCame)
{
    Header(Item(0100644, "/src/first.txt"));
    ASSERT_NE(ctl_->_ro, nullptr);
    const std::string first = Destination();
    Header(Item(0100644, "/src/second.txt"));
    ASSERT_NE(ctl_->_ro, nullptr);
    EXPECT_NE(Destination(), first);
    // Its data may be incomplete: the file this job made for it is removed.
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_TRUE(log_->has("Missing EOF for " + first));
    EXPECT_EQ(ctl_->_RZHeaderCount, 2);
}

TEST_F(ItemHeaderHandlerTest, DeviceItemsMayNotBeRemovedOnErrorAndAreNoDirectories)
{
    struct Case {
        const char* what;
        uint64_t mode;
        bool removable;
    };
    const Case cases[] = {
        {"regular file", 0100644, true},      {"fifo", 0010644, true},          {"socket", 0140755, true},
        {"character device", 0020644, false}, {"block device", 0060644, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Header(Item(c.mode, std::string("/src/") + c.what));
        EXPECT_EQ(ctl_->bRemoveFileOnError, c.removable);
        // Block devices and sockets carry the directory bit in their type but are no directories.
        EXPECT_EQ(ctl_->restoreItem->isDirectory, 0u);
    }
}

// Hard-link groups and storage-management stubs are not built: an item that only they could
// restore is refused at its header and recorded as failed at its end, and a later name of a
// group is reported as not restored instead of vanishing.
TEST_F(ItemHeaderHandlerTest, PreHeaderWorkThatIsNotBuiltFailsTheItemsThatNeedIt)
{
    struct Case {
        const char* what;
        uint32_t flags;
        bool restored;
        uint32_t code;
    } cases[] = {
        {"a value only", PREHDR_FLAG_HAS_VALUE, true, 0},
        {"first name of a hard-link group: restored under its own name", PREHDR_FLAG_HLINK | PREHDR_FLAG_HLINK_FIRST,
         true, 0},
        {"stub without data", PREHDR_FLAG_STUB_WITHOUT_DATA, false, 0x17000072},
        {"first item of a stub group", PREHDR_FLAG_HLINK_FIRST | PREHDR_FLAG_STUB_WITH_DATA, false, 0x17000072},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CountResults();
        FsrNotAvailableResetForTests();
        log_->clear();
        const std::string leaf = "item" + std::to_string(round++);
        PreHeader(c.flags, "/src/" + leaf);
        Header(Item(0100644, "/src/" + leaf));
        EXPECT_EQ(ctl_->_ro != nullptr, c.restored);
        EXPECT_EQ(ctl_->factory->getErrCode(), c.code);
        EndOfItem();
        ctl_->drainItemWorkers();
        EXPECT_EQ(ctl_->statistics->getNumFilesSucceeded(), c.restored ? 1u : 0u);
        EXPECT_EQ(ctl_->statistics->getNumFilesFailed(), c.restored ? 0u : 1u);
        EXPECT_EQ(std::filesystem::exists(dest_ + "/" + leaf), c.restored);
        EXPECT_EQ(log_->has("Restoring storage-management stubs is not available on this host"), !c.restored);
    }
}

TEST_F(ItemHeaderHandlerTest, LaterNamesOfAGroupAreReportedAsNotRestored)
{
    struct Case {
        const char* what;
        uint32_t flags;
        uint64_t skipped;
        uint64_t failed;
        const char* service;
    } cases[] = {
        {"another name of a hard-link group", PREHDR_FLAG_HLINK, 1, 0, "Linking the names of hard-link groups"},
        {"a copy of a stub", PREHDR_FLAG_STUB_WITH_DATA, 0, 1, "Restoring storage-management stubs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CountResults();
        FsrNotAvailableResetForTests();
        PreHeader(PREHDR_FLAG_HLINK | PREHDR_FLAG_HLINK_FIRST, "/src/first");
        PreHeader(c.flags, "/src/second/");
        EXPECT_EQ(ctl_->statistics->getNumFilesSkipped(), c.skipped);
        EXPECT_EQ(ctl_->statistics->getNumFilesFailed(), c.failed);
        EXPECT_EQ(ctl_->statistics->getNumFilesSucceeded(), 0u);
        EXPECT_TRUE(log_->has(std::string(c.service) + " is not available on this host"));
        EXPECT_FALSE(std::filesystem::exists(dest_ + "/src/second"));
    }
}

// The index metadata that would complete a delayed open cannot be read: the item fails as after a
// failed open instead of reaching its end unopened.
TEST_F(ItemHeaderHandlerTest, DelayedOpenThatTheIndexHeaderCannotCompleteFailsTheItem)
{
    CountResults();
    FsrNotAvailableResetForTests();
    RZFileHeader item = Item(0100644, "/src/long/name");
    item.h_flags = RZ_FLAG_LONG_PATH;
    Header(item);
    ASSERT_TRUE(ctl_->bOpenDelayed);
    ASSERT_NE(ctl_->_ro, nullptr);
    std::vector<unsigned char> buffer = BuildPipelineBuffer(PL_FS_INDEX_HDR, "<metadata/>", 11);
    ctl_->OnBufferPlFsIndexHdr(buffer.data(), 11);
    EXPECT_EQ(ctl_->_ro, nullptr);
    EXPECT_EQ(ctl_->factory->getErrCode(), 0x17000017u);
    EXPECT_TRUE(log_->has("Reading the index metadata of items is not available on this host"));
    EndOfItem();
    EXPECT_EQ(ctl_->statistics->getNumFilesFailed(), 1u);
    EXPECT_EQ(ctl_->statistics->getNumFilesSucceeded(), 0u);
    EXPECT_FALSE(std::filesystem::exists(dest_ + "/src/long/name"));
}

// Read errors are not reported to FIR yet; a job told to fail on seek failures still fails.
TEST_F(ItemHeaderHandlerTest, ReadErrorFailsTheJobThatFailsOnSeekFailures)
{
    const uint64_t words[FSR_READ_ERR_WORDS] = {};
    std::vector<unsigned char> payload = EncodeReadErrPayload(words);
    std::vector<unsigned char> buffer = BuildPipelineBuffer(PL_FS_READ_ERR, payload.data(), payload.size());
    for (int failOnSeekFailure : {0, 1}) {
        SCOPED_TRACE(failOnSeekFailure);
        FsrNotAvailableResetForTests();
        log_->clear();
        ctl_->jobFailed = 0;
        ctl_->failOnSeekFailure = failOnSeekFailure;
        ctl_->OnBufferPlFsReadErr(buffer.data());
        EXPECT_EQ(ctl_->jobFailed.load(), failOnSeekFailure);
        EXPECT_TRUE(log_->has("Reporting read errors to FIR is not available on this host"));
    }
}

}  // namespace
