#include "tools/common/read_ahead_cursor.h"

#include <algorithm>
#include <cerrno>

FsrReadAheadCursor::FsrReadAheadCursor(const FsrArchiveFileReader& reader, size_t window, size_t ahead)
    : reader_(reader), window_(std::max<size_t>(window, 1)), ahead_(std::max<size_t>(ahead, 1))
{
}

FsrReadAheadCursor::~FsrReadAheadCursor()
{
    Stop();
}

void FsrReadAheadCursor::Stop()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

uint64_t FsrReadAheadCursor::WindowsRead() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return windowsRead_;
}

uint64_t FsrReadAheadCursor::BytesRead() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return bytesRead_;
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
        // Elsewhere: the reading thread starts again at at_; what it read ahead is not wanted.
        ++generation_;
        while (!ready_.empty()) {
            free_.push_back(std::move(ready_.front()));
            ready_.pop_front();
        }
        frontier_ = at_;
        active_ = true;
        if (!thread_.joinable())
            thread_ = std::thread([this] { ReadLoop(); });
        changed_.notify_all();
        changed_.wait(guard);
    }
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
        guard.unlock();
        Fill(w.get(), start);
        w->generation = generation;
        guard.lock();
        ++windowsRead_;
        bytesRead_ += w->length;
        if (generation != generation_) {
            // The cursor went elsewhere meanwhile.
            free_.push_back(std::move(w));
            continue;
        }
        frontier_ = w->checkedEnd;
        if (w->failed || w->checkedEnd >= reader_.size())
            active_ = false;
        ready_.push_back(std::move(w));
        changed_.notify_all();
    }
}

void FsrReadAheadCursor::Fill(Window* w, uint64_t start) const
{
    const uint64_t size = reader_.size();
    w->start = start;
    w->length = 0;
    w->checked.clear();
    w->checkedEnd = start;
    w->failed = false;
    w->error = CYvError::Success();
    auto fail = [w](CYvError error) {
        w->failed = true;
        w->error = error;
    };
    size_t want = static_cast<size_t>(std::min<uint64_t>(window_, size - start));  // start < size
    if (w->bytes.size() < want)
        w->bytes.resize(want);
    CYvError err = reader_.ReadAt(start, w->bytes.data(), want, &w->length);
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
            if (err.IsError())
                return fail(err);
            w->length += more;
            continue;
        }
        w->checked.push_back(view);
        w->checkedEnd += view.length;
    }
}
