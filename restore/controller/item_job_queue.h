// The ordered job queue of the item workers: jobs are submitted in stream order, run by a few
// threads in any order, and committed strictly in stream order, one at a time. What a job's run
// and commit do is handed in; the queue knows nothing about the kinds of items, only a job's
// destination name (no two jobs in flight on one name, an ancestor or a descendant of it, one
// worker a directory) and its bytes (the bound of the queue). A worker takes the queued jobs of one
// directory that follow each other in the stream several at a time and runs them in that order; the
// directory stays its own until it finds no more queued in it.
//
// A job that marks itself diskFull in its run: queued jobs are dropped, neither it nor any job
// after it in the stream is committed, and diskFull() stays set. A later job that had already run
// (on another worker) goes to `discard` instead, which undoes what it left on disk.
//
// Threads: submit, submitDone, drain, idle, conflicts and the destructor belong to the submitting
// thread (the pipeline thread); run is called on the workers, commit on whichever thread finds the
// job at the front done (a worker, or the submitting thread in submitDone); diskFull on any thread.
// The queue's fields are guarded by lock_, except diskFull_, an atomic.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class FsRestoreObject;

struct FsItemJob {
    FsItemJob() = default;
    ~FsItemJob();
    FsItemJob(const FsItemJob&) = delete;
    FsItemJob& operator=(const FsItemJob&) = delete;

    // Back to a new job's state; the strings and vectors keep their room (small ones only) for
    // the next item. The object is deleted, or kept as the leftover when its item was restored.
    void recycle();

    // ---- Set by the pipeline thread before submit ----
    FsRestoreObject* object = nullptr;  // owned; null once the run deleted it
    // A restored item's object kept by recycle, deleted when the job is handed out again: on the
    // thread that made it, where its memory goes back without the heap lock the others take.
    FsRestoreObject* leftover = nullptr;
    std::string headerName;             // the item's name in its header
    std::string destName;               // normalised destination name (conflicts)
    std::vector<char> data;             // the item's data, its buffers one after the other
    std::vector<uint32_t> pieces;       // length of each data buffer, in order
    uint64_t size = 0;
    uint64_t compSize = 0;

    // ---- Set by the run (worker) ----
    uint64_t errCode = 0;       // the item's own error code
    std::string resultName;     // the name its result is recorded under
    bool diskFull = false;      // the disk filled up: leftovers removed, nothing recorded
    bool cloudFailure = false;  // the open lost the cloud connection
    // A directory whose results line comes with its times at the end of the job.
    bool skipResultsLine = false;

    // ---- The queue's own ----
    enum class State { Queued, Running, Done };
    State state = State::Queued;
    bool dropped = false;  // never run (a full disk came first)
    bool ran = false;      // taken by a worker (not an item the pipeline thread restored itself)
    size_t bytes = 0;      // data size at submit, for the bound
    size_t dirKey = 0;     // hash of destName's directory
};

class FsItemWorkers {
public:
    using Step = std::function<void(FsItemJob&)>;
    using ThreadHook = std::function<void()>;

    // `run` is the disk work of one job; `commit` records it (in stream order, one at a time,
    // skipped for a dropped job and for every job from a full disk on). `threadStart` and
    // `threadEnd` run on each worker thread around its life; `discard` gets each job that ran
    // after the one that filled the disk, in its place of the commit (each may be empty).
    FsItemWorkers(unsigned threads, size_t maxJobs, size_t maxBytes, Step run, Step commit, ThreadHook threadStart = {},
                  ThreadHook threadEnd = {}, Step discard = {});
    // Drains, then ends and joins every worker.
    ~FsItemWorkers();
    FsItemWorkers(const FsItemWorkers&) = delete;
    FsItemWorkers& operator=(const FsItemWorkers&) = delete;

    // Queues the job, waiting while the queue holds maxJobs jobs or maxBytes of data. After a full
    // disk the job is destroyed at once (never run, never recorded).
    void submit(std::unique_ptr<FsItemJob> job);
    // A job for the next item: one committed earlier, cleared (its leftover object deleted here),
    // when there is one. The submitting thread's only (what submit set aside for it).
    std::unique_ptr<FsItemJob> newJob();
    // Queues an item the pipeline thread has already restored, for its record only, in stream
    // order after every job before it. Never waits; after a full disk it is not recorded.
    void submitDone(std::unique_ptr<FsItemJob> job);
    // Waits until every submitted job is committed (or dropped).
    void drain();
    bool idle() const;
    // Set once a job found the disk full; stays set.
    bool diskFull() const { return diskFull_.load(std::memory_order_acquire); }
    // Whether a job not yet finished on disk has `destName`, an ancestor of it or a descendant.
    bool conflicts(const std::string& destName) const;

    // Workers for this machine unless the setting FileSystemAgent/nRestoreItemWorkers (or else the
    // environment variable FSR_RESTORE_ITEM_WORKERS) says how many (0 = every item on the
    // pipeline thread).
    static unsigned configuredThreads();

    // Deep enough to span a few directories, so that workers can each take one, also when a
    // directory holds a thousand tiny files (a job of an empty file is about 3 KiB with its object).
    static constexpr size_t kMaxJobs = 2048;
    static constexpr size_t kMaxQueuedBytes = 8u << 20;
    // Items with more data than this stay on the pipeline thread.
    static constexpr uint64_t kMaxItemBytes = 1u << 20;
    // Jobs of one directory a worker takes at once.
    static constexpr size_t kMaxBatch = 16;

private:
    // lock_, tried for a moment before sleeping on it: the workers hold it only briefly, and a
    // thread put to sleep on it waits for a wake-up that costs far more than the hold.
    std::unique_lock<std::mutex> acquire() const;
    void workerLoop(size_t self);
    // The first queued job no other worker's directory holds, and whether another is left
    // that a further worker could take.
    std::deque<FsItemJob*>::iterator pickLocked(size_t self, bool* moreForOthers);
    bool dirRunningLocked(size_t dirKey, size_t except) const;
    void finishLocked(FsItemJob& job);
    void commitReadyLocked(std::unique_lock<std::mutex>& hold);
    void notifyChangedLocked();
    void dropQueuedLocked();

    const size_t maxJobs_;
    const size_t maxBytes_;
    const Step run_;
    const Step commit_;
    const ThreadHook threadStart_;
    const ThreadHook threadEnd_;
    const Step discard_;

    mutable std::mutex lock_;
    std::condition_variable work_;                  // a job queued, or stopping
    std::condition_variable changed_;               // a job committed: room, or drained
    std::deque<std::unique_ptr<FsItemJob>> order_;  // every job not yet committed, in stream order
    std::deque<FsItemJob*> queue_;                  // jobs not yet started, in stream order
    std::multiset<std::string, std::less<>> names_;  // destinations of jobs not yet done on disk
    size_t bytes_ = 0;
    unsigned running_ = 0;  // workers between taking a job and waiting again
    // The directory each worker creates in now (0: none). Creates in one directory take its lock
    // in the kernel, and threads spinning on it cost more than they gain: one worker a directory.
    std::vector<size_t> runningDirs_;
    bool committing_ = false;
    std::vector<std::unique_ptr<FsItemJob>> committed_;  // the committer's, while it records them
    // Committed jobs kept for new items: allocated on the pipeline thread and freed on a worker,
    // each job's blocks would cross between the threads' heaps and take the heap's lock twice.
    std::vector<std::unique_ptr<FsItemJob>> spares_;
    std::unique_ptr<FsItemJob> nextJob_;  // set aside by submit for the submitter's next newJob
    bool waitingRoom_ = false;                           // the submitter waits for room in the queue
    bool waitingDrain_ = false;                          // the submitter waits for everything to be committed
    bool fullCommitted_ = false;                         // the job that filled the disk reached the commit
    bool stopping_ = false;
    std::atomic<bool> diskFull_{false};
    std::vector<std::thread> threads_;
};
