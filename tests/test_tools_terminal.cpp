// fsr-peer restore as a new user runs it: on a terminal (a pseudo-terminal here) the progress is
// one line redrawn in place while the job runs, and the summary names what failed.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/temp_dir.h"
#include "tools/common/child_process.h"

namespace fs = std::filesystem;

namespace {

struct TerminalRun {
    int status = -1;
    std::string output;
};

// Runs `argv` on a new pseudo-terminal and reads everything it writes there.
TerminalRun RunOnTerminal(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    TerminalRun run;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 160;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0)
        return run;
    if (pid == 0) {
        execv(args[0], args.data());
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd watch{master, POLLIN, 0};
        if (poll(&watch, 1, 1000) <= 0)
            continue;
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // EIO once the last writer on the terminal is gone
        run.output.append(buffer, static_cast<size_t>(n));
    }
    close(master);
    int waited = 0;
    if (waitpid(pid, &waited, 0) == pid && WIFEXITED(waited))
        run.status = WEXITSTATUS(waited);
    return run;
}

TEST(ToolsTerminal, ProgressMovesInPlaceAndTheSummaryNamesTheFailedItem)
{
    const fs::path dir = fsrtest::MakeTempDir("fsr-tty");
    ASSERT_FALSE(dir.empty());
    const fs::path src = dir / "src";
    fs::create_directories(src / "blocked");
    std::ofstream(src / "blocked" / "inside") << "never restored";
    for (const char* name : {"a", "b", "c"})
        std::ofstream(src / name) << std::string(150000, name[0]);
    const fs::path archive = dir / "archive";
    ChildProcess mkstream;
    std::string error;
    ASSERT_TRUE(mkstream.Start({FSR_BUILD_DIR "/fsr-mkstream", src.string(), archive.string()}, &error, {},
                               (dir / "mkstream.txt").string()))
        << error;
    ASSERT_TRUE(mkstream.WaitFor(std::chrono::seconds(60)));
    ASSERT_EQ(mkstream.ExitStatus(), 0);
    // A file where the archive has the directory "blocked": that directory and its file fail.
    const fs::path dest = dir / "dest";
    fs::create_directories(dest);
    std::ofstream(dest / "blocked") << "in the way";

    // About 450 KB at 150 KB a second: a job of some three seconds.
    TerminalRun run = RunOnTerminal({FSR_BUILD_DIR "/fsr-peer", "restore", "--archive", archive.string(), "--dest",
                                     dest.string(), "--job-dir", (dir / "job").string(), "--data-rate", "150000"});
    EXPECT_EQ(run.status, 1) << run.output;

    // Progress updates start with a carriage return and a clear-line; none ends its line.
    const std::string redraw = "\r\033[K";
    size_t first = run.output.find(redraw);
    size_t summary = run.output.find("fsr-peer restore: " + archive.string() + " -> ");
    ASSERT_NE(first, std::string::npos) << run.output;
    ASSERT_NE(summary, std::string::npos) << run.output;
    std::string progress = run.output.substr(first, summary - first);
    size_t lastRedraw = progress.rfind(redraw);
    // What the host says on standard error shares the terminal; none of it is progress.
    std::string between = progress.substr(0, lastRedraw);
    for (size_t at; (at = between.find("fsr-host:")) != std::string::npos;)
        between.erase(at, between.find('\n', at) - at + 1);
    EXPECT_EQ(between.find('\n'), std::string::npos) << progress;
    std::set<std::string> shown;
    for (size_t at = 0; (at = progress.find(redraw, at)) != std::string::npos; at += redraw.size()) {
        size_t end = progress.find_first_of("\r\n", at + redraw.size());
        shown.insert(progress.substr(at + redraw.size(), end == std::string::npos ? end : end - at - redraw.size()));
    }
    EXPECT_GE(shown.size(), 3u) << progress;
    EXPECT_NE(progress.find("items 0/"), std::string::npos) << progress;
    EXPECT_NE(progress.find("/s"), std::string::npos) << "a rate" << progress;

    std::string tail = run.output.substr(summary);
    EXPECT_NE(tail.find("failed: " + (src / "blocked").string() + ": "), std::string::npos) << tail;
    EXPECT_NE(tail.find("Not a directory"), std::string::npos) << tail;
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
