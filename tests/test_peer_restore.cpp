// fsr-peer as data mover and Restore Head, end to end with a real fsr-host: the restore command on
// an archive written by fsr-mkstream, and the script lines that serve and seek an archive.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/log_capture.h"
#include "tests/temp_dir.h"
#include "tests/wait_for.h"
#include "tools/common/child_process.h"
#include "tools/common/peer_script.h"

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// True when `wanted` occur in `lines` in this order (other lines may come between).
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted)
{
    size_t next = 0;
    for (const std::string& line : lines)
        if (next < wanted.size() && line == wanted[next])
            ++next;
    return next == wanted.size();
}

class PeerRestore : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fsrtest::MakeTempDir("fsr-pr");
        ASSERT_FALSE(dir_.empty());
        src_ = dir_ / "src";
        fs::create_directories(src_ / "d" / "e");
        std::ofstream(src_ / "d" / "f") << "hello";
        std::ofstream(src_ / "d" / "e" / "g") << std::string(70000, 'g');
        std::ofstream(src_ / "top") << "top";
        fs::create_symlink("d/f", src_ / "link");
        ASSERT_EQ(Run({FSR_BUILD_DIR "/fsr-mkstream", src_.string(), (dir_ / "archive").string()}), 0) << output_;
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    int Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {})
    {
        fs::path outputPath = dir_ / "output.txt";
        ChildProcess child;
        std::string error;
        std::vector<std::string> setEnv = fsrtest::SanitizerExitCode();
        setEnv.insert(setEnv.end(), env.begin(), env.end());
        EXPECT_TRUE(child.Start(argv, &error, setEnv, outputPath.string())) << error;
        bool ended = child.WaitFor(std::chrono::seconds(120));
        EXPECT_TRUE(ended) << argv[0] << " did not end";
        if (!ended)
            child.Kill();
        output_ = ReadFile(outputPath);
        EXPECT_EQ(output_.find("Sanitizer"), std::string::npos) << output_;
        EXPECT_EQ(output_.find("runtime error:"), std::string::npos) << output_;
        return child.ExitStatus();
    }
    int Restore(std::vector<std::string> extra)
    {
        std::vector<std::string> argv = {FSR_BUILD_DIR "/fsr-peer",   "restore",   "--archive",
                                         (dir_ / "archive").string(), "--job-dir", (dir_ / "job").string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return Run(argv);
    }
    int Script(const std::string& text)
    {
        std::ofstream(dir_ / "script.fsr") << text;
        return Run({FSR_BUILD_DIR "/fsr-peer", "script", (dir_ / "script.fsr").string(), "--job-dir",
                    (dir_ / "job").string()});
    }
    // Script lines that start job `jobId` (of `items` items) restoring out of place into dest/
    // with the restore option bits `options`, and open archive file 1.
    std::string OpenJobLines(int jobId, int items, const std::string& options)
    {
        return "send FSR_MSG_INIT_DATA @64=" + std::to_string(jobId) + " @96=" + std::to_string(items) +
               " @16=29 @72=\"m\" @80=\"m\"\n"
               "expect FSR_MSG_SUCCESS within=20\n"
               "send FSR_MSG_SET_PARAMS @0=\"" +
               (dir_ / "dest").string() + "\" @8=1 @16=" + options +
               "\n"
               "send FSR_MSG_SRC_PATH @0=0 @8=0 @16=\"" +
               src_.string() +
               "\"\n"
               "send FSR_MSG_OPEN_ARCHIVE @80=1\n"
               "expect FSR_MSG_SUCCESS within=20\n";
    }
    std::vector<std::string> Transcript() { return Lines(ReadFile(dir_ / "job" / "transcript.txt")); }
    fsrtest::CapturingLog HostLog() { return fsrtest::CapturingLog((dir_ / "job" / "fsrestore.log").string()); }

    fs::path dir_;
    fs::path src_;
    std::string output_;
};

TEST_F(PeerRestore, RestoreOfAnArchiveCompletesTheConversation)
{
    fs::path dest = dir_ / "dest";
    int status = Restore({"--dest", dest.string()});
    std::vector<std::string> transcript = Transcript();
    if (!InOrder(transcript, {"RH<< FSR_MSG_OPEN_ARCHIVE"}))
        GTEST_SKIP() << "the library does not open archives at the data mover yet:\n" << output_;
    ASSERT_EQ(status, 0) << output_;
    EXPECT_TRUE(InOrder(
        transcript,
        {">> FSR_MSG_INIT_DATA", "<< FSR_MSG_SUCCESS", ">> FSR_MSG_SET_PARAMS", ">> FSR_MSG_SRC_PATH",
         ">> FSR_MSG_OPEN_ARCHIVE", "<< FSR_MSG_SUCCESS", ">> FSR_MSG_SEEK_TO_OFFSET", ">> FSR_MSG_CLOSE_ARCHIVE",
         "<< FSR_MSG_WAIT_ARCHIVE_CLOSED", ">> FSR_MSG_RESTORE_END", "<< FSR_MSG_RESTORE_END"}))
        << ReadFile(dir_ / "job" / "transcript.txt");
    EXPECT_TRUE(InOrder(transcript,
                        {"RH<< FSR_MSG_OPEN_ARCHIVE", "RH<< FSR_MSG_SEEK_TO_OFFSET", "RH<< FSR_MSG_CLOSE_ARCHIVE"}));
    EXPECT_NE(output_.find("items sought:   7 in 1 archive file(s)"), std::string::npos) << output_;
    EXPECT_NE(output_.find("job:            succeeded"), std::string::npos) << output_;
    // The defaults: out of place with strip levels and results, the backed-up root as source.
    EXPECT_TRUE(HostLog().has("Options=20000b8"));
}

TEST_F(PeerRestore, RestoredTreeMatchesTheSource)
{
    fs::path dest = dir_ / "dest";
    ASSERT_EQ(Restore({"--dest", dest.string()}), 0) << output_;
    if (!fs::exists(dest / "d" / "e" / "g"))
        GTEST_SKIP() << "the library does not write items to disk yet";
    EXPECT_EQ(ReadFile(dest / "d" / "f"), "hello");
    EXPECT_EQ(ReadFile(dest / "d" / "e" / "g"), std::string(70000, 'g'));
    EXPECT_EQ(ReadFile(dest / "top"), "top");
    EXPECT_EQ(fs::read_symlink(dest / "link"), "d/f");
}

// --select restores what it names and what lies below it, nothing else, and the data mover reads
// and sends the buffers of those items only: spread over the tree, one folder, one large file,
// selects that overlap, the root by its absolute path.
TEST_F(PeerRestore, SelectionRestoresWhatItNamesAndReadsNothingElse)
{
    struct Case {
        const char* what;
        std::vector<std::string> selects;
        std::set<std::string> restored;  // files and links under the destination
        int sought;
    };
    const std::set<std::string> everything = {"d/e/g", "d/f", "link", "top"};
    const Case cases[] = {
        {"one large file", {"d/e/g"}, {"d/e/g"}, 1},
        {"items apart", {"top", "d/f"}, {"d/f", "top"}, 2},
        {"one folder", {"d"}, {"d/e/g", "d/f"}, 4},
        {"a folder and a file in it", {"d/e", "d/e/g/"}, {"d/e/g"}, 2},
        {"the root by its path", {src_.string()}, everything, 7},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const fs::path dest = dir_ / ("dest" + std::to_string(i));
        std::vector<std::string> args = {"--dest", dest.string()};
        for (const std::string& select : c.selects)
            args.insert(args.end(), {"--select", select});
        ASSERT_EQ(Restore(args), 0) << c.what << "\n" << output_;
        std::set<std::string> restored;
        for (const auto& entry : fs::recursive_directory_iterator(dest)) {
            if (entry.is_directory() && !entry.is_symlink())
                continue;
            const std::string relative = entry.path().lexically_relative(dest).string();
            restored.insert(relative);
            if (entry.is_regular_file() && !entry.is_symlink()) {
                EXPECT_EQ(ReadFile(entry.path()), ReadFile(src_ / relative)) << c.what << ": " << relative;
            }
        }
        EXPECT_EQ(restored, c.restored) << c.what;
        EXPECT_NE(output_.find("items sought:   " + std::to_string(c.sought) + " in 1 archive file(s)"),
                  std::string::npos)
            << c.what << "\n"
            << output_;
        // read N, sent N, sought N: the same N three times.
        const size_t at = output_.find("archive bytes:  read ");
        ASSERT_NE(at, std::string::npos) << output_;
        unsigned long long read = 0, sent = 0, sought = 0;
        ASSERT_EQ(std::sscanf(output_.c_str() + at, "archive bytes:  read %llu, sent %llu, sought %llu", &read, &sent,
                              &sought),
                  3)
            << output_;
        EXPECT_GT(sought, 0u) << c.what;
        EXPECT_EQ(read, sought) << c.what;
        EXPECT_EQ(sent, sought) << c.what;
    }
}

// The three tools share one convention: 0 success, 1 the job failed, 2 a bad command line, with a
// message that names what was wrong and does not echo a runaway number. Option bits given with
// --dest D are added to what D needs; bits that would restore elsewhere are refused.
TEST_F(PeerRestore, CommandLinesGiveTheStatusAndAMessage)
{
    const std::string huge(300, '9');
    struct Case {
        const char* what;
        std::vector<std::string> argv;  // "restore" rows get --archive and --job-dir; "D": the case's destination
        int status;
        const char* message;  // in the output
        const char* logged;   // in the host's log, when the job ran (and then D holds the tree)
    };
    const Case cases[] = {
        {"overwrite", {"restore", "--dest", "D", "--options", "0x4"}, 0, "options 0x1c", "Options=1c"},
        {"defaults-and-overwrite",
         {"restore", "--dest", "D", "--options", "20000BC"},
         0,
         "options 0x20000bc",
         "Options=20000bc"},
        {"options-empty", {"restore", "--dest", "D", "--options", ""}, 2, "--options: empty", nullptr},
        {"synthetic-full",
         {"restore", "--dest", "D", "--options", "0x204"},
         2,
         "--options: bit 0x200 restores the items elsewhere",
         nullptr},
        {"at-dest-itself",
         {"restore", "--dest", "D", "--options", "0x80000000"},
         2,
         "--options: bit 0x80000000",
         nullptr},
        {"options-too-wide",
         {"restore", "--dest", "D", "--options", "0x1" + std::string(16, '0')},
         2,
         "more than 64 bits",
         nullptr},
        {"no-subcommand", {}, 2, "A subcommand is required", nullptr},
        {"unknown-flag", {"restore", "--dest", "D", "--bogus"}, 2, "--bogus", nullptr},
        {"huge-app-type", {"restore", "--dest", "D", "--app-type", huge}, 2, "--app-type: 9999", nullptr},
        {"fractional-log-level",
         {"restore", "--dest", "D", "--log-level", "1.5"},
         2,
         "1.5 is not a whole number from 0",
         nullptr},
        {"relative-source", {"restore", "--dest", "D", "--src", "d"}, 2, "--src d: the path must be absolute", nullptr},
        {"host-without-peer", {"fsr-host"}, 2, "--connect is required", nullptr},
        {"host-peer-absent", {"fsr-host", "--connect", "unix:/nonexistent/peer.sock"}, 1, "cannot connect", nullptr},
        {"mkstream-one-argument", {"fsr-mkstream", "S"}, 2, "ARCHIVE_DIR is required", nullptr},
        {"mkstream-archive-id-0",
         {"fsr-mkstream", "S", "D", "--archive-id", "0"},
         2,
         "--archive-id: 0 is not a whole number from 1",
         nullptr},
        {"mkstream-huge-archive-id", {"fsr-mkstream", "S", "D", "--archive-id", huge}, 2, "(300 characters)", nullptr},
        {"mkstream-no-source", {"fsr-mkstream", "/nonexistent/tree", "D"}, 1, "fsr-mkstream:", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dest = dir_ / c.what;
        std::vector<std::string> args;
        for (const std::string& arg : c.argv)
            args.push_back(arg == "D" ? dest.string() : arg == "S" ? src_.string() : arg);
        int status = 0;
        if (!args.empty() && args[0] == "restore") {
            args.erase(args.begin());
            status = Restore(args);
        } else if (!args.empty() && args[0].rfind("fsr-", 0) == 0) {
            args[0] = FSR_BUILD_DIR "/" + args[0];
            status = Run(args);
        } else {
            args.insert(args.begin(), FSR_BUILD_DIR "/fsr-peer");
            status = Run(args);
        }
        EXPECT_EQ(status, c.status) << output_;
        EXPECT_NE(output_.find(c.message), std::string::npos) << output_;
        EXPECT_EQ(output_.find(std::string(50, '9')), std::string::npos) << output_;
        if (c.logged == nullptr) {
            EXPECT_FALSE(fs::exists(dest / "top"));
            continue;
        }
        EXPECT_TRUE(HostLog().has(c.logged));
        EXPECT_EQ(ReadFile(dest / "d" / "f"), "hello");
    }
}

// Without --job-dir the tool makes the job directory itself: a good job leaves nothing behind
// unless asked to, a failed job's directory stays and is named.
TEST_F(PeerRestore, ANewJobDirectoryIsKeptOnlyWhenItIsNeeded)
{
    struct Case {
        const char* what;
        std::vector<std::string> extra;
        bool plantFile;  // a file where the archive has the directory d/e: two items fail
        int status;
        bool kept;
    };
    const Case cases[] = {
        {"succeeded", {}, false, 0, false},
        {"asked-to-keep", {"--keep-job-dir"}, false, 0, true},
        {"failed", {}, true, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path tmp = dir_ / ("tmp-" + std::string(c.what));
        const fs::path dest = dir_ / c.what;
        fs::create_directories(tmp);
        if (c.plantFile) {
            fs::create_directories(dest / "d");
            std::ofstream(dest / "d" / "e") << "in the way";
        }
        std::vector<std::string> argv = {FSR_BUILD_DIR "/fsr-peer",   "restore", "--archive",
                                         (dir_ / "archive").string(), "--dest",  dest.string()};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(Run(argv, {"TMPDIR=" + tmp.string()}), c.status) << output_;
        std::vector<fs::path> left;
        for (const auto& entry : fs::directory_iterator(tmp))
            left.push_back(entry.path());
        ASSERT_EQ(left.size(), c.kept ? 1u : 0u) << output_;
        if (c.kept) {
            EXPECT_TRUE(fs::exists(left[0] / "transcript.txt"));
            EXPECT_NE(output_.find("job directory:  " + left[0].string()), std::string::npos) << output_;
        } else {
            EXPECT_EQ(output_.find("job directory:  "), std::string::npos) << output_;
        }
    }
}

// The summary names the first ten failed items with the reason of their results line and the
// system error the host logged for them, and counts the rest.
TEST_F(PeerRestore, TheSummaryNamesFailedItemsWithTheirReasons)
{
    const fs::path many = dir_ / "many";
    fs::create_directories(many / "x");
    for (int i = 0; i < 12; ++i)
        std::ofstream(many / "x" / ("f" + std::to_string(i))) << i;
    ASSERT_EQ(Run({FSR_BUILD_DIR "/fsr-mkstream", many.string(), (dir_ / "many-archive").string()}), 0) << output_;
    const fs::path dest = dir_ / "dest";
    fs::create_directories(dest);
    std::ofstream(dest / "x") << "a file where the archive has a directory";

    EXPECT_EQ(Run({FSR_BUILD_DIR "/fsr-peer", "restore", "--archive", (dir_ / "many-archive").string(), "--dest",
                   dest.string(), "--job-dir", (dir_ / "job").string()}),
              1);
    std::vector<std::string> named;
    for (const std::string& line : Lines(output_))
        if (line.rfind("    failed: ", 0) == 0)
            named.push_back(line);
    ASSERT_EQ(named.size(), 10u) << output_;
    EXPECT_EQ(named[0],
              "    failed: " + (many / "x").string() +
                  ": Restore of the item failed (code 0x17000017, status 3); opening: Not a directory (errno 20)")
        << output_;
    EXPECT_NE(output_.find("    ... and 3 more failed item(s) in "), std::string::npos) << output_;
    EXPECT_NE(output_.find("  failed:         13\n"), std::string::npos) << output_;
    EXPECT_EQ(output_.find("pending cause:"), std::string::npos) << output_;

    // Nothing restored and something failed: the job's pending cause, with what it means.
    EXPECT_EQ(Run({FSR_BUILD_DIR "/fsr-peer", "restore", "--archive", (dir_ / "many-archive").string(), "--dest",
                   dest.string(), "--job-dir", (dir_ / "job").string(), "--select", "x"}),
              1);
    EXPECT_NE(output_.find("  pending cause:  0x17000074 nothing was restored and something failed\n"),
              std::string::npos)
        << output_;
}

// Names are bytes: one that is not UTF-8 is backed up and restored as it is, and so is a path too
// long for the item header (it travels in the index header); the walk goes on past both.
TEST_F(PeerRestore, BackupTakesNamesThatAreNotUtf8AndPathsLongerThanTheHeader)
{
    const fs::path tree = dir_ / "names";
    const std::string latin1 = "caf\xe9", stray = "x\xff\xfey";
    fs::create_directories(tree / latin1);
    std::ofstream(tree / latin1 / stray) << "bytes";
    fs::path deep = tree;
    for (int i = 0; i < 5; ++i)
        deep /= std::string(250, 'd');
    fs::create_directories(deep);
    std::ofstream(deep / "leaf") << "deep";
    std::ofstream(tree / "z-after") << "still here";

    ASSERT_EQ(Run({FSR_BUILD_DIR "/fsr-mkstream", tree.string(), (dir_ / "names-archive").string()}), 0) << output_;
    EXPECT_NE(output_.find(", 0 skipped"), std::string::npos) << output_;

    const fs::path dest = dir_ / "dest";
    ASSERT_EQ(Run({FSR_BUILD_DIR "/fsr-peer", "restore", "--archive", (dir_ / "names-archive").string(), "--dest",
                   dest.string(), "--job-dir", (dir_ / "job").string()}),
              0)
        << output_;
    EXPECT_EQ(ReadFile(dest / latin1 / stray), "bytes");
    EXPECT_EQ(ReadFile(dest / fs::relative(deep, tree) / "leaf"), "deep");
    EXPECT_EQ(ReadFile(dest / "z-after"), "still here");
}

TEST_F(PeerRestore, HostLogLevelIsAProductHostsUnlessRaised)
{
    struct Case {
        const char* what;
        std::vector<std::string> extra;
        const char* setting;
        bool detailLines;  // lines above level 0 in the host's log
    };
    const Case cases[] = {
        {"default", {}, "LogLevel=0\n", false},
        {"raised", {"--log-level", "10"}, "LogLevel=10\n", true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--dest", (dir_ / c.what).string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ASSERT_EQ(Restore(args), 0) << c.what << ": " << output_;
        EXPECT_NE(ReadFile(dir_ / "job" / "settings.ini").find(c.setting), std::string::npos) << c.what;
        fsrtest::CapturingLog log = HostLog();
        EXPECT_TRUE(log.has("Options=20000b8")) << c.what;
        EXPECT_EQ(log.highestLevel() > 0, c.detailLines) << c.what << ": " << log.highestLevel();
    }
    EXPECT_EQ(Restore({"--dest", (dir_ / "dest").string(), "--log-level", "-1"}), 2);
    EXPECT_EQ(Restore({"--dest", (dir_ / "dest").string(), "--log-level", "high"}), 2);
}

// A good job on a host without the product's services: each missing service is said once, and
// none of them shows as an error of the job.
TEST_F(PeerRestore, AGoodJobsLogHoldsNoErrorsOfAbsentServices)
{
    ASSERT_EQ(Restore({"--dest", (dir_ / "dest").string()}), 0) << output_;
    fsrtest::CapturingLog log = HostLog();
    for (const char* text : {"Error creating DMR object", "Failed to get the option string from the DB"})
        EXPECT_FALSE(log.has(text)) << text;
    EXPECT_FALSE(log.hasError("")) << "an error line";
    std::set<std::string> said;
    for (const std::string& line : log.lines()) {
        if (line.find("is not available on this host") != std::string::npos) {
            EXPECT_TRUE(said.insert(line).second) << "said twice: " << line;
        }
    }
    EXPECT_FALSE(said.empty()) << "no missing service said";
}

TEST_F(PeerRestore, ARelativeDestinationIsTakenFromThePeersWorkingDirectory)
{
    // Without the path made absolute, the host walked "dest" from the root and logged an error on
    // every created directory above the items.
    const fs::path relative = fs::relative(dir_ / "dest", fs::current_path());
    ASSERT_FALSE(relative.is_absolute());
    ASSERT_EQ(Restore({"--dest", relative.string()}), 0) << output_;
    EXPECT_NE(output_.find("to " + (dir_ / "dest").string()), std::string::npos) << output_;
    EXPECT_EQ(ReadFile(dir_ / "dest" / "d" / "f"), "hello");
    EXPECT_FALSE(HostLog().hasError("")) << "an error line";
}

TEST_F(PeerRestore, SettingsGivenOnTheCommandLineReachTheHost)
{
    struct Case {
        const char* what;
        std::vector<std::string> extra;
        std::vector<std::string> lines;  // of settings.ini
        bool detailLines;                // lines above level 0 in the host's log
    };
    const Case cases[] = {
        {"raised", {"--setting", "Platform", "LogLevel", "10"}, {"LogLevel=10\n"}, true},
        {"wins-over-log-level",
         {"--log-level", "10", "--setting", "Platform", "LogLevel", "0"},
         {"LogLevel=0\n"},
         false},
        {"repeated",
         {"--setting", "Extra", "Words", "a b c", "--setting", "Platform", "LogLevel", "10"},
         {"[Extra]\nWords=a b c\n", "LogLevel=10\n"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--dest", (dir_ / c.what).string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ASSERT_EQ(Restore(args), 0) << output_;
        const std::string settings = ReadFile(dir_ / "job" / "settings.ini");
        for (const std::string& line : c.lines)
            EXPECT_NE(settings.find(line), std::string::npos) << line << " not in\n" << settings;
        EXPECT_EQ(HostLog().highestLevel() > 0, c.detailLines);
    }
}

TEST_F(PeerRestore, BadSettingsAreRefusedBeforeAHostStarts)
{
    const fs::path dest = dir_ / "dest";
    EXPECT_EQ(Restore({"--dest", dest.string(), "--setting", "Platform", "LogLevel"}), 2);
    EXPECT_EQ(Restore({"--dest", dest.string(), "--setting", "Platform", "LogLevel", "1", "2"}), 2);
    for (const char* section : {"a]b", "a=b", "", "\"a\""}) {
        SCOPED_TRACE(section);
        EXPECT_EQ(Restore({"--dest", dest.string(), "--setting", section, "Key", "1"}), 2);
        EXPECT_NE(output_.find("--setting"), std::string::npos) << output_;
        EXPECT_FALSE(fs::exists(dir_ / "job" / "transcript.txt"));
    }
    EXPECT_EQ(Restore({"--dest", dest.string(), "--setting", "Platform", "Key", "one\ntwo"}), 2);
    EXPECT_FALSE(fs::exists(dir_ / "job" / "transcript.txt"));
}

TEST_F(PeerRestore, ReservedOptionStringReachesTheHost)
{
    struct Case {
        const char* what;
        std::string reserved;
        int status;
        const char* logged;  // a line of the host's log
    };
    const Case cases[] = {
        {"unknown key", ";#fsLiveRestore=\"1\";#NoSuchKey=\"hidden value\"", 0,
         "Ignoring unknown reserved option [NoSuchKey]"},
        {"number key with a word", "#UseIndexingV2=\"yes\"", 1,
         "Restore: Wrong parameters for the job. Malformed reserved option string: option [UseIndexingV2] needs a "
         "whole number"},
        {"no closing quote", ";#a=\"x", 1,
         "Restore: Wrong parameters for the job. Malformed reserved option string: option [a] has no closing quote"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Restore({"--dest", (dir_ / "dest").string(), "--log-level", "10", "--reserved", c.reserved}),
                  c.status)
            << output_;
        fsrtest::CapturingLog log = HostLog();
        EXPECT_TRUE(log.has(c.logged)) << ReadFile(dir_ / "job" / "fsrestore.log");
        EXPECT_FALSE(log.has("hidden value"));
        if (c.status != 0) {
            EXPECT_NE(output_.find("the host refused the job at start-up"), std::string::npos) << output_;
        }
    }
    // More than the host would receive is refused before a host starts.
    fs::remove_all(dir_ / "job");
    EXPECT_EQ(Restore({"--dest", (dir_ / "dest").string(), "--reserved", std::string(64 * 1024 + 1, 'a')}), 2);
    EXPECT_NE(output_.find("--reserved: a text of 65537 bytes is longer than the limit"), std::string::npos) << output_;
    EXPECT_FALSE(fs::exists(dir_ / "job" / "transcript.txt"));
}

TEST_F(PeerRestore, InterruptStopsTheJob)
{
    fs::path outputPath = dir_ / "output.txt";
    ChildProcess peer;
    std::string error;
    // Paced, the job's 70 KB of data take a few seconds: time for the interrupt to arrive.
    ASSERT_TRUE(peer.Start({FSR_BUILD_DIR "/fsr-peer", "restore", "--archive", (dir_ / "archive").string(), "--dest",
                            (dir_ / "dest").string(), "--job-dir", (dir_ / "job").string(), "--data-rate", "20000"},
                           &error, fsrtest::SanitizerExitCode(), outputPath.string()))
        << error;
    // The interrupt handler is in place once the first line is out, before the host is started. A
    // job of seven items may still end before the interrupt arrives: that shows nothing either way.
    fsrtest::WaitFor(
        [&] { return ReadFile(outputPath).find("fsr-peer restore:") != std::string::npos || peer.HasExited(); }, 60000);
    if (peer.HasExited() && peer.ExitStatus() == 0 &&
        ReadFile(outputPath).find("job:            succeeded") != std::string::npos)
        GTEST_SKIP() << "the job ended before the interrupt could be sent";
    ASSERT_FALSE(peer.HasExited()) << ReadFile(outputPath);
    kill(peer.Pid(), SIGINT);
    ASSERT_TRUE(peer.WaitFor(std::chrono::seconds(120)));
    output_ = ReadFile(outputPath);
    if (peer.ExitStatus() == 0 && output_.find("job:            succeeded") != std::string::npos)
        GTEST_SKIP() << "the job ended before the interrupt was handled";
    EXPECT_EQ(peer.ExitStatus(), 1) << output_;
    EXPECT_NE(output_.find("stopped by an interrupt"), std::string::npos) << output_;
    EXPECT_TRUE(InOrder(Transcript(), {">> FSR_MSG_STOP", ">> FSR_MSG_RESTORE_END"}));
}

TEST_F(PeerRestore, BadSelectionIsRefusedBeforeAHostStarts)
{
    EXPECT_EQ(Restore({"--dest", (dir_ / "dest").string(), "--select", "nothing/here"}), 2);
    EXPECT_NE(output_.find("--select"), std::string::npos) << output_;
    EXPECT_FALSE(fs::exists(dir_ / "job" / "transcript.txt"));
    EXPECT_EQ(Restore({"--dest", (dir_ / "dest").string(), "--options", "xyz"}), 2);
    EXPECT_EQ(Restore({}), 2);  // --dest is required
}

// Without --select the host is started while the indexes are read. An archive found unreadable
// then stops the host (none is left running), names the error and keeps the job directory, with
// the failure in its transcript, as a failed job's. A directory without archive files is refused
// before anything is made.
TEST_F(PeerRestore, AnArchiveFoundBadOnceTheHostRunsStopsTheHost)
{
    struct Case {
        const char* what;
        const char* index;  // written over a copy of the archive's index; null: an empty directory
        const char* message;
    };
    const Case cases[] = {
        {"no-archive-file", nullptr, "no archive file"},
        {"damaged-index", "{\"path\": not an index line\n", "cannot open archive 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path archive = dir_ / ("archive-" + std::string(c.what));
        if (c.index) {
            fs::copy(dir_ / "archive", archive);
            std::ofstream(archive / "1.index", std::ios::trunc) << c.index;
        } else {
            fs::create_directories(archive);
        }
        const fs::path tmp = dir_ / ("tmp-" + std::string(c.what));
        const fs::path dest = dir_ / c.what;
        fs::create_directories(tmp);
        EXPECT_EQ(Run({FSR_BUILD_DIR "/fsr-peer", "restore", "--archive", archive.string(), "--dest", dest.string()},
                      {"TMPDIR=" + tmp.string()}),
                  1);
        EXPECT_NE(output_.find(c.message), std::string::npos) << output_;
        std::vector<fs::path> left;
        for (const auto& entry : fs::directory_iterator(tmp))
            left.push_back(entry.path());
        if (!c.index) {
            EXPECT_TRUE(left.empty()) << output_;
            continue;
        }
        ASSERT_EQ(left.size(), 1u) << output_;
        EXPECT_NE(output_.find("job directory kept: " + left[0].string()), std::string::npos) << output_;
        EXPECT_NE(ReadFile(left[0] / "transcript.txt").find("!! "), std::string::npos);
        EXPECT_FALSE(fs::exists(dest / "top"));
        // No process still runs with this job's settings.
        const std::string settings = (left[0] / "settings.ini").string();
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::string cmdline = ReadFile(entry.path() / "cmdline");
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            EXPECT_EQ(cmdline.find(settings), std::string::npos) << entry.path() << ": " << cmdline;
        }
    }
}

TEST_F(PeerRestore, ScriptServesAndSeeksTheArchive)
{
    std::string archive = (dir_ / "archive").string();
    std::string f = (src_ / "d" / "f").string();
    int status = Script("archive " + archive + "\n" + OpenJobLines(77, 2, "0xb8") + "seek " + f +
                        "\n"
                        "seek-all batch=3\n"
                        "send FSR_MSG_CLOSE_ARCHIVE\n"
                        "expect-rh FSR_MSG_CLOSE_ARCHIVE within=20\n"
                        "send FSR_MSG_WAIT_ARCHIVE_CLOSED\n"
                        "send FSR_MSG_RESTORE_END\n"
                        "wait-exit within=30\n");
    std::vector<std::string> transcript = Transcript();
    if (!InOrder(transcript, {"RH<< FSR_MSG_OPEN_ARCHIVE"}))
        GTEST_SKIP() << "the library does not open archives at the data mover yet:\n" << output_;
    ASSERT_EQ(status, 0) << output_;
    // One array for the seek line, three for seven items in threes.
    EXPECT_TRUE(InOrder(transcript,
                        {"RH<< FSR_MSG_OPEN_ARCHIVE", "RH<< FSR_MSG_SEEK_TO_OFFSET", "RH<< FSR_MSG_SEEK_TO_OFFSET",
                         "RH<< FSR_MSG_SEEK_TO_OFFSET", "RH<< FSR_MSG_SEEK_TO_OFFSET", "RH<< FSR_MSG_CLOSE_ARCHIVE"}));
    std::string settings = ReadFile(dir_ / "job" / "settings.ini");
    EXPECT_NE(settings.find("DataMover="), std::string::npos);
    EXPECT_NE(settings.find("RestoreHead="), std::string::npos);
}

// An item the media cannot give (fsr-mkstream --read-error) reaches FIR as an error report with
// the archive and offset of the failed read; the archive's close is answered only once FIR has
// replied.
TEST_F(PeerRestore, ReadErrorIsReportedToFIRAndItsReplyLetsTheArchiveClose)
{
    const std::string f = (src_ / "d" / "f").string();
    const fs::path archive = dir_ / "archive-read-error";
    ASSERT_EQ(Run({FSR_BUILD_DIR "/fsr-mkstream", src_.string(), archive.string(), "--read-error", f}), 0) << output_;
    EXPECT_NE(output_.find(", 1 read errors"), std::string::npos) << output_;
    std::string offset;
    for (const std::string& line : Lines(ReadFile(archive / "1.index")))
        if (line.find("\"path\":\"" + f + "\"") != std::string::npos) {
            EXPECT_NE(line.find("\"flags\":64"), std::string::npos) << line;
            const size_t at = line.find("\"offset\":") + 9;
            offset = line.substr(at, line.find_first_of(",}", at) - at);
        }
    ASSERT_FALSE(offset.empty());

    // No results option: nothing but the report comes between the seek and the close.
    int status = Script("archive " + archive.string() + "\n" + OpenJobLines(79, 1, "0x18") + "seek " + f +
                        "\n"
                        "expect FSR_MSG_ERROR_REPORT within=30\n"
                        "send FSR_MSG_ERROR_REPORT_7_0 @64=\"" +
                        f +
                        "\"\n"
                        "send FSR_MSG_CLOSE_ARCHIVE\n"
                        "expect-rh FSR_MSG_CLOSE_ARCHIVE within=20\n"
                        "send FSR_MSG_WAIT_ARCHIVE_CLOSED\n"
                        "expect FSR_MSG_WAIT_ARCHIVE_CLOSED within=30\n"
                        "send FSR_MSG_RESTORE_END\n"
                        "expect FSR_MSG_RESTORE_END within=30\n"
                        "wait-exit within=30\n");
    ASSERT_EQ(status, 0) << output_;
    fsrtest::CapturingLog log = HostLog();
    EXPECT_TRUE(log.has("archiveId:1 offset:" + offset)) << offset;
    EXPECT_TRUE(log.has("Will wait all (0) reply for FSR_MSG_ERROR_REPORT_7_0."));
    EXPECT_FALSE(fs::exists(dir_ / "dest" / "d" / "f"));
}

TEST_F(PeerRestore, SeekMarkersAreEchoedAndKeepTheSeekWindowOpen)
{
    // Markers every 2 arrays and an allowance of 4: the 14 arrays get through only if the
    // Restore Head's echoes come back through the data stream. (What FIR hears meanwhile is the
    // library's business; these tests read the Restore Head's side.)
    int status = Script("archive " + (dir_ / "archive").string() +
                        "\n"
                        "setting FileSystemAgent nSeekMarkerBatchSize 2\n" +
                        OpenJobLines(78, 7, "0xb8") +
                        "seek-all batch=1\n"
                        "seek-all batch=1\n"
                        "send FSR_MSG_CLOSE_ARCHIVE\n"
                        "expect-rh FSR_MSG_PROBE_RST_HEAD within=30\n"
                        "expect-rh FSR_MSG_CLOSE_ARCHIVE within=30\n"
                        "send FSR_MSG_WAIT_ARCHIVE_CLOSED\n"
                        "send FSR_MSG_RESTORE_END\n"
                        "wait-exit within=30\n");
    std::vector<std::string> transcript = Transcript();
    if (!InOrder(transcript, {"RH<< FSR_MSG_OPEN_ARCHIVE"}))
        GTEST_SKIP() << "the library does not open archives at the data mover yet:\n" << output_;
    ASSERT_EQ(status, 0) << output_;
    size_t markers = std::count(transcript.begin(), transcript.end(), "RH<< FSR_MSG_PROBE_RST_HEAD");
    EXPECT_EQ(markers, 7u);
    EXPECT_TRUE(HostLog().has("Processing Probe Head Reply"));
}

TEST_F(PeerRestore, ArchiveLinesAreCheckedBeforeAHostStarts)
{
    struct Case {
        const char* what;
        std::string script;
        const char* message;
    };
    std::string archive = (dir_ / "archive").string();
    const Case cases[] = {
        {"seek without an archive", "seek /x\n", "needs an archive line"},
        {"expect-rh without an archive", "expect-rh FSR_MSG_STOP\n", "needs an archive line"},
        {"unknown item", "archive " + archive + "\nseek /not/in/it\n", "has an item /not/in/it"},
        {"no archive files", "archive " + dir_.string() + "\nseek-all\n", "no archive file"},
        {"bad batch", "archive " + archive + "\nseek-all batch=0\n", "bad batch size"},
        {"two archives", "archive " + archive + "\narchive " + archive + "\n", "given twice"},
        {"bad task option", "task-option seven 1 1\n", "numeric category"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Script(c.script), 1) << c.what;
        EXPECT_NE(output_.find(c.message), std::string::npos) << c.what << ": " << output_;
        EXPECT_FALSE(fs::exists(dir_ / "job" / "transcript.txt")) << c.what;
    }
}

TEST(PeerScriptArchiveLines, ParseIntoStepsAndJobFiles)
{
    std::istringstream in(
        "archive \"/a b\"\n"
        "task-option 7 27 1\n"
        "task-option 1 0 \"/etc/map file\"\n"
        "seek /a/x \"/a/y z\"\n"
        "seek-all batch=100\n"
        "seek-all\n"
        "expect-rh FSR_MSG_PROBE_RST_HEAD within=2.5\n");
    PeerScript script;
    PeerScriptError error;
    ASSERT_TRUE(ParsePeerScript(in, DefaultPeerMessageLookup(), &script, &error)) << error.ToString();
    EXPECT_EQ(script.archiveDir, "/a b");
    ASSERT_EQ(script.taskOptions.size(), 2u);
    EXPECT_EQ(script.taskOptions[1].category, 1u);
    EXPECT_EQ(script.taskOptions[1].value, "/etc/map file");
    ASSERT_EQ(script.steps.size(), 4u);
    EXPECT_EQ(script.steps[0].verb, PeerVerb::Seek);
    EXPECT_EQ(script.steps[0].paths, (std::vector<std::string>{"/a/x", "/a/y z"}));
    EXPECT_EQ(script.steps[1].batch, 100u);
    EXPECT_EQ(script.steps[2].batch, 0u);
    EXPECT_EQ(script.steps[3].verb, PeerVerb::ExpectRh);
    EXPECT_EQ(script.steps[3].within, 2.5);
}

}  // namespace
