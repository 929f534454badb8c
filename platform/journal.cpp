#include "platform/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "platform/log.h"
#include "platform/settings.h"

namespace {
std::mutex g_journalLock;
}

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
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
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
    close(fd);
    if (!ok)
        FSR_LOG(3, "Cannot write journal [%s] (errno %d)", path.c_str(), errno);
    return ok;
}
