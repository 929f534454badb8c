// The test data mover and Restore Head against a plain client that speaks the archive reader
// protocol by hand: the data connection's open request and frames, the Restore Head session's
// control messages.
#include <gtest/gtest.h>

#include <endian.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/network.h"
#include "restore/codec/archive_file.h"
#include "restore/codec/format.h"
#include "restore/codec/stream_writer.h"
#include "restore/controller/messages.h"
#include "tests/temp_dir.h"
#include "tools/common/data_mover.h"

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// The archive's file is named after this number: the tests that damage it open 7.afile by name and
// must change along with it.
constexpr uint64_t kArchiveId = 7;

// Loops because a stream socket may deliver fewer bytes than asked for. The time limit applies to
// each wait and not to the whole read. On false, part of the data may already have been taken, so
// the connection is of no further use for reading frames.
bool ReadExact(int fd, void* out, size_t n, int timeoutMs = 5000)
{
    size_t done = 0;
    while (done < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            return false;
        ssize_t got = recv(fd, static_cast<char*>(out) + done, n - done, 0);
        // 0 means that the peer closed the connection, which in the middle of a record is as much
        // a failure as an error.
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// The data connection as the archive reader makes it.
class DataClient {
public:
    // Connects and sends the open request; returns the reply's status (-1: no reply).
    int Open(const std::string& address, uint64_t archiveId)
    {
        CYvError error;
        connection_ = CWqNetwork::Connect(address, error);
        if (!connection_)
            return -1;
        // The request is 64 bytes: eight of tag, the archive id in big-endian order, and zeros for
        // the rest.
        unsigned char request[64] = {};
        std::memcpy(request, "FSRDATA1", 8);
        uint64_t id = htobe64(archiveId);
        std::memcpy(request + 8, &id, 8);
        // MSG_NOSIGNAL turns a connection the peer has closed into an error result where SIGPIPE
        // would end the test program. A partial send counts as failure too.
        if (send(fd(), request, sizeof request, MSG_NOSIGNAL) != 64)
            return -1;
        // Of the 32 bytes only the tag and the big-endian status after it are looked at. The tests
        // expect 0 for an accepted open and 2 for an unknown archive id.
        unsigned char reply[32];
        if (!ReadExact(fd(), reply, sizeof reply))
            return -1;
        if (std::memcmp(reply, "FSRDOK01", 8) != 0)
            return -1;
        uint32_t status;
        std::memcpy(&status, reply + 8, 4);
        return static_cast<int>(be32toh(status));
    }
    // The next frame's buffer; false at the end of the connection (or after 5 s).
    bool Next(std::vector<unsigned char>* buffer)
    {
        // Each frame is a four-byte big-endian length followed by that many bytes of pipeline
        // buffer.
        uint32_t length;
        if (!ReadExact(fd(), &length, 4))
            return false;
        length = be32toh(length);
        // Checked before the resize, so a stream that is out of step cannot ask for gigabytes of
        // memory.
        if (length > FSR_PIPELINE_HEADER_SIZE + FSR_MAX_PAYLOAD)
            return false;
        buffer->resize(length);
        return ReadExact(fd(), buffer->data(), length);
    }
    // Buffers up to and including PL_FS_CLOSE_AFILE.
    std::vector<std::vector<unsigned char>> UntilClose()
    {
        std::vector<std::vector<unsigned char>> all;
        std::vector<unsigned char> buffer;
        // The loop also ends when the connection closes or goes silent, so callers have to check
        // the type of the last buffer or the count to know that the close really came.
        while (Next(&buffer)) {
            all.push_back(buffer);
            if (TypeOf(buffer) == PL_FS_CLOSE_AFILE)
                break;
        }
        return all;
    }
    bool ClosedByPeer()
    {
        char byte;
        pollfd p{fd(), POLLIN, 0};
        // recv gives 0 only after an orderly close with nothing left to read. A stray byte after
        // the last frame makes this false, so the check also proves that nothing followed.
        return poll(&p, 1, 5000) > 0 && recv(fd(), &byte, 1, 0) == 0;
    }
    // Gives 0 for a buffer that does not parse, so that a comparison with the expected type fails
    // in the test.
    static uint32_t TypeOf(const std::vector<unsigned char>& buffer)
    {
        FsrBufferView view;
        if (ParsePipelineBuffer(buffer.data(), buffer.size(), &view).IsError())
            return 0;
        return view.header.type;
    }

private:
    // Needs a connection made by Open; there is no check for null here.
    int fd() const { return connection_->GetFd(); }
    std::unique_ptr<CWqNetwork> connection_;
};

// Gives each test its own directory with a small source tree, the archive written from it, and a
// running data mover on Unix sockets in that same directory. The reader supplies what the tests
// expect to receive, read from the archive file and not by way of the mover.
class DataMoverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fsrtest::MakeTempDir("fsr-dm");
        ASSERT_FALSE(dir_.empty());
        fs::path src = dir_ / "src";
        fs::create_directories(src / "d");
        std::ofstream(src / "d" / "big") << std::string(150000, 'x');  // three data buffers
        std::ofstream(src / "d" / "small") << "abc";
        std::ofstream(src / "top") << "top";
        // The archive is written and closed before the reader opens it, because the reader takes
        // its index from the finished file.
        FsrArchiveFileWriter writer;
        ASSERT_FALSE(writer.Open((dir_ / "archive").string(), kArchiveId).IsError());
        FsrStreamWriter stream(writer);
        ASSERT_FALSE(stream.WriteTree(src.string()).IsError());
        ASSERT_FALSE(writer.Close().IsError());
        ASSERT_FALSE(reader_.Open((dir_ / "archive").string(), kArchiveId).IsError());
        // Tests use positions 0 to 4 of the index directly, so a different count has to stop them
        // here.
        ASSERT_EQ(reader_.items().size(), 5u);  // src, d, d/big, d/small, top

        // Installed before the start so that no line is missed. The mover's threads call it while
        // the test thread reads, which is why the lock is needed.
        mover_.SetLineSink([this](const std::string& line) {
            std::lock_guard<std::mutex> guard(linesLock_);
            lines_.push_back(line);
        });
        std::string error;
        ASSERT_TRUE(mover_.Start((dir_ / "archive").string(), "unix:" + (dir_ / "data.sock").string(),
                                 "unix:" + (dir_ / "head.sock").string(), &error))
            << error;
    }
    void TearDown() override
    {
        // Stopped first, because its threads use the files in the directory and write to lines_,
        // and that member is destroyed before mover_ is.
        mover_.Stop();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Opens the data connection and the Restore Head session of the archive.
    void OpenArchive()
    {
        // The data connection comes first and must be accepted; the session that says what to send
        // on it follows. A failed assertion in a helper like this one returns from the helper
        // only, and the test goes on.
        ASSERT_EQ(data_.Open(mover_.DataAddress(), kArchiveId), 0);
        CYvError error;
        head_ = CWqNetwork::Connect(mover_.RestoreHeadAddress(), error);
        ASSERT_TRUE(head_) << error.AsString(1);
        FSROpenArchive open;
        open.archFileId = kArchiveId;
        Send(FSR_MSG_OPEN_ARCHIVE, &open, sizeof open);
    }
    void Send(unsigned long code, void* record = nullptr, size_t size = 0)
    {
        // Built even when there is no record, but passed on only when there is one, so a bare code
        // such as the close goes out without a body.
        wqsDatabuf body(record, size);
        bool pending = false;
        ASSERT_FALSE(head_->SendXDRMessage(code, record ? &body : nullptr, 0, -1, pending).IsError());
    }
    void Seek(const std::vector<const FsrIndexEntry*>& items)
    {
        std::vector<FsrSeekEntry> entries;
        for (const FsrIndexEntry* item : items)
            entries.push_back(FsrSeekEntryForItem(*item));
        // A named local, so that the array and what it refers to live until the send has returned.
        FsrSeekArrayRecord record(entries);
        Send(FSR_MSG_SEEK_TO_OFFSET, &record.array, sizeof record.array);
    }
    void SeekOffset(uint64_t offset)
    {
        // An entry with nothing but an offset lets a test seek to a place where the index has no
        // item.
        FsrIndexEntry item;
        item.offset = offset;
        Seek({&item});
    }
    void Probe(uint64_t token, uint64_t flags)
    {
        FSRProbeRstHead probe;
        probe.token = token;
        probe.flags = flags;
        Send(FSR_MSG_PROBE_RST_HEAD, &probe, sizeof probe);
    }
    // The buffers of an item exactly as the archive file holds them.
    std::vector<std::vector<unsigned char>> ItemBuffers(const FsrIndexEntry& item)
    {
        // Whole buffers come back, headers included, so comparing with them checks every byte that
        // was sent.
        std::vector<FsrBuffer> buffers;
        EXPECT_FALSE(reader_.ReadItem(item.offset, &buffers).IsError());
        std::vector<std::vector<unsigned char>> out;
        for (const FsrBuffer& b : buffers)
            out.push_back(b.bytes);
        return out;
    }
    // Word `index` of a read-error buffer (a failure when `buffer` is none).
    static uint64_t ReadErrorWord(const std::vector<unsigned char>& buffer, size_t index)
    {
        FsrBufferView view;
        // Starts as zeros, so after a reported failure the caller gets 0 and not an uninitialised
        // value. The index must be below FSR_READ_ERR_WORDS.
        uint64_t words[FSR_READ_ERR_WORDS] = {};
        if (ParsePipelineBuffer(buffer.data(), buffer.size(), &view).IsError() || view.header.type != PL_FS_READ_ERR ||
            DecodeReadErrPayload(view, words).IsError())
            ADD_FAILURE() << "not a read-error buffer";
        return words[index];
    }
    // Takes the first item whose path ends in the suffix, because the temporary directory's name
    // is not known beforehand. "/d" finds the directory but not "/d/big", whose end differs. With
    // no match it reports a failure and returns the first item, just to have a valid reference.
    const FsrIndexEntry& Item(const std::string& suffix)
    {
        for (const FsrIndexEntry& item : reader_.items())
            if (item.path.size() >= suffix.size() &&
                item.path.compare(item.path.size() - suffix.size(), suffix.size(), suffix) == 0)
                return item;
        ADD_FAILURE() << "no item " << suffix;
        return reader_.items().front();
    }
    // Copies under the lock, so the caller can compare at leisure while the mover's threads add
    // more.
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> guard(linesLock_);
        return lines_;
    }

    fs::path dir_;
    FsrArchiveFileReader reader_;
    FsrDataMover mover_;
    DataClient data_;
    std::unique_ptr<CWqNetwork> head_;
    std::mutex linesLock_;
    std::vector<std::string> lines_;
};

TEST_F(DataMoverTest, SeekOfOneItemStreamsItsBuffersAndCloseEndsTheConnection)
{
    OpenArchive();
    const FsrIndexEntry& big = Item("/d/big");
    Seek({&big});
    // Sent without waiting for the data: a close must not cut off an item sought before it.
    Send(FSR_MSG_CLOSE_ARCHIVE);

    std::vector<std::vector<unsigned char>> got = data_.UntilClose();
    std::vector<std::vector<unsigned char>> want = ItemBuffers(big);
    ASSERT_GE(want.size(), 5u);  // header, three data buffers, end of file
    // One more than the item has, for the close buffer that ends the stream.
    ASSERT_EQ(got.size(), want.size() + 1);
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(got[i], want[i]) << "buffer " << i;
    EXPECT_EQ(DataClient::TypeOf(got.back()), PL_FS_CLOSE_AFILE);
    EXPECT_TRUE(data_.ClosedByPeer());

    // The cursor marks how far into the received messages the waiting has got. Waiting for the
    // close here also ensures that all three lines are there before they are compared.
    size_t cursor = 0;
    EXPECT_TRUE(mover_.WaitForRestoreHead(FSR_MSG_CLOSE_ARCHIVE, milliseconds(5000), &cursor));
    EXPECT_EQ(Lines(), (std::vector<std::string>{"RH<< FSR_MSG_OPEN_ARCHIVE", "RH<< FSR_MSG_SEEK_TO_OFFSET",
                                                 "RH<< FSR_MSG_CLOSE_ARCHIVE"}));
    EXPECT_EQ(mover_.GetStats().itemsSent, 1u);
    // What was read of the archive file covers the item; what was sent is its buffers and the close.
    uint64_t sent = 0;
    for (const std::vector<unsigned char>& buffer : got)
        sent += buffer.size();
    // The sum of the buffers' own sizes: the four-byte length before each frame is not part of
    // this counter.
    EXPECT_EQ(mover_.GetStats().bytesSent, sent);
    EXPECT_GE(mover_.GetStats().bytesRead, big.end - big.offset);
}

TEST_F(DataMoverTest, ProbeIsEchoedAfterTheItemsSoughtBeforeIt)
{
    OpenArchive();
    const std::vector<FsrIndexEntry>& items = reader_.items();
    Seek({&items[0], &items[1]});
    Seek({&items[2]});
    // The probe goes between two seeks, so its echo has to come after the buffers of items 0 to 2
    // and before those of items 3 and 4.
    Probe(4096, 1);
    Seek({&items[3], &items[4]});
    Send(FSR_MSG_CLOSE_ARCHIVE);

    std::vector<std::vector<unsigned char>> expected;
    for (size_t i = 0; i < 3; ++i)
        for (auto& b : ItemBuffers(items[i]))
            expected.push_back(b);
    // The position in the received stream where the echo must stand, equal to the number of
    // buffers that come before it.
    size_t probeAt = expected.size();
    for (size_t i = 3; i < 5; ++i)
        for (auto& b : ItemBuffers(items[i]))
            expected.push_back(b);

    std::vector<std::vector<unsigned char>> got = data_.UntilClose();
    // The two extra buffers are the echo and the close.
    ASSERT_EQ(got.size(), expected.size() + 2);
    // i walks through what was received and j through what was expected. From the echo on j stays
    // one behind, and the last buffer, the close, is left for the check below.
    for (size_t i = 0, j = 0; i < got.size() - 1; ++i) {
        if (i == probeAt) {
            FsrBufferView view;
            ASSERT_FALSE(ParsePipelineBuffer(got[i].data(), got[i].size(), &view).IsError());
            FsrProbeReply reply;
            ASSERT_FALSE(DecodeProbeReplyPayload(view, &reply).IsError());
            EXPECT_EQ(reply.token, 4096u);
            EXPECT_EQ(reply.flags, 1u);
            continue;
        }
        EXPECT_EQ(got[i], expected[j++]) << "buffer " << i;
    }
    EXPECT_EQ(DataClient::TypeOf(got.back()), PL_FS_CLOSE_AFILE);
    EXPECT_EQ(mover_.GetStats().probesEchoed, 1u);

    // expect-rh passes over what came before the message it waits for.
    size_t cursor = 0;
    EXPECT_TRUE(mover_.WaitForRestoreHead(FSR_MSG_PROBE_RST_HEAD, milliseconds(5000), &cursor));
    // Open, two seeks and the probe make four messages, and the cursor now stands behind the
    // fourth.
    EXPECT_EQ(cursor, 4u);
    EXPECT_TRUE(mover_.WaitForRestoreHead(FSR_MSG_CLOSE_ARCHIVE, milliseconds(5000), &cursor));
    // Only messages after the cursor count, so the probe already passed is not found again. The
    // time-out is short because it has to run out.
    EXPECT_FALSE(mover_.WaitForRestoreHead(FSR_MSG_PROBE_RST_HEAD, milliseconds(100), &cursor));
}

// The buffers of several items go out in one send, but what was sought arrives in full
// without anything more being asked for: the reader waits for those items before it seeks on.
TEST_F(DataMoverTest, ItemsSoughtArriveWithoutFurtherRequests)
{
    OpenArchive();
    const std::vector<FsrIndexEntry>& items = reader_.items();
    // The rounds jump forward and back in the file, so each seek has to begin at its own offset
    // and not where the last one ended.
    const std::vector<std::vector<const FsrIndexEntry*>> rounds = {
        {&items[2]}, {&items[0], &items[1], &items[3]}, {&items[4]}};
    for (const std::vector<const FsrIndexEntry*>& round : rounds) {
        Seek(round);
        for (const FsrIndexEntry* item : round) {
            for (const std::vector<unsigned char>& want : ItemBuffers(*item)) {
                std::vector<unsigned char> got;
                // No close has been sent yet, so a buffer that the mover held back to fill a
                // larger send would show up here as a time-out after 5 s.
                ASSERT_TRUE(data_.Next(&got)) << item->path << ": a buffer did not come";
                EXPECT_EQ(got, want) << item->path;
            }
        }
    }
    Send(FSR_MSG_CLOSE_ARCHIVE);
    std::vector<std::vector<unsigned char>> rest = data_.UntilClose();
    // Only the close may be left; any other buffer would be one that nobody had sought.
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(DataClient::TypeOf(rest.back()), PL_FS_CLOSE_AFILE);
    EXPECT_EQ(mover_.GetStats().itemsSent, 5u);
}

// A data mover serving sought items reads and sends their buffers and nothing of the items
// between, in file order or not.
TEST_F(DataMoverTest, WhatIsReadAndSentIsTheItemsSought)
{
    struct Case {
        const char* what;
        std::vector<std::string> items;  // path suffixes
    };
    // In the second case items 2 and 3 lie between the two sought, so reading straight through
    // would raise the byte counts above what is expected.
    const Case cases[] = {
        {"one file of three data buffers", {"/d/big"}},
        {"items apart", {"/d", "/top"}},
        {"a directory and what lies in it", {"/d", "/d/big", "/d/small"}},
        {"against file order", {"/top", "/d/small", "/d"}},
    };
    for (const Case& c : cases) {
        std::vector<const FsrIndexEntry*> items;
        uint64_t sought = 0;
        for (const std::string& suffix : c.items) {
            items.push_back(&Item(suffix));
            // An item takes up the bytes from its offset up to its end, so the sum is what a mover
            // that reads nothing else would read.
            sought += items.back()->end - items.back()->offset;
        }
        // One mover serves all the cases and its counters run on, so each case is measured by the
        // difference.
        const FsrDataMover::Stats before = mover_.GetStats();
        OpenArchive();
        Seek(items);
        Send(FSR_MSG_CLOSE_ARCHIVE);
        std::vector<std::vector<unsigned char>> got = data_.UntilClose();
        // The counters are read only after the connection has closed, when the last buffer has
        // been sent.
        ASSERT_TRUE(data_.ClosedByPeer()) << c.what;
        std::vector<std::vector<unsigned char>> want;
        for (const FsrIndexEntry* item : items)
            for (std::vector<unsigned char>& buffer : ItemBuffers(*item))
                want.push_back(std::move(buffer));
        ASSERT_EQ(got.size(), want.size() + 1) << c.what;
        for (size_t i = 0; i < want.size(); ++i)
            EXPECT_EQ(got[i], want[i]) << c.what << ", buffer " << i;
        const FsrDataMover::Stats after = mover_.GetStats();
        EXPECT_EQ(after.bytesRead - before.bytesRead, sought) << c.what;
        // The close buffer is not in this counter, unlike bytesSent, so the two amounts can be
        // compared exactly.
        EXPECT_EQ(after.fileBytesSent - before.fileBytesSent, sought) << c.what;
    }
}

TEST_F(DataMoverTest, ReadAllStreamsTheWholeArchiveFile)
{
    OpenArchive();
    // No close message follows; the stream has to end on its own once the file has been read.
    Send(FSR_MSG_READ_ALL);
    std::vector<FsrBuffer> all;
    ASSERT_FALSE(reader_.ReadAll(&all).IsError());
    std::vector<std::vector<unsigned char>> got = data_.UntilClose();
    // There is no buffer to add here: what arrives is exactly what the reader finds in the file.
    ASSERT_EQ(got.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(got[i], all[i].bytes) << "buffer " << i;
    EXPECT_TRUE(data_.ClosedByPeer());
}

TEST_F(DataMoverTest, OffsetThatIsNoBufferGetsAReadError)
{
    OpenArchive();
    // One byte past the start of an item lies inside its first buffer, so no valid header is found
    // there. The second offset lies beyond the end of the file.
    uint64_t bad = Item("/d/small").offset + 1;
    SeekOffset(bad);
    SeekOffset(reader_.size() + 4096);
    Send(FSR_MSG_CLOSE_ARCHIVE);
    std::vector<std::vector<unsigned char>> got = data_.UntilClose();
    // Two read errors and the close: a bad offset does not end the session.
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 2; ++i) {
        FsrBufferView view;
        ASSERT_FALSE(ParsePipelineBuffer(got[i].data(), got[i].size(), &view).IsError());
        ASSERT_EQ(view.header.type, PL_FS_READ_ERR);
        uint64_t words[FSR_READ_ERR_WORDS];
        ASSERT_FALSE(DecodeReadErrPayload(view, words).IsError());
        // Word 6 carries the archive id and word 7 the offset that could not be read.
        EXPECT_EQ(words[6], kArchiveId);
        EXPECT_EQ(words[7], i == 0 ? bad : reader_.size() + 4096);
    }
    EXPECT_EQ(DataClient::TypeOf(got[2]), PL_FS_CLOSE_AFILE);
}

// A buffer whose payload does not match its checksum is not sent: the item ends in a read error
// at that buffer, and the next item sought still comes.
TEST_F(DataMoverTest, DamagedBufferInsideAnItemEndsItWithAReadError)
{
    const FsrIndexEntry& big = Item("/d/big");
    const FsrIndexEntry& small = Item("/d/small");
    std::vector<FsrBuffer> buffers;
    // Read before the file is changed, so these are the undamaged bytes to compare with.
    ASSERT_FALSE(reader_.ReadItem(big.offset, &buffers).IsError());
    ASSERT_GE(buffers.size(), 4u);  // header, data, data, ...
    ASSERT_EQ(buffers[2].type(), PL_DATA);
    // Buffer 2 is the second of the item's data buffers, so two good ones come before the damage.
    const uint64_t bad = buffers[2].offset;
    {
        std::fstream file(dir_ / "archive" / "7.afile", std::ios::in | std::ios::out | std::ios::binary);
        // Behind the header and well into the payload, so the header still parses and only the
        // checksum can reveal the change.
        file.seekg(static_cast<std::streamoff>(bad + FSR_PIPELINE_HEADER_SIZE + 1000));
        char byte = 0;
        file.read(&byte, 1);
        // Flipping one bit changes the byte whatever it was, whereas a fixed value might happen to
        // equal it.
        byte ^= 0x20;
        // The read moved the position on by one, and a file stream needs a seek between reading
        // and writing anyway.
        file.seekp(static_cast<std::streamoff>(bad + FSR_PIPELINE_HEADER_SIZE + 1000));
        file.write(&byte, 1);
        ASSERT_TRUE(file.good());
    }
    OpenArchive();
    Seek({&big, &small});
    Send(FSR_MSG_CLOSE_ARCHIVE);
    std::vector<std::vector<unsigned char>> got = data_.UntilClose();
    std::vector<std::vector<unsigned char>> smallBuffers = ItemBuffers(small);
    // Two good buffers, one read error, all of the small item, and the close.
    ASSERT_EQ(got.size(), 2 + 1 + smallBuffers.size() + 1);
    EXPECT_EQ(got[0], buffers[0].bytes);
    EXPECT_EQ(got[1], buffers[1].bytes);
    FsrBufferView view;
    ASSERT_FALSE(ParsePipelineBuffer(got[2].data(), got[2].size(), &view).IsError());
    ASSERT_EQ(view.header.type, PL_FS_READ_ERR);
    uint64_t words[FSR_READ_ERR_WORDS];
    ASSERT_FALSE(DecodeReadErrPayload(view, words).IsError());
    // The error names the offset of the damaged buffer and not that of the item it belongs to.
    EXPECT_EQ(words[7], bad);
    for (size_t i = 0; i < smallBuffers.size(); ++i)
        EXPECT_EQ(got[3 + i], smallBuffers[i]) << "buffer " << i;
    EXPECT_EQ(DataClient::TypeOf(got.back()), PL_FS_CLOSE_AFILE);
    EXPECT_EQ(mover_.GetStats().readErrors, 1u);
}

// Reading the whole file, a damaged buffer ends its item in a read error and the stream goes on
// at the next item of the index.
TEST_F(DataMoverTest, ReadAllGoesOnAfterADamagedItemAtTheNextItemOfTheIndex)
{
    const FsrIndexEntry& big = Item("/d/big");
    std::vector<FsrBuffer> all;
    ASSERT_FALSE(reader_.ReadAll(&all).IsError());
    size_t damaged = 0;
    // Finds the first data buffer after the start of the big item. Its payload is all 'x', so the
    // value put into it below is certain to change it.
    while (damaged < all.size() && !(all[damaged].offset > big.offset && all[damaged].type() == PL_DATA))
        ++damaged;
    ASSERT_LT(damaged, all.size());
    const uint64_t bad = all[damaged].offset;
    {
        std::fstream file(dir_ / "archive" / "7.afile", std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(bad + FSR_PIPELINE_HEADER_SIZE + 10));
        file.put('\x01');
        ASSERT_TRUE(file.good());
    }
    // The first buffer at or after the item's end. Those between the damaged one and this one are
    // dropped, even though they are intact.
    size_t resume = damaged;
    while (resume < all.size() && all[resume].offset < big.end)
        ++resume;
    OpenArchive();
    Send(FSR_MSG_READ_ALL);
    std::vector<std::vector<unsigned char>> got = data_.UntilClose();
    // The buffers before the damage, one read error in place of the rest of the item, and then all
    // from the next item on.
    ASSERT_EQ(got.size(), damaged + 1 + (all.size() - resume));
    for (size_t i = 0; i < damaged; ++i)
        EXPECT_EQ(got[i], all[i].bytes) << "buffer " << i;
    EXPECT_EQ(ReadErrorWord(got[damaged], 7), bad);
    // The buffer at resume must arrive directly after the read error, at position damaged + 1.
    for (size_t i = resume; i < all.size(); ++i)
        EXPECT_EQ(got[damaged + 1 + i - resume], all[i].bytes) << "buffer " << i;
    EXPECT_TRUE(data_.ClosedByPeer());
}

TEST_F(DataMoverTest, StopEndsTheStreamWithACloseBuffer)
{
    OpenArchive();
    // Nothing was sought, so the close is the only buffer that can come.
    Send(FSR_MSG_STOP);
    std::vector<std::vector<unsigned char>> got = data_.UntilClose();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(DataClient::TypeOf(got[0]), PL_FS_CLOSE_AFILE);
    EXPECT_TRUE(data_.ClosedByPeer());
}

TEST_F(DataMoverTest, RestoreEndEndsAStreamThatWasNeverClosed)
{
    OpenArchive();
    // The end of the restore has to do the work of the close message, which is not sent here.
    Send(FSR_MSG_RESTORE_END);
    std::vector<std::vector<unsigned char>> got = data_.UntilClose();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(DataClient::TypeOf(got[0]), PL_FS_CLOSE_AFILE);
    EXPECT_TRUE(data_.ClosedByPeer());
}

// Stop wakes the threads that wait for connections and messages: it must not wait out their
// time-outs (a second each), which every restore with fsr-peer would pay at its end.
TEST_F(DataMoverTest, StopReturnsWithoutWaitingOutTheAcceptTimeOut)
{
    OpenArchive();
    size_t cursor = 0;
    // Makes sure the session is being served before the stop, so that there are waiting threads to
    // wake.
    ASSERT_TRUE(mover_.WaitForRestoreHead(FSR_MSG_OPEN_ARCHIVE, milliseconds(5000), &cursor));
    auto started = std::chrono::steady_clock::now();
    mover_.Stop();
    auto took = std::chrono::steady_clock::now() - started;
    // Half of the one-second time-out, so a stop that waited out even one of them would fail.
    EXPECT_LT(took, milliseconds(500));
    EXPECT_TRUE(data_.ClosedByPeer());
}

// Connections are served by the thread that accepted them: the listening goes on on another, so a
// second open and a second Restore Head session are answered while the first ones are served.
TEST_F(DataMoverTest, ConnectionsAreAnsweredWhileEarlierOnesAreServed)
{
    OpenArchive();
    size_t cursor = 0;
    // Proves that the first session has a thread busy with it before further connections are made.
    ASSERT_TRUE(mover_.WaitForRestoreHead(FSR_MSG_OPEN_ARCHIVE, milliseconds(5000), &cursor));
    DataClient second;
    EXPECT_EQ(second.Open(mover_.DataAddress(), kArchiveId), 0);
    DataClient third;
    EXPECT_EQ(third.Open(mover_.DataAddress(), 99), 2);
    // The first connection and the second are counted as opens; the third asked for an archive
    // that does not exist and is counted only as refused.
    EXPECT_EQ(mover_.GetStats().opens, 2u);
    EXPECT_EQ(mover_.GetStats().refusedOpens, 1u);
    CYvError error;
    std::unique_ptr<CWqNetwork> session = CWqNetwork::Connect(mover_.RestoreHeadAddress(), error);
    ASSERT_TRUE(session) << error.AsString(1);
    FSROpenArchive open;
    open.archFileId = kArchiveId;
    wqsDatabuf body(&open, sizeof open);
    bool pending = false;
    ASSERT_FALSE(session->SendXDRMessage(FSR_MSG_OPEN_ARCHIVE, &body, 0, -1, pending).IsError());
    // The cursor already stands behind the first open message, so only the one from the second
    // session can satisfy this wait.
    EXPECT_TRUE(mover_.WaitForRestoreHead(FSR_MSG_OPEN_ARCHIVE, milliseconds(5000), &cursor));
}

TEST_F(DataMoverTest, UnknownArchiveIdIsRefused)
{
    DataClient other;
    EXPECT_EQ(other.Open(mover_.DataAddress(), 99), 2);
    // After the refusal the mover closes the connection itself, and sends nothing more on it.
    EXPECT_TRUE(other.ClosedByPeer());
    EXPECT_EQ(mover_.GetStats().refusedOpens, 1u);
    EXPECT_EQ(mover_.GetStats().opens, 0u);
}

}  // namespace
