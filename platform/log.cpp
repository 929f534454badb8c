#include "platform/log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

std::atomic<int> g_fsrLogCeiling{INT_MAX};
std::shared_ptr<CLogWriterInterface> g_ptrLogWriter = std::make_shared<FileLogWriter>();

namespace {

// getpid() is a system call on every line otherwise (glibc keeps no copy); a forked child
// takes its own in the fork hook.
std::atomic<pid_t> g_logPid{0};

pid_t LogPid()
{
    pid_t pid = g_logPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = getpid();
        g_logPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// "MM/DD HH:MM:SS" of the current second, made once a second per thread: localtime_r takes a
// process-wide lock.
const char* SecondText(time_t seconds)
{
    thread_local time_t cachedSecond = -1;
    thread_local char cachedText[32];
    if (seconds != cachedSecond) {
        tm local;
        localtime_r(&seconds, &local);
        if (strftime(cachedText, sizeof cachedText, "%m/%d %H:%M:%S", &local) == 0)
            cachedText[0] = '\0';
        cachedSecond = seconds;
    }
    return cachedText;
}

// "<pid> <tid> " of the calling thread, made once per thread (again in a forked child).
struct ThreadPrefixText {
    pid_t pid = 0;
    size_t length = 0;
    char text[64];
};

const ThreadPrefixText& ThreadPrefix()
{
    thread_local ThreadPrefixText cached;
    pid_t pid = LogPid();
    if (pid != cached.pid) {
        int n = snprintf(cached.text, sizeof cached.text, "%d %lx ", pid, (unsigned long)pthread_self());
        cached.length = n > 0 ? std::min(static_cast<size_t>(n), sizeof cached.text - 1) : 0;
        cached.pid = pid;
    }
    return cached;
}

// Appends to a fixed buffer, dropping what does not fit; the header of every kept line is made
// here rather than by snprintf, which cost more than the rest of the line.
struct HeadBuilder {
    char* at;
    char* end;
    void Text(const char* text, size_t length)
    {
        length = std::min(length, static_cast<size_t>(end - at));
        memcpy(at, text, length);
        at += length;
    }
    void Text(const char* text) { Text(text, strlen(text)); }
    void Char(char c)
    {
        if (at < end)
            *at++ = c;
    }
    template <typename Number>
    void Decimal(Number value)
    {
        auto result = std::to_chars(at, end, value);
        if (result.ec == std::errc())
            at = result.ptr;
    }
};

void WriteAll(int fd, const char* data, size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // a full disk or a closed stream: the lines are lost, the job goes on
        data += n;
        length -= static_cast<size_t>(n);
    }
}

}  // namespace

// A forked child has none of the parent's threads: the flusher is gone and the waiting lines are
// the parent's to write. Holding every writer's lock across fork() keeps a child from starting
// with a lock taken by a thread it does not have.
struct FileLogWriterForkHooks {
    static std::mutex& ListLock()
    {
        static std::mutex lock;
        return lock;
    }
    static FileLogWriter*& Head()
    {
        static FileLogWriter* head = nullptr;
        return head;
    }
    // Writers of other kinds alive; guarded by ListLock().
    static int& OtherWriters()
    {
        static int count = 0;
        return count;
    }
    // ListLock() held.
    static void UpdateCeilingLocked()
    {
        int ceiling = -1;
        if (OtherWriters() > 0)
            ceiling = INT_MAX;
        else
            for (FileLogWriter* w = Head(); w; w = w->nextWriter_)
                ceiling = std::max(ceiling, w->level_.load(std::memory_order_relaxed));
        g_fsrLogCeiling.store(ceiling, std::memory_order_relaxed);
    }
    static void UpdateCeiling()
    {
        std::lock_guard<std::mutex> hold(ListLock());
        UpdateCeilingLocked();
    }
    static void CountOther(int change)
    {
        std::lock_guard<std::mutex> hold(ListLock());
        OtherWriters() += change;
        UpdateCeilingLocked();
    }
    static void Register(FileLogWriter* writer)
    {
        static std::once_flag installed;
        std::call_once(installed, [] { pthread_atfork(&Prepare, &Parent, &Child); });
        std::lock_guard<std::mutex> hold(ListLock());
        writer->nextWriter_ = Head();
        if (Head())
            Head()->prevWriter_ = writer;
        Head() = writer;
        UpdateCeilingLocked();
    }
    static void Unregister(FileLogWriter* writer)
    {
        std::lock_guard<std::mutex> hold(ListLock());
        if (writer->prevWriter_)
            writer->prevWriter_->nextWriter_ = writer->nextWriter_;
        else
            Head() = writer->nextWriter_;
        if (writer->nextWriter_)
            writer->nextWriter_->prevWriter_ = writer->prevWriter_;
        writer->nextWriter_ = writer->prevWriter_ = nullptr;
        UpdateCeilingLocked();
    }
    static void Prepare()
    {
        ListLock().lock();
        for (FileLogWriter* w = Head(); w; w = w->nextWriter_)
            w->lock_.lock();
    }
    static void Parent()
    {
        for (FileLogWriter* w = Head(); w; w = w->nextWriter_)
            w->lock_.unlock();
        ListLock().unlock();
    }
    static void Child()
    {
        g_logPid.store(getpid(), std::memory_order_relaxed);
        for (FileLogWriter* w = Head(); w; w = w->nextWriter_) {
            w->pending_.clear();
            w->flusherRunning_ = false;
            // The parent's flusher may have been waiting on it: a fresh one (the old one leaks,
            // in a child that is about to exec).
            (void)w->wake_.release();
            w->wake_ = std::make_unique<std::condition_variable>();
            w->lock_.unlock();
        }
        ListLock().unlock();
    }
};

CLogWriterInterface::CLogWriterInterface()
{
    FileLogWriterForkHooks::CountOther(1);
}

CLogWriterInterface::CLogWriterInterface(const CLogWriterInterface&) : CLogWriterInterface() {}

CLogWriterInterface::CLogWriterInterface(KnownLevel) : knownLevel_(true) {}

CLogWriterInterface::~CLogWriterInterface()
{
    if (!knownLevel_)
        FileLogWriterForkHooks::CountOther(-1);
}

void CLogWriterInterface::Write(int level, const char* function, int line, uint64_t jobId, int, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteV(level, function, line, jobId, format, args);
    va_end(args);
}

FileLogWriter::FileLogWriter(const std::string& path, int level)
    : CLogWriterInterface(KnownLevel{}),
      level_(level),
      fd_(STDERR_FILENO),
      owned_(false),
      wake_(std::make_unique<std::condition_variable>())
{
    if (!path.empty()) {
        int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0) {
            fd_ = fd;
            owned_ = true;
        }
    }
    LogPid();
    FileLogWriterForkHooks::Register(this);
}

FileLogWriter::~FileLogWriter()
{
    FileLogWriterForkHooks::Unregister(this);
    bool joinFlusher = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
        joinFlusher = flusherRunning_;
    }
    wake_->notify_all();
    if (joinFlusher)
        pthread_join(flusher_, nullptr);
    {
        std::lock_guard<std::mutex> hold(lock_);
        WriteOutLocked();
    }
    if (owned_)
        close(fd_);
}

void FileLogWriter::WriteV(int level, const char* function, int line, uint64_t jobId, const char* format, va_list args)
{
    char text[8192];
    int textLength = vsnprintf(text, sizeof text, format, args);
    if (textLength < 0)
        textLength = 0;
    size_t length = std::min(static_cast<size_t>(textLength), sizeof text - 1);

    timeval tv;
    gettimeofday(&tv, nullptr);
    // "<pid> <tid> MM/DD HH:MM:SS.mmm <level> <job id> <function>:<line> "
    char head[1024];
    HeadBuilder b{head, head + sizeof head};
    const ThreadPrefixText& prefix = ThreadPrefix();
    b.Text(prefix.text, prefix.length);
    b.Text(SecondText(tv.tv_sec));
    long ms = static_cast<long>(tv.tv_usec / 1000);
    b.Char('.');
    b.Char(static_cast<char>('0' + ms / 100 % 10));
    b.Char(static_cast<char>('0' + ms / 10 % 10));
    b.Char(static_cast<char>('0' + ms % 10));
    b.Char(' ');
    b.Decimal(level);
    b.Char(' ');
    b.Decimal(static_cast<unsigned long long>(jobId));
    b.Char(' ');
    b.Text(function ? function : "");
    b.Char(':');
    b.Decimal(line);
    b.Char(' ');
    size_t headSize = static_cast<size_t>(b.at - head);

    text[length] = '\n';
    std::lock_guard<std::mutex> hold(lock_);
    if (pending_.empty())
        firstPending_ = std::chrono::steady_clock::now();
    bool wasEmpty = pending_.empty();
    pending_.append(head, headSize);
    pending_.append(text, length + 1);
    // An error line goes out at once, with every line before it: what led up to a crash that
    // follows is on disk.
    if (level == -1 || pending_.size() >= kFlushSize || stopping_ || retired_) {
        WriteOutLocked();
        return;
    }
    if (!flusherRunning_) {
        // No signal is for the flusher: block them all in it (it inherits this thread's mask).
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        flusherRunning_ = pthread_create(
                              &flusher_, nullptr,
                              [](void* self) -> void* {
                                  static_cast<FileLogWriter*>(self)->FlusherLoop();
                                  return nullptr;
                              },
                              this) == 0;
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (!flusherRunning_)
            WriteOutLocked();  // no thread to write later: write now
    } else if (wasEmpty) {
        wake_->notify_one();
    }
}

void FileLogWriter::SetLevel(int level)
{
    level_.store(level, std::memory_order_relaxed);
    FileLogWriterForkHooks::UpdateCeiling();
}

void FileLogWriter::Flush()
{
    std::lock_guard<std::mutex> hold(lock_);
    WriteOutLocked();
}

void FileLogWriter::RetireFlusher()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        retired_ = true;
        WriteOutLocked();
    }
    wake_->notify_all();
}

void FileLogWriter::FlushFromSignal()
{
    if (!pending_.empty())
        WriteAll(fd_, pending_.data(), pending_.size());
}

void FileLogWriter::WriteOutLocked()
{
    if (pending_.empty())
        return;
    WriteAll(fd_, pending_.data(), pending_.size());
    pending_.clear();
    // A burst of long lines must not keep its memory for the rest of the job.
    if (pending_.capacity() > 4 * kFlushSize)
        pending_.shrink_to_fit();
}

void FileLogWriter::FlusherLoop()
{
    std::unique_lock<std::mutex> hold(lock_);
    while (!stopping_ && !retired_) {
        if (pending_.empty()) {
            wake_->wait(hold);
            continue;
        }
        auto due = firstPending_ + kFlushInterval;
        if (std::chrono::steady_clock::now() < due) {
            wake_->wait_until(hold, due);
            continue;
        }
        WriteOutLocked();
    }
}

std::shared_ptr<CLogWriterInterface> fsrLogWriterFor(int level)
{
    if (level > g_fsrLogCeiling.load(std::memory_order_relaxed))
        return nullptr;
    std::shared_ptr<CLogWriterInterface> writer = std::atomic_load(&g_ptrLogWriter);
    if (writer && (level == -1 || writer->GetCurrentLevel() >= level))
        return writer;
    return nullptr;
}

void fsrLogWriteTo(CLogWriterInterface& writer, int level, const char* function, int line, uint64_t jobId,
                   const char* format, ...)
{
    va_list args;
    va_start(args, format);
    writer.WriteV(level, function, line, jobId, format, args);
    va_end(args);
}

void fsrLogWrite(int level, const char* function, int line, uint64_t jobId, const char* format, ...)
{
    std::shared_ptr<CLogWriterInterface> writer = fsrLogWriterFor(level);
    if (!writer)
        return;
    va_list args;
    va_start(args, format);
    writer->WriteV(level, function, line, jobId, format, args);
    va_end(args);
}

void FsrLogFlush()
{
    if (std::shared_ptr<CLogWriterInterface> writer = std::atomic_load(&g_ptrLogWriter))
        writer->Flush();
}

void FsrLogRetireFlusher()
{
    std::shared_ptr<CLogWriterInterface> writer = std::atomic_load(&g_ptrLogWriter);
    if (auto* file = dynamic_cast<FileLogWriter*>(writer.get()))
        file->RetireFlusher();
}

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction g_previousFatal[NSIG];

void OnFatalSignal(int sig, siginfo_t* info, void*)
{
    int saved = errno;
    // No lock and no reference count here: the crashing thread may hold either. The writer
    // stays alive, since nothing runs destructors while this handler runs.
    if (auto* file = dynamic_cast<FileLogWriter*>(g_ptrLogWriter.get()))
        file->FlushFromSignal();
    // Whoever handled it before (the default: end the process, a sanitizer: its report) gets it
    // next: a fault from the kernel comes back when the instruction runs again, a sent signal is
    // sent again.
    sigaction(sig, &g_previousFatal[sig], nullptr);
    if (info == nullptr || info->si_code <= 0 || sig == SIGABRT)
        raise(sig);
    errno = saved;
}

}  // namespace

void FsrLogFlushOnFatalSignals()
{
    for (int sig : kFatalSignals) {
        struct sigaction action {};
        action.sa_sigaction = OnFatalSignal;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, &g_previousFatal[sig]);
    }
}
