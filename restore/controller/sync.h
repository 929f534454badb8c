// Locks, monitors and flags the restore uses, over the platform's handle classes.
#pragma once

#include <pthread.h>

#include <atomic>
#include <boost/interprocess/sync/interprocess_recursive_mutex.hpp>
#include <cstdint>

#include "platform/threads.h"
#include "platform/timeutil.h"

// Recursive critical section. The constructor throws the text
// "Not enough memory to initialize WqCriticalSection" when the handle cannot be made.
class WqCriticalSection {
public:
    WqCriticalSection();
    ~WqCriticalSection();
    WqCriticalSection(const WqCriticalSection&) = delete;
    WqCriticalSection& operator=(const WqCriticalSection&) = delete;
    // wait = false only tries; true when entered.
    bool enter(bool wait = true);
    void leave();

private:
    WqCriticalSectionH* handle_;
};

// Holds a critical section for its lifetime; with null it does nothing.
class WqCriticalSectionLock {
public:
    explicit WqCriticalSectionLock(WqCriticalSection* cs);
    ~WqCriticalSectionLock();
    WqCriticalSectionLock(const WqCriticalSectionLock&) = delete;
    WqCriticalSectionLock& operator=(const WqCriticalSectionLock&) = delete;
    // Leaves the section held so far (if any), then holds and enters `cs` (if not null).
    void resetCriticalSection(WqCriticalSection* cs);

private:
    WqCriticalSection* cs_;
};

// Counting semaphore. The constructor throws "Not enough memory to initialize WqSemaphore".
class WqSemaphore {
public:
    explicit WqSemaphore(long long initial);
    ~WqSemaphore();
    WqSemaphore(const WqSemaphore&) = delete;
    WqSemaphore& operator=(const WqSemaphore&) = delete;
    // true when `units` were taken within `ms` milliseconds, false on time-out. Waits for a
    // count above zero only, then takes all the units (WqSemaphoreH::wait).
    bool wait(unsigned long ms, long long units = 1);
    void release(long long count = 1);

private:
    WqSemaphoreH* handle_;
};

// Recursive mutex with a condition. The constructor throws
// "Not enough memory to initialize WqMonitor".
class WqMonitor {
public:
    WqMonitor();
    virtual ~WqMonitor();
    WqMonitor(const WqMonitor&) = delete;
    WqMonitor& operator=(const WqMonitor&) = delete;
    void enter();
    void leave();
    // Releases the monitor while it waits at most `ms` milliseconds for a broadcast, then holds
    // it again; true when woken by a broadcast. The caller must hold the monitor.
    bool wait(unsigned long ms);
    void broadcast();

private:
    WqMonitorH* handle_;
};

// Holds a monitor for its lifetime; with null it does nothing.
class WqMonitorLock {
public:
    explicit WqMonitorLock(WqMonitor* monitor);
    ~WqMonitorLock();
    WqMonitorLock(const WqMonitorLock&) = delete;
    WqMonitorLock& operator=(const WqMonitorLock&) = delete;

private:
    WqMonitor* monitor_;
};

// A value that threads wait on: every change is made under the monitor and broadcast, so a
// waiter that holds the monitor, tests the value and calls wait() wakes on each change.
class WqSafeFlags : public WqMonitor {
public:
    explicit WqSafeFlags(int initial = 0);
    operator int() const;
    int operator++(int);  // returns the value before
    int operator--(int);  // returns the value before
    WqSafeFlags& operator=(int value);

private:
    int value_;
};

// A pause for a thread that tries a lock again at once (kinder to the other hardware thread of
// the core than a bare loop).
inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Locks `lock` (anything with try_lock and lock), trying it for a moment first, a pause each try:
// for locks held only briefly, where a thread put to sleep on one waits for a wake-up that costs
// far more than the hold.
template <class Lockable>
void LockAfterTries(Lockable& lock)
{
    constexpr unsigned kTries = 200;  // a few microseconds
    for (unsigned tries = 0; tries < kTries; ++tries) {
        if (lock.try_lock())
            return;
        CpuRelax();
    }
    lock.lock();
}

// Base of lockable objects. The owner is the locking thread's 32-bit id, 0 when none; it is
// informational (atomic so any thread may read it).
class FXLockableResource {
public:
    virtual ~FXLockableResource() = default;
    virtual bool TryLock() = 0;
    // One untimed TryLock(): the interval is not waited.
    virtual bool TryLock(CTimeInterval interval);
    virtual void Lock() = 0;
    virtual void Unlock() = 0;

    uint32_t GetOwnerThreadId() const { return owner_.load(); }
    void SetLockOwner() { owner_.store(GetCurrentThreadId()); }
    void ClearLockOwner() { owner_.store(0); }

private:
    std::atomic<uint32_t> owner_{0};
};

// Recursive POSIX mutex that counts its holds.
class FXMutex : public FXLockableResource {
public:
    FXMutex();
    // Gives back the holds of the calling thread, then destroys the mutex.
    ~FXMutex() override;
    FXMutex(const FXMutex&) = delete;
    FXMutex& operator=(const FXMutex&) = delete;
    virtual void Init();
    using FXLockableResource::TryLock;
    bool TryLock() override;
    void Lock() override;
    // Gives back one hold of the calling thread; a thread that does not hold it changes nothing.
    void Unlock() override;
    int HoldCount() const { return count_; }

private:
    pthread_mutex_t mutex_;
    bool initialised_ = false;
    int count_ = 0;  // guarded by mutex_
};

// Recursive process-local mutex (Boost.Interprocess), no hold count.
class FXCriticalSection : public FXLockableResource {
public:
    FXCriticalSection() = default;
    using FXLockableResource::TryLock;
    bool TryLock() override;
    void Lock() override;
    void Unlock() override;

private:
    boost::interprocess::interprocess_recursive_mutex mutex_;
};

// Scoped holder of a lockable resource.
class auto_lock {
public:
    explicit auto_lock(FXLockableResource* resource, bool lockNow = true);
    ~auto_lock();
    auto_lock(const auto_lock&) = delete;
    auto_lock& operator=(const auto_lock&) = delete;
    void Lock();
    void Unlock();

private:
    FXLockableResource* resource_;
    bool held_ = false;
};
