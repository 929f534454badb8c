// The archive reader (WQArchive): opens an archive file at the data mover, hands out the pipeline
// buffers of its data stream and gives the controller the Restore Head session of the archive.
//
// docs/archive-protocol.md describes the two connections. The data connection carries raw frames
// (a 4-byte big-endian length and one pipeline buffer: 96-byte header + payload); the Restore Head
// session is an ordinary control connection (CWqNetwork). The data connection's open request and
// reply and its frame bounds are in platform/pipeline_wire.h.
//
// Reading is built for throughput: frames are received in large pieces into a reusable chunk and
// handed out in place (no copy, no allocation) wherever their start is 16-byte aligned; long frames
// are received so that they land aligned, and a data buffer (PL_DATA, file bytes only) is handed
// out in place wherever it lies. Memory stays bounded by the buffers the caller holds:
// in the usual read-one, free-one pattern two chunks at most are in use.
//
// Threads: openArchiveFile, PreOpenArchiveFile, setOptions and isPipeLineRunning on the message
// thread; readBuffer on the pipeline thread; freeBuffer and closePipeline on any thread (buffers
// the pipeline thread hands to its write-behind come back from there). One thread reads at a time
// (an internal lock); an open, a close and the destructor first shut the data connection, so a
// blocked read returns at once with an error.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pipeline_wire.h"

class CWqNetwork;
class WQJobCtrlClient;
struct RZFileHeader;

// The job performance manager the archive reader reports counters to. Keeps the rows it got.
class WQJobPerfManager {
public:
    struct Row {
        int kind;
        uint32_t id;
        uint32_t seconds;
        uint64_t bytes;
        uint32_t count;
    };
    virtual ~WQJobPerfManager() = default;
    // 0 = recorded.
    virtual int AddPerfCounter(int kind, uint32_t id, uint32_t seconds, uint64_t bytes, uint32_t count, void* reserved);
    std::vector<Row> rows() const;

private:
    mutable std::mutex lock_;
    std::vector<Row> rows_;
};

// The module that gives the reader the restore's counters when it reports them.
class CUpdatePerfCounter {
public:
    virtual ~CUpdatePerfCounter() = default;
    virtual void OnUpdatePerfCounter(void* perfManager) = 0;
};

// Open arguments, in the archive library's field order.
struct OpenArgs_t {
    uint64_t archFileId = 0;
    uint64_t archGroup = 0;
    uint64_t appNumber = 0;
    uint32_t archFileWord = 2;
    uint64_t copyPrecedence = 0;
    uint64_t jobId = 0;
    uint64_t reserved0 = 0;
    std::string text;
    uint64_t reserved1 = 0;
};

// Open result (40 bytes). The session stays owned by the reader: it lives until the reader is
// destroyed or two further archives have been opened.
struct OpenRet_t {
    CWqNetwork* restoreHeadSession;  // word 0
    uint64_t copyId;                 // word 1
    uint64_t word2;                  // word 2, not used
    uint64_t archAppType;            // word 3
    uint64_t word4;                  // word 4, not used
};
static_assert(sizeof(OpenRet_t) == 40);

struct ReadBufArgs_t {
    uint32_t reserved = 0;
};

// One delivered buffer: `buffer` points at its 96-byte pipeline header (16-byte aligned, except for
// a data buffer, whose header is to be read bytewise and whose payload is file bytes), `length`
// is its payload length (the bytes from buffer + 96), `type` its buffer type. On a failed read
// `buffer` is null and `errorCode` an errno value (ETIMEDOUT, ECONNRESET, EPROTO, ...).
struct ReadBufRet_t {
    void* buffer = nullptr;
    size_t length = 0;
    uint32_t type = 0;
    int errorCode = 0;
};

struct FreeBufArgs_t {
    void* buffer = nullptr;
};
struct FreeBufRet_t {
    int errorCode = 0;
};
struct ClosePipelineArgs_t {
    uint32_t reserved = 0;
};
struct ClosePipelineRet_t {
    int errorCode = 0;
};

// Seconds a buffer read waits when Platform/DataReadTimeout is not set.
constexpr int WQA_DEFAULT_READ_TIMEOUT = 300;
// Receive memory of one chunk: the longest frame with room for the reads around it.
constexpr size_t WQA_CHUNK_SIZE = WQA_MAX_FRAME + 1024 * 1024;

class WQArchive {
public:
    // `mode` is 1 (archive library); `clientName` may be null. Never throws.
    WQArchive(WQJobCtrlClient* jobCtrl, int mode, const char* clientName);
    virtual ~WQArchive();
    WQArchive(const WQArchive&) = delete;
    WQArchive& operator=(const WQArchive&) = delete;

    virtual uint64_t setOptions(uint64_t options);
    uint64_t getOptions() const { return options_.load(); }
    virtual void SetSequenceNumber(int64_t sequence);
    virtual void setSynthFullMode(bool on);
    virtual void SetReaderId(int id);
    // The module is called back from SendRestorePerfCounters; it must outlive the reader.
    virtual void SetUpdateCounterModule2(CUpdatePerfCounter* module);

    // 0 when opened (`ret` filled); otherwise an errno value (the data mover's status for a refused
    // open, ENOENT when no data mover is configured, the connect error otherwise). Closes the data
    // connection of a previous archive first.
    virtual int openArchiveFile(OpenArgs_t* args, OpenRet_t* ret);
    // Keeps the pre-open record's archive type for the next open; 0.
    virtual int PreOpenArchiveFile(void* preOpenRecord);
    // Non-zero with a buffer in `ret`; 0 on a failed read (`ret->errorCode`). A closed connection, a
    // malformed frame or no frame within Platform/DataReadTimeout seconds is a failed read.
    virtual int readBuffer(ReadBufArgs_t* args, ReadBufRet_t* ret);
    // Gives a delivered buffer back. 0 when it was one of ours, EINVAL otherwise.
    virtual int freeBuffer(FreeBufArgs_t* args, FreeBufRet_t* ret);
    // Closes the data connection; 0.
    virtual int closePipeline(ClosePipelineArgs_t* args, ClosePipelineRet_t* ret);
    // True while a data connection is open and has not delivered its end (PL_FS_CLOSE_AFILE) or
    // failed.
    virtual bool isPipeLineRunning();
    virtual uint64_t GetResourceConsumerId();
    // Copies the data mover's address into `out` (at least 256 bytes); 1 when one is configured.
    virtual int getCurrentMediaAgent(char* out);
    // Reports the restore's counters through the counter module (a job performance manager of
    // the reader's own).
    virtual void SendRestorePerfCounters(bool final);
    WQJobPerfManager& perfManager() { return perfManager_; }

    // Buffers handed out and not yet given back (tests and teardown checks).
    size_t outstandingBuffers();
    // Bytes of chunk memory the reader holds.
    size_t chunkBytes();

private:
    struct Chunk;
    struct Delivered;
    struct Stream;

    int fillFrame(Stream& s, uint32_t& frameLen, int timeoutMs);
    bool relocate(Stream& s, size_t bytes);
    std::shared_ptr<Chunk> takeChunk(size_t bytes);
    void dropStream();

    WQJobCtrlClient* jobCtrl_;
    std::string clientName_;
    std::atomic<uint64_t> options_{0};
    std::atomic<int64_t> sequence_{0};
    bool synthFull_ = false;
    int readerId_ = 0;
    int32_t preOpenType_ = 0;
    CUpdatePerfCounter* counterModule_ = nullptr;
    std::atomic<int64_t> lastCounterReport_{0};
    WQJobPerfManager perfManager_;

    std::mutex readLock_;   // one reader at a time; guards stream_'s parse state
    std::mutex stateLock_;  // guards stream_ (the pointer), sessions_, running_
    std::shared_ptr<Stream> stream_;
    std::vector<std::unique_ptr<CWqNetwork>> sessions_;  // the last two Restore Head sessions
    std::atomic<bool> running_{false};

    std::mutex bufLock_;  // guards delivered_, spare_, idle_
    std::vector<Delivered> delivered_;
    std::shared_ptr<Chunk> spare_;
    std::vector<std::shared_ptr<Chunk>> idle_;  // none of their buffers out; for reuse
};

// Upgrades a version-1 item header in place after its conversion to host order: the word at 120
// was one big-endian u32 (the HFS flag), which becomes the single byte of version 2.
void RZFileHeaderVersionFix(RZFileHeader* header);
