// Job start-up of the restore controller over a real connection: the first message, the reply to
// FIR and the settings start-up reads.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "controller_test_support.h"
#include "named_user_acl.h"
#include "platform/jobcontrol.h"
#include "platform/storage.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/controller/not_available.h"
#include "restore/objects/restore_object.h"
#include "restore/unix/companion.h"

namespace {

using fsrtest::PeerReceive;
using fsrtest::PeerSend;

// The test plays FIR on link_.peer, while the controller under test gets link_.controller. Both
// ends are driven from the test's own thread, so a message has to be sent before the call that
// waits for it; it stays queued in the connection until then.
class StartupTest : public fsrtest::ControllerTestBase {
protected:
    // The base set-up has to come first, because the socket is created under dir_. A failed ASSERT
    // here makes the test framework skip the test body, so the tests can use both ends without
    // checking them again.
    void SetUp() override
    {
        ControllerTestBase::SetUp();
        link_ = fsrtest::MakeLink(dir_ + "/fir.sock");
        ASSERT_TRUE(link_.peer && link_.controller);
    }
    void SendInitData(uint64_t jobId = 4711)
    {
        FSRInitData init;
        init.appType = 29;
        init.jobId = jobId;
        init.numItemsToRestore = 3;
        init.sequenceNumber = 9;
        init.srcMachineName = const_cast<char*>("src-host");
        init.destMachineName = const_cast<char*>("dst-host");
        init.subclientName = const_cast<char*>("default");
        PeerSend(*link_.peer, FSR_MSG_INIT_DATA, &init, sizeof init);
    }
    // Start-up gets the controller's end of the link as a raw pointer; link_ keeps ownership and
    // must outlive the controller's use of it.
    int Initialize(FclRestore& ctl)
    {
        char text[] = "test-job";
        return ctl.initialize(link_.controller.get(), text, nullptr);
    }

    fsrtest::Link link_;
};

TEST_F(StartupTest, InitDataIsAnsweredWithSuccessAndTheJobRunsToItsEnd)
{
    SendInitData(4711);
    FclRestore ctl;
    ASSERT_EQ(Initialize(ctl), 1);
    EXPECT_EQ(PeerReceive(*link_.peer, 5), FSR_MSG_SUCCESS);
    EXPECT_EQ(ctl.getJobID(), 4711);
    EXPECT_EQ(ctl.getAppType(), 29u);
    ASSERT_NE(ctl.getInitData(), nullptr);
    EXPECT_STREQ(ctl.getInitData()->srcMachineName, "src-host");
    EXPECT_EQ(ctl.jobClientReady, 1);
    EXPECT_EQ(ctl.failureReason[0], '\0');

    // The restore end from FIR ends the receive loop; finalisation answers it.
    PeerSend(*link_.peer, FSR_MSG_RESTORE_END);
    // This runs on the test's thread and returns once it reads the restore end queued above.
    // Without that message there would be nothing to end the loop.
    ctl.receiveRestoreMsgs();
    ctl.finalize();
    EXPECT_EQ(PeerReceive(*link_.peer, 5), FSR_MSG_RESTORE_END);
    EXPECT_TRUE(log_->has("Waiting for children threads to complete..."));
    EXPECT_TRUE(log_->has("Exiting the receiveRestoreMsgs thread..."));
    EXPECT_FALSE(FclRestore::suddenExitFlag.load());
}

// A stop is answered with a failure like a wrong first message, but it is no error of the job: the
// failure reason stays empty and the journal gets no entry. The next test shows the same reply
// with both of them set.
TEST_F(StartupTest, StopAsFirstMessageFailsQuietly)
{
    PeerSend(*link_.peer, FSR_MSG_STOP);
    FclRestore ctl;
    EXPECT_EQ(Initialize(ctl), 0);
    EXPECT_EQ(PeerReceive(*link_.peer, 5), FSR_MSG_FAILURE);
    EXPECT_TRUE(log_->has("Restore stops during initializations"));
    EXPECT_EQ(ctl.failureReason[0], '\0');
    EXPECT_FALSE(JournalHasCode(0x17000029));
}

TEST_F(StartupTest, OtherFirstMessageRaisesTheWrongParametersFailure)
{
    FSRSetParams params;
    params.destDir = const_cast<char*>("/tmp/x");
    PeerSend(*link_.peer, FSR_MSG_SET_PARAMS, &params, sizeof params);
    FclRestore ctl;
    EXPECT_EQ(Initialize(ctl), 0);
    EXPECT_EQ(PeerReceive(*link_.peer, 5), FSR_MSG_FAILURE);
    EXPECT_TRUE(JournalHasCode(0x17000029));
    EXPECT_STREQ(ctl.failureReason,
                 "Restore: Wrong parameters for the job. Possible mismatched version of Hubrix or corrupted install.");
    EXPECT_TRUE(log_->has("instead of FSR_MSG_INIT_DATA"));
}

TEST_F(StartupTest, ClosedConnectionBeforeInitDataFailsWithTheSameText)
{
    // With the peer closed there is no end left to read a reply from, so this test looks at the
    // log, the journal and the failure reason only.
    link_.peer->Close();
    FclRestore ctl;
    EXPECT_EQ(Initialize(ctl), 0);
    EXPECT_TRUE(log_->has("Receive for FSR_MSG_INIT_DATA message failed"));
    EXPECT_TRUE(JournalHasCode(0x17000029));
    EXPECT_EQ(std::strncmp(ctl.failureReason, "Restore: Wrong parameters", 25), 0);
}

TEST_F(StartupTest, MalformedReservedOptionStringFailsStartUpWithItsReason)
{
    FSRInitData init;
    init.appType = 29;
    init.jobId = 4711;
    init.srcMachineName = const_cast<char*>("src-host");
    init.destMachineName = const_cast<char*>("dst-host");
    init.subclientName = const_cast<char*>("default");
    // The first option is complete and the second lacks its closing quote. Counted from zero, its
    // opening quote is byte 41 and the "1" is byte 42, so the byte 43 named in the reason is the
    // end of the string, where the quote was expected.
    init.reservedOptions = const_cast<char*>(";#fsLiveRestore=\"1\";#fsBlockLevelRestore=\"1");
    PeerSend(*link_.peer, FSR_MSG_INIT_DATA, &init, sizeof init);
    FclRestore ctl;
    EXPECT_EQ(Initialize(ctl), 0);
    EXPECT_EQ(PeerReceive(*link_.peer, 5), FSR_MSG_FAILURE);
    EXPECT_STREQ(ctl.failureReason,
                 "Restore: Wrong parameters for the job. Malformed reserved option string: option "
                 "[fsBlockLevelRestore] has no closing quote (at byte 43).");
    EXPECT_TRUE(log_->hasError("Malformed reserved option string"));
}

// A job client that cannot be initialised does not stop the job: start-up still returns 1 and FIR
// still gets a success. What remains is jobClientReady at 0 and the text in failureReason.
TEST_F(StartupTest, FailedJobClientLeavesNoPendingCausesButTheJobStarts)
{
    WriteSettings("", "FailJobClientInit=1");
    SendInitData();
    FclRestore ctl;
    ASSERT_EQ(Initialize(ctl), 1);
    EXPECT_EQ(PeerReceive(*link_.peer, 5), FSR_MSG_SUCCESS);
    EXPECT_EQ(ctl.jobClientReady, 0);
    EXPECT_EQ(std::strncmp(ctl.failureReason, "Restore: Job Client initialization failure.", 43), 0);
    PeerSend(*link_.peer, FSR_MSG_RESTORE_END);
    ctl.receiveRestoreMsgs();
}

// An empty or negative setting gives -1. Other values are rounded up to a multiple of 1024 with a
// minimum of 1024, so 0 and 100 give 1024 and 1025 gives 2048. Values too large for an int end at
// 0x7FFFFC00, the largest multiple of 1024 that an int can hold.
TEST(StartupRules, HoleThreshold)
{
    struct Case {
        const char* text;
        int expected;
    } cases[] = {
        {"", -1},       {"-5", -1},     {"0", 1024},    {"100", 1024},
        {"1024", 1024}, {"1025", 2048}, {"4096", 4096}, {"99999999999", 0x7FFFFC00},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FclComputeMinHoleSize(c.text), c.expected) << "OptimizeRunLengths=" << c.text;
}

// Minutes become seconds when the setting was found and is not zero, so 5 gives 300. Otherwise the
// interval is 1800 seconds; the last case shows that a minute count is ignored when the setting
// was not found.
TEST(StartupRules, KeepAliveInterval)
{
    struct Case {
        bool found;
        uint64_t minutes;
        int64_t seconds;
    } cases[] = {{false, 0, 1800}, {true, 0, 1800}, {true, 5, 300}, {true, 30, 1800}, {false, 5, 1800}};
    for (const Case& c : cases)
        EXPECT_EQ(FclKeepAliveIntervalSeconds(c.found, c.minutes), c.seconds)
            << "found " << c.found << " minutes " << c.minutes;
}

// The same two rules seen through the settings file: 1025 must reach the controller as 2048, and 5
// minutes as 300 seconds.
TEST_F(StartupTest, SettingsGiveHoleThresholdAndKeepAliveInterval)
{
    WriteSettings("[Ovkerel]\nOptimizeRunLengths=1025\n[Wqd]\nnKEEPALIVEINTERVAL=5\n");
    SendInitData();
    FclRestore ctl;
    ASSERT_EQ(Initialize(ctl), 1);
    EXPECT_EQ(ctl.GetMinHoleSize(), 2048);
    EXPECT_EQ(ctl.keepAliveInterval, 300);
    EXPECT_TRUE(log_->has("Keep Alive Messages will be sent every 5 minutes"));
    PeerSend(*link_.peer, FSR_MSG_RESTORE_END);
    ctl.receiveRestoreMsgs();
}

// A job that asks to run as another user starts only as that user: every way the user cannot be
// established fails start-up the way a failed impersonation does; a job that does not ask starts
// as before.
TEST_F(StartupTest, RestoreAsAnotherUserIsRefusedUnlessTheUserIsEstablished)
{
    // A user can come from the job's own options or from the domain's enforcement switch, and the
    // cases break each way in turn. With enforcement, the owner value "3999999:acct" is reported
    // as 3999999, the part before the colon. `user` and `reason` are null for jobs that start, and
    // are read only in the refused branch.
    struct Case {
        const char* what;
        const char* taskOptions;   // section [rst] of the job's task options
        const char* globalParams;  // section [GlobalParams]
        bool starts;
        const char* user;    // named in the failure line
        const char* reason;  // the line that says why
    } cases[] = {
        {"the job chooses a user that does not exist", "0x3dc4af91=1\n0x4322b07d=fsr-no-such-user", "", false,
         "fsr-no-such-user", "impersonate user [fsr-no-such-user] does not exist"},
        {"the job chooses a user without naming one", "0x3dc4af91=1", "", false, "",
         "error getting user name for restore or username is empty"},
        {"the domain enforces an owner unknown here", "120010=3999999:acct", "EnforceUnixUserPermissionsOnRestore=1",
         false, "3999999", "user ID [3999999] not found in system"},
        {"enforced, but the job has no owner id", "", "EnforceUnixUserPermissionsOnRestore=1", false, "",
         "User ID is not set"},
        {"enforced, and the owner id is not a number", "120010=acct", "EnforceUnixUserPermissionsOnRestore=1", false,
         "acct", "user ID [acct] is not a user id"},
        {"the job does not choose one", "0x3dc4af91=0", "", true, nullptr, nullptr},
        {"not enforced", "120010=1005:acct", "EnforceUnixUserPermissionsOnRestore=0", true, nullptr, nullptr},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string taskFile = dir_ + "/task-" + std::to_string(round) + ".ini";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before start-up reads it.
        std::ofstream(taskFile) << "[rst]\n" << c.taskOptions << "\n";
        WriteSettings(std::string("[GlobalParams]\n") + c.globalParams, "TaskOptionsFile=" + taskFile);
        // The log, the event journal and the not-available state outlive a controller. They are
        // cleared for each case, since otherwise a line or code left by an earlier case could
        // satisfy the checks of this one.
        FsrNotAvailableResetForTests();
        log_->clear();
        std::filesystem::remove(dir_ + "/job-events.jsonl");
        // The counter moves on here, after the task file took the same number, so each case gets
        // its own task file and its own socket path.
        fsrtest::Link link = fsrtest::MakeLink(dir_ + "/fir-" + std::to_string(round++) + ".sock");
        ASSERT_TRUE(link.peer && link.controller);
        link_ = std::move(link);
        SendInitData();
        FclRestore ctl;
        if (c.starts) {
            ASSERT_EQ(Initialize(ctl), 1);
            EXPECT_EQ(PeerReceive(*link_.peer, 5), FSR_MSG_SUCCESS);
            EXPECT_FALSE(log_->has("is not available on this host"));
            PeerSend(*link_.peer, FSR_MSG_RESTORE_END);
            ctl.receiveRestoreMsgs();
        } else {
            EXPECT_EQ(Initialize(ctl), 0);
            EXPECT_EQ(PeerReceive(*link_.peer, 5), FSR_MSG_FAILURE);
            EXPECT_TRUE(log_->has(c.reason));
            EXPECT_TRUE(log_->has(std::string("Error impersonating as user ") + c.user));
            EXPECT_STREQ(ctl.failureReason, "Restore: Error impersonating as user. ");
            EXPECT_TRUE(JournalHasCode(0x17000073));
            EXPECT_EQ(ctl.jobFailed.load(), 1);
        }
        // No case ends with a user established, so both the controller's flag and the global one
        // must be 0, whether the job started or was refused.
        EXPECT_EQ(ctl.impersonated, 0);
        EXPECT_EQ(g_impersonated, 0);
    }
}

// The agent's directories are opened to a restore-as user: search for others on the directories
// on the way, and named-user entries for the files and trees it needs. A link planted in those
// trees hands nothing outside them to the user.
TEST_F(StartupTest, AgentDirectoriesAreOpenedToTheRestoreAsUserWithoutFollowingLinks)
{
    namespace fs = std::filesystem;
    const std::string logs = dir_ + "/logs", temp = dir_ + "/temp", base = dir_ + "/base";
    const std::string outside = dir_ + "/outside";
    for (const std::string& d : {logs, logs + "/locks", temp + "/sub", base + "/certificates/ca", outside})
        fs::create_directories(d);
    // The directories start closed to everyone but the owner, so the mode 0711 expected later can
    // only come from start-up.
    for (const std::string& d : {logs, logs + "/locks", base, base + "/certificates"})
        ::chmod(d.c_str(), 0700);
    // The expected log file is named after the running executable, so the name is taken from the C
    // library and stays right if the test binary is renamed.
    const std::string logFile = std::string(program_invocation_short_name) + ".log";
    for (const std::string& f : {logs + "/" + logFile, logs + "/locks/wqcl.log", temp + "/sub/work",
                                 base + "/certificates/ca/cert.pem", outside + "/secret"})
        std::ofstream(f) << "x";
    fs::create_directory(temp + "/use_orbisk_group");
    // The links cover a file link in the temp tree, and a file link and a directory link in the
    // certificate tree. All of them lead to `outside`, which must come out of start-up unchanged.
    fs::create_symlink(outside + "/secret", temp + "/sub/planted");
    fs::create_symlink(outside + "/secret", base + "/certificates/planted");
    fs::create_symlink(outside, base + "/certificates/planted-dir");
    WriteSettings("[EventManager]\ndEVLOGDIR=" + logs + "\n[Base]\ndORBISKTEMPDIR=" + temp + "\ndBASEHOME=" + base);

    struct stat secret {};
    ASSERT_EQ(::stat((outside + "/secret").c_str(), &secret), 0);
    const mode_t secretMode = secret.st_mode & 07777;

    // uPwd is global to the process, so its old value is saved and put back. The id 65534 written
    // here is the one the named-user entries are looked up by below.
    const struct passwd savedUser = uPwd;
    uPwd.pw_uid = 65534;
    uPwd.pw_gid = 65534;
    SendInitData();
    FclRestore ctl;
    // The flag is set by hand, so start-up takes the path of an impersonated job without a real
    // user having to be established.
    ctl.impersonated = 1;
    // The result is only stored here and asserted after the umask and uPwd are restored. A failing
    // ASSERT returns at once and would leave the changed process state to the tests that follow.
    const int started = Initialize(ctl);
    ::umask(orig_mask);
    uPwd = savedUser;
    ASSERT_EQ(started, 1);
    EXPECT_EQ(PeerReceive(*link_.peer, 5), FSR_MSG_SUCCESS);

    // lstat does not follow a link, so the mode read is that of the path itself. The mask keeps
    // the permission bits and drops the file type.
    const auto mode = [](const std::string& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 07777;
    };
    const auto userEntry = [](const std::string& p) { return fsrtest::NamedUserPerms(p, 65534); };
    // 0711 adds just the search bit to the 0700 set above: others can pass through these
    // directories to a known name but cannot list them.
    for (const std::string& d : {logs, logs + "/locks", base, base + "/certificates"})
        EXPECT_EQ(mode(d), 0711u) << d;
    EXPECT_EQ(userEntry(logs + "/" + logFile), "rw-");
    EXPECT_EQ(userEntry(logs + "/locks/wqcl.log"), "rw-");
    EXPECT_EQ(userEntry(temp), "rwx");
    EXPECT_EQ(userEntry(temp + "/sub"), "rwx");
    EXPECT_EQ(userEntry(temp + "/sub/work"), "rw-");
    EXPECT_TRUE(fs::exists(temp + "/use_orbisk_group.bak"));
    EXPECT_EQ(userEntry(base + "/certificates/ca"), "--x");
    EXPECT_EQ(userEntry(base + "/certificates/ca/cert.pem"), "r--");
    // Nothing reached through a link: neither the file nor the directory outside.
    EXPECT_EQ(userEntry(outside + "/secret"), "none");
    EXPECT_EQ(userEntry(outside), "none");
    // A named-user entry also shows in the mode, because the group bits of a file with an extended
    // ACL hold the ACL mask. An unchanged mode therefore confirms the lookup above.
    EXPECT_EQ(mode(outside + "/secret"), secretMode);
    PeerSend(*link_.peer, FSR_MSG_RESTORE_END);
    ctl.receiveRestoreMsgs();
}

TEST(ControllerObject, FreshControllerAnswersItsDefaults)
{
    FclRestore ctl;
    EXPECT_EQ(ctl.getJobID(), -1);
    EXPECT_EQ(ctl.getAppType(), 0u);
    EXPECT_EQ(ctl.getDestPath(), "");
    EXPECT_EQ(ctl.GetMinHoleSize(), -1);
    EXPECT_TRUE(ctl.bRemoveFileOnError);
    ASSERT_NE(ctl.hsmContext, nullptr);
    EXPECT_EQ(ctl.hsmContext->getuseDriver(), 2);
    // The negative answer is remembered too: the path has an entry in stubSupportMap after the
    // first question.
    EXPECT_FALSE(ctl.isStubRestoreSupported("/nowhere"));
    EXPECT_EQ(ctl.stubSupportMap.count("/nowhere"), 1u);
}

// A partly written item: its object knows where it writes and whether it was closed.
class PartialItem : public FsRestoreObject {
public:
    // `closed` points at a variable of the test, which must outlive the object, because it is
    // written during the controller's destruction.
    PartialItem(std::string path, bool* closed) : path_(std::move(path)), closed_(closed) {}
    int closeObject() override
    {
        *closed_ = true;
        return 1;
    }
    std::string getTranslatedPathname() override { return path_; }

private:
    std::string path_;
    bool* closed_;
};

TEST_F(StartupTest, TeardownClosesThePartlyWrittenItemAndRemovesItOnlyWhenAsked)
{
    for (bool removeOnError : {true, false}) {
        std::string path = dir_ + "/partial.bin";
        std::ofstream(path) << "half";
        bool closed = false;
        {
            // The inner block exists for its end: the controller's destructor runs there, and that
            // is the code under test. `closed` and `path` are declared outside it so that they can
            // still be read afterwards.
            FclRestore ctl;
            ctl.bRemoveFileOnError = removeOnError;
            ctl._ro = new PartialItem(path, &closed);
        }
        EXPECT_TRUE(closed);
        EXPECT_EQ(std::filesystem::exists(path), !removeOnError) << "bRemoveFileOnError " << removeOnError;
        // Clears the file that the second round keeps; removing a path that no longer exists is
        // not an error.
        std::filesystem::remove(path);
    }
}

}  // namespace
