// The network connection to a control peer (FIR or a Restore Head session), over TCP or a Unix-domain
// stream socket.
//
// Framing: each message is one frame:
//   4 bytes   big-endian length of what follows (at most kWireMaxFrame)
//   4 bytes   XDR unsigned int: the message code
//   n bytes   XDR body, encoded by the code's layout (platform/wire.h); empty for a bodiless message
// A frame whose body is empty delivers the code with no body (valid length 0).
//
// Addresses: "HOST:PORT" (TCP; "[::1]:PORT" for IPv6) or "unix:PATH".
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/errors.h"
#include "platform/poll_until.h"
#include "platform/wire.h"

// The body of a send: the record's address and the length the caller sets (handed through as is).
struct wqsDatabuf {
    wqsDatabuf() = default;
    wqsDatabuf(void* data, unsigned long length) : data(data), len(length) {}
    void* data = nullptr;
    unsigned long len = 0;
};

// The buffer object of a receive: the caller's external buffer, the length the decoded body takes in
// it, and the texts and arrays the decode made (freed by CWqNetwork::FreeReceivedMessage, never the
// external buffer). Plain data: a bytewise copy takes over the decoded texts and arrays.
class wqsDatabuf_v2 {
public:
    wqsDatabuf_v2() = default;
    // A new external buffer; forgets (does not free) what a previous decode made, since a copy of the
    // object may own it.
    void setExternalBuffer(void* buffer, unsigned int length)
    {
        buffer_ = buffer;
        bufferLen_ = length;
        validLen_ = 0;
        decoded_ = nullptr;
    }
    void* getDataBuffer() const { return buffer_; }
    unsigned int getBufferLen() const { return bufferLen_; }
    unsigned int getValidLen() const { return validLen_; }
    // The bytes the decode made beside the external buffer (its texts and arrays).
    size_t getDecodedBytes() const { return WireArenaBytes(decoded_); }

private:
    friend class CWqNetwork;
    void* buffer_ = nullptr;
    unsigned int bufferLen_ = 0;
    unsigned int validLen_ = 0;
    void* decoded_ = nullptr;  // WireArena chain of this message's texts and arrays
};
static_assert(std::is_trivially_copyable_v<wqsDatabuf_v2>, "queue entries copy it bytewise");

// One connection. One reader and one writer may use it at once (sends are serialised by a lock of
// their own, receives are not: one receiving thread only). Closes its socket when destroyed. The
// operations are virtual so a test can hand in a connection of its own.
class CWqNetwork {
public:
    // Connects to "HOST:PORT" or "unix:PATH"; null with `error` set on failure.
    static std::unique_ptr<CWqNetwork> Connect(const std::string& address, CYvError& error, int timeoutSeconds = 30);
    // Takes over a connected stream socket.
    explicit CWqNetwork(int fd);
    virtual ~CWqNetwork();
    CWqNetwork(const CWqNetwork&) = delete;
    CWqNetwork& operator=(const CWqNetwork&) = delete;

    // Receives one message into `buf`'s external buffer. timeoutSeconds -1 waits for ever. No message
    // within the time-out: error with `timedOut` set (a partly received frame is kept for the next
    // call). A closed peer or a malformed frame: error with `timedOut` clear; a frame whose length is
    // out of bounds leaves the connection unusable, a bad body only loses that message. A record (or
    // raw body) bigger than the whole external buffer is logged and delivered without its body (valid
    // length 0); trailing data that does not fit is an error. `protoHeader` is unused.
    virtual CYvError ReceiveXDRMessage(unsigned long& code, wqsDatabuf_v2* buf, void* protoHeader, int reserved,
                                       int timeoutSeconds, bool& timedOut);
    // Sends `code` with `body` (null = bodiless) encoded by the code's layout. Never retries.
    // timeoutSeconds -1 = no limit on the send; `flag` is set to false (nothing is pending).
    virtual CYvError SendXDRMessage(unsigned long code, wqsDatabuf* body, int reserved, int timeoutSeconds, bool& flag);
    // Frees the texts and arrays the receive of `buf` made; the external buffer stays the caller's.
    virtual void FreeReceivedMessage(unsigned long code, wqsDatabuf_v2* buf);

    // Makes a receive that waits, or the next one to wait, return at once as a time-out (timedOut
    // set, a partly received frame kept), so that its thread can look at its own stop flag instead
    // of waiting out the time-out. Safe from any thread; several wakes before a receive count once.
    virtual void WakeReceive();
    // Shuts the socket down (a blocked receive returns an error); safe from another thread.
    virtual void Close();
    // True once the peer has closed the connection or a frame was malformed.
    bool IsBroken() const { return broken_.load(); }
    int GetFd() const { return fd_; }

private:
    CYvError fail(const char* what, bool breakIt);
    int waitReadable(const FsrDeadline& deadline);
    int fd_;
    int wakeFd_;  // eventfd the receive waits on beside fd_; -1 when none could be made
    std::atomic<bool> broken_{false};
    std::atomic<bool> closed_{false};
    std::vector<char> in_;  // bytes received and not yet taken (reader only)
    struct SendLock;
    std::unique_ptr<SendLock> sendLock_;
};

// A listening socket for tests and the test peer.
class CWqListener {
public:
    // Listens on "HOST:PORT" (port 0 = any free port) or "unix:PATH" (an existing socket file there is
    // replaced; the file is removed again when the listener is destroyed). Null with `error` on failure.
    static std::unique_ptr<CWqListener> Listen(const std::string& address, CYvError& error);
    ~CWqListener();
    CWqListener(const CWqListener&) = delete;
    CWqListener& operator=(const CWqListener&) = delete;

    // The bound address in the form Connect takes ("127.0.0.1:41234", "unix:/tmp/x.sock").
    const std::string& GetAddress() const { return address_; }
    // Waits for one connection (-1 = for ever); null with `error` (and `timedOut`) otherwise.
    std::unique_ptr<CWqNetwork> Accept(int timeoutSeconds, CYvError& error, bool& timedOut);
    // Stops listening; a waiting Accept returns an error. Safe from another thread.
    void Close();

private:
    CWqListener(int fd, std::string address, std::string unixPath);
    int fd_;
    std::atomic<bool> closed_{false};
    std::string address_;
    std::string unixPath_;
};
