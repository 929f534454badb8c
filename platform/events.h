// Job events (raised to the journal), the message catalogue and the job debug output.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// One argument of an event or pending cause.
struct EvArgument {
    int type = 0;         // 5 signed 32-bit, 10 unsigned 64-bit, 11 text
    uint64_t number = 0;  // the value's bits for types 5 and 10
    std::string text;     // type 11
};

// The job's event object. Arguments are appended with operator<< and go with the next event raised.
// Calls are serialised by the object's own lock (the fatal-error path may use it from any thread);
// arguments that two threads append at once still mix, so each thread should raise its own.
class EvEvent {
public:
    EvEvent() = default;
    explicit EvEvent(int64_t jobId) : jobId_(jobId) {}
    virtual ~EvEvent() = default;
    EvEvent(const EvEvent&) = delete;
    EvEvent& operator=(const EvEvent&) = delete;

    EvEvent& operator<<(int value);                 // type 5
    EvEvent& operator<<(unsigned int value);        // type 5 (same 32 bits)
    EvEvent& operator<<(unsigned long value);       // type 10
    EvEvent& operator<<(unsigned long long value);  // type 10
    EvEvent& operator<<(long value);                // type 10 (two's complement bits)
    EvEvent& operator<<(long long value);           // type 10
    EvEvent& operator<<(const char* text);          // type 11; null is the empty text
    EvEvent& operator<<(const std::string& text);   // type 11

    // Raise the event with the arguments appended since the last one; 0 = raised (always: a
    // journal that cannot be written only logs).
    virtual int CriticalEvent(uint32_t code, int reserved1 = 0, int reserved2 = 0);
    virtual int MajorEvent(uint32_t code, int reserved1 = 0, int reserved2 = 0);
    virtual int MinorEvent(uint32_t code, int reserved1 = 0, int reserved2 = 0);

    void setJobId(int64_t jobId) { jobId_ = jobId; }
    int64_t getJobId() const { return jobId_; }

    // Writes the catalogue text of `code` with the pending arguments (which stay pending) into
    // `buffer`, always terminated; returns the length written.
    int evPrintf(uint32_t code, char* buffer, size_t size, int flags);

    // The arguments waiting for the next event.
    std::vector<EvArgument> pendingArguments() const;

private:
    int raise(const char* severity, uint32_t code);
    void add(EvArgument argument);
    std::atomic<int64_t> jobId_{0};
    mutable std::mutex lock_;
    std::vector<EvArgument> args_;  // guarded by lock_
};

// Catalogue text of a code, without arguments.
std::string FsrCatalogueText(uint32_t code);
// "<catalogue text>" followed by " [arg, arg...]" when there are arguments.
std::string FsrFormatEventText(uint32_t code, const std::vector<EvArgument>& args);
// The JSON form of the arguments: [{"type":5,"value":-1},{"type":11,"value":"x"}].
std::string FsrArgumentsJson(const std::vector<EvArgument>& args);

// A per-thread debug output. Default fields as the product has them: job id -1 and so on.
struct EvDebugFileInstance {
    int64_t jobId = -1;
    int pid = 0;
    int threadId = 0;
    int enabled = 1;
    int useLogWriter = 1;
    int level = 0;
    std::string moduleName;
    int openCount = 0;
    int flags = 0;
    std::string fileName;

    // Binds the instance to a job: its lines carry the job id. 0 = done.
    int initialize(int64_t job);
};

// The job debug log: lines go to the log writer at level 1 with the job id of the instance.
class EvDebug {
public:
    EvDebug() = default;
    explicit EvDebug(EvDebugFileInstance* instance) : instance_(instance) {}
    void setInstance(EvDebugFileInstance* instance) { instance_ = instance; }

    // Level of the debug lines in the log.
    static constexpr int kLevel = 1;
    static void Debug(const char* function, const char* format, ...) __attribute__((format(printf, 2, 3)));
    void DebugJob(const char* function, const char* format, ...) __attribute__((format(printf, 3, 4)));

private:
    EvDebugFileInstance* instance_ = nullptr;
};
