// The small control messages: each one in a script played by fsr-peer against a real fsr-host,
// with the answer (or the silence) that the transcript shows; and the handlers' bad bodies.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "controller_test_support.h"
#include "e2e_test_support.h"
#include "platform/wire.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/unix/companion.h"

namespace fs = std::filesystem;

namespace {

// The message lines of a transcript (">> NAME" sent, "<< NAME ..." received), notes left out.
std::vector<std::string> MessageLines(const std::string& transcript)
{
    std::vector<std::string> lines;
    std::istringstream in(transcript);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(">> ", 0) == 0 || line.rfind("<< ", 0) == 0)
            lines.push_back(line);
    return lines;
}

// Scripts played by fsr-peer against a real host, in a job directory of the test's own.
class SmallMessagesScript : public fsrtest::EndToEndFixture {
protected:
    int RunPeer(const std::string& script)
    {
        const fs::path scriptPath = dir_ / "script.fsr";
        std::ofstream(scriptPath) << script;
        return Run({FSR_BUILD_DIR "/fsr-peer", "script", scriptPath.string(), "--job-dir", jobDir().string()});
    }
    fs::path jobDir() const { return dir_ / "job"; }
};

const char kStart[] =
    "send FSR_MSG_INIT_DATA @16=29 @64=1001 @96=2 @72=\"source-host\" @80=\"destination-host\"\n"
    "expect FSR_MSG_SUCCESS within=20\n";
const char kEnd[] =
    "send FSR_MSG_RESTORE_END\n"
    "expect FSR_MSG_RESTORE_END within=30\n"
    "wait-exit status=0 within=30\n";

// The messages that need no answer are answered by nothing: the first message back after all of
// them is the success that the virtual-server restore information gets, then the metadata
// folder's reply with the request's words and an empty folder.
TEST_F(SmallMessagesScript, EachMessageGetsItsAnswerOrNone)
{
    const std::string script = std::string(kStart) +
                               "send FSR_MSG_RESTART_INFO\n"
                               "send FSR_MSG_DEST_PATH @0=1\n"
                               "send FSR_MSG_ARCHIVE_ID @0=2\n"
                               "send FSR_MSG_NAS_SEEK_ARCHIVE @0=3\n"
                               "send FSR_MSG_RESTORE_VSRESTORE_END @0=4\n"
                               "send FSR_MSG_START_VM_REPLICATION\n"
                               "send FSR_JOB_START\n"
                               "send FSR_JOB_END\n"
                               "send FSR_MSG_DISTRIBUTED_TASKID @0:u32=77\n"
                               "send FSR_MSG_RESTORE_VSRESTOREINFO2 @0=5\n"
                               "expect FSR_MSG_SUCCESS within=20\n"
                               "send FSR_GET_META_DATA_FOLDER @0=5 @8=9 @16=\"/asked/for\"\n"
                               "expect FSR_GET_META_DATA_FOLDER_REPLY @0=5 @8=9 @16=\"\" within=20\n" +
                               kEnd;
    EXPECT_EQ(RunPeer(script), 0) << output_;
    const std::vector<std::string> expected = {
        ">> FSR_MSG_INIT_DATA",
        "<< FSR_MSG_SUCCESS",
        ">> FSR_MSG_RESTART_INFO",
        ">> FSR_MSG_DEST_PATH",
        ">> FSR_MSG_ARCHIVE_ID",
        ">> FSR_MSG_NAS_SEEK_ARCHIVE",
        ">> FSR_MSG_RESTORE_VSRESTORE_END",
        ">> FSR_MSG_START_VM_REPLICATION",
        ">> FSR_JOB_START",
        ">> FSR_JOB_END",
        ">> FSR_MSG_DISTRIBUTED_TASKID",
        ">> FSR_MSG_RESTORE_VSRESTOREINFO2",
        "<< FSR_MSG_SUCCESS",
        ">> FSR_GET_META_DATA_FOLDER",
        "<< FSR_GET_META_DATA_FOLDER_REPLY @0=5 @8=9 @16=\"\"",
        ">> FSR_MSG_RESTORE_END",
        "<< FSR_MSG_RESTORE_END",
    };
    const std::string transcript = fsrtest::ReadText(jobDir() / "transcript.txt");
    EXPECT_EQ(MessageLines(transcript), expected) << transcript;

    fsrtest::CapturingLog log((jobDir() / "fsrestore.log").string());
    EXPECT_TRUE(log.has("Receiving FSR_MSG_DEST_PATH which is not processed."));
    EXPECT_EQ(log.count("nothing to be done here."), 2);
    EXPECT_TRUE(log.has("Distributed task id is [77]"));
    EXPECT_FALSE(log.has("Unrecognized message"));
}

// A reply that does not hold what the script expects fails the step and says what came.
TEST_F(SmallMessagesScript, AMetadataReplyOtherThanExpectedFailsTheStep)
{
    const std::string script = std::string(kStart) +
                               "send FSR_GET_META_DATA_FOLDER @0=5 @8=9\n"
                               "expect FSR_GET_META_DATA_FOLDER_REPLY @0=5 @8=10\n";
    EXPECT_EQ(RunPeer(script), 1) << output_;
    EXPECT_NE(output_.find("expected FSR_GET_META_DATA_FOLDER_REPLY with @8=10, received @8=9"), std::string::npos)
        << output_;
}

// MySQL jobs (application type 104) take job start and end without a word.
TEST_F(SmallMessagesScript, JobStartAndEndAreQuietForMySql)
{
    const std::string script =
        "send FSR_MSG_INIT_DATA @16=104 @64=1002 @96=0 @72=\"source-host\" @80=\"destination-host\"\n"
        "expect FSR_MSG_SUCCESS within=20\n"
        "send FSR_JOB_START\n"
        "send FSR_JOB_END\n"
        "send FSR_MSG_RESTORE_VSRESTOREINFO2\n"
        "expect FSR_MSG_SUCCESS within=20\n" +
        std::string(kEnd);
    RunPeer(script);
    fsrtest::CapturingLog log((jobDir() / "fsrestore.log").string());
    EXPECT_TRUE(log.has("Processing FSR_JOB_END")) << output_;
    EXPECT_FALSE(log.has("nothing to be done here."));
}

class SmallMessagesHandlers : public fsrtest::ControllerTestBase {};

TEST_F(SmallMessagesHandlers, TaskIdIsKeptForTheItemsAndANullOneIsRefused)
{
    FclRestore ctl;
    int id = -12;
    EXPECT_TRUE(ctl.OnMsgDistributedTaskId(&id));
    EXPECT_EQ(ctl.GetMultiNodeTaskId(), -12);
    EXPECT_FALSE(ctl.OnMsgDistributedTaskId(nullptr));
    EXPECT_EQ(ctl.GetMultiNodeTaskId(), -12);
}

// A metadata-folder request without its body is still answered, with zero words; without a
// connection to FIR the handler says the reply was not sent.
TEST_F(SmallMessagesHandlers, MetadataRequestWithoutBodyIsAnsweredWithZeros)
{
    fsrtest::Link link = fsrtest::MakeLink(dir_ + "/fir.sock");
    ASSERT_TRUE(link.peer && link.controller);
    FclRestore ctl;
    EXPECT_FALSE(ctl.OnMsgGetMetaDataFolder(nullptr));
    ctl.firConnection = link.controller.get();
    EXPECT_TRUE(ctl.OnMsgGetMetaDataFolder(nullptr));
    EXPECT_TRUE(log_->hasError("came without a body"));

    std::vector<uint64_t> space(512);
    wqsDatabuf_v2 buf;
    buf.setExternalBuffer(space.data(), static_cast<unsigned>(space.size() * 8));
    unsigned long code = 0;
    bool timedOut = false;
    ASSERT_FALSE(link.peer->ReceiveXDRMessage(code, &buf, nullptr, 0, 5, timedOut).IsError());
    EXPECT_EQ(code, FSR_GET_META_DATA_FOLDER_REPLY);
    const auto* reply = reinterpret_cast<const FSRMetaDataFolder*>(space.data());
    EXPECT_EQ(reply->request0, 0u);
    EXPECT_EQ(reply->request8, 0u);
    ASSERT_NE(reply->folder, nullptr);
    EXPECT_STREQ(reply->folder, "");
    link.peer->FreeReceivedMessage(code, &buf);
    ctl.firConnection = nullptr;
}

}  // namespace
