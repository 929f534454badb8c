// Synchronising restores: the path map from the job's options or a map file, the owners of its
// destinations, source monikers, the last sync backup time, and the sync subclient's scan lock
// from start-up to every end of the job.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller_test_support.h"
#include "platform/error_codes.h"
#include "platform/settings.h"
#include "platform/sync_misc.h"
#include "platform/taskoptions.h"
#include "platform/threads.h"
#include "restore/controller/fclrestore.h"
#include "restore/unix/companion.h"
#include "restore/unix/sync_path_mapper.h"

namespace fs = std::filesystem;

namespace {

// One path-list entry in the markup the mapper decodes: f1 is the source, f2 the destination.
// Nothing is escaped, so a path holding '<' would change the markup itself.
std::string MapEntry(const std::string& src, const std::string& dest)
{
    return "<MapFilePath><f1>" + src + "</f1><f2>" + dest + "</f2></MapFilePath>";
}

// Task-option lines of a synchronising job with `entries` as its path list.
std::string SyncTask(const std::vector<std::string>& entries, const std::string& more = "")
{
    // This option line makes the job a synchronising one; without it InitSyncRestore returns 1.
    // Text in `more` has to end each of its lines with a newline, or the first entry's key would
    // join its last line.
    std::string text = "0x1686915f=1\n" + more;
    // The first entry has the bare key and later ones add their index: three entries give
    // 0x5e93ea78, 0x5e93ea78.1 and 0x5e93ea78.2.
    for (size_t i = 0; i < entries.size(); ++i)
        text += (i == 0 ? std::string("0x5e93ea78") : "0x5e93ea78." + std::to_string(i)) + "=" + entries[i] + "\n";
    return text;
}

// A folder service of fixed entries that knows every moniker.
class FixedFolders : public WellKnownFolderImpl {
public:
    explicit FixedFolders(std::vector<std::string> entries) : entries_(std::move(entries)) {}
    bool IsKnownMoniker(const std::string&) override { return true; }
    bool ListUserFolders() override { return true; }
    bool GenerateUserMonikerToActualMapping(std::vector<std::string>& out) override
    {
        out = entries_;
        return true;
    }

private:
    std::vector<std::string> entries_;
};

// Holds the named mutex on a thread of its own until Release().
class OtherHolder {
public:
    explicit OtherHolder(const std::string& name)
    {
        // Started in the constructor's body, not in the initialiser list: thread_ is declared
        // before the mutex, the condition variable and the flags that the lambda uses, and these
        // must exist first. The thread that locks the named mutex is also the one that unlocks it.
        thread_ = std::thread([this, name] {
            WqNamedMutex mutex(name);
            const bool locked = mutex.lock(2000) == 1;
            {
                std::lock_guard<std::mutex> hold(m_);
                locked_ = locked;
                ready_ = true;
            }
            cv_.notify_all();
            std::unique_lock<std::mutex> wait(m_);
            cv_.wait(wait, [this] { return release_; });
            // After a failed lock the mutex belongs to somebody else, so there is nothing here to
            // unlock.
            if (locked)
                mutex.unlock();
        });
        std::unique_lock<std::mutex> wait(m_);
        // The constructor returns only when the lock attempt is over, whichever way it went, so a
        // test asks Locked() before it relies on the hold.
        cv_.wait(wait, [this] { return ready_; });
    }
    ~OtherHolder() { Release(); }
    // Reads without m_: locked_ is written before ready_ under that mutex, the constructor has
    // waited for ready_, and nothing writes locked_ afterwards.
    bool Locked() const { return locked_; }
    void Release()
    {
        // Makes a second call harmless, as when the destructor follows an explicit Release(): a
        // joined thread is no longer joinable.
        if (!thread_.joinable())
            return;
        {
            // The block ends before the join because the thread must take m_ again to leave its
            // wait; joining with m_ held would deadlock.
            std::lock_guard<std::mutex> hold(m_);
            release_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    bool ready_ = false, locked_ = false, release_ = false;
};

class SyncRestoreTest : public fsrtest::ControllerTestBase {
protected:
    void SetUp() override
    {
        ControllerTestBase::SetUp();
        // Static, so it counts on over the tests of this process. With the process id it gives
        // every test its own client name and so its own scan mutex, also when several test
        // processes run at once.
        static std::atomic<int> round{0};
        client_ = "synctest-" + std::to_string(getpid()) + "-" + std::to_string(round++);
        // The settings name the task options file, so they are in place before the options are
        // reloaded.
        Configure("");
        Task("");
    }
    void TearDown() override
    {
        // A maker set by a test may capture the fixture; left in place, it could be called after
        // the fixture is gone.
        WellKnownFolderImpl::SetMakerForTests(nullptr);
        WqNamedMutex::remove(MutexName());
        ControllerTestBase::TearDown();
    }
    // The settings: this test's own client (so its scan mutex is its own), the task options file,
    // and `fsAgent` lines of section FileSystemAgent.
    void Configure(const std::string& fsAgent)
    {
        const std::string path = dir_ + "/settings.ini";
        // The whole file is replaced, so a setting from an earlier call, such as the map file, is
        // gone unless it is passed again. The stream is a temporary that closes at the end of the
        // statement, which puts the text on disk before the reload below.
        std::ofstream(path) << "[Platform]\nClientName=" << client_ << "\nJobResultsDir=" << dir_
                            << "\nTaskOptionsFile=" << dir_ << "/task.ini\n\n[FileSystemAgent]\n"
                            << fsAgent << "\n";
        setenv("FSR_SETTINGS", path.c_str(), 1);
        WQPlatformInfo::ReloadForTests();
    }
    void Task(const std::string& rst)
    {
        // Replaces all the options, and the temporary stream closes before the reload, as in
        // Configure().
        std::ofstream(dir_ + "/task.ini") << "[rst]\n" << rst;
        FsrTaskOptionsReloadForTests();
    }
    // File mode with `lines` as the map file.
    void MapFile(const std::string& lines, const std::string& moreSettings = "")
    {
        // Each line is source, '$', destination. Only the settings are rewritten here: the task
        // options stay as the last Task() left them.
        std::ofstream(dir_ + "/sync.map") << lines;
        Configure("sSyncRestoreMapFile=" + dir_ + "/sync.map\n" + moreSettings);
    }
    // Must be the name the companion builds from the client name. If the two differed, the checks
    // that the lock is free would pass without testing anything.
    std::string MutexName() const { return "fsr-sync-subclient-" + client_; }
    // Whether a thread other than the caller's finds the scan mutex taken.
    bool HeldElsewhere()
    {
        bool got = false;
        // The probe has a thread of its own so that the answer does not depend on how the mutex
        // treats a second lock by its holder, which is often the test's thread. A lock it gets is
        // released at once, leaving the mutex as it was found.
        std::thread probe([&] {
            WqNamedMutex mutex(MutexName());
            if (mutex.lock(100) == 1) {
                got = true;
                mutex.unlock();
            }
        });
        probe.join();
        return !got;
    }
    bool InProgressSettingSet()
    {
        std::string value;
        // Only the presence of the setting counts; its value is ignored.
        return WQPlatformInfo().getString("FileSystemAgent", "sSyncRestoreInProgress", value) != 0;
    }
    // Keeps the mapper's order, so comparisons with a PairList check the order of the pairs too.
    static std::vector<std::pair<std::string, std::string>> Pairs(const CSyncRestorePathMapper& m)
    {
        std::vector<std::pair<std::string, std::string>> out;
        for (const SrcDestMap& p : m.GetMappedPaths())
            out.emplace_back(p.src, p.dest);
        return out;
    }

    std::string client_;
};

using PairList = std::vector<std::pair<std::string, std::string>>;

TEST_F(SyncRestoreTest, JobsThatAreNotSynchronisingRestoresOrCannotSayWhich)
{
    struct Case {
        const char* name;
        std::string task;
        int result;
    };
    // InitSyncRestore gives 1 for a job that is no synchronising restore, 0 once a map is ready
    // and -1 on failure. An option that cannot be read is a failure, not a "no".
    const std::vector<Case> cases = {
        {"option absent", "", 1},
        {"option false", "0x1686915f=0\n", 1},
        {"option unreadable", "0x1686915f=perhaps\n", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Configure("");
        Task(c.task);
        CSyncRestorePathMapper mapper(7);
        EXPECT_EQ(mapper.InitSyncRestore(), c.result);
        EXPECT_FALSE(InProgressSettingSet());
        EXPECT_TRUE(mapper.GetMappedPaths().empty());
    }
}

TEST_F(SyncRestoreTest, PairsFromTheJobOptionsAreTrimmedAndMadeAbsolute)
{
    // Six entries give four pairs. "D:\Users\a" becomes "/D:/Users/a", "d:" becomes "/D:" with its
    // letter raised, "/data/x/" loses its last slash and "ab" gains a leading one. The stray quote
    // after "/r/a" is dropped, and so are the two entries with an empty side.
    Task(SyncTask({
        MapEntry("D:\\Users\\a", "/r/a\""),
        MapEntry("d:", "/r/d"),
        MapEntry("/data/x/", "/r/x"),
        MapEntry("ab", "/r/ab"),
        MapEntry("", "/r/no-source"),
        MapEntry("/no-destination", ""),
    }));
    CSyncRestorePathMapper mapper(7);
    ASSERT_EQ(mapper.InitSyncRestore(), 0);
    EXPECT_EQ(Pairs(mapper),
              (PairList{{"/D:/Users/a", "/r/a"}, {"/D:", "/r/d"}, {"/data/x", "/r/x"}, {"/ab", "/r/ab"}}));
    EXPECT_TRUE(InProgressSettingSet());
    EXPECT_TRUE(mapper.ShouldPreserveModifiedFiles());
}

TEST_F(SyncRestoreTest, PreserveRuleOfOptionAndOneWayDestination)
{
    struct Case {
        const char* name;
        std::string option;
        std::string setting;
        bool preserve;
    };
    // Files are preserved by default and the job option can turn that off, but a one-way
    // destination wins over an option that asks to preserve. The setting at 0 acts as if it were
    // absent.
    const std::vector<Case> cases = {
        {"default", "", "", true},
        {"option says overwrite", "0x17f79268=0\n", "", false},
        {"option says preserve", "0x17f79268=1\n", "", true},
        {"one-way destination", "0x17f79268=1\n", "nOnewaySyncDestination=1\n", false},
        {"one-way setting 0", "", "nOnewaySyncDestination=0\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Configure(c.setting);
        Task(SyncTask({MapEntry("/s", "/d")}, c.option));
        CSyncRestorePathMapper mapper(7);
        ASSERT_EQ(mapper.InitSyncRestore(), 0);
        EXPECT_EQ(mapper.ShouldPreserveModifiedFiles(), c.preserve);
    }
}

// A map that cannot be used fails the job: going on would restore every item at its source path.
TEST_F(SyncRestoreTest, BadMapsFailTheJobAndTakeTheInProgressSettingBack)
{
    struct Case {
        const char* name;
        std::string task;
        std::string mapFile;  // file mode when not empty
    };
    // In the first case a good entry stands before the broken one and the job still fails: a map
    // is not used in part. Entries with an empty side are merely dropped, so they fail the job
    // only when no pair is left, as in the second case.
    const std::vector<Case> cases = {
        {"entry that does not decode", SyncTask({MapEntry("/s", "/d"), "<MapFilePath><f1>/t"}), ""},
        {"no usable entry", SyncTask({MapEntry("", "/d"), MapEntry("/s", "")}), ""},
        {"no path list", "0x1686915f=1\n", ""},
        {"moniker destination, no folder service", SyncTask({MapEntry("/s", "!#22!alice|Desktop")}), ""},
        {"map file line without destination", "", "/s$\n"},
        {"map file with no lines", "", "\n\n"},
        {"map file with a moniker, no folder service", "", "/s$!#22!alice|Desktop\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In file mode the task has no options at all; the map file setting alone makes the job a
        // synchronising one.
        if (c.mapFile.empty())
            Configure("");
        else
            MapFile(c.mapFile);
        Task(c.task);
        CSyncRestorePathMapper mapper(7);
        EXPECT_EQ(mapper.InitSyncRestore(), -1);
        EXPECT_FALSE(InProgressSettingSet());
    }

    SCOPED_TRACE("map file that cannot be read");
    Configure("sSyncRestoreMapFile=" + dir_ + "/missing.map\n");
    CSyncRestorePathMapper mapper(7);
    EXPECT_EQ(mapper.InitSyncRestore(), -1);

    // And through the companion, the initial data fails.
    FclRestoreUNIX companion(nullptr);
    EXPECT_TRUE(companion.CreateSyncPathMapper(7).IsError());
    // A mapper that failed is not kept, so the companion answers as for an ordinary restore and
    // only the returned error tells the two apart.
    EXPECT_FALSE(companion.IsSyncRestore());
    EXPECT_EQ(companion.GetSyncPathMapper(), nullptr);
}

TEST_F(SyncRestoreTest, MapFileGivesPairsAndTheOwnersOfExistingDestinations)
{
    fs::create_directories(dir_ + "/existing");
    // The blank line is skipped, and "/src/c", which has no '$', maps to itself. That differs from
    // "/s$", where the separator is there but the destination is empty and the map is refused.
    MapFile("/src/a$" + dir_ + "/existing\n/src/b$" + dir_ + "/missing\n\n/src/c\n");
    Task("");
    CSyncRestorePathMapper mapper(7);
    ASSERT_EQ(mapper.InitSyncRestore(), 0);
    EXPECT_EQ(Pairs(mapper),
              (PairList{{"/src/a", dir_ + "/existing"}, {"/src/b", dir_ + "/missing"}, {"/src/c", "/src/c"}}));
    EXPECT_TRUE(mapper.ShouldPreserveModifiedFiles());
    // File mode leaves this setting alone, unlike a map from the job's options.
    EXPECT_FALSE(InProgressSettingSet());

    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/existing").c_str(), &st), 0);
    UserGroupID ids;
    ASSERT_TRUE(mapper.GetUserAndGroupIDForPath(dir_ + "/existing", ids));
    EXPECT_EQ(ids.uid, st.st_uid);
    EXPECT_EQ(ids.gid, st.st_gid);
    // No owner is known for a destination that does not exist yet: its items keep their own
    // rather than becoming root's.
    ids.uid = 99;
    EXPECT_FALSE(mapper.GetUserAndGroupIDForPath(dir_ + "/missing", ids));
    // The 99 set above shows that the call clears the ids even when it returns false. A caller
    // must therefore test the result, since a uid of 0 would read as root's.
    EXPECT_EQ(ids.uid, 0u);
}

TEST_F(SyncRestoreTest, MonikerDestinationsExpandWithTheFolderService)
{
    // The entries carry a leading space and a line end, which must not show up in the mapped
    // paths.
    WellKnownFolderImpl::SetMakerForTests([this] {
        return std::make_unique<FixedFolders>(std::vector<std::string>{
            " root/desktop|" + dir_ + "/rootdesk\r\n",
            " nosuchuser-fsr/Desktop|" + dir_ + "/nobody\r\n",
        });
    });
    // "DOM\root|Desktop" finds the entry "root/desktop": the domain is left out and case does not
    // matter. "root|Music" has no entry, so its pair stays with an empty destination and
    // initialisation still succeeds.
    Task(SyncTask({
        MapEntry("/s1", "!#22!DOM\\root|Desktop"),
        MapEntry("/s2", "!#22!nosuchuser-fsr|Desktop"),
        MapEntry("/s3", "!#22!root|Music"),
    }));
    CSyncRestorePathMapper mapper(7);
    ASSERT_EQ(mapper.InitSyncRestore(), 0);
    EXPECT_EQ(Pairs(mapper), (PairList{{"/s1", dir_ + "/rootdesk"}, {"/s2", dir_ + "/nobody"}, {"/s3", ""}}));

    UserGroupID ids;
    // The folder is never created, so this owner cannot come from the disk as it does for an
    // existing destination.
    EXPECT_TRUE(mapper.GetUserAndGroupIDForPath(dir_ + "/rootdesk", ids));  // root's, from the user table
    EXPECT_EQ(ids.uid, 0u);
    // A user this host does not know gives no owner (not root's).
    EXPECT_FALSE(mapper.GetUserAndGroupIDForPath(dir_ + "/nobody", ids));
}

TEST_F(SyncRestoreTest, SourceMonikersAreResolvedFromTheSourcePaths)
{
    // Source monikers cannot be expanded at initialisation. InitSrcPath learns their real paths
    // from the source paths it is given, and InitMappedFileRestore then puts these into the map,
    // so the calls must come in that order.
    Task(SyncTask({
        MapEntry("!#22!bob|Docs", "/r/docs"),
        MapEntry("!#22!bob|%WALLPAPER%", "/r/wallpaper"),
        MapEntry("/plain", "/r/plain"),
    }));
    CSyncRestorePathMapper mapper(7);
    ASSERT_EQ(mapper.InitSyncRestore(), 0);
    const std::string smart = "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/SmartContent/";
    // The part before the bar, "bob/Docs", identifies the moniker "bob|Docs"; the part after it is
    // the real path, which is returned and remembered.
    EXPECT_EQ(mapper.InitSrcPath(smart + "bob/Docs|/home/bob/Documents"), "/home/bob/Documents");
    // With no bar there is nothing to learn, and the path comes back unchanged.
    EXPECT_EQ(mapper.InitSrcPath(smart + "no-bar"), smart + "no-bar");
    // An ordinary path only has its backslashes turned; it gets no leading slash, unlike the
    // sources in the map.
    EXPECT_EQ(mapper.InitSrcPath("C:\\plain"), "C:/plain");
    EXPECT_FALSE(mapper.InitMappedFileRestore().IsError());
    // Three entries leave two pairs: the %WALLPAPER% one was never resolved, yet it is dropped
    // without an error.
    EXPECT_EQ(Pairs(mapper), (PairList{{"/home/bob/Documents", "/r/docs"}, {"/plain", "/r/plain"}}));

    Task(SyncTask({MapEntry("!#22!carol|Music", "/r/music")}));
    CSyncRestorePathMapper unknown(8);
    ASSERT_EQ(unknown.InitSyncRestore(), 0);
    // Teaches the mapper bob's folder only, so carol's moniker stays unknown. That is an error,
    // and the pair keeps its moniker as the source.
    unknown.InitSrcPath(smart + "bob/Docs|/home/bob/Documents");
    CYvError err = unknown.InitMappedFileRestore();
    EXPECT_TRUE(FXErrorUtil::IsWin32(err, 1168)) << err.AsString(2);
    EXPECT_EQ(Pairs(unknown), (PairList{{"!#22!carol|Music", "/r/music"}}));
}

TEST_F(SyncRestoreTest, LastSyncBackupTimeIsTheSyncContentFileOfAJobResultsFolder)
{
    Task(SyncTask({MapEntry("/s", "/d")}));
    {
        // With no job results folder to look in, the time is 0, not an error.
        CSyncRestorePathMapper none(7);
        ASSERT_EQ(none.InitSyncRestore(), 0);
        EXPECT_EQ(none.GetLastSyncBackupTime(), 0);
    }
    // Of the three entries made here only "with" holds the sync content file; the empty folder and
    // the plain file have to be passed over.
    fs::create_directories(dir_ + "/2/without");
    fs::create_directories(dir_ + "/2/with");
    std::ofstream(dir_ + "/2/not-a-folder") << "x";
    std::ofstream(dir_ + "/2/with/SyncContent.wqf") << "x";
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/2/with/SyncContent.wqf").c_str(), &st), 0);
    CSyncRestorePathMapper mapper(7);
    ASSERT_EQ(mapper.InitSyncRestore(), 0);
    // The time is the file's status change time, not its modification time.
    EXPECT_EQ(mapper.GetLastSyncBackupTime(), st.st_ctime);
}

TEST_F(SyncRestoreTest, ScanLockWaitIsAlwaysBounded)
{
    // The arguments are whether the setting is present and its value in seconds. 600 is the lower
    // bound: 30 is raised to it, 900 stands.
    EXPECT_EQ(FclRestoreUNIX::SyncScanLockTimeoutSeconds(false, 0), 600u);
    EXPECT_EQ(FclRestoreUNIX::SyncScanLockTimeoutSeconds(true, 30), 600u);
    EXPECT_EQ(FclRestoreUNIX::SyncScanLockTimeoutSeconds(true, 900), 900u);

    struct Case {
        const char* name;
        std::string setting;
        unsigned long ms;
    };
    // Seconds become milliseconds, so 900 asks for 900000. The huge value would not fit and is cut
    // to one below WQ_INFINITE, because the full value would mean a wait without end.
    const std::vector<Case> cases = {
        {"absent", "", 600000},
        {"30", "nSyncScanLockTimeout=30\n", 600000},
        {"900", "nSyncScanLockTimeout=900\n", 900000},
        {"huge", "nSyncScanLockTimeout=99999999999999\n", WQ_INFINITE - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MapFile("/s$/d\n", c.setting);
        FclRestoreUNIX companion(nullptr);
        ASSERT_FALSE(companion.CreateSyncPathMapper(7).IsError());
        unsigned long asked = 0;
        // Stands in for the timed wait: it records the time asked for but waits only briefly. It
        // still locks the real mutex and returns that result, so the release below has a hold to
        // give back.
        companion.m_syncScanTimedLock = [&](WqNamedMutex& mutex, unsigned long ms) {
            asked = ms;
            return mutex.lock(100);
        };
        EXPECT_FALSE(companion.lockSyncScan().IsError());
        EXPECT_EQ(asked, c.ms);
        EXPECT_FALSE(companion.unLockSyncScan().IsError());
    }
}

TEST_F(SyncRestoreTest, ScanLockIsHeldUntilGivenBackAndOnlyWhenModifiedFilesArePreserved)
{
    MapFile("/s$/d\n");
    {
        // The block sets the companion's lifetime: the lock is taken, released and taken again,
        // and the second hold is left for the destructor.
        FclRestoreUNIX companion(nullptr);
        ASSERT_FALSE(companion.CreateSyncPathMapper(7).IsError());
        ASSERT_TRUE(companion.IsSyncRestore());
        ASSERT_FALSE(companion.lockSyncScan().IsError());
        EXPECT_TRUE(companion.HoldsSyncScanLock());
        EXPECT_TRUE(HeldElsewhere());
        EXPECT_FALSE(companion.unLockSyncScan().IsError());
        EXPECT_FALSE(HeldElsewhere());
        EXPECT_FALSE(companion.unLockSyncScan().IsError());  // a second release finds nothing

        ASSERT_FALSE(companion.lockSyncScan().IsError());
        EXPECT_TRUE(HeldElsewhere());
    }
    EXPECT_FALSE(HeldElsewhere()) << "the companion's end gives the lock back";

    Configure("");
    // The job is still a synchronising restore, but with preserving off lockSyncScan succeeds
    // without taking anything. Its success alone therefore does not prove a hold;
    // HoldsSyncScanLock does.
    Task(SyncTask({MapEntry("/s", "/d")}, "0x17f79268=0\n"));
    FclRestoreUNIX overwriting(nullptr);
    ASSERT_FALSE(overwriting.CreateSyncPathMapper(7).IsError());
    ASSERT_TRUE(overwriting.IsSyncRestore());
    EXPECT_FALSE(overwriting.lockSyncScan().IsError());
    EXPECT_FALSE(overwriting.HoldsSyncScanLock());
    EXPECT_FALSE(HeldElsewhere());
}

// A job whose process ends without its finalisation (a full disk ends it at once, or a crash)
// must not keep the sync scan suspended for good.
TEST_F(SyncRestoreTest, ScanLockOfAProcessThatEndsWithoutUnlockingIsFreeAgain)
{
    MapFile("/s$/d\n");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // The client name was fixed before the fork, so both processes use the same mutex name
    // although it contains the parent's process id.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        // On the heap and never deleted, so that no destructor can release the lock and only the
        // end of the process is left to do it.
        FclRestoreUNIX* companion = new FclRestoreUNIX(nullptr);
        const bool held = !companion->CreateSyncPathMapper(7).IsError() && !companion->lockSyncScan().IsError() &&
                          companion->HoldsSyncScanLock();
        const char answer = held ? 'y' : 'n';
        if (write(ready[1], &answer, 1) != 1)
            _exit(2);
        // Keeps the child alive and holding while the parent probes the mutex.
        sleep(1);
        _exit(0);  // no unlock, no destructor
    }
    // With its own copy of the write end closed, the parent's read sees end of file if the child
    // dies before answering, instead of blocking for good.
    close(ready[1]);
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    close(ready[0]);
    EXPECT_EQ(answer, 'y');
    EXPECT_TRUE(HeldElsewhere()) << "held by the other process";
    int status = 0;
    // The child must be gone before the last check, or the mutex could still be held.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_FALSE(HeldElsewhere()) << "the hold ends with its process";
}

TEST_F(SyncRestoreTest, ABusyScanLockFailsAfterItsWaitAndTheOtherHolderKeepsIt)
{
    MapFile("/s$/d\n");
    // Takes the mutex before the companion tries, and its constructor has waited for the result,
    // so the companion is sure to find it busy.
    OtherHolder other(MutexName());
    ASSERT_TRUE(other.Locked());
    FclRestoreUNIX companion(nullptr);
    ASSERT_FALSE(companion.CreateSyncPathMapper(7).IsError());
    companion.m_syncScanTimedLock = [](WqNamedMutex& mutex, unsigned long) { return mutex.lock(100); };
    CYvError err = companion.lockSyncScan();
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(FXErrorUtil::GetEventMessage(err), FCL_ERR_SYNC_SCAN_BUSY);
    EXPECT_EQ(err.AsString(1), "timeout: another sync operaton is running");
    EXPECT_FALSE(companion.HoldsSyncScanLock());
    // Releasing without a hold is a success, so clean-up code may call it whatever the lock call
    // returned.
    EXPECT_FALSE(companion.unLockSyncScan().IsError());
    EXPECT_TRUE(HeldElsewhere()) << "the release after a failed lock must not free the other's hold";
}

// Start-up takes the lock of a synchronising restore; the end of the job gives it back however
// the job went, and so does the controller's end when finalisation never ran.
TEST_F(SyncRestoreTest, StartUpTakesTheScanLockAndEveryEndGivesItBack)
{
    enum class End { Success, Failure, DestroyedOnly };
    struct Case {
        const char* name;
        End end;
    };
    const std::vector<Case> cases = {
        {"successful job", End::Success},
        {"failed job", End::Failure},
        {"controller destroyed without finalisation", End::DestroyedOnly},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MapFile("/s$" + dir_ + "/d\n");
        // The number of the enum value keeps the socket paths apart: fir-0.sock, fir-1.sock and
        // fir-2.sock.
        auto link = fsrtest::MakeLink(dir_ + "/fir-" + std::to_string(static_cast<int>(c.end)) + ".sock");
        ASSERT_TRUE(link.peer && link.controller);
        std::unique_ptr<FclRestore> ctl;
        fsrtest::StartController(link, ctl);
        ASSERT_TRUE(ctl->IsSyncRestore());
        // The message loop needs a thread of its own because this one plays the peer and probes
        // the lock. The loop returns after the peer's end message, and the join comes before
        // finalize() and reset() so that the controller is not used from two threads or destroyed
        // under the loop.
        std::thread host([&] { ctl->receiveRestoreMsgs(); });
        EXPECT_TRUE(HeldElsewhere()) << "held while the job runs";
        fsrtest::PeerSend(*link.peer, FSR_MSG_RESTORE_END);
        host.join();
        EXPECT_TRUE(HeldElsewhere()) << "held until the job is finalised";
        // Set by hand so that finalize() sees a failed job although the messages went well.
        if (c.end == End::Failure)
            ctl->jobFailed = 1;
        if (c.end != End::DestroyedOnly) {
            ctl->finalize();
            EXPECT_FALSE(HeldElsewhere()) << "given back by finalisation";
        }
        // In the DestroyedOnly case this is the only step that can release the lock; in the others
        // it must cope with a lock already given back.
        ctl.reset();
        EXPECT_FALSE(HeldElsewhere());
    }
}

TEST_F(SyncRestoreTest, ABadMapFailsStartUpWithItsReason)
{
    MapFile("/s$\n");
    auto link = fsrtest::MakeLink(dir_ + "/fir.sock");
    ASSERT_TRUE(link.peer && link.controller);
    FSRInitData init;
    init.appType = 29;
    init.jobId = 4711;
    init.srcMachineName = const_cast<char*>("host-a");
    init.destMachineName = const_cast<char*>("host-a");
    // Sent before initialize() is called, since both ends run on this thread and the message has
    // to be waiting when start-up reads it.
    fsrtest::PeerSend(*link.peer, FSR_MSG_INIT_DATA, &init, sizeof init);
    auto ctl = std::make_unique<FclRestore>();
    char text[] = "test-job";
    // Start-up reports this failure by returning 0; the peer learns of it from the failure message
    // read next.
    EXPECT_EQ(ctl->initialize(link.controller.get(), text, nullptr), 0);
    EXPECT_EQ(fsrtest::PeerReceive(*link.peer, 5), FSR_MSG_FAILURE);
    EXPECT_FALSE(ctl->IsSyncRestore());
    EXPECT_NE(std::string(ctl->failureReason).find("Critical error while initializing SYNC_RESTORE"), std::string::npos)
        << ctl->failureReason;
    // The map failed before any hold could remain, so a refused job does not block the sync scan.
    EXPECT_FALSE(HeldElsewhere());
}

}  // namespace
