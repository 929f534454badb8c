// Start-up of a job end to end: fsr-peer plays the control peer, starts a real fsr-host connected
// to it and runs a script; the tests read the transcript, the log and the job journal it leaves.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/log_capture.h"
#include "tests/temp_dir.h"
#include "tools/common/child_process.h"

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool HasLine(const std::string& text, const std::string& line)
{
    std::istringstream in(text);
    std::string each;
    while (std::getline(in, each))
        if (each == line)
            return true;
    return false;
}

// True when a line of the job journal carries `code` (as a number or as hex text) under "code".
bool JournalHasCode(const fs::path& path, uint32_t code)
{
    std::ifstream in(path);
    std::string line;
    char hex[16];
    snprintf(hex, sizeof hex, "0x%08x", code);
    while (std::getline(in, line)) {
        nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
        if (!entry.is_object() || !entry.contains("code"))
            continue;
        const nlohmann::json& value = entry["code"];
        if (value.is_number_unsigned() && value.get<uint64_t>() == code)
            return true;
        if (value.is_string()) {
            std::string text = value.get<std::string>();
            if (strtoul(text.c_str(), nullptr, 0) == code)
                return true;
        }
    }
    return false;
}

class ToolsStartup : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fsrtest::MakeTempDir("fsr-tools");
        ASSERT_FALSE(dir_.empty());
        jobDir_ = dir_ / "job";
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Runs fsr-peer on `script`; returns its exit status, its output in `output_`.
    int RunPeer(const std::string& script)
    {
        fs::path scriptPath = dir_ / "script.fsr";
        std::ofstream(scriptPath) << script;
        fs::path outputPath = dir_ / "peer-output.txt";
        ChildProcess peer;
        std::string error;
        EXPECT_TRUE(
            peer.Start({FSR_BUILD_DIR "/fsr-peer", "script", scriptPath.string(), "--job-dir", jobDir_.string()},
                       &error, fsrtest::SanitizerExitCode(), outputPath.string()))
            << error;
        bool ended = peer.WaitFor(std::chrono::seconds(120));
        EXPECT_TRUE(ended) << "fsr-peer did not end";
        if (!ended)
            peer.Kill();
        output_ = ReadFile(outputPath);
        // The host's standard error goes here too: a sanitizer report in either tool fails the test.
        EXPECT_EQ(output_.find("Sanitizer"), std::string::npos) << output_;
        EXPECT_EQ(output_.find("runtime error:"), std::string::npos) << output_;
        return peer.ExitStatus();
    }

    std::string Transcript() { return ReadFile(jobDir_ / "transcript.txt"); }
    fsrtest::CapturingLog Log() { return fsrtest::CapturingLog((jobDir_ / "fsrestore.log").string()); }
    fs::path Journal() { return jobDir_ / "results" / "job-events.jsonl"; }

    fs::path dir_;
    fs::path jobDir_;
    std::string output_;
};

TEST_F(ToolsStartup, InitialDataIsAnsweredWithSuccess)
{
    // The setting line comes last but is written before the host starts, which reads it.
    int status = RunPeer(
        "send FSR_MSG_INIT_DATA @64=4242 @96=3 @72=\"src\" @80=\"dst\"\n"
        "expect FSR_MSG_SUCCESS within=20\n"
        "setting Wqd nKEEPALIVEINTERVAL 7\n");
    EXPECT_EQ(status, 0) << output_;
    std::string transcript = Transcript();
    EXPECT_TRUE(HasLine(transcript, ">> FSR_MSG_INIT_DATA")) << transcript;
    EXPECT_TRUE(HasLine(transcript, "<< FSR_MSG_SUCCESS")) << transcript;
    EXPECT_TRUE(Log().has("Keep Alive Messages will be sent every 7 minutes"));
}

TEST_F(ToolsStartup, TheSampleScriptRunsAWholeEmptyJob)
{
    int status = RunPeer(ReadFile(FSR_SOURCE_DIR "/examples/startup.fsr"));
    EXPECT_EQ(status, 0) << output_;
    EXPECT_TRUE(HasLine(Transcript(), "<< FSR_MSG_RESTORE_END")) << Transcript();
    // The host's last line, logged just before it ends the process without unwinding.
    EXPECT_TRUE(Log().has("Job succeeded"));
}

TEST_F(ToolsStartup, StopBeforeTheInitialDataFailsTheJob)
{
    int status = RunPeer(
        "send FSR_MSG_STOP\n"
        "expect FSR_MSG_FAILURE within=20\n"
        "wait-exit status=1 within=20\n");
    EXPECT_EQ(status, 0) << output_;
    EXPECT_TRUE(HasLine(Transcript(), "<< FSR_MSG_FAILURE")) << Transcript();
    EXPECT_TRUE(Log().has("Restore stops during initializations"));
    EXPECT_TRUE(Log().has("Job failed: start-up failed"));
}

TEST_F(ToolsStartup, AnotherFirstMessageFailsTheJobWithAnEvent)
{
    int status = RunPeer(
        "send FSR_MSG_OPEN_ARCHIVE @80=7\n"
        "expect FSR_MSG_FAILURE within=20\n"
        "wait-exit status=1 within=20\n");
    EXPECT_EQ(status, 0) << output_;
    EXPECT_TRUE(HasLine(Transcript(), ">> FSR_MSG_OPEN_ARCHIVE")) << Transcript();
    EXPECT_TRUE(JournalHasCode(Journal(), 0x17000029)) << ReadFile(Journal());
    EXPECT_TRUE(Log().has("instead of FSR_MSG_INIT_DATA"));
}

TEST_F(ToolsStartup, AStoppedJobEndsWithAFailureStatusAndNoRestoreEnd)
{
    int status = RunPeer(
        "send FSR_MSG_INIT_DATA @64=5 @96=1\n"
        "expect FSR_MSG_SUCCESS within=20\n"
        "send FSR_MSG_STOP\n"
        "send FSR_MSG_RESTORE_END\n"
        "wait-exit status=1 within=20\n");
    EXPECT_EQ(status, 0) << output_;
    EXPECT_FALSE(HasLine(Transcript(), "<< FSR_MSG_RESTORE_END")) << Transcript();
}

TEST_F(ToolsStartup, AFailedStepEndsThePeerWithItsLine)
{
    int status = RunPeer(
        "# the host answers success, not failure\n"
        "send FSR_MSG_INIT_DATA @64=1 @96=1\n"
        "expect FSR_MSG_FAILURE within=20\n"
        "send FSR_MSG_RESTORE_END\n");
    EXPECT_EQ(status, 1);
    EXPECT_NE(output_.find("line 3"), std::string::npos) << output_;
    EXPECT_NE(output_.find("expected FSR_MSG_FAILURE, received FSR_MSG_SUCCESS"), std::string::npos) << output_;
    // The steps after the failed one do not run.
    EXPECT_FALSE(HasLine(Transcript(), ">> FSR_MSG_RESTORE_END")) << Transcript();
}

TEST_F(ToolsStartup, ABadScriptLineIsReportedBeforeAHostStarts)
{
    int status = RunPeer("send FSR_MSG_INIT_DATA @64=1\nexpect FSR_MSG_NO_SUCH_THING\n");
    EXPECT_EQ(status, 1);
    EXPECT_NE(output_.find("line 2"), std::string::npos) << output_;
    EXPECT_FALSE(fs::exists(jobDir_ / "transcript.txt"));
}

}  // namespace
