// The file log writer: whole lines from many threads, errors on disk at once, the rest within
// the flush interval, nothing formatted for a filtered level, and the right pid after fork().
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "tests/log_capture.h"
#include "tests/temp_dir.h"
#include "tests/wait_for.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> ReadLines(const fs::path& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

struct LogLine {
    int pid = 0;
    int level = 0;
    unsigned long long job = 0;
    std::string text;
};

bool AllOf(const std::string& s, const char* chars)
{
    return !s.empty() && s.find_first_not_of(chars) == std::string::npos;
}

// "<pid> <tid> MM/DD HH:MM:SS.mmm <level> <job> <function>:<line> <text>": what readers of the
// log (the benchmark among them) parse.
bool ParseLine(const std::string& line, LogLine* out)
{
    std::istringstream in(line);
    std::string pid, tid, date, time, level, job;
    if (!(in >> pid >> tid >> date >> time >> level >> job))
        return false;
    if (!AllOf(pid, "0123456789") || !AllOf(tid, "0123456789abcdef"))
        return false;
    if (date.size() != 5 || date[2] != '/' || !AllOf(date.substr(0, 2) + date.substr(3), "0123456789"))
        return false;
    if (time.size() != 12 || time[2] != ':' || time[5] != ':' || time[8] != '.' ||
        !AllOf(time.substr(0, 2) + time.substr(3, 2) + time.substr(6, 2) + time.substr(9), "0123456789"))
        return false;
    if (!AllOf(level, "-0123456789") || !AllOf(job, "0123456789"))
        return false;
    // The function may hold spaces; its end is the first ":<digits> ".
    size_t at = static_cast<size_t>(in.tellg()) + 1;
    for (;; ++at) {
        at = line.find(':', at);
        if (at == std::string::npos)
            return false;
        size_t digits = at + 1;
        while (digits < line.size() && isdigit(static_cast<unsigned char>(line[digits])))
            ++digits;
        if (digits > at + 1 && digits < line.size() && line[digits] == ' ') {
            out->text = line.substr(digits + 1);
            break;
        }
    }
    out->pid = std::stoi(pid);
    out->level = std::stoi(level);
    out->job = std::stoull(job);
    return true;
}

class FileLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fsrtest::MakeTempDir("fsr-log");
        ASSERT_FALSE(dir_.empty());
        path_ = dir_ / "test.log";
        saved_ = std::atomic_load(&g_ptrLogWriter);
    }
    void TearDown() override
    {
        std::atomic_store(&g_ptrLogWriter, saved_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Whether a line of the file holds `text`.
    bool Logged(const std::string& text) const { return fsrtest::CapturingLog(path_.string()).has(text); }

    fs::path dir_;
    fs::path path_;
    std::shared_ptr<CLogWriterInterface> saved_;
};

TEST_F(FileLog, LinesOfManyThreadsStayWholeAndInOrder)
{
    constexpr int kThreads = 8;
    constexpr int kLines = 2000;
    {
        auto writer = std::make_shared<FileLogWriter>(path_.string(), 0);
        std::atomic_store(&g_ptrLogWriter, std::shared_ptr<CLogWriterInterface>(writer));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                // Long enough that lines cross the flush size many times over.
                std::string filler(100 + 37 * t, 'a' + t);
                for (int i = 0; i < kLines; ++i)
                    FSR_LOG(0, "thread %d line %d %s", t, i, filler.c_str());
            });
        for (std::thread& thread : threads)
            thread.join();
        std::atomic_store(&g_ptrLogWriter, saved_);
    }  // the last reference: the writer writes out what is left
    std::vector<std::string> lines = ReadLines(path_);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::map<int, int> next;
    for (const std::string& line : lines) {
        LogLine parsed;
        ASSERT_TRUE(ParseLine(line, &parsed)) << line;
        EXPECT_EQ(parsed.pid, getpid());
        int t = -1, i = -1;
        char rest[512] = {};
        ASSERT_EQ(sscanf(parsed.text.c_str(), "thread %d line %d %511s", &t, &i, rest), 3) << line;
        EXPECT_EQ(i, next[t]++) << "thread " << t;
        EXPECT_EQ(std::string(rest), std::string(100 + 37 * t, 'a' + t)) << line;
    }
}

TEST_F(FileLog, ErrorLineIsOnDiskAtOnceWithEverythingBeforeIt)
{
    FileLogWriter writer(path_.string(), 0);
    writer.Write(0, "f", 1, 0, 0, "before the error %d", 1);
    writer.Write(0, "f", 2, 0, 0, "before the error %d", 2);
    writer.Write(-1, "f", 3, 7, 0, "the error");
    // No flush, no destructor, no waiting: a crash right now would keep all three.
    std::vector<std::string> lines = ReadLines(path_);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("before the error 1"), std::string::npos);
    EXPECT_NE(lines[1].find("before the error 2"), std::string::npos);
    LogLine parsed;
    ASSERT_TRUE(ParseLine(lines[2], &parsed)) << lines[2];
    EXPECT_EQ(parsed.level, -1);
    EXPECT_EQ(parsed.job, 7u);
    EXPECT_EQ(parsed.text, "the error");
}

TEST_F(FileLog, KeptLinesReachTheFileWithinTheFlushInterval)
{
    FileLogWriter writer(path_.string(), 0);
    auto written = std::chrono::steady_clock::now();
    writer.Write(0, "f", 1, 0, 0, "a quiet line");
    // Nothing else is logged: the line must not wait for the next one, nor for the job's end.
    fsrtest::WaitFor([this] { return Logged("a quiet line"); }, 10000);
    EXPECT_TRUE(Logged("a quiet line"));
    EXPECT_LT(std::chrono::steady_clock::now() - written, FileLogWriter::kFlushInterval * 20);
    writer.Write(0, "f", 2, 0, 0, "flushed on demand");
    writer.Flush();
    EXPECT_TRUE(Logged("flushed on demand"));
}

TEST_F(FileLog, FilteredLevelsAreNeitherFormattedNorEvaluated)
{
    auto writer = std::make_shared<FileLogWriter>(path_.string(), 2);
    std::atomic_store(&g_ptrLogWriter, std::shared_ptr<CLogWriterInterface>(writer));
    int evaluated = 0;
    auto argument = [&evaluated](const char* text) {
        ++evaluated;
        return text;
    };
    struct Case {
        int level;
        bool written;
    };
    const Case cases[] = {{-1, true}, {0, true}, {2, true}, {3, false}, {10, false}};
    for (const Case& c : cases) {
        int before = evaluated;
        FSR_LOG(c.level, "level %d %s", c.level, argument("x"));
        EXPECT_EQ(evaluated - before, c.written ? 1 : 0) << "level " << c.level;
        EXPECT_EQ(fsrLogWriterFor(c.level) != nullptr, c.written) << "level " << c.level;
    }
    // The if inside the macro does not take an else that follows it.
    bool elseTaken = false;
    if (evaluated < 0)
        FSR_LOG(0, "never");
    else
        elseTaken = true;
    EXPECT_TRUE(elseTaken);
    writer->Flush();
    std::vector<std::string> lines = ReadLines(path_);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("level -1 x"), std::string::npos);
    EXPECT_NE(lines[2].find("level 2 x"), std::string::npos);
}

// A writer whose level FSR_LOG cannot know.
class OtherWriter : public CLogWriterInterface {
public:
    int GetCurrentLevel() override { return 30; }
    void WriteV(int, const char*, int, uint64_t, const char*, va_list) override { ++lines; }
    int lines = 0;
};

TEST_F(FileLog, LevelCeilingFollowsTheLiveWriters)
{
    const int before = g_fsrLogCeiling.load();
    {
        FileLogWriter file(path_.string(), 7);
        EXPECT_EQ(g_fsrLogCeiling.load(), std::max(before, 7));
        file.SetLevel(9);
        EXPECT_EQ(g_fsrLogCeiling.load(), std::max(before, 9));
        {
            // Installed or not, another kind of writer alive means every level is asked of it.
            auto other = std::make_shared<OtherWriter>();
            EXPECT_EQ(g_fsrLogCeiling.load(), INT_MAX);
            std::atomic_store(&g_ptrLogWriter, std::shared_ptr<CLogWriterInterface>(other));
            FSR_LOG(30, "reaches the other writer");
            FSR_LOG(31, "does not");
            EXPECT_EQ(other->lines, 1);
            std::atomic_store(&g_ptrLogWriter, saved_);
        }
        EXPECT_EQ(g_fsrLogCeiling.load(), std::max(before, 9));
    }
    EXPECT_EQ(g_fsrLogCeiling.load(), before);
}

// The threads of this process.
size_t ThreadCount()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

TEST_F(FileLog, RetiredFlusherEndsAndLaterLinesAreWrittenAtOnce)
{
    auto writer = std::make_shared<FileLogWriter>(path_.string(), 0);
    std::atomic_store(&g_ptrLogWriter, std::shared_ptr<CLogWriterInterface>(writer));
    const size_t before = ThreadCount();
    FSR_LOG(0, "kept before the end");  // starts the flusher
    // (A sanitizer may start a thread of its own with the first one.)
    const size_t withFlusher = ThreadCount();
    ASSERT_GT(withFlusher, before);
    FsrLogRetireFlusher();
    // What was kept is out, and the flusher ends without the writer going away.
    EXPECT_TRUE(Logged("kept before the end"));
    EXPECT_TRUE(fsrtest::WaitFor([&] { return ThreadCount() == withFlusher - 1; }, 10000));
    FSR_LOG(0, "after the end");
    EXPECT_TRUE(Logged("after the end"));
    EXPECT_EQ(ThreadCount(), withFlusher - 1);
    std::atomic_store(&g_ptrLogWriter, saved_);
}

TEST_F(FileLog, ForkedChildWritesItsOwnPidAndNotTheParentsLines)
{
    FileLogWriter writer(path_.string(), 0);
    writer.Write(0, "f", 1, 0, 0, "parent before fork");  // kept, not yet written
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // An error line goes out at once, with whatever the child holds: no flusher thread is
        // started in a child of a threaded process (which ThreadSanitizer refuses).
        writer.Write(-1, "f", 2, 0, 0, "child line");
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    writer.Write(0, "f", 3, 0, 0, "parent after fork");
    writer.Flush();
    std::map<std::string, int> pids;
    for (const std::string& line : ReadLines(path_)) {
        LogLine parsed;
        ASSERT_TRUE(ParseLine(line, &parsed)) << line;
        EXPECT_EQ(pids.count(parsed.text), 0u) << "written twice: " << line;
        pids[parsed.text] = parsed.pid;
    }
    ASSERT_EQ(pids.size(), 3u);
    EXPECT_EQ(pids["parent before fork"], getpid());
    EXPECT_EQ(pids["child line"], child);
    EXPECT_EQ(pids["parent after fork"], getpid());
}

TEST_F(FileLog, AbortKeepsTheLinesBeforeIt)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::atomic_store(&g_ptrLogWriter,
                          std::shared_ptr<CLogWriterInterface>(std::make_shared<FileLogWriter>(path_.string(), 0)));
        FsrLogFlushOnFatalSignals();
        FSR_LOG(0, "the last words");
        abort();
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    EXPECT_TRUE(Logged("the last words"));
}

}  // namespace
