// The item header handler: a PL_FS_HDR buffer announces the item, its restore object is made and
// opened on the real file system; failures leave the item's code; long names reach the current-item
// record with their two ends; delayed opens keep the last optional header.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controller_test_support.h"
#include "platform/events.h"
#include "platform/item_header.h"
#include "restore/codec/format.h"
#include "restore/codec/index_metadata.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/controller/not_available.h"
#include "restore/controller/statistics.h"
#include "restore/factory/factory.h"
#include "restore/objects/fs_ops.h"
#include "restore/objects/restore_object.h"
#include "restore/stream/hard_links.h"
#include "restore/unix/companion.h"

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
    // The second header closes whatever group was open and counts from its own header again.
    EXPECT_EQ(ctl_->_RZHeaderCount, 1);
}

// An item left without its end is closed and counted as failed, except in a virtual-machine
// restore, whose items end through its own plug-in.
TEST_F(ItemHeaderHandlerTest, MissingEndIsHandledUnlessAVirtualMachineRestoreOwnsTheItem)
{
    struct Case {
        const char* what;
        uint64_t appType;
        bool closed;
    } cases[] = {
        {"file-system restore", 29, true},
        {"virtual-machine restore", 106, false},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CountResults();
        log_->clear();
        ctl_->initData->appType = c.appType;
        Header(Item(040755, "/src/open" + std::to_string(round++)));
        FsRestoreObject* open = ctl_->_ro;
        ASSERT_NE(open, nullptr);
        ctl_->ProcessMissingEOF();
        EXPECT_EQ(ctl_->_ro == nullptr, c.closed);
        EXPECT_EQ(log_->has("Missing EOF for"), c.closed);
        EXPECT_EQ(ctl_->statistics->getNumFilesFailed(), c.closed ? 1u : 0u);
        if (!c.closed) {
            open->closeObject();
            delete open;
            ctl_->_ro = nullptr;
        }
    }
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

// A group whose primary item never came: its other name and a copy of its stub fail, and
// nothing is made at their names.
TEST_F(ItemHeaderHandlerTest, LaterNamesOfAGroupWithoutItsPrimaryFail)
{
    struct Case {
        const char* what;
        uint32_t flags;
        uint64_t skipped;
        uint64_t failed;
        std::string logged;
    } cases[] = {
        {"another name of a hard-link group", PREHDR_FLAG_HLINK, 0, 1,
         "not made: its primary [/src/first] was not restored"},
        {"a copy of a stub", PREHDR_FLAG_STUB_WITH_DATA, 0, 1,
         "Restoring storage-management stubs is not available on this host"},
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
        EXPECT_TRUE(log_->has(c.logged)) << c.logged;
        EXPECT_FALSE(std::filesystem::exists(dest_ + "/src/second"));
    }
}

// The carrier form: the held header's names arrive as PL_FS_OPT_HDR2 buffers; the first becomes
// the file that takes the data, the others names of it. Names that cannot fit the header's name
// field are refused, and a name that cannot be linked is a failure.
TEST_F(ItemHeaderHandlerTest, CarrierNamesBecomeOneFileWithItsData)
{
    const auto optHdr2 = [&](const std::string& bytes, int size) {
        std::vector<unsigned char> buffer = BuildPipelineBuffer(PL_FS_OPT_HDR2, bytes.data(), bytes.size());
        ctl_->OnBufferPlFsOptHdr2(buffer.data(), size);
    };
    // Unconditional overwrite: the directory in the way of the last name is to be replaced, and
    // cannot be.
    MakeFactory(RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_RECORD_RESULTS | RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
    CountResults();
    std::filesystem::create_directories(dest_ + "/three/inside");
    Header(Item(0100644, "/__WQHardLink@-@-Files__/4711", 6));
    EXPECT_EQ(ctl_->_ro, nullptr);
    ASSERT_TRUE(ctl_->bDelayOpenObject);

    const std::string tooLong(1028, 'n');
    optHdr2("", 0);
    optHdr2(tooLong, static_cast<int>(tooLong.size()));
    EXPECT_EQ(ctl_->hlRestoreObject, nullptr);
    EXPECT_TRUE(log_->has("Hard-link name of 1028 bytes refused"));
    for (const char* name : {"/src/one", "/src/two", "/src/three"})
        optHdr2(name, static_cast<int>(std::strlen(name)));
    ASSERT_NE(ctl_->hlRestoreObject, nullptr);

    const std::string data = "hello\n";
    std::vector<unsigned char> buffer = BuildPipelineBuffer(PL_DATA, data.data(), data.size());
    ctl_->OnBufferPlData(buffer.data(), static_cast<int>(data.size()));
    EndOfItem();

    struct stat one {
    }, two{};
    ASSERT_EQ(lstat((dest_ + "/one").c_str(), &one), 0);
    ASSERT_EQ(lstat((dest_ + "/two").c_str(), &two), 0);
    EXPECT_EQ(one.st_ino, two.st_ino);
    EXPECT_EQ(one.st_nlink, 2u);
    std::string text;
    std::getline(std::ifstream(dest_ + "/two"), text);
    EXPECT_EQ(text, "hello");
    EXPECT_EQ(ctl_->statistics->getNumFilesSucceeded(), 2u);
    EXPECT_EQ(ctl_->statistics->getNumFilesFailed(), 1u);
    EXPECT_EQ(ctl_->statistics->getNumFilesSkipped(), 0u);
    EXPECT_FALSE(ctl_->bDelayOpenObject);
    EXPECT_EQ(ctl_->hlRestoreObject, nullptr);
}

// A carrier whose end never comes is failed at the next item header, with its names, whether or
// not data reached it; the next item gets its own object and data.
TEST_F(ItemHeaderHandlerTest, CarrierWithoutItsEndFailsAtTheNextHeader)
{
    const auto optHdr2 = [&](const std::string& name) {
        std::vector<unsigned char> buffer = BuildPipelineBuffer(PL_FS_OPT_HDR2, name.data(), name.size());
        ctl_->OnBufferPlFsOptHdr2(buffer.data(), static_cast<int>(name.size()));
    };
    const auto data = [&](const std::string& text) {
        std::vector<unsigned char> buffer = BuildPipelineBuffer(PL_DATA, text.data(), text.size());
        ctl_->OnBufferPlData(buffer.data(), static_cast<int>(text.size()));
    };
    MakeFactory(RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_RECORD_RESULTS);
    for (bool withData : {false, true}) {
        SCOPED_TRACE(withData ? "data reached the carrier" : "no data");
        CountResults();
        const std::string round = withData ? "d" : "n";
        Header(Item(0100644, "/__WQHardLink@-@-Files__/47" + round, 6));
        ASSERT_TRUE(ctl_->bDelayOpenObject);
        optHdr2("/src/" + round + "1");
        optHdr2("/src/" + round + "2");
        if (withData)
            data("carrie");
        Header(Item(0100644, "/src/" + round + "next", 4));
        EXPECT_FALSE(ctl_->bDelayOpenObject);
        EXPECT_EQ(ctl_->hlRestoreObject, nullptr);
        FsRestoreObject* next = ctl_->_ro;
        ASSERT_NE(next, nullptr);
        data("next");
        EXPECT_EQ(ctl_->_ro, next);
        EndOfItem();
        ctl_->drainItemWorkers();
        EXPECT_EQ(ctl_->statistics->getNumFilesFailed(), 2u);
        EXPECT_EQ(ctl_->statistics->getNumFilesSucceeded(), 1u);
        std::string text;
        std::getline(std::ifstream(dest_ + "/" + round + "next"), text);
        EXPECT_EQ(text, "next");
    }
}

// A write error of the carrier's data stays its result when a later name is linked to it, and
// that name, which holds the same failed data, fails with it.
TEST_F(ItemHeaderHandlerTest, NameLinkedToACarrierKeepsItsWriteError)
{
    struct FailingWrites : FsOps {
        ssize_t write(int, const void*, size_t) override
        {
            errno = EIO;
            return -1;
        }
        ssize_t writev(int, const struct iovec*, int) override
        {
            errno = EIO;
            return -1;
        }
    } ops;
    const auto optHdr2 = [&](const std::string& name) {
        std::vector<unsigned char> buffer = BuildPipelineBuffer(PL_FS_OPT_HDR2, name.data(), name.size());
        ctl_->OnBufferPlFsOptHdr2(buffer.data(), static_cast<int>(name.size()));
    };
    CountResults();
    FsOps::SetForTests(&ops);
    Header(Item(0100644, "/__WQHardLink@-@-Files__/4712", 6));
    optHdr2("/src/one");
    ASSERT_NE(ctl_->hlRestoreObject, nullptr);
    const std::string data = "hello\n";
    std::vector<unsigned char> buffer = BuildPipelineBuffer(PL_DATA, data.data(), data.size());
    ctl_->OnBufferPlData(buffer.data(), static_cast<int>(data.size()));
    const uint64_t writeError = ctl_->factory->getErrCode();
    optHdr2("/src/two");
    EXPECT_EQ(ctl_->factory->getErrCode(), writeError);
    EndOfItem();
    FsOps::SetForTests(nullptr);
    EXPECT_NE(writeError, 0u);
    EXPECT_EQ(ctl_->statistics->getNumFilesSucceeded(), 0u);
    EXPECT_EQ(ctl_->statistics->getNumFilesFailed(), 2u);
}

// One link of a group member, by what is at its name. Where the link call itself fails for a
// reason of its own, the item's code is left to the caller.
TEST_F(ItemHeaderHandlerTest, GroupMemberLinksByWhatIsAtTheirName)
{
    constexpr uint32_t kUnchanged = 0x1234;
    struct Case {
        const char* what;
        std::string name;  // below the destination
        uint64_t options;
        bool made;
        uint32_t code;
        bool linked;
    } cases[] = {
        {"missing parents are made", "new/dir/link", 0, true, 0, true},
        {"an older file is replaced", "older", 0, true, 0, true},
        {"a newer file is kept", "newer", 0, true, 0x17000040, false},
        {"a newer file is replaced when overwriting unconditionally", "newer", RESTORE_OPT_UNCONDITIONAL_OVERWRITE,
         true, 0, true},
        {"the target's own name is left as it is", "target", 0, true, kUnchanged, true},
        {"a name that climbs out is refused", "sub/../../outside", 0, false, 0x17000017, false},
        {"a symbolic link on the way is not followed", "planted/link", 0, false, kUnchanged, false},
    };
    const std::string elsewhere = dir_ + "/elsewhere";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dest_);
        std::filesystem::remove_all(elsewhere);
        std::filesystem::create_directories(dest_);
        std::filesystem::create_directories(elsewhere);
        std::filesystem::create_directory_symlink(elsewhere, dest_ + "/planted");
        MakeFactory(RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_RECORD_RESULTS | c.options);
        for (const auto& [name, when] :
             {std::pair<const char*, time_t>{"target", 1600000000}, {"older", 1500000000}, {"newer", 1700000000}}) {
            std::ofstream(dest_ + "/" + name) << name;
            const struct timespec times[2] = {{when, 0}, {when, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, (dest_ + "/" + name).c_str(), times, 0), 0);
        }
        std::string target = dest_ + "/target";
        std::string link = dest_ + "/" + c.name;
        ctl_->factory->setErrCode(kUnchanged);
        EXPECT_EQ(CreateHLDirTree(target, link, 1600000000, ctl_->factory, nullptr), c.made);
        EXPECT_EQ(ctl_->factory->getErrCode(), c.code);
        struct stat t {
        }, l{};
        ASSERT_EQ(lstat(target.c_str(), &t), 0);
        const bool linked = lstat(link.c_str(), &l) == 0 && l.st_ino == t.st_ino;
        EXPECT_EQ(linked, c.linked);
        EXPECT_EQ(t.st_nlink, c.linked && link != target ? 2u : 1u);
        EXPECT_FALSE(std::filesystem::exists(elsewhere + "/link"));
        EXPECT_FALSE(std::filesystem::exists(dir_ + "/outside"));
    }
}

// A carrier right after an item whose delayed open never came still takes its data.
TEST_F(ItemHeaderHandlerTest, CarrierAfterAnUnfinishedDelayedOpenKeepsItsData)
{
    RZFileHeader longPath = Item(0100644, "/src/long/name");
    longPath.h_flags = RZ_FLAG_LONG_PATH;
    Header(longPath);
    OptHeader("kept for the open");
    ASSERT_TRUE(ctl_->bOpenDelayed);
    EndOfItem();

    Header(Item(0100644, "/__WQHardLink@-@-Files__/4713", 6));
    const std::string name = "/src/kept";
    std::vector<unsigned char> names = BuildPipelineBuffer(PL_FS_OPT_HDR2, name.data(), name.size());
    ctl_->OnBufferPlFsOptHdr2(names.data(), static_cast<int>(name.size()));
    const std::string data = "hello\n";
    std::vector<unsigned char> buffer = BuildPipelineBuffer(PL_DATA, data.data(), data.size());
    ctl_->OnBufferPlData(buffer.data(), static_cast<int>(data.size()));
    EndOfItem();
    std::string text;
    std::getline(std::ifstream(dest_ + "/kept"), text);
    EXPECT_EQ(text, "hello");
}

// A carrier held for its names when the stream ends (no end of item, no further header): the
// carrier and every name fail, the carrier's own file is removed, and the controller holds
// nothing, whether data had reached it or not.
TEST_F(ItemHeaderHandlerTest, CarrierCutOffByTheEndOfTheStreamFailsWithItsNames)
{
    for (bool withData : {false, true}) {
        SCOPED_TRACE(withData ? "with part of its data" : "before its data");
        CountResults();
        const std::string stem = withData ? "/src/cut-data" : "/src/cut-names";
        Header(Item(0100644, "/__WQHardLink@-@-Files__/4715", 6));
        ASSERT_TRUE(ctl_->bDelayOpenObject);
        for (const std::string& name : {stem + "-a", stem + "-b"}) {
            std::vector<unsigned char> buffer = BuildPipelineBuffer(PL_FS_OPT_HDR2, name.data(), name.size());
            ctl_->OnBufferPlFsOptHdr2(buffer.data(), static_cast<int>(name.size()));
        }
        ASSERT_NE(ctl_->hlRestoreObject, nullptr);
        if (withData) {
            std::vector<unsigned char> buffer = BuildPipelineBuffer(PL_DATA, "hel", 3);
            ctl_->OnBufferPlData(buffer.data(), 3);
            ASSERT_EQ(ctl_->_ro, ctl_->hlRestoreObject);
        }
        ctl_->closeCutOffItem(header_);
        EXPECT_EQ(ctl_->hlRestoreObject, nullptr);
        EXPECT_EQ(ctl_->_ro, nullptr);
        EXPECT_FALSE(ctl_->bDelayOpenObject);
        EXPECT_EQ(ctl_->statistics->getNumFilesFailed(), 2u);
        EXPECT_EQ(ctl_->statistics->getNumFilesSucceeded(), 0u);
        EXPECT_FALSE(std::filesystem::exists(dest_ + stem.substr(4) + "-a"));
    }
}

// A base-file flag left set by an earlier carrier does not make the close of the next group
// remove that group's restored primary.
TEST_F(ItemHeaderHandlerTest, StaleBaseFileFlagKeepsTheNextGroupsPrimary)
{
    CountResults();
    ctl_->unixCompanion->m_bHlinkBaseFile = true;
    PreHeader(PREHDR_FLAG_HLINK | PREHDR_FLAG_HLINK_FIRST, "/src/primary");
    Header(Item(0100644, "/src/primary", 0));
    ASSERT_NE(ctl_->_ro, nullptr);
    const std::string primary = Destination();
    EndOfItem();
    PreHeader(PREHDR_FLAG_HLINK, "/src/secondary");
    std::memset(static_cast<void*>(&pre_), 0, sizeof pre_);
    Header(Item(0100644, "/src/next", 0));
    EndOfItem();
    ctl_->drainItemWorkers();

    struct stat st {};
    ASSERT_EQ(lstat(primary.c_str(), &st), 0) << "the primary was removed";
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_FALSE(ctl_->unixCompanion->IsHlinkBaseFile());
    EXPECT_TRUE(ctl_->previousName.empty());
    EXPECT_EQ(ctl_->statistics->getNumFilesSucceeded(), 3u);
}

// Pre-headers that complete by themselves: what each leaves behind.
TEST_F(ItemHeaderHandlerTest, PreHeadersThatNeedNoItemHeader)
{
    const std::string photo = "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/SmartContent/Album/%Photo%/img.jpg";
    struct Case {
        const char* what;
        uint32_t flags;
        std::string name;
        std::function<void(FclRestore&)> setUp;
        std::function<void(FclRestore&, const FSRPreHeader&)> check;
    } cases[] = {
        {"a further iPhoto link fails when no image was restored to copy", PREHDR_FLAG_HLINK, photo, nullptr,
         [](FclRestore& c, const FSRPreHeader&) {
             EXPECT_EQ(c.statistics->getNumFilesFailed(), 1u);
             EXPECT_FALSE(c.unixCompanion->IsIphotoFileRestore());
             EXPECT_EQ(c.unixCompanion->m_iphotoCurrentLinkName, "/Album/img.jpg");
         }},
        {"the first iPhoto link announces the image", PREHDR_FLAG_HLINK | PREHDR_FLAG_HLINK_FIRST, photo, nullptr,
         [](FclRestore& c, const FSRPreHeader&) {
             EXPECT_EQ(c.statistics->getNumFilesFailed(), 0u);
             EXPECT_TRUE(c.unixCompanion->IsIphotoFileRestore());
             EXPECT_TRUE(c.previousName.empty());
         }},
        {"a Lanyx sync name without its real path stores nothing", PREHDR_FLAG_LANYX_LAST_FILE, "guid||tag",
         [](FclRestore& c) { c.unixCompanion->m_bLanyxSyncRestore = true; },
         [&](FclRestore& c, const FSRPreHeader& pre) {
             EXPECT_TRUE(log_->hasError("Invalid preHdr recieved for Lanyx Sync restore 'Empty RealPath'"));
             EXPECT_TRUE(c.unixCompanion->EmptyLanyxSyncRestoreObjects());
             EXPECT_EQ(pre.flags, 0u);
         }},
        {"a stub without data starts no group",
         PREHDR_FLAG_STUB_WITHOUT_DATA | PREHDR_FLAG_HLINK_FIRST | PREHDR_FLAG_HLINK, "/src/stub", nullptr,
         [](FclRestore& c, const FSRPreHeader& pre) {
             EXPECT_TRUE(g_bStubWithNoData);
             EXPECT_TRUE(c.previousName.empty());
             EXPECT_STREQ(pre.linkName, "/src/stub");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CountResults();
        ctl_->unixCompanion->m_bLanyxSyncRestore = false;
        ctl_->unixCompanion->SetIphotoFileRestore(false);
        if (c.setUp)
            c.setUp(*ctl_);
        PreHeader(c.flags, c.name);
        c.check(*ctl_, pre_);
        EXPECT_FALSE(std::filesystem::exists(dest_ + "/img.jpg"));
        g_bStubWithNoData = false;
    }
}

// The index metadata that would complete a delayed open cannot be read: the item stays unopened
// and fails at its end instead of being closed as restored.
TEST_F(ItemHeaderHandlerTest, DelayedOpenThatTheIndexHeaderCannotCompleteFailsTheItem)
{
    CountResults();
    RZFileHeader item = Item(0100644, "/src/long/name");
    item.h_flags = RZ_FLAG_LONG_PATH;
    Header(item);
    ASSERT_TRUE(ctl_->bOpenDelayed);
    ASSERT_NE(ctl_->_ro, nullptr);
    std::vector<unsigned char> buffer = BuildPipelineBuffer(PL_FS_INDEX_HDR, "<metadata/>", 11);
    ctl_->OnBufferPlFsIndexHdr(buffer.data(), 11);
    EXPECT_TRUE(log_->has("Failed to parse IndexHeader buffer"));
    EXPECT_FALSE(ctl_->delayedOpenDone);
    EndOfItem();
    EXPECT_EQ(ctl_->_ro, nullptr);
    EXPECT_EQ(ctl_->factory->getErrCode(), 0x17000017u);
    EXPECT_EQ(ctl_->statistics->getNumFilesFailed(), 1u);
    EXPECT_EQ(ctl_->statistics->getNumFilesSucceeded(), 0u);
    EXPECT_FALSE(std::filesystem::exists(dest_ + "/src/long/name"));
}

// A job told to fail on seek failures fails at a read error; either way the report goes out.
TEST_F(ItemHeaderHandlerTest, ReadErrorFailsTheJobThatFailsOnSeekFailures)
{
    const uint64_t words[FSR_READ_ERR_WORDS] = {};
    std::vector<unsigned char> payload = EncodeReadErrPayload(words);
    std::vector<unsigned char> buffer = BuildPipelineBuffer(PL_FS_READ_ERR, payload.data(), payload.size());
    for (int failOnSeekFailure : {0, 1}) {
        SCOPED_TRACE(failOnSeekFailure);
        log_->clear();
        ctl_->jobFailed = 0;
        ctl_->failOnSeekFailure = failOnSeekFailure;
        ctl_->OnBufferPlFsReadErr(buffer.data());
        EXPECT_EQ(ctl_->jobFailed.load(), failOnSeekFailure);
        EXPECT_TRUE(log_->has("FSR_MSG_ERROR_REPORT nodeNumHigh:0 nodeNumLow:0 archiveId:0 offset:0"));
    }
}

// One index-header buffer through the handler; `length` below the payload's cuts it short as a
// pipeline reader would hand over a shorter buffer.
void IndexHeader(FclRestore& ctl, const std::vector<unsigned char>& payload, int length = -1)
{
    std::vector<unsigned char> buffer = BuildPipelineBuffer(PL_FS_INDEX_HDR, payload.data(), payload.size());
    ctl.OnBufferPlFsIndexHdr(buffer.data(), length < 0 ? static_cast<int>(payload.size()) : length);
}

std::vector<unsigned char> LongPathPayload(const std::string& path)
{
    IdxMetadata::IdxMetaData metadata;
    metadata.longPath = path;
    return EncodeIndexMetadataPayloads(metadata, FSR_MAX_PAYLOAD).front();
}

// Metadata in three pieces opens the item only at the last; the option header kept until then is
// applied, and the data that follow reach the file under its whole name.
TEST_F(ItemHeaderHandlerTest, DelayedOpenCompletesAtTheLastPieceOfTheIndexMetadata)
{
    MakeFactory(RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_RECORD_RESULTS | RESTORE_OPT_RESTORE_ACLS);
    CountResults();
    const std::string longName = "/src/" + std::string(250, 'x') + "/" + std::string(250, 'y') + "/" +
                                 std::string(250, 'z') + "/" + std::string(250, 'w') + "/" + std::string(250, 'v');
    RZFileHeader item = Item(0100644, "/src/placeholder", 5);
    item.h_flags = RZ_FLAG_LONG_PATH;
    Header(item);
    ASSERT_TRUE(ctl_->bOpenDelayed);
    FsrOptHeader opt;
    opt.xattrs.push_back({"user.kept", {'o', 'k'}});
    std::vector<unsigned char> optPayload = EncodeOptHeaderPayload(opt);
    OptHeader(std::string(optPayload.begin(), optPayload.end()));

    IdxMetadata::IdxMetaData metadata;
    metadata.longPath = longName;
    const size_t piece = (FSR_IDX_RECORD_HEADER_SIZE + longName.size()) / 3 + 1;
    std::vector<std::vector<unsigned char>> payloads = EncodeIndexMetadataPayloads(metadata, piece);
    ASSERT_EQ(payloads.size(), 3u);
    for (size_t i = 0; i < payloads.size(); ++i) {
        log_->clear();
        IndexHeader(*ctl_, payloads[i]);
        EXPECT_EQ(log_->has("Awaiting more data in indexMetadata..."), i < 2) << i;
        EXPECT_EQ(ctl_->delayedOpenDone, i == 2) << i;
    }
    ASSERT_NE(ctl_->_ro, nullptr);
    const std::string restored = ctl_->_ro->getTranslatedPathname();
    EXPECT_EQ(restored.substr(restored.size() - 251), "/" + std::string(250, 'v'));
    std::vector<unsigned char> data = BuildPipelineBuffer(PL_DATA, "hello", 5);
    ctl_->OnBufferPlData(data.data(), 5);
    EndOfItem();
    ctl_->drainItemWorkers();
    EXPECT_EQ(ctl_->statistics->getNumFilesSucceeded(), 1u);
    std::ifstream in(restored);
    std::string contents;
    std::getline(in, contents);
    EXPECT_EQ(contents, "hello");
    EXPECT_FALSE(std::filesystem::exists(dest_ + "/placeholder"));
    char value[8] = {};
    const ssize_t n = lgetxattr(restored.c_str(), "user.kept", value, sizeof value);
    if (n >= 0 || errno != ENOTSUP) {
        EXPECT_EQ(std::string(value, n > 0 ? static_cast<size_t>(n) : 0), "ok");
    }
}

// Index metadata that is cut short, garbled or names a path that could climb never opens the
// item: it fails at its end with a line that says why, and nothing is made.
TEST_F(ItemHeaderHandlerTest, BadIndexMetadataFailsTheDelayedItemWithAClearError)
{
    auto withPiece = [](std::vector<unsigned char> payload, uint32_t claimed) {
        for (int i = 0; i < 4; ++i)
            payload[8 + i] = static_cast<unsigned char>(claimed >> (24 - 8 * i));
        return payload;
    };
    const std::vector<unsigned char> good = LongPathPayload("/src/long/name");
    std::vector<unsigned char> pastEnd = good;
    pastEnd[FSR_IDX_PREFIX_SIZE + 11] = 0x7F;  // the record's length beyond the metadata
    std::vector<unsigned char> withNul = LongPathPayload(std::string("/src/long\0name", 14));
    struct Case {
        const char* what;
        std::vector<unsigned char> payload;
        int length;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"shorter than its prefix", {0x46, 0x53, 0x52}, -1, "Failed to parse IndexHeader buffer"},
        {"a piece longer than its buffer", withPiece(good, 4096), -1, "Failed to parse IndexHeader buffer"},
        {"a buffer shorter than its pipeline header says", good, 20, "Failed to parse IndexHeader buffer"},
        {"a record that runs past the metadata", pastEnd, -1, "Failed to parse IndexHeader buffer"},
        {"a NUL in the path", withNul, -1, "Failed to parse IndexHeader buffer"},
        {"a relative path", LongPathPayload("src/long/name"), -1, "Refusing the path [src/long/name]"},
        {"a path that climbs", LongPathPayload("/src/../../etc/name"), -1, "Refusing the path [/src/../../etc/name]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CountResults();
        log_->clear();
        RZFileHeader item = Item(0100644, "/src/long/name");
        item.h_flags = RZ_FLAG_LONG_PATH;
        Header(item);
        ASSERT_TRUE(ctl_->bOpenDelayed);
        IndexHeader(*ctl_, c.payload, c.length);
        EXPECT_TRUE(log_->hasError(c.line));
        EXPECT_FALSE(ctl_->delayedOpenDone);
        std::vector<unsigned char> data = BuildPipelineBuffer(PL_DATA, "hello", 5);
        ctl_->OnBufferPlData(data.data(), 5);
        EndOfItem();
        EXPECT_EQ(ctl_->_ro, nullptr);
        EXPECT_EQ(ctl_->statistics->getNumFilesFailed(), 1u);
        EXPECT_EQ(ctl_->statistics->getNumFilesSucceeded(), 0u);
        EXPECT_FALSE(std::filesystem::exists(dest_ + "/long/name"));
        EXPECT_FALSE(std::filesystem::exists(dir_ + "/etc/name"));
    }
}

// A content-indexing item opens where its metadata's relative path puts it under the
// destination; a path that is empty or climbs fails the item and makes nothing.
TEST_F(ItemHeaderHandlerTest, ContentIndexingPathsStayUnderTheDestination)
{
    ctl_->unixCompanion->m_bContentIndexingRestore = true;
    struct Case {
        const char* what;
        std::string relative;
        bool opened;
    };
    const std::vector<Case> cases = {
        {"a relative path", "indexed/doc.txt", true},
        {"a path that climbs", "../../escaped.txt", false},
        {"an empty path", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CountResults();
        Header(Item(0100644, "/src/original.txt"));
        ASSERT_TRUE(ctl_->bOpenDelayed);
        IdxMetadata::IdxMetaData metadata;
        metadata.entries.emplace_back(FSR_IDX_ENTRY_CI_PATH, c.relative);
        IndexHeader(*ctl_, EncodeIndexMetadataPayloads(metadata, FSR_MAX_PAYLOAD).front());
        EXPECT_EQ(ctl_->delayedOpenDone, c.opened);
        const std::string restored = ctl_->_ro ? ctl_->_ro->getTranslatedPathname() : std::string();
        EndOfItem();
        EXPECT_EQ(ctl_->statistics->getNumFilesSucceeded(), c.opened ? 1u : 0u);
        EXPECT_EQ(ctl_->statistics->getNumFilesFailed(), c.opened ? 0u : 1u);
        if (c.opened) {
            EXPECT_EQ(restored.rfind(dest_ + "/", 0), 0u) << restored;
            EXPECT_EQ(restored.substr(restored.size() - 8), "/doc.txt");
            EXPECT_TRUE(std::filesystem::exists(restored));
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/escaped.txt"));
    EXPECT_FALSE(std::filesystem::exists(dest_ + "/original.txt"));
    ctl_->unixCompanion->m_bContentIndexingRestore = false;
}

// Items that end without being restored whole are recorded as failed, never as restored, and
// leave no file: a delayed item that got neither an option header nor an index header, and an
// item whose end says the backup could not read it whole.
TEST_F(ItemHeaderHandlerTest, ItemsThatEndUnopenedOrUnreadAreCountedAsFailed)
{
    struct Case {
        const char* what;
        uint32_t flags;
        bool badEnd;
    } cases[] = {
        {"a delayed item never opened", RZ_FLAG_LONG_PATH, false},
        {"an item the backup could not read whole", 0, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CountResults();
        const std::string leaf = "item" + std::to_string(round++);
        RZFileHeader item = Item(0100644, "/src/" + leaf, 5);
        item.h_flags = c.flags;
        Header(item);
        ASSERT_NE(ctl_->_ro, nullptr);
        std::vector<unsigned char> data = BuildPipelineBuffer(PL_DATA, "hello", 5);
        ctl_->OnBufferPlData(data.data(), 5);
        if (c.badEnd)
            ctl_->OnBufferPlFsBadEof(nullptr, &header_);
        else
            EndOfItem();
        EXPECT_EQ(ctl_->_ro, nullptr);
        EXPECT_NE(ctl_->factory->getErrCode(), 0u);
        EXPECT_EQ(ctl_->statistics->getNumFilesFailed(), 1u);
        EXPECT_EQ(ctl_->statistics->getNumFilesSucceeded(), 0u);
        EXPECT_FALSE(std::filesystem::exists(dest_ + "/" + leaf));
    }
    EXPECT_EQ(ctl_->factory->getErrCode(), 0x1700005eu);
}

// The buffers that only concern FIR reach it: the water marks, and a read error as a report (or,
// in an index-reconstruction job, as the job's failure); each report is awaited.
TEST_F(ItemHeaderHandlerTest, WaterMarksAndReadErrorsReachFIR)
{
    fsrtest::Link link = fsrtest::MakeLink(dir_ + "/fir.sock");
    ASSERT_TRUE(link.peer && link.controller);
    ctl_->firConnection = link.controller.get();
    uint64_t words[FSR_READ_ERR_WORDS] = {};
    words[0] = 0xAAAA00000011;  // only the low 32 bits of the node number words count
    words[6] = 7;
    words[7] = 0x123456789;
    words[9] = 0xBBBB00000002;
    std::vector<unsigned char> payload = EncodeReadErrPayload(words);
    std::vector<unsigned char> readErr = BuildPipelineBuffer(PL_FS_READ_ERR, payload.data(), payload.size());
    struct Case {
        const char* what;
        std::function<void()> send;
        uint64_t options;
        unsigned long code;
        int outstanding;
    };
    const std::vector<Case> cases = {
        {"high water mark", [&] { ctl_->OnBufferPlFsHiWaterMark(); }, 0, FSR_MSG_HI_WATER_MARK, 0},
        {"low water mark", [&] { ctl_->OnBufferPlFsLoWaterMark(); }, 0, FSR_MSG_LO_WATER_MARK, 0},
        {"read error", [&] { ctl_->OnBufferPlFsReadErr(readErr.data()); }, 0, FSR_MSG_ERROR_REPORT, 1},
        {"read error of an index reconstruction", [&] { ctl_->OnBufferPlFsReadErr(readErr.data()); },
         RESTORE_OPT_INDEX_RECONSTRUCTION, FSR_MSG_FAILURE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_->clear();
        ctl_->outstandingErrorReports = 0;
        ctl_->setParams->restoreOptions = c.options;
        c.send();
        EXPECT_EQ(fsrtest::PeerReceive(*link.peer, 5), c.code);
        EXPECT_EQ(static_cast<int>(ctl_->outstandingErrorReports), c.outstanding);
        EXPECT_EQ(log_->has("FSR_MSG_ERROR_REPORT nodeNumHigh:2 nodeNumLow:17 archiveId:7 offset:4886718345"),
                  c.code == FSR_MSG_ERROR_REPORT);
    }
    ctl_->firConnection = nullptr;
}

}  // namespace
