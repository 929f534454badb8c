// The restart record of restartable jobs (see restart_file.h), and the controller's side of it:
// the keeper made with the factory, the record moved on as items end.
#include "restore/controller/restart_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/error_codes.h"
#include "platform/events.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/controller/statistics.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/unix/companion.h"

namespace {

// mkdir -p with mode 0700: the record says which items a job restored, nobody else's business.
bool makeFolders(const std::string& folder)
{
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

// Reads up to `size` bytes at offset 0; the count read, or -1 with errno.
ssize_t readWhole(int fd, void* buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, static_cast<char*>(buffer) + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Writes `size` bytes; the count written (short on a failure, with errno, 0 when none).
size_t writeWhole(int fd, const void* buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, static_cast<const char*>(buffer) + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

}  // namespace

FsRestoreRestart::FsRestoreRestart() = default;

FsRestoreRestart::~FsRestoreRestart()
{
    if (folderFd_ >= 0 && ::close(folderFd_) != 0)
        EvDebug::Debug(__func__, "Error [%d] when closing restart file.", errno);
}

bool FsRestoreRestart::init(int64_t domainNumber, int64_t jobId, FsRestoreStatistics* statistics)
{
    statistics_ = statistics;
    record_ = FsRestartRecord{};
    const char* client = WQPI_Focus::getFocusClientName(true);
    const char* agentDir = nullptr;
    if (WQPI_ApplicationAgentBase::invalidApplicationAgentType(client) == 0)
        agentDir = WQPI_ApplicationAgentBase::getAgentDirectory(client);
    if (!agentDir || !agentDir[0]) {
        EvDebug::Debug(__func__, "Error [%lx] when obtaining filesystem agent directory",
                       WQPI_PlatformBase::getLastError());
        return false;
    }
    char folder[4096];
    std::snprintf(folder, sizeof folder, "%s/%s/%ld/%lld", agentDir, kFolder, static_cast<long>(domainNumber),
                  static_cast<long long>(jobId));
    const std::string file = std::string(folder) + "/" + kFileName;
    if (!makeFolders(folder)) {
        EvDebug::Debug(__func__, "Error [%d] while creating [%s]", errno, folder);
        return false;
    }
    const int dirFd = ::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) {
        EvDebug::Debug(__func__, "Error [%d] while creating [%s]", errno, folder);
        return false;
    }
    // The first run leaves an empty record file: there is no restart point yet. No link is
    // followed: a link planted at the record's name would aim the writes elsewhere. Non-blocking:
    // a FIFO there must not hold the job.
    const int fd = ::openat(dirFd, kFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        EvDebug::Debug(__func__, "Error [%d] while creating [%s]", errno, file.c_str());
        ::close(dirFd);
        return false;
    }
    ::close(fd);
    if (folderFd_ >= 0)
        ::close(folderFd_);
    folderFd_ = dirFd;
    folder_ = folder;
    path_ = file;
    notReadYet_ = true;
    return true;
}

const char* FsRestoreRestart::damageOf(const FsRestartRecord& record)
{
    const void* end = std::memchr(record.name, '\0', sizeof record.name);
    if (!end)
        return "its name has no end inside the record";
    for (const char* p = static_cast<const char*>(end); p < record.name + sizeof record.name; ++p)
        if (*p)
            return "its name is followed by other bytes";
    if (record.reserved != 0)
        return "its reserved word is not 0";
    return nullptr;
}

bool FsRestoreRestart::readContents()
{
    if (!notReadYet_)
        return true;
    if (folderFd_ < 0)
        return false;
    const int fd = ::openat(folderFd_, kFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        EvDebug::Debug(__func__, "Error [%d] from opening [%s]", errno, path_.c_str());
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        FSR_LOG(-1, "Restart file [%s] is not a regular file; the job restores from its start", path_.c_str());
        return false;
    }
    if (st.st_size == 0) {
        ::close(fd);
        FSR_LOG(1, "Restart file [%s] holds no restart point yet", path_.c_str());
        return false;
    }
    // One byte more than a record: a longer file is not a record of ours either.
    char bytes[sizeof(FsRestartRecord) + 1];
    const ssize_t n = readWhole(fd, bytes, sizeof bytes);
    const int readErrno = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof(FsRestartRecord))) {
        EvDebug::Debug(__func__, "Error [%d] from reading [%d] bytes, retcode [%d].", n < 0 ? readErrno : 0,
                       static_cast<int>(sizeof(FsRestartRecord)), static_cast<int>(n));
        FSR_LOG(-1, "Restart file [%s] is damaged (%lld bytes, a record has %d); the job restores from its start",
                path_.c_str(), static_cast<long long>(n < 0 ? st.st_size : n),
                static_cast<int>(sizeof(FsRestartRecord)));
        return false;
    }
    FsRestartRecord read{};
    std::memcpy(&read, bytes, sizeof read);
    if (const char* why = damageOf(read)) {
        FSR_LOG(-1, "Restart file [%s] is damaged (%s); the job restores from its start", path_.c_str(), why);
        return false;
    }
    record_ = read;
    notReadYet_ = false;
    return true;
}

uint64_t FsRestoreRestart::getRestartFileNum()
{
    return readContents() ? record_.restartFileNum : 0;
}

const char* FsRestoreRestart::getRestartFileName()
{
    return readContents() ? record_.name : nullptr;
}

bool FsRestoreRestart::updateRestartInfo(const char* name)
{
    return updateRestartInfo(name, statistics_ ? statistics_->getCurrFileNum() : 0);
}

bool FsRestoreRestart::updateRestartInfo(const char* name, uint64_t restartFileNum)
{
    if (!statistics_ || folderFd_ < 0)
        return false;
    const uint64_t total = statistics_->getNumBytes();
    if (total - bytesAtLastWrite_ < kBytesBetweenWrites)
        return true;
    FsRestartRecord next{};
    next.restartFileNum = restartFileNum;
    if (name)
        std::strncpy(next.name, name, sizeof next.name - 1);  // the last byte stays the NUL
    const FsRestartRecord kept = record_;
    record_ = next;
    if (!writeRecord()) {
        record_ = kept;
        return false;
    }
    bytesAtLastWrite_ = total;
    return true;
}

bool FsRestoreRestart::writeRecord()
{
    // A temporary name of this process in the record's folder: the rename then replaces the
    // record in one step, on the same file system.
    static std::atomic<unsigned> serial{0};
    char temporary[64];
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        std::snprintf(temporary, sizeof temporary, "%s.%d.%u.tmp", kFileName, static_cast<int>(::getpid()),
                      serial.fetch_add(1));
        fd = ::openat(folderFd_, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        EvDebug::Debug(__func__, "Error [%d] while creating [%s/%s]", errno, folder_.c_str(), temporary);
        return false;
    }
    const size_t written = writeWhole(fd, &record_, sizeof record_);
    bool ok = written == sizeof record_;
    if (!ok)
        EvDebug::Debug(__func__, "Error [%d] from writing [%d] bytes, retcode [%d].", errno,
                       static_cast<int>(sizeof record_), static_cast<int>(written));
    // On disk before the rename: otherwise a crash could leave the new name on empty data.
    if (ok && ::fsync(fd) != 0) {
        EvDebug::Debug(__func__, "Error [%d] from syncing [%s/%s]", errno, folder_.c_str(), temporary);
        ok = false;
    }
    if (::close(fd) != 0 && ok) {
        EvDebug::Debug(__func__, "Error [%d] when closing restart file.", errno);
        ok = false;
    }
    if (ok && ::renameat(folderFd_, temporary, folderFd_, kFileName) != 0) {
        EvDebug::Debug(__func__, "Error [%d] while renaming [%s/%s] to [%s]", errno, folder_.c_str(), temporary,
                       path_.c_str());
        ok = false;
    }
    if (!ok) {
        ::unlinkat(folderFd_, temporary, 0);
        return false;
    }
    ::fsync(folderFd_);  // the rename itself; a failure here leaves the old record at worst
    notReadYet_ = false;
    return true;
}

// ---- The controller's side ----

void FclRestore::deleteRestartKeeper()
{
    delete restartKeeper;
    restartKeeper = nullptr;
}

bool FclRestore::makeRestartKeeper()
{
    if (!setParams || !(setParams->restoreOptions & RESTORE_OPT_RESTART))
        return true;
    FsRestoreRestart* keeper = new (std::nothrow) FsRestoreRestart();
    const int64_t domain = initData ? static_cast<int64_t>(initData->backupDomainNumber) : 0;
    if (!keeper || !keeper->init(domain, getJobID(), statistics)) {
        if (event)
            event->MajorEvent(FCL_ERR_RESTART_FILE);
        FSR_LOG(-1, "Could not initialize FsRestoreRestart object");
        delete keeper;
        return false;
    }
    const uint64_t restartPoint = keeper->getRestartFileNum();
    {
        // Items of a stream already running record their results through the keeper.
        auto_lock hold = lockResults();
        deleteRestartKeeper();
        restartKeeper = keeper;
        restartItemsDone = 0;
    }
    restartFileNumber = restartPoint;
    restartSkippedItems.store(0);
    if (restartPoint) {
        const char* name = keeper->getRestartFileName();
        FSR_LOG(0, "Restart point: item %" PRIu64 " [%s]", restartPoint, name ? name : "");
    }
    return true;
}

void FclRestore::noteRestartSkip(uint64_t items)
{
    restartSkippedItems.fetch_add(items);
}

void FclRestore::noteItemForRestart(const char* name)
{
    if (!restartKeeper)
        return;
    // The items that a stop or a fatal error cuts short end as failures: the record stays
    // where it was, so that the job run again restores them.
    if (stopReceived.load() || (unixCompanion && unixCompanion->IsStopMsgSent()))
        return;
    ++restartItemsDone;
    // Counted in the units of the seek skip: the items this run left out before its restart
    // point, then every item that came through the stream. Items the message thread records
    // (seek-decision skips) were never forwarded and are not counted by the skip either.
    restartKeeper->updateRestartInfo(name, restartSkippedItems.load() + restartItemsDone);
}
