// The Unix file-system seek decision: which version-10 entries are read from the media, and the
// delete replay of synchronising restores, kept inside the job's scope and never through a link.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "controller_test_support.h"
#include "platform/error_codes.h"
#include "platform/events.h"
#include "platform/storage.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/seek/seek_decision_unix.h"
#include "stub_layer_support.h"

namespace {

namespace fs = std::filesystem;

using fsrtest::StubLayer;

// A factory whose job options are set by the test.
class OptionsFactory : public FsRestoreUnixObjectsFactory {
public:
    OptionsFactory(FSRSrcPath* sources, int n, char* dest, u_long options, FclRestore* owner)
        : FsRestoreUnixObjectsFactory(nullptr, sources, n, dest, options, owner)
    {
    }
    // Assigns the inherited flags directly, so a test can combine them freely with the options
    // word given to the constructor. The tests call it before SeekDecisionUnixFS::init, so the
    // flags are in place whenever the decision reads them.
    void set(bool stubsOnly, bool onlyIfExists, bool doNotOverwrite)
    {
        overwriteStubsOnly_ = stubsOnly;
        restoreOnlyIfExists_ = onlyIfExists;
        doNotOverwrite_ = doNotOverwrite;
    }
};

// Builds the source list in the raw form the factory constructor takes. The array comes from new[]
// and each path from strdup, and the function keeps no pointer to either, so both belong to the
// caller.
FSRSrcPath* sourcePaths(const std::vector<std::string>& paths)
{
    auto* out = new FSRSrcPath[paths.size()]();
    for (size_t i = 0; i < paths.size(); ++i)
        out[i].path = strdup(paths[i].c_str());
    return out;
}

class SeekUnixTest : public fsrtest::ControllerTestBase {
protected:
    void SetUp() override
    {
        // The base set-up runs first because the tests build their paths under its dir_. The init
        // data is attached before a test body creates a factory or a decision on this controller.
        ControllerTestBase::SetUp();
        controller_.initData = new FSRInitData();
        controller_.initData->appType = 29;
    }
    void TearDown() override
    {
        // The StubLayer is a local of the test body and is already destroyed when TearDown runs.
        // Resetting the provider keeps a later test from calling through a dangling pointer.
        RZHSMLowLevelCtx::SetProviderForTests(nullptr);
        ControllerTestBase::TearDown();
    }
    std::string MakeFile(const std::string& path, time_t mtime)
    {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << "data";
        struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
        // The temporary stream is closed at the end of its statement, so the times are set after
        // the last write; the other way round, the write would replace mtime with the current
        // time. An existing file is truncated and dated again, which the delete test uses to
        // restore its tree.
        EXPECT_EQ(utimes(path.c_str(), times), 0);
        return path;
    }
    static int64_t ChangeTime(const std::string& path)
    {
        // No system call sets a file's change time to a chosen value, and utimes itself moves it
        // to now. Tests therefore read the real value and build their entries relative to it.
        // lstat reports a link itself, not its target.
        struct stat st;
        EXPECT_EQ(lstat(path.c_str(), &st), 0);
        return st.st_ctime;
    }

    FclRestore controller_;
    EvEvent event_{1};
};

// Each row offers one entry, with its times, flags and job options, to a new decision and states
// whether it is read (1) or skipped (0). The files are made once and not written again, so the
// change time read at the start holds for all rows.
TEST_F(SeekUnixTest, DecisionFollowsTheDestinationAndTheJobOptions)
{
    constexpr time_t kDisk = 1700000000;
    const std::string disk = MakeFile(dir_ + "/disk.txt", kDisk);
    const std::string stub = MakeFile(dir_ + "/stub.txt", kDisk);
    const std::string unknown = MakeFile(dir_ + "/unknown.txt", kDisk);
    const std::string link = dir_ + "/link";
    ASSERT_EQ(symlink(disk.c_str(), link.c_str()), 0);
    const std::string missing = dir_ + "/missing.txt";
    const unsigned long diskCtime = static_cast<unsigned long>(ChangeTime(disk));
    // One day before the epoch, passed through the unsigned parameter: with 64 bits, -86400
    // becomes 18446744073709465216. Compared as unsigned it would look far newer than the disk
    // file and be read; the row using it expects a skip, so the sign has to survive.
    const unsigned long pre1970 = static_cast<unsigned long>(int64_t{-86400});

    StubLayer layer;
    layer.stubs.insert(stub);
    layer.unknown.insert(unknown);
    // The provider is installed before the new context is built, so the context finds the layer
    // whether it looks at construction or later. The old context is deleted first because
    // hsmContext is a raw pointer about to be overwritten.
    RZHSMLowLevelCtx::SetProviderForTests(&layer);
    delete controller_.hsmContext;
    controller_.hsmContext = new RZHSMLowLevelCtx(2);

    // Powers of two, so that a row can join several with |. Three of them go to
    // OptionsFactory::set; kUnconditional and kIndexCache become bits of the restore options
    // instead.
    enum Opt { kNone = 0, kUnconditional = 1, kStubsOnly = 2, kOnlyIfExists = 4, kNoOverwrite = 8, kIndexCache = 16 };
    struct Case {
        const char* name;
        std::string path;
        unsigned long mtime;
        unsigned long ctime;  // 0: an entry without change time
        uint64_t flags;
        int opts;
        int restore;
        uint32_t reason;  // checked when skipped
    };
    // A skip on times needs both of them to be no newer than the disk. An entry with mtime
    // 1699999990 against 1700000000 is skipped if its change time is also 10 seconds older, but
    // read if that is 10 seconds later. Equal times count as unchanged and are skipped too.
    const std::vector<Case> cases = {
        {"newer on disk, with change time", disk, kDisk - 10, diskCtime - 10, 0, kNone, 0, FCL_ERR_NOT_OVERWRITTEN},
        {"unchanged, with change time", disk, kDisk, diskCtime, 0, kNone, 0, FCL_ERR_NOT_OVERWRITTEN},
        {"pre-1970 item against a file from after 1970", disk, pre1970, pre1970, 0, kNone, 0, FCL_ERR_NOT_OVERWRITTEN},
        {"older on disk", disk, kDisk + 10, diskCtime + 10, 0, kNone, 1, 0},
        {"newer mtime but changed later on the source", disk, kDisk - 10, diskCtime + 10, 0, kNone, 1, 0},
        {"newer on disk, unconditional overwrite", disk, kDisk - 10, diskCtime - 10, 0, kUnconditional, 1, 0},
        // Without a change time the objects' rule may still restore it: read it.
        {"newer on disk, without change time", disk, kDisk - 10, 0, 0, kNone, 1, 0},
        {"unchanged, without change time", disk, kDisk, 0, 0, kNone, 1, 0},
        // A link at the destination: the objects judge what they see there.
        {"link in the way", link, kDisk - 10, diskCtime - 10, 0, kNone, 1, 0},
        {"missing", missing, kDisk, diskCtime, 0, kNone, 1, 0},
        {"missing, restore only if exists", missing, kDisk, diskCtime, 0, kOnlyIfExists, 0, FCL_ERR_NOT_PRESENT},
        {"missing, only if exists, index cache", missing, kDisk, diskCtime, 0, kOnlyIfExists | kIndexCache, 1, 0},
        {"present, do not overwrite", disk, kDisk + 10, diskCtime + 10, 0, kNoOverwrite, 0, FCL_ERR_NOT_OVERWRITTEN},
        {"directory always read", dir_, kDisk - 10, diskCtime - 10, SEEK_ARCHIVE_DIRECTORY_FLAG, kNone, 1, 0},
        {"directory, do not overwrite", dir_, 1, 1, SEEK_ARCHIVE_DIRECTORY_FLAG, kNoOverwrite, 1, 0},
        {"hard link goes to the data mover", disk, kDisk - 10, diskCtime - 10, SEEK_ARCHIVE_HLINK_FLAG, kNone, 1, 0},
        {"stubs only: a stub", stub, kDisk - 10, diskCtime - 10, 0, kStubsOnly, 1, 0},
        {"stubs only: a regular file", disk, kDisk + 10, diskCtime + 10, 0, kStubsOnly, 0, FCL_ERR_NOT_OVERWRITTEN},
        {"stubs only: unknown to the layer keeps the job's overwrite", unknown, kDisk - 10, diskCtime - 10, 0,
         kStubsOnly | kUnconditional, 1, 0},
        {"stubs only: unknown to the layer, no overwrite", unknown, kDisk + 10, diskCtime + 10, 0, kStubsOnly, 0,
         FCL_ERR_NOT_OVERWRITTEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t options = ((c.opts & kUnconditional) ? RESTORE_OPT_UNCONDITIONAL_OVERWRITE : 0) |
                                 ((c.opts & kIndexCache) ? RESTORE_OPT_INDEX_CACHE : 0);
        char dest[] = "";
        OptionsFactory factory(nullptr, 0, dest, options, &controller_);
        factory.set(c.opts & kStubsOnly, c.opts & kOnlyIfExists, c.opts & kNoOverwrite);
        // A new decision for each row starts with no skips, which is what makes the exact count of
        // one below meaningful.
        SeekDecisionUnixFS decision;
        ASSERT_EQ(decision.init(&factory, &controller_, &event_, false, nullptr), 1);
        ASSERT_TRUE(decision.isSeekOptimizationAvailable());
        // Stubs only: the stub test of an earlier file must not carry over to this one.
        if (c.opts & kStubsOnly) {
            // This first call answers 1, so it adds nothing to the skip count checked below.
            EXPECT_EQ(decision.shouldFileBeRestored(stub.c_str(), kDisk, 0, 0, diskCtime), 1);
        }
        // The arguments are path, mtime, flags, a zero and then the change time. They are all
        // integers after the path, so swapping two of them would still compile and quietly test
        // something else.
        EXPECT_EQ(decision.shouldFileBeRestored(c.path.c_str(), c.mtime, c.flags, 0, c.ctime), c.restore);
        if (c.restore == 0) {
            EXPECT_EQ(decision.GetSkipReason(), c.reason);
            std::string restored;
            decision.GetRestoredPath(restored);
            EXPECT_EQ(restored, c.path);
            EXPECT_EQ(decision.GetSkippedCount(), 1u);
        }
    }
}

TEST_F(SeekUnixTest, SettingAndMissingEventDisableTheDecision)
{
    const std::string disk = MakeFile(dir_ + "/disk.txt", 1700000000);
    char dest[] = "";
    OptionsFactory factory(nullptr, 0, dest, 0, &controller_);
    SeekDecisionUnixFS withoutEvent;
    // A missing event is no init error: init still answers 1 and only the optimisation is off. A
    // missing factory, tested below, makes init itself answer 0.
    ASSERT_EQ(withoutEvent.init(&factory, &controller_, nullptr, false, nullptr), 1);
    EXPECT_FALSE(withoutEvent.isSeekOptimizationAvailable());
    SeekDecisionUnixFS noPointers;
    EXPECT_EQ(noPointers.init(nullptr, &controller_, &event_, false, nullptr), 0);

    WriteSettings("[FileSystemAgent]\nbDisableSeekOptimization=1\n");
    WQPlatformInfo::ReloadForTests();
    SeekDecisionUnixFS disabled;
    ASSERT_EQ(disabled.init(&factory, &controller_, &event_, false, nullptr), 1);
    EXPECT_FALSE(disabled.isSeekOptimizationAvailable());
    // With both times one second after the epoch, an active decision would skip this entry as
    // older than the disk file. The answer 1 shows that a disabled decision has everything read.
    EXPECT_EQ(disabled.shouldFileBeRestored(disk.c_str(), 1, 0, 0, 1), 1);
}

// Each row rebuilds the tree, replays one delete and compares result, reason and remaining files.
// In the table, 2 goes with a removal, 3 with a failure and 0 with a delete that was refused,
// incomplete or had nothing to remove.
TEST_F(SeekUnixTest, DeleteReplayStaysInsideTheScopeAndNeverFollowsALink)
{
    constexpr time_t kBackup = 1700000000;
    const std::string dest = dir_ + "/dest";
    const std::string outside = MakeFile(dir_ + "/outside/keep.txt", kBackup - 100);
    struct Case {
        const char* name;
        bool outOfPlace;
        std::string target;  // the delete as it reaches the replay (already mapped)
        bool isDir;
        int result;
        uint32_t reason;
        std::vector<std::string> gone;
        std::vector<std::string> kept;
    };
    // Out of place the entries name the source ("/s/..."), which the job puts under dest.
    const std::string& out = dest;
    const std::string src = dir_ + "/src";
    // With source "/s", the entry "/s/a.txt" means a.txt directly under dest. The in-place
    // climbing path begins with the source path as text yet names a file beside it, so a bare
    // prefix comparison would let it through.
    const std::vector<Case> cases = {
        {"file inside the destination", true, "/s/a.txt", false, 2, FCL_ERR_DELETED, {out + "/a.txt"}, {}},
        {"folder inside the destination", true, "/s/d", true, 2, FCL_ERR_DELETED, {out + "/d"}, {outside}},
        {"folder with a newer file keeps it",
         true,
         "/s/n",
         true,
         0,
         FCL_ERR_NOT_OVERWRITTEN,
         {out + "/n/old"},
         {out + "/n/new"}},
        {"the root", true, "/", true, 0, FCL_ERR_NOT_MAPPED, {}, {out + "/keep"}},
        {"a climbing path", true, "/s/../../outside/keep.txt", false, 0, FCL_ERR_NOT_MAPPED, {}, {outside}},
        {"a link as the item is removed itself", true, "/s/ln", true, 2, FCL_ERR_DELETED, {out + "/ln"}, {outside}},
        {"a link on the way is not passed", false, src + "/ln2/keep.txt", false, 3, FCL_ERR_FAILED, {}, {outside}},
        {"in place under a source path", false, dir_ + "/src/f", false, 2, FCL_ERR_DELETED, {dir_ + "/src/f"}, {}},
        {"in place outside the source paths", false, outside, false, 0, FCL_ERR_NOT_MAPPED, {}, {outside}},
        {"in place, the root", false, "/", true, 0, FCL_ERR_NOT_MAPPED, {}, {outside}},
        {"in place, a climbing path",
         false,
         dir_ + "/src/../outside/keep.txt",
         false,
         0,
         FCL_ERR_NOT_MAPPED,
         {},
         {outside}},
        {"already gone", true, "/s/none", false, 0, FCL_ERR_NOT_PRESENT, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier rows delete parts of this tree, so it is made again for each one. Files dated
        // 100 seconds before the backup may go; n/new, 100 seconds after it, counts as changed and
        // must stay.
        MakeFile(out + "/a.txt", kBackup - 100);
        MakeFile(out + "/keep", kBackup - 100);
        MakeFile(out + "/d/s/b", kBackup - 100);
        MakeFile(out + "/n/old", kBackup - 100);
        MakeFile(out + "/n/new", kBackup + 100);
        MakeFile(dir_ + "/src/f", kBackup - 100);
        std::error_code ec;
        // symlink fails if the name exists, so links left by the previous row go first. fs::remove
        // takes the link and not its target, and an absent name is no error.
        fs::remove(out + "/ln", ec);
        fs::remove(src + "/ln2", ec);
        ASSERT_EQ(symlink((dir_ + "/outside").c_str(), (out + "/ln").c_str()), 0);
        ASSERT_EQ(symlink((dir_ + "/outside").c_str(), (src + "/ln2").c_str()), 0);
        // The link itself dates from before the last backup (else it would stay as changed).
        struct timeval linkTimes[2] = {{kBackup - 100, 0}, {kBackup - 100, 0}};
        // lutimes dates the link itself, where utimes would date the outside directory. Only ln
        // needs this, since ln2 is merely passed on the way to a file and is not the item being
        // deleted.
        ASSERT_EQ(lutimes((out + "/ln").c_str(), linkTimes), 0);

        std::string destText = c.outOfPlace ? dest : std::string();
        OptionsFactory factory(sourcePaths({c.outOfPlace ? std::string("/s") : src}), 1, destText.data(),
                               c.outOfPlace ? RESTORE_OPT_OUT_OF_PLACE : 0, &controller_);
        SeekDecisionUnixFS decision;
        CTimeStamp backup = CTimeStamp::FromUnixTime(kBackup);
        ASSERT_EQ(decision.init(&factory, &controller_, &event_, true, &backup), 1);
        EXPECT_EQ(decision.ProcessDelete(c.target.c_str(), c.isDir ? SEEK_ARCHIVE_DIRECTORY_FLAG : 0), c.result);
        EXPECT_EQ(decision.GetSkipReason(), c.reason);
        // symlink_status looks at the name itself. A plain exists follows links, so a link left
        // behind with its target gone would wrongly pass as removed.
        for (const std::string& path : c.gone)
            EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
        for (const std::string& path : c.kept)
            EXPECT_TRUE(fs::exists(path)) << path;
        // Out of place "/" names no destination at all: nothing to refuse.
        if (c.reason == FCL_ERR_NOT_MAPPED && c.target != "/") {
            EXPECT_TRUE(log_->has("outside the restore's scope"));
        }
    }
}

}  // namespace
