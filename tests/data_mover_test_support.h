// The data mover and Restore Head of the tests, on Unix sockets in the test's folder, speaking
// docs/archive-protocol.md. It serves one of two things:
// - a scripted list of pipeline buffers, with the ways a real data mover can fail (a refused
//   open, a connection dropped mid-stream, a malformed frame, silence); its Restore Head records
//   every message with the seek arrays and markers decoded, and can echo each marker;
// - the archive files of a directory as fsr-peer serves them (seeks, probe echoes through the
//   data stream, read-all), through FsrDataMover; its Restore Head records the message codes.
// A test that hands a controller its Restore Head session itself connects with connectHead().
//
// Threads: made and destroyed on the test's thread (the destructor closes every connection and
// joins the mover's threads); the other operations on any thread. The echo is called on a Restore
// Head session's thread, so what it calls must outlive the mover.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/archive.h"
#include "platform/network.h"
#include "restore/controller/messages.h"
#include "tools/common/data_mover.h"

namespace fsrtest {

using Buffer = std::vector<unsigned char>;

struct MoverScript {
    int32_t status = 0;  // open reply status
    uint64_t copyId = 77;
    uint64_t appType = 29;
    std::vector<Buffer> buffers;
    size_t dropAfter = SIZE_MAX;  // close the data connection after this many buffers
    bool cutFrame = false;        // with dropAfter: send half of the next frame first
    bool silentAfter = false;     // with dropAfter: keep the connection open, send nothing more
    bool badFrameLength = false;  // with dropAfter: send a frame length above the limit next
    // Set: the archive files of this directory are served instead, as fsr-peer serves them, and
    // the fields above do not apply.
    std::string archiveDir;
};

// One entry of a seek array as the Restore Head decoded it.
struct SeenSeek {
    uint64_t offset = 0;
    uint64_t word1 = 0;
    uint64_t version = 0;
    std::optional<std::string> path;  // nullopt: the entry carried no text
    uint64_t flags = 0;
};

// One message the Restore Head received (from the archive files' Restore Head: the code only).
struct SeenMessage {
    unsigned long code = 0;
    std::vector<SeenSeek> seeks;  // FSR_MSG_SEEK_TO_OFFSET
    uint64_t token = 0;           // FSR_MSG_PROBE_RST_HEAD
    uint64_t markerFlags = 0;
};

class TestDataMover {
public:
    using Echo = std::function<void(uint64_t token, uint64_t flags)>;

    // Listens on `dir`/data.sock and `dir`/head.sock and serves `script`.
    TestDataMover(const std::string& dir, MoverScript script);
    ~TestDataMover();
    TestDataMover(const TestDataMover&) = delete;
    TestDataMover& operator=(const TestDataMover&) = delete;

    // Why a listener could not be made; empty when the mover serves.
    const std::string& startError() const { return startError_; }
    std::string dataAddress() const;
    std::string headAddress() const;
    // Settings lines of the [Platform] section that point the archive reader here.
    std::string platformSettings(int timeoutSeconds = 20) const;
    // A new session with the Restore Head, for a controller that is given it directly; null (with
    // a test failure) when the connection cannot be made.
    std::unique_ptr<CWqNetwork> connectHead() const;
    // The scripted Restore Head answers every marker it receives from now on through `echo`, as
    // the pipeline thread would deliver the reply (null: no answer).
    void setEcho(Echo echo);

    // Messages the Restore Head sessions received, in arrival order; of `code` only.
    std::vector<SeenMessage> headMessages();
    std::vector<SeenMessage> headMessages(unsigned long code);
    size_t headCount(unsigned long code) { return headMessages(code).size(); }
    bool headReceived(unsigned long code) { return headCount(code) > 0; }

    // Of the scripted data connections: the open request of the last one, how many were made,
    // and the buffers sent on them.
    Buffer lastRequest();
    int opens() const { return opens_.load(); }
    size_t buffersSent() const { return sent_.load(); }
    // What the archive files' data mover did (all zero for a script).
    FsrDataMover::Stats archiveStats() const;

private:
    void serveData();
    void serveHead();
    void readSession(CWqNetwork* session);
    void serveConnection(CWqNetwork& connection);
    // Waits until the mover stops; the connection stays open and quiet meanwhile.
    void waitForStop();

    MoverScript script_;
    std::string startError_;
    std::unique_ptr<FsrDataMover> archives_;  // set when the script names an archive directory
    std::unique_ptr<CWqListener> data_;
    std::unique_ptr<CWqListener> head_;
    std::atomic<bool> stop_{false};
    std::atomic<int> opens_{0};
    std::atomic<size_t> sent_{0};
    std::mutex lock_;  // guards the fields below
    std::condition_variable stopped_;
    std::vector<SeenMessage> headMessages_;
    std::vector<CWqNetwork*> liveSessions_;  // owned by serveHead
    Buffer request_;
    Echo echo_;
    std::thread dataThread_;
    std::thread headThread_;
};

// ---- Implementation: header-only, so that the fuzz targets use it without the test library ----

namespace moverdetail {

inline bool SendAll(int fd, const void* data, size_t length)
{
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        length -= size_t(n);
    }
    return true;
}

inline bool RecvAll(int fd, void* data, size_t length)
{
    char* p = static_cast<char*>(data);
    while (length > 0) {
        ssize_t n = recv(fd, p, length, 0);
        if (n <= 0)
            return false;
        p += n;
        length -= size_t(n);
    }
    return true;
}

inline bool SendFrame(int fd, const Buffer& b)
{
    uint32_t len = htonl(static_cast<uint32_t>(b.size()));
    return SendAll(fd, &len, 4) && SendAll(fd, b.data(), b.size());
}

// The decoded record of a message the Restore Head received into `buf`.
inline SeenMessage Decode(unsigned long code, wqsDatabuf_v2& buf)
{
    SeenMessage seen;
    seen.code = code;
    if (code == FSR_MSG_SEEK_TO_OFFSET) {
        auto* array = static_cast<FSRSeekArchiveArray*>(buf.getDataBuffer());
        for (uint32_t i = 0; array && i < array->count; ++i) {
            const FSRSeekArchive& e = array->entries[i];
            SeenSeek s;
            s.offset = e.offset;
            s.word1 = e.word1;
            s.version = e.version;
            if (e.path)
                s.path = e.path;
            s.flags = e.flags;
            seen.seeks.push_back(s);
        }
    } else if (code == FSR_MSG_PROBE_RST_HEAD) {
        auto* marker = static_cast<FSRProbeRstHead*>(buf.getDataBuffer());
        seen.token = marker->token;
        seen.markerFlags = marker->flags;
    }
    return seen;
}

}  // namespace moverdetail

inline TestDataMover::TestDataMover(const std::string& dir, MoverScript script) : script_(std::move(script))
{
    if (!script_.archiveDir.empty()) {
        archives_ = std::make_unique<FsrDataMover>();
        if (!archives_->Start(script_.archiveDir, "unix:" + dir + "/data.sock", "unix:" + dir + "/head.sock",
                              &startError_) &&
            startError_.empty())
            startError_ = "the data mover did not start";
        return;
    }
    CYvError dataErr, headErr;
    data_ = CWqListener::Listen("unix:" + dir + "/data.sock", dataErr);
    head_ = CWqListener::Listen("unix:" + dir + "/head.sock", headErr);
    if (!data_ || !head_)
        startError_ = (data_ ? headErr : dataErr).AsString(2);
    dataThread_ = std::thread([this] { serveData(); });
    headThread_ = std::thread([this] { serveHead(); });
}

inline TestDataMover::~TestDataMover()
{
    if (archives_) {
        archives_->Stop();
        return;
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
        // Wake the silent data connection and the waiting receives at once.
        for (CWqNetwork* s : liveSessions_)
            s->Close();
    }
    stopped_.notify_all();
    if (data_)
        data_->Close();
    if (head_)
        head_->Close();
    if (dataThread_.joinable())
        dataThread_.join();
    if (headThread_.joinable())
        headThread_.join();
}

inline std::string TestDataMover::dataAddress() const
{
    if (archives_)
        return archives_->DataAddress();
    return data_ ? data_->GetAddress() : "";
}

inline std::string TestDataMover::headAddress() const
{
    if (archives_)
        return archives_->RestoreHeadAddress();
    return head_ ? head_->GetAddress() : "";
}

inline std::string TestDataMover::platformSettings(int timeoutSeconds) const
{
    return "DataMover=" + dataAddress() + "\nRestoreHead=" + headAddress() +
           "\nDataReadTimeout=" + std::to_string(timeoutSeconds) + "\n";
}

inline std::unique_ptr<CWqNetwork> TestDataMover::connectHead() const
{
    CYvError err;
    std::unique_ptr<CWqNetwork> session = CWqNetwork::Connect(headAddress(), err, 5);
    EXPECT_TRUE(session) << err.AsString(2);
    return session;
}

inline void TestDataMover::setEcho(Echo echo)
{
    std::lock_guard<std::mutex> hold(lock_);
    echo_ = std::move(echo);
}

inline std::vector<SeenMessage> TestDataMover::headMessages()
{
    if (archives_) {
        std::vector<SeenMessage> out;
        for (unsigned long code : archives_->RestoreHeadMessages())
            out.push_back(SeenMessage{code, {}, 0, 0});
        return out;
    }
    std::lock_guard<std::mutex> hold(lock_);
    return headMessages_;
}

inline std::vector<SeenMessage> TestDataMover::headMessages(unsigned long code)
{
    std::vector<SeenMessage> out;
    for (SeenMessage& m : headMessages())
        if (m.code == code)
            out.push_back(std::move(m));
    return out;
}

inline Buffer TestDataMover::lastRequest()
{
    std::lock_guard<std::mutex> hold(lock_);
    return request_;
}

inline FsrDataMover::Stats TestDataMover::archiveStats() const
{
    return archives_ ? archives_->GetStats() : FsrDataMover::Stats{};
}

inline void TestDataMover::waitForStop()
{
    std::unique_lock<std::mutex> hold(lock_);
    stopped_.wait(hold, [this] { return stop_.load(); });
}

inline void TestDataMover::serveConnection(CWqNetwork& connection)
{
    const int fd = connection.GetFd();
    Buffer request(WQA_OPEN_REQUEST_SIZE);
    if (!moverdetail::RecvAll(fd, request.data(), request.size()))
        return;
    {
        std::lock_guard<std::mutex> hold(lock_);
        request_ = request;
    }
    unsigned char reply[WQA_OPEN_REPLY_SIZE] = {};
    std::memcpy(reply, WQA_OPEN_REPLY_MAGIC, 8);
    uint32_t status = htonl(static_cast<uint32_t>(script_.status));
    std::memcpy(reply + 8, &status, 4);
    uint32_t hi = htonl(uint32_t(script_.copyId >> 32)), lo = htonl(uint32_t(script_.copyId));
    std::memcpy(reply + 16, &hi, 4);
    std::memcpy(reply + 20, &lo, 4);
    hi = htonl(uint32_t(script_.appType >> 32));
    lo = htonl(uint32_t(script_.appType));
    std::memcpy(reply + 24, &hi, 4);
    std::memcpy(reply + 28, &lo, 4);
    if (!moverdetail::SendAll(fd, reply, sizeof reply) || script_.status != 0)
        return;
    for (size_t i = 0; i < script_.buffers.size() && !stop_; ++i) {
        if (i == script_.dropAfter) {
            if (script_.cutFrame) {
                const Buffer& b = script_.buffers[i];
                uint32_t len = htonl(static_cast<uint32_t>(b.size()));
                moverdetail::SendAll(fd, &len, 4);
                moverdetail::SendAll(fd, b.data(), b.size() / 2);
            }
            if (script_.badFrameLength) {
                uint32_t len = htonl(WQA_MAX_FRAME + 1);
                moverdetail::SendAll(fd, &len, 4);
            }
            if (script_.silentAfter)
                waitForStop();
            return;
        }
        if (!moverdetail::SendFrame(fd, script_.buffers[i]))
            return;
        sent_++;
    }
    // Closed when the connection goes: the data mover closes after the last buffer.
}

inline void TestDataMover::serveData()
{
    while (!stop_ && data_) {
        CYvError err;
        bool timedOut = false;
        std::unique_ptr<CWqNetwork> c = data_->Accept(1, err, timedOut);
        if (!c)
            continue;
        opens_++;
        serveConnection(*c);
    }
}

inline void TestDataMover::readSession(CWqNetwork* session)
{
    std::vector<char> space(4096);
    while (!stop_) {
        wqsDatabuf_v2 buf;
        buf.setExternalBuffer(space.data(), static_cast<unsigned>(space.size()));
        unsigned long code = 0;
        bool timedOut = false;
        CYvError e = session->ReceiveXDRMessage(code, &buf, nullptr, 0, 1, timedOut);
        if (e.IsError() && timedOut)
            continue;
        if (e.IsError())
            return;
        SeenMessage seen = moverdetail::Decode(code, buf);
        session->FreeReceivedMessage(code, &buf);
        Echo echo;
        {
            std::lock_guard<std::mutex> hold(lock_);
            headMessages_.push_back(seen);
            echo = echo_;
        }
        if (echo && code == FSR_MSG_PROBE_RST_HEAD)
            echo(seen.token, seen.markerFlags);
    }
}

inline void TestDataMover::serveHead()
{
    std::vector<std::unique_ptr<CWqNetwork>> sessions;
    std::vector<std::thread> readers;
    while (!stop_ && head_) {
        CYvError err;
        bool timedOut = false;
        std::unique_ptr<CWqNetwork> c = head_->Accept(1, err, timedOut);
        if (!c)
            continue;
        CWqNetwork* session = c.get();
        {
            std::lock_guard<std::mutex> hold(lock_);
            // Accepted after the destructor closed the others.
            if (stop_)
                session->Close();
            liveSessions_.push_back(session);
        }
        sessions.push_back(std::move(c));
        readers.emplace_back([this, session] { readSession(session); });
    }
    for (auto& s : sessions)
        s->Close();
    for (auto& t : readers)
        t.join();
    std::lock_guard<std::mutex> hold(lock_);
    liveSessions_.clear();
}

}  // namespace fsrtest
