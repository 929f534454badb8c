// The process-wide log writer: levelled lines to a file (standard error by default).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

class CLogWriterInterface {
public:
    virtual ~CLogWriterInterface() = default;
    // Lines of level L are written only when this is at least L; level -1 is always written.
    virtual int GetCurrentLevel() = 0;
    virtual void Write(int level, const char* function, int line, uint64_t jobId, int reserved,
                       const char* format, ...) __attribute__((format(printf, 7, 8)));
    virtual void WriteV(int level, const char* function, int line, uint64_t jobId,
                        const char* format, va_list args) = 0;
};

// Writes "<time> <pid> <tid> <level> <job id> <function>:<line> <text>" lines to one stream.
class FileLogWriter : public CLogWriterInterface {
public:
    // An empty path writes to standard error.
    explicit FileLogWriter(const std::string& path = "", int level = 0);
    ~FileLogWriter() override;
    int GetCurrentLevel() override { return level_; }
    void SetLevel(int level) { level_ = level; }
    void WriteV(int level, const char* function, int line, uint64_t jobId, const char* format,
                va_list args) override;

private:
    int level_;
    FILE* out_;
    bool owned_;
};

// Shared by every thread; replace it before the job starts (tests hand in their own).
extern std::shared_ptr<CLogWriterInterface> g_ptrLogWriter;

// Writes one line when `level` is -1 or the current level is at least `level`.
void fsrLogWrite(int level, const char* function, int line, uint64_t jobId, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

#define FSR_LOG(level, ...) ::fsrLogWrite((level), __PRETTY_FUNCTION__, __LINE__, 0, __VA_ARGS__)
#define FSR_LOG_JOB(level, jobId, ...) \
    ::fsrLogWrite((level), __PRETTY_FUNCTION__, __LINE__, (jobId), __VA_ARGS__)
