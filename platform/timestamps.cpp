/*
 * Gathers directory times and modes under a mutex and puts them on disk in one late pass. The Add
 * overloads all end in the one that locks and appends, Apply takes the whole list away and works
 * on it unlocked, and Close empties the list and turns later Adds into errors. Apply therefore has
 * to run before Close, which discards whatever is still waiting.
 */
#include "platform/timestamps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/log.h"
#include "platform/results.h"

namespace {
constexpr long long kTicksPerSecond = 10000000LL;
constexpr long long kUnixEpochTicks = 116444736000000000LL;

// A clear stamp leaves that time as it is on disk.
timespec toTimespec(long long ticks)
{
    timespec ts{};
    if (ticks == 0) {
        ts.tv_nsec = UTIME_OMIT;
        return ts;
    }
    // Division truncates toward zero, so a time before 1970 leaves a negative rest, which tv_nsec
    // may not hold. One tick before the epoch gives seconds 0 and rest -1, turned into -1 s and
    // 9999999 ticks, or 999999900 ns.
    long long since = ticks - kUnixEpochTicks;
    long long seconds = since / kTicksPerSecond;
    long long rest = since % kTicksPerSecond;
    if (rest < 0) {
        rest += kTicksPerSecond;
        --seconds;
    }
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>(rest * 100);
    return ts;
}

// Results lines are one per item: a name must not break the line.
std::string lineSafe(const std::string& name)
{
    std::string out;
    for (char c : name) {
        if (c == '\r')
            out += "<CR>";
        else if (c == '\n')
            out += "<LF>";
        else
            out += c;
    }
    return out;
}

// Counts slashes as the sort key: "/a/b" gives 2 and sorts before "/a" with 1.
size_t depth(const std::string& path)
{
    return static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}
}  // namespace

CRestoreTimestampHandler::CRestoreTimestampHandler(uint32_t backupDomain, int64_t jobId, WQJobCtrlClient* jobCtrl,
                                                   StoreResults* results)
    : backupDomain_(backupDomain), jobId_(jobId), jobCtrl_(jobCtrl), results_(results)
{
    (void)backupDomain_;
    (void)jobCtrl_;
}

CYvError CRestoreTimestampHandler::Add(const CTimestampData& entry)
{
    if (entry.GetFileName().empty())
        return FXErrorUtil::ErrorErrNo(FX_LOCATION, EINVAL, "time-stamp entry without a file name");
    // closed_ is tested under the same lock as the append, so no entry can slip in after Close has
    // emptied the list.
    std::lock_guard<std::mutex> guard(lock_);
    if (closed_)
        return FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32FunctionFailed, "time-stamp handler is closed");
    entries_.push_back(entry);
    return CYvError::Success();
}

CYvError CRestoreTimestampHandler::Add(const CTimestampData* entry)
{
    if (!entry)
        return FXErrorUtil::ErrorErrNo(FX_LOCATION, EINVAL, "no time-stamp entry");
    return Add(*entry);
}

// The task id is ignored here and in the overloads below; entries of different tasks share one
// list.
CYvError CRestoreTimestampHandler::Add(const CTimestampData& entry, int64_t)
{
    return Add(entry);
}
CYvError CRestoreTimestampHandler::Add(const CTimestampData* entry, int64_t)
{
    return Add(entry);
}
CYvError CRestoreTimestampHandler::AddLongpath(const CTimestampData& entry, int64_t)
{
    return Add(entry);
}
CYvError CRestoreTimestampHandler::AddLongpath(const CTimestampData* entry, int64_t)
{
    return Add(entry);
}

CYvError CRestoreTimestampHandler::Apply()
{
    std::vector<CTimestampData> entries;
    DirectoryOpener opener;
    {
        // Swapping the list out keeps the slow file work outside the lock. Entries added meanwhile
        // wait for the next Apply, and a second call with nothing new returns success. The opener
        // is copied, so replacing it does not affect a run under way.
        std::lock_guard<std::mutex> guard(lock_);
        entries.swap(entries_);
        opener = opener_;
    }
    // Deepest first: setting a child's times does not touch its parent, but a parent applied
    // first would be changed again if a child were still created or renamed below it.
    std::stable_sort(entries.begin(), entries.end(), [](const CTimestampData& a, const CTimestampData& b) {
        // The sort is stable: entries of equal depth keep the order of their Adds, so of two
        // entries for one directory the later one has the last word.
        return depth(a.GetFileName()) > depth(b.GetFileName());
    });
    CYvError first;
    for (const CTimestampData& e : entries) {
        const char* failed = nullptr;
        const int fd =
            opener ? opener(e) : open(e.GetFileName().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Saved at once because later calls may overwrite errno; it counts only when the open
        // failed.
        int err = errno;
        if (fd < 0) {
            failed = "open";
        } else {
            // Both on the descriptor: the name is not looked up again between them. The mode is
            // set even when the times fail: it may take back what the restore opened for itself.
            timespec times[2] = {toTimespec(e.GetAccessTime()), toTimespec(e.GetModifiedTime())};
            if (futimens(fd, times) != 0) {
                err = errno;
                failed = "set times of";
            }
            // fchmod runs before failed is tested, so the mode is tried even after a times error,
            // while the log and results keep that first error.
            if (e.HasMode() && fchmod(fd, static_cast<mode_t>(e.GetMode())) != 0 && failed == nullptr) {
                err = errno;
                failed = "set mode of";
            }
            close(fd);
        }
        if (failed != nullptr) {
            FSR_LOG_JOB(-1, jobId_, "Cannot %s directory [%s]: %s", failed, e.GetFileName().c_str(), strerror(err));
            // Only the first error is returned; the loop goes on, and each failed directory gets
            // its own log line.
            if (!first.IsError())
                first = FXErrorUtil::ErrorErrNo(FX_LOCATION, err, "cannot set directory times");
            if (results_)
                results_->setRestoreStatusOnObject(lineSafe(e.GetReportingFileName()), kFailedStatus, false);
            continue;
        }
        if (results_)
            results_->setRestoreStatusOnObject(lineSafe(e.GetReportingFileName()), kRestoredStatus, false);
    }
    return first;
}

void CRestoreTimestampHandler::SetDirectoryOpener(DirectoryOpener opener)
{
    std::lock_guard<std::mutex> guard(lock_);
    opener_ = std::move(opener);
}

CYvError CRestoreTimestampHandler::Close()
{
    std::lock_guard<std::mutex> guard(lock_);
    entries_.clear();
    closed_ = true;
    return CYvError::Success();
}

size_t CRestoreTimestampHandler::size() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return entries_.size();
}
