/*
 * Implements the restore's locking primitives in two families. The Wq classes each own a platform
 * handle and forward to it, and WqSafeFlags builds on the monitor to announce each change of its
 * value. The FX classes share an interface that records the owning thread's id around a recursive
 * mutex. Scoped holders pair each enter or lock with its release, so an early return or exception
 * does not leave a lock held.
 */
#include "restore/controller/sync.h"

#include <new>

// ---- WqCriticalSection ----

WqCriticalSection::WqCriticalSection() : handle_(new (std::nothrow) WqCriticalSectionH)
{
    // The nothrow allocation reports failure as null. What is thrown is a string literal, so a
    // handler for std::exception does not catch it; callers need `const char*` or a catch-all.
    if (!handle_)
        throw "Not enough memory to initialize WqCriticalSection";
}

WqCriticalSection::~WqCriticalSection()
{
    delete handle_;
}

bool WqCriticalSection::enter(bool wait)
{
    return handle_->enter(wait);
}

void WqCriticalSection::leave()
{
    handle_->leave();
}

WqCriticalSectionLock::WqCriticalSectionLock(WqCriticalSection* cs) : cs_(cs)
{
    if (cs_)
        cs_->enter(true);
}

WqCriticalSectionLock::~WqCriticalSectionLock()
{
    if (cs_)
        cs_->leave();
}

// The old section is left before the new one is entered, so this object never holds both, and
// state guarded by the old one may change in between. Passing null just releases, and the
// destructor then has nothing to leave.
void WqCriticalSectionLock::resetCriticalSection(WqCriticalSection* cs)
{
    if (cs_)
        cs_->leave();
    cs_ = cs;
    if (cs_)
        cs_->enter(true);
}

// ---- WqSemaphore ----

WqSemaphore::WqSemaphore(long long initial) : handle_(new (std::nothrow) WqSemaphoreH(initial))
{
    if (!handle_)
        throw "Not enough memory to initialize WqSemaphore";
}

WqSemaphore::~WqSemaphore()
{
    delete handle_;
}

bool WqSemaphore::wait(unsigned long ms, long long units)
{
    return handle_->wait(ms, units);
}

void WqSemaphore::release(long long count)
{
    handle_->release(count);
}

// ---- WqMonitor ----

WqMonitor::WqMonitor() : handle_(new (std::nothrow) WqMonitorH)
{
    if (!handle_)
        throw "Not enough memory to initialize WqMonitor";
}

WqMonitor::~WqMonitor()
{
    delete handle_;
}

void WqMonitor::enter()
{
    handle_->enter();
}

void WqMonitor::leave()
{
    handle_->leave();
}

bool WqMonitor::wait(unsigned long ms)
{
    return handle_->wait(ms);
}

void WqMonitor::broadcast()
{
    handle_->broadcast();
}

WqMonitorLock::WqMonitorLock(WqMonitor* monitor) : monitor_(monitor)
{
    if (monitor_)
        monitor_->enter();
}

WqMonitorLock::~WqMonitorLock()
{
    if (monitor_)
        monitor_->leave();
}

// ---- WqSafeFlags ----

WqSafeFlags::WqSafeFlags(int initial) : value_(initial) {}

WqSafeFlags::operator int() const
{
    // Reading takes the monitor too; the monitor itself is not part of the value.
    auto* self = const_cast<WqSafeFlags*>(this);
    // Entering is a non-const operation, hence the cast. The monitor is recursive, so a thread
    // that already holds it can read the value without blocking itself.
    WqMonitorLock lock(self);
    return value_;
}

int WqSafeFlags::operator++(int)
{
    WqMonitorLock lock(this);
    int before = value_++;
    // Broadcast while the monitor is still held: a woken waiter gets it back only after this
    // method returns, and then sees the new value.
    broadcast();
    return before;
}

int WqSafeFlags::operator--(int)
{
    WqMonitorLock lock(this);
    int before = value_--;
    broadcast();
    return before;
}

// Storing the value already present broadcasts as well, so a waiter must test the value again
// after waking.
WqSafeFlags& WqSafeFlags::operator=(int value)
{
    WqMonitorLock lock(this);
    value_ = value;
    broadcast();
    return *this;
}

// ---- FXLockableResource ----

bool FXLockableResource::TryLock(CTimeInterval)
{
    return TryLock();
}

// ---- FXMutex ----

FXMutex::FXMutex()
{
    Init();
}

void FXMutex::Init()
{
    // A second call must not initialise a mutex that may be in use.
    if (initialised_)
        return;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Recursive type lets the owner lock again without deadlock; each lock then needs its own
    // Unlock().
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
    initialised_ = true;
    count_ = 0;
    ClearLockOwner();
}

FXMutex::~FXMutex()
{
    // Only the owner may give its holds back; another thread's holds stay (and destroy then
    // fails with EBUSY rather than freeing a mutex in use).
    while (GetOwnerThreadId() == GetCurrentThreadId() && count_ > 0)
        Unlock();
    if (initialised_)
        pthread_mutex_destroy(&mutex_);
}

bool FXMutex::TryLock()
{
    if (pthread_mutex_trylock(&mutex_) != 0)
        return false;
    // Changed only once the mutex is held, which is what guards count_. A failed try leaves the
    // present holder's count and id untouched.
    ++count_;
    SetLockOwner();
    return true;
}

void FXMutex::Lock()
{
    if (pthread_mutex_lock(&mutex_) != 0)
        return;
    ++count_;
    SetLockOwner();
}

void FXMutex::Unlock()
{
    // The count belongs to the holder: a stray Unlock from another thread must not change it.
    if (GetOwnerThreadId() != GetCurrentThreadId() || count_ == 0)
        return;
    // After two locks the count is 2: the first Unlock() makes it 1 and keeps the owner, the
    // second makes it 0 and clears it. Clearing comes before the mutex is released, since a later
    // store could wipe the id of the next holder.
    if (--count_ < 1)
        ClearLockOwner();
    pthread_mutex_unlock(&mutex_);
}

// ---- FXCriticalSection ----

bool FXCriticalSection::TryLock()
{
    try {
        if (!mutex_.try_lock())
            return false;
    } catch (...) {
        // An exception from the mutex is reported like a busy lock, so callers have one failure
        // result to handle.
        return false;
    }
    SetLockOwner();
    return true;
}

void FXCriticalSection::Lock()
{
    try {
        // The holders keep it briefly.
        LockAfterTries(mutex_);
    } catch (...) {
        return;
    }
    SetLockOwner();
}

void FXCriticalSection::Unlock()
{
    ClearLockOwner();
    try {
        mutex_.unlock();
    } catch (...) {
    }
}

// ---- auto_lock ----

auto_lock::auto_lock(FXLockableResource* resource, bool lockNow) : resource_(resource)
{
    // With lockNow false the holder starts empty and takes the resource at a later Lock().
    if (lockNow)
        Lock();
}

auto_lock::~auto_lock()
{
    Unlock();
}

void auto_lock::Lock()
{
    // A repeated Lock() takes no second hold, even on a recursive resource, so one Unlock() is
    // enough. A null resource never sets held_, which is why Unlock() needs no null test.
    if (resource_ && !held_) {
        resource_->Lock();
        held_ = true;
    }
}

void auto_lock::Unlock()
{
    // After an explicit Unlock() the destructor finds held_ false and does not release twice.
    if (held_) {
        resource_->Unlock();
        held_ = false;
    }
}
