#include "restore/objects/write_behind.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "restore/objects/fs_ops.h"

namespace {

// Buffers that follow each other in one file go out in one writev of at most this many buffers
// and (unless one buffer is larger) this many bytes. The page cache takes a write in folios as
// large as the write; from 512 KiB up they come from large free blocks, which a virtual machine
// may have handed back to its host, and the first copy into such memory can cost ten times the
// usual (416 MiB written 1 MiB at a time: 2.8 s; 256 KiB at a time: 0.15 s).
constexpr size_t kMaxBatch = 16;
constexpr size_t kMaxBatchBytes = 256 * 1024;
// A sleeping writer is woken once this much is queued, not for every buffer: waking a thread
// costs about as much as writing a buffer. A drain wakes it for less.
constexpr size_t kWakeBytes = 256 * 1024;

}  // namespace

FsWriteBehind::FsWriteBehind(Release release, size_t maxQueuedBytes)
    : release_(std::move(release)), maxBytes_(maxQueuedBytes), thread_([this] { run(); })
{
}

FsWriteBehind::~FsWriteBehind()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
    }
    workReady_.notify_one();
    thread_.join();
}

void FsWriteBehind::write(FsOps& ops, int fd, const char* data, size_t length, void* token)
{
    enqueue(Op{&ops, fd, data, length, token});
}

void FsWriteBehind::skip(FsOps& ops, int fd, off_t length)
{
    enqueue(Op{&ops, fd, nullptr, static_cast<size_t>(length), nullptr});
}

void FsWriteBehind::enqueue(const Op& op)
{
    const size_t bytes = op.data ? op.length : 0;
    std::unique_lock<std::mutex> hold(lock_);
    // Waits for half the queue to be written: one wake-up a megabyte, not one a buffer.
    while (!ops_.empty() && queuedBytes_ + bytes > maxBytes_) {
        if (writerSleeping_)
            workReady_.notify_one();
        producerWaiting_ = true;
        roomReady_.wait(hold);
        producerWaiting_ = false;
    }
    ops_.push_back(op);
    queuedBytes_ += bytes;
    if (writerSleeping_ && (queuedBytes_ >= kWakeBytes || ops_.size() >= kMaxBatch))
        workReady_.notify_one();
}

FsWriteBehind::Failure FsWriteBehind::drain()
{
    std::unique_lock<std::mutex> hold(lock_);
    while (!ops_.empty()) {
        if (writerSleeping_)
            workReady_.notify_one();
        producerWaiting_ = true;
        roomReady_.wait(hold);
        producerWaiting_ = false;
    }
    Failure failure = failure_;
    failure_ = Failure{};
    failed_.store(false, std::memory_order_release);
    return failure;
}

bool FsWriteBehind::idle()
{
    std::lock_guard<std::mutex> hold(lock_);
    return ops_.empty() && !failure_;
}

bool FsWriteBehind::perform(const Op* ops, size_t count, Failure& failure)
{
    const Op& first = ops[0];
    if (first.data == nullptr) {
        if (first.ops->lseek(first.fd, static_cast<off_t>(first.length), SEEK_CUR) >= 0)
            return true;
        failure = Failure{Failure::Kind::Skip, errno, first.length, 0};
        return false;
    }
    iovec iov[kMaxBatch];
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        iov[i] = iovec{const_cast<char*>(ops[i].data), ops[i].length};
        total += ops[i].length;
    }
    size_t done = 0;
    size_t at = 0;
    while (at < count) {
        const ssize_t n = first.ops->writev(first.fd, iov + at, static_cast<int>(count - at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that takes nothing and says no error would take nothing again.
            failure = Failure{Failure::Kind::Write, n < 0 ? errno : EIO, total, done};
            return false;
        }
        // A short write goes on with the rest: a full disk then answers ENOSPC itself.
        done += static_cast<size_t>(n);
        size_t left = static_cast<size_t>(n);
        while (at < count && left >= iov[at].iov_len) {
            left -= iov[at].iov_len;
            ++at;
        }
        if (at < count) {
            iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + left;
            iov[at].iov_len -= left;
        }
    }
    return true;
}

void FsWriteBehind::run()
{
    Op batch[kMaxBatch];
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        while (ops_.empty() && !stop_) {
            writerSleeping_ = true;
            workReady_.wait(hold);
            writerSleeping_ = false;
        }
        if (ops_.empty())
            return;
        size_t count = 1;
        batch[0] = ops_.front();
        if (batch[0].data != nullptr) {
            size_t batchBytes = batch[0].length;
            while (count < ops_.size() && count < kMaxBatch) {
                const Op& next = ops_[count];
                if (next.data == nullptr || next.fd != batch[0].fd || next.ops != batch[0].ops ||
                    batchBytes + next.length > kMaxBatchBytes)
                    break;
                batchBytes += next.length;
                batch[count++] = next;
            }
        }
        // After a failure the rest of the item is not written: its error is already decided.
        const bool dropping = static_cast<bool>(failure_);
        hold.unlock();

        Failure failure;
        const bool ok = dropping || perform(batch, count, failure);
        size_t bytes = 0;
        for (size_t i = 0; i < count; ++i) {
            if (batch[i].data != nullptr)
                bytes += batch[i].length;
            if (batch[i].token != nullptr && release_)
                release_(batch[i].token);
        }

        hold.lock();
        if (!ok && !failure_) {
            failure_ = failure;
            failed_.store(true, std::memory_order_release);
        }
        for (size_t i = 0; i < count; ++i)
            ops_.pop_front();
        queuedBytes_ -= bytes;
        if (producerWaiting_ && (ops_.empty() || queuedBytes_ <= maxBytes_ / 2))
            roomReady_.notify_one();
    }
}
