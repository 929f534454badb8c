#include "tools/common/read_ahead_cursor.h"

#include <algorithm>
#include <cerrno>

FsrReadAheadCursor::FsrReadAheadCursor(const FsrArchiveFileReader& reader, size_t window, size_t ahead)
    : reader_(reader), window_(std::max<size_t>(window, 1)), ahead_(std::max<size_t>(ahead, 1))
{
}

FsrReadAheadCursor::~FsrReadAheadCursor()
{
    StopReading();
}

void FsrReadAheadCursor::StopReading()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void FsrReadAheadCursor::Seek(uint64_t offset)
{
    at_ = offset;
    std::lock_guard<std::mutex> guard(lock_);
    itemReads_ = false;
}

void FsrReadAheadCursor::SeekItem(uint64_t offset)
{
    at_ = offset;
    std::lock_guard<std::mutex> guard(lock_);
    itemReads_ = true;
    itemStart_ = offset;
}

void FsrReadAheadCursor::Plan(const std::vector<uint64_t>& offsets)
{
    std::lock_guard<std::mutex> guard(lock_);
    plan_.insert(plan_.end(), offsets.begin(), offsets.end());
}

bool FsrReadAheadCursor::TakePlanned(uint64_t generation, uint64_t* offset)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (generation != generation_ || !itemReads_ || plan_.empty())
        return false;
    *offset = plan_.front();
    plan_.pop_front();
    return true;
}

uint64_t FsrReadAheadCursor::WindowsRead() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return windowsRead_;
}

const FsrBufferView* FsrReadAheadCursor::FindChecked(const Window& w, uint64_t at) const
{
    if (at < w.start || at >= w.checkedEnd)
        return nullptr;
    // Buffers are mostly taken one after the other.
    if (hint_ < w.checked.size() && w.checked[hint_].header.offset == at)
        return &w.checked[hint_];
    auto found = std::lower_bound(w.checked.begin(), w.checked.end(), at,
                                  [](const FsrBufferView& v, uint64_t offset) { return v.header.offset < offset; });
    if (found == w.checked.end() || found->header.offset != at)
        return nullptr;
    hint_ = static_cast<size_t>(found - w.checked.begin());
    return &*found;
}

FsrReadAheadCursor::Served FsrReadAheadCursor::Serve(const Window& w, FsrBufferView* out, CYvError* error) const
{
    if (const FsrBufferView* view = FindChecked(w, at_)) {
        *out = *view;
        ++hint_;
        return Served::Yes;
    }
    if (w.failed && at_ == w.checkedEnd) {
        *error = w.error;
        return Served::Failed;
    }
    if (at_ < w.start || at_ >= w.start + w.length)
        return Served::NotHere;
    // Off the checked chain but inside the window (a seek to a place that is no buffer of it, or
    // past a damaged one): checked here, as FsrArchiveCursor checks it.
    const size_t skip = static_cast<size_t>(at_ - w.start);
    size_t need = 0;
    CYvError err = FsrCheckBufferAt(w.bytes.data() + skip, w.length - skip, at_, reader_.size(), out, &need);
    if (err.IsError()) {
        *error = err;
        return Served::Failed;
    }
    return need == 0 ? Served::Yes : Served::NotHere;
}

bool FsrReadAheadCursor::NextNeedsRead() const
{
    if (!current_)
        return true;
    const Window& w = *current_;
    if (FindChecked(w, at_))
        return false;
    if (w.failed && at_ == w.checkedEnd)
        return false;
    if (at_ < w.start || at_ >= w.start + w.length)
        return true;
    const size_t skip = static_cast<size_t>(at_ - w.start);
    if (w.length - skip < FSR_PIPELINE_HEADER_SIZE)
        return true;
    FsrPipelineHeader h;
    // A damaged header is refused by Next without a read.
    if (DecodePipelineHeader(w.bytes.data() + skip, FSR_PIPELINE_HEADER_SIZE, &h).IsError())
        return false;
    return w.length - skip < FSR_PIPELINE_HEADER_SIZE + uint64_t{h.payloadLength};
}

CYvError FsrReadAheadCursor::Next(FsrBufferView* out)
{
    const uint64_t size = reader_.size();
    // Refused without a read, as FsrArchiveCursor refuses it.
    if (at_ >= size || size - at_ < FSR_PIPELINE_HEADER_SIZE) {
        size_t need = 0;
        return FsrCheckBufferAt(nullptr, 0, at_, size, out, &need);
    }
    for (;;) {
        if (current_) {
            CYvError error;
            switch (Serve(*current_, out, &error)) {
            case Served::Yes:
                at_ += out->length;
                return CYvError::Success();
            case Served::Failed:
                return error;
            case Served::NotHere:
                break;
            }
        }
        // A window the reading thread made for at_ itself always serves it (or fails it).
        Advance();
    }
}

void FsrReadAheadCursor::Advance()
{
    std::unique_lock<std::mutex> guard(lock_);
    if (current_) {
        free_.push_back(std::move(current_));
        changed_.notify_all();
    }
    hint_ = 0;
    for (;;) {
        while (!ready_.empty()) {
            Window& w = *ready_.front();
            if (at_ >= w.start && (at_ < w.start + w.length || (w.failed && at_ == w.checkedEnd))) {
                current_ = std::move(ready_.front());
                ready_.pop_front();
                changed_.notify_all();
                return;
            }
            if (at_ < w.start)
                break;
            // Sought past it.
            free_.push_back(std::move(ready_.front()));
            ready_.pop_front();
            changed_.notify_all();
        }
        if (ready_.empty() && active_ && at_ >= frontier_ && at_ - frontier_ < window_) {
            // The window being read (or read next) holds at_.
            changed_.wait(guard);
            continue;
        }
        // Elsewhere: what the reading thread read ahead is not wanted.
        ++generation_;
        while (!ready_.empty()) {
            free_.push_back(std::move(ready_.front()));
            ready_.pop_front();
        }
        frontier_ = at_;
        frontierAtItem_ = itemReads_ && at_ == itemStart_;
        if (frontierAtItem_) {
            // The items planned before this one will not be sought any more.
            while (!plan_.empty()) {
                const uint64_t planned = plan_.front();
                plan_.pop_front();
                if (planned == at_)
                    break;
            }
        }
        if (ReadHere(guard))
            return;
        // No window to read into (all of them with the reading thread): it starts again at at_.
        active_ = true;
        if (!thread_.joinable())
            thread_ = std::thread([this] { ReadLoop(); });
        changed_.notify_all();
        changed_.wait(guard);
    }
}

bool FsrReadAheadCursor::ReadHere(std::unique_lock<std::mutex>& guard)
{
    // The window at at_ is read on this thread: the send waits for it either way, and handing it
    // to the reading thread would add two wake-ups and, at the first read, the thread's start.
    // An archive that fits one window, or sought items that fit one, are read without the reading
    // thread. Item reads keep to the sought items, buffer by buffer, here as there.
    std::unique_ptr<Window> w;
    if (!free_.empty()) {
        w = std::move(free_.back());
        free_.pop_back();
    } else if (allocated_ < ahead_ + 1) {
        w = std::make_unique<Window>();
        ++allocated_;
    } else {
        return false;
    }
    active_ = false;  // the reading thread waits until this window is in
    const uint64_t start = at_;
    const bool itemReads = itemReads_;
    const bool atItem = frontierAtItem_;
    const uint64_t generation = generation_;  // only this thread moves it
    guard.unlock();
    if (itemReads)
        FillItems(w.get(), start, atItem, generation);
    else
        Fill(w.get(), start);
    guard.lock();
    ++windowsRead_;
    w->generation = generation;
    if (itemReads) {
        frontier_ = w->resumeAt;
        frontierAtItem_ = w->resumeAtItem;
        active_ = !w->failed && !w->itemEnd && frontier_ < reader_.size();
    } else {
        frontier_ = w->checkedEnd;
        active_ = !w->failed && w->checkedEnd < reader_.size();
    }
    current_ = std::move(w);
    if (active_ && !thread_.joinable())
        thread_ = std::thread([this] { ReadLoop(); });
    changed_.notify_all();
    return true;
}

void FsrReadAheadCursor::ReadLoop()
{
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        changed_.wait(guard, [this] {
            return stop_ || (active_ && ready_.size() < ahead_ && (!free_.empty() || allocated_ < ahead_ + 1));
        });
        if (stop_)
            return;
        std::unique_ptr<Window> w;
        if (!free_.empty()) {
            w = std::move(free_.back());
            free_.pop_back();
        } else {
            w = std::make_unique<Window>();
            ++allocated_;
        }
        const uint64_t generation = generation_;
        const uint64_t start = frontier_;
        const bool itemReads = itemReads_;
        const bool atItem = frontierAtItem_;
        guard.unlock();
        if (itemReads)
            FillItems(w.get(), start, atItem, generation);
        else
            Fill(w.get(), start);
        w->generation = generation;
        guard.lock();
        ++windowsRead_;
        if (generation != generation_) {
            // The cursor went elsewhere meanwhile.
            free_.push_back(std::move(w));
            continue;
        }
        frontier_ = w->checkedEnd;
        if (itemReads) {
            frontier_ = w->resumeAt;
            frontierAtItem_ = w->resumeAtItem;
        }
        if (w->failed || w->itemEnd || frontier_ >= reader_.size())
            active_ = false;
        ready_.push_back(std::move(w));
        changed_.notify_all();
    }
}

void FsrReadAheadCursor::Fill(Window* w, uint64_t start) const
{
    const uint64_t size = reader_.size();
    w->Reset(start);
    auto fail = [w](CYvError error) { w->Fail(error); };
    size_t want = static_cast<size_t>(std::min<uint64_t>(window_, size - start));  // start < size
    if (w->bytes.size() < want)
        w->bytes.resize(want);
    CYvError err = reader_.ReadAt(start, w->bytes.data(), want, &w->length);
    bytesRead_.fetch_add(w->length, std::memory_order_relaxed);
    if (err.IsError())
        return fail(err);
    while (w->checkedEnd < size) {
        const size_t skip = static_cast<size_t>(w->checkedEnd - start);
        FsrBufferView view;
        size_t need = 0;
        err = FsrCheckBufferAt(w->bytes.data() + skip, w->length - skip, w->checkedEnd, size, &view, &need);
        if (err.IsError())
            return fail(err);
        if (need > 0) {
            if (w->length < want)  // the file ends before what its size promised
                return fail(FXErrorUtil::ErrorErrNo(FX_LOCATION, EIO, "archive file read failed"));
            if (skip > 0)
                return;  // the next window starts at this buffer
            // A first buffer larger than the window: the window grows to hold it.
            want = need;
            if (w->bytes.size() < want)
                w->bytes.resize(want);
            size_t more = 0;
            err = reader_.ReadAt(start + w->length, w->bytes.data() + w->length, want - w->length, &more);
            bytesRead_.fetch_add(more, std::memory_order_relaxed);
            if (err.IsError())
                return fail(err);
            w->length += more;
            continue;
        }
        w->checked.push_back(view);
        w->checkedEnd += view.length;
    }
}

bool FsrReadAheadCursor::Append(Window* w, size_t n) const
{
    const uint64_t end = w->start + w->length;
    n = static_cast<size_t>(std::min<uint64_t>(n, reader_.size() - end));
    if (w->bytes.size() < w->length + n)
        w->bytes.resize(w->length + n);
    size_t got = 0;
    CYvError err = reader_.ReadAt(end, w->bytes.data() + w->length, n, &got);
    bytesRead_.fetch_add(got, std::memory_order_relaxed);
    w->length += got;
    if (!err.IsError() && got < n)  // the file ends before what its size promised
        err = FXErrorUtil::ErrorErrNo(FX_LOCATION, EIO, "archive file read failed");
    if (err.IsError()) {
        w->Fail(err);
        return false;
    }
    return true;
}

void FsrReadAheadCursor::FillItems(Window* w, uint64_t start, bool first, uint64_t generation)
{
    const uint64_t size = reader_.size();
    const size_t header = FSR_PIPELINE_HEADER_SIZE;
    w->Reset(start);
    // Room for the whole window at once, with the data buffer that may end past it and the header
    // after that: grown buffer by buffer, the bytes would be copied to a new block at every
    // doubling, and each block's pages faulted in anew.
    w->bytes.reserve(window_ + 2 * header + FSR_MAX_DATA_PAYLOAD);
    auto fail = [w](CYvError error) { w->Fail(error); };
    // After an item: on with the next one of the plan, here when it starts here.
    auto nextItem = [&]() {
        uint64_t next = 0;
        if (!TakePlanned(generation, &next)) {
            w->itemEnd = true;
            return false;
        }
        first = true;
        if (next == w->checkedEnd && w->checkedEnd - start + header <= window_)
            return true;
        w->resumeAt = next;
        w->resumeAtItem = true;
        return false;
    };
    auto read = [&]() {
        for (;;) {
            const size_t skip = static_cast<size_t>(w->checkedEnd - start);
            const size_t have = w->length - skip;
            FsrBufferView view;
            size_t need = 0;
            CYvError err = FsrCheckBufferAt(w->bytes.data() + skip, have, w->checkedEnd, size, &view, &need);
            if (err.IsError())
                return fail(err);
            if (need > 0 && have < header) {
                if (!Append(w, header - have))
                    return;
                continue;
            }
            const bool itemFirst = first;
            if (need > 0) {
                // Only the header is here: it tells the buffer's length and whether the item can end
                // with it (then the next header is not read with the payload).
                FsrPipelineHeader h;
                err = DecodePipelineHeader(w->bytes.data() + skip, header, &h);  // checked above: no error
                if (err.IsError())
                    return fail(err);
                if (skip > 0 && !itemFirst && ((h.flags & FSR_BUF_FLAG_ITEM_START) || h.type == PL_FS_CLOSE_AFILE)) {
                    // The item ended before this buffer.
                    if (!nextItem())
                        return;
                    continue;
                }
                const bool mayEnd = h.type == PL_FS_EOF || h.type == PL_FS_BAD_FILE || h.type == PL_FS_CLOSE_AFILE ||
                                    (itemFirst && (h.type == PL_FS_READ_ERR || h.type == PL_FS_PREHDR));
                size_t more = need - have;
                if (!mayEnd && skip + need + header <= window_)
                    more += header;
                if (!Append(w, more))
                    return;
                continue;
            }
            w->checked.push_back(view);
            w->checkedEnd += view.length;
            first = false;
            if (FsrItemEdgeAt(view, itemFirst) != FsrItemEdge::Inside) {
                if (!nextItem())
                    return;
                continue;
            }
            if (w->checkedEnd >= size || w->checkedEnd - start + header > window_) {
                w->resumeAt = w->checkedEnd;  // the next window goes on with this item
                return;
            }
        }
    };
    read();
    // The window's bytes may have moved as they grew.
    for (FsrBufferView& v : w->checked)
        v.buffer = w->bytes.data() + (v.header.offset - start);
}
