// The data mover's way through an archive file: FsrArchiveCursor's reads and checks, done ahead on a
// thread of its own so that reading and checking the next window overlaps sending the current one.
//
// The reading thread reads a window (1 MiB, or one buffer when that is larger) starting at a buffer,
// checks the buffers that lie wholly in it one after the other as FsrCheckBufferAt does (header,
// bounds, recorded offset, checksum), and starts its next window at the first buffer it could not
// check whole. It stays at most `ahead` windows ahead of the one in use and stops at the first
// damaged buffer or failed read, which it keeps with the window: Next reports it at that buffer,
// as FsrArchiveCursor would. A seek off that chain (back, far ahead, to a place that is no buffer of
// it) checks in place when the bytes are in the window in use and otherwise reads the window at the
// new offset and sets the reading thread going after it.
//
// What Next hands out are the bytes that were checked: a window is neither written nor handed back
// for reuse while it is in use. A view stays valid until the cursor changes windows, which only
// Next does, and only when NextNeedsRead() says so beforehand.
//
// Item reads (SeekItem, with the items sought named ahead by Plan): a data mover serving sought
// items reads no byte of the archive file that is not part of one, as a reader of a regular file
// seeks over what it does not need. The reading thread reads buffer by buffer, each header telling
// how long its payload is and whether it can end the item, stops after the item's last buffer and
// goes on at the next item of the plan: in the same window when it starts right there, else in a
// window of its own. The buffer a window starts at is always read whole: the owner asked for it.
//
// Seek, SeekItem, Plan, Next, NextNeedsRead and offset on one thread; the reader must outlive the
// cursor. The first window, and the first after a seek off the chain, is read on that thread; the
// reading thread starts when there is more to read ahead and ends in the destructor.
#pragma once

#include <atomic>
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
    // To `offset`, reading ahead in whole windows as far as the file goes.
    void Seek(uint64_t offset);
    // To the item at `offset`: from here on only the items sought are read.
    void SeekItem(uint64_t offset);
    // The items that will be sought with SeekItem after those named so far, in that order.
    void Plan(const std::vector<uint64_t>& offsets);
    // True when Next has to change windows (so views handed out so far become invalid).
    bool NextNeedsRead() const;
    // The buffer at offset(); on success offset() moves past it. On an error offset() stays.
    CYvError Next(FsrBufferView* out);

    // Windows read so far (for tests: a seek inside the chain reads nothing again).
    uint64_t WindowsRead() const;
    // Ends the reading thread (what it is reading is read to the end); Next must not be called
    // after it. Also done by the destructor.
    void StopReading();
    // Bytes read from the archive file so far; any thread.
    uint64_t BytesRead() const { return bytesRead_.load(std::memory_order_relaxed); }

private:
    struct Window {
        uint64_t start = 0;
        std::vector<unsigned char> bytes;
        size_t length = 0;                   // bytes read from `start`
        std::vector<FsrBufferView> checked;  // the buffers from `start` on, checked, in file order
        uint64_t checkedEnd = 0;             // just after the last of them
        bool failed = false;                 // the buffer at checkedEnd is damaged or unreadable
        bool itemEnd = false;                // item reads: no item of the plan follows
        uint64_t resumeAt = 0;               // item reads: where the next window starts
        bool resumeAtItem = false;           // ... and whether that is an item's first buffer
        CYvError error;                      // why, when failed
        uint64_t generation = 0;

        // Empty, to be filled from `at`.
        void Reset(uint64_t at)
        {
            start = at;
            length = 0;
            checked.clear();
            checkedEnd = at;
            failed = false;
            itemEnd = false;
            error = CYvError::Success();
            resumeAt = at;
            resumeAtItem = false;
        }
        void Fail(const CYvError& why)
        {
            failed = true;
            error = why;
        }
    };
    enum class Served { Yes, Failed, NotHere };

    // Consumer side (the owner's thread).
    Served Serve(const Window& w, FsrBufferView* out, CYvError* error) const;
    const FsrBufferView* FindChecked(const Window& w, uint64_t at) const;
    void Advance();  // hands the window in use back and takes (waiting) the one holding at_
    bool ReadHere(std::unique_lock<std::mutex>& guard);  // reads the window at at_ into current_
    // Reading thread.
    void ReadLoop();
    void Fill(Window* w, uint64_t start) const;
    void FillItems(Window* w, uint64_t start, bool first, uint64_t generation);
    // Item reads: takes the next item of the plan (false: none), unless the owner went elsewhere.
    bool TakePlanned(uint64_t generation, uint64_t* offset);
    // Appends up to `n` bytes (no further than the end of the file) to the window; false (the
    // window failed) when they cannot be read.
    bool Append(Window* w, size_t n) const;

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
    size_t allocated_ = 0;         // windows made, at most ahead_ + 1
    uint64_t frontier_ = 0;        // where the reading thread reads next
    bool itemReads_ = false;       // SeekItem rather than Seek
    uint64_t itemStart_ = 0;       // the offset of the last SeekItem
    bool frontierAtItem_ = false;  // item reads: frontier_ is an item's first buffer
    std::deque<uint64_t> plan_;    // items planned that the reading thread has not reached
    bool active_ = false;          // it has something to read
    uint64_t generation_ = 0;
    uint64_t windowsRead_ = 0;
    bool stop_ = false;
    std::thread thread_;
    mutable std::atomic<uint64_t> bytesRead_{0};
};
