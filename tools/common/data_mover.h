// The test data mover and Restore Head: serves the archive files of one directory (as fsr-mkstream
// writes them) to the library's archive reader over real sockets, as docs/archive-protocol.md
// describes.
//
// Two listeners: the data listener takes data connections (64-byte open request, 32-byte reply,
// then length-prefixed pipeline buffers); the Restore Head listener takes control sessions
// (CWqNetwork). A session is paired with the data connection of the archive file that its
// FSR_MSG_OPEN_ARCHIVE names (the most recent unpaired one). Each data connection has a streamer
// thread that works through what its session asked for, in order: sought items, probe echoes, the
// whole file, the close. Of the sought items it reads their buffers and nothing between them, as a
// reader of a regular archive file seeks over what it does not send (FsrReadAheadCursor::SeekItem).
//
// Threads: Start, Stop and the destructor on the owner's thread; the other operations on any
// thread. The line sink is called from the session threads (one line at a time, under a lock of
// the data mover's own), so it must not call back into the data mover.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "restore/codec/archive_file.h"
#include "restore/controller/messages.h"

class CWqListener;

class FsrDataMover {
public:
    using LineSink = std::function<void(const std::string& line)>;

    struct Stats {
        uint64_t opens = 0;          // data connections answered with status 0
        uint64_t refusedOpens = 0;   // answered with a non-zero status
        uint64_t itemsSent = 0;      // items streamed for seek entries (read-all not counted)
        uint64_t buffersSent = 0;    // pipeline buffers sent, generated ones included
        uint64_t bytesSent = 0;      // buffer bytes sent (frame lengths not counted)
        uint64_t fileBytesSent = 0;  // of them, buffers of the archive file (not made by the data mover)
        uint64_t bytesRead = 0;      // bytes read from the archive files
        uint64_t dataBytesSent = 0;  // file contents sent in PL_DATA and PL_FS_EXTENT_DATA buffers
        uint64_t holeBytesSent = 0;  // bytes the PL_HOLE buffers sent stand for
        uint64_t probesEchoed = 0;   // PL_FS_PROBE_REPLY buffers sent
        uint64_t readErrors = 0;     // PL_FS_READ_ERR buffers sent for entries that could not be read
        uint64_t closesSent = 0;     // PL_FS_CLOSE_AFILE buffers sent
    };

    FsrDataMover();
    ~FsrDataMover();
    FsrDataMover(const FsrDataMover&) = delete;
    FsrDataMover& operator=(const FsrDataMover&) = delete;

    // Called with "RH<< NAME" for every message a Restore Head session receives (null: none).
    void SetLineSink(LineSink sink);

    // Listens on `dataAddress` and `restoreHeadAddress` ("HOST:PORT" with port 0 for any free port,
    // or "unix:PATH") and serves `archiveDir`. False with `error` set when a listener cannot be made.
    bool Start(const std::string& archiveDir, const std::string& dataAddress, const std::string& restoreHeadAddress,
               std::string* error);
    // Start in two steps: Listen makes the listeners (their addresses are known from then on, and
    // connections wait in their backlog), Serve starts taking the connections. A caller that must
    // hand the addresses to a process it starts listens first and serves once that process runs.
    bool Listen(const std::string& archiveDir, const std::string& dataAddress, const std::string& restoreHeadAddress,
                std::string* error);
    void Serve();
    // Sends at most `bytesPerSecond` of buffers on each data connection (0: as fast as it can), as
    // a slow medium would: to watch a job's progress, or to stop a job half-way. Before Start.
    void SetDataRate(uint64_t bytesPerSecond) { dataRate_ = bytesPerSecond; }

    // The bound addresses, for Platform/DataMover and Platform/RestoreHead.
    std::string DataAddress() const;
    std::string RestoreHeadAddress() const;

    // Waits at most `limit` until a Restore Head session has received `code` at or after position
    // `*cursor` of the received messages (all sessions, in arrival order). True with `*cursor` just
    // past it; false when it did not come (the cursor stays).
    bool WaitForRestoreHead(unsigned long code, std::chrono::milliseconds limit, size_t* cursor);
    // Every message code the Restore Head sessions received so far, in arrival order.
    std::vector<unsigned long> RestoreHeadMessages() const;
    Stats GetStats() const;

    // Closes the listeners and every connection and joins all threads. Idempotent.
    void Stop();

private:
    struct Stream;
    struct Session;

    void AcceptLoop(CWqListener* listener, bool data);
    void ServeData(std::shared_ptr<Stream> stream);
    void ServeRestoreHead(std::shared_ptr<Session> session);
    void RunStreamer(const std::shared_ptr<Stream>& stream);
    std::shared_ptr<Stream> PairStream(uint64_t archiveFileId);
    void Record(unsigned long code);
    void Count(uint64_t Stats::*field, uint64_t by = 1);

    std::string archiveDir_;
    uint64_t dataRate_ = 0;
    std::unique_ptr<CWqListener> dataListener_;
    std::unique_ptr<CWqListener> headListener_;
    std::string dataAddress_;
    std::string headAddress_;

    mutable std::mutex lock_;  // guards everything below
    LineSink sink_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<unsigned long> received_;
    Stats stats_;
    std::vector<std::shared_ptr<Stream>> streams_;
    std::vector<std::shared_ptr<Session>> sessions_;
    std::vector<std::thread> threads_;
    int accepting_[2] = {0, 0};  // threads accepting on the Restore Head [0] and data [1] listeners
};

// The seek entries the script and `fsr-peer restore` send: one version-1 FSR_MSG_SEEK_TO_OFFSET
// entry per index entry (offset, version 1, the item path, directory and hard-link flags).
struct FsrSeekEntry {
    uint64_t offset = 0;
    std::string path;
    uint64_t flags = 0;
};
FsrSeekEntry FsrSeekEntryForItem(const FsrIndexEntry& item);

// The archive files of a directory with their indexes: what seeks are built from.
class FsrArchiveCatalog {
public:
    // Loads every <id>.afile with its <id>.index in `dir`. False with `error` when the directory
    // cannot be read, holds no archive file or an index is damaged.
    bool Load(const std::string& dir, std::string* error);
    // The ids of the archive files in `dir` (names only; nothing is opened). False with `error`,
    // the one Load would give, when the directory cannot be read or holds no archive file.
    static bool ListArchiveFiles(const std::string& dir, std::vector<uint64_t>* ids, std::string* error);
    // The archive ids, smallest first.
    std::vector<uint64_t> ArchiveIds() const;
    // The items of archive `id` in stream order, or null when the directory has no such archive.
    const std::vector<FsrIndexEntry>* Items(uint64_t id) const;
    // The item of archive `id` whose path is `path`, or null.
    const FsrIndexEntry* Find(uint64_t id, const std::string& path) const;

private:
    std::map<uint64_t, std::unique_ptr<FsrArchiveFileReader>> readers_;
};

// An FSR_MSG_SEEK_TO_OFFSET body built from seek entries; `array` points into the object, which
// must stay put (and alive) until the send is done.
struct FsrSeekArrayRecord {
    explicit FsrSeekArrayRecord(const std::vector<FsrSeekEntry>& entries);
    FsrSeekArrayRecord(const FsrSeekArrayRecord&) = delete;
    FsrSeekArrayRecord& operator=(const FsrSeekArrayRecord&) = delete;
    std::vector<std::string> paths;
    std::vector<FSRSeekArchive> entries;
    FSRSeekArchiveArray array;
};
