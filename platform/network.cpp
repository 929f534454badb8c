/*
 * Carries control messages over TCP or Unix stream sockets, each framed by a length word, with one
 * parser for both kinds of address. Connecting and accepting both yield a CWqNetwork that owns its
 * descriptor. A receive gathers one frame in in_, which survives a time-out or a wake, so the next
 * call resumes where the last one stopped; a send builds its frame first and then writes it under
 * a lock. Close only shuts the socket down, which ends waits in other threads, while the
 * destructor releases the descriptors and so must come after every other use.
 */
#include "platform/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/log.h"
#include "platform/poll_until.h"

// Held through the whole write loop of a frame, which may take several send() calls; without it
// the bytes of two senders could mix inside a frame.
struct CWqNetwork::SendLock {
    std::mutex mutex;
};

namespace {

// The word counts the code and the body but not itself: a 10-byte body gives the length 14 and 18
// bytes on the wire.
constexpr size_t kFrameHeader = 4;  // the big-endian length word
// in_ grows by at most this much per read, so a large announced length takes up memory only as the
// bytes arrive. A frame of 200000 bytes needs at least four reads.
constexpr size_t kReadChunk = 64 * 1024;

// EPROTO stands for failures that have no errno of their own here: bad addresses, resolver errors,
// malformed frames and closed connections.
CYvError protocolError(const std::string& text)
{
    return FXErrorUtil::ErrorErrNo(FX_LOCATION, EPROTO, text.c_str());
}

// Takes the errno value as an argument because later calls, such as a caller's close(), may
// overwrite errno.
CYvError systemError(int err, const std::string& what)
{
    std::string text = what + ": " + strerror(err);
    return FXErrorUtil::ErrorErrNo(FX_LOCATION, err, text.c_str());
}

// isUnix selects the fields that count: path when it is true, otherwise host and port, with the
// port still text for getaddrinfo.
struct Endpoint {
    bool isUnix = false;
    std::string path;  // unix
    std::string host;  // tcp
    std::string port;
};

// On false, `why` holds the reason and ep must not be used. "unix:/run/a.sock" gives the path
// "/run/a.sock"; "[::1]:7000" gives the host "::1" and the port "7000".
bool parseAddress(const std::string& address, Endpoint& ep, std::string& why)
{
    if (address.rfind("unix:", 0) == 0) {
        ep.isUnix = true;
        ep.path = address.substr(5);
        // The >= leaves room for the terminating null: with the 108-byte sun_path of Linux, 107
        // characters pass and 108 do not.
        if (ep.path.empty() || ep.path.size() >= sizeof(sockaddr_un::sun_path)) {
            why = "Unix socket path is empty or too long";
            return false;
        }
        return true;
    }
    // The last colon separates the port, so an IPv6 host keeps its own colons. ":7000" and "host:"
    // are refused, as both parts must be present.
    size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) {
        why = "address is not HOST:PORT or unix:PATH";
        return false;
    }
    ep.host = address.substr(0, colon);
    ep.port = address.substr(colon + 1);
    // The brackets belong to the address notation only; getaddrinfo expects the bare IPv6 address.
    if (ep.host.size() >= 2 && ep.host.front() == '[' && ep.host.back() == ']')
        ep.host = ep.host.substr(1, ep.host.size() - 2);
    return true;
}

// The path must already have passed parseAddress: the copy checks no length, and the zeroed
// structure supplies the terminating null.
sockaddr_un unixAddress(const std::string& path)
{
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, path.data(), path.size());
    return sun;
}

// For TCP sockets only. The result is ignored because a failure costs delay, not correctness.
void setNoDelay(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // control messages are small
}

// Connects fd within the deadline: 0, or an errno value.
int connectWithin(int fd, const sockaddr* sa, socklen_t len, int timeoutSeconds)
{
    // Non-blocking mode lasts only for the connect, so that the deadline can bound it; the saved
    // flags are put back on success and failure alike.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = connect(fd, sa, len);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
        int ready = PollUntil(fd, POLLOUT, FsrDeadlineIn(timeoutSeconds));
        if (ready == 0) {
            err = ETIMEDOUT;
        } else if (ready < 0) {
            err = errno;
        } else {
            // Writable means that the attempt has ended, not that it succeeded. SO_ERROR holds the
            // outcome: 0, or an error such as ECONNREFUSED.
            socklen_t sl = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &sl) < 0)
                err = errno;
        }
    }
    fcntl(fd, F_SETFL, flags);
    return err;
}

// Expects an IPv4 or IPv6 address; whatever is not AF_INET is read as IPv6. The brackets let
// parseAddress split the result again, as in "[::1]:7000".
std::string describeTcp(const sockaddr* sa)
{
    char host[INET6_ADDRSTRLEN] = "";
    unsigned port = 0;
    if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

}  // namespace

// ---- CWqNetwork --------------------------------------------------------------------------------------

std::unique_ptr<CWqNetwork> CWqNetwork::Connect(const std::string& address, CYvError& error, int timeoutSeconds)
{
    Endpoint ep;
    std::string why;
    if (!parseAddress(address, ep, why)) {
        error = protocolError(why + " [" + address + "]");
        return nullptr;
    }
    if (ep.isUnix) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = systemError(errno, "socket");
            return nullptr;
        }
        sockaddr_un sun = unixAddress(ep.path);
        int err = connectWithin(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun, timeoutSeconds);
        if (err) {
            close(fd);
            error = systemError(err, "connect to " + address);
            return nullptr;
        }
        return std::make_unique<CWqNetwork>(fd);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int gai = getaddrinfo(ep.host.c_str(), ep.port.c_str(), &hints, &found);
    if (gai != 0) {
        error = protocolError("cannot resolve " + address + ": " + gai_strerror(gai));
        return nullptr;
    }
    int lastErr = ECONNREFUSED;
    // Addresses are tried in the resolver's order until one connects. Each gets the full time-out:
    // three silent addresses at 10 seconds each can take 30 seconds, name lookup not included.
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            lastErr = errno;
            continue;
        }
        int err = connectWithin(fd, ai->ai_addr, ai->ai_addrlen, timeoutSeconds);
        if (err == 0) {
            freeaddrinfo(found);
            setNoDelay(fd);
            return std::make_unique<CWqNetwork>(fd);
        }
        lastErr = err;
        close(fd);
    }
    freeaddrinfo(found);
    error = systemError(lastErr, "connect to " + address);
    return nullptr;
}

// Without the eventfd a wake is lost and the receive waits out its time-out: slower, still correct.
CWqNetwork::CWqNetwork(int fd)
    : fd_(fd), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), sendLock_(std::make_unique<SendLock>())
{
}

// No other thread may still be sending, receiving or waking: once closed, a descriptor number can
// be given to an unrelated file.
CWqNetwork::~CWqNetwork()
{
    if (fd_ >= 0)
        close(fd_);
    if (wakeFd_ >= 0)
        close(wakeFd_);
}

// A wake sent while nobody waits stays in the counter for the next wait. Several merge: after
// three calls one read takes the value 3 and resets it, so only one receive is woken.
void CWqNetwork::WakeReceive()
{
    if (wakeFd_ < 0)
        return;
    uint64_t one = 1;
    // EAGAIN only when the counter is at its limit: the wake is pending anyway.
    ssize_t n = write(wakeFd_, &one, sizeof one);
    (void)n;
}

// Waits for bytes on the socket or a wake: 1 readable, 2 woken (the wake is taken), 0 deadline
// passed, -1 error (errno set). Bytes already there win over a wake: they were sent first.
int CWqNetwork::waitReadable(const FsrDeadline& deadline)
{
    if (wakeFd_ < 0)
        return PollUntil(fd_, POLLIN, deadline);
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int n = PollUntil(p, 2, deadline);
    if (n <= 0)
        return n;
    // Any event counts, including a hang-up or an error, so that the recv that follows reports it.
    // A wake pending at the same time stays in the counter for a later wait.
    if (p[0].revents)
        return 1;
    uint64_t count;
    ssize_t got = read(wakeFd_, &count, sizeof count);
    (void)got;
    return 2;
}

// The exchange lets only the first caller shut the socket down. A receive waiting in poll then
// wakes, and the descriptor stays open, so its number cannot be reused under that thread.
void CWqNetwork::Close()
{
    if (!closed_.exchange(true))
        shutdown(fd_, SHUT_RDWR);
}

// With breakIt set, every later receive fails at once, since the position in the stream is lost or
// the stream has ended. The returned error carries EPROTO whatever the cause; a system error
// survives only in the text.
CYvError CWqNetwork::fail(const char* what, bool breakIt)
{
    if (breakIt)
        broken_ = true;
    FSR_LOG(-1, "Receive failed: %s", what);
    return protocolError(what);
}

// Delivers one message. timedOut is true both for a passed deadline and for a wake, and neither
// breaks the connection. in_ has no lock, so only one thread may receive at a time.
CYvError CWqNetwork::ReceiveXDRMessage(unsigned long& code, wqsDatabuf_v2* buf, void* /*protoHeader*/, int /*reserved*/,
                                       int timeoutSeconds, bool& timedOut)
{
    code = 0;
    timedOut = false;
    if (!buf)
        return protocolError("no receive buffer object");
    // Whatever a previous receive decoded belongs to its copy now (or was freed).
    buf->validLen_ = 0;
    buf->decoded_ = nullptr;
    if (broken_ || closed_)
        return fail("the connection is closed", true);

    const FsrDeadline deadline = FsrDeadlineIn(timeoutSeconds);
    // Each frame takes two stages: want is 4 until the length word is complete, then 4 plus that
    // length. With a length of 14 it goes from 4 to 18.
    for (;;) {
        // Read only up to the end of the current frame, so in_ never holds more than one.
        size_t want = kFrameHeader;
        if (in_.size() >= kFrameHeader) {
            uint32_t be;
            std::memcpy(&be, in_.data(), 4);
            size_t frameLen = ntohl(be);
            // Fewer than 4 bytes could not hold the code. After a bad length nothing marks where
            // the next frame starts, so the connection is given up.
            if (frameLen > kWireMaxFrame || frameLen < 4) {
                std::string text =
                    "frame length " + std::to_string(frameLen) + " is outside 4.." + std::to_string(kWireMaxFrame);
                return fail(text.c_str(), true);
            }
            want = kFrameHeader + frameLen;
        }
        if (in_.size() == want && want > kFrameHeader)
            break;

        int ready = waitReadable(deadline);
        // Bytes of an unfinished frame stay in in_, and the next receive goes on from them.
        if (ready == 0 || ready == 2) {
            timedOut = true;
            return FXErrorUtil::ErrorErrNo(
                FX_LOCATION, ETIMEDOUT, ready == 2 ? "woken before a message came" : "no message within the time-out");
        }
        if (ready < 0) {
            std::string text = std::string("poll: ") + strerror(errno);
            return fail(text.c_str(), true);
        }
        size_t have = in_.size();
        size_t chunk = std::min(want - have, kReadChunk);
        in_.resize(have + chunk);
        // The socket itself blocks, and poll may report data that recv then does not find;
        // MSG_DONTWAIT keeps such a case from outlasting the deadline.
        ssize_t n = recv(fd_, in_.data() + have, chunk, MSG_DONTWAIT);
        if (n < 0) {
            int err = errno;
            // Takes back the room added for this read; otherwise the unfilled bytes would count as
            // received.
            in_.resize(have);
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)
                continue;
            std::string text = std::string("recv: ") + strerror(err);
            return fail(text.c_str(), true);
        }
        in_.resize(have + size_t(n));
        if (n == 0) {
            // An end between frames and one inside a frame both break the connection; only the
            // message differs.
            if (have == 0)
                return fail("the peer closed the connection", true);
            std::string text = "the peer closed the connection in the middle of a frame (" + std::to_string(have) +
                               " bytes of it received)";
            return fail(text.c_str(), true);
        }
    }

    std::vector<char> frame;
    // Leaves in_ empty, so the next receive starts at a frame boundary whatever becomes of this
    // body.
    frame.swap(in_);
    uint32_t codeBe;
    std::memcpy(&codeBe, frame.data() + kFrameHeader, 4);
    unsigned long received = ntohl(codeBe);
    // Set before the body is handled, so the caller learns which message came even when decoding
    // fails.
    code = received;
    size_t validLen = 0;
    const char* body = frame.data() + kFrameHeader + 4;
    size_t bodyLen = frame.size() - kFrameHeader - 4;
    // A record bigger than the whole buffer (FSR_MSG_INIT_DATA after start-up, an unknown code's
    // body) is delivered without its body, so the job's dispatch treats the message as its own;
    // decoding it would overrun the buffer.
    const WireMessage* m = WireFindMessage(received);
    // A record needs its decoded size, not its wire size: a 40-byte body of a 4096-byte record
    // needs 4096. Other bodies, and unknown codes, count as they arrived.
    size_t needs = !m || m->body != WireBody::Record ? bodyLen : m->record->size;
    if (bodyLen > 0 && needs > buf->bufferLen_) {
        FSR_LOG(-1, "Body of %s (%zu bytes) does not fit the receive buffer of %u bytes; delivered without it",
                WQS_FileSystemRestore_PM_STRING(received), needs, buf->bufferLen_);
        // The caller sees success with validLen_ 0 and decoded_ null, as both were reset at the
        // start.
        return CYvError::Success();
    }
    CYvError err = WireDecodeBody(received, body, bodyLen, buf->buffer_, buf->bufferLen_, validLen, &buf->decoded_);
    if (err.IsError()) {
        // The frame is consumed: the stream stays in step, the message is lost.
        FSR_LOG(-1, "Receive failed: %s", err.AsString(1).c_str());
        return err;
    }
    buf->validLen_ = static_cast<unsigned int>(validLen);
    return CYvError::Success();
}

// The frame is complete before the lock is taken, so encoding holds up no other sender and an
// encoding error puts nothing on the wire.
CYvError CWqNetwork::SendXDRMessage(unsigned long code, wqsDatabuf* body, int /*reserved*/, int timeoutSeconds,
                                    bool& flag)
{
    flag = false;
    // The wire has 32 bits for the code; without this check 0x100000001 would be sent as 1.
    if (code > 0xffffffffUL)
        return protocolError("message code " + std::to_string(code) + " does not fit the wire");
    // The first four bytes wait for the length, which is known only once the body has been
    // encoded.
    std::vector<char> frame(kFrameHeader + 4);
    uint32_t codeBe = htonl(static_cast<uint32_t>(code));
    std::memcpy(frame.data() + kFrameHeader, &codeBe, 4);
    if (body && body->data) {
        CYvError err = WireEncodeBody(code, body->data, body->len, frame);
        if (err.IsError())
            return err;
    }
    size_t frameLen = frame.size() - kFrameHeader;
    if (frameLen > kWireMaxFrame)
        return protocolError("frame of " + std::to_string(frameLen) + " bytes is longer than the limit");
    uint32_t lenBe = htonl(static_cast<uint32_t>(frameLen));
    std::memcpy(frame.data(), &lenBe, 4);

    // The time-out starts after this lock is obtained, so waiting for another sender is not
    // counted. closed_ is read under the lock, so a sender that queued while Close ran writes
    // nothing.
    std::lock_guard<std::mutex> lock(sendLock_->mutex);
    if (closed_)
        return protocolError("the connection is closed");
    const FsrDeadline deadline = FsrDeadlineIn(timeoutSeconds);
    size_t sent = 0;
    while (sent < frame.size()) {
        // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a process-ending SIGPIPE. A
        // send may take only part: if 10 of 18 bytes go, the next call starts at byte 10 with 8
        // left.
        ssize_t n = send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        int err = errno;
        if (n < 0 && err == EINTR)
            continue;
        if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
            int ready = PollUntil(fd_, POLLOUT, deadline);
            if (ready == 0)
                return FXErrorUtil::ErrorErrNo(FX_LOCATION, ETIMEDOUT, "send timed out");
            if (ready < 0)
                return systemError(errno, "poll");
            continue;
        }
        // A send that returns 0 sets no errno, so EPIPE stands in for it.
        return systemError(n < 0 ? err : EPIPE, std::string("send ") + WQS_FileSystemRestore_PM_STRING(code));
    }
    return CYvError::Success();
}

// Call this before the buffer's next receive unless a copy has taken over the decoded data: a
// receive clears decoded_ without freeing it.
void CWqNetwork::FreeReceivedMessage(unsigned long /*code*/, wqsDatabuf_v2* buf)
{
    if (!buf)
        return;
    WireArenaFree(&buf->decoded_);
    buf->validLen_ = 0;
}

// ---- CWqListener -------------------------------------------------------------------------------------

CWqListener::CWqListener(int fd, std::string address, std::string unixPath)
    : fd_(fd), address_(std::move(address)), unixPath_(std::move(unixPath))
{
}

// bind() created the socket file and closing does not remove it, hence the unlink. unixPath_ is
// empty for TCP.
CWqListener::~CWqListener()
{
    close(fd_);
    if (!unixPath_.empty())
        unlink(unixPath_.c_str());
}

void CWqListener::Close()
{
    // shutdown, not close: the descriptor stays valid for an Accept polling it, which wakes up.
    if (!closed_.exchange(true))
        shutdown(fd_, SHUT_RDWR);
}

// The listening socket does not block: threads that accept side by side all wake at a
// connection, and those that lose it poll again (Accept) instead of waiting in accept4.
std::unique_ptr<CWqListener> CWqListener::Listen(const std::string& address, CYvError& error)
{
    Endpoint ep;
    std::string why;
    if (!parseAddress(address, ep, why)) {
        error = protocolError(why + " [" + address + "]");
        return nullptr;
    }
    if (ep.isUnix) {
        // Replace a stale socket of an earlier run, never any other kind of file.
        struct stat st;
        if (lstat(ep.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            unlink(ep.path.c_str());
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            error = systemError(errno, "socket");
            return nullptr;
        }
        sockaddr_un sun = unixAddress(ep.path);
        if (bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) < 0 || listen(fd, 16) < 0) {
            // The error is built before close(), which may change errno.
            error = systemError(errno, "listen on " + address);
            close(fd);
            return nullptr;
        }
        return std::unique_ptr<CWqListener>(new CWqListener(fd, address, ep.path));
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    int gai = getaddrinfo(ep.host.c_str(), ep.port.c_str(), &hints, &found);
    if (gai != 0) {
        error = protocolError("cannot resolve " + address + ": " + gai_strerror(gai));
        return nullptr;
    }
    int lastErr = EADDRNOTAVAIL;
    // The first address that can be bound wins, and only that one is listened on, even if the name
    // resolves to several.
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            lastErr = errno;
            continue;
        }
        // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage bound{};
        socklen_t boundLen = sizeof bound;
        // getsockname gives the address really bound: with port 0 the system picks a port, and
        // address_ then shows that port instead of 0.
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, 16) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen) == 0) {
            freeaddrinfo(found);
            return std::unique_ptr<CWqListener>(
                new CWqListener(fd, describeTcp(reinterpret_cast<sockaddr*>(&bound)), ""));
        }
        lastErr = errno;
        close(fd);
    }
    freeaddrinfo(found);
    error = systemError(lastErr, "listen on " + address);
    return nullptr;
}

// timedOut is set only when the deadline passes; a closed listener or a system error returns null
// with it false.
std::unique_ptr<CWqNetwork> CWqListener::Accept(int timeoutSeconds, CYvError& error, bool& timedOut)
{
    timedOut = false;
    if (closed_) {
        error = protocolError("the listener is closed");
        return nullptr;
    }
    const FsrDeadline deadline = FsrDeadlineIn(timeoutSeconds);
    for (;;) {
        int ready = PollUntil(fd_, POLLIN, deadline);
        if (ready == 0) {
            timedOut = true;
            error = FXErrorUtil::ErrorErrNo(FX_LOCATION, ETIMEDOUT, "no connection within the time-out");
            return nullptr;
        }
        if (ready < 0) {
            error = systemError(errno, "poll");
            return nullptr;
        }
        // Checked again after the wait, because the shutdown in Close is what may have ended it.
        if (closed_) {
            error = protocolError("the listener is closed");
            return nullptr;
        }
        int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // Another thread took the connection, a signal came, or the peer left before it was
            // accepted. The listener is still good, and the wait goes on under the same deadline.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
                continue;
            error = systemError(errno, "accept");
            return nullptr;
        }
        // Back to blocking: the connection waits with poll() itself.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        // An empty unixPath_ marks a TCP listener; TCP_NODELAY has no meaning on a Unix socket.
        if (unixPath_.empty())
            setNoDelay(fd);
        return std::make_unique<CWqNetwork>(fd);
    }
}
