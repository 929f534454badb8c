#include "platform/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "platform/log.h"
#include "platform/settings.h"

namespace {
std::mutex g_journalLock;

// The journal stays open from line to line: a job writes a line per event and per failed item,
// and opening the file for each one cost a path walk, an open and a close a line. Guarded by
// g_journalLock.
struct OpenJournal {
    std::string path;
    int fd = -1;
};
OpenJournal g_journal;

// A descriptor appending to the journal at `path`, or -1 with errno set. The file is opened again
// when the configured path changed or the open file lost its last name (removed by a test or a
// peer between jobs), so a line never goes to a file no one can read.
int journalFd(const std::string& path)
{
    if (g_journal.fd >= 0 && g_journal.path == path) {
        struct stat st {};
        if (fstat(g_journal.fd, &st) == 0 && st.st_nlink > 0)
            return g_journal.fd;
    }
    if (g_journal.fd >= 0) {
        close(g_journal.fd);
        g_journal.fd = -1;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return -1;
    g_journal.fd = fd;
    g_journal.path = path;
    return fd;
}
}  // namespace

std::string FsrJournal::Path()
{
    std::string dir = FsrJobResultsDir();
    if (dir.empty())
        return "";
    if (dir.back() != '/')
        dir += '/';
    return dir + "job-events.jsonl";
}

bool FsrJournal::Append(nlohmann::json line)
{
    std::string text;
    try {
        if (!line.contains("time")) {
            auto now = std::chrono::system_clock::now().time_since_epoch();
            line["time"] = std::chrono::duration<double>(now).count();
        }
        // Replace invalid UTF-8 (item names, texts from the stream) instead of throwing.
        text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
        FSR_LOG(-1, "Cannot encode journal line: %s", e.what());
        return false;
    }
    text += '\n';

    std::string path = Path();
    if (path.empty()) {
        FSR_LOG(3, "journal: %s", text.c_str());
        return false;
    }
    std::lock_guard<std::mutex> guard(g_journalLock);
    int fd = journalFd(path);
    if (fd < 0) {
        FSR_LOG(3, "Cannot open journal [%s] (errno %d): %s", path.c_str(), errno, text.c_str());
        return false;
    }
    // One write with O_APPEND keeps lines of other processes (a peer) whole.
    const char* p = text.data();
    size_t left = text.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (!ok)
        FSR_LOG(3, "Cannot write journal [%s] (errno %d)", path.c_str(), errno);
    return ok;
}
