// The process-wide log writer: levelled lines to a file (standard error by default).
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class CLogWriterInterface {
public:
    // A writer that does not say what its level can be: while one exists, every line's level
    // is asked of the installed writer (see FSR_LOG).
    CLogWriterInterface();
    CLogWriterInterface(const CLogWriterInterface&);
    CLogWriterInterface& operator=(const CLogWriterInterface&) { return *this; }
    virtual ~CLogWriterInterface();
    // Lines of level L are written only when this is at least L; level -1 is always written.
    virtual int GetCurrentLevel() = 0;
    virtual void Write(int level, const char* function, int line, uint64_t jobId, int reserved, const char* format, ...)
        __attribute__((format(printf, 7, 8)));
    virtual void WriteV(int level, const char* function, int line, uint64_t jobId, const char* format,
                        va_list args) = 0;
    // Hands every line written so far to the operating system. Any thread.
    virtual void Flush() {}

protected:
    // For a writer whose level is known to the level ceiling (FileLogWriter).
    struct KnownLevel {};
    explicit CLogWriterInterface(KnownLevel);

private:
    bool knownLevel_ = false;
};

// No writer alive wants lines above this level: FSR_LOG drops those before it looks at
// g_ptrLogWriter. The highest level of the live FileLogWriters, or INT_MAX while any other
// writer is alive (its GetCurrentLevel() is its own business).
extern std::atomic<int> g_fsrLogCeiling;

// Writes "<pid> <tid> <time> <level> <job id> <function>:<line> <text>" lines to one file.
//
// Lines are kept in memory and written together: at once for a level -1 line (an error: it and
// every line before it are on disk before the caller goes on), when 64 KiB are waiting, at most
// kFlushInterval after a line came in (a helper thread, started with the first kept line), at
// Flush() and when the writer is destroyed. Each line is formatted whole and appended under one
// lock, so lines of different threads never mix. Any thread may write.
class FileLogWriter final : public CLogWriterInterface {
public:
    static constexpr std::chrono::milliseconds kFlushInterval{100};
    static constexpr size_t kFlushSize = 64 * 1024;

    // An empty path (or one that cannot be opened) writes to standard error.
    explicit FileLogWriter(const std::string& path = "", int level = 0);
    ~FileLogWriter() override;
    FileLogWriter(const FileLogWriter&) = delete;
    FileLogWriter& operator=(const FileLogWriter&) = delete;

    int GetCurrentLevel() override { return level_.load(std::memory_order_relaxed); }
    void SetLevel(int level);
    void WriteV(int level, const char* function, int line, uint64_t jobId, const char* format, va_list args) override;
    void Flush() override;

    // Writes what is waiting without taking the lock: only for a fatal-signal handler, where
    // the process is ending and a lock could be held by the thread that crashed.
    void FlushFromSignal();

    // Writes what is waiting and lets the flusher thread end now, while the caller goes on; from
    // then on every line is written as it comes. For the end of a process, so that its exit does
    // not wait for the flusher to wake.
    void RetireFlusher();

private:
    friend struct FileLogWriterForkHooks;
    void Append(const char* text, size_t length, bool now);
    void WriteOutLocked();  // lock_ held
    void FlusherLoop();

    std::atomic<int> level_;
    int fd_;
    bool owned_;

    std::mutex lock_;
    // The flusher waits on it for a first line or the stop; replaced in a forked child.
    std::unique_ptr<std::condition_variable> wake_;
    std::string pending_;                                 // guarded by lock_
    std::chrono::steady_clock::time_point firstPending_;  // guarded by lock_
    bool flusherRunning_ = false;                         // guarded by lock_
    bool stopping_ = false;                               // guarded by lock_
    bool retired_ = false;                                // guarded by lock_
    pthread_t flusher_{};                                 // valid while flusherRunning_

    FileLogWriter* nextWriter_ = nullptr;  // the fork hooks' list of live writers
    FileLogWriter* prevWriter_ = nullptr;
};

// Shared by every thread; replace it before the job starts (tests hand in their own).
extern std::shared_ptr<CLogWriterInterface> g_ptrLogWriter;

// The writer when a line of `level` would be written (level -1 always), else null.
std::shared_ptr<CLogWriterInterface> fsrLogWriterFor(int level);

// Writes one line when `level` is -1 or the current level is at least `level`.
void fsrLogWrite(int level, const char* function, int line, uint64_t jobId, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void fsrLogWriteTo(CLogWriterInterface& writer, int level, const char* function, int line, uint64_t jobId,
                   const char* format, ...) __attribute__((format(printf, 6, 7)));

// Flushes the current writer: before _exit or anything else that skips destructors.
void FsrLogFlush();

// The process's work is done: the current file writer writes out what is waiting, its flusher
// thread ends meanwhile, and the lines still to come are written at once.
void FsrLogRetireFlusher();

// Installs handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT that write out the log lines
// still waiting, then let the signal end the process as before. For a host program's main().
void FsrLogFlushOnFatalSignals();

// The level is checked before the arguments are evaluated: a line filtered out costs no
// formatting, and no work for its arguments.
#define FSR_LOG(level, ...) FSR_LOG_JOB(level, 0, __VA_ARGS__)
#define FSR_LOG_JOB(level, jobId, ...)                                                                              \
    do {                                                                                                            \
        const int fsrLogLevel_ = (level);                                                                           \
        if (fsrLogLevel_ <= ::g_fsrLogCeiling.load(std::memory_order_relaxed))                                      \
            if (std::shared_ptr<CLogWriterInterface> fsrLogWriter_ = ::fsrLogWriterFor(fsrLogLevel_))               \
                ::fsrLogWriteTo(*fsrLogWriter_, fsrLogLevel_, __PRETTY_FUNCTION__, __LINE__, (jobId), __VA_ARGS__); \
    } while (0)
