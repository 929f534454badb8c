// The archive reader against a data mover on real sockets, and the pipeline thread of a running
// controller: every buffer arrives whole and aligned and goes back, the thread ends on the
// end-of-archive-file buffer, and a broken data connection ends the job instead of hanging it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <arpa/inet.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controller_test_support.h"
#include "pipeline_test_support.h"
#include "platform/archive.h"
#include "restore/codec/archive_file.h"
#include "restore/codec/format.h"
#include "restore/controller/archive_front.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/controller/statistics.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/objects/restore_object.h"
#include "restore/unix/companion.h"
#include "tools/common/data_mover.h"

namespace {

using fsrtest::Buffer;
using fsrtest::MoverScript;
using fsrtest::PatternBuffer;
using fsrtest::TestDataMover;

// Payload lengths around the reader's edges: empty, tiny, the item header, the long-frame
// threshold, full data buffers, odd lengths that misalign what follows, and the largest payload.
std::vector<Buffer> MixedBuffers()
{
    const size_t lengths[] = {0,     1,     7,     100,    1160, 4000,  16283,           16288,
                              16289, 65536, 65541, 200000, 3,    65536, FSR_MAX_PAYLOAD, 9,
                              65536, 65536, 17,    1036};
    std::vector<Buffer> out;
    uint32_t seed = 1;
    for (int round = 0; round < 3; ++round)
        for (size_t len : lengths) {
            // The seed counts from 1 to 60 over the three rounds, and every fifth buffer gets type
            // 400 instead of PL_DATA. As a round has 20 lengths, the same four get it each time:
            // 1160, the second 65536, the largest payload and 1036. Those buffers matter because
            // the alignment check skips PL_DATA.
            out.push_back(PatternBuffer(seed % 5 == 0 ? 400 : PL_DATA, len, seed));
            ++seed;
        }
    // The reader treats this type as the end of the stream, so it has to be last and appear once.
    out.push_back(BuildPipelineBuffer(PL_FS_CLOSE_AFILE, nullptr, 0));
    return out;
}

// Drives WQArchive directly against a data mover, without a controller or a pipeline thread, so a
// test decides itself when each buffer is read and given back.
class ArchiveReaderTest : public fsrtest::ControllerTestBase {
protected:
    std::unique_ptr<WQArchive> OpenReader(TestDataMover& mover, int timeoutSeconds = 20)
    {
        // The reader finds the data mover through the settings, so they must be written before the
        // open. Ids 5 and 6 are looked for again in the request the mover received. The checks
        // here do not stop the test: a reader is returned even when the open failed.
        WriteSettings("", mover.platformSettings(timeoutSeconds));
        auto reader = std::make_unique<WQArchive>(nullptr, 1, nullptr);
        OpenArgs_t args;
        args.archFileId = 5;
        args.archGroup = 6;
        args.jobId = 4711;
        OpenRet_t ret;
        EXPECT_EQ(reader->openArchiveFile(&args, &ret), 0);
        EXPECT_NE(ret.restoreHeadSession, nullptr);
        EXPECT_EQ(ret.copyId, 77u);
        EXPECT_EQ(ret.archAppType, 29u);
        return reader;
    }
    // Gives one buffer back by the address that readBuffer returned. Every buffer read needs this
    // once, or outstandingBuffers does not fall to zero.
    static void Free(WQArchive& reader, void* buffer)
    {
        FreeBufArgs_t args;
        args.buffer = buffer;
        FreeBufRet_t ret;
        EXPECT_EQ(reader.freeBuffer(&args, &ret), 0);
    }
};

TEST_F(ArchiveReaderTest, EveryBufferArrivesWholeAndAlignedWhetherFreedAtOnceOrHeld)
{
    // Held buffers must stay intact while later ones are received behind them.
    for (size_t hold : {size_t(0), size_t(1), size_t(6)}) {
        SCOPED_TRACE("buffers held before freeing: " + std::to_string(hold));
        MoverScript script;
        script.buffers = MixedBuffers();
        TestDataMover mover(dir_, script);
        std::unique_ptr<WQArchive> reader = OpenReader(mover);
        Buffer request = mover.lastRequest();
        // The size is asserted first because the checks below index into the request.
        ASSERT_EQ(request.size(), WQA_OPEN_REQUEST_SIZE);
        EXPECT_EQ(std::memcmp(request.data(), "FSRDATA1", 8), 0);
        EXPECT_EQ(request[15], 5);  // archive file id, big-endian
        EXPECT_EQ(request[23], 6);  // archive group

        std::vector<std::pair<void*, size_t>> held;
        size_t maxChunkBytes = 0;
        for (size_t i = 0; i < script.buffers.size(); ++i) {
            const Buffer& expected = script.buffers[i];
            ReadBufArgs_t args;
            ReadBufRet_t ret;
            // readBuffer returns non-zero for success and 0 for failure, the opposite of
            // openArchiveFile and freeBuffer, which return 0 when all went well.
            ASSERT_NE(reader->readBuffer(&args, &ret), 0) << "buffer " << i << " error " << ret.errorCode;
            ASSERT_NE(ret.buffer, nullptr);
            // The length counts the payload alone, but the returned address is that of the
            // pipeline header in front of it. That is why the comparison below covers the whole
            // expected buffer.
            EXPECT_EQ(ret.length, expected.size() - FSR_PIPELINE_HEADER_SIZE);
            // Bytes 8 to 11 of the header hold the type, highest byte first. Type 400 is stored as
            // 0, 0, 1, 144, and 1 * 256 + 144 gives 400 again.
            uint32_t type = (expected[8] << 24) | (expected[9] << 16) | (expected[10] << 8) | expected[11];
            EXPECT_EQ(ret.type, type);
            // Records are read in place; file data is only copied out.
            if (type != PL_DATA) {
                EXPECT_EQ(reinterpret_cast<uintptr_t>(ret.buffer) % 16, 0u) << "buffer " << i;
            }
            ASSERT_EQ(std::memcmp(ret.buffer, expected.data(), expected.size()), 0) << "buffer " << i;
            held.emplace_back(ret.buffer, i);
            // Frees the oldest buffers until only the allowed number is held. With hold 1 the
            // second read makes two, so the first is freed; with hold 0 each buffer goes back
            // right after its read. The repeated comparison before the free finds a held buffer
            // that a later receive wrote over.
            while (held.size() > hold) {
                auto [buffer, index] = held.front();
                const Buffer& sent = script.buffers[index];
                ASSERT_EQ(std::memcmp(buffer, sent.data(), sent.size()), 0) << "held buffer " << index;
                Free(*reader, buffer);
                held.erase(held.begin());
            }
            // Sampled after the frees, so it measures the memory kept for buffers still held.
            maxChunkBytes = std::max(maxChunkBytes, reader->chunkBytes());
        }
        // The last buffers are still held when the stream has ended, and must stay readable and
        // freeable then.
        for (auto [buffer, index] : held) {
            const Buffer& sent = script.buffers[index];
            EXPECT_EQ(std::memcmp(buffer, sent.data(), sent.size()), 0) << "held buffer " << index;
            Free(*reader, buffer);
        }
        EXPECT_EQ(reader->outstandingBuffers(), 0u);
        // Memory follows what the caller holds, not the length of the stream.
        EXPECT_LE(maxChunkBytes, (hold + 2) * WQA_CHUNK_SIZE);
        if (hold == 0) {
            EXPECT_LE(maxChunkBytes, 2 * WQA_CHUNK_SIZE);
        }

        // After the end-of-archive-file buffer the pipeline has ended.
        EXPECT_FALSE(reader->isPipeLineRunning());
        ReadBufArgs_t args;
        ReadBufRet_t ret;
        // Reading past the end is an ordinary failed read: it returns at once with 0 instead of
        // waiting on the socket.
        EXPECT_EQ(reader->readBuffer(&args, &ret), 0);
        FreeBufArgs_t bogus;
        // Any address the reader did not hand out will do; it must be refused with EINVAL and not
        // treated as a buffer.
        bogus.buffer = &args;
        FreeBufRet_t bogusRet;
        EXPECT_EQ(reader->freeBuffer(&bogus, &bogusRet), EINVAL);
    }
}

TEST_F(ArchiveReaderTest, BrokenDataConnectionIsAFailedReadNotAHang)
{
    // The three flags are copied into the mover's script. The bad-length row sets silent as well
    // and still expects EPROTO, not the ETIMEDOUT of the silent row, so the reader has to reject
    // the length itself instead of waiting for that many bytes.
    struct Case {
        const char* name;
        bool cutFrame;
        bool badLength;
        bool silent;
        int expectedError;
    } cases[] = {
        {"closed between two buffers", false, false, false, ECONNRESET},
        {"closed in the middle of a buffer", true, false, false, ECONNRESET},
        {"frame length above the limit", false, true, true, EPROTO},
        {"silent data mover", false, false, true, ETIMEDOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MoverScript script;
        for (uint32_t i = 0; i < 40; ++i)
            script.buffers.push_back(PatternBuffer(PL_DATA, 70000 + i, i));
        // 25 of the 40 buffers arrive whole, so the loop below must succeed 25 times and the 26th
        // read is the one that fails.
        script.dropAfter = 25;
        script.cutFrame = c.cutFrame;
        script.badFrameLength = c.badLength;
        script.silentAfter = c.silent;
        TestDataMover mover(dir_, script);
        // A timeout of one second lets the silent case fail well inside the five seconds allowed
        // below.
        std::unique_ptr<WQArchive> reader = OpenReader(mover, 1);
        for (size_t i = 0; i < 25; ++i) {
            ReadBufArgs_t args;
            ReadBufRet_t ret;
            ASSERT_NE(reader->readBuffer(&args, &ret), 0) << i;
            Free(*reader, ret.buffer);
        }
        // Only the failing read is timed, so the duration of the good ones cannot hide or cause a
        // failure.
        auto started = std::chrono::steady_clock::now();
        ReadBufArgs_t args;
        ReadBufRet_t ret;
        EXPECT_EQ(reader->readBuffer(&args, &ret), 0);
        EXPECT_EQ(ret.buffer, nullptr);
        EXPECT_EQ(ret.errorCode, c.expectedError);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_FALSE(reader->isPipeLineRunning());
        // The connection is not read again.
        EXPECT_EQ(reader->readBuffer(&args, &ret), 0);
    }
}

TEST_F(ArchiveReaderTest, OpenFailsWithoutADataMoverOrWhenItRefuses)
{
    // One reader makes all three attempts, with the settings rewritten in between. So a failed
    // open must leave the reader usable, and the settings must be looked up anew at each open.
    WQArchive reader(nullptr, 1, nullptr);
    OpenArgs_t args;
    OpenRet_t ret;
    EXPECT_EQ(reader.openArchiveFile(&args, &ret), ENOENT);  // nothing configured

    WriteSettings("", "DataMover=unix:" + dir_ + "/nobody.sock\n");
    // No one listens on this socket. Which error comes back is left open; it only has to be
    // non-zero.
    EXPECT_NE(reader.openArchiveFile(&args, &ret), 0);

    MoverScript script;
    script.status = 2;
    TestDataMover mover(dir_, script);
    WriteSettings("", mover.platformSettings());
    // The status with which the data mover refuses is handed to the caller unchanged.
    EXPECT_EQ(reader.openArchiveFile(&args, &ret), 2);
    EXPECT_FALSE(reader.isPipeLineRunning());
}

TEST(ArchiveReaderRules, VersionOneHeaderGetsItsHfsByte)
{
    RZFileHeader h;
    h.h_version = 1;
    unsigned char word[4] = {0, 0, 0, 1};  // the older layout's big-endian word at 120
    // Copies four bytes over the one-byte flag and the three unused bytes behind it. Before the
    // fix the 1 therefore sits in the last unused byte and the flag itself reads 0; the fix has to
    // move it to the front and clear the rest.
    std::memcpy(&h.h_isFromHFS, word, 4);
    RZFileHeaderVersionFix(&h);
    EXPECT_EQ(h.h_version, 2u);
    EXPECT_EQ(h.h_isFromHFS, 1);
    EXPECT_EQ(h.h_unused121[0] | h.h_unused121[1] | h.h_unused121[2], 0);

    RZFileHeader current;
    current.h_version = 2;
    current.h_isFromHFS = 0;
    // The 9 lies where an older header would keep its value. If the fix ignored the version, it
    // would clear this byte or take it for the flag.
    current.h_unused121[2] = 9;
    RZFileHeaderVersionFix(&current);
    EXPECT_EQ(current.h_unused121[2], 9);  // a current header is left as it is
}

// ---- The pipeline thread of a running controller -------------------------------------------------

class PipelineTest : public fsrtest::DataMoverJobTest {
protected:
    // Starts a job whose archive reader talks to a data mover serving `script`.
    void StartJob(MoverScript script, int timeoutSeconds = 20)
    {
        // The order is fixed: the mover must exist before its address can go into the settings,
        // the settings must be written before the controller starts, and the factory takes a
        // pointer to the controller. Call this before RunReceiveLoop, so that no other thread sees
        // the factory being set.
        mover_ = std::make_unique<TestDataMover>(dir_, std::move(script));
        WriteSettings("", mover_->platformSettings(timeoutSeconds));
        ASSERT_NO_FATAL_FAILURE(fsrtest::StartController(link_, ctl_));
        // Out of place under the test's folder: items must never land on the machine's own paths.
        std::string dest = dir_ + "/restored";
        ctl_->factory =
            new FsRestoreUnixObjectsFactory(nullptr, nullptr, 0, dest.data(), RESTORE_OPT_OUT_OF_PLACE, ctl_.get());
    }
    // An archive file on disk as the backup side writes it: `items` small regular files.
    static void WriteArchive(const std::string& archiveDir, uint64_t id, int items)
    {
        // Each item is written as BeginItem, a header buffer, the data if there is any, an end
        // buffer and EndItem. Sizes follow the item number, so item 7 has 7 bytes of value 7; only
        // multiples of 5000 would be empty.
        FsrArchiveFileWriter writer;
        ASSERT_FALSE(writer.Open(archiveDir, id).IsError());
        for (int i = 1; i <= items; ++i) {
            FsrIndexEntry entry;
            entry.path = "/src/f" + std::to_string(i);
            entry.size = static_cast<uint64_t>(i % 5000);
            ASSERT_FALSE(writer.BeginItem(entry).IsError());
            Buffer header = fsrtest::HeaderBuffer(entry.path, entry.size);
            // HeaderBuffer returns a complete pipeline buffer, while the writer takes type and
            // payload separately, so the pipeline header is skipped here.
            ASSERT_FALSE(writer
                             .AppendBuffer(PL_FS_HDR, header.data() + FSR_PIPELINE_HEADER_SIZE,
                                           header.size() - FSR_PIPELINE_HEADER_SIZE)
                             .IsError());
            std::vector<unsigned char> data(entry.size, static_cast<unsigned char>(i));
            if (!data.empty()) {
                ASSERT_FALSE(writer.AppendBuffer(PL_DATA, data).IsError());
            }
            ASSERT_FALSE(writer.AppendBuffer(PL_FS_EOF, nullptr, 0).IsError());
            ASSERT_FALSE(writer.EndItem().IsError());
        }
        ASSERT_FALSE(writer.Close().IsError());
    }
    // A controller without a factory, started against a data mover serving the archive files of
    // `archiveDir` as the test peer's does.
    void StartJobOnArchives(const std::string& archiveDir, const std::string& extraSettings = "")
    {
        MoverScript script;
        script.archiveDir = archiveDir;
        mover_ = std::make_unique<TestDataMover>(dir_, std::move(script));
        // Stops here when the mover could not start, instead of failing later with an open that
        // never succeeds.
        ASSERT_EQ(mover_->startError(), "");
        WriteSettings(extraSettings, mover_->platformSettings());
        FSRInitData init;
        init.appType = 29;
        init.jobId = 4711;
        ASSERT_NO_FATAL_FAILURE(fsrtest::StartController(link_, ctl_, init));
    }
    void RunReceiveLoop()
    {
        // The loop gets its own thread because the test body plays FIR on the other end of the
        // link. LoopEnds joins it.
        loop_ = std::thread([this] { ctl_->receiveRestoreMsgs(); });
    }
    void OpenArchive() { fsrtest::PeerOpenArchive(*link_.peer); }
    // Receives from FIR until `code` comes (true) or nothing more comes within `seconds`.
    bool FirReceives(unsigned long code, int seconds = 20)
    {
        return fsrtest::PeerReceivesCode(*link_.peer, code, seconds);
    }
    bool LoopEnds(int seconds = 20)
    {
        // Waits for the flag first and joins only once it is set, so a loop that hangs gives false
        // after the time limit and does not block the test in join. The comma expression turns the
        // finished join into true.
        return fsrtest::WaitFor([this] { return ctl_->terminateReceiveMsgs.load() != 0; }, seconds * 1000) &&
               (loop_.join(), true);
    }
};

TEST_F(PipelineTest, ArchiveOfThousandsOfItemsIsStreamedEveryBufferFreedAndClosed)
{
    constexpr int kItems = 3000;
    MoverScript script;
    uint32_t dataBuffers = 0;
    uint64_t dataBytes = 0;
    for (int i = 1; i <= kItems; ++i) {
        // Every 97th item has 150000 bytes; the others have 0 to 299. Item 300 is empty and so has
        // a header and an end but no data buffer between them.
        size_t size = (i % 97 == 0) ? 150000 : static_cast<size_t>(i % 300);
        script.buffers.push_back(fsrtest::HeaderBuffer("/src/dir/file" + std::to_string(i), size));
        // Cuts the item's data into pieces of at most FSR_MAX_DATA_PAYLOAD and tallies buffers and
        // bytes, which the performance counters must match at the end.
        for (size_t left = size; left > 0;) {
            size_t n = std::min<size_t>(left, FSR_MAX_DATA_PAYLOAD);
            script.buffers.push_back(PatternBuffer(PL_DATA, n, static_cast<uint32_t>(i)));
            left -= n;
            ++dataBuffers;
            dataBytes += n;
        }
        // Happens six times, at items 500 to 3000, always before the item's end buffer. Buffers
        // that do not concern the item must not disturb it while it is open.
        if (i % 500 == 0) {
            // Types without a handler, and the Restore Head's echo of a seek marker.
            for (uint32_t type : {1u, 3u, 400u})
                script.buffers.push_back(PatternBuffer(type, 10, type));
            FsrProbeReply reply;
            reply.token = static_cast<uint64_t>(i);
            reply.flags = (i == 1000) ? 1 : 0;
            std::vector<unsigned char> payload = EncodeProbeReplyPayload(reply);
            script.buffers.push_back(BuildPipelineBuffer(PL_FS_PROBE_REPLY, payload.data(), payload.size()));
        }
        script.buffers.push_back(BuildPipelineBuffer(PL_FS_EOF, nullptr, 0));
    }
    script.buffers.push_back(BuildPipelineBuffer(PL_FS_CLOSE_AFILE, nullptr, 0));
    // Taken before the script is moved into StartJob, after which its buffers can no longer be
    // counted.
    const size_t total = script.buffers.size();
    StartJob(std::move(script));
    // Read before the loop starts, because the probe replies change it while the job runs.
    const int32_t allowedBefore = ctl_->unixCompanion->m_seeksAllowed.load();
    RunReceiveLoop();

    OpenArchive();
    ASSERT_TRUE(FirReceives(FSR_MSG_SUCCESS));
    // The close is sent without waiting for the stream to end. The controller must let the
    // pipeline thread finish first, or some of the 3000 items would be missing from the counts
    // below.
    fsrtest::PeerSend(*link_.peer, FSR_MSG_CLOSE_ARCHIVE);
    fsrtest::PeerSend(*link_.peer, FSR_MSG_RESTORE_END);
    ASSERT_TRUE(LoopEnds());
    EXPECT_EQ(ctl_->archiveOpen, 1);
    EXPECT_EQ(ctl_->archiveAppType, 29u);
    ctl_->finalize();

    EXPECT_EQ(mover_->buffersSent(), total);
    EXPECT_EQ(log_->count("Received PL_FS_HDR buffer"), kItems);
    EXPECT_EQ(log_->count("Received PL_FS_EOF buffer"), kItems);
    EXPECT_TRUE(log_->has("Received PL_FS_CLOSE_AFILE buffer. Exiting thread..."));
    EXPECT_TRUE(log_->has("Waiting for readPipeline thread to exit..."));
    EXPECT_EQ(log_->count("Exiting the readPipeline thread..."), 1);
    // The loop thread has been joined and finalize has run, so these plain members can be compared
    // without waiting.
    EXPECT_EQ(ctl_->readPipelineRunning, 0);
    // Only the echo with flag bit 0 widened the seek window, by one batch.
    EXPECT_EQ(ctl_->unixCompanion->m_seeksAllowed.load(),
              allowedBefore + ctl_->unixCompanion->m_seekMarkerBatch.load());
    EXPECT_EQ(log_->count("Processing Probe Head Reply."), kItems / 500);
    ASSERT_NE(ctl_->archive->archiveLibrary(), nullptr);
    EXPECT_EQ(ctl_->archive->archiveLibrary()->outstandingBuffers(), 0u);
    EXPECT_EQ(ctl_->jobFailed.load(), 0);
    EXPECT_TRUE(mover_->headReceived(FSR_MSG_OPEN_ARCHIVE));
    EXPECT_TRUE(mover_->headReceived(FSR_MSG_CLOSE_ARCHIVE));

    // The counters timed around the handlers counted the buffers of their types, the data's
    // counters its bytes too; the read counter every buffer.
    struct Counted {
        const char* counter;
        uint32_t count;
        uint64_t bytes;
    } const counted[] = {
        {"Open File", kItems, 0}, {"RecvData", dataBuffers, 0}, {"DiskWrite", dataBuffers, dataBytes},
        {"RecvEOF", kItems, 0},   {"Close AFile", 1, 0},        {"readPipeline", static_cast<uint32_t>(total), 0},
    };
    for (const Counted& c : counted) {
        SCOPED_TRACE(c.counter);
        int index = 0;
        // Counters are looked up by name, since their order is not known here. The scan stops at
        // kMaxCounters when no name matches.
        while (index < PerfCounter::kMaxCounters && ctl_->perfCounters.counterName(index) != c.counter)
            ++index;
        double seconds = 0;
        uint32_t count = 0;
        uint64_t bytes = 0;
        ASSERT_TRUE(ctl_->perfCounters.GetStatTime(index, seconds, count));
        ASSERT_TRUE(ctl_->perfCounters.GetStatSize(index, bytes));
        EXPECT_EQ(count, c.count);
        // A 0 in the table means that the bytes are not compared; only the DiskWrite row gives a
        // size.
        if (c.bytes != 0) {
            EXPECT_EQ(bytes, c.bytes);
        }
    }
}

TEST_F(PipelineTest, CloseArchiveFileAsFirstBufferEndsTheThread)
{
    MoverScript script;
    script.buffers.push_back(BuildPipelineBuffer(PL_FS_CLOSE_AFILE, nullptr, 0));
    StartJob(std::move(script));
    RunReceiveLoop();
    OpenArchive();
    ASSERT_TRUE(FirReceives(FSR_MSG_SUCCESS));
    // The thread must end before the close message is sent. This shows that the buffer ended it,
    // not the close.
    ASSERT_TRUE(fsrtest::WaitFor([this] { return ctl_->readPipelineRunning == 0; }));
    EXPECT_EQ(ctl_->archive->archiveLibrary()->outstandingBuffers(), 0u);
    fsrtest::PeerSend(*link_.peer, FSR_MSG_CLOSE_ARCHIVE);
    fsrtest::PeerSend(*link_.peer, FSR_MSG_RESTORE_END);
    ASSERT_TRUE(LoopEnds());
    EXPECT_TRUE(log_->has("Exiting the readPipeline thread..."));
    EXPECT_EQ(ctl_->jobFailed.load(), 0);
}

TEST_F(PipelineTest, DataConnectionDroppedMidStreamEndsTheJobWithAFatalError)
{
    MoverScript script;
    for (int i = 1; i <= 400; ++i) {
        script.buffers.push_back(fsrtest::HeaderBuffer("/src/f" + std::to_string(i), 100));
        script.buffers.push_back(PatternBuffer(PL_DATA, 100, static_cast<uint32_t>(i)));
        script.buffers.push_back(BuildPipelineBuffer(PL_FS_EOF, nullptr, 0));
    }
    // Each item is three buffers, so 333 items make 999 and the 1000th is the header of item 334.
    // The connection thus breaks while that item is open and has no data yet.
    script.dropAfter = 1000;
    script.cutFrame = true;
    StartJob(std::move(script));
    RunReceiveLoop();
    OpenArchive();
    ASSERT_TRUE(FirReceives(FSR_MSG_SUCCESS));
    // The first failed read is final: FIR hears of it and the job stops without a close.
    EXPECT_TRUE(FirReceives(FSR_MSG_FATAL_ERROR));
    // No close or end message was sent, so the loop must stop on its own because of the failed
    // read.
    ASSERT_TRUE(LoopEnds());
    EXPECT_EQ(ctl_->jobFailed.load(), 1);
    EXPECT_EQ(ctl_->factory->getErrCode(), 0x1700000au);
    EXPECT_TRUE(JournalHasCode(0x1700000a));
    // 52 characters cover the sentence up to, but not including, its final full stop; whatever
    // follows is not compared.
    EXPECT_EQ(std::strncmp(ctl_->failureReason, "Restore: Failed to get messages from the Media Agent.", 52), 0);
    EXPECT_EQ(log_->count("WQArchive returned read error"), 1);
    EXPECT_EQ(ctl_->readPipelineRunning, 0);
    EXPECT_EQ(ctl_->archive->archiveLibrary()->outstandingBuffers(), 0u);
    // Polled, because the message may reach the other side only after the loop has ended.
    EXPECT_TRUE(fsrtest::WaitFor([this] { return mover_->headReceived(FSR_MSG_STOP); }));
}

// Data and holes outside any item (before the first header, between an item's end and the next
// header) are ignored: no record, no bytes; the items around them are restored as they are.
TEST_F(PipelineTest, DataOutsideAnyItemIsIgnored)
{
    // The payload of a hole is its length in network byte order. At 8192 bytes, a hole counted by
    // mistake would stand out against the 30 bytes expected below.
    const uint32_t hole = htonl(8192);
    const Buffer data = PatternBuffer(PL_DATA, 100, 7);
    const Buffer holeBuffer = BuildPipelineBuffer(PL_HOLE, &hole, sizeof hole);
    const Buffer end = BuildPipelineBuffer(PL_FS_EOF, nullptr, 0);
    const struct Row {
        const char* what;
        std::vector<Buffer> before, between;
    } rows[] = {
        {"data before the first header", {data}, {}},
        {"data and an end before the first header", {data, end}, {}},
        {"a hole and an end before the first header", {holeBuffer, end}, {}},
        {"data after an item's end", {}, {data, holeBuffer}},
        {"data and an end after an item's end", {}, {data, end}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The framework runs these two only once around the whole test. Calling them here gives
        // every row its own folder, controller, log and statistics; otherwise the counts of
        // earlier rows would add up.
        TearDown();
        SetUp();
        std::filesystem::create_directories(dir_ + "/restored");
        MoverScript script;
        script.buffers = row.before;
        for (int i = 1; i <= 2; ++i) {
            script.buffers.push_back(fsrtest::HeaderBuffer("/src/f" + std::to_string(i), 10u * i));
            script.buffers.push_back(PatternBuffer(PL_DATA, 10u * i, static_cast<uint32_t>(i)));
            script.buffers.push_back(end);
            // The stray buffers go behind the end of item 1 and before the header of item 2, so
            // both neighbours can show damage.
            if (i == 1)
                script.buffers.insert(script.buffers.end(), row.between.begin(), row.between.end());
        }
        script.buffers.push_back(BuildPipelineBuffer(PL_FS_CLOSE_AFILE, nullptr, 0));
        StartJob(std::move(script));
        RunReceiveLoop();
        OpenArchive();
        ASSERT_TRUE(FirReceives(FSR_MSG_SUCCESS));
        // The counts below are final only when the pipeline thread has ended.
        ASSERT_TRUE(fsrtest::WaitFor([this] { return ctl_->readPipelineRunning == 0; }));
        EXPECT_EQ(log_->count("), ToBeCounted="), 2);
        EXPECT_TRUE(log_->has("outside an item"));
        ASSERT_NE(ctl_->statistics, nullptr);
        EXPECT_EQ(ctl_->statistics->getNumFilesSucceeded(), 2u);
        EXPECT_EQ(ctl_->statistics->getNumFilesFailed(), 0u);
        // The two items have 10 and 20 bytes. Any part of the stray 100 bytes or of the hole would
        // push the sum above 30.
        EXPECT_EQ(ctl_->statistics->getNumBytesSucceeded(), 30u);
        fsrtest::PeerSend(*link_.peer, FSR_MSG_CLOSE_ARCHIVE);
        fsrtest::PeerSend(*link_.peer, FSR_MSG_RESTORE_END);
        ASSERT_TRUE(LoopEnds());
    }
}

TEST_F(PipelineTest, WholeArchiveFileFromTheTestDataMoverIsReadToItsEnd)
{
    // An archive file on disk as the backup side writes it, served by the data mover of the
    // test peer: the two sides meet only through the documented protocol.
    constexpr int kItems = 2000;
    const std::string archiveDir = dir_ + "/archives";
    WriteArchive(archiveDir, 7, kItems);
    ASSERT_NO_FATAL_FAILURE(StartJobOnArchives(archiveDir));
    RunReceiveLoop();

    FSROpenArchive open;
    // Must be the id under which WriteArchive stored the file, as the data mover looks it up by
    // this number.
    open.archFileId = 7;
    open.archGroup = 1;
    open.archFileWord = 2;
    fsrtest::PeerSend(*link_.peer, FSR_MSG_OPEN_ARCHIVE, &open, sizeof open);
    ASSERT_TRUE(FirReceives(FSR_MSG_SUCCESS));
    // Asks for the whole file at once, so all 2000 items must come. Close and end are queued right
    // behind it and must not cut the stream short.
    fsrtest::PeerSend(*link_.peer, FSR_MSG_READ_ALL);
    fsrtest::PeerSend(*link_.peer, FSR_MSG_CLOSE_ARCHIVE);
    fsrtest::PeerSend(*link_.peer, FSR_MSG_RESTORE_END);
    ASSERT_TRUE(LoopEnds());

    EXPECT_EQ(log_->count("Received PL_FS_HDR buffer"), kItems);
    EXPECT_EQ(log_->count("Received PL_FS_EOF buffer"), kItems);
    EXPECT_EQ(log_->count("Exiting the readPipeline thread..."), 1);
    EXPECT_EQ(ctl_->archive->archiveLibrary()->outstandingBuffers(), 0u);
    EXPECT_EQ(ctl_->jobFailed.load(), 0);
    EXPECT_EQ(mover_->archiveStats().opens, 1u);
}

TEST_F(PipelineTest, ProbeEchoesThroughTheDataStreamKeepSeekForwardingGoing)
{
    // With a batch of 2 the window closes after 4 arrays; only the echoes of the markers, which
    // come back through the data stream, let the other arrays go out.
    constexpr int kItems = 40;
    const std::string archiveDir = dir_ + "/archives";
    WriteArchive(archiveDir, 7, kItems);
    // Only the index is needed from this reader: its entries hold what the seek records below are
    // built from.
    FsrArchiveFileReader reader;
    ASSERT_FALSE(reader.Open(archiveDir, 7).IsError());
    ASSERT_EQ(reader.items().size(), size_t(kItems));
    ASSERT_NO_FATAL_FAILURE(StartJobOnArchives(archiveDir, "[FileSystemAgent]\nnSeekMarkerBatchSize=2\n"));
    // The window starts at two batches, 2 * 2 = 4. The setting must therefore be in place before
    // the controller starts.
    ASSERT_EQ(ctl_->unixCompanion->m_seeksAllowed.load(), 4);
    RunReceiveLoop();

    FSROpenArchive open;
    open.archFileId = 7;
    open.archGroup = 1;
    open.archFileWord = 2;
    fsrtest::PeerSend(*link_.peer, FSR_MSG_OPEN_ARCHIVE, &open, sizeof open);
    ASSERT_TRUE(FirReceives(FSR_MSG_SUCCESS));
    constexpr int kArrays = 12;
    for (int i = 0; i < kArrays; ++i) {
        // Each array asks for a single item, with indexes 0, 2, 4 up to 22, so 12 of the 40 items
        // are wanted.
        FsrSeekArrayRecord record({FsrSeekEntryForItem(reader.items()[static_cast<size_t>(2 * i)])});
        fsrtest::PeerSend(*link_.peer, FSR_MSG_SEEK_TO_OFFSET, &record.array, sizeof record.array);
    }
    // Sent while most arrays may still be held back by the window. All 12 must go out before the
    // archive is closed, which the count of seeks sent confirms.
    fsrtest::PeerSend(*link_.peer, FSR_MSG_CLOSE_ARCHIVE);
    fsrtest::PeerSend(*link_.peer, FSR_MSG_RESTORE_END);
    ASSERT_TRUE(LoopEnds(30));

    EXPECT_EQ(ctl_->unixCompanion->m_seeksSent.load(), kArrays);
    // 12 headers and not 40: the items that no array asked for must not arrive.
    EXPECT_EQ(log_->count("Received PL_FS_HDR buffer"), kArrays);
    EXPECT_EQ(log_->count("Processing Probe Head Reply."), kArrays / 2);
    // Two arrays make a batch with one marker, so 12 arrays bring 6 echoes. Each echo adds 2 to
    // the window: 4 + 2 * 6 = 16.
    EXPECT_EQ(ctl_->unixCompanion->m_seeksAllowed.load(), 4 + 2 * (kArrays / 2));
    EXPECT_EQ(ctl_->archive->archiveLibrary()->outstandingBuffers(), 0u);
    EXPECT_EQ(ctl_->jobFailed.load(), 0);
}

// An item the stream left half-written: it reports what happened to it.
class CutOffItem : public FsRestoreObject {
public:
    // The flag belongs to the test and must outlive the item; it is how the test learns of the
    // close after the item itself is gone.
    CutOffItem(std::string path, bool* closed) : path_(std::move(path)), closed_(closed) {}
    int closeObject() override
    {
        *closed_ = true;
        return 1;
    }
    // The path the controller uses to remove the file on error, so it has to name the real partial
    // file.
    std::string getTranslatedPathname() override { return path_; }

private:
    std::string path_;
    bool* closed_;
};

TEST_F(PipelineTest, ItemCutOffByAFailedReadIsClosedAndRemovedUnlessTold)
{
    for (bool removeOnError : {true, false}) {
        SCOPED_TRACE(removeOnError ? "removed on error" : "kept");
        // Each round needs a new controller, since a failed job does not run again, and an empty
        // log for the check on the removal message.
        TearDown();
        SetUp();
        MoverScript script;
        for (uint32_t i = 0; i < 20; ++i)
            script.buffers.push_back(PatternBuffer(400, 100, i));  // no handler touches the item
        script.dropAfter = 10;
        StartJob(std::move(script));
        const std::string partial = dir_ + "/partial-file";
        // The stream is a temporary, so the file is written and closed by the end of this
        // statement.
        std::ofstream(partial) << "half";
        bool closed = false;
        // Put in place before the loop starts, as if a header had opened it. From here on the item
        // belongs to the controller; the test never deletes it.
        ctl_->_ro = new CutOffItem(partial, &closed);
        ctl_->bRemoveFileOnError = removeOnError;
        // Starts from empty statistics, so that the one failed file counted below can only be the
        // item cut off here. The old object is deleted first because the pointer is overwritten.
        delete ctl_->statistics;
        ctl_->statistics = new FsRestoreStatistics(10);
        RunReceiveLoop();
        OpenArchive();
        ASSERT_TRUE(FirReceives(FSR_MSG_FATAL_ERROR));
        ASSERT_TRUE(LoopEnds());
        EXPECT_TRUE(closed);
        // Never left without a result: the item that never ended is failed.
        EXPECT_EQ(ctl_->statistics->getNumFilesFailed(), 1u);
        EXPECT_EQ(ctl_->_ro, nullptr);
        // access returns 0 when the file exists, so the file must still be there exactly when
        // removal was switched off.
        EXPECT_EQ(access(partial.c_str(), F_OK) == 0, !removeOnError);
        EXPECT_EQ(log_->has("Removing file " + partial + " on error"), removeOnError);
    }
}

TEST_F(PipelineTest, ItemCutOffByADroppedConnectionLeavesTheCopyOnDiskOrNothing)
{
    for (bool goodCopy : {true, false}) {
        SCOPED_TRACE(goodCopy ? "over a good copy" : "a new file");
        TearDown();
        SetUp();
        MoverScript script;
        // The header announces 100000 bytes but only 4000 follow, so the item can never be
        // complete.
        script.buffers.push_back(fsrtest::HeaderBuffer("/src/cut", 100000));
        script.buffers.push_back(PatternBuffer(PL_DATA, 4000, 7));
        script.dropAfter = 2;
        script.cutFrame = true;
        StartJob(std::move(script));
        // Replaces the factory from StartJob with one that may also overwrite existing files;
        // without that option the good copy might never be touched and the test would show
        // nothing. This must happen before the loop runs.
        delete ctl_->factory;
        std::string dest = dir_ + "/restored";
        ctl_->factory =
            new FsRestoreUnixObjectsFactory(nullptr, nullptr, 0, dest.data(),
                                            RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_UNCONDITIONAL_OVERWRITE, ctl_.get());
        const std::string& dir = dest;
        const std::string path = dir + "/cut";
        std::filesystem::create_directories(dir);
        if (goodCopy) {
            std::ofstream(path) << "good copy";
            // Access and modification time are set far into the past, so that a rewrite would show
            // in the time even if the content came out the same.
            struct utimbuf old {
                5000, 5000
            };
            ASSERT_EQ(utime(path.c_str(), &old), 0);
        }
        RunReceiveLoop();
        OpenArchive();
        ASSERT_TRUE(FirReceives(FSR_MSG_FATAL_ERROR));
        ASSERT_TRUE(LoopEnds());
        // Guards the test itself: the data must have reached the item, or an untouched folder
        // would prove nothing.
        EXPECT_TRUE(log_->has("Received PL_DATA buffer")) << "the item was cut off before its data";
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        // Lists the whole folder instead of looking for one path, so a half-written file left
        // under another name is found too.
        EXPECT_EQ(names, goodCopy ? std::vector<std::string>{"cut"} : std::vector<std::string>{});
        if (goodCopy) {
            std::ifstream in(path);
            std::stringstream text;
            text << in.rdbuf();
            EXPECT_EQ(text.str(), "good copy");
            struct stat st {};
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            // Same content and same time together mean that the old file stayed in place and was
            // not written again.
            EXPECT_EQ(st.st_mtime, 5000);
        }
    }
}

}  // namespace
