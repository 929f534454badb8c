// Data and holes: the zero-run search of the restore objects, mapped ranges, holes over bytes a
// file already held, write failures, and the stream handlers that choose between real holes and
// zeros.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "restore/codec/format.h"
#include "restore/controller/fclrestore.h"
#include "restore/factory/option_bits.h"
#include "tests/test_objects_support.h"

using namespace fsr_objects_test;

namespace {

// Records the writes and relative seeks on item descriptors; can fail or shorten writes and
// refuse to punch holes.
class RecordingOps : public FsOps {
public:
    // Each call adds one token with a trailing space: w and the length, s and the signed offset, p
    // and the hole's length. Tests compare the whole string, so the order of calls counts too.
    std::string calls;
    int failWriteErrno = 0;
    bool shortWrite = false;
    bool noPunch = false;

    ssize_t write(int fd, const void* data, size_t length) override
    {
        // Logged before any failure or shortening, with the length the caller asked for, so the
        // trace shows attempts and not bytes that reached the file.
        calls += "w" + std::to_string(length) + " ";
        if (failWriteErrno != 0) {
            errno = failWriteErrno;
            return -1;
        }
        // Half of 4096 writes 2048 and reports 2048. A length of 1 is let through whole, since
        // halving it would give a write of 0 bytes.
        if (shortWrite && length > 1)
            return FsOps::write(fd, data, length / 2);
        return FsOps::write(fd, data, length);
    }
    off_t lseek(int fd, off_t offset, int whence) override
    {
        // Absolute seeks and queries of the position (SEEK_CUR with 0) move nothing relative to
        // the data, so they stay out of the trace.
        if (whence == SEEK_CUR && offset != 0)
            calls += "s" + std::to_string(offset) + " ";
        return FsOps::lseek(fd, offset, whence);
    }
    int punchHole(int fd, off_t offset, off_t length) override
    {
        calls += "p" + std::to_string(length) + " ";
        // The refusal leaves the file untouched, so the caller has to get zeros into it some other
        // way.
        if (noPunch) {
            errno = EOPNOTSUPP;
            return -1;
        }
        return FsOps::punchHole(fd, offset, length);
    }
};

class DataHoles : public OpsFixture<RecordingOps> {
protected:
    // The hole switch and threshold are set through static calls and outlive the test object, so
    // they are put back here to keep one test's settings out of the next.
    void TearDown() override
    {
        FsRestoreUnixObject::createHoles(0);
        FsRestoreUnixObject::setMinHoleSize(512);
        OpsFixture::TearDown();
    }
    static std::string Bytes(size_t n, char c) { return std::string(n, c); }
    // Built from a count, because a string made from a literal would end at its first zero byte.
    static std::string Zeros(size_t n) { return std::string(n, '\0'); }
    // Writes the buffers to a new file through one object, then closes it.
    ItemResult Restore(const std::vector<std::string>& buffers, uint64_t size, bool noHoles = false)
    {
        // A new factory for each call means the error code read at the end comes from this restore
        // alone.
        TestFactory factory(root_, RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
        RZFileHeader hdr = makeHeader(0100644, 1000, 1000, size);
        // Asks through the item's own header for data without holes, even while the static switch
        // has them turned on.
        if (noHoles)
            hdr.h_optflags |= 1ULL << 63;
        factory.setItem(path_);
        FsRestoreFile object(&hdr, &factory);
        ItemResult r;
        r.open = object.openObject();
        // Cleared after the open, so the trace holds just what writing and closing the data
        // caused.
        ops_.calls.clear();
        // Starting from success lets the loop run; the first buffer that fails sets this to 0 and
        // the ones after it are skipped.
        r.write = 1;
        for (const std::string& b : buffers)
            if (r.write)
                r.write = object.writeData(const_cast<char*>(b.data()), static_cast<int>(b.size()));
        // The object is closed even after a failed write, and the code is read afterwards so that
        // it also shows an error raised by the close.
        r.close = object.closeObject();
        r.code = static_cast<unsigned long>(factory.getErrCode());
        return r;
    }
    // Must be set by the test before it calls Restore, which gives it to the factory as the item's
    // path.
    std::string path_ = "";
};

TEST_F(DataHoles, ZeroRunAndDataStretchSearch)
{
    // With the array on a word boundary, an index that is a multiple of 8 is an aligned address.
    // The offsets expected below depend on that.
    alignas(8) char buf[64] = {};
    EXPECT_EQ(FsRestoreUnixObject::find_hole(buf, 64), 64);
    // Byte 37 lies inside the word at 32 to 39, so the search cannot stop at a word's edge but has
    // to find the byte within it.
    buf[37] = 1;
    EXPECT_EQ(FsRestoreUnixObject::find_hole(buf, 64), 37);
    // The same byte seen from index 3: 37 - 3 = 34.
    EXPECT_EQ(FsRestoreUnixObject::find_hole(buf + 3, 61), 34);  // unaligned start
    std::memset(buf, 'x', 64);
    EXPECT_EQ(FsRestoreUnixObject::find_data(buf, 64), 64);
    // 61 bytes are seven whole words, 56 bytes, and a rest of 5.
    EXPECT_EQ(FsRestoreUnixObject::find_data(buf, 61), 56);  // a tail shorter than a word is not counted
    std::memset(buf + 16, 0, 8);
    EXPECT_EQ(FsRestoreUnixObject::find_data(buf, 64), 16);  // an all-zero aligned word ends it
    buf[2] = 0;
    // Index 1 still holds 'x' and index 2 is now zero, so one byte of data is counted before the
    // first aligned word is reached.
    EXPECT_EQ(FsRestoreUnixObject::find_data(buf + 1, 63), 1);  // a zero before alignment ends it
}

TEST_F(DataHoles, ZeroRunsInDataBecomeHolesAboveTheThreshold)
{
    FsRestoreUnixObject::createHoles(1);
    FsRestoreUnixObject::setMinHoleSize(512);
    struct Case {
        const char* name;
        std::string buffer;
        bool noHoles;
        const char* calls;
        off_t allocatedBelow;  // bytes of the file actually allocated, at most
    };
    // Traced by numbers: 1024 + 511 + 1024 is 2559 bytes. After the first 1024, the run of 511 is
    // one short of the threshold and is written with the 1017 data bytes that end on a word's
    // edge, 1528 together, which leaves a tail of 7. In the last case the position goes back one
    // byte and one byte is written, because seeking beyond the end does not by itself lengthen a
    // file.
    const std::vector<Case> cases = {
        {"data-hole-data", Bytes(1024, 'a') + Zeros(8192) + Bytes(1024, 'b'), false, "w1024 s8192 w1024 ", 8192},
        {"option-bit-63-writes-flat", Bytes(1024, 'a') + Zeros(8192) + Bytes(1024, 'b'), true, "w10240 ", 1 << 20},
        {"run-of-511-is-written", Bytes(1024, 'a') + Zeros(511) + Bytes(1024, 'b'), false, "w1024 w1528 w7 ", 1 << 20},
        {"trailing-zeros-end-in-one-byte", Bytes(1024, 'a') + Zeros(16384), false, "w1024 s16384 s-1 w1 ", 12288},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        path_ = root_ + "/" + c.name;
        ItemResult r = Restore({c.buffer}, c.buffer.size(), c.noHoles);
        EXPECT_EQ(r.write, 1);
        EXPECT_EQ(r.close, 1);
        EXPECT_EQ(r.code, 0u);
        EXPECT_EQ(ops_.calls, c.calls);
        // Holes read back as zeros, so the contents must match whether a run was skipped or
        // written.
        EXPECT_EQ(readFile(path_), c.buffer);
        struct stat st {};
        ASSERT_EQ(stat(path_.c_str(), &st), 0);
        // st_blocks counts units of 512 bytes whatever the file system's block size. The limit of
        // 1 << 20 is far above these small files and so demands no hole.
        EXPECT_LE(st.st_blocks * 512, c.allocatedBelow);
    }
}

TEST_F(DataHoles, MappedRangeWritesOnlyItsBytes)
{
    // The item has 300 bytes in two buffers of 150, and the range covers offsets 100 to 199. It
    // therefore begins inside the first buffer and ends inside the second.
    fileRange = fileRange_t(100, 200);
    path_ = root_ + "/ranged";
    std::string first, second;
    for (int i = 0; i < 150; ++i) {
        // Upper case in one buffer and lower case in the other show which one a byte came from,
        // and the running alphabet shows a shift.
        first.push_back(static_cast<char>('A' + i % 26));
        second.push_back(static_cast<char>('a' + i % 26));
    }
    ItemResult r = Restore({first, second}, 300);
    EXPECT_EQ(r.write, 1);
    // The first buffer gives its last 50 bytes (100 to 149) and the second its first 50 (150 to
    // 199).
    EXPECT_EQ(readFile(path_), first.substr(100) + second.substr(0, 50));
    // The position counts all bytes handed in, also those outside the range: 150 + 150 = 300.
    EXPECT_EQ(fileRange.current, 300);
}

TEST_F(DataHoles, WriteFailuresGiveTheItemsCode)
{
    struct Case {
        const char* name;
        int err;
        bool shortWrite;
        bool holes;
        unsigned long code;
    };
    // Lack of space and an exceeded quota give the same code; another errno or a short write gives
    // the general write error. An err of 0 with shortWrite set means the call succeeds but takes
    // only half. The holes column sends the same data through the hole search.
    const std::vector<Case> cases = {
        {"disk-full", ENOSPC, false, false, FCL_ERR_DISK_FULL},
        {"quota", EDQUOT, false, true, FCL_ERR_DISK_FULL},
        {"io-error", EIO, false, false, FCL_ERR_WRITE},
        {"short-write", 0, true, false, FCL_ERR_WRITE},
        {"short-write-in-hole-search", 0, true, true, FCL_ERR_WRITE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FsRestoreUnixObject::createHoles(c.holes ? 1 : 0);
        path_ = root_ + "/" + c.name;
        TestFactory factory(root_, RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
        RZFileHeader hdr = makeHeader(0100644, 1000, 1000, 4096);
        factory.setItem(path_);
        FsRestoreFile object(&hdr, &factory);
        // Opened while writes still work, so that the failure set up next can only strike the
        // data.
        ASSERT_EQ(object.openObject(), 1);
        ops_.failWriteErrno = c.err;
        ops_.shortWrite = c.shortWrite;
        // No byte is zero, so even with the hole search on there is nothing to skip and a write
        // must be tried.
        std::string data = Bytes(4096, 'q');
        EXPECT_EQ(object.writeData(data.data(), 4096), 0);
        EXPECT_EQ(factory.getErrCode(), c.code);
        // The failures are switched off again before the close, whose result plays no part in this
        // test.
        ops_.failWriteErrno = 0;
        ops_.shortWrite = false;
        object.closeObject();
    }
}

TEST_F(DataHoles, HoleOverBytesTheFileHeldReadsAsZeros)
{
    // The result must be the same whether the hole can be punched or the punch is refused.
    for (bool punch : {true, false}) {
        SCOPED_TRACE(punch ? "punched" : "written as zeros");
        ops_.noPunch = !punch;
        path_ = root_ + (punch ? "/punched" : "/zeroed");
        writeFile(path_, Bytes(64 * 1024, 'o'));  // old contents, longer than the new ones
        TestFactory factory(root_, RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
        RZFileHeader hdr = makeHeader(0100644, 1000, 1000, 4096 + 16384 + 4096);
        factory.setItem(path_);
        KeepingFile object(&hdr, &factory);
        ASSERT_EQ(object.openObject(), 1);
        std::string a = Bytes(4096, 'a'), b = Bytes(4096, 'b');
        EXPECT_EQ(object.writeData(a.data(), 4096), 1);
        // Covers offsets 4096 to 20479, where the old file held 'o'. Merely moving the position
        // forward would leave those old bytes readable. The next write must begin at 20480.
        EXPECT_EQ(object.makeHole(16384), 1);
        EXPECT_EQ(object.writeData(b.data(), 4096), 1);
        EXPECT_EQ(object.closeObject(), 1);
        const std::string got = readFile(path_);
        // Only a lower bound, 4096 + 16384 + 4096, because the old file was longer. It also keeps
        // the substr calls below from throwing on a file that is too short.
        ASSERT_GE(got.size(), 24576u);
        EXPECT_EQ(got.substr(0, 4096), a);
        EXPECT_EQ(got.substr(4096, 16384), Zeros(16384));
        EXPECT_EQ(got.substr(20480, 4096), b);
    }
}

TEST_F(DataHoles, HoleOfMoreThan2GiBKeepsItsLength)
{
    path_ = root_ + "/huge";
    TestFactory factory(root_, RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
    // 3221225472 is above the largest 32-bit int, 2147483647, so a length narrowed on the way
    // would turn negative. The LL suffix keeps the product itself from overflowing.
    const int64_t hole = 3LL * 1024 * 1024 * 1024;
    RZFileHeader hdr = makeHeader(0100644, 1000, 1000, static_cast<uint64_t>(hole) + 4);
    factory.setItem(path_);
    FsRestoreFile object(&hdr, &factory);
    ASSERT_EQ(object.openObject(), 1);
    EXPECT_EQ(object.makeHole(hole), 1);
    // Data after the hole fixes where the hole ended: these four bytes must land at offset 3 GiB.
    EXPECT_EQ(object.writeData(const_cast<char*>("tail"), 4), 1);
    EXPECT_EQ(object.closeObject(), 1);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, hole + 4);
    // Less than 1 MiB allocated for a file of more than 3 GiB shows that the hole was not written
    // out as zeros.
    EXPECT_LT(st.st_blocks * 512, 1 << 20);
}

// ---- The stream handlers ----

// Records what the handlers ask of the current object.
class RecordingObject : public FsRestoreObject {
public:
    std::vector<int64_t> holes;
    std::vector<int> writes;
    // Keeps the length alone and reports success, so a test sees how the data was cut up but not
    // what it held.
    int writeData(void*, int length) override
    {
        writes.push_back(length);
        return 1;
    }
    int makeHole(int64_t length) override
    {
        holes.push_back(length);
        return 1;
    }
};

// Calls the controller's buffer handlers directly with buffers built by hand. The current object
// is a recorder, so tests can read off what each handler asked for without touching a file.
class DataHandlers : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The log writer and the mapped range are globals; they are replaced here and put back in
        // TearDown.
        savedLog_ = g_ptrLogWriter;
        g_ptrLogWriter = std::make_shared<fsrtest::CapturingLog>();
        fileRange = fileRange_t();
        MakeFactory(0);
        ctl_.minHoleSize = 4096;
        ctl_._ro = &object_;
        // Each test's data belong to an item whose header came.
        ctl_.itemInStream = true;
    }
    void TearDown() override
    {
        // object_ is declared after ctl_ and so is destroyed before it, and a test may have put a
        // local object in these pointers. Clearing them leaves the controller with no pointer to a
        // dead object.
        ctl_._ro = nullptr;
        ctl_.hlRestoreObject = nullptr;
        fileRange = fileRange_t();
        g_ptrLogWriter = savedLog_;
    }
    void MakeFactory(uint64_t options)
    {
        // Options are given to a factory when it is made, so changing them means replacing it.
        // Deleting a null pointer is harmless.
        delete ctl_.factory;
        ctl_.factory = new TestFactory(dir_, options, &ctl_);
    }
    void Hole(uint32_t length)
    {
        // The payload of a hole buffer is its length alone, as four bytes in network order.
        const uint32_t net = htonl(length);
        std::vector<unsigned char> buffer = BuildPipelineBuffer(PL_HOLE, &net, sizeof net);
        ctl_.OnBufferPlHole(buffer.data());
    }
    void Data(size_t length)
    {
        std::string payload(length, 'd');
        std::vector<unsigned char> buffer = BuildPipelineBuffer(PL_DATA, payload.data(), payload.size());
        // The handler gets the whole buffer, header included, but the length passed with it is
        // that of the payload.
        ctl_.OnBufferPlData(buffer.data(), static_cast<int>(length));
    }
    // In a child of a full-disk test: a real file "full" in `dir` as the current item (exit 90
    // when it cannot be opened); the objects live until the process ends.
    void OpenFullFile(const std::string& dir, uint64_t size)
    {
        auto* factory = new TestFactory(dir, RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_UNCONDITIONAL_OVERWRITE, &ctl_);
        delete ctl_.factory;
        ctl_.factory = factory;
        // Kept in a member because the file object is given its address and is used after this
        // method has returned.
        header_ = makeHeader(0100644, 1000, 1000, size);
        factory->setItem(dir + "/full");
        auto* file = new FsRestoreFile(&header_, factory);
        // _exit ends the child without running the exit handlers or flushing the stdio buffers it
        // copied from the parent.
        if (!file->openObject())
            _exit(90);
        ctl_._ro = file;
    }
    std::string dir_ = "/tmp";
    RZFileHeader header_{};
    std::shared_ptr<CLogWriterInterface> savedLog_;
    FclRestore ctl_;
    RecordingObject object_;
};

TEST_F(DataHandlers, HoleBecomesARealHoleOrZerosByThresholdAndOption)
{
    struct Case {
        const char* name;
        int threshold;
        bool sparse;
        uint32_t hole;
        std::vector<int64_t> holes;
        std::vector<int> writes;
    };
    // A hole exactly as long as the threshold is a real one; below it, or with a threshold of -1,
    // zeros are written. The sparse option overrides the threshold even for one byte. The flat
    // case of 196708 bytes comes as three chunks of 65536 and one of 100. 0xC0000000 would be
    // negative in a signed 32-bit length.
    const std::vector<Case> cases = {
        {"at-threshold", 4096, false, 4096, {4096}, {}},
        {"below-threshold", 8192, false, 4096, {}, {4096}},
        {"negative-threshold-flat", -1, false, 4096, {}, {4096}},
        {"sparse-option-any-size", 8192, true, 1, {1}, {}},
        {"flat-in-chunks", -1, false, 3 * 65536 + 100, {}, {65536, 65536, 65536, 100}},
        {"past-2-GiB-stays-positive", 4096, false, 0xC0000000u, {0xC0000000LL}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeFactory(c.sparse ? RESTORE_OPT_SPARSE : 0);
        ctl_.minHoleSize = c.threshold;
        // One recorder serves all cases, so what the case before left in it has to go.
        object_.holes.clear();
        object_.writes.clear();
        ctl_.currentItemSize = 0;
        Hole(c.hole);
        EXPECT_EQ(object_.holes, c.holes);
        EXPECT_EQ(object_.writes, c.writes);
        // The item's size grows by the full length of the hole whichever way it was made.
        EXPECT_EQ(ctl_.currentItemSize, c.hole);
    }
}

TEST_F(DataHandlers, RealHolesAreClippedToTheRange)
{
    // The range takes offsets 1000 to 4999. The first hole spans 0 to 3000 and overlaps it by
    // 2000; the second spans 3000 to 6000 and overlaps by 2000 again, with the position stopping
    // at 5000. The third lies beyond the end and asks nothing of the object.
    fileRange = fileRange_t(1000, 5000);
    MakeFactory(RESTORE_OPT_SPARSE);
    Hole(3000);
    EXPECT_EQ(fileRange.current, 3000);
    Hole(3000);
    EXPECT_EQ(fileRange.current, 5000);
    Hole(3000);
    EXPECT_EQ(object_.holes, (std::vector<int64_t>{2000, 2000}));
}

TEST_F(DataHandlers, SizesCountWithoutAnObjectAndExchangedDataIsIgnored)
{
    // With no current object the bytes have nowhere to go but still count: 100 + 8192 = 8292.
    ctl_._ro = nullptr;
    Data(100);
    Hole(8192);
    EXPECT_EQ(ctl_.currentItemSize, 8292u);

    ctl_._ro = &object_;
    ctl_.bHLExchange = true;
    Data(10);
    EXPECT_TRUE(object_.writes.empty());
    ctl_.bHLExchange = false;

    RecordingObject carrier;
    // With the open delayed, the first data makes the waiting object the current one and is
    // written to it.
    ctl_.bDelayOpenObject = true;
    ctl_.hlRestoreObject = &carrier;
    Data(10);
    EXPECT_EQ(ctl_._ro, &carrier);
    EXPECT_EQ(carrier.writes, std::vector<int>{10});
    ctl_.bDelayOpenObject = false;
}

// A full disk while a hole is written as zeros ends the process at once: the fourth chunk is
// never written. The end leaves the process, so it runs in a child.
TEST_F(DataHandlers, DiskFullOnAZeroChunkEndsTheProcess)
{
    class FullAfterTwo : public FsOps {
    public:
        int report = -1;
        int writes = 0;
        // Each attempt sends one byte through the pipe, using the global write so that it does not
        // come back into this override. The parent can then count attempts after the child is
        // gone.
        ssize_t write(int fd, const void* data, size_t length) override
        {
            ::write(report, "w", 1);
            // Two chunks pass and the third fails. A fourth attempt would succeed and send another
            // byte, which would show that the process had gone on.
            if (++writes == 3) {
                errno = ENOSPC;
                return -1;
            }
            return FsOps::write(fd, data, length);
        }
    };
    char tmpl[] = "/tmp/fsr-diskfull-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        FclRestore::diskFullExitPauseSeconds = 0;
        FullAfterTwo ops;
        ops.report = pipeFds[1];
        FsOps::SetForTests(&ops);
        // A negative threshold forces the hole to be written as zeros, here in four chunks of
        // 65536.
        ctl_.minHoleSize = -1;
        OpenFullFile(dir, 4 * 65536);
        Hole(4 * 65536);
        _exit(91);  // the full disk did not end the process
    }
    // While the parent held this end open, the read loop below would never see the end of the
    // pipe.
    close(pipeFds[1]);
    std::string writes;
    char c;
    while (read(pipeFds[0], &c, 1) == 1)
        writes.push_back(c);
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Tells a normal exit from death by a signal, for which the exit status would mean nothing.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), FSR_DISK_FULL_EXIT_STATUS);
    EXPECT_EQ(writes, "www");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// A full disk found behind the pipeline (the write-behind of a large file) ends the process as one
// found by the ordinary write: disk-full exit status, the partial file removed. The child starts a
// thread, so it is a fresh process (a forked copy of a threaded test could inherit a held lock).
TEST_F(DataHandlers, DiskFullBehindThePipelineEndsTheProcessAndRemovesThePartialFile)
{
    class FullAfterOne : public FsOps {
    public:
        // Atomic because the writes behind the pipeline come from another thread than the one
        // feeding the data.
        std::atomic<int> calls{0};
        ssize_t writev(int fd, const struct iovec* pieces, int count) override
        {
            // The first call goes through, so a partial file exists; every later one fails.
            if (++calls >= 2) {
                errno = ENOSPC;
                return -1;
            }
            return FsOps::writev(fd, pieces, count);
        }
    };
    // The child runs the test again up to the statement: it takes the parent's directory.
    constexpr const char* kDirVariable = "FSR_TEST_DISK_FULL_BEHIND_DIR";
    std::string dir;
    if (const char* given = std::getenv(kDirVariable)) {
        dir = given;
    } else {
        char tmpl[] = "/tmp/fsr-diskfull-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Set before the child is started so that the child inherits it and uses the directory the
        // parent looks into afterwards.
        setenv(kDirVariable, dir.c_str(), 1);
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            FclRestore::diskFullExitPauseSeconds = 0;
            FullAfterOne ops;
            FsOps::SetForTests(&ops);
            OpenFullFile(dir, 64 * 65536);
            // The writer holds the buffers it was given until it has written them.
            std::deque<std::vector<unsigned char>> buffers;
            const std::string payload(65536, 'd');
            for (int i = 0; i < 64; ++i) {
                // A deque leaves its elements in place as it grows, so addresses already given to
                // the writer stay valid.
                buffers.push_back(BuildPipelineBuffer(PL_DATA, payload.data(), payload.size()));
                ctl_.OnBufferPlData(buffers.back().data(), 65536);
                ctl_.bufferQueuedBehind = false;
            }
            ctl_.settleWriteBehind();
            _exit(91);  // the full disk did not end the process
        },
        ::testing::ExitedWithCode(FSR_DISK_FULL_EXIT_STATUS), "");
    // Left set, it would make a repeated run in this process use the directory removed below.
    unsetenv(kDirVariable);
    EXPECT_FALSE(std::filesystem::exists(dir + "/full")) << "the partial file was left";
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
