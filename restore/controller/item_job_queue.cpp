// The ordered job queue of the item workers and its threads (see item_job_queue.h).
#include "restore/controller/item_job_queue.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/log.h"
#include "platform/settings.h"
#include "restore/controller/sync.h"
#include "restore/objects/restore_object.h"

namespace {

// Jobs kept for reuse, and the most room a kept job's data keeps (a larger item's is let go).
constexpr size_t kSpareJobs = 64;
constexpr size_t kSpareDataRoom = 64 * 1024;

}  // namespace

FsItemJob::~FsItemJob()
{
    delete object;
    delete leftover;
}

void FsItemJob::recycle()
{
    // A restored item's object is closed and has nothing left to do on disk: only its memory is
    // left, and that was allocated by the pipeline thread. Any other object goes now, as before.
    delete leftover;
    leftover = nullptr;
    if (object != nullptr && ran && state == State::Done && errCode == 0 && !diskFull && !cloudFailure && !dropped)
        leftover = object;
    else
        delete object;
    object = nullptr;
    headerName.clear();
    destName.clear();
    if (data.capacity() > kSpareDataRoom)
        std::vector<char>().swap(data);
    data.clear();
    pieces.clear();
    size = 0;
    compSize = 0;
    errCode = 0;
    resultName.clear();
    diskFull = false;
    cloudFailure = false;
    skipResultsLine = false;
    state = State::Queued;
    dropped = false;
    ran = false;
    bytes = 0;
    dirKey = 0;
}

FsItemWorkers::FsItemWorkers(unsigned threads, size_t maxJobs, size_t maxBytes, Step run, Step commit,
                             ThreadHook threadStart, ThreadHook threadEnd, Step discard)
    : maxJobs_(maxJobs > 0 ? maxJobs : 1),
      maxBytes_(maxBytes),
      run_(std::move(run)),
      commit_(std::move(commit)),
      threadStart_(std::move(threadStart)),
      threadEnd_(std::move(threadEnd)),
      discard_(std::move(discard))
{
    runningDirs_.assign(threads, 0);
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i)
        threads_.emplace_back([this, i]() { workerLoop(i); });
}

FsItemWorkers::~FsItemWorkers()
{
    drain();
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

void FsItemWorkers::submit(std::unique_ptr<FsItemJob> job)
{
    if (!job)
        return;
    {
        const size_t slash = job->destName.rfind('/');
        const std::string_view dir(job->destName.data(), slash == std::string::npos ? 0 : slash);
        job->dirKey = std::hash<std::string_view>()(dir) | 1;  // never 0, which means none
    }
    std::unique_lock<std::mutex> hold = acquire();
    job->bytes = job->data.size();
    // An empty queue takes any job, so one larger than the byte bound cannot wait forever.
    const auto room = [&]() {
        return diskFull() || order_.empty() || (order_.size() < maxJobs_ && bytes_ + job->bytes <= maxBytes_);
    };
    if (!room()) {
        waitingRoom_ = true;
        changed_.wait(hold, room);
        waitingRoom_ = false;
    }
    if (diskFull())
        return;  // never run, never recorded: no item after a full disk is
    bytes_ += job->bytes;
    names_.insert(job->destName);
    queue_.push_back(job.get());
    order_.push_back(std::move(job));
    if (!nextJob_ && !spares_.empty()) {
        nextJob_ = std::move(spares_.back());
        spares_.pop_back();
    }
    // Waking a sleeping thread costs the waker a system call and, on a virtual machine, often an
    // interrupt to another processor: more than a small file's whole restore. A running worker
    // looks at the queue before it sleeps, so one is woken only for a directory no worker is in.
    const bool wake = running_ < threads_.size() && !dirRunningLocked(queue_.back()->dirKey, threads_.size());
    hold.unlock();
    if (wake)
        work_.notify_one();
}

std::unique_ptr<FsItemJob> FsItemWorkers::newJob()
{
    if (nextJob_) {
        delete nextJob_->leftover;
        nextJob_->leftover = nullptr;
        return std::move(nextJob_);
    }
    return std::make_unique<FsItemJob>();
}

void FsItemWorkers::submitDone(std::unique_ptr<FsItemJob> job)
{
    if (!job)
        return;
    std::unique_lock<std::mutex> hold = acquire();
    if (diskFull())
        return;
    job->state = FsItemJob::State::Done;
    job->bytes = 0;
    order_.push_back(std::move(job));
    // Nothing before it left to record: recorded now, on this thread.
    if (order_.front()->state == FsItemJob::State::Done)
        commitReadyLocked(hold);
}

std::unique_lock<std::mutex> FsItemWorkers::acquire() const
{
    std::unique_lock<std::mutex> hold(lock_, std::defer_lock);
    LockAfterTries(hold);
    return hold;
}

bool FsItemWorkers::dirRunningLocked(size_t dirKey, size_t except) const
{
    for (size_t i = 0; i < runningDirs_.size(); ++i)
        if (i != except && runningDirs_[i] == dirKey)
            return true;
    return false;
}

std::deque<FsItemJob*>::iterator FsItemWorkers::pickLocked(size_t self, bool* moreForOthers)
{
    *moreForOthers = false;
    auto picked = queue_.end();
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (dirRunningLocked((*it)->dirKey, self))
            continue;
        if (picked == queue_.end()) {
            picked = it;
        } else if ((*it)->dirKey != (*picked)->dirKey) {
            *moreForOthers = true;
            break;
        }
    }
    return picked;
}

void FsItemWorkers::drain()
{
    std::unique_lock<std::mutex> hold(lock_);
    // The committer takes a job off the order before recording it: done means nothing left to
    // record either, or a later item's record could come before it.
    const auto done = [&]() { return order_.empty() && !committing_; };
    if (!done()) {
        waitingDrain_ = true;
        changed_.wait(hold, done);
        waitingDrain_ = false;
    }
}

bool FsItemWorkers::idle() const
{
    const std::unique_lock<std::mutex> hold = acquire();
    return order_.empty() && !committing_;
}

bool FsItemWorkers::conflicts(const std::string& destName) const
{
    const std::unique_lock<std::mutex> hold = acquire();
    if (names_.empty())
        return false;
    if (names_.find(destName) != names_.end())
        return true;
    // A job below this name (the name would be its directory).
    const std::string below = destName == "/" ? destName : destName + "/";
    auto it = names_.lower_bound(below);
    if (it != names_.end() && it->compare(0, below.size(), below) == 0)
        return true;
    // A job at one of this name's directories.
    for (size_t slash = destName.find('/', 1); slash != std::string::npos; slash = destName.find('/', slash + 1))
        if (names_.find(std::string_view(destName).substr(0, slash)) != names_.end())
            return true;
    return false;
}

unsigned FsItemWorkers::configuredThreads()
{
    WQPlatformInfo info;
    uint64_t value = 0;
    if (info.getNumber("FileSystemAgent", "nRestoreItemWorkers", &value))
        return static_cast<unsigned>(std::min<uint64_t>(value, 16));
    // The same from the environment, for measurements of a host started by another program.
    if (const char* text = std::getenv("FSR_RESTORE_ITEM_WORKERS"); text != nullptr && *text != '\0')
        return static_cast<unsigned>(std::min<unsigned long>(std::strtoul(text, nullptr, 10), 16));
    // A few: the kernel's per-file work spreads well over four threads, and a small machine keeps
    // a core for the pipeline thread.
    const unsigned cores = std::thread::hardware_concurrency();
    if (cores >= 6)
        return 4;
    if (cores >= 3)
        return 2;
    return 0;
}

void FsItemWorkers::workerLoop(size_t self)
{
    if (threadStart_)
        threadStart_();
    std::vector<FsItemJob*> batch;
    batch.reserve(kMaxBatch);
    std::unique_lock<std::mutex> hold(lock_);
    ++running_;
    for (;;) {
        bool moreForOthers = false;
        auto next = pickLocked(self, &moreForOthers);
        if (next == queue_.end()) {
            // Nothing of its own left: the directory is free for whichever worker comes next.
            runningDirs_[self] = 0;
            if (stopping_ && queue_.empty())
                break;
            --running_;
            work_.wait(hold, [&]() {
                next = pickLocked(self, &moreForOthers);
                return next != queue_.end() || (stopping_ && queue_.empty());
            });
            ++running_;
            if (next == queue_.end())
                break;  // stopping, nothing left
        }
        // The picked job and the queued jobs of its directory right after it, in stream order: one
        // lock hold and one commit for several small files instead of one each.
        const size_t dirKey = (*next)->dirKey;
        batch.clear();
        while (next != queue_.end() && (*next)->dirKey == dirKey && batch.size() < kMaxBatch) {
            (*next)->state = FsItemJob::State::Running;
            (*next)->ran = true;
            batch.push_back(*next);
            next = queue_.erase(next);
        }
        // The directory stays this worker's until it finds nothing more of it: a job queued in it
        // meanwhile waits for this worker, which is running, and wakes nobody.
        runningDirs_[self] = dirKey;
        if (moreForOthers && running_ < threads_.size())
            work_.notify_one();
        hold.unlock();
        bool full = false;
        for (FsItemJob* job : batch) {
            // After a full disk (here or on another worker) the rest is never run, as if still queued.
            if (full || diskFull()) {
                job->dropped = true;
                continue;
            }
            run_(*job);
            full = job->diskFull;
        }
        hold.lock();
        for (FsItemJob* job : batch)
            finishLocked(*job);
        if (full && !diskFull()) {
            // Later jobs would write on a full disk; the stream order says none of them has
            // been restored yet.
            diskFull_.store(true, std::memory_order_release);
            FSR_LOG(0, "Restore item workers: the disk is full, later items are not restored");
            dropQueuedLocked();
        }
        commitReadyLocked(hold);
    }
    --running_;
    hold.unlock();
    if (threadEnd_)
        threadEnd_();
}

void FsItemWorkers::finishLocked(FsItemJob& job)
{
    job.state = FsItemJob::State::Done;
    auto name = names_.find(job.destName);
    if (name != names_.end())
        names_.erase(name);
    bytes_ -= job.bytes;
    job.bytes = 0;
}

void FsItemWorkers::dropQueuedLocked()
{
    for (FsItemJob* job : queue_) {
        job->dropped = true;
        finishLocked(*job);
    }
    queue_.clear();
}

void FsItemWorkers::commitReadyLocked(std::unique_lock<std::mutex>& hold)
{
    // One committer at a time: it takes every job that is done at the front, also those that
    // other workers finish meanwhile, so results keep the stream's order.
    if (committing_)
        return;
    committing_ = true;
    std::vector<std::unique_ptr<FsItemJob>>& ready = committed_;
    while (!order_.empty() && order_.front()->state == FsItemJob::State::Done) {
        // Every job done at the front in one go: one lock hold and one wake-up for all of them.
        do {
            ready.push_back(std::move(order_.front()));
            order_.pop_front();
        } while (!order_.empty() && order_.front()->state == FsItemJob::State::Done);
        // Room left among the spares: only this committer adds to them, submit only takes.
        const size_t keep = kSpareJobs - std::min(kSpareJobs, spares_.size());
        hold.unlock();
        for (size_t i = 0; i < ready.size(); ++i) {
            std::unique_ptr<FsItemJob>& job = ready[i];
            if (job->diskFull)
                fullCommitted_ = true;
            const bool ran = !job->dropped && !job->diskFull;
            if (ran && !fullCommitted_)
                commit_(*job);
            else if (ran && discard_)
                discard_(*job);
            if (i < keep)
                job->recycle();
            else
                job.reset();  // no room to keep it: freed here, not under the lock
        }
        hold.lock();
        for (std::unique_ptr<FsItemJob>& job : ready)
            if (job)
                spares_.push_back(std::move(job));
        ready.clear();
        notifyChangedLocked();
    }
    committing_ = false;
    notifyChangedLocked();
}

void FsItemWorkers::notifyChangedLocked()
{
    // A waiter only: a submitter once the queue has room to spare (not for every job, or it would
    // sleep and wake once a job), a drain once everything is committed.
    if ((waitingDrain_ && order_.empty() && !committing_) ||
        (waitingRoom_ && order_.size() <= maxJobs_ - maxJobs_ / 4 && bytes_ <= maxBytes_ - maxBytes_ / 4) ||
        (waitingRoom_ && order_.empty()) || (waitingRoom_ && diskFull()))
        changed_.notify_all();
}
