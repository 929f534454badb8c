// Closing items: the AppleDouble companion of an item from Apple HFS, ufsdump images moved aside,
// and the end-of-item handler that closes, records and deletes the item's object.
#include <cstring>

#include "platform/events.h"
#include "restore/controller/fclrestore.h"
#include "restore/factory/option_bits.h"
#include "tests/test_objects_support.h"

using namespace fsr_objects_test;

namespace {

// Assembles four bytes, most significant first, whatever the byte order of the machine. The cast
// to unsigned char keeps bytes from 0x80 up from being sign-extended. There is no bounds check, so
// the caller must ensure that at + 4 lies within the string.
uint32_t Big32(const std::string& s, size_t at)
{
    const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Stands in for the event of a restore object and keeps the code of each MajorEvent call, so that
// a test can check both how often and with which code the event was raised. The two integers of
// the call are dropped.
class CountingEvent : public EvEvent {
public:
    int MajorEvent(uint32_t code, int, int) override
    {
        codes.push_back(code);
        return 0;
    }
    std::vector<uint32_t> codes;
};

// A file object whose events a test sees.
class ObservedFile : public FsRestoreFile {
public:
    ObservedFile(RZFileHeader* header, FsRestoreUnixObjectsFactory* factory, CountingEvent* event)
        : FsRestoreFile(header, factory)
    {
        // The pointer is handed over to event_ here, so a test passes a freshly allocated event,
        // does not delete it, and reads its codes only while the object is alive.
        event_.reset(event);
    }
};

using CloseItem = ObjectsFixture;

TEST_F(CloseItem, AppleDoubleHeaderLaysOutTheEntries)
{
    // The entries hold three numbers per descriptor in the order of the header. total is the size
    // the whole side file must reach, which is the offset plus the length of the last entry.
    struct Case {
        const char* name;
        bool rsrc;
        uint32_t rsrcLength;
        bool privateInfo;
        std::vector<uint32_t> entries;  // id, offset, length per entry
        size_t total;
    };
    // Offsets follow from the header size of 26 + 12 per entry. With three entries the header ends
    // at 26 + 36 = 62, the 32-byte block runs to 94, the fork of 100 to 194 and the private block
    // of 60 to 254. With two entries all of it starts at 50 instead.
    const std::vector<Case> cases = {
        {"with-resource-fork", true, 100, true, {9, 62, 32, 2, 94, 100, 0x80000001, 194, 60}, 254},
        {"without-resource-fork", false, 0, true, {9, 50, 32, 0x80000001, 82, 60}, 142},
        {"without-private-block", true, 10, false, {9, 50, 32, 2, 82, 10}, 92},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string h = FsRestoreUnixObject::appleDoubleHeader(c.rsrc, c.rsrcLength, c.privateInfo);
        const size_t n = c.entries.size() / 3;
        // This must stop the test on failure, because the reads below index into the header
        // without checking its length.
        ASSERT_EQ(h.size(), 26 + 12 * n);
        EXPECT_EQ(Big32(h, 0), 0x00051607u);
        EXPECT_EQ(Big32(h, 4), 0x00020000u);
        EXPECT_EQ(h.substr(8, 16), std::string(16, '\0'));
        EXPECT_EQ((static_cast<unsigned char>(h[24]) << 8) | static_cast<unsigned char>(h[25]), static_cast<int>(n));
        for (size_t i = 0; i < c.entries.size(); ++i)
            EXPECT_EQ(Big32(h, 26 + 4 * i), c.entries[i]) << "word " << i;
        // Ties the last descriptor to the expected file size, for example 194 + 60 = 254, so that
        // a case added with inconsistent numbers fails here.
        const size_t last = c.entries.size() - 3;
        EXPECT_EQ(c.entries[last + 1] + c.entries[last + 2], c.total);
    }
}

TEST_F(CloseItem, HfsItemGetsItsDataForkAndAnAppleDoubleFile)
{
    TestFactory factory(root_, RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
    // Every byte gets a different value, 1 to 92, so a block that is shifted or put in the wrong
    // half shows up in the comparisons below.
    std::string info(92, '\0');
    for (size_t i = 0; i < info.size(); ++i)
        info[i] = static_cast<char>(i + 1);
    const std::string data = "0123456789";
    const std::string rsrc(100, 'r');
    // The header gives the total of 10 + 100 + 92 = 202 bytes and, separately, the data fork of
    // 10. No field set here holds the resource fork's length. It is what remains once the data
    // fork and the 92 info bytes are taken off.
    RZFileHeader hdr = makeHeader(0100644, 1000, 1000, data.size() + rsrc.size() + info.size());
    hdr.h_version = 2;
    hdr.h_isFromHFS = 1;
    hdr.h_hfsDataSize = data.size();
    const std::string path = root_ + "/mac";
    factory.setItem(path);
    FsRestoreFile object(&hdr, &factory);
    ASSERT_EQ(object.openObject(), 1);
    // All three parts go through a single write, so the object itself has to split the buffer at
    // bytes 10 and 110.
    std::string stream = data + rsrc + info;
    EXPECT_EQ(object.writeData(stream.data(), static_cast<int>(stream.size())), 1);
    EXPECT_EQ(object.closeObject(), 1);
    EXPECT_EQ(factory.getErrCode(), 0u);

    EXPECT_EQ(readFile(path), data);
    const std::string side = readFile(root_ + "/._mac");
    ASSERT_EQ(side.size(), 254u);
    EXPECT_EQ(side.substr(0, 62), FsRestoreUnixObject::appleDoubleHeader(true, 100, true));
    // The info block is stored in two pieces and not in stream order: its last 32 bytes come right
    // after the header, and its first 60 go behind the resource fork.
    EXPECT_EQ(side.substr(62, 32), info.substr(60, 32));
    EXPECT_EQ(side.substr(94, 100), rsrc);
    EXPECT_EQ(side.substr(194, 60), info.substr(0, 60));
}

// The resource fork goes to its place in the AppleDouble file as it arrives, in pieces and with
// runs of zeros (a hole of the stream restored without holes), and a fork that no AppleDouble
// file can describe leaves none and fails the item, with the data fork restored.
TEST_F(CloseItem, ResourceForkReachesItsPlaceInTheSideFileWhateverItsSize)
{
    struct Case {
        const char* name;
        uint32_t hfsFlags;
        uint64_t claimedFork;  // resource-fork size the header gives
        size_t sideSize;       // 0: no side file
        size_t forkAt;
    };
    // Bit 0x10 of the flags leaves the private block out, which shortens the header to 50 bytes,
    // so the fork starts at 82 and the file ends at 182. The last case claims 5 GiB, more than the
    // 32-bit length field of an AppleDouble entry can hold.
    const Case cases[] = {
        {"with-private-block", 1, 100, 254, 94},
        {"without-private-block", 0x11, 100, 182, 82},
        {"larger-than-an-apple-double-file", 1, 5ull << 30, 0, 0},
    };
    // The fork is 30 letters followed by 70 zeros, so the second write consists of zeros alone.
    std::string fork(100, '\0');
    for (size_t i = 0; i < 30; ++i)
        fork[i] = static_cast<char>('a' + i % 26);
    const std::string data = "0123456789";
    std::string info(92, '\0');
    for (size_t i = 0; i < info.size(); ++i)
        info[i] = static_cast<char>(i + 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestFactory factory(root_, RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
        RZFileHeader hdr = makeHeader(0100644, 1000, 1000, data.size() + c.claimedFork + info.size());
        hdr.h_version = 2;
        hdr.h_isFromHFS = c.hfsFlags;
        hdr.h_hfsDataSize = data.size();
        const std::string path = root_ + "/" + c.name;
        factory.setItem(path);
        FsRestoreFile object(&hdr, &factory);
        ASSERT_EQ(object.openObject(), 1);
        // The data fork and the fork's first bytes, then its zeros in a second write.
        std::string first = data + fork.substr(0, 30);
        std::string zeros = fork.substr(30);
        EXPECT_EQ(object.writeData(first.data(), static_cast<int>(first.size())), 1);
        EXPECT_EQ(object.writeData(zeros.data(), static_cast<int>(zeros.size())), 1);
        // The stream stops here after 100 of the claimed fork bytes, and no info block is sent.
        // The close must return 0 with an attribute error, yet the data fork has to be complete on
        // disk.
        if (c.sideSize == 0) {
            EXPECT_EQ(object.closeObject(), 0);
            EXPECT_EQ(factory.getErrCode(), static_cast<unsigned long>(FCL_ERR_ATTRIBUTE));
            EXPECT_EQ(readFile(path), data);
            EXPECT_FALSE(exists(root_ + "/._" + c.name));
            continue;
        }
        EXPECT_EQ(object.writeData(info.data(), static_cast<int>(info.size())), 1);
        EXPECT_EQ(object.closeObject(), 1);
        EXPECT_EQ(factory.getErrCode(), 0u);
        EXPECT_EQ(readFile(path), data);
        const std::string side = readFile(root_ + "/._" + c.name);
        ASSERT_EQ(side.size(), c.sideSize);
        // The 32-byte block sits directly before the fork, so the header is everything up to
        // forkAt - 32: 62 bytes with the private block and 50 without it.
        EXPECT_EQ(side.substr(0, c.forkAt - 32),
                  FsRestoreUnixObject::appleDoubleHeader(true, fork.size(), (c.hfsFlags & 0x10) == 0));
        EXPECT_EQ(side.substr(c.forkAt - 32, 32), info.substr(60, 32));
        EXPECT_EQ(side.substr(c.forkAt, fork.size()), fork);
        if ((c.hfsFlags & 0x10) == 0) {
            EXPECT_EQ(side.substr(c.forkAt + fork.size()), info.substr(0, 60));
        }
    }
}

TEST_F(CloseItem, UfsdumpImageMovesToTheFirstFreeNameAndRaisesTheEventOnce)
{
    // The flag is static and so shared by all objects of the process. Clearing it makes the first
    // image below the one that raises the event, whichever tests ran before.
    FsRestoreUnixObject::_ufsRestoreEventIssued = 0;
    TestFactory factory(root_, RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
    writeFile(root_ + "/img.ufsdump", "older");
    writeFile(root_ + "/img.ufsdump.1", "old");
    // The plain name and suffix .1 are taken beforehand, so the first image gets .2. The second
    // pass finds that one taken as well and gets .3. The event is expected in the first pass only.
    std::vector<std::string> expected = {"/img.ufsdump.2", "/img.ufsdump.3"};
    std::vector<size_t> events = {1, 0};
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i]);
        RZFileHeader hdr = makeHeader(0100644, 1000, 1000, 5);
        // This bit is what makes the close treat the file as a ufsdump image and move it away from
        // its restored name.
        hdr.h_flags |= 0x1;
        factory.setItem(root_ + "/img");
        // A plain pointer is kept for the checks below, while the object takes the event over.
        // Both are used within the same pass, before the object is destroyed.
        auto* event = new CountingEvent;
        ObservedFile object(&hdr, &factory, event);
        ASSERT_EQ(object.openObject(), 1);
        EXPECT_EQ(object.writeData(const_cast<char*>("image"), 5), 1);
        EXPECT_EQ(object.closeObject(), 1);
        EXPECT_FALSE(exists(root_ + "/img"));
        EXPECT_EQ(readFile(root_ + expected[i]), "image");
        struct stat st {};
        ASSERT_EQ(stat((root_ + expected[i]).c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, 1000);  // the times follow the image to its new name
        EXPECT_EQ(event->codes.size(), events[i]);
        if (!event->codes.empty()) {
            EXPECT_EQ(event->codes[0], 0x18000030u);
        }
    }
    EXPECT_EQ(readFile(root_ + "/img.ufsdump"), "older");
    // Leaves the process-wide flag cleared, so that a later test can see the event again.
    FsRestoreUnixObject::_ufsRestoreEventIssued = 0;
}

// Records the calls on the item that the close makes, by name, in order.
class CloseCalls : public FsOps {
public:
    // Each override records its name before it forwards to FsOps, so a call that fails is listed
    // too, and the real file is still changed for the checks on its mode, size and times.
    std::vector<std::string> calls;
    off_t lseek(int fd, off_t offset, int whence) override
    {
        calls.emplace_back("lseek");
        return FsOps::lseek(fd, offset, whence);
    }
    ssize_t write(int fd, const void* data, size_t length) override
    {
        calls.emplace_back("write");
        return FsOps::write(fd, data, length);
    }
    int futimens(int fd, const struct timespec times[2]) override
    {
        calls.emplace_back("futimens");
        return FsOps::futimens(fd, times);
    }
    int fchmod(int fd, mode_t mode) override
    {
        calls.emplace_back("fchmod");
        return FsOps::fchmod(fd, mode);
    }
    // The two calls that work by name are recorded without the At suffix, so the expected lists
    // say chmod and lutimens.
    int chmodAt(int dirFd, const char* name, mode_t mode) override
    {
        calls.emplace_back("chmod");
        return FsOps::chmodAt(dirFd, name, mode);
    }
    int lutimensAt(int dirFd, const char* name, const struct timespec times[2]) override
    {
        calls.emplace_back("lutimens");
        return FsOps::lutimensAt(dirFd, name, times);
    }
    int close(int fd) override
    {
        calls.emplace_back("close");
        return FsOps::close(fd);
    }
};

TEST_F(CloseItem, StepsRunInTheirFixedOrder)
{
    struct Case {
        const char* name;
        const char* settings;
        uint64_t mode;
        int64_t hole;  // a hole after the data, so that the file ends in one
        std::vector<std::string> calls;
        uint32_t finalMode;
    };
    // The order matters because a write changes the modification time, so the byte that fixes the
    // size at 4 + 4096 = 4100 must come before futimens. Writing can also clear set-id bits, hence
    // the fchmod after the data. Changing the mode leaves the modification time alone, so it may
    // follow the times.
    const Case cases[] = {
        {"a plain file: its times through the descriptor, then the close", "", 0100640, 0, {"futimens", "close"}, 0640},
        {"a file ending in a hole: its last byte before the times",
         "",
         0100644,
         4096,
         {"lseek", "write", "futimens", "close"},
         0644},
        {"set-id bits written over: the times, then the mode again, then the close",
         "",
         0104755,
         0,
         {"futimens", "fchmod", "close"},
         04755},
        {"sticky bits held back past the data and the last byte",
         "preventStickyBeforeWrite=y\n",
         0101755,
         4096,
         {"lseek", "write", "futimens", "fchmod", "close"},
         01755},
        {"a directory's deferred mode by name, then its times by name",
         "nIbrixEnabled=1\n",
         040750,
         0,
         {"chmod", "lutimens"},
         0750},
    };
    CloseCalls ops;
    FsOps::SetForTests(&ops);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeSettings(std::string("[FileSystemAgent]\n") + c.settings);
        // Process state left by the previous case is reset after the new settings are in place and
        // before any object is made, so each case runs under its own settings.
        FsRestoreUnixObject::ResetProcessStateForTests();
        TestFactory factory("", RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
        // A new name per case keeps an item from meeting the file or directory that an earlier
        // case left.
        const std::string path = root_ + "/item" + std::to_string(n++);
        factory.setItem(path);
        RZFileHeader hdr = makeHeader(c.mode, 1000, 1000, 4 + static_cast<uint64_t>(c.hole));
        std::unique_ptr<FsRestoreUnixObject> object;
        if ((c.mode & 0170000) == 040000)
            object = std::make_unique<FsRestoreDirectory>(&hdr, &factory);
        else
            object = std::make_unique<FsRestoreFile>(&hdr, &factory);
        ASSERT_EQ(object->openObject(), 1);
        if ((c.mode & 0170000) != 040000) {
            EXPECT_EQ(object->writeData(const_cast<char*>("data"), 4), 1);
            if (c.hole > 0) {
                EXPECT_EQ(object->makeHole(c.hole), 1);
            }
        }
        // Opening and writing go through the same recorder, so the list is emptied here and holds
        // just what closeObject does.
        ops.calls.clear();
        EXPECT_EQ(object->closeObject(), 1);
        EXPECT_EQ(ops.calls, c.calls);
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        // The mask 07777 keeps the set-id and sticky bits along with the permissions, and drops
        // the file type.
        EXPECT_EQ(st.st_mode & 07777, c.finalMode);
        EXPECT_EQ(st.st_mtime, 1000);
        if ((c.mode & 0170000) != 040000) {
            EXPECT_EQ(st.st_size, 4 + c.hole);
        }
    }
}

// ---- End of item ----

class TrackedObject : public FsRestoreObject {
public:
    // Notes its own close and deletion in a log owned by the test, which must outlive the object
    // because the destructor still writes to it.
    explicit TrackedObject(std::vector<std::string>* log) : log_(log) {}
    ~TrackedObject() override { log_->push_back("deleted"); }
    int closeObject() override
    {
        log_->push_back("closed");
        return 1;
    }
    std::string getTranslatedPathname() override { return "/restored/item"; }

private:
    std::vector<std::string>* log_;
};

// Calls the end-of-item handler directly on a controller, with a zeroed header and no stream
// behind it. Tests place a TrackedObject where the handler looks for the item and then read the
// order of events from log_.
class EndOfItem : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedLog_ = g_ptrLogWriter;
        g_ptrLogWriter = std::make_shared<fsrtest::CapturingLog>();
        ctl_.factory = new TestFactory("/tmp", RESTORE_OPT_OUT_OF_PLACE, &ctl_);
        std::memset(static_cast<void*>(&header_), 0, sizeof header_);
        std::strcpy(header_.h_filename, "/src/item");
        // Each test's item has had its header.
        ctl_.itemInStream = true;
    }
    void TearDown() override
    {
        // This flag is global and would otherwise carry over into the next test.
        g_bStubWithNoData = false;
        ctl_.bOpenDelayed = false;
        ctl_.savedOptHeaderSize = 0;
        g_ptrLogWriter = savedLog_;
    }
    std::shared_ptr<CLogWriterInterface> savedLog_;
    FclRestore ctl_;
    RZFileHeader header_;
    std::vector<std::string> log_;
};

TEST_F(EndOfItem, ObjectIsClosedRecordedAndDeleted)
{
    // The controller takes the object over. The handler deletes it, so the test must not touch it
    // afterwards and checks log_ instead.
    ctl_._ro = new TrackedObject(&log_);
    g_bStubWithNoData = true;
    ctl_.OnBufferPlFsEof(nullptr, &header_);
    EXPECT_EQ(log_, (std::vector<std::string>{"closed", "deleted"}));
    EXPECT_EQ(ctl_._ro, nullptr);
    EXPECT_FALSE(g_bStubWithNoData);
    EXPECT_EQ(ctl_.factory->getErrCode(), 0u);
}

TEST_F(EndOfItem, NeverOpenedDelayedItemIsNotReportedAsRestored)
{
    ctl_._ro = new TrackedObject(&log_);
    ctl_.bOpenDelayed = true;
    ctl_.savedOptHeaderSize = 4;
    // Set so that the last check can tell this path from the normal one: here the handler deletes
    // the object without closing it and leaves the flag as it was.
    g_bStubWithNoData = true;
    ctl_.OnBufferPlFsEof(nullptr, &header_);
    EXPECT_EQ(log_, std::vector<std::string>{"deleted"});  // never closed
    EXPECT_EQ(ctl_._ro, nullptr);
    EXPECT_EQ(ctl_.factory->getErrCode(), FCL_ERR_CREATE);
    EXPECT_TRUE(g_bStubWithNoData);  // cleared only on the object path
}

TEST_F(EndOfItem, HeldCarrierWithoutDataIsClosedUnderItsName)
{
    // The object waits in hlRestoreObject while _ro is not set. The handler must still close and
    // delete it, and replace the header's /src/item with the name that getTranslatedPathname
    // returns.
    auto* carrier = new TrackedObject(&log_);
    ctl_.bDelayOpenObject = true;
    ctl_.hlRestoreObject = carrier;
    ctl_.OnBufferPlFsEof(nullptr, &header_);
    EXPECT_EQ(log_, (std::vector<std::string>{"closed", "deleted"}));
    EXPECT_STREQ(header_.h_filename, "/restored/item");
    EXPECT_FALSE(ctl_.bDelayOpenObject);
    EXPECT_EQ(ctl_.hlRestoreObject, nullptr);
}

}  // namespace

TEST_F(CloseItem, TimesBefore1970AndAfter2106ReachTheFile)
{
    TestFactory factory(root_, RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
    // The values lie outside what 32 bits can hold or close to an edge. The first is in December
    // 1901, the second is the start of 2200, -1 is the second before 1970, and 4294967296 is 2^32,
    // which would become 0 if cut to 32 bits.
    const int64_t times[] = {-2146608000, 7258118400, -1, 4294967296};
    for (int64_t t : times) {
        SCOPED_TRACE(t);
        // The header carries times as unsigned 64-bit numbers, so -1 travels as 2^64 - 1 and has
        // to come back as -1 in the file's times.
        RZFileHeader hdr = makeHeader(0100644, static_cast<uint64_t>(t), static_cast<uint64_t>(t));
        const std::string path = root_ + "/t" + std::to_string(t);
        factory.setItem(path);
        FsRestoreFile object(&hdr, &factory);
        ASSERT_EQ(object.openObject(), 1);
        EXPECT_EQ(object.closeObject(), 1);
        EXPECT_EQ(factory.getErrCode(), 0u);
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, t);
        EXPECT_EQ(st.st_atime, t);
    }
}
