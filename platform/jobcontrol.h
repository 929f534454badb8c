// Job control, the restore-job client and the restore arbiter. Every call that the job controller
// would see is journalled (platform/journal.h) as one JSON line.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "platform/events.h"

// Registration of the job with job control.
class WQJobCtrlClient {
public:
    explicit WQJobCtrlClient(int verbosity = 0) : verbosity_(verbosity) {}
    virtual ~WQJobCtrlClient() = default;

    // Registers the job; true on success. "Platform"/"FailJobCtrlInit" = 1 makes it fail (tests).
    // Journal: {"kind":"job-control","op":"init", ...}.
    virtual bool Init2(int64_t jobId, const char* text, int flags, int platformType, const char* extra, void* reserved);
    int64_t GetJobID() const { return jobId_; }
    // Tells job control the work is done; true on success. Journal: op "finished".
    virtual bool finishedWorkWithoutExit(int milliseconds);

private:
    int verbosity_;
    int64_t jobId_ = 0;
};

using WQArgList = std::list<std::string>;

// The job client: pending causes, completion and progress. One object per job, used from the
// controller's threads; calls are serialised internally.
class WQJobClient {
public:
    WQJobClient() = default;
    virtual ~WQJobClient() = default;

    // True on success. "Platform"/"FailJobClientInit" = 1, or the test hook, makes it fail.
    virtual bool init(const char* text, int64_t jobId, int flags, bool flag, void* reserved);
    bool isInitialized() const { return initialized_; }
    int64_t getJobId() const { return jobId_; }

    // Arguments for the next pending cause.
    WQJobClient& operator<<(const char* text);
    WQJobClient& operator<<(const std::string& text);
    WQJobClient& operator<<(int value);
    WQJobClient& operator<<(unsigned int value);
    WQJobClient& operator<<(long value);
    WQJobClient& operator<<(unsigned long value);
    WQJobClient& operator<<(long long value);
    WQJobClient& operator<<(unsigned long long value);

    // Reports a pending cause with the appended arguments (then cleared) and the texts of `list`.
    // 0 = reported. Journal: {"kind":"pending-cause","code":"0x...","args":[...],"messageType":300}.
    virtual int setPendingCause(uint32_t code, const WQArgList& list = {}, bool flag = false, int messageType = 300,
                                int reserved1 = 0, int reserved2 = 0, int reserved3 = 0);
    // A pending cause and a job event of the same code together ("event":true, "severity":n).
    virtual int setPendingCauseAndEvent(uint32_t code, int severity = 9, int reserved = 0, bool flag = false,
                                        int messageType = 300, int reserved1 = 0, int reserved2 = 0);
    // Reports the job's end status (3 = partial success). Journal: {"kind":"job-complete"}.
    virtual int complete(int status, int flag, int reserved);
    // Progress in percent; addJobProgress false on failure. Journal: {"kind":"progress"}.
    virtual bool addJobProgress(int percent);
    virtual bool updateJobProgress(int percent);

    // The arguments waiting for the next pending cause.
    std::vector<EvArgument> pendingArguments() const;

    // Tests: when set, init() returns what the hook returns (set an empty function to clear).
    static void SetInitHookForTests(std::function<bool()> hook);

protected:
    bool journalCause(uint32_t code, const WQArgList& list, int messageType, bool withEvent, int severity);

    bool initialized_ = false;
    int64_t jobId_ = 0;
    std::vector<EvArgument> args_;
};

// The restore-job client of the controller.
class WQRstJobClient : public WQJobClient {
public:
    WQRstJobClient() = default;
};

// Decides, before dispatch, whether a queued control message is handled. Record types are passed
// as opaque pointers: initial data, parameters, source paths and the queue entry.
class RestoreArbiterRules {
public:
    virtual ~RestoreArbiterRules() = default;
    // < 0 ends the message thread; skip = true means "do not dispatch".
    virtual int messageHandler(const void* initData, const void* setParams, const void* srcPaths, const void* entry,
                               bool& skip) = 0;
};

class RestoreArbiter {
public:
    // The three flags belong to the controller and outlive the arbiter.
    RestoreArbiter(int* jobFailed, int* stopReceived, int* terminate)
        : jobFailed_(jobFailed), stopReceived_(stopReceived), terminate_(terminate)
    {
    }
    virtual ~RestoreArbiter() = default;

    // Default rules: dispatch everything (0, skip = false). A process-wide rules object installed
    // with SetRulesForTests decides instead.
    virtual int messageHandler(const void* initData, const void* setParams, const void* srcPaths, const void* entry,
                               bool& skip);
    int messageHandler(const void* initData, const void* setParams, const void* srcPaths, const void* entry, bool* skip)
    {
        bool s = false;
        int rc = messageHandler(initData, setParams, srcPaths, entry, s);
        if (skip)
            *skip = s;
        return rc;
    }

    int* jobFailedFlag() const { return jobFailed_; }
    int* stopReceivedFlag() const { return stopReceived_; }
    int* terminateFlag() const { return terminate_; }

    // Tests: rules used by every arbiter (null restores the default). The caller keeps ownership.
    static void SetRulesForTests(RestoreArbiterRules* rules);

private:
    int* jobFailed_;
    int* stopReceived_;
    int* terminate_;
};
