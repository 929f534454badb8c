// The archive reader's data connection against a data mover on real sockets: a slow reader holds
// the data mover back and its memory stays bounded, so does a reader that holds buffers while it
// reads on (and data buffers held take about what they fill), a reopen hands out nothing of the old
// connection, a read waiting for a buffer returns when the stream is closed under it, and an open
// reader is destroyed at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller_test_support.h"
#include "pipeline_test_support.h"
#include "platform/archive.h"
#include "restore/codec/format.h"

namespace {

using fsrtest::Buffer;
using fsrtest::MoverScript;
using fsrtest::PatternBuffer;
using fsrtest::TestDataMover;

std::vector<Buffer> DataBuffers(size_t count, size_t length, uint32_t firstSeed)
{
    std::vector<Buffer> out;
    for (size_t i = 0; i < count; ++i)
        out.push_back(PatternBuffer(PL_DATA, length + i % 7, firstSeed + static_cast<uint32_t>(i)));
    return out;
}

class ArchiveReaderStreamTest : public fsrtest::ControllerTestBase {
protected:
    std::unique_ptr<WQArchive> OpenReader(TestDataMover& mover, int timeoutSeconds = 20)
    {
        WriteSettings("", mover.platformSettings(timeoutSeconds));
        auto reader = std::make_unique<WQArchive>(nullptr, 1, nullptr);
        EXPECT_EQ(Open(*reader), 0);
        return reader;
    }
    static int Open(WQArchive& reader)
    {
        OpenArgs_t args;
        args.archFileId = 5;
        OpenRet_t ret;
        return reader.openArchiveFile(&args, &ret);
    }
    // Reads the next buffer, which must be `expected` by its length, and keeps it: false when it
    // could not be read.
    static bool ReadHeld(WQArchive& reader, const Buffer& expected, size_t index, void** buffer)
    {
        ReadBufArgs_t args;
        ReadBufRet_t ret;
        if (reader.readBuffer(&args, &ret) == 0) {
            ADD_FAILURE() << "buffer " << index << " error " << ret.errorCode;
            return false;
        }
        *buffer = ret.buffer;
        EXPECT_EQ(ret.length, expected.size() - FSR_PIPELINE_HEADER_SIZE) << "buffer " << index;
        return ret.length == expected.size() - FSR_PIPELINE_HEADER_SIZE;
    }
    // Gives a held buffer back after checking that it is still what was sent.
    static void GiveBack(WQArchive& reader, void* buffer, const Buffer& expected, size_t index)
    {
        EXPECT_EQ(std::memcmp(buffer, expected.data(), expected.size()), 0) << "buffer " << index << " changed";
        FreeBufArgs_t freeArgs;
        freeArgs.buffer = buffer;
        FreeBufRet_t freeRet;
        EXPECT_EQ(reader.freeBuffer(&freeArgs, &freeRet), 0);
    }
    // Reads one buffer, checks it against `expected` and gives it back.
    static void ReadExpect(WQArchive& reader, const Buffer& expected, const std::string& what)
    {
        ReadBufArgs_t args;
        ReadBufRet_t ret;
        ASSERT_NE(reader.readBuffer(&args, &ret), 0) << what << " error " << ret.errorCode;
        ASSERT_EQ(ret.length, expected.size() - FSR_PIPELINE_HEADER_SIZE) << what;
        EXPECT_EQ(std::memcmp(ret.buffer, expected.data(), expected.size()), 0) << what;
        FreeBufArgs_t freeArgs;
        freeArgs.buffer = ret.buffer;
        FreeBufRet_t freeRet;
        EXPECT_EQ(reader.freeBuffer(&freeArgs, &freeRet), 0);
    }
};

TEST_F(ArchiveReaderStreamTest, ASlowReaderHoldsTheDataMoverBackAndStillGetsEveryBuffer)
{
    MoverScript script;
    script.buffers = DataBuffers(300, 65536, 1);  // about 20 MB
    script.buffers.push_back(BuildPipelineBuffer(PL_FS_CLOSE_AFILE, nullptr, 0));
    TestDataMover mover(dir_, script);
    std::unique_ptr<WQArchive> reader = OpenReader(mover);

    // Nobody reads: at most a few MiB are received ahead, the socket holds the rest back.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t sentEarly = mover.buffersSent();
    EXPECT_LT(sentEarly, size_t(150)) << "the reader received far ahead of its caller";
    EXPECT_LE(reader->chunkBytes(), 2 * WQA_CHUNK_SIZE);

    for (size_t i = 0; i < script.buffers.size(); ++i) {
        ReadExpect(*reader, script.buffers[i], "buffer " + std::to_string(i));
        if (::testing::Test::HasFatalFailure())
            return;
        EXPECT_LE(reader->chunkBytes(), 2 * WQA_CHUNK_SIZE) << "buffer " << i;
    }
    EXPECT_FALSE(reader->isPipeLineRunning());
    EXPECT_EQ(reader->outstandingBuffers(), 0u);
}

// The write-behind holds the last couple of MiB of data buffers while the reader goes on; short
// buffers between them (holes) put the next long one off its alignment. Held buffers must stay
// intact, and realigning must not cost a fresh chunk each time.
TEST_F(ArchiveReaderStreamTest, BuffersHeldWhileReadingOnStayIntactInTwoChunks)
{
    MoverScript script;
    for (uint32_t group = 0; group < 24; ++group) {
        for (uint32_t i = 0; i < 16; ++i)
            script.buffers.push_back(PatternBuffer(PL_DATA, 65536, group * 100 + i));
        script.buffers.push_back(PatternBuffer(PL_HOLE, 4 + group % 3, group * 100 + 99));
    }
    script.buffers.push_back(BuildPipelineBuffer(PL_FS_CLOSE_AFILE, nullptr, 0));
    TestDataMover mover(dir_, script);
    std::unique_ptr<WQArchive> reader = OpenReader(mover);

    constexpr size_t kHeld = 40;  // about 2.5 MiB
    std::deque<std::pair<void*, size_t>> held;
    auto giveBack = [&]() {
        auto [buffer, index] = held.front();
        held.pop_front();
        GiveBack(*reader, buffer, script.buffers[index], index);
    };
    for (size_t i = 0; i < script.buffers.size(); ++i) {
        void* buffer = nullptr;
        ASSERT_TRUE(ReadHeld(*reader, script.buffers[i], i, &buffer));
        held.emplace_back(buffer, i);
        if (held.size() > kHeld)
            giveBack();
        EXPECT_LE(reader->chunkBytes(), 2 * WQA_CHUNK_SIZE) << "buffer " << i;
    }
    while (!held.empty())
        giveBack();
    EXPECT_EQ(reader->outstandingBuffers(), 0u);
}

// Every page of receive memory costs a fault when first touched: data buffers held as the
// write-behind holds them take about the memory they fill, not chunks sized for the longest frame,
// and a longest frame among them still arrives whole with the held ones intact.
TEST_F(ArchiveReaderStreamTest, HeldDataBuffersTakeTheMemoryTheyFillNotTheLongestFrames)
{
    MoverScript script;
    script.buffers = DataBuffers(96, 65536, 1);
    const size_t longAt = script.buffers.size();
    script.buffers.push_back(PatternBuffer(PL_DATA, FSR_MAX_PAYLOAD, 500));
    for (Buffer& b : DataBuffers(64, 65536, 600))
        script.buffers.push_back(std::move(b));
    script.buffers.push_back(BuildPipelineBuffer(PL_FS_CLOSE_AFILE, nullptr, 0));
    TestDataMover mover(dir_, script);
    std::unique_ptr<WQArchive> reader = OpenReader(mover);

    constexpr size_t kHeld = 32;  // 2 MiB, the write-behind's queue
    constexpr size_t kOrdinaryBound = 6u << 20;
    std::deque<std::pair<void*, size_t>> held;
    for (size_t i = 0; i < script.buffers.size(); ++i) {
        void* buffer = nullptr;
        ASSERT_TRUE(ReadHeld(*reader, script.buffers[i], i, &buffer));
        held.emplace_back(buffer, i);
        if (held.size() > kHeld) {
            auto [buffer, index] = held.front();
            held.pop_front();
            GiveBack(*reader, buffer, script.buffers[index], index);
        }
        if (i < longAt)
            EXPECT_LE(reader->chunkBytes(), kOrdinaryBound) << "buffer " << i;
        else
            EXPECT_LE(reader->chunkBytes(), kOrdinaryBound + WQA_CHUNK_SIZE) << "buffer " << i;
    }
    for (auto [buffer, index] : held)
        GiveBack(*reader, buffer, script.buffers[index], index);
    EXPECT_EQ(reader->outstandingBuffers(), 0u);
}

TEST_F(ArchiveReaderStreamTest, ReopenDropsWhatTheOldStreamHadReceived)
{
    // The test data mover starts every open from the first buffer: after a reopen, anything of the
    // first connection handed out would show as a buffer out of order.
    MoverScript script;
    script.buffers = DataBuffers(120, 20000, 100);
    TestDataMover mover(dir_, script);
    std::unique_ptr<WQArchive> reader = OpenReader(mover);
    for (size_t i = 0; i < 3; ++i)
        ReadExpect(*reader, script.buffers[i], "first open, buffer " + std::to_string(i));
    // Let the data mover send ahead of the reads.
    fsrtest::WaitFor([&] { return mover.buffersSent() > 5; }, 5000);

    ASSERT_EQ(Open(*reader), 0);
    for (size_t i = 0; i < 10; ++i)
        ReadExpect(*reader, script.buffers[i], "after the reopen, buffer " + std::to_string(i));

    ClosePipelineArgs_t args;
    ClosePipelineRet_t ret;
    EXPECT_EQ(reader->closePipeline(&args, &ret), 0);
    ReadBufArgs_t readArgs;
    ReadBufRet_t readRet;
    EXPECT_EQ(reader->readBuffer(&readArgs, &readRet), 0);
    EXPECT_EQ(readRet.errorCode, ENOTCONN);
    EXPECT_EQ(reader->outstandingBuffers(), 0u);
}

TEST_F(ArchiveReaderStreamTest, CloseWakesAWaitingRead)
{
    MoverScript script;
    script.buffers = DataBuffers(10, 3000, 7);
    script.dropAfter = 4;
    script.silentAfter = true;  // the connection stays open and quiet
    TestDataMover mover(dir_, script);
    std::unique_ptr<WQArchive> reader = OpenReader(mover, 60);
    for (size_t i = 0; i < 4; ++i)
        ReadExpect(*reader, script.buffers[i], "buffer " + std::to_string(i));

    std::promise<int> waited;
    std::future<int> result = waited.get_future();
    WQArchive* raw = reader.get();
    std::thread waiting([raw, &waited] {
        ReadBufArgs_t args;
        ReadBufRet_t ret;
        int rc = raw->readBuffer(&args, &ret);
        waited.set_value(rc == 0 && ret.buffer == nullptr ? ret.errorCode : -1);
    });
    // Still waiting after a while: nothing came, and the time-out is a minute.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

    auto started = std::chrono::steady_clock::now();
    ClosePipelineArgs_t args;
    ClosePipelineRet_t ret;
    EXPECT_EQ(reader->closePipeline(&args, &ret), 0);
    bool woke = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    waiting.join();
    ASSERT_TRUE(woke);
    EXPECT_GT(result.get(), 0);  // a failed read with its reason
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_FALSE(reader->isPipeLineRunning());
    EXPECT_EQ(reader->outstandingBuffers(), 0u);
}

TEST_F(ArchiveReaderStreamTest, AnOpenReaderIsDestroyedAtOnce)
{
    // A silent data mover and one that is ahead of the reader.
    for (bool silent : {true, false}) {
        SCOPED_TRACE(silent ? "silent data mover" : "data mover ahead of the reader");
        MoverScript script;
        script.buffers = DataBuffers(200, 65536, 3);
        if (silent) {
            script.dropAfter = 1;
            script.silentAfter = true;
        }
        TestDataMover mover(dir_, script);
        std::unique_ptr<WQArchive> reader = OpenReader(mover, 60);
        // Silent, or ahead: a buffer sent that the reader has not read.
        ASSERT_TRUE(fsrtest::WaitFor([&] { return mover.buffersSent() >= 1; }, 20000));
        auto started = std::chrono::steady_clock::now();
        reader.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    }
}

}  // namespace

namespace {

// A buffer whose payload does not match its checksum on the data connection is never handed out:
// a read-error report of the archive file and offset the buffer records takes its place, and the
// rest of its item is passed over up to the next item.
TEST_F(ArchiveReaderStreamTest, BufferFailingItsChecksumBecomesAReadErrorOfItsItem)
{
    constexpr uint32_t kArchiveId = 5;
    std::vector<Buffer> stream = {fsrtest::HeaderBuffer("/src/a", 3000),
                                  PatternBuffer(PL_DATA, 1000, 1),
                                  PatternBuffer(PL_DATA, 1000, 2),
                                  PatternBuffer(PL_DATA, 1000, 3),
                                  BuildPipelineBuffer(PL_FS_EOF, nullptr, 0),
                                  fsrtest::HeaderBuffer("/src/b", 10),
                                  PatternBuffer(PL_DATA, 10, 4),
                                  BuildPipelineBuffer(PL_FS_EOF, nullptr, 0),
                                  BuildPipelineBuffer(PL_FS_CLOSE_AFILE, nullptr, 0)};
    constexpr size_t kNextItem = 5;
    uint64_t offset = 0;
    for (size_t i = 0; i < stream.size(); ++i) {
        FsrSetBufferPosition(stream[i], i, offset, kArchiveId);
        offset += stream[i].size();
    }
    struct Case {
        const char* what;
        size_t damaged;  // index of the damaged buffer in the first item
    };
    for (const Case& c : {Case{"the item header", 0}, Case{"a data buffer", 2}, Case{"the end of the item", 4}}) {
        SCOPED_TRACE(c.what);
        MoverScript script;
        script.buffers = stream;
        Buffer& bad = script.buffers[c.damaged];
        // A payload byte, or the checksum itself where there is no payload.
        bad[bad.size() > FSR_PIPELINE_HEADER_SIZE ? FSR_PIPELINE_HEADER_SIZE + 7 : 48] ^= 0x10;
        TestDataMover mover(dir_, script);
        std::unique_ptr<WQArchive> reader = OpenReader(mover);
        for (size_t i = 0; i < c.damaged; ++i)
            ReadExpect(*reader, stream[i], "buffer " + std::to_string(i));
        ReadBufArgs_t args;
        ReadBufRet_t ret;
        ASSERT_NE(reader->readBuffer(&args, &ret), 0) << ret.errorCode;
        ASSERT_EQ(ret.type, PL_FS_READ_ERR);
        FsrBufferView view;
        ASSERT_FALSE(ParsePipelineBuffer(ret.buffer, FSR_PIPELINE_HEADER_SIZE + ret.length, &view).IsError());
        uint64_t words[FSR_READ_ERR_WORDS];
        ASSERT_FALSE(DecodeReadErrPayload(view, words).IsError());
        FsrBufferView damaged;
        ASSERT_FALSE(ParsePipelineBuffer(stream[c.damaged].data(), stream[c.damaged].size(), &damaged).IsError());
        EXPECT_EQ(words[6], kArchiveId);
        EXPECT_EQ(words[7], damaged.header.offset);
        FreeBufArgs_t freeArgs;
        freeArgs.buffer = ret.buffer;
        FreeBufRet_t freeRet;
        EXPECT_EQ(reader->freeBuffer(&freeArgs, &freeRet), 0);
        for (size_t i = kNextItem; i < stream.size(); ++i)
            ReadExpect(*reader, stream[i], "buffer " + std::to_string(i));
    }
}

}  // namespace
