// Test equipment for the archive reader and the pipeline thread: a small data mover and Restore
// Head on Unix sockets that speaks docs/archive-protocol.md and serves a scripted list of pipeline
// buffers, with the ways a real one can fail (refused open, a connection dropped mid-stream, a
// malformed frame, silence).
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller_test_support.h"
#include "platform/archive.h"
#include "platform/network.h"
#include "restore/codec/format.h"

namespace fsrtest {

using Buffer = std::vector<unsigned char>;

struct MoverScript {
    int32_t status = 0;        // open reply status
    uint64_t copyId = 77;
    uint64_t appType = 29;
    std::vector<Buffer> buffers;
    size_t dropAfter = SIZE_MAX;   // close the data connection after this many buffers
    bool cutFrame = false;         // with dropAfter: send half of the next frame first
    bool silentAfter = false;      // with dropAfter: keep the connection open, send nothing more
    bool badFrameLength = false;   // with dropAfter: send a frame length above the limit next
};

class TestDataMover {
public:
    TestDataMover(const std::string& dir, MoverScript script) : script_(std::move(script))
    {
        CYvError err;
        data_ = CWqListener::Listen("unix:" + dir + "/data.sock", err);
        head_ = CWqListener::Listen("unix:" + dir + "/head.sock", err);
        dataThread_ = std::thread([this] { serveData(); });
        headThread_ = std::thread([this] { serveHead(); });
    }
    ~TestDataMover()
    {
        stop_ = true;
        // Wake the waiting accepts and receives at once.
        if (data_)
            data_->Close();
        if (head_)
            head_->Close();
        {
            std::lock_guard<std::mutex> hold(lock_);
            for (CWqNetwork* s : liveSessions_)
                s->Close();
        }
        if (dataThread_.joinable())
            dataThread_.join();
        if (headThread_.joinable())
            headThread_.join();
    }
    std::string dataAddress() const { return data_ ? data_->GetAddress() : ""; }
    std::string headAddress() const { return head_ ? head_->GetAddress() : ""; }
    // Settings lines of the [Platform] section that point the reader here.
    std::string platformSettings(int timeoutSeconds = 20) const
    {
        return "DataMover=" + dataAddress() + "\nRestoreHead=" + headAddress() +
               "\nDataReadTimeout=" + std::to_string(timeoutSeconds) + "\n";
    }
    // Control messages the Restore Head sessions received, in order.
    std::vector<unsigned long> headMessages()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return headCodes_;
    }
    bool headReceived(unsigned long code)
    {
        for (unsigned long c : headMessages())
            if (c == code)
                return true;
        return false;
    }
    // The open request of the last data connection.
    Buffer lastRequest()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return request_;
    }
    int opens() const { return opens_.load(); }
    size_t buffersSent() const { return sent_.load(); }

private:
    static bool sendAll(int fd, const void* data, size_t length)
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
    static bool recvAll(int fd, void* data, size_t length)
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
    static bool sendFrame(int fd, const Buffer& b)
    {
        uint32_t len = htonl(static_cast<uint32_t>(b.size()));
        return sendAll(fd, &len, 4) && sendAll(fd, b.data(), b.size());
    }

    void serveData()
    {
        while (!stop_ && data_) {
            CYvError err;
            bool timedOut = false;
            std::unique_ptr<CWqNetwork> c = data_->Accept(1, err, timedOut);
            if (!c)
                continue;
            opens_++;
            int fd = c->GetFd();
            Buffer request(WQA_OPEN_REQUEST_SIZE);
            if (!recvAll(fd, request.data(), request.size()))
                continue;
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
            if (!sendAll(fd, reply, sizeof reply) || script_.status != 0)
                continue;
            for (size_t i = 0; i < script_.buffers.size() && !stop_; ++i) {
                if (i == script_.dropAfter) {
                    if (script_.cutFrame) {
                        const Buffer& b = script_.buffers[i];
                        uint32_t len = htonl(static_cast<uint32_t>(b.size()));
                        sendAll(fd, &len, 4);
                        sendAll(fd, b.data(), b.size() / 2);
                    }
                    if (script_.badFrameLength) {
                        uint32_t len = htonl(WQA_MAX_FRAME + 1);
                        sendAll(fd, &len, 4);
                    }
                    while (script_.silentAfter && !stop_)
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    break;
                }
                if (!sendFrame(fd, script_.buffers[i]))
                    break;
                sent_++;
            }
            // Closed when `c` goes: the data mover closes after the last buffer.
        }
    }

    void serveHead()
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
                liveSessions_.push_back(session);
            }
            sessions.push_back(std::move(c));
            readers.emplace_back([this, session] {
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
                    session->FreeReceivedMessage(code, &buf);
                    std::lock_guard<std::mutex> hold(lock_);
                    headCodes_.push_back(code);
                }
            });
        }
        for (auto& s : sessions)
            s->Close();
        for (auto& t : readers)
            t.join();
        std::lock_guard<std::mutex> hold(lock_);
        liveSessions_.clear();
    }

    MoverScript script_;
    std::unique_ptr<CWqListener> data_;
    std::unique_ptr<CWqListener> head_;
    std::atomic<bool> stop_{false};
    std::atomic<int> opens_{0};
    std::atomic<size_t> sent_{0};
    std::mutex lock_;
    std::vector<unsigned long> headCodes_;
    std::vector<CWqNetwork*> liveSessions_;  // owned by serveHead; guarded by lock_
    Buffer request_;
    std::thread dataThread_;
    std::thread headThread_;
};

// A buffer of `type` whose payload is `length` bytes of a pattern seeded by `seed`.
inline Buffer PatternBuffer(uint32_t type, size_t length, uint32_t seed)
{
    std::vector<unsigned char> payload(length);
    for (size_t i = 0; i < length; ++i)
        payload[i] = static_cast<unsigned char>((seed * 131 + i * 7) & 0xFF);
    return BuildPipelineBuffer(type, payload.data(), payload.size());
}

// An item header buffer for a regular file `name` of `size` bytes.
inline Buffer HeaderBuffer(const std::string& name, uint64_t size)
{
    RZFileHeader h;
    std::memset(static_cast<void*>(&h), 0, sizeof h);
    h.h_version = 2;
    h.h_mode = 0100644;
    h.h_size = size;
    h.h_nlink = 1;
    h.h_platform = RZ_PLATFORM_UNIX;
    std::snprintf(h.h_filename, sizeof h.h_filename, "%s", name.c_str());
    h.h_namelen = static_cast<uint32_t>(name.size() + 1);
    std::vector<unsigned char> payload = EncodeFileHeaderPayload(h);
    return BuildPipelineBuffer(PL_FS_HDR, payload.data(), payload.size(), FSR_BUF_FLAG_ITEM_START);
}

// A controller on a FIR link, with a data mover of the test's own: the link is made before the
// test; after it the receive loop (when the test started one) is joined, then the controller and
// the data mover go.
class DataMoverJobTest : public ControllerTestBase {
protected:
    void SetUp() override
    {
        ControllerTestBase::SetUp();
        link_ = MakeLink(dir_ + "/fir.sock");
        ASSERT_TRUE(link_.peer && link_.controller);
    }
    void TearDown() override
    {
        if (loop_.joinable())
            loop_.join();
        ctl_.reset();
        mover_.reset();
        ControllerTestBase::TearDown();
    }

    Link link_;
    std::unique_ptr<TestDataMover> mover_;
    std::unique_ptr<FclRestore> ctl_;
    std::thread loop_;
};

}  // namespace fsrtest
