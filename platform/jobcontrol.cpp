/*
 * Stands in for a job controller by turning each job-control, job-client and progress call into a
 * journal line, with results taken from settings or test hooks. Arguments streamed with << wait in
 * the client until the next pending cause takes them all, so they must be appended before that
 * call. The job id given at initialisation is stored and stamped on later lines. The init hook,
 * the arbiter rules and the argument lists each have their own process-wide mutex.
 */
#include "platform/jobcontrol.h"

#include <cstdio>
#include <mutex>

#include "platform/journal.h"
#include "platform/log.h"
#include "platform/settings.h"

namespace {

std::mutex g_hookLock;
std::function<bool()> g_initHook;
std::mutex g_rulesLock;
RestoreArbiterRules* g_rules = nullptr;
// Calls on one job client come from the controller's three threads.
std::mutex g_clientLock;

bool failSetting(const char* key)
{
    // Starts false, so a lookup that leaves it untouched forces no failure.
    bool on = false;
    WQPlatformInfo().getBoolean("Platform", key, on);
    return on;
}

std::string hexCode(uint32_t code)
{
    // Needs 11 bytes: "0x", eight digits and the NUL. Code 0x1a2b gives "0x00001a2b".
    char hex[16];
    snprintf(hex, sizeof hex, "0x%08x", code);
    return hex;
}

nlohmann::json argsJson(const std::vector<EvArgument>& args)
{
    // Parsed back from text so that the arguments nest in the journal line as JSON, not as one
    // quoted string.
    return nlohmann::json::parse(FsrArgumentsJson(args));
}

void addArg(std::vector<EvArgument>& args, int type, uint64_t bits, const char* text = nullptr)
{
    EvArgument a;
    a.type = type;
    a.number = bits;
    if (text)
        a.text = text;
    // Guards only the append; journalCause takes the same lock to empty the list.
    std::lock_guard<std::mutex> guard(g_clientLock);
    args.push_back(a);
}

}  // namespace

bool WQJobCtrlClient::Init2(int64_t jobId, const char* text, int flags, int platformType, const char*, void*)
{
    jobId_ = jobId;
    // A forced failure is still journalled, with "ok" false.
    bool ok = !failSetting("FailJobCtrlInit");
    FsrJournal::Append({{"kind", "job-control"},
                        {"op", "init"},
                        {"job", jobId},
                        {"text", text ? text : ""},
                        {"flags", flags},
                        {"platformType", platformType},
                        {"ok", ok}});
    return ok;
}

bool WQJobCtrlClient::finishedWorkWithoutExit(int milliseconds)
{
    FsrJournal::Append({{"kind", "job-control"}, {"op", "finished"}, {"job", jobId_}, {"waitMs", milliseconds}});
    return true;
}

void WQJobClient::SetInitHookForTests(std::function<bool()> hook)
{
    std::lock_guard<std::mutex> guard(g_hookLock);
    g_initHook = std::move(hook);
}

bool WQJobClient::init(const char* text, int64_t jobId, int flags, bool, void*)
{
    jobId_ = jobId;
    bool ok;
    {
        std::lock_guard<std::mutex> guard(g_hookLock);
        // A hook replaces the setting altogether. It runs with g_hookLock held, so it must not
        // call init() or SetInitHookForTests() itself: the mutex is not recursive.
        ok = g_initHook ? g_initHook() : !failSetting("FailJobClientInit");
    }
    initialized_ = ok;
    FsrJournal::Append({{"kind", "job-client"},
                        {"op", "init"},
                        {"job", jobId},
                        {"text", text ? text : ""},
                        {"flags", flags},
                        {"ok", ok}});
    return ok;
}

WQJobClient& WQJobClient::operator<<(const char* text)
{
    // A null text still takes up an argument position, as an empty string.
    addArg(args_, 11, 0, text ? text : "");
    return *this;
}
WQJobClient& WQJobClient::operator<<(const std::string& text)
{
    // Going through c_str() cuts the text at an embedded NUL.
    return *this << text.c_str();
}
WQJobClient& WQJobClient::operator<<(int value)
{
    // The cast to 32 bits stops sign extension: -1 is stored as 4294967295, not as 64 set bits.
    addArg(args_, 5, static_cast<uint32_t>(value));
    return *this;
}
WQJobClient& WQJobClient::operator<<(unsigned int value)
{
    addArg(args_, 5, value);
    return *this;
}
WQJobClient& WQJobClient::operator<<(long value)
{
    // Type 10 keeps the full 64 bits, so -1 is stored with every bit set.
    addArg(args_, 10, static_cast<uint64_t>(value));
    return *this;
}
WQJobClient& WQJobClient::operator<<(unsigned long value)
{
    addArg(args_, 10, value);
    return *this;
}
WQJobClient& WQJobClient::operator<<(long long value)
{
    addArg(args_, 10, static_cast<uint64_t>(value));
    return *this;
}
WQJobClient& WQJobClient::operator<<(unsigned long long value)
{
    addArg(args_, 10, value);
    return *this;
}

std::vector<EvArgument> WQJobClient::pendingArguments() const
{
    std::lock_guard<std::mutex> guard(g_clientLock);
    return args_;
}

bool WQJobClient::journalCause(uint32_t code, const WQArgList& list, int messageType, bool withEvent, int severity)
{
    std::vector<EvArgument> args;
    {
        std::lock_guard<std::mutex> guard(g_clientLock);
        // The swap takes the waiting arguments and empties the list in one step, so one appended
        // by another thread afterwards goes to the next cause.
        args.swap(args_);
    }
    // List texts follow the streamed arguments: << 5 with the list {"b"} gives 5, then "b".
    for (const std::string& text : list) {
        EvArgument a;
        a.type = 11;
        a.text = text;
        args.push_back(a);
    }
    FSR_LOG(1, "Pending cause %s: %s", hexCode(code).c_str(), FsrFormatEventText(code, args).c_str());
    nlohmann::json line = {{"kind", "pending-cause"}, {"code", hexCode(code)},
                           {"args", argsJson(args)},  {"messageType", messageType},
                           {"job", jobId_},           {"text", FsrFormatEventText(code, args)}};
    if (withEvent) {
        line["event"] = true;
        line["severity"] = severity;
    }
    return FsrJournal::Append(std::move(line));
}

int WQJobClient::setPendingCause(uint32_t code, const WQArgList& list, bool, int messageType, int, int, int)
{
    // The journal result is dropped, so callers get 0 even when no line reached the file.
    journalCause(code, list, messageType, false, 0);
    return 0;
}

int WQJobClient::setPendingCauseAndEvent(uint32_t code, int severity, int, bool, int messageType, int, int)
{
    journalCause(code, {}, messageType, true, severity);
    return 0;
}

int WQJobClient::complete(int status, int flag, int)
{
    FsrJournal::Append({{"kind", "job-complete"}, {"job", jobId_}, {"status", status}, {"flag", flag}});
    return 0;
}

bool WQJobClient::addJobProgress(int percent)
{
    // No configured journal counts as success; false means that a path exists but the append
    // failed.
    return FsrJournal::Append({{"kind", "progress"}, {"op", "add"}, {"job", jobId_}, {"percent", percent}}) ||
           FsrJournal::Path().empty();
}

bool WQJobClient::updateJobProgress(int percent)
{
    FsrJournal::Append({{"kind", "progress"}, {"op", "update"}, {"job", jobId_}, {"percent", percent}});
    return true;
}

void RestoreArbiter::SetRulesForTests(RestoreArbiterRules* rules)
{
    std::lock_guard<std::mutex> guard(g_rulesLock);
    g_rules = rules;
}

int RestoreArbiter::messageHandler(const void* initData, const void* setParams, const void* srcPaths, const void* entry,
                                   bool& skip)
{
    // Set first, so rules that leave it alone mean "dispatch".
    skip = false;
    RestoreArbiterRules* rules;
    {
        std::lock_guard<std::mutex> guard(g_rulesLock);
        rules = g_rules;
    }
    // Called after the lock is released, so rules may replace themselves through SetRulesForTests.
    // The lock does not keep the object alive: its owner must not destroy it while a call is
    // running.
    if (rules)
        return rules->messageHandler(initData, setParams, srcPaths, entry, skip);
    return 0;
}
