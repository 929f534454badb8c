// End to end, a restartable job: the first run restores part of the archive and is stopped; the
// run again with the skip to the restart point asks only for the items from the point its record
// names, and the tree ends complete. A record damaged between the runs is ignored: the second run
// restores everything.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "restore/controller/restart_file.h"
#include "tests/e2e_test_support.h"

namespace fs = std::filesystem;

namespace {

using fsrtest::Pattern;
using fsrtest::ReadText;
using fsrtest::WriteAt;

constexpr int kDomain = 3;
constexpr int kJobId = 4242;
// Out of place under dest/ with strip levels, ACLs and holes; 0x1 keeps the restart record.
constexpr const char* kFirstRunOptions = "0x2000099";
// The same with results lines (0x20) and the skip to the restart point (0x2).
constexpr const char* kRestartOptions = "0x20000BB";

struct IndexItem {
    std::string path;
    bool directory;
};

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class EndToEndRestart : public fsrtest::EndToEndFixture {
protected:
    // The archive's items in stream order.
    std::vector<IndexItem> IndexItems()
    {
        std::vector<IndexItem> items;
        for (const std::string& line : Lines(ReadText(dir_ / "archive" / "1.index"))) {
            nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_object() && entry.contains("path"))
                items.push_back({entry["path"].get<std::string>(), S_ISDIR(entry["mode"].get<unsigned>())});
        }
        return items;
    }

    // Script lines that start the job (the same domain and job id in every run) and open archive 1.
    std::string JobLines(size_t items, const char* options)
    {
        size_t strip = 0;
        for (const auto& part : src_)
            strip += part != "/";
        return "setting Platform AgentDir " + (dir_ / "agent").string() + "\narchive " + (dir_ / "archive").string() +
               "\nsend FSR_MSG_INIT_DATA @0=" + std::to_string(kDomain) + " @64=" + std::to_string(kJobId) +
               " @96=" + std::to_string(items) +
               " @16=29 @72=\"m\" @80=\"m\"\n"
               "expect FSR_MSG_SUCCESS within=20\n"
               "send FSR_MSG_SET_PARAMS @0=\"" +
               dest_.string() + "\" @8=1 @16=" + options + "\nsend FSR_MSG_SRC_PATH @0=0 @8=" + std::to_string(strip) +
               " @16=\"" + src_.string() +
               "\"\n"
               "send FSR_MSG_OPEN_ARCHIVE @80=1\n"
               "expect FSR_MSG_SUCCESS within=20\n";
    }

    int Script(const std::string& name, const std::string& text)
    {
        const fs::path file = dir_ / (name + ".fsr");
        std::ofstream(file) << text;
        return Run({FSR_BUILD_DIR "/fsr-peer", "script", file.string(), "--job-dir", (dir_ / name).string()});
    }

    fs::path RecordPath()
    {
        return dir_ / "agent" / FsRestoreRestart::kFolder / std::to_string(kDomain) / std::to_string(kJobId) /
               FsRestoreRestart::kFileName;
    }

    // The restart record's item count (0 when there is none).
    uint64_t RecordedItems()
    {
        const std::string bytes = ReadText(RecordPath());
        if (bytes.size() != sizeof(FsRestartRecord))
            return 0;
        FsRestartRecord record{};
        std::memcpy(&record, bytes.data(), sizeof record);
        return record.restartFileNum;
    }

    std::vector<std::string> ResultLines(const std::string& job)
    {
        for (const auto& e : fs::recursive_directory_iterator(dir_ / job / "results"))
            if (e.path().filename() == "RestoreResults.txt")
                return Lines(ReadText(e.path()));
        return {};
    }
};

TEST_F(EndToEndRestart, StoppedJobRunAgainRestoresOnlyFromItsRestartPointAndCompletesTheTree)
{
    // Files of 700 KiB: the record moves on every second one or so.
    const std::vector<std::string> files = {"a", "b", "sub/c", "sub/d", "sub/deeper/e", "f", "g"};
    for (size_t i = 0; i < files.size(); ++i)
        WriteAt(src_ / files[i], 0, Pattern(files[i] == "g" ? 10 : 700 * 1024, static_cast<unsigned>(i + 1)));
    chmod((src_ / "sub").c_str(), 0750);
    BackUp();
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<IndexItem> items = IndexItems();
    ASSERT_EQ(items.size(), files.size() + 3) << "the root, sub and sub/deeper with the files";

    struct Case {
        const char* what;
        bool damageRecord;  // truncated between the runs
    };
    for (const Case& c : {Case{"sound record", false}, Case{"truncated record", true}}) {
        SCOPED_TRACE(c.what);
        fsrtest::RemoveTree(dest_);
        fsrtest::RemoveTree(dir_ / "agent");

        // First run: the first six items, then the job is stopped.
        const size_t firstRun = 6;
        std::string seek = "seek";
        for (size_t i = 0; i < firstRun; ++i)
            seek += " " + items[i].path;
        const int first = Script("first", JobLines(firstRun, kFirstRunOptions) + seek +
                                              "\n"
                                              "send FSR_MSG_CLOSE_ARCHIVE\n"
                                              "send FSR_MSG_WAIT_ARCHIVE_CLOSED\n"
                                              "expect FSR_MSG_WAIT_ARCHIVE_CLOSED within=60\n"
                                              "send FSR_MSG_STOP\n"
                                              "send FSR_MSG_RESTORE_END\n"
                                              "wait-exit within=60\n");
        ASSERT_EQ(first, 0) << output_;
        const uint64_t point = RecordedItems();
        ASSERT_GE(point, 2u) << "the first run wrote no record past its first items";
        ASSERT_LE(point, firstRun);
        for (size_t i = firstRun; i < items.size(); ++i)
            ASSERT_FALSE(fs::exists(dest_ / fs::path(items[i].path).lexically_relative(src_)))
                << "the first run restored " << items[i].path;
        if (c.damageRecord)
            fs::resize_file(RecordPath(), 700);
        const uint64_t from = c.damageRecord ? 1 : point;  // 1-based position of the first item asked for

        // The run again: every item in an array of its own.
        const int second = Script("second", JobLines(items.size(), kRestartOptions) +
                                                "seek-all batch=1\n"
                                                "send FSR_MSG_CLOSE_ARCHIVE\n"
                                                "send FSR_MSG_WAIT_ARCHIVE_CLOSED\n"
                                                "send FSR_MSG_RESTORE_END\n"
                                                "wait-exit within=60\n");
        ASSERT_EQ(second, 0) << output_;

        const std::vector<std::string> transcript = Lines(ReadText(dir_ / "second" / "transcript.txt"));
        size_t forwarded = 0;
        for (const std::string& line : transcript)
            forwarded += line.find("RH<< FSR_MSG_SEEK_TO_OFFSET") != std::string::npos;
        EXPECT_EQ(forwarded, items.size() - from + 1);
        const std::string log = ReadText(dir_ / "second" / "fsrestore.log");
        if (c.damageRecord)
            EXPECT_NE(log.find("is damaged (700 bytes, a record has 1040); the job restores from its start"),
                      std::string::npos);
        else
            EXPECT_NE(log.find("Current file number = 1 < restart file number = " + std::to_string(point)),
                      std::string::npos);

        // Results of the second run: exactly the items from the restart point on.
        const std::vector<std::string> results = ResultLines("second");
        ASSERT_FALSE(results.empty()) << "no results file";
        for (size_t i = 0; i < items.size(); ++i) {
            // Lines name the destination, a directory with a '/' at its end.
            std::string restored = (dest_ / fs::path(items[i].path).lexically_relative(src_)).lexically_normal();
            if (items[i].directory && restored.back() != '/')
                restored += '/';
            size_t lines = 0;
            for (const std::string& line : results)
                lines += line.rfind(restored + " ", 0) == 0;
            EXPECT_EQ(lines, i + 1 >= from ? 1u : 0u) << items[i].path;
        }

        // The tree is complete: every file whole, every directory with its mode.
        for (const std::string& file : files)
            ExpectSameFile(file);
        for (const char* dir : {"sub", "sub/deeper"}) {
            struct stat a {
            }, b{};
            ASSERT_EQ(lstat((src_ / dir).c_str(), &a), 0);
            ASSERT_EQ(lstat((dest_ / dir).c_str(), &b), 0) << dir;
            EXPECT_EQ(b.st_mode, a.st_mode) << dir;
        }
    }
}

}  // namespace
