#include "platform/archive.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <system_error>
#include <thread>

#include "platform/log.h"
#include "platform/network.h"
#include "platform/settings.h"
#include "restore/controller/item_header.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kPipelineMagic = 0x46535242;  // "FSRB"
constexpr uint32_t kPipelineVersion = 1;
constexpr uint32_t kTypeCloseAFile = 132;       // PL_FS_CLOSE_AFILE
// Buffers are handed out at this alignment; their records may then be read in place.
constexpr size_t kAlign = 16;
// The length word sits just before the buffer, so a fresh frame starts here in a chunk.
constexpr size_t kFrameStart = kAlign - 4;
constexpr size_t kChunkSize = WQA_CHUNK_SIZE;
// Most one receive asks for while reading short frames in bulk.
constexpr size_t kBulkRead = 1024 * 1024;
// Frames from this length on are received on their own, aligned, and handed out in place.
constexpr uint32_t kLongFrame = 16 * 1024;
// Most frame bytes the receiving thread keeps queued ahead of the reading thread; once there, it
// waits until the reading thread has taken half of them.
constexpr size_t kReadAhead = 512 * 1024;
// Long frames are placed in the first this many bytes of a chunk and go on in the other chunk
// after that, so the memory they pass through stays small enough to be in the caches when the
// reading thread writes it out. A larger frame may use the whole chunk.
constexpr size_t kLongWindow = 1024 * 1024;
// fillFrame and its helpers: the stream is to stop (not an errno value).
constexpr int kStopped = -1;
// Counters go to the performance manager at most this often while the job runs.
constexpr int64_t kCounterReportSeconds = 60;

uint32_t getU32(const unsigned char* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}

uint64_t getU64(const unsigned char* p)
{
    return (static_cast<uint64_t>(getU32(p)) << 32) | getU32(p + 4);
}

void putU32(unsigned char* p, uint32_t v)
{
    v = htonl(v);
    std::memcpy(p, &v, 4);
}

void putU64(unsigned char* p, uint64_t v)
{
    putU32(p, static_cast<uint32_t>(v >> 32));
    putU32(p + 4, static_cast<uint32_t>(v));
}

int errnoOf(const CYvError& err, int fallback)
{
    const FXErrorPrivate* d = err.Details();
    if (d && d->kind == FXErrorPrivate::ErrNo && d->value > 0)
        return static_cast<int>(d->value);
    return fallback;
}

int msLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1000000000));
}

// Waits for `events`: 1 ready, 0 deadline passed, -1 error.
int waitReady(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        int ms = msLeft(deadline);
        if (ms == 0)
            return 0;
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, ms);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != 0)
            return n < 0 ? -1 : 1;
    }
}

// Makes an eventfd readable.
void signalFd(int fd)
{
    uint64_t one = 1;
    ssize_t n = ::write(fd, &one, sizeof one);
    (void)n;  // a full counter is readable already
}

// Sends all of `data`; 0 or an errno value.
int sendAll(int fd, const unsigned char* data, size_t length, Clock::time_point deadline)
{
    size_t sent = 0;
    while (sent < length) {
        ssize_t n = send(fd, data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int ready = waitReady(fd, POLLOUT, deadline);
            if (ready <= 0)
                return ready == 0 ? ETIMEDOUT : errno;
            continue;
        }
        return n < 0 ? errno : EPIPE;
    }
    return 0;
}

// Receives exactly `length` bytes; 0 or an errno value (ECONNRESET for a closed peer).
int recvAll(int fd, unsigned char* data, size_t length, Clock::time_point deadline)
{
    size_t got = 0;
    while (got < length) {
        int ready = waitReady(fd, POLLIN, deadline);
        if (ready <= 0)
            return ready == 0 ? ETIMEDOUT : errno;
        ssize_t n = recv(fd, data + got, length - got, MSG_DONTWAIT);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n == 0)
            return ECONNRESET;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return errno;
    }
    return 0;
}

struct DataMoverSettings {
    std::string dataMover;
    std::string restoreHead;
    int readTimeout = WQA_DEFAULT_READ_TIMEOUT;
};

DataMoverSettings readSettings()
{
    DataMoverSettings s;
    WQPlatformInfo info;
    info.getString("Platform", "DataMover", s.dataMover);
    if (!info.getString("Platform", "RestoreHead", s.restoreHead) || s.restoreHead.empty())
        s.restoreHead = s.dataMover;
    uint64_t seconds = 0;
    if (info.getNumber("Platform", "DataReadTimeout", &seconds) && seconds > 0)
        s.readTimeout = static_cast<int>(std::min<uint64_t>(seconds, 24 * 3600));
    return s;
}

}  // namespace

// ---- WQJobPerfManager --------------------------------------------------------------------------

int WQJobPerfManager::AddPerfCounter(int kind, uint32_t id, uint32_t seconds, uint64_t bytes, uint32_t count,
                                     void*)
{
    std::lock_guard<std::mutex> hold(lock_);
    // Each report gives the totals so far: a row replaces the earlier one of its counter.
    for (Row& row : rows_) {
        if (row.kind == kind && row.id == id) {
            row = Row{kind, id, seconds, bytes, count};
            return 0;
        }
    }
    rows_.push_back(Row{kind, id, seconds, bytes, count});
    return 0;
}

std::vector<WQJobPerfManager::Row> WQJobPerfManager::rows() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return rows_;
}

// ---- Buffers -----------------------------------------------------------------------------------

// A block of receive memory. `pins` counts the buffers queued or handed out in place from it:
// while it is not 0 the reader never moves bytes inside the chunk that a buffer may use. `handed`
// counts those of them handed out to the caller and not yet given back.
struct WQArchive::Chunk {
    explicit Chunk(std::atomic<size_t>& live)
        : live(live), memory(new (std::nothrow) unsigned char[kChunkSize + kAlign])
    {
        if (memory) {
            auto at = reinterpret_cast<uintptr_t>(memory.get());
            base = memory.get() + ((kAlign - at % kAlign) % kAlign);
            live.fetch_add(1);
        }
    }
    ~Chunk()
    {
        if (memory)
            live.fetch_sub(1);
    }
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;
    std::atomic<size_t>& live;
    std::unique_ptr<unsigned char[]> memory;
    unsigned char* base = nullptr;
    std::atomic<int> pins{0};
    std::atomic<int> handed{0};
};

// One buffer handed out: in place in a chunk, or (rarely) a copy of its own.
struct WQArchive::Delivered {
    void* buffer = nullptr;
    std::shared_ptr<Chunk> chunk;
    std::unique_ptr<unsigned char[]> copy;
};

// One entry of the receive queue: a checked frame in place in its chunk (one pin of it), or the
// failure that ended the stream there.
struct WQArchive::Received {
    unsigned char* frame = nullptr;  // the pipeline header
    std::shared_ptr<Chunk> chunk;
    uint32_t length = 0;             // header and payload
    uint32_t type = 0;
    int error = 0;                   // non-zero: the stream failed here; nothing follows
};

// The data connection of the open archive, its receiving thread and its queue.
struct WQArchive::Stream {
    ~Stream()
    {
        if (wakeFd >= 0)
            ::close(wakeFd);
        if (arrivedFd >= 0)
            ::close(arrivedFd);
    }
    std::unique_ptr<CWqNetwork> connection;
    int fd = -1;
    int timeoutSeconds = WQA_DEFAULT_READ_TIMEOUT;
    int wakeFd = -1;     // eventfd: ends the receiving thread's wait for data
    int arrivedFd = -1;  // eventfd: ends the reading thread's wait for a frame
    std::thread receiver;
    std::mutex joinLock;  // one thread joins the receiver

    // Receiving thread only, then whoever joined it: bytes [r, w) of `chunk` are received and
    // not yet queued.
    std::shared_ptr<Chunk> chunk;
    size_t r = kFrameStart;
    size_t w = kFrameStart;

    // Under queueLock_.
    std::deque<Received> queue;
    size_t queuedBytes = 0;       // frame bytes in `queue`
    bool stop = false;            // the stream was dropped, failed or ended: nothing more is taken
    bool readerWaiting = false;   // the reading thread waits on arrivedFd
    bool receiverWaiting = false; // the receiving thread waits on room_

    // Reading thread only (under readLock_).
    bool ended = false;   // PL_FS_CLOSE_AFILE was handed out
    bool broken = false;  // a failed read; the connection is not read again
};

WQArchive::WQArchive(WQJobCtrlClient* jobCtrl, int, const char* clientName)
    : jobCtrl_(jobCtrl), clientName_(clientName ? clientName : "")
{
}

WQArchive::~WQArchive()
{
    dropStream();
    std::lock_guard<std::mutex> reading(readLock_);
    std::lock_guard<std::mutex> hold(stateLock_);
    sessions_.clear();
}

uint64_t WQArchive::setOptions(uint64_t options)
{
    options_.fetch_or(options);
    return 0;
}

void WQArchive::SetSequenceNumber(int64_t sequence)
{
    sequence_.store(sequence);
}

void WQArchive::setSynthFullMode(bool on)
{
    synthFull_ = on;
}

void WQArchive::SetReaderId(int id)
{
    readerId_ = id;
}

void WQArchive::SetUpdateCounterModule2(CUpdatePerfCounter* module)
{
    counterModule_ = module;
}

void WQArchive::SendRestorePerfCounters(bool final)
{
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
    if (!counterModule_)
        return;
    if (!final && now - lastCounterReport_.load() < kCounterReportSeconds)
        return;
    lastCounterReport_.store(now);
    counterModule_->OnUpdatePerfCounter(&perfManager_);
}

int WQArchive::PreOpenArchiveFile(void* preOpenRecord)
{
    if (preOpenRecord)
        std::memcpy(&preOpenType_, preOpenRecord, sizeof preOpenType_);
    return 0;
}

bool WQArchive::isPipeLineRunning()
{
    return running_.load();
}

uint64_t WQArchive::GetResourceConsumerId()
{
    return 0;
}

int WQArchive::getCurrentMediaAgent(char* out)
{
    if (!out)
        return 0;
    std::string address = readSettings().dataMover;
    std::snprintf(out, 256, "%s", address.c_str());
    return address.empty() ? 0 : 1;
}

void WQArchive::unpin(Chunk& chunk)
{
    // A chunk nobody uses any more may be what the receiving thread waits for.
    if (chunk.pins.fetch_sub(1) == 1) {
        std::lock_guard<std::mutex> hold(queueLock_);
        room_.notify_all();
    }
}

void WQArchive::stopReceiver(Stream& s)
{
    {
        std::lock_guard<std::mutex> hold(queueLock_);
        s.stop = true;
    }
    room_.notify_all();
    signalFd(s.wakeFd);
    signalFd(s.arrivedFd);
    std::lock_guard<std::mutex> joining(s.joinLock);
    if (s.receiver.joinable())
        s.receiver.join();
}

void WQArchive::dropStream()
{
    std::shared_ptr<Stream> old;
    {
        std::lock_guard<std::mutex> hold(stateLock_);
        old.swap(stream_);
        running_.store(false);
    }
    if (!old)
        return;
    // The receiving thread ends first, and a read waiting for a buffer returns at once; the
    // reader's own reference keeps the stream alive until it has left.
    stopReceiver(*old);
    old->connection->Close();
    std::lock_guard<std::mutex> reading(readLock_);
    // What was received and not handed out belongs to the stream that was dropped.
    std::deque<Received> stale;
    {
        std::lock_guard<std::mutex> hold(queueLock_);
        stale.swap(old->queue);
        old->queuedBytes = 0;
    }
    for (Received& item : stale)
        if (item.chunk)
            unpin(*item.chunk);
    stale.clear();
    std::lock_guard<std::mutex> hold(bufLock_);
    if (!spare_ || spare_->pins.load() != 0)
        spare_ = old->chunk;
    old->chunk.reset();
}

std::shared_ptr<WQArchive::Chunk> WQArchive::takeChunk()
{
    {
        std::lock_guard<std::mutex> hold(bufLock_);
        if (spare_ && spare_->pins.load() == 0) {
            std::shared_ptr<Chunk> c;
            c.swap(spare_);
            return c;
        }
    }
    auto c = std::make_shared<Chunk>(liveChunks_);
    return c->base ? c : nullptr;
}

int WQArchive::openArchiveFile(OpenArgs_t* args, OpenRet_t* ret)
{
    if (!args || !ret)
        return EINVAL;
    dropStream();

    DataMoverSettings settings = readSettings();
    if (settings.dataMover.empty()) {
        FSR_LOG(-1, "No data mover is configured (Platform/DataMover)");
        return ENOENT;
    }
    auto deadline = Clock::now() + std::chrono::seconds(settings.readTimeout);

    CYvError err;
    std::unique_ptr<CWqNetwork> data = CWqNetwork::Connect(settings.dataMover, err, 30);
    if (!data) {
        FSR_LOG(-1, "Cannot reach the data mover at %s: %s", settings.dataMover.c_str(), err.AsString(1).c_str());
        return errnoOf(err, ECONNREFUSED);
    }
    unsigned char request[WQA_OPEN_REQUEST_SIZE] = {};
    std::memcpy(request, WQA_OPEN_REQUEST_MAGIC, 8);
    putU64(request + 8, args->archFileId);
    putU64(request + 16, args->archGroup);
    putU64(request + 24, args->copyPrecedence);
    putU64(request + 32, args->jobId);
    putU64(request + 40, args->appNumber);
    putU32(request + 48, args->archFileWord);
    unsigned char reply[WQA_OPEN_REPLY_SIZE] = {};
    int rc = sendAll(data->GetFd(), request, sizeof request, deadline);
    if (rc == 0)
        rc = recvAll(data->GetFd(), reply, sizeof reply, deadline);
    if (rc != 0) {
        FSR_LOG(-1, "Open of archive file %llu at the data mover failed: %s",
                static_cast<unsigned long long>(args->archFileId), strerror(rc));
        return rc;
    }
    if (std::memcmp(reply, WQA_OPEN_REPLY_MAGIC, 8) != 0) {
        FSR_LOG(-1, "The data mover answered the open of archive file %llu with an unknown reply",
                static_cast<unsigned long long>(args->archFileId));
        return EPROTO;
    }
    auto status = static_cast<int32_t>(getU32(reply + 8));
    if (status != 0) {
        FSR_LOG(-1, "The data mover refused archive file %llu with status %d",
                static_cast<unsigned long long>(args->archFileId), status);
        return status > 0 ? status : EIO;
    }

    std::unique_ptr<CWqNetwork> session = CWqNetwork::Connect(settings.restoreHead, err, 30);
    if (!session) {
        FSR_LOG(-1, "Cannot reach the Restore Head at %s: %s", settings.restoreHead.c_str(),
                err.AsString(1).c_str());
        return errnoOf(err, ECONNREFUSED);
    }

    auto stream = std::make_shared<Stream>();
    stream->chunk = takeChunk();
    if (!stream->chunk)
        return ENOMEM;
    stream->fd = data->GetFd();
    stream->connection = std::move(data);
    stream->timeoutSeconds = settings.readTimeout;
    stream->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    stream->arrivedFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stream->wakeFd < 0 || stream->arrivedFd < 0) {
        rc = errno;
        FSR_LOG(-1, "No event descriptor for the data connection: %s", strerror(rc));
        return rc;
    }
    try {
        Stream* raw = stream.get();
        stream->receiver = std::thread([this, raw] { receive(*raw); });
    } catch (const std::system_error& e) {
        rc = e.code().value() > 0 ? e.code().value() : EAGAIN;
        FSR_LOG(-1, "The receiving thread of the data connection did not start: %s", strerror(rc));
        return rc;
    }

    std::memset(static_cast<void*>(ret), 0, sizeof *ret);
    ret->restoreHeadSession = session.get();
    ret->copyId = getU64(reply + 16);
    ret->archAppType = getU64(reply + 24);
    {
        std::lock_guard<std::mutex> hold(stateLock_);
        // The controller moves to the new session before the next open: the one before the
        // previous is no longer used by anyone.
        sessions_.push_back(std::move(session));
        if (sessions_.size() > 2)
            sessions_.erase(sessions_.begin());
        stream_ = std::move(stream);
        running_.store(true);
    }
    return 0;
}

int WQArchive::closePipeline(ClosePipelineArgs_t*, ClosePipelineRet_t* ret)
{
    dropStream();
    if (ret)
        ret->errorCode = 0;
    return 0;
}

// ---- Receiving thread --------------------------------------------------------------------------

void WQArchive::receive(Stream& s)
{
    pthread_setname_np(pthread_self(), "fsr-receive");
    for (;;) {
        uint32_t frameLen = 0;
        int rc = fillFrame(s, frameLen);
        if (rc == kStopped)
            return;  // nobody takes what would come now
        Received item;
        if (rc == 0) {
            unsigned char* frame = s.chunk->base + s.r + 4;
            if (getU32(frame) != kPipelineMagic || getU32(frame + 4) != kPipelineVersion ||
                getU32(frame + 36) != frameLen - WQA_PIPELINE_HEADER_SIZE) {
                FSR_LOG(-1, "Data connection frame is not a pipeline buffer");
                rc = EPROTO;
            } else {
                item.frame = frame;
                item.length = frameLen;
                item.type = getU32(frame + 8);
                item.chunk = s.chunk;
                s.chunk->pins.fetch_add(1);
                s.r += 4 + size_t(frameLen);
            }
        }
        item.error = rc;
        // Nothing is received after a failure or the end of the archive file.
        const bool last = rc != 0 || item.type == kTypeCloseAFile;
        bool wake = false;
        bool dropped = false;
        {
            std::lock_guard<std::mutex> hold(queueLock_);
            if (s.stop) {
                dropped = true;
            } else {
                s.queuedBytes += item.length;
                s.queue.push_back(std::move(item));
                wake = s.readerWaiting;
            }
        }
        if (dropped) {
            if (item.chunk)
                unpin(*item.chunk);
            return;
        }
        if (wake)
            signalFd(s.arrivedFd);
        if (last)
            return;
    }
}

// True when the receiving thread may receive more: the caller has less than kReadAhead queued,
// or, once it had, has taken it down to half. False when the stream is to stop.
bool WQArchive::waitForRoom(Stream& s)
{
    std::unique_lock<std::mutex> hold(queueLock_);
    if (s.queuedBytes >= kReadAhead && !s.stop) {
        s.receiverWaiting = true;
        room_.wait(hold, [&s] { return s.stop || s.queuedBytes <= kReadAhead / 2; });
        s.receiverWaiting = false;
    }
    return !s.stop;
}

// Waits until the data connection has bytes (or is closed): 0, kStopped or an errno value.
int WQArchive::waitForData(Stream& s)
{
    pollfd p[2] = {{s.fd, POLLIN, 0}, {s.wakeFd, POLLIN, 0}};
    for (;;) {
        int n = poll(p, 2, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        return p[1].revents ? kStopped : 0;
    }
}

// The chunk the receiving thread goes on in: the spare once nothing uses it; a new one only while
// nothing is queued, so that memory stays what the caller holds plus two chunks. 0, kStopped or
// ENOMEM.
int WQArchive::nextChunk(Stream& s, std::shared_ptr<Chunk>& chunk)
{
    std::unique_lock<std::mutex> hold(queueLock_);
    for (;;) {
        if (s.stop)
            return kStopped;
        {
            std::lock_guard<std::mutex> buffers(bufLock_);
            if (spare_ && spare_->pins.load() == 0) {
                chunk.swap(spare_);
                spare_.reset();
                return 0;
            }
        }
        if (s.queue.empty())
            break;
        s.receiverWaiting = true;
        room_.wait(hold);
        s.receiverWaiting = false;
    }
    hold.unlock();
    chunk = std::make_shared<Chunk>(liveChunks_);
    if (!chunk->base) {
        chunk.reset();
        return ENOMEM;
    }
    return 0;
}

// Moves the unread bytes so that the next frame's buffer starts aligned and `need` bytes from the
// frame's length word fit: to the start of the chunk when nothing queued or handed out lies in
// it; else behind what was received, when there is room (within kLongWindow unless the frame is
// larger); else into another chunk. 0, kStopped or ENOMEM.
int WQArchive::relocate(Stream& s, size_t need)
{
    size_t have = s.w - s.r;
    if (s.chunk->pins.load() == 0) {
        std::memmove(s.chunk->base + kFrameStart, s.chunk->base + s.r, have);
        s.r = kFrameStart;
    } else if (size_t to = (s.w + 4 + kAlign - 1) / kAlign * kAlign - 4;
               to + need <= (kFrameStart + need > kLongWindow ? kChunkSize : kLongWindow)) {
        std::memcpy(s.chunk->base + to, s.chunk->base + s.r, have);
        s.r = to;
    } else {
        std::shared_ptr<Chunk> fresh;
        if (int rc = nextChunk(s, fresh); rc != 0)
            return rc;
        std::memcpy(fresh->base + kFrameStart, s.chunk->base + s.r, have);
        std::lock_guard<std::mutex> hold(bufLock_);
        // The old chunk stays alive through its buffers and is reused once they are back.
        if (!spare_)
            spare_ = s.chunk;
        s.chunk = std::move(fresh);
        s.r = kFrameStart;
    }
    s.w = s.r + have;
    return 0;
}

// Receives until a whole frame lies at s.r: 0 with its length in `frameLen`, kStopped, or an
// errno value.
int WQArchive::fillFrame(Stream& s, uint32_t& frameLen)
{
    for (;;) {
        size_t have = s.w - s.r;
        size_t ask;  // most to receive now
        if (have >= 4) {
            frameLen = getU32(s.chunk->base + s.r);
            if (frameLen < WQA_PIPELINE_HEADER_SIZE || frameLen > WQA_MAX_FRAME) {
                FSR_LOG(-1, "Data connection frame of %u bytes is outside %u..%u", frameLen,
                        WQA_PIPELINE_HEADER_SIZE, WQA_MAX_FRAME);
                return EPROTO;
            }
            const size_t want = 4 + size_t(frameLen);  // bytes from s.r this frame needs
            if (have >= want)
                return 0;
            // A long frame is received up to its end and the next length word only, so the next
            // long frame can be placed aligned too; short frames come in bulk.
            const bool isLong = frameLen >= kLongFrame;
            const size_t need = isLong ? want + 4 : want;
            const bool aligned = (s.r + 4) % kAlign == 0;
            if ((isLong && !aligned) || s.r + want > kChunkSize) {
                if (int rc = relocate(s, need); rc != 0)
                    return rc;
            }
            ask = isLong ? need - (s.w - s.r) : kBulkRead;
        } else {
            if (have == 0 && s.chunk->pins.load() == 0) {
                s.r = s.w = kFrameStart;
            } else if (kChunkSize - s.w < kBulkRead) {
                if (int rc = relocate(s, kBulkRead); rc != 0)
                    return rc;
            }
            ask = kBulkRead;
        }
        ask = std::min(ask, kChunkSize - s.w);
        if (!waitForRoom(s))
            return kStopped;

        // Receive first and wait only when nothing is there: while the data mover keeps ahead,
        // that saves a poll on every buffer.
        ssize_t n = recv(s.fd, s.chunk->base + s.w, ask, MSG_DONTWAIT);
        if (n > 0) {
            s.w += static_cast<size_t>(n);
            continue;
        }
        if (n == 0)
            return ECONNRESET;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return errno;
        if (int rc = waitForData(s); rc != 0)
            return rc;
    }
}

// ---- Reading thread ----------------------------------------------------------------------------

// The next queued entry, waiting up to the stream's read time-out: 0, ETIMEDOUT, or ECONNRESET
// when the stream was dropped meanwhile (what it had queued is not handed out). The wait is a
// poll, so a cancelled reading thread unwinds from it as from a receive.
int WQArchive::takeReceived(Stream& s, Received& item)
{
    auto deadline = Clock::now() + std::chrono::seconds(s.timeoutSeconds);
    bool expired = false;
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(queueLock_);
            s.readerWaiting = false;
            if (s.stop)
                return ECONNRESET;
            if (!s.queue.empty()) {
                item = std::move(s.queue.front());
                s.queue.pop_front();
                s.queuedBytes -= item.length;
                if (s.receiverWaiting && (s.queuedBytes <= kReadAhead / 2 || s.queue.empty()))
                    room_.notify_all();
                return 0;
            }
            if (expired)
                return ETIMEDOUT;
            s.readerWaiting = true;
        }
        pollfd p{s.arrivedFd, POLLIN, 0};
        int n = poll(&p, 1, msLeft(deadline));
        if (n < 0 && errno != EINTR)
            return errno;
        if (n > 0) {
            uint64_t count;
            ssize_t got = ::read(s.arrivedFd, &count, sizeof count);
            (void)got;
        }
        expired = n == 0 || msLeft(deadline) == 0;
    }
}

int WQArchive::readBuffer(ReadBufArgs_t*, ReadBufRet_t* ret)
{
    if (!ret)
        return 0;
    *ret = ReadBufRet_t{};
    std::lock_guard<std::mutex> reading(readLock_);
    std::shared_ptr<Stream> stream;
    {
        std::lock_guard<std::mutex> hold(stateLock_);
        stream = stream_;
    }
    if (!stream || stream->broken || stream->ended) {
        ret->errorCode = stream && stream->ended ? ENODATA : ENOTCONN;
        return 0;
    }
    Stream& s = *stream;

    Received item;
    int rc = takeReceived(s, item);
    if (rc == 0)
        rc = item.error;
    if (rc != 0) {
        s.broken = true;
        running_.store(false);
        stopReceiver(s);
        if (rc == ECONNRESET)
            FSR_LOG(-1, "The data mover closed the data connection");
        else
            FSR_LOG(-1, "Read from the data mover failed: %s", strerror(rc));
        ret->errorCode = rc;
        return 0;
    }

    unsigned char* frame = item.frame;
    const uint32_t frameLen = item.length;
    Chunk& chunk = *item.chunk;
    Delivered d;
    if (reinterpret_cast<uintptr_t>(frame) % kAlign == 0) {
        chunk.handed.fetch_add(1);
        d.chunk = std::move(item.chunk);
        d.buffer = frame;
    } else if (chunk.handed.load() == 0) {
        // Nothing handed out lives in this chunk and everything queued before this buffer was
        // handed out: the bytes just before it are nobody's. Slide it back onto the alignment.
        unsigned char* to = frame - reinterpret_cast<uintptr_t>(frame) % kAlign;
        std::memmove(to, frame, frameLen);
        chunk.handed.fetch_add(1);
        d.chunk = std::move(item.chunk);
        d.buffer = to;
    } else {
        d.copy.reset(new (std::nothrow) unsigned char[frameLen + kAlign]);
        if (!d.copy) {
            // The buffer stays first in the queue for the next read.
            std::lock_guard<std::mutex> hold(queueLock_);
            s.queuedBytes += item.length;
            s.queue.push_front(std::move(item));
            ret->errorCode = ENOMEM;
            return 0;
        }
        auto at = reinterpret_cast<uintptr_t>(d.copy.get());
        unsigned char* to = d.copy.get() + ((kAlign - at % kAlign) % kAlign);
        std::memcpy(to, frame, frameLen);
        d.buffer = to;
        std::shared_ptr<Chunk> done = std::move(item.chunk);
        unpin(*done);
    }

    ret->buffer = d.buffer;
    ret->type = item.type;
    ret->length = frameLen - WQA_PIPELINE_HEADER_SIZE;
    {
        std::lock_guard<std::mutex> hold(bufLock_);
        delivered_.push_back(std::move(d));
    }
    if (ret->type == kTypeCloseAFile) {
        s.ended = true;
        running_.store(false);
        stopReceiver(s);  // it has ended after queuing this buffer
    }
    return 1;
}

int WQArchive::freeBuffer(FreeBufArgs_t* args, FreeBufRet_t* ret)
{
    int rc = EINVAL;
    std::shared_ptr<Chunk> chunk;
    std::unique_ptr<unsigned char[]> copy;
    if (args && args->buffer) {
        std::lock_guard<std::mutex> hold(bufLock_);
        // Buffers come back in the order they went out, nearly always the last one.
        for (size_t i = delivered_.size(); i-- > 0;) {
            if (delivered_[i].buffer != args->buffer)
                continue;
            chunk = std::move(delivered_[i].chunk);
            copy = std::move(delivered_[i].copy);
            delivered_.erase(delivered_.begin() + static_cast<std::ptrdiff_t>(i));
            rc = 0;
            break;
        }
    }
    if (chunk) {
        chunk->handed.fetch_sub(1);
        unpin(*chunk);
    }
    if (ret)
        ret->errorCode = rc;
    return rc;
}

size_t WQArchive::outstandingBuffers()
{
    std::lock_guard<std::mutex> hold(bufLock_);
    return delivered_.size();
}

size_t WQArchive::chunkBytes()
{
    return liveChunks_.load() * kChunkSize;
}

void RZFileHeaderVersionFix(RZFileHeader* header)
{
    if (!header || header->h_version != 1)
        return;
    unsigned char word[4];
    std::memcpy(word, &header->h_isFromHFS, 4);
    header->h_isFromHFS = getU32(word) != 0 ? 1 : 0;
    std::memset(header->h_unused121, 0, sizeof header->h_unused121);
    header->h_version = 2;
}
