#include "tools/common/data_mover.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>

#include "platform/log.h"
#include "platform/network.h"
#include "platform/pipeline_wire.h"
#include "platform/poll_until.h"
#include "platform/wire.h"
#include "restore/codec/extent_format.h"
#include "tools/common/read_ahead_cursor.h"

using Clock = std::chrono::steady_clock;

namespace {

// How long a new data connection may take to send its open request.
constexpr int kOpenRequestMs = 30000;
// Threads waiting on each listener before the host connects: one to take the connection and one
// to go on accepting meanwhile.
constexpr int kAcceptorsAtStart = 2;
// Send buffer of a data connection (bytes asked for; see RunStreamer).
constexpr int kDataSendBuffer = 4 * 1024 * 1024;
// Room for one received control record; arrays and texts land in the connection's arena.
constexpr size_t kSessionBufferWords = 64 * 1024 / 8;

uint64_t GetBe64(const unsigned char* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return be64toh(v);
}
void PutBe64(unsigned char* p, uint64_t v)
{
    v = htobe64(v);
    std::memcpy(p, &v, 8);
}
void PutBe32(unsigned char* p, uint32_t v)
{
    v = htobe32(v);
    std::memcpy(p, &v, 4);
}

// Reads exactly `n` bytes, waiting at most `timeoutMs` in all. False on a time-out, an error or
// the end of the stream.
bool ReadExact(int fd, unsigned char* out, size_t n, int timeoutMs)
{
    const FsrDeadline deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t done = 0;
    while (done < n) {
        if (PollUntil(fd, POLLIN, deadline) <= 0)
            return false;
        ssize_t got = recv(fd, out + done, n - done, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// Frames of the data connection (the 4-byte big-endian length, then the buffer), gathered so
// that the buffers of one read of the archive file go out in one system call.
class FrameBatch {
public:
    static constexpr size_t kMaxFrames = 64;

    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == kMaxFrames; }
    size_t frames() const { return count_; }
    uint64_t bytes() const { return bytes_; }
    // `buffer` must stay valid until Send.
    void Add(const unsigned char* buffer, size_t length)
    {
        PutBe32(prefixes_[count_], static_cast<uint32_t>(length));
        parts_[2 * count_] = {prefixes_[count_], 4};
        parts_[2 * count_ + 1] = {const_cast<unsigned char*>(buffer), length};
        ++count_;
        bytes_ += length;
    }
    // Sends every frame added and empties the batch; false when the connection failed.
    bool Send(int fd)
    {
        size_t first = 0;  // parts before it went out whole
        const size_t parts = 2 * count_;
        while (first < parts) {
            msghdr message{};
            message.msg_iov = parts_ + first;
            message.msg_iovlen = parts - first;
            ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            // Skip what went out already.
            auto sent = static_cast<size_t>(n);
            while (first < parts && sent >= parts_[first].iov_len)
                sent -= parts_[first++].iov_len;
            if (sent > 0) {
                parts_[first].iov_base = static_cast<char*>(parts_[first].iov_base) + sent;
                parts_[first].iov_len -= sent;
            }
        }
        count_ = 0;
        bytes_ = 0;
        return true;
    }

private:
    unsigned char prefixes_[kMaxFrames][4];
    iovec parts_[2 * kMaxFrames];
    size_t count_ = 0;
    uint64_t bytes_ = 0;
};

}  // namespace

// One piece of work a Restore Head session hands to its data connection.
struct Work {
    enum Kind { Seek, Probe, ReadAll, Close, Stop } kind = Seek;
    uint64_t offset = 0;  // Seek
    uint64_t token = 0;   // Probe
    uint64_t flags = 0;   // Probe
};

struct FsrDataMover::Stream {
    std::unique_ptr<CWqNetwork> connection;  // its socket carries raw frames, not control messages
    uint64_t archiveFileId = 0;
    FsrArchiveFileReader reader;
    uint64_t sequence = 0;  // of the buffers this data mover makes itself
    // The archive's index, loaded at the first damaged buffer: it names the damaged item and
    // finds the next one after it.
    std::unique_ptr<FsrArchiveFileReader> index;
    bool indexTried = false;

    std::mutex lock;  // guards the fields below
    std::condition_variable wake;
    std::deque<Work> work;
    // Offsets of the seek entries queued since the streamer last looked.
    std::vector<uint64_t> planned;
    bool opened = false;  // answered with status 0
    bool paired = false;
    bool finished = false;              // PL_FS_CLOSE_AFILE sent or the connection lost
    std::atomic<bool> stopNow{false};   // FSR_MSG_STOP: drop the item in flight
    std::atomic<bool> shutdown{false};  // the data mover is stopping

    void Push(const Work& w)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (w.kind == Work::Stop) {
            work.clear();
            planned.clear();
            stopNow = true;
        }
        work.push_back(w);
        wake.notify_all();
    }
    // The items of one seek array, under one lock.
    void PushSeeks(const std::vector<uint64_t>& offsets)
    {
        if (offsets.empty())
            return;
        std::lock_guard<std::mutex> guard(lock);
        for (uint64_t offset : offsets) {
            Work w;
            w.kind = Work::Seek;
            w.offset = offset;
            work.push_back(w);
        }
        planned.insert(planned.end(), offsets.begin(), offsets.end());
        wake.notify_all();
    }
};

struct FsrDataMover::Session {
    std::unique_ptr<CWqNetwork> connection;
    std::shared_ptr<Stream> stream;  // after its FSR_MSG_OPEN_ARCHIVE
};

FsrSeekEntry FsrSeekEntryForItem(const FsrIndexEntry& item)
{
    FsrSeekEntry entry;
    entry.offset = item.offset;
    entry.path = item.path;
    if (item.flags & FSR_INDEX_DIR)
        entry.flags |= SEEK_ARCHIVE_DIRECTORY_FLAG;
    if (item.flags & (FSR_INDEX_HARDLINK | FSR_INDEX_HL_SECONDARY))
        entry.flags |= SEEK_ARCHIVE_HLINK_FLAG;
    return entry;
}

FsrSeekArrayRecord::FsrSeekArrayRecord(const std::vector<FsrSeekEntry>& from)
{
    paths.reserve(from.size());
    entries.resize(from.size());
    for (size_t i = 0; i < from.size(); ++i) {
        paths.push_back(from[i].path);
        entries[i].offset = from[i].offset;
        entries[i].version = 1;
        entries[i].flags = from[i].flags;
    }
    // After the last push_back: the texts no longer move.
    for (size_t i = 0; i < from.size(); ++i)
        entries[i].path = paths[i].data();
    array.count = static_cast<uint32_t>(entries.size());
    array.entries = entries.empty() ? nullptr : entries.data();
}

bool FsrArchiveCatalog::ListArchiveFiles(const std::string& dir, std::vector<uint64_t>* ids, std::string* error)
{
    ids->clear();
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) {
        *error = "cannot read archive directory " + dir + ": " + ec.message();
        return false;
    }
    for (const auto& entry : it) {
        std::string name = entry.path().filename().string();
        const std::string suffix = ".afile";
        if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        std::string stem = name.substr(0, name.size() - suffix.size());
        if (stem.find_first_not_of("0123456789") != std::string::npos || stem.size() > 19)
            continue;
        ids->push_back(std::stoull(stem));
    }
    if (ids->empty()) {
        *error = "no archive file (N.afile) in " + dir;
        return false;
    }
    return true;
}

bool FsrArchiveCatalog::Load(const std::string& dir, std::string* error)
{
    readers_.clear();
    std::vector<uint64_t> ids;
    if (!ListArchiveFiles(dir, &ids, error))
        return false;
    for (uint64_t id : ids) {
        auto reader = std::make_unique<FsrArchiveFileReader>();
        CYvError openError = reader->Open(dir, id);
        if (openError.IsError()) {
            *error = "cannot open archive " + std::to_string(id) + " in " + dir + ": " + openError.AsString(1);
            readers_.clear();
            return false;
        }
        readers_[id] = std::move(reader);
    }
    return true;
}

std::vector<uint64_t> FsrArchiveCatalog::ArchiveIds() const
{
    std::vector<uint64_t> ids;
    for (const auto& [id, reader] : readers_)
        ids.push_back(id);
    return ids;
}

const std::vector<FsrIndexEntry>* FsrArchiveCatalog::Items(uint64_t id) const
{
    auto found = readers_.find(id);
    return found == readers_.end() ? nullptr : &found->second->items();
}

const FsrIndexEntry* FsrArchiveCatalog::Find(uint64_t id, const std::string& path) const
{
    const std::vector<FsrIndexEntry>* items = Items(id);
    if (!items)
        return nullptr;
    for (const FsrIndexEntry& item : *items)
        if (item.path == path)
            return &item;
    return nullptr;
}

FsrDataMover::FsrDataMover() = default;

FsrDataMover::~FsrDataMover()
{
    Stop();
}

void FsrDataMover::SetLineSink(LineSink sink)
{
    std::lock_guard<std::mutex> guard(lock_);
    sink_ = std::move(sink);
}

std::string FsrDataMover::DataAddress() const
{
    return dataAddress_;
}
std::string FsrDataMover::RestoreHeadAddress() const
{
    return headAddress_;
}

bool FsrDataMover::Start(const std::string& archiveDir, const std::string& dataAddress,
                         const std::string& restoreHeadAddress, std::string* error)
{
    if (!Listen(archiveDir, dataAddress, restoreHeadAddress, error))
        return false;
    Serve();
    return true;
}

bool FsrDataMover::Listen(const std::string& archiveDir, const std::string& dataAddress,
                          const std::string& restoreHeadAddress, std::string* error)
{
    archiveDir_ = archiveDir;
    CYvError listenError;
    dataListener_ = CWqListener::Listen(dataAddress, listenError);
    if (!dataListener_) {
        *error = "cannot listen on " + dataAddress + ": " + listenError.AsString(1);
        return false;
    }
    headListener_ = CWqListener::Listen(restoreHeadAddress, listenError);
    if (!headListener_) {
        *error = "cannot listen on " + restoreHeadAddress + ": " + listenError.AsString(1);
        dataListener_.reset();
        return false;
    }
    dataAddress_ = dataListener_->GetAddress();
    headAddress_ = headListener_->GetAddress();
    FSR_LOG(1, "Data mover for %s at %s, Restore Head at %s", archiveDir_.c_str(), dataAddress_.c_str(),
            headAddress_.c_str());
    return true;
}

void FsrDataMover::Serve()
{
    if (!dataListener_ || !headListener_)
        return;
    CWqListener* data = dataListener_.get();
    CWqListener* head = headListener_.get();
    // Two threads wait on each listener: the one that takes the host's connection serves it while
    // the other goes on accepting, so no thread start stands between the connect and the first
    // answer (the threads are started here, while the host is still loading).
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_)
        return;
    for (int i = 0; i < kAcceptorsAtStart; ++i) {
        for (bool isData : {true, false}) {
            CWqListener* listener = isData ? data : head;
            ++accepting_[isData];
            threads_.emplace_back([this, listener, isData] { AcceptLoop(listener, isData); });
        }
    }
}

void FsrDataMover::AcceptLoop(CWqListener* listener, bool data)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (stopping_) {
                --accepting_[data];
                return;
            }
        }
        CYvError error;
        bool timedOut = false;
        std::unique_ptr<CWqNetwork> connection = listener->Accept(1, error, timedOut);
        if (!connection) {
            if (timedOut)
                continue;
            std::lock_guard<std::mutex> guard(lock_);
            --accepting_[data];
            if (!stopping_)
                FSR_LOG(-1, "Data mover: accept failed: %s", error.AsString(1).c_str());
            return;
        }
        // This thread, awake already, serves the connection. Another one goes on accepting: one
        // waiting beside it already, else a new one (started before the answer, as the listener
        // must not stay unserved).
        std::shared_ptr<Stream> stream;
        std::shared_ptr<Session> session;
        {
            std::lock_guard<std::mutex> guard(lock_);
            --accepting_[data];
            if (stopping_)
                return;
            if (data) {
                stream = std::make_shared<Stream>();
                stream->connection = std::move(connection);
                streams_.push_back(stream);
            } else {
                session = std::make_shared<Session>();
                session->connection = std::move(connection);
                sessions_.push_back(session);
            }
            if (accepting_[data] == 0) {
                ++accepting_[data];
                threads_.emplace_back([this, listener, data] { AcceptLoop(listener, data); });
            }
        }
        if (stream)
            ServeData(stream);
        else
            ServeRestoreHead(session);
        return;
    }
}

void FsrDataMover::Count(uint64_t Stats::*field, uint64_t by)
{
    std::lock_guard<std::mutex> guard(lock_);
    stats_.*field += by;
}

void FsrDataMover::ServeData(std::shared_ptr<Stream> stream)
{
    int fd = stream->connection->GetFd();
    unsigned char request[WQA_OPEN_REQUEST_SIZE];
    if (!ReadExact(fd, request, sizeof request, kOpenRequestMs)) {
        FSR_LOG(0, "Data mover: a data connection sent no open request");
        stream->connection->Close();
        std::lock_guard<std::mutex> guard(stream->lock);
        stream->finished = true;
        return;
    }
    int status = 0;
    if (std::memcmp(request, WQA_OPEN_REQUEST_MAGIC, 8) != 0) {
        status = EPROTO;
        FSR_LOG(-1, "Data mover: open request without its magic");
    } else {
        stream->archiveFileId = GetBe64(request + WQA_OPEN_REQUEST_AT_ARCHIVE_FILE);
        // Only the archive file: the streamer goes by the offsets it is sent and never looks at
        // the index, whose parse would hold the open's reply back (tens of ms per 10,000 items).
        CYvError error = stream->reader.OpenFiles(FsrArchiveFilePath(archiveDir_, stream->archiveFileId), "");
        if (error.IsError()) {
            // The usual case is an archive file this directory does not hold.
            status = ENOENT;
            FSR_LOG(0, "Data mover: archive file %llu refused: %s",
                    static_cast<unsigned long long>(stream->archiveFileId), error.AsString(1).c_str());
        }
    }
    unsigned char reply[WQA_OPEN_REPLY_SIZE] = {};
    std::memcpy(reply, WQA_OPEN_REPLY_MAGIC, 8);
    PutBe32(reply + WQA_OPEN_REPLY_AT_STATUS, static_cast<uint32_t>(status));
    PutBe64(reply + WQA_OPEN_REPLY_AT_COPY_ID, 1);
    PutBe64(reply + WQA_OPEN_REPLY_AT_APP_TYPE, 0);
    if (status == 0) {
        std::lock_guard<std::mutex> guard(stream->lock);
        stream->opened = true;
    }
    // Counted before the reply leaves: a client that reads the counts on its answer sees them.
    Count(status == 0 ? &Stats::opens : &Stats::refusedOpens);
    bool sent = send(fd, reply, sizeof reply, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof reply);
    if (status != 0 || !sent) {
        stream->connection->Close();
        std::lock_guard<std::mutex> guard(stream->lock);
        stream->finished = true;
        return;
    }
    FSR_LOG(1, "Data mover: archive file %llu opened (%llu bytes)",
            static_cast<unsigned long long>(stream->archiveFileId),
            static_cast<unsigned long long>(stream->reader.size()));
    RunStreamer(stream);
}

void FsrDataMover::RunStreamer(const std::shared_ptr<Stream>& stream)
{
    int fd = stream->connection->GetFd();
    // Room for a few windows in the connection: with the default (about 200 KiB) this sender and
    // the host's receive wake each other every 200 KiB, and a wake-up across processors can take
    // longer than sending the 200 KiB. The kernel caps the size at net.core.wmem_max.
    int sendRoom = kDataSendBuffer;
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendRoom, sizeof sendRoom);
    uint32_t archiveId32 = static_cast<uint32_t>(stream->archiveFileId);

    // The buffers go out straight from the cursor's window, several at a time, while the cursor's
    // thread reads and checks the next windows.
    FsrReadAheadCursor cursor(stream->reader);
    FrameBatch batch;
    uint64_t itemsBatched = 0;  // counted with the send, not under the data mover's lock per item
    uint64_t dataBatched = 0, holesBatched = 0;
    uint64_t fileBatched = 0;  // bytes of the batch that are buffers of the archive file
    uint64_t readCounted = 0;  // of the cursor's reads, what the stats have
    const auto paceStart = std::chrono::steady_clock::now();
    uint64_t paced = 0;  // bytes sent on this connection, for the data rate
    auto flush = [&] {
        if (itemsBatched > 0) {
            Count(&Stats::itemsSent, itemsBatched);
            itemsBatched = 0;
        }
        if (batch.empty())
            return true;
        const size_t frames = batch.frames();
        const uint64_t bytes = batch.bytes();
        if (dataRate_ > 0) {
            paced += bytes;
            std::this_thread::sleep_until(paceStart + std::chrono::microseconds(paced * 1000000 / dataRate_));
        }
        if (!batch.Send(fd))
            return false;
        const uint64_t read = cursor.BytesRead();
        std::lock_guard<std::mutex> guard(lock_);
        stats_.buffersSent += frames;
        stats_.bytesSent += bytes;
        stats_.fileBytesSent += fileBatched;
        stats_.bytesRead += read - readCounted;
        stats_.dataBytesSent += dataBatched;
        stats_.holeBytesSent += holesBatched;
        dataBatched = holesBatched = fileBatched = 0;
        readCounted = read;
        return true;
    };
    // Adds a buffer of the window to the batch; sends when the batch is full.
    // `fromFile`: a buffer of the archive file, not one of our own.
    auto queue = [&](const FsrBufferView& view, bool fromFile) {
        if (fromFile)
            fileBatched += view.length;
        FsrHole hole;
        if (view.header.type == PL_DATA)
            dataBatched += view.payloadLength();
        else if (view.header.type == PL_HOLE && !DecodeHolePayload(view, &hole).IsError())
            holesBatched += hole.length;
        else if (view.header.type == PL_FS_EXTENT_DATA && view.payloadLength() > FSR_EXTENT_DATA_PREFIX)
            dataBatched += view.payloadLength() - FSR_EXTENT_DATA_PREFIX;
        batch.Add(view.buffer, view.length);
        // A paced connection sends buffer by buffer, so that the pace shows in small steps.
        return (!batch.full() && dataRate_ == 0) || flush();
    };
    // Reads the next buffer; what is batched goes out before a read replaces the window.
    auto next = [&](FsrBufferView* view, bool* sendFailed) {
        *sendFailed = false;
        if (cursor.NextNeedsRead() && !flush()) {
            *sendFailed = true;
            return CYvError::Success();
        }
        return cursor.Next(view);
    };
    auto sendBuffer = [&](const unsigned char* bytes, size_t length) {
        FsrBufferView view;
        view.buffer = bytes;
        view.length = length;
        return flush() && queue(view, false) && flush();
    };
    // Buffers of our own: placed after the archive file's last byte.
    auto sendOwn = [&](uint32_t type, const std::vector<unsigned char>& payload) {
        std::vector<unsigned char> buffer = BuildPipelineBuffer(type, payload.data(), payload.size());
        FsrSetBufferPosition(buffer, stream->sequence++, stream->reader.size(), archiveId32);
        return sendBuffer(buffer.data(), buffer.size());
    };
    auto sendReadError = [&](uint64_t offset) {
        uint64_t words[FSR_READ_ERR_WORDS] = {};
        words[6] = stream->archiveFileId;
        words[7] = offset;
        Count(&Stats::readErrors);
        return sendOwn(PL_FS_READ_ERR, EncodeReadErrPayload(words));
    };
    const std::string afilePath = FsrArchiveFilePath(archiveDir_, stream->archiveFileId);
    auto index = [&]() -> const FsrArchiveFileReader* {
        if (!stream->indexTried) {
            stream->indexTried = true;
            auto loaded = std::make_unique<FsrArchiveFileReader>();
            CYvError error = loaded->Open(archiveDir_, stream->archiveFileId);
            if (error.IsError())
                FSR_LOG(-1, "Data mover: no index for archive file %s: %s", afilePath.c_str(),
                        error.AsString(1).c_str());
            else
                stream->index = std::move(loaded);
        }
        return stream->index.get();
    };
    // A buffer that cannot be read whole or fails its check: the item that holds it is sent as
    // a read error at that offset (the buffers before it may have gone out already).
    auto sendDamage = [&](uint64_t at, const CYvError& error) {
        const FsrIndexEntry* item = index() ? stream->index->ItemHolding(at) : nullptr;
        FSR_LOG(-1, "Data mover: archive file %s is damaged at offset %llu, in item %u [%s]: %s; sent as a read error",
                afilePath.c_str(), static_cast<unsigned long long>(at), item ? item->item : 0u,
                item ? item->path.c_str() : "not in the index", error.AsString(1).c_str());
        return sendReadError(at);
    };

    // One sought item: from the buffer at `offset` through its end-of-item buffer, by the item
    // edges FsrArchiveFileReader::ReadItem uses too (FsrItemEdgeAt), through the cursor's window so
    // a large file never sits in memory.
    auto streamItem = [&](uint64_t offset) {
        // The cursor reads the items queued so far and nothing else, ahead of this thread.
        std::vector<uint64_t> planned;
        {
            std::lock_guard<std::mutex> guard(stream->lock);
            planned.swap(stream->planned);
        }
        cursor.Plan(planned);
        cursor.SeekItem(offset);
        bool first = true;
        while (cursor.offset() < stream->reader.size() && !stream->stopNow && !stream->shutdown) {
            const uint64_t at = cursor.offset();
            FsrBufferView buffer;
            bool sendFailed = false;
            CYvError error = next(&buffer, &sendFailed);
            if (sendFailed)
                return false;
            if (error.IsError())
                return sendDamage(at, error);
            const FsrItemEdge edge = FsrItemEdgeAt(buffer, first);
            if (edge == FsrItemEdge::Before)
                break;
            if (!queue(buffer, true))
                return false;
            if (first)
                ++itemsBatched;
            first = false;
            if (edge == FsrItemEdge::Last)
                break;
        }
        // What is batched stays for the next item (one send for many small items); it goes out
        // before the window is read again, before any buffer of our own, and when no work waits.
        if (first && !stream->stopNow && !stream->shutdown)
            return sendDamage(offset, FXErrorUtil::ErrorErrNo(FX_LOCATION, ENODATA, "no item at this offset"));
        return true;
    };

    for (;;) {
        Work work;
        bool idle;
        {
            std::lock_guard<std::mutex> guard(stream->lock);
            idle = stream->work.empty();
        }
        if (idle && !flush()) {
            FSR_LOG(0, "Data mover: the reader of archive file %llu went away",
                    static_cast<unsigned long long>(stream->archiveFileId));
            break;
        }
        {
            std::unique_lock<std::mutex> guard(stream->lock);
            stream->wake.wait(guard, [&] { return !stream->work.empty() || stream->shutdown; });
            if (stream->shutdown)
                break;
            work = stream->work.front();
            stream->work.pop_front();
            if (work.kind != Work::Stop)
                stream->stopNow = false;
        }
        bool ok = true;
        bool closed = false;
        switch (work.kind) {
        case Work::Seek:
            ok = streamItem(work.offset);
            break;
        case Work::Probe: {
            FsrProbeReply reply;
            reply.token = work.token;
            reply.flags = work.flags;
            ok = sendOwn(PL_FS_PROBE_REPLY, EncodeProbeReplyPayload(reply));
            if (ok)
                Count(&Stats::probesEchoed);
            break;
        }
        case Work::ReadAll: {
            // The archive file ends in its own PL_FS_CLOSE_AFILE, which ends the connection.
            // A damaged buffer: its item goes as a read error, and the stream goes on with the
            // next item the index knows; without one, or after the last, the stream ends.
            bool sentClose = false;
            cursor.Seek(0);
            while (ok && cursor.offset() < stream->reader.size() && !stream->stopNow && !stream->shutdown) {
                const uint64_t at = cursor.offset();
                FsrBufferView buffer;
                bool sendFailed = false;
                CYvError error = next(&buffer, &sendFailed);
                if (sendFailed) {
                    ok = false;
                } else if (error.IsError()) {
                    ok = flush() && sendDamage(at, error);
                    const FsrIndexEntry* resume = index() ? stream->index->ItemAfter(at) : nullptr;
                    if (!resume || resume->offset >= stream->reader.size())
                        break;
                    cursor.Seek(resume->offset);
                } else {
                    ok = queue(buffer, true);
                    if (buffer.header.type == PL_FS_CLOSE_AFILE) {
                        sentClose = true;
                        break;
                    }
                }
            }
            if (ok)
                ok = flush();
            if (ok && sentClose) {
                Count(&Stats::closesSent);
                closed = true;
            }
            if (ok && !sentClose && !stream->stopNow && !stream->shutdown) {
                ok = sendOwn(PL_FS_CLOSE_AFILE, {});
                if (ok)
                    Count(&Stats::closesSent);
                closed = true;
            }
            break;
        }
        case Work::Close:
        case Work::Stop:
            ok = sendOwn(PL_FS_CLOSE_AFILE, {});
            if (ok)
                Count(&Stats::closesSent);
            closed = true;
            break;
        }
        if (!ok) {
            FSR_LOG(0, "Data mover: the reader of archive file %llu went away",
                    static_cast<unsigned long long>(stream->archiveFileId));
            break;
        }
        if (closed)
            break;
    }
    // Read ahead to the end counts too; before the close, after which the job may end.
    cursor.StopReading();
    Count(&Stats::bytesRead, cursor.BytesRead() - readCounted);
    stream->connection->Close();
    std::lock_guard<std::mutex> guard(stream->lock);
    stream->finished = true;
    stream->work.clear();
}

std::shared_ptr<FsrDataMover::Stream> FsrDataMover::PairStream(uint64_t archiveFileId)
{
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
        Stream& s = **it;
        std::lock_guard<std::mutex> streamGuard(s.lock);
        if (s.opened && s.archiveFileId == archiveFileId && !s.paired && !s.finished) {
            s.paired = true;
            return *it;
        }
    }
    return nullptr;
}

void FsrDataMover::Record(unsigned long code)
{
    std::lock_guard<std::mutex> guard(lock_);
    received_.push_back(code);
    if (sink_)
        sink_(std::string("RH<< ") + WQS_FileSystemRestore_PM_STRING(code));
    changed_.notify_all();
}

void FsrDataMover::ServeRestoreHead(std::shared_ptr<Session> session)
{
    std::vector<uint64_t> storage(kSessionBufferWords);
    CWqNetwork& connection = *session->connection;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (stopping_)
                break;
        }
        wqsDatabuf_v2 buffer;
        buffer.setExternalBuffer(storage.data(), static_cast<unsigned int>(storage.size() * 8));
        unsigned long code = 0;
        bool timedOut = false;
        CYvError error = connection.ReceiveXDRMessage(code, &buffer, nullptr, 0, 1, timedOut);
        if (error.IsError()) {
            if (timedOut)
                continue;
            break;  // the library closed the session (or it broke)
        }
        Record(code);
        const void* body = storage.data();
        unsigned int valid = buffer.getValidLen();
        std::shared_ptr<Stream> stream = session->stream;
        auto push = [&](const Work& work) {
            if (stream) {
                stream->Push(work);
            } else {
                FSR_LOG(0, "Data mover: %s before FSR_MSG_OPEN_ARCHIVE on this session is ignored",
                        WQS_FileSystemRestore_PM_STRING(code));
            }
        };
        switch (code) {
        case FSR_MSG_OPEN_ARCHIVE:
            if (valid >= sizeof(FSROpenArchive)) {
                uint64_t id = static_cast<const FSROpenArchive*>(body)->archFileId;
                session->stream = PairStream(id);
                if (!session->stream)
                    FSR_LOG(-1, "Data mover: no open data connection for archive file %llu",
                            static_cast<unsigned long long>(id));
            }
            break;
        case FSR_MSG_SEEK_TO_OFFSET:
        case FSR_MSG_SEEK_TO_OFFSET_10:
        case FSR_MSG_SEEK_TO_OFFSET_10_V2: {
            if (valid < 16)
                break;
            // All three arrays are a count and a pointer; each entry starts with its offset.
            size_t entrySize = code == FSR_MSG_SEEK_TO_OFFSET      ? sizeof(FSRSeekArchive)
                               : code == FSR_MSG_SEEK_TO_OFFSET_10 ? sizeof(FSRSeekArchive_10)
                                                                   : sizeof(FSRSeekArchive_10_V2);
            uint32_t count = WireGetU32(body, 0);
            const char* entries = WireGetText(body, 8);
            if (!entries || count == 0)
                break;
            if (!stream) {
                push(Work{});  // says why it is ignored
                break;
            }
            std::vector<uint64_t> offsets(count);
            for (uint32_t i = 0; i < count; ++i)
                offsets[i] = WireGetU64(entries + i * entrySize, 0);
            stream->PushSeeks(offsets);
            break;
        }
        case FSR_MSG_PROBE_RST_HEAD:
            if (valid >= 16) {
                Work work;
                work.kind = Work::Probe;
                work.token = WireGetU64(body, 0);
                work.flags = WireGetU64(body, 8);
                push(work);
            }
            break;
        case FSR_MSG_READ_ALL:
            push(Work{Work::ReadAll});
            break;
        case FSR_MSG_CLOSE_ARCHIVE:
        case FSR_MSG_RESTORE_END:
            // After the restore end nothing more is sought: a reader still waiting (a stop that
            // came before the archive was open reached no session) gets its end.
            push(Work{Work::Close});
            break;
        case FSR_MSG_STOP:
            push(Work{Work::Stop});
            break;
        default:
            break;  // keep-alives and the rest are recorded only
        }
        connection.FreeReceivedMessage(code, &buffer);
    }
    connection.Close();
}

bool FsrDataMover::WaitForRestoreHead(unsigned long code, std::chrono::milliseconds limit, size_t* cursor)
{
    auto deadline = Clock::now() + limit;
    std::unique_lock<std::mutex> guard(lock_);
    size_t at = *cursor;
    for (;;) {
        for (; at < received_.size(); ++at) {
            if (received_[at] == code) {
                *cursor = at + 1;
                return true;
            }
        }
        if (changed_.wait_until(guard, deadline) == std::cv_status::timeout && at >= received_.size())
            return false;
    }
}

std::vector<unsigned long> FsrDataMover::RestoreHeadMessages() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
}

FsrDataMover::Stats FsrDataMover::GetStats() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return stats_;
}

void FsrDataMover::Stop()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopping_ && threads_.empty())
            return;
        stopping_ = true;
        for (auto& stream : streams_) {
            stream->shutdown = true;
            stream->connection->Close();
            std::lock_guard<std::mutex> streamGuard(stream->lock);
            stream->wake.notify_all();
        }
        for (auto& session : sessions_)
            session->connection->Close();
        changed_.notify_all();
    }
    // Shutting the listeners down wakes the accept loops at once, instead of after their time-out.
    if (dataListener_)
        dataListener_->Close();
    if (headListener_)
        headListener_->Close();
    for (;;) {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> guard(lock_);
            threads.swap(threads_);
        }
        if (threads.empty())
            break;
        for (std::thread& t : threads)
            t.join();
    }
    std::lock_guard<std::mutex> guard(lock_);
    streams_.clear();
    sessions_.clear();
}
