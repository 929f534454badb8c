// Write-behind of a large file's data: the pipeline thread queues the item's data buffers and
// holes, one thread writes them to the item's descriptor in order, and the pipeline thread goes
// on receiving the next buffers meanwhile. On one thread the receive and the page-cache copy of
// every byte take turns; here they overlap, and buffers that follow each other in the file go
// out in one writev.
//
// The queue holds one item's operations at a time: its object drains it (settles) before anything
// else touches the descriptor, and the pipeline thread settles before every buffer that is not
// data or a hole. A buffer given to write() is the caller's until `release` is called for its
// token, on the writer thread, once written or dropped.
//
// After a failed operation the rest of the queue is dropped (released, not written) and failed()
// is true; drain() reports the first failure and clears it.
//
// Threads: write, skip, drain, failed, idle and the destructor belong to one producer thread (the
// pipeline thread); the writer thread runs the operations. The queue is guarded by lock_.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class FsOps;

class FsWriteBehind {
public:
    // What went wrong first since the last drain. `error` 0: nothing.
    struct Failure {
        enum class Kind { None, Write, Skip };
        Kind kind = Kind::None;
        int error = 0;      // errno of the call
        size_t length = 0;  // bytes the operation was to write or skip
        size_t done = 0;    // bytes of it written before the failure
        explicit operator bool() const { return kind != Kind::None; }
    };
    using Release = std::function<void(void* token)>;

    // Most bytes queued before write() waits for the writer.
    static constexpr size_t kMaxQueuedBytes = 2u << 20;

    // Starts the writer thread; throws std::system_error when it cannot.
    explicit FsWriteBehind(Release release, size_t maxQueuedBytes = kMaxQueuedBytes);
    // Writes out what is queued and stops the thread.
    ~FsWriteBehind();
    FsWriteBehind(const FsWriteBehind&) = delete;
    FsWriteBehind& operator=(const FsWriteBehind&) = delete;

    // Queues `length` bytes for `fd` at its current offset. Waits while the queue is full.
    void write(FsOps& ops, int fd, const char* data, size_t length, void* token);
    // Queues a move of `fd`'s offset by `length` bytes (a hole in a file that has nothing there).
    void skip(FsOps& ops, int fd, off_t length);
    // Waits until everything queued has been written or dropped; the first failure since the
    // last drain, then cleared.
    Failure drain();
    // A queued operation failed (the queue is being dropped); drain() tells which.
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    // Nothing queued or running and no failure to report.
    bool idle();

private:
    struct Op {
        FsOps* ops;
        int fd;
        const char* data;  // null: a skip
        size_t length;
        void* token;
    };

    void run();
    void enqueue(const Op& op);
    // Runs `count` operations (written together) outside the lock; false with `failure` filled.
    bool perform(const Op* ops, size_t count, Failure& failure);

    Release release_;
    const size_t maxBytes_;
    std::mutex lock_;
    std::condition_variable workReady_;  // writer waits: something queued, or stop
    std::condition_variable roomReady_;  // producer waits: room in the queue, or all done
    std::deque<Op> ops_;                 // queued; the front ones may be being written
    size_t queuedBytes_ = 0;
    bool writerSleeping_ = false;
    bool producerWaiting_ = false;
    bool stop_ = false;
    Failure failure_;
    std::atomic<bool> failed_{false};
    std::thread thread_;
};
