// The connection over real sockets: every body kind, time-outs, hostile peers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <thread>

#include "log_capture.h"
#include "platform/log.h"
#include "platform/network.h"
#include "restore/controller/messages.h"

namespace wiretest {  // test_wire.cpp
// Repeated from the file named above, so both definitions must stay identical, members included;
// the one-definition rule breaks if only one is edited. Blocks and texts are held in the members,
// so keep a builder alive as long as a record it built is in use.
class RecordBuilder {
public:
    void* build(const WireRecord& r, unsigned seed, size_t capacity = 512);
    void fill(const WireRecord& r, void* rec, unsigned seed);
    static uint32_t countFor(const WireRecord& r, uint32_t offset, unsigned seed);

private:
    std::deque<std::unique_ptr<uint64_t[]>> blocks_;
    std::deque<std::string> texts_;  // deque: the texts never move
};
std::string compareRecords(const WireRecord& r, const void* a, const void* b);
size_t extentOf(const WireRecord& r, const void* rec);
}  // namespace wiretest

namespace {

using wiretest::RecordBuilder;

// The frame the connection would send, for a peer that writes it piece by piece.
std::vector<char> frameOf(unsigned long code, const void* record, size_t length)
{
    // Layout is a four-byte length, a four-byte code, then the body. The length is filled in last,
    // because it is known only once the body has been appended.
    std::vector<char> f(8);
    uint32_t c = htonl(uint32_t(code));
    std::memcpy(f.data() + 4, &c, 4);
    // A null record leaves the bare 8-byte head, which rawFrame uses as its starting point.
    if (record) {
        EXPECT_FALSE(WireEncodeBody(code, record, length, f).IsError());
    }
    // The length field does not count itself: a frame without a body is 8 bytes long and announces
    // 4.
    uint32_t n = htonl(uint32_t(f.size() - 4));
    std::memcpy(f.data(), &n, 4);
    return f;
}

// Loops because send may take only part of the bytes. A failed ASSERT leaves just this helper; the
// calling test carries on.
void writeAll(int fd, const std::vector<char>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; a SIGPIPE would end
        // the whole test process.
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        // Also keeps -1 out of the sum below, where the cast to size_t would wrap the position.
        ASSERT_GT(n, 0);
        done += size_t(n);
    }
}

// Gives each test a connected pair over the transport named by the parameter, client_ and server_,
// with log output captured in log_. Tests normally send on client_ and receive through receive()
// on server_.
class NetworkTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        savedLog_ = g_ptrLogWriter;
        log_ = std::make_shared<fsrtest::CapturingLog>();
        g_ptrLogWriter = log_;
        // mkdtemp writes the final name into this array, so it cannot be a string literal.
        char tmpl[] = "/tmp/fsr-net-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Port 0 lets the kernel pick a free port, which is why the client connects to the
        // listener's GetAddress() and not to this string.
        std::string address = std::string(GetParam()) == "unix" ? "unix:" + dir_ + "/peer.sock" : "127.0.0.1:0";
        CYvError err;
        listener_ = CWqListener::Listen(address, err);
        ASSERT_TRUE(listener_) << err.AsString(1);
        // Connecting before Accept works in one thread because the kernel completes the connection
        // in the listener's queue.
        client_ = CWqNetwork::Connect(listener_->GetAddress(), err);
        ASSERT_TRUE(client_) << err.AsString(1);
        bool timedOut = false;
        server_ = listener_->Accept(5, err, timedOut);
        ASSERT_TRUE(server_) << err.AsString(1);
    }
    // Also called in the middle of a test by the hostile-peer loop, so it must leave the fixture
    // ready for another SetUp.
    void TearDown() override
    {
        // The sockets go before the directory, since the unix socket lies in it. The log writer is
        // put back last, so anything logged while closing still lands in the capture.
        server_.reset();
        client_.reset();
        listener_.reset();
        std::filesystem::remove_all(dir_);
        g_ptrLogWriter = savedLog_;
    }

    // Receives on the server side into a fresh 256-byte buffer.
    CYvError receive(unsigned long& code, int timeout, bool& timedOut, unsigned int size = sizeof(buffer_))
    {
        // Clears the whole array even when a smaller size is passed on, so a test can look for
        // bytes written behind the announced end.
        std::memset(buffer_, 0, sizeof buffer_);
        // The buffer is attached again before each receive. The size may be less than the array
        // but must never exceed its 256 bytes.
        rbuf_.setExternalBuffer(buffer_, size);
        return server_->ReceiveXDRMessage(code, &rbuf_, nullptr, 0, timeout, timedOut);
    }

    std::shared_ptr<CLogWriterInterface> savedLog_;
    std::shared_ptr<fsrtest::CapturingLog> log_;
    std::string dir_;
    std::unique_ptr<CWqListener> listener_;
    std::unique_ptr<CWqNetwork> client_;
    std::unique_ptr<CWqNetwork> server_;
    // Tests read received records in place through casts, so the buffer needs an alignment fit for
    // them.
    alignas(16) char buffer_[256];
    wqsDatabuf_v2 rbuf_;
};

// Walks the message table itself, so a kind added there is covered without a change here. Two
// seeds give each record two different fillings.
TEST_P(NetworkTest, EveryMessageKindRoundTrips)
{
    for (const WireMessage& m : WireMessages()) {
        for (unsigned seed : {1u, 2u}) {
            // One builder per round; it has to outlive the comparison below, which still reads the
            // record that was sent.
            RecordBuilder builder;
            // The zero byte inside and the 'x' behind it show a raw body being cut short if it is
            // handled as a C string.
            char raw[5] = {'r', 'a', 'w', '\0', 'x'};
            wqsDatabuf body;
            if (m.body == WireBody::Record) {
                void* rec = builder.build(*m.record, seed);
                body = wqsDatabuf(rec, wiretest::extentOf(*m.record, rec));
            } else if (m.body == WireBody::Raw) {
                body = wqsDatabuf(raw, sizeof raw);
            }
            // Here and below, the out flags start at the opposite of the expected value, so a call
            // that forgets to set them fails the test.
            bool flag = true;
            CYvError err = client_->SendXDRMessage(m.code, body.data ? &body : nullptr, 0, -1, flag);
            ASSERT_FALSE(err.IsError()) << m.name << ": " << err.AsString(1);
            EXPECT_FALSE(flag);

            unsigned long code = 0;
            bool timedOut = true;
            err = receive(code, 5, timedOut);
            ASSERT_FALSE(err.IsError()) << m.name << ": " << err.AsString(1);
            EXPECT_FALSE(timedOut);
            EXPECT_EQ(code, m.code);
            // The record must be decoded into the caller's own buffer, not into a replacement, and
            // its valid length is that of the record in memory, not of the frame.
            EXPECT_EQ(rbuf_.getDataBuffer(), buffer_);
            EXPECT_EQ(rbuf_.getValidLen(), body.len) << m.name;
            if (m.body == WireBody::Record) {
                EXPECT_EQ(wiretest::compareRecords(*m.record, body.data, buffer_), "") << m.name;
            } else if (m.body == WireBody::Raw) {
                EXPECT_EQ(std::memcmp(buffer_, raw, sizeof raw), 0) << m.name;
            }
            // Comes after the comparison, which still reads the received record; freeing resets
            // the valid length to 0.
            server_->FreeReceivedMessage(code, &rbuf_);
            EXPECT_EQ(rbuf_.getValidLen(), 0u);
        }
    }
}

// Shows that the texts of a received record belong to the buffer object holding it, so a second
// receive into the reused original leaves the queued one intact.
TEST_P(NetworkTest, QueuedCopyOwnsTheDecodedTexts)
{
    // The receive loop copies the buffer object into a queue entry and reuses the original.
    FSRSrcPath src;
    char path[] = "/home/user/file";
    src.path = path;
    wqsDatabuf body(&src, sizeof src);
    bool flag;
    ASSERT_FALSE(client_->SendXDRMessage(FSR_MSG_SRC_PATH, &body, 0, -1, flag).IsError());
    // Both messages are sent before the first is read; they are small enough to wait in the socket
    // buffers.
    ASSERT_FALSE(client_->SendXDRMessage(FSR_MSG_SRC_PATH, &body, 0, -1, flag).IsError());

    alignas(16) char first[128] = {};
    wqsDatabuf_v2 recv;
    recv.setExternalBuffer(first, sizeof first);
    unsigned long code;
    bool timedOut;
    ASSERT_FALSE(server_->ReceiveXDRMessage(code, &recv, nullptr, 0, 5, timedOut).IsError());
    wqsDatabuf_v2 queued;
    // A plain byte copy, running neither copy constructor nor assignment. From here on queued
    // stands for the first message, and recv must not be freed for it.
    std::memcpy(static_cast<void*>(&queued), &recv, sizeof recv);

    alignas(16) char second[128] = {};
    // Moves recv to other storage while queued keeps pointing at first, so first must stay alive
    // until queued has been freed.
    recv.setExternalBuffer(second, sizeof second);
    ASSERT_FALSE(server_->ReceiveXDRMessage(code, &recv, nullptr, 0, 5, timedOut).IsError());
    // Checked only after the second receive, which is when a text shared between the two objects
    // would have been released or overwritten.
    EXPECT_STREQ(reinterpret_cast<FSRSrcPath*>(queued.getDataBuffer())->path, "/home/user/file");
    EXPECT_STREQ(reinterpret_cast<FSRSrcPath*>(second)->path, "/home/user/file");
    // Two messages, two frees: one through the copy, one through the reused original.
    server_->FreeReceivedMessage(code, &queued);
    server_->FreeReceivedMessage(code, &recv);
}

TEST_P(NetworkTest, TimeOutKeepsAPartFrameUntilTheRestArrives)
{
    unsigned long code = 1;
    bool timedOut = false;
    // With nothing sent, a time-out is reported as an error and through the flag; the flag is what
    // sets it apart from a broken connection.
    CYvError err = receive(code, 1, timedOut);
    EXPECT_TRUE(err.IsError());
    EXPECT_TRUE(timedOut);

    FSRMetaDataFolder meta;
    meta.request0 = 41;
    char folder[] = "/opt/meta";
    meta.folder = folder;
    std::vector<char> frame = frameOf(FSR_GET_META_DATA_FOLDER, &meta, sizeof meta);
    // Ten bytes are the 8-byte head and two bytes of the body, so the receiver already knows the
    // length when its time runs out.
    writeAll(client_->GetFd(), std::vector<char>(frame.begin(), frame.begin() + 10));
    err = receive(code, 1, timedOut);
    EXPECT_TRUE(err.IsError());
    EXPECT_TRUE(timedOut) << "half a frame is not a message yet";

    // The remainder comes while the next receive is waiting. Had the first ten bytes been dropped,
    // body bytes would now be read as a length and a code.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        writeAll(client_->GetFd(), std::vector<char>(frame.begin() + 10, frame.end()));
    });
    err = receive(code, 5, timedOut);
    // Join before the ASSERT: a failing ASSERT returns at once, and destroying a joinable thread
    // terminates the process.
    late.join();
    ASSERT_FALSE(err.IsError()) << err.AsString(1);
    EXPECT_EQ(code, FSR_GET_META_DATA_FOLDER);
    auto* got = reinterpret_cast<FSRMetaDataFolder*>(buffer_);
    EXPECT_EQ(got->request0, 41u);
    EXPECT_STREQ(got->folder, "/opt/meta");
    server_->FreeReceivedMessage(code, &rbuf_);

    // A time-out of 0 still takes a message that is already there.
    bool flag;
    ASSERT_FALSE(client_->SendXDRMessage(FSR_MSG_KEEPALIVE, nullptr, 0, -1, flag).IsError());
    pollfd arrived{server_->GetFd(), POLLIN, 0};
    // Waits until the bytes have really arrived; otherwise the receive with time-out 0 would race
    // with their delivery.
    ASSERT_EQ(poll(&arrived, 1, 20000), 1) << "the message did not arrive";
    ASSERT_FALSE(receive(code, 0, timedOut).IsError());
    EXPECT_EQ(code, FSR_MSG_KEEPALIVE);
    // The socket is empty again, so a time-out of 0 returns as timed out.
    EXPECT_TRUE(receive(code, 0, timedOut).IsError());
    EXPECT_TRUE(timedOut);
}

// One row of the table below: what the peer writes, whether it then hangs up, and what the
// receiving side must report.
struct HostilePeer {
    const char* name;
    std::vector<char> bytes;
    bool closeAfter;
    unsigned int bufferSize;
    const char* logged;     // part of the error line written
    // True where only the body is bad: the announced length was right, so the stream is still in
    // step at the next frame. False where the framing itself failed or the peer closed.
    bool connectionUsable;  // a good message still arrives after it
};

std::vector<char> cat(std::vector<char> a, const std::vector<char>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Wraps a body in a correct head without using the encoder, so only the body is malformed. Three
// words give 12 bytes, a 20-byte frame and a length of 16.
std::vector<char> rawFrame(unsigned long code, const std::vector<char>& body)
{
    std::vector<char> f = frameOf(code, nullptr, 0);
    f = cat(f, body);
    uint32_t n = htonl(uint32_t(f.size() - 4));
    std::memcpy(f.data(), &n, 4);
    return f;
}

// Each word is stored in network byte order, as the frame's length and code are.
std::vector<char> be32s(std::initializer_list<uint32_t> words)
{
    std::vector<char> out;
    for (uint32_t w : words) {
        uint32_t b = htonl(w);
        out.insert(out.end(), reinterpret_cast<char*>(&b), reinterpret_cast<char*>(&b) + 4);
    }
    return out;
}

TEST_P(NetworkTest, HostilePeersGiveAClearErrorAndNoCrash)
{
    // The first row is refused on its length alone; the second announces 2 bytes, less than the
    // four-byte code. The third announces 100 and delivers 14 before closing. The rows made with
    // rawFrame have a correct frame length, so their errors must come from decoding the body.
    const std::vector<HostilePeer> cases = {
        {"frame above the limit", be32s({0x7FFFFFFF}), false, 256, "outside", false},
        {"frame too short for a code", be32s({2, 0}), false, 256, "outside", false},
        {"peer closes mid-frame", cat(be32s({100, 0x1800000d}), std::vector<char>(10, 'a')), true, 256,
         "middle of a frame", false},
        {"peer closes between frames", {}, true, 256, "closed the connection", false},
        {"text without end", rawFrame(FSR_MSG_SRC_PATH, be32s({0, 1, 0, 2, 1, 4000, 0x41414141})), false, 256,
         "runs past the end", true},
        {"huge array count", rawFrame(FSR_MSG_SEEK_TO_OFFSET_10, be32s({0xFFFFFFF0})), false, 256, "above the limit",
         true},
        {"oversized body", rawFrame(FSR_MSG_STOP, be32s({1, 2, 3})), false, 256, "has none", true},
        {"trailing data larger than the receive buffer",
         [] {
             // The record is the head with 64 trailing bytes, and trailingLen has to agree with
             // that. The row then offers only 128 bytes to receive into.
             alignas(16) char rec[FSR_OPEN_CHUNK_HEAD_SIZE + 64] = {};
             reinterpret_cast<FSROpenChunk*>(rec)->trailingLen = 64;
             return frameOf(FSR_MSG_OPEN_CHUNK, rec, sizeof rec);
         }(),
         false, 128, "does not fit", true},
    };
    for (const HostilePeer& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each row a new connection and an empty log, so neither a broken stream nor an
        // earlier error line can decide its result. The framework's own SetUp and TearDown still
        // pair up around the loop.
        TearDown();
        SetUp();
        writeAll(client_->GetFd(), c.bytes);
        if (c.closeAfter)
            client_.reset();
        unsigned long code;
        bool timedOut = true;
        CYvError err = receive(code, 5, timedOut, c.bufferSize);
        EXPECT_TRUE(err.IsError());
        EXPECT_FALSE(timedOut);
        EXPECT_TRUE(log_->hasError(c.logged)) << err.AsString(1);
        EXPECT_EQ(rbuf_.getValidLen(), 0u);
        // Freeing is done after failed receives as well, here with a valid length of 0.
        server_->FreeReceivedMessage(code, &rbuf_);
        if (c.connectionUsable) {
            bool flag;
            ASSERT_FALSE(client_->SendXDRMessage(FSR_MSG_KEEPALIVE, nullptr, 0, -1, flag).IsError());
            ASSERT_FALSE(receive(code, 5, timedOut).IsError());
            EXPECT_EQ(code, FSR_MSG_KEEPALIVE);
        } else {
            // Once the framing is lost the connection stays broken: a further receive fails too
            // and must not look like a time-out, which a caller might simply retry.
            EXPECT_TRUE(server_->IsBroken());
            EXPECT_TRUE(receive(code, 1, timedOut).IsError());
            EXPECT_FALSE(timedOut) << "a broken connection is not a time-out";
        }
    }
}

TEST_P(NetworkTest, RecordBiggerThanTheBufferArrivesWithoutItsBody)
{
    // The receive loop's buffer is smaller than the initial data: a second one must reach the
    // dispatcher as a message, not overrun the buffer or end the job.
    FSRInitData init;
    init.jobId = 7;
    char name[] = "client";
    init.srcMachineName = name;
    wqsDatabuf body(&init, sizeof init);
    bool flag;
    // Sent twice: the first copy meets a buffer that is too small, the second shows that the
    // stream is still in step afterwards.
    ASSERT_FALSE(client_->SendXDRMessage(FSR_MSG_INIT_DATA, &body, 0, -1, flag).IsError());
    ASSERT_FALSE(client_->SendXDRMessage(FSR_MSG_INIT_DATA, &body, 0, -1, flag).IsError());

    unsigned long code = 0;
    bool timedOut = true;
    // Needs FSRInitData to be larger than 128 bytes, while the later receive needs it to fit the
    // 256 of buffer_. The call succeeds, and a valid length of 0 tells the caller that the body
    // was left out.
    ASSERT_FALSE(receive(code, 5, timedOut, 128).IsError());
    EXPECT_EQ(code, FSR_MSG_INIT_DATA);
    EXPECT_EQ(rbuf_.getValidLen(), 0u);
    // receive() zeroed all 256 bytes, so anything nonzero from 128 onwards would be an overrun.
    EXPECT_TRUE(std::all_of(buffer_ + 128, buffer_ + sizeof buffer_, [](char c) { return c == 0; }));
    EXPECT_TRUE(log_->hasError("does not fit the receive buffer of 128 bytes"));
    server_->FreeReceivedMessage(code, &rbuf_);

    ASSERT_FALSE(receive(code, 5, timedOut, sizeof(FSRInitData)).IsError());
    EXPECT_EQ(reinterpret_cast<FSRInitData*>(buffer_)->jobId, 7u);
    EXPECT_STREQ(reinterpret_cast<FSRInitData*>(buffer_)->srcMachineName, "client");
    server_->FreeReceivedMessage(code, &rbuf_);
}

// Four threads run one sender and one receiver on each end at the same time, so sending and
// receiving on one connection must not disturb each other.
TEST_P(NetworkTest, OneReaderAndOneWriterAtOnceOnBothEnds)
{
    constexpr int kCount = 300;
    auto pump = [](CWqNetwork* out, int base) {
        for (int i = 0; i < kCount; ++i) {
            FSRProbeRstHead probe;
            // Tokens run from 0 to 299 one way and from 1000000 to 1000299 the other, so a lost,
            // reordered or misdirected message shows up as a wrong number.
            probe.token = uint64_t(base + i);
            probe.flags = 1;
            wqsDatabuf body(&probe, sizeof probe);
            bool flag;
            ASSERT_FALSE(out->SendXDRMessage(FSR_MSG_PROBE_RST_HEAD, &body, 0, -1, flag).IsError());
        }
    };
    auto drain = [](CWqNetwork* in, int base) {
        alignas(16) char buf[128];
        wqsDatabuf_v2 rb;
        for (int i = 0; i < kCount; ++i) {
            rb.setExternalBuffer(buf, sizeof buf);
            unsigned long code;
            bool timedOut;
            // If the sender gives up, its failed ASSERT leaves only its own thread; this time-out
            // then ends the reader too, and the joins return.
            ASSERT_FALSE(in->ReceiveXDRMessage(code, &rb, nullptr, 0, 10, timedOut).IsError());
            ASSERT_EQ(reinterpret_cast<FSRProbeRstHead*>(buf)->token, uint64_t(base + i));
        }
    };
    std::thread a(pump, client_.get(), 0), b(pump, server_.get(), 1000000);
    std::thread c(drain, server_.get(), 0), d(drain, client_.get(), 1000000);
    a.join();
    b.join();
    c.join();
    d.join();
}

TEST_P(NetworkTest, CloseWakesABlockedReceive)
{
    // The delay lets the receive below block first. It waits without limit, so only Close can end
    // it, and that must count as an error and not as a time-out.
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        server_->Close();
    });
    unsigned long code;
    bool timedOut = true;
    EXPECT_TRUE(receive(code, -1, timedOut).IsError());
    EXPECT_FALSE(timedOut);
    closer.join();
}

// The receive loop is woken this way when its job ends, instead of waiting out its time-out.
TEST_P(NetworkTest, WakeEndsAWaitingReceiveAsATimeOut)
{
    // A receive waiting for ever returns soon after the wake, as a time-out, connection usable.
    auto started = std::chrono::steady_clock::now();
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        server_->WakeReceive();
    });
    // Starts nonzero so that the check for 0 below proves the woken receive reset it.
    unsigned long code = 1;
    bool timedOut = false;
    EXPECT_TRUE(receive(code, -1, timedOut).IsError());
    waker.join();
    EXPECT_TRUE(timedOut);
    EXPECT_EQ(code, 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_FALSE(server_->IsBroken());

    // A wake before the receive is kept for it; several count once: the next receive waits.
    server_->WakeReceive();
    // The second wake merges with the first. The next receive therefore ends early despite its
    // limit of 30 seconds, and the one after it must wait its full second.
    server_->WakeReceive();
    started = std::chrono::steady_clock::now();
    EXPECT_TRUE(receive(code, 30, timedOut).IsError());
    EXPECT_TRUE(timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    started = std::chrono::steady_clock::now();
    EXPECT_TRUE(receive(code, 1, timedOut).IsError());
    EXPECT_TRUE(timedOut);
    // A little under the full second, to allow for coarse timers.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));

    // Half a frame survives a wake; a message already there comes before a pending wake.
    FSRMetaDataFolder meta;
    meta.request0 = 7;
    char folder[] = "/opt/meta";
    meta.folder = folder;
    std::vector<char> frame = frameOf(FSR_GET_META_DATA_FOLDER, &meta, sizeof meta);
    // Again the head and two body bytes; the wake that follows must not make the receiver forget
    // them.
    writeAll(client_->GetFd(), std::vector<char>(frame.begin(), frame.begin() + 10));
    server_->WakeReceive();
    EXPECT_TRUE(receive(code, 30, timedOut).IsError());
    EXPECT_TRUE(timedOut);
    writeAll(client_->GetFd(), std::vector<char>(frame.begin() + 10, frame.end()));
    // Now a complete message and a wake are both pending: the receive must return the message and
    // leave the wake for the next call.
    server_->WakeReceive();
    ASSERT_FALSE(receive(code, 30, timedOut).IsError());
    EXPECT_EQ(code, FSR_GET_META_DATA_FOLDER);
    EXPECT_STREQ(reinterpret_cast<FSRMetaDataFolder*>(buffer_)->folder, "/opt/meta");
    server_->FreeReceivedMessage(code, &rbuf_);
    EXPECT_TRUE(receive(code, 30, timedOut).IsError());
    EXPECT_TRUE(timedOut) << "the wake left pending behind the message";
}

// Runs each NetworkTest once per transport; the parameter becomes the end of the test name, so it
// may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Transports, NetworkTest, ::testing::Values("tcp", "unix"),
                         [](const auto& info) { return std::string(info.param); });

TEST(NetworkAddress, BadAddressesAndRefusedConnectionsAreErrors)
{
    CYvError err;
    EXPECT_EQ(CWqNetwork::Connect("no-port", err), nullptr);
    EXPECT_TRUE(err.IsError());
    EXPECT_EQ(CWqNetwork::Connect("unix:", err), nullptr);
    EXPECT_EQ(CWqNetwork::Connect("unix:/nonexistent/dir/sock", err), nullptr);

    auto listener = CWqListener::Listen("127.0.0.1:0", err);
    ASSERT_TRUE(listener);
    // The address is read before the listener goes away; its port was in use a moment ago and now
    // has nobody listening.
    std::string address = listener->GetAddress();
    listener.reset();
    EXPECT_EQ(CWqNetwork::Connect(address, err, 2), nullptr);
    EXPECT_TRUE(err.IsError());
}

TEST(NetworkAddress, UnixListenerReplacesOnlyAStaleSocket)
{
    char tmpl[] = "/tmp/fsr-net-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    CYvError err;
    {
        auto first = CWqListener::Listen("unix:" + dir + "/s", err);
        ASSERT_TRUE(first);
        // A second listener on the same path takes it over (the first one's file was stale).
        auto second = CWqListener::Listen("unix:" + dir + "/s", err);
        ASSERT_TRUE(second) << err.AsString(1);
        bool timedOut = false;
        // A limit of 0 makes Accept return without a connection, marked as a time-out.
        EXPECT_EQ(second->Accept(0, err, timedOut), nullptr);
        EXPECT_TRUE(timedOut);
    }
    {
        // Close from another thread wakes an Accept that waits for ever.
        auto listener = CWqListener::Listen("unix:" + dir + "/w", err);
        ASSERT_TRUE(listener);
        std::thread closer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            listener->Close();
        });
        // Starts true, so the check below shows that a closed listener is reported differently
        // from a time-out.
        bool timedOut = true;
        CYvError acceptErr;
        EXPECT_EQ(listener->Accept(-1, acceptErr, timedOut), nullptr);
        EXPECT_FALSE(timedOut);
        closer.join();
    }
    FILE* f = fopen((dir + "/plain").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(CWqListener::Listen("unix:" + dir + "/plain", err), nullptr);
    struct stat st;
    // Listen may clear away a socket file, but at a path holding any other file it must fail and
    // leave that file in place.
    EXPECT_EQ(stat((dir + "/plain").c_str(), &st), 0) << "a plain file is never removed";
    std::filesystem::remove_all(dir);
}

}  // namespace
