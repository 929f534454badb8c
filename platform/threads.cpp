#include "platform/threads.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform/log.h"

namespace {

// Beyond this a wait has no practical limit; it also keeps the deadline arithmetic in range.
constexpr unsigned long kNoLimitMs = WQ_INFINITE;

bool noLimit(unsigned long ms)
{
    return ms >= kNoLimitMs;
}

std::string errnoText(const char* what, int err)
{
    return std::string(what) + ": " + strerror(err);
}

}  // namespace

uint32_t GetCurrentThreadId()
{
    return static_cast<uint32_t>(WqThread::getCurrentThreadID());
}

// ---- WqThread ----

WqThread::~WqThread()
{
    if (joinable_)
        pthread_detach(thread_);
}

int WqThread::fail(int err, const char* what)
{
    lastError_ = errnoText(what, err);
    return err;
}

int WqThread::createThread(Entry entry, void* argument)
{
    if (joinable_)
        return fail(EBUSY, "createThread: a thread is already running in this object");
    int rc = pthread_create(&thread_, nullptr, entry, argument);
    if (rc != 0)
        return fail(rc, "pthread_create");
    joinable_ = true;
    threadId_ = pthread2threadId(thread_);
    lastError_.clear();
    return 0;
}

int WqThread::joinThread()
{
    if (!joinable_)
        return fail(ESRCH, "joinThread: no joinable thread");
    int rc = pthread_join(thread_, nullptr);
    if (rc != 0)
        return fail(rc, "pthread_join");
    joinable_ = false;
    return 0;
}

int WqThread::detachThread()
{
    if (!joinable_)
        return fail(ESRCH, "detachThread: no joinable thread");
    int rc = pthread_detach(thread_);
    if (rc != 0)
        return fail(rc, "pthread_detach");
    joinable_ = false;
    return 0;
}

int WqThread::suspendThread()
{
    // Suspending another thread would leave whatever locks it holds taken forever.
    return fail(ENOTSUP, "suspendThread is not supported with pthreads");
}

int WqThread::terminateThread()
{
    if (!joinable_)
        return fail(ESRCH, "terminateThread: no running thread");
    int rc = pthread_cancel(thread_);
    if (rc != 0)
        return fail(rc, "pthread_cancel");
    // Nobody joins a cancelled thread: let it release itself when it ends.
    pthread_detach(thread_);
    joinable_ = false;
    return 0;
}

unsigned long WqThread::getCurrentThreadID()
{
    return pthread2threadId(pthread_self());
}

unsigned long WqThread::pthread2threadId(pthread_t thread)
{
    return static_cast<unsigned long>(thread);
}

// ---- WqMutex ----

WqMutex::WqMutex()
{
    pthread_mutex_init(&mutex_, nullptr);
}

WqMutex::~WqMutex()
{
    pthread_mutex_destroy(&mutex_);
}

int WqMutex::lock()
{
    return pthread_mutex_lock(&mutex_);
}

int WqMutex::unlock()
{
    return pthread_mutex_unlock(&mutex_);
}

// ---- WqNamedMutex ----

// A lock file in the shared-memory area held with flock: the kernel gives the hold back when the
// holder's descriptor closes, so a process that ends without unlocking (a crash, the exit of a
// full disk) does not leave the name locked for every later holder. flock excludes other open
// descriptions, in this process too; the threads of one object are kept apart by `inProcess`.
struct WqNamedMutex::Impl {
    int fd = -1;
    // The in-process part: one thread of this process at a time goes for the file lock. A flag
    // under `state` rather than a timed mutex, whose timed lock the thread checker cannot see.
    std::mutex state;  // guards taken, owner and count
    std::condition_variable freed;
    bool taken = false;
    std::thread::id owner;
    int count = 0;

    void release()
    {
        {
            std::lock_guard<std::mutex> hold(state);
            taken = false;
        }
        freed.notify_one();
    }
};

namespace {

// How often a timed wait tries the file lock again.
constexpr auto kNamedMutexRetry = std::chrono::milliseconds(5);

std::string namedMutexPath(const std::string& saneName)
{
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/fsr-lock." + saneName;
}

}  // namespace

std::string WqNamedMutex::sanitiseName(const std::string& name)
{
    // The name becomes a file name in the shared-memory area: no "/", no "..", no control
    // characters, and short enough for NAME_MAX with the library's prefix.
    std::string out;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                  c == '.';
        out += ok ? c : '_';
    }
    if (out.size() > 200)
        out.resize(200);
    if (out.empty() || out[0] == '.')
        out.insert(out.begin(), '_');
    return out;
}

WqNamedMutex::WqNamedMutex(const std::string& name) : name_(sanitiseName(name))
{
    const std::string path = namedMutexPath(name_);
    // No link is followed: the area is writable by everyone.
    const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        FSR_LOG(-1, "cannot open named mutex [%s]: %s", name_.c_str(), strerror(errno));
        return;
    }
    impl_ = std::make_unique<Impl>();
    impl_->fd = fd;
}

WqNamedMutex::~WqNamedMutex()
{
    if (!impl_)
        return;
    bool held = false;
    {
        std::lock_guard<std::mutex> hold(impl_->state);
        held = impl_->count > 0 && impl_->owner == std::this_thread::get_id();
        impl_->count = 0;
    }
    close(impl_->fd);  // gives the file lock back
    if (held)
        impl_->release();
}

int WqNamedMutex::lock()
{
    return lock(kNoLimitMs);
}

int WqNamedMutex::lock(unsigned long milliseconds)
{
    if (!impl_)
        return 0;
    const std::thread::id self = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> hold(impl_->state);
        if (impl_->count > 0 && impl_->owner == self) {
            ++impl_->count;
            return 1;
        }
    }
    const bool limited = !noLimit(milliseconds);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limited ? milliseconds : 0);
    {
        std::unique_lock<std::mutex> hold(impl_->state);
        if (!limited)
            impl_->freed.wait(hold, [this] { return !impl_->taken; });
        else if (!impl_->freed.wait_until(hold, deadline, [this] { return !impl_->taken; }))
            return 0;
        impl_->taken = true;
    }
    for (;;) {
        if (flock(impl_->fd, LOCK_EX | (limited ? LOCK_NB : 0)) == 0)
            break;
        const int err = errno;
        if (err != EWOULDBLOCK && err != EINTR) {
            FSR_LOG(-1, "lock of named mutex [%s] failed: %s", name_.c_str(), strerror(err));
            impl_->release();
            return 0;
        }
        if (limited && std::chrono::steady_clock::now() >= deadline) {
            impl_->release();
            return 0;
        }
        if (limited)
            std::this_thread::sleep_for(kNamedMutexRetry);
    }
    std::lock_guard<std::mutex> hold(impl_->state);
    impl_->owner = self;
    impl_->count = 1;
    return 1;
}

int WqNamedMutex::unlock()
{
    if (!impl_)
        return -1;
    {
        std::lock_guard<std::mutex> hold(impl_->state);
        if (impl_->count == 0 || impl_->owner != std::this_thread::get_id())
            return -1;
        if (--impl_->count > 0)
            return 0;
        impl_->owner = std::thread::id();
    }
    flock(impl_->fd, LOCK_UN);
    impl_->release();
    return 0;
}

bool WqNamedMutex::remove(const std::string& name)
{
    return unlink(namedMutexPath(sanitiseName(name)).c_str()) == 0;
}

// ---- WqSemaphoreH ----

WqSemaphoreH::WqSemaphoreH(long long initial) : count_(initial) {}

bool WqSemaphoreH::wait(unsigned long ms, long long units)
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto ready = [this] { return count_ > 0; };
    if (noLimit(ms))
        cond_.wait(lock, ready);
    else if (!cond_.wait_for(lock, std::chrono::milliseconds(ms), ready))
        return false;
    count_ -= units;
    return true;
}

void WqSemaphoreH::release(long long count)
{
    if (count <= 0)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        count_ += count;
    }
    if (count == 1)
        cond_.notify_one();
    else
        cond_.notify_all();
}

// ---- WqMonitorH ----

void WqMonitorH::enter()
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto me = std::this_thread::get_id();
    if (depth_ > 0 && owner_ == me) {
        ++depth_;
        return;
    }
    free_.wait(lock, [this] { return depth_ == 0; });
    owner_ = me;
    depth_ = 1;
}

void WqMonitorH::leave()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (depth_ == 0 || owner_ != std::this_thread::get_id())
        return;
    if (--depth_ == 0) {
        owner_ = std::thread::id();
        // Notify under the lock: once it is released, a waiter may go on to destroy this monitor.
        free_.notify_one();
    }
}

bool WqMonitorH::wait(unsigned long ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto me = std::this_thread::get_id();
    if (depth_ == 0 || owner_ != me)
        return false;  // not held: waiting would miss the change it waits for
    int held = depth_;
    unsigned long long seen = generation_;
    depth_ = 0;
    owner_ = std::thread::id();
    free_.notify_one();
    auto woken = [&] { return generation_ != seen; };
    bool signalled = true;
    if (noLimit(ms))
        signal_.wait(lock, woken);
    else
        signalled = signal_.wait_for(lock, std::chrono::milliseconds(ms), woken);
    free_.wait(lock, [this] { return depth_ == 0; });
    owner_ = me;
    depth_ = held;
    return signalled;
}

void WqMonitorH::broadcast()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
    signal_.notify_all();
}

// ---- WqCriticalSectionH ----

bool WqCriticalSectionH::enter(bool wait)
{
    if (!wait)
        return mutex_.try_lock();
    mutex_.lock();
    return true;
}

void WqCriticalSectionH::leave()
{
    mutex_.unlock();
}

// ---- sleeps and hook files ----

void YVSLEEP_InTeRnAl(unsigned long milliseconds, const char* file, int line)
{
    FSR_LOG(10, "sleep %lu ms at %s:%d", milliseconds, file ? file : "?", line);
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(milliseconds / 1000);
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

namespace FXMisc {

bool WaitForHookFile(const char* name, uint32_t jobId, unsigned maxSeconds)
{
    if (!name || !*name || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    const char* tmp = getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return false;
    unsigned limit = maxSeconds ? maxSeconds : 3600;
    FSR_LOG_JOB(0, jobId, "hook file [%s] present: waiting while it exists (at most %u s)", path.c_str(), limit);
    for (unsigned waited = 0; waited < limit && lstat(path.c_str(), &st) == 0; ++waited)
        YVSLEEP(1000);
    FSR_LOG_JOB(0, jobId, "done waiting for hook file [%s]", path.c_str());
    return true;
}

}  // namespace FXMisc
