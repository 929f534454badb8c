#include "platform/log.h"

#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

std::shared_ptr<CLogWriterInterface> g_ptrLogWriter = std::make_shared<FileLogWriter>();

void CLogWriterInterface::Write(int level, const char* function, int line, uint64_t jobId, int,
                                const char* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteV(level, function, line, jobId, format, args);
    va_end(args);
}

FileLogWriter::FileLogWriter(const std::string& path, int level)
    : level_(level), out_(stderr), owned_(false)
{
    if (!path.empty()) {
        if (FILE* f = fopen(path.c_str(), "ae")) {
            out_ = f;
            owned_ = true;
        }
    }
}

FileLogWriter::~FileLogWriter()
{
    if (owned_)
        fclose(out_);
}

void FileLogWriter::WriteV(int level, const char* function, int line, uint64_t jobId,
                           const char* format, va_list args)
{
    char text[8192];
    vsnprintf(text, sizeof text, format, args);

    timeval tv;
    gettimeofday(&tv, nullptr);
    tm local;
    localtime_r(&tv.tv_sec, &local);
    char when[32];
    strftime(when, sizeof when, "%m/%d %H:%M:%S", &local);

    // One fprintf per line keeps lines from different threads whole.
    fprintf(out_, "%d %lx %s.%03ld %d %llu %s:%d %s\n", getpid(), (unsigned long)pthread_self(), when,
            (long)(tv.tv_usec / 1000), level, (unsigned long long)jobId, function, line, text);
    fflush(out_);
}

void fsrLogWrite(int level, const char* function, int line, uint64_t jobId, const char* format, ...)
{
    std::shared_ptr<CLogWriterInterface> writer = std::atomic_load(&g_ptrLogWriter);
    if (!writer)
        return;
    if (level != -1 && writer->GetCurrentLevel() < level)
        return;
    va_list args;
    va_start(args, format);
    writer->WriteV(level, function, line, jobId, format, args);
    va_end(args);
}
