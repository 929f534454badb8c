// The data mover's way through an archive file: FsrArchiveCursor's reads and checks, done ahead on a
// thread of its own so that reading and checking the next window overlaps sending the current one.
//
// The reading thread reads a window (1 MiB, or one buffer when that is larger) starting at a buffer,
// checks the buffers that lie wholly in it one after the other as FsrCheckBufferAt does (header,
// bounds, recorded offset, checksum), and starts its next window at the first buffer it could not
// check whole. It stays at most `ahead` windows ahead of the one in use and stops at the first
// damaged buffer or failed read, which it keeps with the window: Next reports it at that buffer,
// as FsrArchiveCursor would. A seek off that chain (back, far ahead, to a place that is no buffer of
// it) checks in place when the bytes are in the window in use and otherwise starts the reading
// thread again at the new offset.
//
// What Next hands out are the bytes that were checked: a window is neither written nor handed back
// for reuse while it is in use. A view stays valid until the cursor changes windows, which only
// Next does, and only when NextNeedsRead() says so beforehand.
//
// Seek, Next, NextNeedsRead and offset on one thread; the reader must outlive the cursor. The
// reading thread starts at the first read and ends in the destructor.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "restore/codec/archive_file.h"

class FsrReadAheadCursor {
public:
    static constexpr size_t kWindow = FsrArchiveCursor::kReadAhead;
    static constexpr size_t kAhead = 2;

    explicit FsrReadAheadCursor(const FsrArchiveFileReader& reader, size_t window = kWindow, size_t ahead = kAhead);
    ~FsrReadAheadCursor();
    FsrReadAheadCursor(const FsrReadAheadCursor&) = delete;
    FsrReadAheadCursor& operator=(const FsrReadAheadCursor&) = delete;

    uint64_t offset() const { return at_; }
    void Seek(uint64_t offset) { at_ = offset; }
    // True when Next has to change windows (so views handed out so far become invalid).
    bool NextNeedsRead() const;
    // The buffer at offset(); on success offset() moves past it. On an error offset() stays.
    CYvError Next(FsrBufferView* out);

    // Windows read so far (for tests: a seek inside the chain reads nothing again).
    uint64_t WindowsRead() const;
    // Bytes read from the archive file so far, read-ahead that was never handed out included.
    uint64_t BytesRead() const;
    // Ends the reading thread (the destructor does too), so that BytesRead() is final. Idempotent;
    // nothing but BytesRead and WindowsRead may be called after it.
    void Stop();

private:
    struct Window {
        uint64_t start = 0;
        std::vector<unsigned char> bytes;
        size_t length = 0;                   // bytes read from `start`
        std::vector<FsrBufferView> checked;  // the buffers from `start` on, checked, in file order
        uint64_t checkedEnd = 0;             // just after the last of them
        bool failed = false;                 // the buffer at checkedEnd is damaged or unreadable
        CYvError error;                      // why, when failed
        uint64_t generation = 0;
    };
    enum class Served { Yes, Failed, NotHere };

    // Consumer side (the owner's thread).
    Served Serve(const Window& w, FsrBufferView* out, CYvError* error) const;
    const FsrBufferView* FindChecked(const Window& w, uint64_t at) const;
    void Advance();  // hands the window in use back and takes (waiting) the one holding at_
    // Reading thread.
    void ReadLoop();
    void Fill(Window* w, uint64_t start) const;

    const FsrArchiveFileReader& reader_;
    const size_t window_;
    const size_t ahead_;
    uint64_t at_ = 0;
    std::unique_ptr<Window> current_;  // in use: only the owner's thread touches it
    mutable size_t hint_ = 0;          // index in current_->checked where the next buffer likely is

    mutable std::mutex lock_;  // guards everything below
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Window>> ready_;  // read and checked, in file order
    std::vector<std::unique_ptr<Window>> free_;
    size_t allocated_ = 0;   // windows made, at most ahead_ + 1
    uint64_t frontier_ = 0;  // where the reading thread reads next
    bool active_ = false;    // it has something to read
    uint64_t generation_ = 0;
    uint64_t windowsRead_ = 0;
    uint64_t bytesRead_ = 0;
    bool stop_ = false;
    std::thread thread_;
};
