/*
 * Builds the path of a job's results folder and writes text lines to a results file in it. The
 * constructor settles whether the store has a folder; without one, both open calls report failure.
 * openFile has to succeed before the line writers can work, since they share its stdio stream with
 * closeFile. openRaw stands apart: it hands back a path and leaves the writing to the caller.
 */
#include "platform/results.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "platform/log.h"
#include "platform/settings.h"

StoreResults::StoreResults(uint32_t backupDomain, int64_t jobId, bool create, void*) : jobId_(jobId)
{
    std::string folder = JobFolder(FsrJobResultsDir(), backupDomain, jobId);
    if (folder.empty())
        return;
    if (create) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            FSR_LOG(-1, "Cannot create job results folder [%s]: %s", folder.c_str(), ec.message().c_str());
            return;
        }
    }
    // Set last, so a folder that could not be created leaves directory_ empty. With `create`
    // false, nothing here checks that the folder exists.
    directory_ = folder;
}

StoreResults::~StoreResults()
{
    if (file_)
        fclose(file_);
}

std::string StoreResults::FileName(int kind)
{
    return kind == kRestoreResults ? "RestoreResults.txt" : "";
}

std::string StoreResults::RawFileName(int kind)
{
    return kind == kRestoreResults ? "RestoreResults.raw" : "";
}

std::string StoreResults::JobFolder(const std::string& base, uint32_t backupDomain, int64_t jobId)
{
    if (base.empty())
        return "";
    // Base "/srv/r" or "/srv/r/" with domain 2 and job 77 gives "/srv/r/WQ_JobResults/2/0/77".
    std::string folder = base;
    if (folder.back() != '/')
        folder += '/';
    return folder + "WQ_JobResults/" + std::to_string(backupDomain) + "/0/" + std::to_string(jobId);
}

bool StoreResults::openFile(int kind, bool truncate, bool append)
{
    std::string name = FileName(kind);
    if (directory_.empty() || name.empty())
        return true;
    if (file_) {
        fclose(file_);
        file_ = nullptr;
    }
    std::string path = directory_ + "/" + name;
    // O_NOFOLLOW makes the open fail when the file itself is a symbolic link. `append` wins over
    // `truncate`; with neither, old content stays and is overwritten from its start, since
    // fdopen's "w" does not truncate.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    if (append)
        flags |= O_APPEND;
    else if (truncate)
        flags |= O_TRUNC;
    int fd = open(path.c_str(), flags, 0644);
    if (fd < 0) {
        FSR_LOG(-1, "Cannot open results file [%s]: errno %d", path.c_str(), errno);
        return true;
    }
    file_ = fdopen(fd, append ? "a" : "w");
    if (!file_) {
        close(fd);
        return true;
    }
    return false;
}

bool StoreResults::openRaw(int kind, std::string& pathOut)
{
    std::string name = RawFileName(kind);
    if (directory_.empty() || name.empty())
        return true;
    std::string path = directory_ + "/" + name;
    // The caller opens the path with fopen, which follows links: a link planted there would send
    // the results somewhere else, so it goes first.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && unlink(path.c_str()) != 0) {
        FSR_LOG(-1, "Cannot remove symbolic link [%s] in the way of the raw results file: errno %d", path.c_str(),
                errno);
        return true;
    }
    pathOut = path;
    return false;
}

bool StoreResults::putLine(const std::string& text, bool flush)
{
    if (!file_)
        return true;
    if (fprintf(file_, "%s\n", text.c_str()) < 0)
        return true;
    // Without `flush` the text may still sit in the stdio buffer, so a full disk may not show
    // until a later flush or closeFile.
    return flush && fflush(file_) != 0;
}

bool StoreResults::setRestoreStatusOnObject(const std::string& line, int status, bool flush)
{
    if (!file_)
        return true;
    // One line per item: built here and written with one call rather than parsed by fprintf.
    char tail[16];
    tail[0] = ' ';
    // The room suffices: a space, at most 11 characters ("-2147483648") and the line feed take 13
    // of the 16 bytes.
    char* end = std::to_chars(tail + 1, tail + sizeof tail - 1, status).ptr;
    *end++ = '\n';
    size_t tailLength = static_cast<size_t>(end - tail);
    size_t lineLength = strnlen(line.c_str(), line.size());  // as "%s" took it: up to a NUL
    if (fwrite(line.data(), 1, lineLength, file_) != lineLength || fwrite(tail, 1, tailLength, file_) != tailLength)
        return true;
    return flush && fflush(file_) != 0;
}

bool StoreResults::closeFile()
{
    if (!file_)
        return true;
    // fclose writes out what is buffered, and the stream is gone even if that fails, so file_ is
    // cleared before the result is judged.
    int rc = fclose(file_);
    file_ = nullptr;
    return rc != 0;
}
