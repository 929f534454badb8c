// Share auto-mount: share names, the mount program's command line and options file, what counts
// as mounted, and the mounts of a job's destination and source paths with their unmounts at the
// end of the job.
//
// The mount and unmount programs are tests/share_mount_double.sh. As root where mounting is
// permitted it mounts real tmpfs file systems; otherwise the mounts are kept in a mount table file
// that the manager reads instead of /proc/self/mounts.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controller_test_support.h"
#include "platform/error_codes.h"
#include "platform/events.h"
#include "platform/fileutil.h"
#include "platform/jobcontrol.h"
#include "platform/shares.h"
#include "restore/controller/archive_front.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/factory/option_bits.h"
#include "restore/unix/companion.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kJobId = 4242;
// ExpectOptionsKeptSecret searches for a fragment of the password in this string. Change both
// together, or that check would pass without looking for anything that could leak.
const char kSecretOptions[] = "username=alice,password=Hunter2-secret,vers=3.0";

// Real mounts need root and a kernel that lets this process mount.
bool RealMountsPermitted()
{
    // The static is initialised once per process, so the probe mount runs a single time however
    // many tests ask. Being root is not enough, for instance in a container without the mount
    // capability, so a real mount is tried.
    static const bool permitted = [] {
        if (geteuid() != 0)
            return false;
        const std::string probe = fsrtest::MakeTempDir("fsr-mount-probe");
        // tmpfs ignores its source argument but the mount table shows it, so a share name can be
        // given without any server. The same property makes the real mounts in these tests look
        // like shares.
        const bool ok = !probe.empty() && mount("//probe/share", probe.c_str(), "tmpfs", 0, "size=1m") == 0;
        if (ok)
            umount2(probe.c_str(), MNT_DETACH);
        rmdir(probe.c_str());
        return ok;
    }();
    return permitted;
}

// One call of the double: its arguments and what it found of the mount options.
struct Call {
    std::vector<std::string> args;
    std::string optionsFile;
    std::string optionsMode;
    std::string options;
};

// Joins three parties through files in the test's own directory. The settings point the manager at
// the double, environment variables tell the double how to behave and where to record its calls,
// and the tests read that record and the mount table to judge the manager from outside.
class ShareMountTest : public fsrtest::ControllerTestBase {
protected:
    void SetUp() override
    {
        ControllerTestBase::SetUp();
        real_ = RealMountsPermitted();
        if (!real_)
            std::cout << "[ INFO ] not root or mounting not permitted: mounts are kept in a mount table file\n";
        folder_ = dir_ + "/mnt";
        record_ = dir_ + "/calls";
        table_ = dir_ + "/mounts";
        // The empty table has to exist before the first mount, so that the manager and IsMounted
        // read a table without entries rather than a missing file.
        std::ofstream(table_) << "";
        // The double runs as a separate process, so its orders travel in the environment it
        // inherits. The final 1 overwrites values already set in the shell that started the tests.
        setenv("SHARE_DOUBLE_RECORD", record_.c_str(), 1);
        setenv("SHARE_DOUBLE_MODE", real_ ? "tmpfs" : "table", 1);
        setenv("SHARE_DOUBLE_TABLE", table_.c_str(), 1);
        unsetenv("SHARE_DOUBLE_REFUSE");
        // Configure reads real_, folder_ and table_, so it has to come after they are set.
        Configure(true);
        link_ = fsrtest::MakeLink(dir_ + "/fir.sock");
        ASSERT_TRUE(link_.peer && link_.controller);
    }
    void TearDown() override
    {
        // The controller goes first, while the link end it was given still exists and before the
        // sweep below removes the mounts it may still be using.
        ctl_.reset();
        // Nothing a failed test mounted outlives it.
        if (real_) {
            std::vector<WqMntTab::Entry> mounts;
            FXFolder::getLogicalVolumeList("/proc/self/mounts", mounts);
            // The mount table lists mounts in the order they were made. Going backwards takes a
            // mount lying inside another one off before the outer one.
            std::reverse(mounts.begin(), mounts.end());
            for (const WqMntTab::Entry& m : mounts) {
                // The added slash keeps the sweep to this test's directory: for dir_ "/tmp/t1" it
                // matches "/tmp/t1/mnt/srv/data" but not "/tmp/t10/mnt". Without it, another
                // test's mounts could be detached.
                if (m.mountDir.compare(0, dir_.size() + 1, dir_ + "/") == 0)
                    umount2(m.mountDir.c_str(), MNT_DETACH);
            }
        }
        for (const char* name :
             {"SHARE_DOUBLE_RECORD", "SHARE_DOUBLE_MODE", "SHARE_DOUBLE_TABLE", "SHARE_DOUBLE_REFUSE"})
            unsetenv(name);
        ControllerTestBase::TearDown();
    }

    // The server name "srv" in `text` made this process's own: tests that run at the same time
    // see each other's mounts, and a share mounted elsewhere counts as mounted.
    std::string P(std::string text) const
    {
        const std::string server = "srv" + std::to_string(getpid());
        // The search goes on behind the inserted name, because that name itself contains "srv" and
        // would otherwise be found again without end. With process id 77, "//srv/data" becomes
        // "//srv77/data".
        for (size_t at = text.find("srv"); at != std::string::npos; at = text.find("srv", at + server.size()))
            text.replace(at, 3, server);
        return text;
    }

    // `taskProperties`: the [rst] properties of the job's task.
    void Configure(bool withProgram, const std::string& taskProperties = "")
    {
        // One script serves as both programs. The tests tell the calls apart by their recorded
        // arguments: four for a mount, the location alone for an unmount.
        const std::string program = std::string(FSR_SOURCE_DIR) + "/tests/share_mount_double.sh";
        const std::string taskFile = dir_ + "/task.ini";
        // Opening the file truncates it, so a test that calls Configure again replaces the
        // properties written by SetUp instead of adding to them.
        std::ofstream(taskFile) << "[rst]\n" << taskProperties << "\n";
        std::string platform = "AutoMountFolder=" + folder_ + "\nTaskOptionsFile=" + taskFile + "\n";
        if (withProgram)
            platform += "AutoMountProgram=" + program + "\nAutoUnmountProgram=" + program + "\n";
        if (!real_)
            platform += "AutoMountTable=" + table_ + "\n";
        WriteSettings("", platform);
    }

    std::unique_ptr<FileShareAutoMountManager> NewManager(const std::string& options = "")
    {
        return std::make_unique<FileShareAutoMountManager>(1, 2, kJobId, folder_, options);
    }

    // Reads the whole record from the start on each call, so the result holds every call since the
    // test began, mounts and unmounts together. If the double has not run, there is no file and
    // the list is empty.
    std::vector<Call> Calls() const
    {
        std::vector<Call> calls;
        std::ifstream in(record_);
        std::string line;
        while (std::getline(in, line)) {
            // A "call" line opens a new entry and the lines after it fill that entry. The substr
            // offsets are the prefix lengths including the blank: 4 for "arg ", 13 for
            // "options-file " and "options-mode ", 8 for "options ". That blank also keeps
            // "options " from matching the two longer names.
            if (line == "call")
                calls.emplace_back();
            else if (calls.empty())
                continue;
            else if (line.rfind("arg ", 0) == 0)
                calls.back().args.push_back(line.substr(4));
            else if (line.rfind("options-file ", 0) == 0)
                calls.back().optionsFile = line.substr(13);
            else if (line.rfind("options-mode ", 0) == 0)
                calls.back().optionsMode = line.substr(13);
            else if (line.rfind("options ", 0) == 0)
                calls.back().options = line.substr(8);
        }
        return calls;
    }

    bool IsMounted(const std::string& location) const
    {
        // Looks at the mount table itself instead of asking the manager, so a manager that wrongly
        // believes in a mount is caught. The comparison is exact. /proc/self/mounts writes a space
        // as \040, so a location with blanks matches only when the list comes back decoded.
        std::vector<WqMntTab::Entry> mounts;
        FXFolder::getLogicalVolumeList(real_ ? "/proc/self/mounts" : table_.c_str(), mounts);
        return std::any_of(mounts.begin(), mounts.end(),
                           [&](const WqMntTab::Entry& m) { return m.mountDir == location; });
    }

    // A share mounted by someone else before the job.
    std::string MountBeforeTheJob(const std::string& share)
    {
        // The location lies outside folder_, so a test can tell whether the manager found this
        // mount or made its own.
        const std::string location = dir_ + "/premounted";
        fs::create_directories(location);
        // Mounts directly or adds a table line, without going through the double. Calls()
        // therefore stays empty unless the manager itself starts the program.
        if (real_)
            EXPECT_EQ(mount(share.c_str(), location.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
        else
            std::ofstream(table_, std::ios::app) << share << " " << location << " tmpfs rw 0 0\n";
        return location;
    }

    // A controller as start-up leaves it; `sources` paths are the job's source paths.
    FclRestore& NewController(const std::vector<std::string>& sources = {}, bool withOptions = true)
    {
        ctl_ = fsrtest::NewParamsController(3, kJobId, link_.controller.get());
        ctl_->jobClient = new WQRstJobClient();
        // Without options here, the job can get them only from its task's properties, which is
        // what one test relies on.
        if (withOptions)
            ctl_->unixCompanion->SetAutoMountOptions(kSecretOptions);
        // Kept for the two steps that follow: SetParams announces how many sources there are and
        // SendSources delivers them. A test calls the three in that order.
        sources_ = sources;
        return *ctl_;
    }

    // True when the job goes on. (The handler itself answers false here: the test job has no
    // XML options.)
    bool SetParams(const std::string& dest, uint64_t options)
    {
        FSRSetParams msg;
        std::string text = dest;
        // The message borrows the buffer of a local string, which is gone when this function
        // returns. Tests therefore look at the destination through ctl_->setParams and not through
        // the message.
        msg.destDir = text.data();
        msg.restoreOptions = options;
        msg.numSrcPaths = sources_.size();
        ctl_->OnMsgSetParams(&msg);
        return ctl_->jobFailed.load() == 0;
    }

    bool SendSources()
    {
        bool ok = true;
        for (size_t i = 0; i < sources_.size(); ++i) {
            FSRSrcPath msg;
            msg.index = i;
            msg.path = strdup(sources_[i].c_str());
            // The handler stands left of && so that it runs for each source even after one has
            // failed. With the operands swapped, the first failure would stop the remaining
            // messages, and the test that expects the third share to be mounted would fail.
            ok = ctl_->OnMsgSrcPath(&msg) && ok;
            std::free(msg.path);
        }
        return ok;
    }

    // No log line and no argument of the mount program shows the options.
    void ExpectOptionsKeptSecret()
    {
        for (const std::string& line : log_->lines())
            EXPECT_EQ(line.find("Hunter2"), std::string::npos) << line;
        // Arguments are checked as well as the log because other local users can normally read a
        // running process's command line.
        for (const Call& call : Calls()) {
            for (const std::string& arg : call.args)
                EXPECT_EQ(arg.find("Hunter2"), std::string::npos) << arg;
        }
    }

    bool real_ = false;
    std::string folder_, record_, table_;
    std::vector<std::string> sources_;
    // Declared before ctl_, so it is destroyed after it: the controller holds a plain pointer to
    // link_.controller.
    fsrtest::Link link_;
    std::unique_ptr<FclRestore> ctl_;
};

TEST_F(ShareMountTest, ShareNamesAndTheirScanFormat)
{
    struct Case {
        const char* path;
        bool share;
        const char* scan;
        bool windowsForm;
    };
    // A share needs both a server and a share name, so "//srv" and "//srv/" are refused, as are
    // dot components, a third leading slash and a newline. Backslashes become slashes and set
    // windowsForm, and a trailing slash is dropped. The scan text is compared only for accepted
    // names.
    const Case cases[] = {
        {"//srv/data/dir/file", true, "//srv/data/dir/file", false},
        {"\\\\srv\\data\\dir", true, "//srv/data/dir", true},
        {"//srv/data", true, "//srv/data", false},
        {"//srv/data/", true, "//srv/data", false},
        {"//srv", false, "", false},
        {"//srv/", false, "", false},
        {"///srv/data", false, "", false},
        {"//srv/../etc", false, "", false},
        {"//./data", false, "", false},
        {"//srv/da\nta", false, "", false},
        {"/local/dir", false, "", false},
        {"C:\\Users", false, "", false},
        {"", false, "", false},
    };
    for (const Case& c : cases) {
        std::string scan, share;
        bool windowsForm = false;
        const CYvError error = FileShareAutoMount::convertMountToScanFormat(c.path, scan, share, windowsForm);
        EXPECT_EQ(!error.IsError(), c.share) << c.path;
        if (c.share) {
            EXPECT_EQ(scan, c.scan) << c.path;
            EXPECT_EQ(windowsForm, c.windowsForm) << c.path;
        }
    }
}

TEST_F(ShareMountTest, MountProgramGetsAnArgumentVectorAndTheOptionsInAPrivateFile)
{
    // Shell syntax in a share name is only text: nothing runs it.
    const std::string share = P("//srv/a b;touch ran;$(touch ran)");
    // Guards the later check: a file of this name left in the working directory would make it look
    // as if the shell syntax had been run.
    ASSERT_FALSE(fs::exists("ran"));
    auto manager = NewManager(kSecretOptions);
    ASSERT_FALSE(manager->mountPath(0, share + "/dir").IsError());
    // The location is the mount folder followed by server and share, with blanks and shell
    // characters kept as they are. The "/dir" of the requested path is not part of it, since the
    // share is what gets mounted.
    const std::string location = folder_ + P("/srv/a b;touch ran;$(touch ran)");
    EXPECT_TRUE(IsMounted(location));
    EXPECT_FALSE(fs::exists("ran"));

    const std::vector<Call> calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-t", "cifs", share, location}));
    // The mode and the content were recorded by the double while it ran, because the file is
    // already deleted by the time the manager returns.
    EXPECT_EQ(calls[0].optionsMode, "600");
    EXPECT_EQ(calls[0].options, kSecretOptions);
    EXPECT_FALSE(fs::exists(calls[0].optionsFile)) << "the options file outlived the mount program";
    ExpectOptionsKeptSecret();

    // A second path on the same share needs no second mount; the unmount runs once.
    EXPECT_FALSE(manager->mountPath(0, share + "/other").IsError());
    EXPECT_EQ(Calls().size(), 1u);
    // Two paths were mounted on this share, so two are given back before the result is checked.
    // The total of two calls is one mount and one unmount.
    EXPECT_FALSE(manager->unmountPath(0, share + "/dir").IsError());
    EXPECT_FALSE(manager->unmountPath(0, share + "/other").IsError());
    EXPECT_FALSE(IsMounted(location));
    EXPECT_FALSE(fs::exists(folder_ + P("/srv"))) << "the directories of the mount outlived it";
    ASSERT_EQ(Calls().size(), 2u);
    EXPECT_EQ(Calls()[1].args, (std::vector<std::string>{location}));
}

TEST_F(ShareMountTest, TranslationStaysInsideAMountedShare)
{
    auto manager = NewManager();
    std::string out;
    EXPECT_TRUE(manager->translatePath(out, P("//srv/data/a")).IsError()) << "not mounted yet";
    ASSERT_FALSE(manager->mountPath(0, P("//srv/data")).IsError());
    const std::string location = folder_ + P("/srv/data");
    struct Case {
        std::string in;
        const char* out;  // null: no translation
    };
    // The expected text is what follows the share's location, so "" means the share's root. Plain
    // substitution would turn "//srv/data/a/../../../etc" into a path that resolves to "etc"
    // directly under the mount folder, outside the share; hence null.
    const Case cases[] = {
        {P("//srv/data/a/b"), "/a/b"}, {P("\\\\srv\\data\\a"), "/a"},
        {P("//srv/data"), ""},         {P("//srv/data/a/../../../etc"), nullptr},
        {P("//srv/data/.."), nullptr}, {P("//srv/other/a"), nullptr},
        {P("/srv/data/a"), nullptr},
    };
    for (const Case& c : cases) {
        out.clear();
        const CYvError error = manager->translatePath(out, c.in);
        EXPECT_EQ(error.IsError(), c.out == nullptr) << c.in;
        if (c.out) {
            EXPECT_EQ(out, location + c.out) << c.in;
        }
    }
    EXPECT_FALSE(manager->unTranslatePath(out, location + "/x/y").IsError());
    EXPECT_EQ(out, P("//srv/data/x/y"));
    // Without the slash this names a sibling, "datax/y", which shares only the leading text with
    // the mount. The reverse translation has to match whole path components.
    EXPECT_TRUE(manager->unTranslatePath(out, location + "x/y").IsError());
    EXPECT_FALSE(manager->unmountPath(0, P("//srv/data")).IsError());
    EXPECT_TRUE(manager->translatePath(out, P("//srv/data/a")).IsError()) << "unmounted";
}

TEST_F(ShareMountTest, AShareMountedBeforeTheJobIsUsedAndLeftMounted)
{
    const std::string location = MountBeforeTheJob(P("//srv/pre"));
    auto manager = NewManager(kSecretOptions);
    ASSERT_FALSE(manager->mountPath(0, P("//srv/pre/dir")).IsError());
    std::string share, where, out;
    ASSERT_FALSE(manager->getMountedShareFromPath(share, where, P("//srv/pre/dir")).IsError());
    EXPECT_EQ(where, location);
    EXPECT_FALSE(manager->translatePath(out, P("//srv/pre/dir/f")).IsError());
    EXPECT_EQ(out, location + "/dir/f");
    // Giving the path back succeeds although nothing is unmounted: the manager has to remember
    // that this mount was not its own.
    EXPECT_FALSE(manager->unmountPath(0, P("//srv/pre/dir")).IsError());
    EXPECT_TRUE(IsMounted(location));
    EXPECT_TRUE(Calls().empty()) << "the mount program ran for a mounted share";
    EXPECT_TRUE(log_->has("was mounted before the job"));
}

TEST_F(ShareMountTest, AMountThatLeavesNothingMountedFails)
{
    struct Case {
        const char* what;
        const char* mode;
        std::string refuse;
        const char* text;
    };
    // The first row makes the double report success without mounting, so the exit status alone
    // must not be believed. The second, with a null mode, keeps the normal one and has the double
    // refuse this share.
    const Case cases[] = {
        {"success reported, nothing mounted", "pretend", "", "nothing is mounted"},
        {"the program fails", nullptr, P("//srv/data"), "ended with status 32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.mode)
            setenv("SHARE_DOUBLE_MODE", c.mode, 1);
        if (!c.refuse.empty())
            setenv("SHARE_DOUBLE_REFUSE", c.refuse.c_str(), 1);
        auto manager = NewManager();
        const CYvError error = manager->mountPath(0, P("//srv/data/x"));
        ASSERT_TRUE(error.IsError());
        EXPECT_NE(error.AsString(2).find(c.text), std::string::npos) << error.AsString(2);
        std::string share, location, out;
        // A failed mount must leave no trace in the manager; otherwise later paths would be
        // translated into an ordinary empty directory and files would land on the local disk.
        EXPECT_TRUE(manager->getMountedShareFromPath(share, location, P("//srv/data/x")).IsError());
        EXPECT_TRUE(manager->translatePath(out, P("//srv/data/x")).IsError());
        EXPECT_FALSE(IsMounted(folder_ + P("/srv/data")));
        // Puts the normal mode back for the next row, which would otherwise still run with
        // "pretend" and end in the wrong error text.
        setenv("SHARE_DOUBLE_MODE", real_ ? "tmpfs" : "table", 1);
        unsetenv("SHARE_DOUBLE_REFUSE");
    }
}

TEST_F(ShareMountTest, NoMountThroughAPlantedLinkOrAFolderOthersMayChange)
{
    const std::string elsewhere = dir_ + "/elsewhere";
    fs::create_directories(elsewhere);
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"the share's directory is a symbolic link",
         [&] {
             fs::create_directories(folder_ + P("/srv"));
             fs::create_directory_symlink(elsewhere, folder_ + P("/srv/data"));
         }},
        {"the mount folder is a symbolic link", [&] { fs::create_directory_symlink(elsewhere, folder_); }},
        {"others may write the server's directory",
         [&] {
             fs::create_directories(folder_ + P("/srv"));
             // create_directories is subject to the umask, so the open permissions have to be set
             // explicitly.
             chmod((folder_ + P("/srv")).c_str(), 0777);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous row planted. remove_all removes a symbolic link itself and does
        // not descend into its target, so `elsewhere` survives between rows.
        fs::remove_all(folder_);
        c.plant();
        auto manager = NewManager();
        EXPECT_TRUE(manager->mountPath(0, P("//srv/data")).IsError());
        // The refusal has to come before the program is started; noticing the link afterwards
        // would be too late.
        EXPECT_TRUE(Calls().empty());
        EXPECT_FALSE(IsMounted(folder_ + P("/srv/data")));
        EXPECT_FALSE(IsMounted(elsewhere));
        // Also catches directories created through the link on the way to a mount that was then
        // refused.
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
}

TEST_F(ShareMountTest, WithoutAMountProgramMountingIsNotAvailable)
{
    // Replaces the settings from SetUp before the manager is made, this time without the two
    // program entries.
    Configure(false);
    auto manager = NewManager();
    const CYvError error = manager->mountPath(0, P("//srv/data"));
    ASSERT_TRUE(error.IsError());
    EXPECT_NE(error.AsString(2).find("not available"), std::string::npos);
    EXPECT_TRUE(Calls().empty());
}

TEST_F(ShareMountTest, DestinationShareIsMountedForTheJobAndUnmountedAtItsEnd)
{
    NewController();
    ASSERT_TRUE(SetParams(P("//srv/dst/restore"), RESTORE_OPT_OUT_OF_PLACE));
    const std::string location = folder_ + P("/srv/dst");
    EXPECT_TRUE(ctl_->unixCompanion->ShouldAutoMountDestShare());
    // The job goes on with the local path: share "//srv/dst" is replaced by its location and
    // "/restore" stays behind it. The companion keeps the original text, which the unmount message
    // at the end of the job shows again.
    EXPECT_STREQ(ctl_->setParams->destDir, (location + "/restore").c_str());
    EXPECT_EQ(ctl_->unixCompanion->GetDestDirOrig(), P("//srv/dst/restore"));
    EXPECT_TRUE(IsMounted(location));
    EXPECT_TRUE(log_->has("Automounted destDir="));

    ctl_->finalize2();
    EXPECT_FALSE(IsMounted(location));
    EXPECT_TRUE(log_->has(P("Successfully Unmounted destDir [//srv/dst/restore]")));
    ExpectOptionsKeptSecret();
}

TEST_F(ShareMountTest, DestinationShareIsMountedWithTheJobsMountOptions)
{
    Configure(true, std::string("1086476187=") + kSecretOptions);
    // Passing false leaves the companion without options, so those the double records can only
    // have come from the task file written above.
    NewController({}, false);
    ASSERT_TRUE(SetParams(P("//srv/dst/restore"), RESTORE_OPT_OUT_OF_PLACE));
    const std::vector<Call> calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].options, kSecretOptions);
    EXPECT_EQ(calls[0].optionsMode, "600");
    ExpectOptionsKeptSecret();
}

TEST_F(ShareMountTest, DestinationThatCannotBeMountedFailsTheJob)
{
    setenv("SHARE_DOUBLE_REFUSE", P("//srv/dst").c_str(), 1);
    NewController();
    EXPECT_FALSE(SetParams(P("//srv/dst/restore"), RESTORE_OPT_OUT_OF_PLACE));
    EXPECT_EQ(ctl_->jobFailed.load(), 1);
    EXPECT_TRUE(log_->has("[Destination]"));
    EXPECT_TRUE(JournalHasCode(FCL_ERR_AUTOMOUNT));
    // After a failed mount the destination keeps its original share name and is not changed to a
    // local path with nothing mounted on it.
    EXPECT_STREQ(ctl_->setParams->destDir, P("//srv/dst/restore").c_str());
}

TEST_F(ShareMountTest, DestinationsThatAreNoShareOrAWindowsDriveAreNotMounted)
{
    struct Case {
        const char* dest;
        uint64_t options;
    };
    // The second row has a drive letter followed by what would be a share by itself, so the start
    // of the text decides. The third is a proper share but lacks the out-of-place option, and
    // without that the destination is not mounted.
    const Case cases[] = {
        {"C:", RESTORE_OPT_OUT_OF_PLACE},
        {"C:\\\\srv\\dst", RESTORE_OPT_OUT_OF_PLACE},
        {"//srv/dst/restore", 0},
    };
    for (const Case& c : cases) {
        FSRSetParams params;
        std::string text = c.dest;
        params.destDir = text.data();
        params.restoreOptions = c.options;
        // Needs no controller, because only the choice is made here and nothing gets mounted.
        FclRestoreUNIX companion(nullptr);
        companion.SetAutoMountDestShare(&params);
        EXPECT_FALSE(companion.ShouldAutoMountDestShare()) << c.dest;
    }
}

TEST_F(ShareMountTest, SourceSharesAreMountedAndOnlyThoseOfTheJobUnmounted)
{
    const std::string before = MountBeforeTheJob(P("//srv/pre"));
    // One source in slash form, one in Windows form and one on a share that is already mounted.
    // That is why three sources lead to only two calls of the mount program.
    NewController({P("//srv/one/a"), P("\\\\srv\\two\\b"), P("//srv/pre/c")});
    // Set before the source paths are sent, since it decides whether they are mounted at all.
    ctl_->unixCompanion->m_bAutoMountShare = true;
    ASSERT_TRUE(SetParams("/", 0));
    ASSERT_TRUE(SendSources());
    EXPECT_TRUE(IsMounted(folder_ + P("/srv/one")));
    EXPECT_TRUE(IsMounted(folder_ + P("/srv/two")));
    EXPECT_EQ(Calls().size(), 2u);

    ctl_->finalize2();
    EXPECT_FALSE(IsMounted(folder_ + P("/srv/one")));
    EXPECT_FALSE(IsMounted(folder_ + P("/srv/two")));
    EXPECT_TRUE(IsMounted(before));
    EXPECT_FALSE(log_->has("Failed to unmount some Source Shares"));
    ExpectOptionsKeptSecret();
}

TEST_F(ShareMountTest, ASourceShareThatDoesNotMountFailsTheJobAndTheOthersAreUnmounted)
{
    setenv("SHARE_DOUBLE_REFUSE", P("//srv/two").c_str(), 1);
    NewController({P("//srv/one/a"), P("//srv/two/b"), P("//srv/three/c")});
    ctl_->unixCompanion->m_bAutoMountShare = true;
    ASSERT_TRUE(SetParams("/", 0));
    EXPECT_FALSE(SendSources());
    EXPECT_EQ(ctl_->jobFailed.load(), 1);
    EXPECT_TRUE(log_->has("AutoMount Manager failed to mount all source paths"));
    EXPECT_TRUE(log_->has(P("Error in mounting the srcPath [//srv/two/b]")));
    EXPECT_TRUE(JournalHasCode(FCL_ERR_AUTOMOUNT));
    // A source that fails leaves two codes in the journal: the general automount code, which a
    // failed destination also gives, and the one for sources.
    EXPECT_TRUE(JournalHasCode(FCL_ERR_AUTOMOUNT_SOURCE));
    EXPECT_TRUE(IsMounted(folder_ + P("/srv/three"))) << "every path is tried";

    ctl_->finalize2();
    EXPECT_FALSE(IsMounted(folder_ + P("/srv/one")));
    EXPECT_FALSE(IsMounted(folder_ + P("/srv/three")));
    EXPECT_FALSE(log_->has("Failed to unmount some Source Shares")) << "nothing to unmount for the share that failed";
}

TEST_F(ShareMountTest, WithBothFlagsOnlyTheSourceSharesAreMounted)
{
    NewController({P("//srv/one/a")});
    ctl_->unixCompanion->m_bAutoMountShare = true;
    // The destination qualifies for mounting as well, yet its path is left untouched and no
    // program runs until the sources arrive. The two calls counted at the end are the mount and
    // the unmount of "//srv/one".
    ASSERT_TRUE(SetParams(P("//srv/dst/restore"), RESTORE_OPT_OUT_OF_PLACE));
    EXPECT_TRUE(ctl_->unixCompanion->ShouldAutoMountDestShare());
    EXPECT_STREQ(ctl_->setParams->destDir, P("//srv/dst/restore").c_str());
    EXPECT_TRUE(Calls().empty());
    ASSERT_TRUE(SendSources());
    EXPECT_TRUE(IsMounted(folder_ + P("/srv/one")));
    EXPECT_FALSE(IsMounted(folder_ + P("/srv/dst")));
    ctl_->finalize2();
    EXPECT_FALSE(IsMounted(folder_ + P("/srv/one")));
    EXPECT_EQ(Calls().size(), 2u);
}

// A manager whose mount calls fail for the paths it is told, while the shares of `mounted`
// paths show as mounted.
class ScriptedManager : public FileShareAutoMountManager {
public:
    ScriptedManager() : FileShareAutoMountManager(1, 2, kJobId, "/nonexistent") {}
    // The lists are independent, so a test can script contradictions such as a mount that fails
    // while the share still shows as mounted. Both overrides compare whole paths, so entries must
    // be spelled exactly like the source paths.
    std::vector<std::string> failing, mounted;
    CYvError mountPath(int, const std::string& path) override
    {
        if (std::find(failing.begin(), failing.end(), path) != failing.end())
            return FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32FunctionFailed, "refused");
        return CYvError::Success();
    }
    CYvError getMountedShareFromPath(std::string& share, std::string& location, const std::string& path) override
    {
        if (std::find(mounted.begin(), mounted.end(), path) == mounted.end())
            return FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32FunctionFailed, "not mounted");
        share = path;
        location = "/mounted" + path;
        return CYvError::Success();
    }
};

TEST_F(ShareMountTest, EverySourcePathMustEndUpOnAMountedShare)
{
    struct Case {
        const char* what;
        std::vector<std::string> failing, mounted;
        bool ok;
    };
    const std::vector<std::string> all = {"//s/1", "//s/2", "//s/3"};
    // What counts is whether each share shows as mounted, not what mountPath answered. Row two
    // passes in spite of a failed call, and row four fails although no call did, because "//s/2"
    // is not mounted.
    const Case cases[] = {
        {"all mounted", {}, all, true},
        {"a failed mount of a share that is mounted all the same", {"//s/2"}, all, true},
        {"only the second mounted", {"//s/1", "//s/3"}, {"//s/2"}, false},
        {"mount reported done, share not mounted", {}, {"//s/1", "//s/3"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NewController();
        FclRestoreUNIX& companion = *ctl_->unixCompanion;
        companion.m_bAutoMountShare = true;
        auto manager = std::make_shared<ScriptedManager>();
        manager->failing = c.failing;
        manager->mounted = c.mounted;
        // Puts the scripted manager in place before MountShares, so the double is not involved and
        // the answers come from the two lists.
        companion.SetAutoMountManager(manager);
        std::vector<FSRSrcPath> paths(all.size());
        for (size_t i = 0; i < all.size(); ++i)
            paths[i].path = const_cast<char*>(all[i].c_str());
        const CYvError error = companion.MountShares(paths.data(), paths.size(), nullptr, ctl_->jobClient);
        EXPECT_EQ(!error.IsError(), c.ok);
        if (!c.ok) {
            EXPECT_NE(error.AsString(2).find("AutoMount Manager failed to mount all source paths"), std::string::npos);
        }
        // The source code is journaled for a failed mount call even when the job may go on, as in
        // row two. In row four no call fails, so it is absent although MountShares returns an
        // error.
        EXPECT_EQ(JournalHasCode(FCL_ERR_AUTOMOUNT_SOURCE), !c.failing.empty());
        // The paths point into the strings of `all`, so they are cleared before the array is
        // destroyed and no element is left holding memory it does not own.
        for (FSRSrcPath& p : paths)
            p.path = nullptr;
        // Removes the journal so that a code written for this row is not found again when the next
        // one is checked.
        fs::remove(dir_ + "/job-events.jsonl");
    }
}

TEST_F(ShareMountTest, KeepMountedLeavesTheSharesMounted)
{
    NewController({P("//srv/one/a")});
    ctl_->unixCompanion->m_bAutoMountShare = true;
    // Set in addition to the mount flag: the share is mounted as usual, but finalize2 leaves it
    // alone, so the single recorded call is the mount. Where mounts are real, TearDown detaches it
    // afterwards.
    ctl_->unixCompanion->m_bDoNotUnmountShares = true;
    ASSERT_TRUE(SetParams("/", 0));
    ASSERT_TRUE(SendSources());
    ctl_->finalize2();
    EXPECT_TRUE(IsMounted(folder_ + P("/srv/one")));
    EXPECT_EQ(Calls().size(), 1u);
}

}  // namespace
