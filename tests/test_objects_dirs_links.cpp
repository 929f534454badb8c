// Directories with their times and modes applied at the end of the job, and symbolic links with
// their targets, owners and the entries in their way.
#include <fcntl.h>

#include "platform/results.h"
#include "platform/timestamps.h"
#include "restore/factory/option_bits.h"
#include "restore/objects/restore_job.h"
#include "tests/test_objects_support.h"

using namespace fsr_objects_test;

namespace {

// A job that restores directory times, with its own handler.
class TimesJob : public PlainJob {
public:

    bool IsTimestampRestoreEnabled() override { return enabled; }
    bool isDistributedRestore() override { return distributed; }
    bool IsDistributedTimestampRestore() override { return timestampPhase; }
    int64_t GetMultiNodeTaskId() override { return 3; }
    // Built on the first request, so a handler that is still null proves that no directory asked
    // for one. `results` is read at that moment and must be set before the first directory is
    // restored.
    CRestoreTimestampHandler* InitializeRestoreTimestampHandler() override
    {
        if (!handler) {
            handler = std::make_unique<CRestoreTimestampHandler>(2, 7, nullptr, results);
            handler->SetDirectoryOpener(FsOpenQueuedDirectory);
        }
        return handler.get();
    }
    void SetSkipAddtoRestoreStatus(bool value) override { skipped = value; }
    bool unTranslatePath(const std::string& local, std::string& share) override
    {
        // rfind with position 0 matches only at the start of the path. An empty mount point would
        // match every path, so it is ruled out first. With a mount at /d/mnt, /d/mnt/dir becomes
        // //server/share/dir.
        if (mountPoint.empty() || local.rfind(mountPoint, 0) != 0)
            return false;
        share = "//server/share" + local.substr(mountPoint.size());
        return true;
    }

    bool enabled = true;
    bool distributed = false;
    bool timestampPhase = false;
    bool skipped = false;
    std::string mountPoint;  // a share the job mounted here
    // Not owned: the store has to outlive the handler's use of it.
    StoreResults* results = nullptr;
    std::unique_ptr<CRestoreTimestampHandler> handler;
};

class Directories : public DestinationFixture {
protected:

    // One directory item through open and close; the close's result.
    int restoreDirectory(TestFactory& factory, const std::string& path, uint64_t mode, time_t mtime,
                         unsigned long codeBeforeClose = 0)
    {
        factory.setItem(path);
        RZFileHeader hdr = makeHeader(040000 | mode, mtime, mtime);
        FsRestoreDirectory dir(&hdr, &factory);
        // -1 keeps a refused open apart from the 0 or 1 that the close returns.
        if (dir.openObject() != 1)
            return -1;
        // Set between open and close, so the close sees the code of an item that ran into trouble
        // after it was opened.
        if (codeBeforeClose != 0)
            factory.setErrCode(codeBeforeClose);
        return dir.closeObject();
    }

    static struct stat statOf(const std::string& path)
    {
        // lstat reports a link itself, so a link standing where a directory should be is not
        // mistaken for its target.
        struct stat st {};
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        return st;
    }

    TimesJob job_;
};

// Restores a, a/b, a/b/f and a/c in stream order and applies the queue once at the end. Making b
// and c inside a changes a's time, so a's own time can only hold if it is set after them.
TEST_F(Directories, ReadOnlyTreeGetsItsTimesAndModesAfterItsChildren)
{
    TestFactory factory(dest_, RESTORE_OPT_OUT_OF_PLACE);
    factory.setJobForTests(&job_);
    // Stream order: each directory before what it holds. As a non-root owner, 0500 and 0555
    // would refuse the children if they were set at the open.
    ASSERT_EQ(restoreDirectory(factory, dest_ + "/a", 0555, 1000000000), 1);
    EXPECT_TRUE(job_.skipped);  // its results line comes with its times
    ASSERT_EQ(restoreDirectory(factory, dest_ + "/a/b", 0500, 1100000000), 1);
    EXPECT_EQ(restoreFile(factory, makeHeader(0100644, 1200000000), dest_ + "/a/b/f", "leaf").close, 1);
    ASSERT_EQ(restoreDirectory(factory, dest_ + "/a/c", 0750, 1300000000), 1);
    // Three directories and no more: the file between them adds nothing to the queue.
    ASSERT_EQ(job_.handler->size(), 3u);

    // Deepest first: the times of a/b and a/c do not change a's again.
    EXPECT_FALSE(job_.handler->Apply().IsError());
    const struct {
        std::string path;
        mode_t mode;
        time_t mtime;
    } expected[] = {
        {dest_ + "/a", 0555, 1000000000},
        {dest_ + "/a/b", 0500, 1100000000},
        {dest_ + "/a/c", 0750, 1300000000},
    };
    for (const auto& e : expected) {
        const struct stat st = statOf(e.path);
        EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
        EXPECT_EQ(st.st_mtime, e.mtime) << e.path;
    }
    EXPECT_EQ(readFile(dest_ + "/a/b/f"), "leaf");
}

// Each row gets its own job, so its handler holds at most the one directory of that row.
TEST_F(Directories, TimesAreQueuedOnlyForRestoredItemsOutsideTheTimestampPhase)
{
    const struct Case {
        const char* name;
        unsigned long code;
        bool enabled, distributed, timestampPhase;
        bool queued;
    } cases[] = {
        {"restored", 0, true, false, false, true},
        {"restored with its reason code", FCL_ERR_RESTORED, true, false, false, true},
        {"an item that failed", FCL_ERR_ATTRIBUTE, true, false, false, false},
        {"time-stamp restore off", 0, false, false, false, false},
        {"distributed restore", 0, true, true, false, true},
        {"time-stamp phase of a distributed restore", 0, true, true, true, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimesJob job;
        job.enabled = c.enabled;
        job.distributed = c.distributed;
        job.timestampPhase = c.timestampPhase;
        TestFactory factory(dest_, RESTORE_OPT_OUT_OF_PLACE);
        factory.setJobForTests(&job);
        const std::string path = dest_ + "/d" + std::to_string(n++);
        // The close returns 1 in every row, the failed item included: the code decides about
        // queueing, not about the close's result.
        EXPECT_EQ(restoreDirectory(factory, path, 0555, 1000000000, c.code), 1);
        // A handler that was never built counts as not queued, the same as one without entries.
        EXPECT_EQ(job.handler != nullptr && job.handler->size() == 1, c.queued);
        // The skip flag follows the queue: it is raised just when the results line is left to the
        // fix-up.
        EXPECT_EQ(job.skipped, c.queued);
        // A directory whose times are not queued has its own mode now.
        if (!c.queued || c.distributed) {
            // This also covers the distributed row, which queues its times and yet has 0555 before
            // any Apply. The queued rows of a plain restore are not checked here, as their mode
            // may still be waiting.
            EXPECT_EQ(statOf(path).st_mode & 07777, 0555u);
        }
    }
}

TEST_F(Directories, DirectoryBelowAMountedShareIsRecordedUnderItsSharePath)
{
    // Written before the store is built, so that the results land below the test's own root.
    writeSettings("[Platform]\nJobResultsDir=" + root_ + "/results\n");
    StoreResults store(2, 7, true, nullptr);
    // openFile returns false when it succeeds.
    ASSERT_FALSE(store.openFile(StoreResults::kRestoreResults, true, false));
    // Both must be set before the first restoreDirectory: the handler takes the store when it is
    // built, and that happens inside the first close.
    job_.results = &store;
    job_.mountPoint = dest_ + "/mnt";
    TestFactory factory(dest_, RESTORE_OPT_OUT_OF_PLACE);
    factory.setJobForTests(&job_);
    // The mount point itself is restored as well; its path translates to the bare //server/share.
    ASSERT_EQ(restoreDirectory(factory, dest_ + "/mnt", 0755, 1000000000), 1);
    ASSERT_EQ(restoreDirectory(factory, dest_ + "/mnt/dir", 0755, 1100000000), 1);
    ASSERT_EQ(restoreDirectory(factory, dest_ + "/local", 0755, 1200000000), 1);
    EXPECT_FALSE(job_.handler->Apply().IsError());
    // Closed before the file is read back, so no line is still held in a buffer.
    store.closeFile();
    // The times went to the local path; the line names the share's.
    EXPECT_EQ(statOf(dest_ + "/mnt/dir").st_mtime, 1100000000);
    const std::string lines = readFile(store.getDirectory() + "/RestoreResults.txt");
    EXPECT_NE(lines.find("//server/share/dir 5\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find(dest_ + "/local 5\n"), std::string::npos) << lines;
    // The local name of the mounted directory must not appear too, or the item would be recorded
    // under two names.
    EXPECT_EQ(lines.find(dest_ + "/mnt/dir"), std::string::npos) << lines;
}

// Swaps a restored directory, or its parent, for a link between the close and Apply. Apply must
// then report an error and leave everything behind the link as it was.
TEST_F(Directories, LinkPlantedBeforeTheFixUpIsNotFollowed)
{
    const struct Case {
        const char* name;
        bool outOfPlace;
        std::string item;     // the directory restored
        std::string planted;  // replaced by a link to the outside before the fix-up
    } cases[] = {
        {"at the directory out of place", true, dest_ + "/d1", dest_ + "/d1"},
        {"at the directory in place", false, dest_ + "/d2", dest_ + "/d2"},
        {"at its parent out of place", true, dest_ + "/p/d3", dest_ + "/p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimesJob job;
        // The in-place row has neither a destination nor option bits, so the fix-up has to refuse
        // the link without a destination to start from.
        TestFactory factory(c.outOfPlace ? dest_ : "", c.outOfPlace ? RESTORE_OPT_OUT_OF_PLACE : 0);
        factory.setJobForTests(&job);
        ASSERT_EQ(restoreDirectory(factory, c.item, 0700, 1000000000), 1);
        // Moving the real directory aside frees its name for the link and needs no emptying, which
        // matters for the row where the parent still holds d3.
        ASSERT_EQ(rename(c.planted.c_str(), (c.planted + ".moved").c_str()), 0);
        // The outside looks like what the fix-up expects at the name.
        const std::string target = outside_ + "/" + std::to_string(&c - cases);
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        // Needed by the parent row: there dest/p/d3 leads through the link to target/d3, so a
        // fix-up that followed it would find a real directory and change it.
        ASSERT_EQ(mkdir((target + "/d3").c_str(), 0755), 0);
        ASSERT_EQ(symlink(target.c_str(), c.planted.c_str()), 0);
        // Taken after d3 was made, because making it changes the target's own time.
        const struct stat before = statOf(target);
        // Cleared so that the message found below can only come from Apply.
        log_->clear();

        EXPECT_TRUE(job.handler->Apply().IsError());
        EXPECT_TRUE(log_->has("Cannot open directory"));
        for (const std::string& p : {target, target + "/d3"}) {
            const struct stat st = statOf(p);
            // The queued values were 0700 and 1000000000; finding 0755 and another time shows that
            // neither reached the outside.
            EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
            EXPECT_NE(st.st_mtime, 1000000000) << p;
        }
        EXPECT_EQ(statOf(target).st_mtime, before.st_mtime);
    }
}

// Runs one directory item per row against a prepared g_dirMap and reads back the two things the
// item may change: the map and g_setACL.
TEST_F(Directories, DirectoryMadeOnTheWayIsKnownToItsOwnItemForItsAcls)
{
    // With kept ownership, a directory this restore made for an earlier item is in the map: its
    // own item takes it out and has its ACLs set as the start-up user; any other has not.
    const bool keptOwnership = g_preserveOwnership;
    // These globals outlive the test, so the old value is kept and put back at the end.
    g_preserveOwnership = true;
    TestFactory factory(dest_, RESTORE_OPT_OUT_OF_PLACE);
    const struct {
        const char* name;
        // The map's key has no trailing slash while the item's path has one: "made/" must still
        // find the entry "made".
        std::string mapped;  // what the map holds
        std::string item;    // the directory item, with a trailing slash or without
        bool setAcl;
    } cases[] = {
        {"made on the way", dest_ + "/made", dest_ + "/made/", true},
        {"there before", "", dest_ + "/before", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_dirMap.clear();
        // Made by an earlier item, or there before the job.
        ASSERT_EQ(mkdir(c.item.c_str(), 0755), 0);
        if (!c.mapped.empty())
            g_dirMap[c.mapped] = true;
        // Preset to the opposite of what is expected, so the check passes only if the item really
        // wrote the flag, in the false case as well.
        g_setACL = !c.setAcl;
        EXPECT_EQ(restoreDirectory(factory, c.item, 0755, 1000000000), 1);
        EXPECT_EQ(g_setACL, c.setAcl);
        // The first row's entry must have been taken out; in the second, an item that was not in
        // the map must not have been added.
        EXPECT_TRUE(g_dirMap.empty()) << ::testing::PrintToString(g_dirMap);
    }
    g_setACL = false;
    g_preserveOwnership = keptOwnership;
}

class Symlinks : public Directories {
protected:
    // One link item with its target in the given buffers; the close's result (-1: refused earlier).
    int restoreLink(TestFactory& factory, const std::string& path, const std::vector<std::string>& buffers,
                    RZFileHeader hdr = makeHeader(0120777, 2000000000))
    {
        factory.setItem(path);
        FsRestoreSymlink link(&hdr, &factory);
        if (link.openObject() != 1)
            return -1;
        // The target may arrive in pieces, so each buffer is one writeData call, in order. The
        // link itself is made in the close: a name that cannot be replaced gives 0 from there, not
        // -1.
        for (const std::string& b : buffers)
            if (link.writeData(const_cast<char*>(b.data()), static_cast<int>(b.size())) != 1)
                return -1;
        return link.closeObject();
    }
    static std::string targetOf(const std::string& path)
    {
        char buf[256] = {};
        const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
        return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
    }
};

TEST_F(Symlinks, DevicePrefixIsStrippedOnlyAtTheStartOfTheTarget)
{
    // Only the first buffer is looked at for the prefix. "///device//etc/hosts" loses "///device/"
    // and leaves "/etc/hosts"; "rel/" followed by "///device/x" is joined unchanged, which gives
    // four slashes in a row.
    const struct Case {
        const char* name;
        std::vector<std::string> buffers;
        std::string target;
    } cases[] = {
        {"prefixed target", {"///device//etc/hosts"}, "/etc/hosts"},
        {"prefix again in a later buffer", {"///device/abc", "///device/x"}, "abc///device/x"},
        {"prefix only in a later buffer", {"rel/", "///device/x"}, "rel////device/x"},
        {"no prefix", {"plain"}, "plain"},
    };
    TestFactory factory(dest_, RESTORE_OPT_OUT_OF_PLACE);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dest_ + "/l" + std::to_string(n++);
        ASSERT_EQ(restoreLink(factory, path, c.buffers), 1);
        EXPECT_EQ(targetOf(path), c.target);
    }
}

// Puts something different at the link's name in each row. A file, a link or, with unconditional
// overwrite, an empty directory gives way; a directory with content stays and fails the item.
TEST_F(Symlinks, OnlyOneEntryInTheWayIsEverRemoved)
{
    const struct Case {
        const char* name;
        bool unconditional;
        // Null means that nothing is prepared, not even the parent, so the restore has to create
        // the missing levels itself.
        std::function<void(const std::string&)> make;  // what is at the name before
        bool restored;
        const char* logged;
    } cases[] = {
        {"a file", false, [](const std::string& p) { writeFile(p, "old"); }, true, nullptr},
        {"a link", false, [](const std::string& p) { ASSERT_EQ(symlink("elsewhere", p.c_str()), 0); }, true, nullptr},
        {"an empty directory without unconditional overwrite", false,
         [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }, false,
         "and Unconditional Overwrite not selected"},
        {"an empty directory with unconditional overwrite", true,
         [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }, true, nullptr},
        {"a directory tree with unconditional overwrite", true,
         [](const std::string& p) {
             ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
             ASSERT_EQ(mkdir((p + "/sub").c_str(), 0755), 0);
             // The content is what makes rmdir fail; the check after the loop reads it again.
             writeFile(p + "/sub/kept", "kept");
         },
         false, "even tried rmdir"},
        {"nothing, and no parent", false, nullptr, true, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestFactory factory(dest_,
                            RESTORE_OPT_OUT_OF_PLACE | (c.unconditional ? RESTORE_OPT_UNCONDITIONAL_OVERWRITE : 0));
        // The name sits two levels down, and only rows with a `make` get those levels beforehand.
        const std::string path = dest_ + "/w" + std::to_string(n++) + "/missing/link";
        if (c.make) {
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            c.make(path);
        }
        log_->clear();
        const int rc = restoreLink(factory, path, {"new-target"});
        if (c.restored) {
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(targetOf(path), "new-target");
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(factory.getErrCode(), FCL_ERR_CREATE);
            // `logged` is null in the restored rows and may be read only in this branch.
            EXPECT_TRUE(log_->has(c.logged));
            // symlink_status does not follow links, so a link to a directory would not pass for
            // the directory that has to stay.
            EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(path)));
        }
    }
    // w4 is the fifth row, the directory tree; moving rows in the table changes this number.
    EXPECT_EQ(readFile(dest_ + "/w4/missing/link/sub/kept"), "kept");
}

// The link points at an existing file owned by root, so an owner change that followed the link
// would show up on that file.
TEST_F(Symlinks, OwnerIsThatOfTheLinkAndNoTimesAreQueued)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "setting another owner needs root";
    TestFactory factory(dest_, RESTORE_OPT_OUT_OF_PLACE);
    factory.setJobForTests(&job_);
    const std::string target = dest_ + "/target";
    writeFile(target, "t");
    RZFileHeader hdr = makeHeader(0120777, 2000000000);
    hdr.h_uid = 4321;
    hdr.h_gid = 4322;
    ASSERT_EQ(restoreLink(factory, dest_ + "/link", {target}, hdr), 1);
    const struct stat link = statOf(dest_ + "/link");
    EXPECT_EQ(link.st_uid, 4321u);
    EXPECT_EQ(link.st_gid, 4322u);
    // The header's time is not applied to the link, and the handler that is still null below shows
    // that it was not queued for later either.
    EXPECT_NE(link.st_mtime, 2000000000);
    EXPECT_EQ(statOf(target).st_uid, 0u);
    EXPECT_EQ(job_.handler, nullptr);
}

}  // namespace
