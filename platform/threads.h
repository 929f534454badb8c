// Threads, mutexes, waits and sleeps of the platform layer (pthreads and Boost.Interprocess).
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// Milliseconds meaning "no limit" for the waits; any larger value means the same (a -1 second
// interval converted to unsigned milliseconds lands there).
constexpr unsigned long WQ_INFINITE = 0xFFFFFFFFul;

// The calling thread's id cut to 32 bits (the owner id of lockable resources).
uint32_t GetCurrentThreadId();

// One thread of the library. Not thread-safe itself: the thread that creates it manages it.
class WqThread {
public:
    using Entry = void* (*)(void*);

    WqThread() = default;
    // Detaches a thread still joinable so that it does not leak; it keeps running.
    ~WqThread();
    WqThread(const WqThread&) = delete;
    WqThread& operator=(const WqThread&) = delete;

    // 0 when the thread was started; otherwise the error number, text in getLastError().
    int createThread(Entry entry, void* argument);
    // 0 when the thread has ended and was joined.
    int joinThread();
    int detachThread();
    // pthreads cannot stop a thread at an arbitrary point safely, so this does nothing and
    // returns ENOTSUP; callers treat it as "could not suspend" and go on.
    int suspendThread();
    // Asks for cancellation (pthread_cancel) and detaches; the thread ends at its next
    // cancellation point (a blocking read, a sleep, a wait). 0 when the request was made.
    int terminateThread();

    // The text of the last failure, null when there was none.
    const char* getLastError() const { return lastError_.empty() ? nullptr : lastError_.c_str(); }
    // The started thread's id (pthread2threadId of its handle), 0 before it was started.
    unsigned long getThreadID() const { return threadId_; }
    static unsigned long getCurrentThreadID();
    static unsigned long pthread2threadId(pthread_t thread);

private:
    int fail(int err, const char* what);

    pthread_t thread_{};
    bool joinable_ = false;
    unsigned long threadId_ = 0;
    std::string lastError_;
};

// A plain (non-recursive) process-local mutex.
class WqMutex {
public:
    WqMutex();
    ~WqMutex();
    WqMutex(const WqMutex&) = delete;
    WqMutex& operator=(const WqMutex&) = delete;
    // 0 when done, else the pthread error number.
    int lock();
    int unlock();

private:
    pthread_mutex_t mutex_;
};

// A cross-process recursive mutex known by name: a lock file of the shared-memory area held with
// flock, so that the hold ends with its holder's process however that ends. The name is reduced
// to [A-Za-z0-9._-] so it cannot point elsewhere. Two objects of one name exclude each other, in
// one process too; one object is recursive for the thread that holds it.
class WqNamedMutex {
public:
    // Never throws; when the mutex could not be opened or created, isValid() is false and
    // every lock fails.
    explicit WqNamedMutex(const std::string& name);
    // An object destroyed while its thread holds it gives the hold back.
    ~WqNamedMutex();
    WqNamedMutex(const WqNamedMutex&) = delete;
    WqNamedMutex& operator=(const WqNamedMutex&) = delete;

    bool isValid() const { return impl_ != nullptr; }
    const std::string& name() const { return name_; }
    // 1 when locked, 0 on failure. lock() waits without limit; lock(ms) at most ms milliseconds
    // (values above WQ_INFINITE wait without limit too).
    int lock();
    int lock(unsigned long milliseconds);
    // 0 when done; -1 when the calling thread does not hold it.
    int unlock();

    static std::string sanitiseName(const std::string& name);
    // Removes the lock file of `name` (tests); true when there was one.
    static bool remove(const std::string& name);

private:
    struct Impl;
    std::string name_;
    std::unique_ptr<Impl> impl_;
};

// Counting semaphore.
class WqSemaphoreH {
public:
    explicit WqSemaphoreH(long long initial);
    // true when `units` were taken within `ms` milliseconds. It waits only for the count to be
    // above zero, then takes them all, so the count may go below zero: a budget of bytes lets one
    // request bigger than what is left (or than the whole budget) through rather than never.
    bool wait(unsigned long ms, long long units = 1);
    void release(long long count);

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    long long count_;
};

// A recursive mutex with a condition: the holder may enter again, and wait() gives up every
// hold while it waits and takes them all back afterwards.
class WqMonitorH {
public:
    WqMonitorH() = default;
    void enter();
    void leave();
    // Waits for a broadcast at most `ms` milliseconds; true when woken by one. The caller must
    // hold the monitor.
    bool wait(unsigned long ms);
    void broadcast();

private:
    std::mutex mutex_;
    std::condition_variable free_;    // the monitor became free
    std::condition_variable signal_;  // a broadcast happened
    std::thread::id owner_;
    int depth_ = 0;
    unsigned long long generation_ = 0;
};

// Recursive critical section.
class WqCriticalSectionH {
public:
    // wait = false tries once; true when entered.
    bool enter(bool wait);
    void leave();

private:
    std::recursive_mutex mutex_;
};

void YVSLEEP_InTeRnAl(unsigned long milliseconds, const char* file, int line);
#define YVSLEEP(ms) YVSLEEP_InTeRnAl((ms), __FILE__, __LINE__)

namespace FXMisc {
// While a diagnostic hook file `name` exists in the temp directory ($TMPDIR or /tmp), waits,
// checking each second, at most `maxSeconds` (0 means the default of 3600 s). Returns true when
// the file was present at the first check. The name must be a plain file name.
bool WaitForHookFile(const char* name, uint32_t jobId, unsigned maxSeconds);
}  // namespace FXMisc
