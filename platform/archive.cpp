#include "platform/archive.h"

#include <arpa/inet.h>
#include <libdeflate.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>

#include "platform/item_header.h"
#include "platform/log.h"
#include "platform/network.h"
#include "platform/pipeline_wire.h"
#include "platform/poll_until.h"
#include "platform/settings.h"

namespace {

using Clock = std::chrono::steady_clock;

// Buffers are handed out at this alignment; their records may then be read in place.
constexpr size_t kAlign = 16;
// The length word sits just before the buffer, so a fresh frame starts here in a chunk.
constexpr size_t kFrameStart = kAlign - 4;
// Most one receive asks for while reading short frames in bulk.
constexpr size_t kBulkRead = 1024 * 1024;
// A bulk receive starts only with room for a whole data buffer behind it.
constexpr size_t kMinBulkRoom = 96 * 1024;
// Frames from this length on are received on their own, aligned, and handed out in place.
constexpr uint32_t kLongFrame = 16 * 1024;
// An ordinary chunk: a bulk receive and a few data buffers (64 KiB). A frame longer than fits
// (up to 4 MiB) gets a chunk of its own size. Every page of a chunk costs a fault when it is
// first touched, so chunks are no larger than they need to be and are reused.
constexpr size_t kChunkUse = kFrameStart + kBulkRead + 128 * 1024;
// Chunks whose buffers have all come back that are kept for reuse. Buffers held by the
// write-behind (2 MiB queued) lie in about three chunks; more are never in use at once.
constexpr size_t kIdleChunks = 4;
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
            int ready = PollUntil(fd, POLLOUT, deadline);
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
        int ready = PollUntil(fd, POLLIN, deadline);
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

int WQJobPerfManager::AddPerfCounter(int kind, uint32_t id, uint32_t seconds, uint64_t bytes, uint32_t count, void*)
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

// A block of receive memory. `pins` counts the buffers handed out in place from it: while it is
// not 0 the reader never moves bytes inside the chunk.
struct WQArchive::Chunk {
    explicit Chunk(size_t bytes) : memory(new (std::nothrow) unsigned char[bytes + kAlign]), size(bytes)
    {
        if (memory) {
            auto at = reinterpret_cast<uintptr_t>(memory.get());
            base = memory.get() + ((kAlign - at % kAlign) % kAlign);
        }
    }
    std::unique_ptr<unsigned char[]> memory;
    unsigned char* base = nullptr;
    size_t size;  // usable bytes from base
    std::atomic<int> pins{0};
};

// One buffer handed out: in place in a chunk, or (rarely) a copy of its own.
struct WQArchive::Delivered {
    void* buffer = nullptr;
    std::shared_ptr<Chunk> chunk;
    std::unique_ptr<unsigned char[]> copy;
};

// The data connection of the open archive and its parse state: bytes [r, w) of `chunk` are
// received and not yet handed out.
struct WQArchive::Stream {
    std::unique_ptr<CWqNetwork> connection;
    int fd = -1;
    int timeoutSeconds = WQA_DEFAULT_READ_TIMEOUT;
    std::shared_ptr<Chunk> chunk;
    size_t r = kFrameStart;
    size_t w = kFrameStart;
    bool ended = false;   // PL_FS_CLOSE_AFILE was handed out
    bool broken = false;  // a failed read; the connection is not read again
    // A buffer of an item failed its checksum: the rest of that item's buffers are passed over.
    bool skippingDamagedItem = false;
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
    // A read blocked on the connection returns at once; the reader's own reference keeps the
    // stream alive until it has left.
    old->connection->Close();
    std::lock_guard<std::mutex> reading(readLock_);
    std::lock_guard<std::mutex> hold(bufLock_);
    if (!spare_ || spare_->pins.load() != 0)
        spare_ = old->chunk;
    old->chunk.reset();
}

std::shared_ptr<WQArchive::Chunk> WQArchive::takeChunk(size_t bytes)
{
    {
        std::lock_guard<std::mutex> hold(bufLock_);
        if (spare_ && spare_->pins.load() == 0 && spare_->size >= bytes) {
            std::shared_ptr<Chunk> c;
            c.swap(spare_);
            return c;
        }
        if (!idle_.empty() && idle_.back()->size >= bytes) {
            std::shared_ptr<Chunk> c = std::move(idle_.back());
            idle_.pop_back();
            return c;
        }
    }
    auto c = std::make_shared<Chunk>(std::max(bytes, kChunkUse));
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
    putU64(request + WQA_OPEN_REQUEST_AT_ARCHIVE_FILE, args->archFileId);
    putU64(request + WQA_OPEN_REQUEST_AT_ARCHIVE_GROUP, args->archGroup);
    putU64(request + WQA_OPEN_REQUEST_AT_COPY_PRECEDENCE, args->copyPrecedence);
    putU64(request + WQA_OPEN_REQUEST_AT_JOB, args->jobId);
    putU64(request + WQA_OPEN_REQUEST_AT_APP_NUMBER, args->appNumber);
    putU32(request + WQA_OPEN_REQUEST_AT_ARCHIVE_FILE_WORD, args->archFileWord);
    unsigned char reply[WQA_OPEN_REPLY_SIZE] = {};
    int rc = sendAll(data->GetFd(), request, sizeof request, deadline);
    // The Restore Head is reached while the data mover opens the archive file: nothing goes over
    // that session before the open is answered, and the two waits overlap.
    CYvError sessionErr;
    std::unique_ptr<CWqNetwork> session;
    if (rc == 0) {
        session = CWqNetwork::Connect(settings.restoreHead, sessionErr, 30);
        deadline = Clock::now() + std::chrono::seconds(settings.readTimeout);
        rc = recvAll(data->GetFd(), reply, sizeof reply, deadline);
    }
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
    auto status = static_cast<int32_t>(getU32(reply + WQA_OPEN_REPLY_AT_STATUS));
    if (status != 0) {
        FSR_LOG(-1, "The data mover refused archive file %llu with status %d",
                static_cast<unsigned long long>(args->archFileId), status);
        return status > 0 ? status : EIO;
    }

    if (!session) {
        FSR_LOG(-1, "Cannot reach the Restore Head at %s: %s", settings.restoreHead.c_str(),
                sessionErr.AsString(1).c_str());
        return errnoOf(sessionErr, ECONNREFUSED);
    }

    auto stream = std::make_shared<Stream>();
    stream->chunk = takeChunk(kChunkUse);
    if (!stream->chunk)
        return ENOMEM;
    stream->fd = data->GetFd();
    stream->connection = std::move(data);
    stream->timeoutSeconds = settings.readTimeout;

    std::memset(static_cast<void*>(ret), 0, sizeof *ret);
    ret->restoreHeadSession = session.get();
    ret->copyId = getU64(reply + WQA_OPEN_REPLY_AT_COPY_ID);
    ret->archAppType = getU64(reply + WQA_OPEN_REPLY_AT_APP_TYPE);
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

// Moves the unread bytes to the start of a chunk of at least `bytes`, so that the next frame's
// buffer starts aligned and fits behind them: inside the chunk when nothing handed out lies in it
// and it is large enough, else into another chunk. False when no memory is left.
bool WQArchive::relocate(Stream& s, size_t bytes)
{
    size_t have = s.w - s.r;
    if (s.chunk->pins.load() == 0 && s.chunk->size >= bytes) {
        std::memmove(s.chunk->base + kFrameStart, s.chunk->base + s.r, have);
    } else {
        std::shared_ptr<Chunk> fresh = takeChunk(bytes);
        if (!fresh)
            return false;
        std::memcpy(fresh->base + kFrameStart, s.chunk->base + s.r, have);
        std::lock_guard<std::mutex> hold(bufLock_);
        // The old chunk stays alive through its buffers and is reused once they are back.
        if (!spare_)
            spare_ = s.chunk;
        s.chunk = std::move(fresh);
    }
    s.r = kFrameStart;
    s.w = kFrameStart + have;
    return true;
}

// Receives until a whole frame lies at s.r: 0 with its length in `frameLen`, else an errno value.
int WQArchive::fillFrame(Stream& s, uint32_t& frameLen, int timeoutMs)
{
    // Set at the first wait: most frames are whole in the chunk already, and a clock read for
    // each would cost more than taking the frame.
    std::optional<Clock::time_point> deadline;
    for (;;) {
        size_t have = s.w - s.r;
        size_t want;             // bytes from s.r this frame needs
        size_t ask;              // most to receive now
        size_t end = kChunkUse;  // receives stay below this offset of the chunk
        if (have >= 4) {
            frameLen = getU32(s.chunk->base + s.r);
            if (frameLen < WQA_PIPELINE_HEADER_SIZE || frameLen > WQA_MAX_FRAME) {
                FSR_LOG(-1, "Data connection frame of %u bytes is outside %u..%u", frameLen, WQA_PIPELINE_HEADER_SIZE,
                        WQA_MAX_FRAME);
                return EPROTO;
            }
            want = 4 + size_t(frameLen);
            if (have >= want)
                return 0;
            // A frame longer than an ordinary chunk holds gets a chunk of its own size; ordinary
            // frames stay in the first part of a chunk made for a long one.
            const size_t room = kFrameStart + want + 4;
            end = room <= kChunkUse ? kChunkUse : room;
            if (end > s.chunk->size) {
                if (!relocate(s, end))
                    return ENOMEM;
                continue;
            }
            const size_t pad = (kAlign - (s.r + 4) % kAlign) % kAlign;
            if (frameLen >= kLongFrame && pad != 0 && s.r + pad + want + 4 <= end) {
                // Forward within the chunk: nothing handed out lies at or after s.r, so this is
                // safe while buffers before it are still held (by the write-behind, say).
                std::memmove(s.chunk->base + s.r + pad, s.chunk->base + s.r, have);
                s.r += pad;
                s.w += pad;
            } else if (frameLen >= kLongFrame && pad != 0) {
                if (!relocate(s, end))
                    return ENOMEM;
            } else if (s.r + want > end) {
                if (!relocate(s, end))
                    return ENOMEM;
            }
            // A long frame is received up to its end and the next length word only, so the next
            // long frame can be placed aligned too; short frames come in bulk.
            ask = frameLen >= kLongFrame ? want + 4 - (s.w - s.r) : kBulkRead;
        } else {
            if (have == 0 && s.chunk->pins.load() == 0) {
                s.r = s.w = kFrameStart;
            } else if (s.w + kMinBulkRoom > kChunkUse) {
                if (!relocate(s, kChunkUse))
                    return ENOMEM;
            }
            ask = kBulkRead;
        }
        ask = std::min(ask, end - s.w);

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
        if (!deadline)
            deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        int ready = PollUntil(s.fd, POLLIN, *deadline);
        if (ready == 0)
            return ETIMEDOUT;
        if (ready < 0)
            return errno;
    }
}

namespace {

constexpr size_t kReadErrWords = 10;  // the read-error report's payload: ten u64 words

uint32_t payloadCrc(const unsigned char* frame, uint32_t frameLen)
{
    const size_t length = frameLen - WQA_PIPELINE_HEADER_SIZE;
    return length == 0 ? 0 : libdeflate_crc32(0, frame + WQA_PIPELINE_HEADER_SIZE, length);
}

// The read-error report that stands for the item whose buffer `damaged` failed its checksum:
// the archive id and the buffer's archive-file offset, as a data mover reports a read it could
// not make, so FIR names the item. Written at `out` (header and payload).
void buildReadErrorFor(const unsigned char* damaged, unsigned char* out)
{
    std::memset(out, 0, WQA_PIPELINE_HEADER_SIZE + kReadErrWords * 8);
    unsigned char* payload = out + WQA_PIPELINE_HEADER_SIZE;
    const uint32_t archiveId = getU32(damaged + FSR_PIPELINE_AT_ARCHIVE_ID);
    putU64(payload + 6 * 8, archiveId);
    putU64(payload + 7 * 8, getU64(damaged + FSR_PIPELINE_AT_OFFSET));
    putU32(out + FSR_PIPELINE_AT_MAGIC, FSR_PIPELINE_MAGIC);
    putU32(out + FSR_PIPELINE_AT_VERSION, FSR_PIPELINE_VERSION);
    putU32(out + FSR_PIPELINE_AT_TYPE, PL_FS_READ_ERR);
    std::memcpy(out + FSR_PIPELINE_AT_SEQUENCE, damaged + FSR_PIPELINE_AT_SEQUENCE, 16);  // sequence, offset
    putU32(out + FSR_PIPELINE_AT_ARCHIVE_ID, archiveId);
    putU32(out + FSR_PIPELINE_AT_PAYLOAD_LENGTH, kReadErrWords * 8);
    putU32(out + FSR_PIPELINE_AT_STORED_LENGTH, kReadErrWords * 8);
    putU32(out + FSR_PIPELINE_AT_ITEM_NUMBER, getU32(damaged + FSR_PIPELINE_AT_ITEM_NUMBER));
    putU32(out + FSR_PIPELINE_AT_PAYLOAD_CRC, libdeflate_crc32(0, payload, kReadErrWords * 8));
}

}  // namespace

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

    uint32_t frameLen = 0;
    int rc = 0;
    bool damaged = false;
    for (;;) {
        rc = fillFrame(s, frameLen, s.timeoutSeconds * 1000);
        if (rc != 0)
            break;
        const unsigned char* frame = s.chunk->base + s.r + 4;
        if (getU32(frame + FSR_PIPELINE_AT_MAGIC) != FSR_PIPELINE_MAGIC ||
            getU32(frame + FSR_PIPELINE_AT_VERSION) != FSR_PIPELINE_VERSION ||
            getU32(frame + FSR_PIPELINE_AT_PAYLOAD_LENGTH) != frameLen - WQA_PIPELINE_HEADER_SIZE) {
            FSR_LOG(-1, "Data connection frame is not a pipeline buffer");
            rc = EPROTO;
            break;
        }
        const uint32_t type = getU32(frame + FSR_PIPELINE_AT_TYPE);
        const bool itemBody =
            FsrIsItemBodyType(type) && !(getU32(frame + FSR_PIPELINE_AT_FLAGS) & FSR_BUF_FLAG_ITEM_START);
        if (s.skippingDamagedItem && itemBody) {
            // The rest of an item already reported as a read error: none of it is written.
            s.skippingDamagedItem = type != PL_FS_EOF && type != PL_FS_BAD_FILE;
            s.r += 4 + size_t(frameLen);
            continue;
        }
        s.skippingDamagedItem = false;
        if (payloadCrc(frame, frameLen) != getU32(frame + FSR_PIPELINE_AT_PAYLOAD_CRC)) {
            FSR_LOG(-1,
                    "Checksum mismatch in the buffer of type %u at offset %llu of archive file %u (item %u): the "
                    "item is reported as a read error",
                    type, static_cast<unsigned long long>(getU64(frame + FSR_PIPELINE_AT_OFFSET)),
                    getU32(frame + FSR_PIPELINE_AT_ARCHIVE_ID), getU32(frame + FSR_PIPELINE_AT_ITEM_NUMBER));
            damaged = true;
            // What follows belongs to the damaged item unless it was the item's last buffer or no
            // item's at all.
            s.skippingDamagedItem = (itemBody && type != PL_FS_EOF && type != PL_FS_BAD_FILE) ||
                                    (getU32(frame + FSR_PIPELINE_AT_FLAGS) & FSR_BUF_FLAG_ITEM_START);
        }
        break;
    }
    if (rc != 0) {
        s.broken = true;
        running_.store(false);
        if (rc == ECONNRESET)
            FSR_LOG(-1, "The data mover closed the data connection");
        else
            FSR_LOG(-1, "Read from the data mover failed: %s", strerror(rc));
        ret->errorCode = rc;
        return 0;
    }

    unsigned char* frame = s.chunk->base + s.r + 4;
    Delivered d;
    // The bytes handed out: the frame, or for a damaged one the read-error report in its place.
    const size_t handed = damaged ? WQA_PIPELINE_HEADER_SIZE + kReadErrWords * 8 : frameLen;
    // A data buffer's payload is file bytes, never read as records: it is handed out where it
    // lies. Moving or copying it onto the alignment would copy every byte of it once more.
    if (!damaged && ((s.r + 4) % kAlign == 0 || getU32(frame + FSR_PIPELINE_AT_TYPE) == PL_DATA)) {
        d.chunk = s.chunk;
        s.chunk->pins.fetch_add(1);
        d.buffer = frame;
    } else if (!damaged && s.chunk->pins.load() == 0) {
        // Nothing handed out lives in this chunk: slide the buffer back onto the alignment.
        unsigned char* to = s.chunk->base + ((s.r + 4) / kAlign) * kAlign;
        std::memmove(to, frame, frameLen);
        d.chunk = s.chunk;
        s.chunk->pins.fetch_add(1);
        d.buffer = to;
    } else {
        d.copy.reset(new (std::nothrow) unsigned char[handed + kAlign]);
        if (!d.copy) {
            ret->errorCode = ENOMEM;
            return 0;
        }
        auto at = reinterpret_cast<uintptr_t>(d.copy.get());
        unsigned char* to = d.copy.get() + ((kAlign - at % kAlign) % kAlign);
        // The damaged bytes are never handed out.
        if (damaged)
            buildReadErrorFor(frame, to);
        else
            std::memcpy(to, frame, frameLen);
        d.buffer = to;
    }
    s.r += 4 + size_t(frameLen);

    const auto* header = static_cast<const unsigned char*>(d.buffer);
    ret->buffer = d.buffer;
    ret->type = getU32(header + FSR_PIPELINE_AT_TYPE);
    ret->length = handed - WQA_PIPELINE_HEADER_SIZE;
    {
        std::lock_guard<std::mutex> hold(bufLock_);
        delivered_.push_back(std::move(d));
    }
    if (ret->type == PL_FS_CLOSE_AFILE) {
        s.ended = true;
        running_.store(false);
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
        if (chunk && chunk->pins.fetch_sub(1) == 1 && chunk.use_count() == 1 && chunk->size == kChunkUse &&
            idle_.size() < kIdleChunks) {
            // Its last buffer is back and nothing else holds it: kept for the next chunk taken, so
            // receives land in memory already mapped rather than in fresh pages faulted in one by one.
            idle_.push_back(std::move(chunk));
        }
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
    std::vector<const Chunk*> seen;
    auto add = [&seen](const Chunk* c) {
        if (c && std::find(seen.begin(), seen.end(), c) == seen.end())
            seen.push_back(c);
    };
    {
        std::lock_guard<std::mutex> hold(stateLock_);
        if (stream_)
            add(stream_->chunk.get());
    }
    std::lock_guard<std::mutex> hold(bufLock_);
    add(spare_.get());
    for (const auto& c : idle_)
        add(c.get());
    for (const Delivered& d : delivered_)
        add(d.chunk.get());
    size_t bytes = 0;
    for (const Chunk* c : seen)
        bytes += c->size;
    return bytes;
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
