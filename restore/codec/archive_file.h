// The archive file on disk that the test data mover serves, and its index.
//
// ARCHIVE_DIR/<id>.afile holds pipeline buffers (restore/codec/format.h) back to back, exactly as
// the restore reads them, items in stream order, and ends with one PL_FS_CLOSE_AFILE buffer that
// belongs to no item. ARCHIVE_DIR/<id>.index holds one JSON object per line and item:
//   {"item":N,"path":"/src/a","offset":O,"end":E,"mtime":T,"size":S,"mode":M,"nlink":L,"flags":F}
// where [offset, end) are the bytes of the item's buffers in the archive file (from its pre-header or
// header through its end-of-item buffer). docs/stream-format.md describes both.
//
// Thread use: a writer belongs to one thread; a reader's const operations may run on several threads
// at once (they use pread only).
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "restore/codec/format.h"

// Index flags.
constexpr uint32_t FSR_INDEX_DIR = 0x1;           // the item is a directory
constexpr uint32_t FSR_INDEX_HARDLINK = 0x2;      // link count above 1 (not a directory)
constexpr uint32_t FSR_INDEX_HL_SECONDARY = 0x4;  // only a PL_FS_PREHDR naming another link of a group
constexpr uint32_t FSR_INDEX_SPARSE = 0x8;        // the item's data has PL_HOLE buffers
constexpr uint32_t FSR_INDEX_OPT_HDR = 0x10;      // the item has a PL_FS_OPT_HDR buffer
constexpr uint32_t FSR_INDEX_BAD_FILE = 0x20;     // the item ends in PL_FS_BAD_FILE
constexpr uint32_t FSR_INDEX_READ_ERR = 0x40;     // the item is one PL_FS_READ_ERR in its place
constexpr uint32_t FSR_INDEX_HL_CARRIER = 0x80;   // a hard-link carrier; the index names it by its first name

struct FsrIndexEntry {
    uint32_t item = 0;    // 1-based item number in the archive file
    std::string path;     // the item name as backed up
    uint64_t offset = 0;  // archive-file offset of the item's first buffer
    uint64_t end = 0;     // archive-file offset just after its last buffer
    uint64_t mtime = 0;
    uint64_t size = 0;
    uint64_t mode = 0;
    uint32_t nlink = 0;
    uint32_t flags = 0;  // FSR_INDEX_*
};

std::string FsrArchiveFilePath(const std::string& archiveDir, uint64_t archiveId);
std::string FsrArchiveIndexPath(const std::string& archiveDir, uint64_t archiveId);

// One buffer read from an archive file; owns its bytes.
struct FsrBuffer {
    uint64_t offset = 0;  // where it starts in the archive file
    FsrPipelineHeader header;
    std::vector<unsigned char> bytes;  // header + payload
    uint32_t type() const { return header.type; }
    FsrBufferView view() const;
    const unsigned char* payload() const { return bytes.data() + FSR_PIPELINE_HEADER_SIZE; }
    uint32_t payloadLength() const { return header.payloadLength; }
};

class FsrArchiveFileWriter {
public:
    FsrArchiveFileWriter() = default;
    ~FsrArchiveFileWriter();
    FsrArchiveFileWriter(const FsrArchiveFileWriter&) = delete;
    FsrArchiveFileWriter& operator=(const FsrArchiveFileWriter&) = delete;

    // Creates (or truncates) <id>.afile and <id>.index in `archiveDir` (created when missing).
    CYvError Open(const std::string& archiveDir, uint64_t archiveId);

    // Starts an item: the next buffer is its first (flagged FSR_BUF_FLAG_ITEM_START). The entry's
    // item number, offset and end are filled here and at EndItem. An open item is ended first.
    CYvError BeginItem(const FsrIndexEntry& entry);
    // Appends one buffer of `type` with `payload`; inside an item it carries the item number.
    CYvError AppendBuffer(uint32_t type, const void* payload, size_t length);
    CYvError AppendBuffer(uint32_t type, const std::vector<unsigned char>& payload)
    {
        return AppendBuffer(type, payload.data(), payload.size());
    }
    // Appends bytes as they are (damaged archive files for tests).
    CYvError AppendRaw(const void* bytes, size_t length);
    // Ends the open item and writes its index line; `extraFlags` are or-ed into its index flags.
    CYvError EndItem(uint32_t extraFlags = 0);
    // Ends an open item, appends PL_FS_CLOSE_AFILE when `closeBuffer`, flushes and closes both files.
    CYvError Close(bool closeBuffer = true);

    uint64_t offset() const { return offset_; }
    uint64_t bufferCount() const { return sequence_; }
    uint32_t itemCount() const { return itemCount_; }
    uint32_t archiveId() const { return archiveId_; }

private:
    CYvError WriteAll(const void* bytes, size_t length);

    int fd_ = -1;
    std::ofstream index_;
    std::string indexPath_;
    uint32_t archiveId_ = 0;
    uint64_t offset_ = 0;
    uint64_t sequence_ = 0;
    uint32_t itemCount_ = 0;
    bool inItem_ = false;
    bool itemStartPending_ = false;
    FsrIndexEntry current_;
};

class FsrArchiveFileReader {
public:
    FsrArchiveFileReader() = default;
    ~FsrArchiveFileReader();
    FsrArchiveFileReader(const FsrArchiveFileReader&) = delete;
    FsrArchiveFileReader& operator=(const FsrArchiveFileReader&) = delete;

    // Opens <id>.afile and loads <id>.index (a missing or damaged index is an error; items that
    // lie past the end of a cut archive file are kept).
    CYvError Open(const std::string& archiveDir, uint64_t archiveId);
    // Opens an archive file by path; `indexPath` may be empty (no index is loaded).
    CYvError OpenFiles(const std::string& afilePath, const std::string& indexPath);

    uint64_t size() const { return size_; }
    const std::vector<FsrIndexEntry>& items() const { return items_; }
    // The index entry whose item starts at `offset`, or null.
    const FsrIndexEntry* FindItem(uint64_t offset) const;
    // The index entry whose bytes hold `offset`, or null.
    const FsrIndexEntry* ItemHolding(uint64_t offset) const;
    // The first index entry that starts after `offset`, or null.
    const FsrIndexEntry* ItemAfter(uint64_t offset) const;

    // Reads and checks the buffer at `offset` (header, bounds, checksum, recorded offset).
    CYvError ReadBuffer(uint64_t offset, FsrBuffer* out) const;
    // Reads the item whose first buffer is at `offset`: through its PL_FS_EOF or PL_FS_BAD_FILE,
    // stopping before the next item's first buffer, PL_FS_CLOSE_AFILE or the end of the file. A
    // pre-header naming another link of a hard-link group (PREHDR_FLAG_HLINK alone) is an item by
    // itself. `*next` (optional) receives the offset after the item.
    CYvError ReadItem(uint64_t offset, std::vector<FsrBuffer>* out, uint64_t* next = nullptr) const;
    // Calls `visit` for every buffer from `offset` to the end of the file (PL_FS_CLOSE_AFILE
    // included); `visit` returning false stops early.
    CYvError ForEachBuffer(uint64_t offset, const std::function<bool(const FsrBuffer&)>& visit) const;
    // All buffers of the file.
    CYvError ReadAll(std::vector<FsrBuffer>* out) const;
    // Reads `want` bytes at `offset` into `out`; `*got` is less only where the file ends.
    CYvError ReadAt(uint64_t offset, unsigned char* out, size_t want, size_t* got) const;

private:
    friend class FsrArchiveCursor;
    CYvError LoadIndex(const std::string& indexPath);

    int fd_ = -1;
    uint64_t size_ = 0;
    std::vector<FsrIndexEntry> items_;
};

// Where the item being read ends, seen at the buffer just read (`first`: the item's first).
// Before: the buffer belongs to what follows (the next item's first buffer, PL_FS_CLOSE_AFILE).
// Last: the buffer is the item's last (PL_FS_EOF, PL_FS_BAD_FILE, or a pre-header naming another
// link of a hard-link group, which is an item by itself).
enum class FsrItemEdge { Inside, Before, Last };
FsrItemEdge FsrItemEdgeAt(const FsrBufferView& view, bool first);

// Checks the buffer that starts at archive-file offset `at` (`fileSize` bytes in all), of whose bytes
// `available` are at `bytes`: a whole header inside the file, a payload that ends inside it, the
// offset it records, its checksum. On success either `*out` views it (`*need` is 0) or `*need` is the
// number of bytes from `at` it takes to go on (more than `available`).
CYvError FsrCheckBufferAt(const unsigned char* bytes, size_t available, uint64_t at, uint64_t fileSize,
                          FsrBufferView* out, size_t* need);

// Reads the buffers of an archive file in file order through a window of its bytes: one pread
// serves all the buffers that lie in it, and they are handed out in place, without a copy. Each
// buffer is checked as FsrArchiveFileReader::ReadBuffer checks it. A seek inside the window reads
// nothing, so items sought one after the other share their reads.
//
// A view handed out by Next points into the window; it stays valid until the cursor reads again,
// which only Next does, and only when NextNeedsRead() says so beforehand.
//
// One thread per cursor; the reader must outlive it.
class FsrArchiveCursor {
public:
    // Bytes read at a time (at least the buffer being read).
    static constexpr size_t kReadAhead = 1024 * 1024;

    explicit FsrArchiveCursor(const FsrArchiveFileReader& reader, size_t readAhead = kReadAhead)
        : reader_(reader), readAhead_(readAhead)
    {
    }

    // Where the next buffer is expected.
    uint64_t offset() const { return at_; }
    void Seek(uint64_t offset) { at_ = offset; }
    // True when Next has to read the file (so views handed out so far become invalid).
    bool NextNeedsRead() const;
    // The buffer at offset(); on success offset() moves past it. On an error offset() stays.
    CYvError Next(FsrBufferView* out);

private:
    bool InWindow(uint64_t offset, uint64_t length) const
    {
        return offset >= windowStart_ && offset - windowStart_ <= windowLength_ &&
               windowLength_ - (offset - windowStart_) >= length;
    }
    const unsigned char* At(uint64_t offset) const { return window_.data() + (offset - windowStart_); }
    // Reads at least `need` bytes from `offset` (fewer only at the end of the file) into the window.
    CYvError Fill(uint64_t offset, size_t need);

    const FsrArchiveFileReader& reader_;
    size_t readAhead_;
    uint64_t at_ = 0;
    std::vector<unsigned char> window_;
    uint64_t windowStart_ = 0;
    size_t windowLength_ = 0;  // valid bytes in window_
};
