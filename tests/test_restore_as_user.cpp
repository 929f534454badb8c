// Restore as another user, with a user and a group of the test's own made by the system's tools:
// the password check against the account, the per-thread switch of ids, a job whose items are
// created by that user, and the access test of the destination.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "named_user_acl.h"
#include "pipeline_test_support.h"
#include "platform/users.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/restore_user.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "tests/test_account.h"
#include "tests/thread_ids.h"
#include "tests/wait_for.h"

namespace {

namespace fs = std::filesystem;

// The process-wide identity and groups of the test process, given back after each test.
class SavedIdentity {
public:
    // Called with size zero, getgroups only returns the number of groups, which sizes the vector.
    // Members are initialised in the order of their declaration, so user_ copies uPwd second.
    SavedIdentity() : groups_(static_cast<size_t>(getgroups(0, nullptr))), user_(uPwd)
    {
        // The second call fills the vector, and its result trims the vector to the entries that
        // were really written, because the destructor hands size and data to setgroups as they
        // are.
        groups_.resize(static_cast<size_t>(getgroups(static_cast<int>(groups_.size()), groups_.data())));
    }
    ~SavedIdentity()
    {
        // The first call gives the start-up ids back to the thread that runs the destructor, while
        // setgroups of the C library acts on the whole process. If the first call fails, the
        // groups are not tried.
        if (!FsrThreadBecomeStartupUser() || setgroups(groups_.size(), groups_.data()) != 0)
            std::abort();  // a test process left with other ids would spoil every later test
        // The saved record goes back to uPwd, but the name and the flag are set to empty and zero,
        // whatever they held when the object was made.
        uPwd = user_;
        uName.clear();
        g_impersonated = 0;
    }

private:
    std::vector<gid_t> groups_;
    struct passwd user_;
};

// Every thread of the process has the start-up ids again: real, effective, saved and file system.
void ExpectEveryThreadAtStartupIds()
{
    // Linux keeps user and group ids for each thread, so asking the calling thread alone would
    // miss another one that still runs with the user's ids.
    for (const fsrtest::ThreadIds& t : fsrtest::ReadAllThreadIds()) {
        SCOPED_TRACE("thread " + t.thread);
        for (long id : t.uids)
            EXPECT_EQ(id, static_cast<long>(uid_orig));
        for (long id : t.gids)
            EXPECT_EQ(id, static_cast<long>(gid_orig));
    }
}

// The item header buffer of a regular file `name` owned by `uid` with `mode` and `size` bytes.
fsrtest::Buffer FileHeader(const char* name, uint32_t mode, uid_t uid, uint64_t size)
{
    RZFileHeader h;
    // Fields not set below go into the payload as zero, not as whatever was on the stack.
    std::memset(static_cast<void*>(&h), 0, sizeof h);
    h.h_version = 2;
    // The octal 0100000 is the type bits of a regular file: a mode of 0644 becomes 0100644.
    h.h_mode = 0100000 | mode;
    h.h_uid = uid;
    h.h_size = size;
    h.h_nlink = 1;
    h.h_platform = RZ_PLATFORM_UNIX;
    // A name longer than the field is cut and still terminated. The length is therefore measured
    // on the copy and counts the terminator: "/src/open" has 9 characters and gives 10.
    std::snprintf(h.h_filename, sizeof h.h_filename, "%s", name);
    h.h_namelen = static_cast<uint32_t>(std::strlen(h.h_filename) + 1);
    std::vector<unsigned char> payload = EncodeFileHeaderPayload(h);
    return BuildPipelineBuffer(PL_FS_HDR, payload.data(), payload.size(), FSR_BUF_FLAG_ITEM_START);
}

// A whole file item: header, data, optional header when `acl` is not empty, end of item.
void AddFile(fsrtest::MoverScript& script, const char* name, uint32_t mode, uid_t uid, const std::string& data,
             const std::vector<FsrAclEntry>& acl = {})
{
    // The size in the header comes from the same string that is sent as data, so the two cannot
    // disagree.
    script.buffers.push_back(FileHeader(name, mode, uid, data.size()));
    // Without ACL entries the optional header is left out entirely, so the job sees an item with
    // no ACL part rather than one with an empty list. When sent, it stands between the header and
    // the data.
    if (!acl.empty()) {
        FsrOptHeader opt;
        opt.accessAcl = acl;
        std::vector<unsigned char> payload = EncodeOptHeaderPayload(opt);
        script.buffers.push_back(BuildPipelineBuffer(PL_FS_OPT_HDR, payload.data(), payload.size()));
    }
    script.buffers.push_back(BuildPipelineBuffer(PL_DATA, data.data(), data.size()));
    script.buffers.push_back(BuildPipelineBuffer(PL_FS_EOF, nullptr, 0));
}

// Fixture for the tests that switch to a real account. What it sets up depends on the step before,
// so it is taken down in the opposite order: identity, account, folder.
class RestoreAsUser : public fsrtest::DataMoverJobTest {
protected:
    void SetUp() override
    {
        // The skip returns from SetUp before the base class is set up and leaves account_ null.
        // TearDown takes that null as the sign that there is nothing to undo.
        if (geteuid() != 0)
            GTEST_SKIP() << "making a user and switching to it needs root";
        DataMoverJobTest::SetUp();
        // The account tools write into dir_, so the base class must have been set up first.
        account_ = std::make_unique<fsrtest::TestAccount>(dir_, kPassword);
        ASSERT_TRUE(account_->made()) << "useradd or groupadd failed: see " << dir_ << "/account-tools.txt";
        // Taken before a test body can change uPwd or the groups. If the account could not be
        // made, the assertion above has already returned and saved_ stays null.
        saved_ = std::make_unique<SavedIdentity>();
        // The user may pass through the test's folder, and nothing more.
        ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
    }
    void TearDown() override
    {
        if (!account_)
            return;
        // The ids and groups go back first, so that the account and the folder are removed by the
        // start-up user.
        saved_.reset();
        account_.reset();  // before the test's folder, where the tools write their output, goes
        DataMoverJobTest::TearDown();
    }
    // The job's task options asking for the restore as the test user with `password`, in a file
    // of mode `mode`; the base directory of the agent is `base`.
    void ChooseUser(const std::string& password, mode_t mode = 0600, const std::string& base = "",
                    const std::string& settings = "")
    {
        const std::string task = dir_ + "/task.ini";
        // The stream is a temporary: it is closed and its text written at the end of this
        // statement, before the mode is set and the settings name the file.
        std::ofstream(task) << "[rst]\nxml=<JobOption><f2></f2></JobOption>\n0x3dc4af91=1\n0x4322b07d="
                            << account_->name() << "\n0x646e91de=" << password << "\n[7]\n63=0\n";
        // Set explicitly because the umask decides the mode of a new file and a rewritten file
        // keeps its old one. A case with 0600 that follows one with 0644 would otherwise still
        // find 0644.
        ASSERT_EQ(::chmod(task.c_str(), mode), 0);
        // Both extra parts are optional: the base section appears when a directory is given, and
        // the platform settings when a data mover has been made. A test without a job can thus
        // call this alone.
        WriteSettings(settings + (base.empty() ? "" : "\n[Base]\ndBASEHOME=" + base + "\n"),
                      "TaskOptionsFile=" + task + "\n" + (mover_ ? mover_->platformSettings(20) : ""));
    }
    // Makes the job's controller the way the pipeline tests do, with items restored under
    // dir_/restored.
    void StartJob(fsrtest::MoverScript script, const std::string& password, const std::string& settings = "",
                  uint64_t options = RESTORE_OPT_OUT_OF_PLACE)
    {
        // Made before ChooseUser, which adds the mover's platform settings to the job only if
        // mover_ is set.
        mover_ = std::make_unique<fsrtest::TestDataMover>(dir_, std::move(script));
        ChooseUser(password, 0600, "", settings);
        // A fatal assertion inside a helper returns from that helper alone. The wrapper makes this
        // function stop too, before it uses a controller that was not made.
        ASSERT_NO_FATAL_FAILURE(fsrtest::StartController(link_, ctl_));
        std::string dest = dir_ + "/restored";
        // With the default out-of-place option the item "/src/open" is found as "/open" below this
        // destination, and the tests build their paths on that.
        ctl_->factory = new FsRestoreUnixObjectsFactory(nullptr, nullptr, 0, dest.data(), options, ctl_.get());
    }

    // Joins the captured log lines into one text, which the assertions add to their failure
    // message to show what the job reported.
    std::string LogText() const
    {
        std::string all;
        for (const std::string& line : log_->lines())
            all += line + "\n";
        return all;
    }

    static constexpr const char* kPassword = "Fsr-test-Passw0rd";
    std::unique_ptr<fsrtest::TestAccount> account_;
    // Declared after account_, so plain destruction of the fixture would also end it first, in the
    // same order as TearDown.
    std::unique_ptr<SavedIdentity> saved_;
};

TEST_F(RestoreAsUser, ThePasswordIsCheckedAgainstTheAccountBeforeAnythingIsOpened)
{
    struct Case {
        const char* what;
        const char* password;
        mode_t taskFileMode;
        // What VerifyUserPassword returns: 1 when the user is accepted and -1 when refused. The
        // third case is refused for the mode of the file although its password is right.
        int result;
    } const cases[] = {
        {"the right password", kPassword, 0600, 1},
        {"a wrong password", "not-the-password", 0600, -1},
        {"the right password in a file others may read", kPassword, 0644, -1},
        {"an empty password", "", 0600, -1},
    };
    const std::string base = dir_ + "/base";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(base + "/sshf");
        // Set back for each case, because the accepted first case leaves the directory at 0711 and
        // the later cases check that it is still 0700.
        ASSERT_EQ(::chmod(base.c_str(), 0700), 0);
        ChooseUser(c.password, c.taskFileMode, base);
        log_->clear();
        // A new controller for each case keeps the flag set by the accepted case out of the checks
        // of the refused ones.
        FclRestore ctl;
        std::string user;
        EXPECT_EQ(ctl.VerifyUserPassword(user), c.result);
        // The name is handed back for a refused user as well, so a caller has to go by the result
        // and not by whether the name is filled.
        EXPECT_EQ(user, account_->name());
        struct stat st {};
        ASSERT_EQ(::stat(base.c_str(), &st), 0);
        // Acceptance adds the search bit for group and others, 0700 | 0011 = 0711, so the user can
        // pass through the base directory but not list it.
        EXPECT_EQ(st.st_mode & 0777, c.result == 1 ? 0711u : 0700u) << "widened only for the right password";
        EXPECT_EQ(g_impersonated, c.result == 1 ? 1 : 0);
        EXPECT_EQ(ctl.impersonated, c.result == 1 ? 1 : 0);
        if (c.result == 1) {
            EXPECT_EQ(uPwd.pw_uid, account_->uid());
            EXPECT_EQ(uPwd.pw_gid, account_->gid());
            // The user's groups for the process; the ids of no thread changed yet.
            EXPECT_EQ(getgroups(0, nullptr), 1);
            ExpectEveryThreadAtStartupIds();
        }
        EXPECT_FALSE(log_->has(kPassword)) << "the password is never logged";
        // This flag belongs to the process, not to the controller, so a new controller does not
        // clear it and the next case would start with 1.
        g_impersonated = 0;
    }
}

// The two threads take turns through `step`: 1 means switched, 2 lets the pipeline thread go on, 3
// means switched back. A negative value tells which of the two switches failed.
TEST_F(RestoreAsUser, OnlyTheSwitchingThreadTakesTheUsersIds)
{
    // The switch takes no arguments and finds its ids in uPwd, so the test fills them in directly,
    // without a password check. The fixture puts uPwd back.
    uPwd.pw_uid = account_->uid();
    uPwd.pw_gid = account_->gid();
    std::atomic<int> step{0};
    std::atomic<pid_t> tid{0};
    std::thread pipeline([&] {
        // Stored before `step` changes, so the main thread, which waits for `step`, cannot read an
        // id that is still zero.
        tid = gettid();
        const bool became = FsrThreadBecomeRestoreUser();
        step = became ? 1 : -1;
        // Holds the thread in its switched state while the main thread reads the ids of all
        // threads. The time limit lets it end even if the release does not come.
        fsrtest::WaitFor([&] { return step.load() == 2; }, 20000);
        step = FsrThreadBecomeStartupUser() ? 3 : -3;
    });
    ASSERT_TRUE(fsrtest::WaitFor([&] { return step.load() != 0; }, 20000));
    ASSERT_EQ(step.load(), 1);
    for (const fsrtest::ThreadIds& t : fsrtest::ReadAllThreadIds()) {
        SCOPED_TRACE("thread " + t.thread);
        const bool switched = t.thread == std::to_string(tid.load());
        // Index 3 is the file system id and index 1 the effective id. Linux checks file access
        // against the former, so changing it alone is enough to create files as the user.
        EXPECT_EQ(t.uids[3], static_cast<long>(switched ? account_->uid() : uid_orig));
        EXPECT_EQ(t.gids[3], static_cast<long>(switched ? account_->gid() : gid_orig));
        EXPECT_EQ(t.uids[1], static_cast<long>(uid_orig)) << "the effective ids stay";
    }
    // Sent after the loop, since a release during it could let the thread switch back before its
    // ids were compared.
    step = 2;
    pipeline.join();
    EXPECT_EQ(step.load(), 3);
    ExpectEveryThreadAtStartupIds();
}

// A job restored as the test user: its items are the user's, an item the user could not read is
// not restored, the agent's own files stay the start-up user's, and every thread has its start-up
// ids again after the job.
TEST_F(RestoreAsUser, ItemsAreCreatedByTheUserAndEveryThreadEndsWithTheStartupIds)
{
    const std::string dest = dir_ + "/restored";
    fs::create_directories(dest);
    // The folder was made by root, and the job creates its items with the user's ids, so the user
    // must own the folder to write there.
    ASSERT_EQ(::chown(dest.c_str(), account_->uid(), account_->gid()), 0);
    const std::string shared(3000, 's');
    fsrtest::MoverScript script;
    // Both items name uid 0 as their owner, so a restored file that belongs to the test user can
    // have that owner only from the restore as this user, not from its header.
    AddFile(script, "/src/open", 0644, 0, shared);
    AddFile(script, "/src/private", 0600, 0, "12345");  // root's and readable by nobody else
    script.buffers.push_back(BuildPipelineBuffer(PL_FS_CLOSE_AFILE, nullptr, 0));
    ASSERT_NO_FATAL_FAILURE(StartJob(std::move(script), kPassword));
    // Checked before the job runs: without the switch root would create the items, and the checks
    // below would fail for a less obvious reason.
    ASSERT_EQ(ctl_->impersonated, 1);
    ASSERT_NO_FATAL_FAILURE(RunJobToItsEnd());

    struct stat st {};
    ASSERT_EQ(::lstat((dest + "/open").c_str(), &st), 0) << LogText();
    EXPECT_EQ(st.st_uid, account_->uid());
    EXPECT_EQ(st.st_gid, account_->gid());
    EXPECT_EQ(st.st_size, static_cast<off_t>(shared.size()));
    // The mode in the header decides: 0600 of root has no read bit for others, while 0644 of the
    // first item has one.
    EXPECT_FALSE(fs::exists(dest + "/private")) << "the user may not read it";
    EXPECT_TRUE(log_->has("user has no read permission"));
    ExpectEveryThreadAtStartupIds();
}

// With ACL passthrough the user gets an item whose ACLs name other users only when it is the
// item's owner; an item without ACLs is restored as any other.
TEST_F(RestoreAsUser, AclPassthroughRestoresItemsWithForeignAclsOnlyForTheirOwner)
{
    const std::string dest = dir_ + "/restored";
    fs::create_directories(dest);
    ASSERT_EQ(::chown(dest.c_str(), account_->uid(), account_->gid()), 0);
    // The entry for user 1234 is the one that names another user. Others keep read permission, so
    // the item is not held back by the read test, and the ACL rule is what decides.
    const std::vector<FsrAclEntry> extended = {{FSR_ACL_TAG_USER_OBJ, 6},
                                               {FSR_ACL_TAG_USER, 4, 1234},
                                               {FSR_ACL_TAG_GROUP_OBJ, 4},
                                               {FSR_ACL_TAG_MASK, 4},
                                               {FSR_ACL_TAG_OTHER, 4}};
    fsrtest::MoverScript script;
    // The three items separate the two conditions: a foreign ACL with another owner, the same ACL
    // with the user as owner, and another owner without an ACL. Only the first is refused.
    AddFile(script, "/src/theirs", 0644, 0, "theirs", extended);
    AddFile(script, "/src/mine", 0644, account_->uid(), "mine", extended);
    AddFile(script, "/src/plain", 0644, 0, "plain");
    script.buffers.push_back(BuildPipelineBuffer(PL_FS_CLOSE_AFILE, nullptr, 0));
    ASSERT_NO_FATAL_FAILURE(StartJob(std::move(script), kPassword, "[FileSystemAgent]\nbDisableACLPassthrough=1\n",
                                     RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_RESTORE_ACLS));
    // Confirms that the setting reached the controller, so that the refusal below is tested with
    // the feature on.
    ASSERT_TRUE(ctl_->unixCompanion->IsDisableACLPassthroughFeatureConfigured());
    ASSERT_NO_FATAL_FAILURE(RunJobToItsEnd());

    EXPECT_FALSE(fs::exists(dest + "/theirs")) << "nothing is made for a refused item";
    EXPECT_TRUE(log_->has("ACL passthrough condition not met : Don't restore this file"));
    // The data of these items is their own name, so the length of the name is the expected size: 4
    // bytes for "mine" and 5 for "plain".
    for (const char* name : {"mine", "plain"}) {
        SCOPED_TRACE(name);
        struct stat st {};
        ASSERT_EQ(::lstat((dest + "/" + name).c_str(), &st), 0) << LogText();
        EXPECT_EQ(st.st_uid, account_->uid());
        EXPECT_EQ(st.st_size, static_cast<off_t>(std::strlen(name)));
    }
    ExpectEveryThreadAtStartupIds();
}

TEST_F(RestoreAsUser, TheAccessTestRefusesADestinationTheUserMayNotWrite)
{
    struct Case {
        const char* what;
        const char* path;  // below dir_
        bool usersOwn;
        mode_t mode;
        bool allowed;
    } const cases[] = {
        {"the user's own directory", "own", true, 0700, true},
        {"a directory of root the user may only read", "rootonly", false, 0755, false},
        {"a directory not there yet below the user's own", "own/new/deeper", true, 0700, true},
        {"a directory open to all behind one the user cannot pass", "closed/open", false, 0777, false},
    };
    // Made by root with 0700 before the loop creates "open" inside it. Reaching a path needs
    // search permission on each parent, so the 0777 of the inner directory does not help the user.
    fs::create_directories(dir_ + "/closed");
    ASSERT_EQ(::chmod((dir_ + "/closed").c_str(), 0700), 0);
    ChooseUser(kPassword);
    ASSERT_NO_FATAL_FAILURE(fsrtest::StartController(link_, ctl_));
    ASSERT_EQ(ctl_->impersonated, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir_ + "/" + c.path;
        // This path is left missing on purpose. Its nearest existing parent is "own", which the
        // first case made and gave to the user, so the order of the cases matters.
        if (std::string(c.path) != "own/new/deeper") {
            fs::create_directories(path);
            ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
            if (c.usersOwn) {
                ASSERT_EQ(::chown(path.c_str(), account_->uid(), account_->gid()), 0);
            }
        }
        // One controller serves all cases, so a refusal has to be wiped out before the next case,
        // or its failed state and reason would be read as the new result.
        ctl_->jobFailed = 0;
        ctl_->failureReason[0] = '\0';
        FSRSetParams msg;
        msg.destDir = path.data();
        msg.restoreOptions = RESTORE_OPT_OUT_OF_PLACE;
        // The access test runs as the user inside this call. The check after it makes sure that
        // the calling thread comes back to the start-up ids on the refused path as well as on the
        // accepted one.
        EXPECT_EQ(ctl_->OnMsgSetParams(&msg), c.allowed) << LogText();
        EXPECT_EQ(ctl_->jobFailed.load(), c.allowed ? 0 : 1);
        if (!c.allowed) {
            EXPECT_STREQ(ctl_->failureReason, "Restore: Insufficient privileges to restore to path.");
        }
        ExpectEveryThreadAtStartupIds();
    }
    EXPECT_TRUE(JournalHasCode(0x17000047));
}

}  // namespace

namespace {

// The owner comes from the task options as "id:name" and no password is given. With id 1001 the
// value is "1001:acct" and the user handed back is the text "1001".
TEST_F(RestoreAsUser, AnEnforcedJobOwnerIsTakenByItsUserId)
{
    const std::string task = dir_ + "/task.ini";
    std::ofstream(task) << "[rst]\n120010=" << account_->uid() << ":acct\n";
    WriteSettings("[GlobalParams]\nEnforceUnixUserPermissionsOnRestore=1\n", "TaskOptionsFile=" + task);
    FclRestore ctl;
    std::string user;
    // Success is 0 here, whereas VerifyUserPassword reports an accepted user with 1. The flags
    // below show that the user was taken.
    EXPECT_EQ(ctl.CheckImpersonateUser(user), 0);
    EXPECT_EQ(user, std::to_string(account_->uid()));
    EXPECT_EQ(g_impersonated, 1);
    EXPECT_EQ(ctl.impersonated, 1);
    EXPECT_EQ(uPwd.pw_uid, account_->uid());
    EXPECT_EQ(uPwd.pw_gid, account_->gid());
    ExpectEveryThreadAtStartupIds();
}

// These tests make no account and do not skip without root. The one step that needs root asks for
// it itself.
class RestoreUserHelpers : public fsrtest::ControllerTestBase {};

TEST_F(RestoreUserHelpers, TheNearestExistingDirectoryGivesTheOwnerOnceForEachDirectory)
{
    const std::string top = dir_ + "/srv";
    std::filesystem::create_directories(top);
    struct stat st {};
    ASSERT_EQ(::lstat(top.c_str(), &st), 0);
    FclRestore ctl;
    struct Case {
        const char* what;
        std::string dir;
        uint64_t uid, gid;
    } const cases[] = {
        {"the directory itself", top, st.st_uid, st.st_gid},
        {"two levels not there yet", top + "/new/sub", st.st_uid, st.st_gid},
        {"a relative name without an ancestor", "fsr-no-such-dir", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting at 77 shows that the function writes its answer: for the name without an
        // ancestor the expected 0 must be a result, not a value left untouched.
        uint64_t uid = 77, gid = 77;
        // For the second case the search goes up from "srv/new/sub" over "srv/new" to "srv", the
        // first directory that exists, and takes its owner.
        ctl.PickUIDGIDFromDestDir(c.dir, uid, gid);
        EXPECT_EQ(uid, c.uid);
        EXPECT_EQ(gid, c.gid);
    }
    // Looked up once: a later change of owner on disk does not change the answer for the job.
    uint64_t uid = 0, gid = 0;
    ctl.GetUIDGIDForDestDir(top, uid, gid);
    EXPECT_EQ(uid, st.st_uid);
    // Giving a file away needs root. Without it the second lookup is still compared, but the owner
    // on disk is the same, so it cannot tell a remembered answer from a new one.
    if (geteuid() == 0) {
        ASSERT_EQ(::chown(top.c_str(), 12345, 12345), 0);
    }
    uint64_t again = 0, againGid = 0;
    ctl.GetUIDGIDForDestDir(top, again, againGid);
    EXPECT_EQ(again, st.st_uid);
    EXPECT_EQ(againGid, st.st_gid);
    // Two lookups of one directory share one entry, and the earlier PickUIDGIDFromDestDir calls
    // for the other names left none.
    EXPECT_EQ(ctl.destDirOwners.size(), 1u);
}

TEST_F(RestoreUserHelpers, PermissionsForOthersAreAddedOnlyToTheEntryItself)
{
    namespace fs = std::filesystem;
    const std::string open = dir_ + "/open", closed = dir_ + "/closed", target = dir_ + "/target";
    for (const std::string& d : {open, closed, target})
        fs::create_directories(d);
    ::chmod(open.c_str(), 0755);
    ::chmod(closed.c_str(), 0700);
    ::chmod(target.c_str(), 0700);
    // The target has 0700, so a change that went through the link would turn it into 0711 and show
    // in the check after the loop.
    fs::create_symlink(target, dir_ + "/link");
    // Uses lstat, so a link would report its own mode. The structure starts at zero, which makes a
    // missing entry come out as mode 0.
    const auto mode = [](const std::string& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 07777;
    };
    struct Case {
        const char* what;
        std::string path;
        // Zero means that there is no mode to compare; the link and the missing entry are checked
        // after the loop instead.
        mode_t after;
    } const cases[] = {
        {"bits already there change nothing", open, 0755},
        {"bits added, none removed", closed, 0711},
        {"a link is not followed", dir_ + "/link", 0},
        {"a missing entry is left alone", dir_ + "/missing", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The bits are joined to the present ones: 0700 | 0111 = 0711, as the owner already had
        // the search bit, and 0755 | 0111 stays 0755.
        FclRestore::SetPermissionForOthers(c.path, 0111);
        if (c.after != 0) {
            EXPECT_EQ(mode(c.path), c.after);
        }
    }
    EXPECT_EQ(mode(target), 0700u);
    EXPECT_FALSE(fs::exists(dir_ + "/missing"));
}

}  // namespace

namespace {

TEST_F(RestoreUserHelpers, TheWalkCallbackGivesTheUserAccessToTheEntryNotToALinksTarget)
{
    namespace fs = std::filesystem;
    const std::string tree = dir_ + "/tree";
    fs::create_directories(tree + "/sub");
    std::ofstream(tree + "/file") << "x";
    std::ofstream(dir_ + "/secret") << "x";
    fs::create_symlink(dir_ + "/secret", tree + "/link");
    // This fixture does not save the identity, so the test keeps uPwd itself. The loop uses
    // EXPECT, which does not return early, so the restoring line is reached.
    const struct passwd saved = uPwd;
    // An ACL stores the bare number, so the id needs no account for this test.
    uPwd.pw_uid = 65534;
    // The first set of permissions goes to directories and the second to files, which is why "sub"
    // ends with rwx and "file" with r--.
    const FsrRestoreUserAccess access{ACL_READ | ACL_WRITE | ACL_EXECUTE, ACL_READ};
    // The arguments differ in the name alone, so the callback has to find out by itself whether
    // the entry is a directory, a file or a link.
    for (const char* name : {"file", "sub", "link"})
        EXPECT_FALSE(
            FclRestore::FolderWalkerCallBack(tree.c_str(), name, false, const_cast<FsrRestoreUserAccess*>(&access))
                .IsError());
    uPwd = saved;
    const auto entry = [](const std::string& p) { return fsrtest::NamedUserPerms(p, 65534); };
    EXPECT_EQ(entry(tree + "/file"), "r--");
    EXPECT_EQ(entry(tree + "/sub"), "rwx");
    EXPECT_EQ(entry(dir_ + "/secret"), "none") << "a link is neither followed nor changed";
}

}  // namespace
