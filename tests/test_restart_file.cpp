// The restart record of restartable jobs: made empty on a job's first run, rewritten whole as the
// restore moves on, read back by the job run again; damaged records are ignored, never trusted.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "controller_test_support.h"
#include "platform/error_codes.h"
#include "platform/events.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/controller/restart_file.h"
#include "restore/controller/statistics.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"

namespace {

// Folder() spells the domain and the job number out as /3/777, so these two constants and that
// path have to change together.
constexpr int64_t kDomain = 3;
constexpr int64_t kJobId = 777;
constexpr uint64_t kMiB = 0x100000;

// The tests count an item in the statistics first and then hand its name to the keeper. The keeper
// was given those statistics at init and takes from them the number of items and the bytes
// restored since its last write, so the two steps cannot be swapped.
class RestartFileTest : public fsrtest::ControllerTestBase {
protected:
    std::string Folder() const { return dir_ + "/RestoreRestart/3/777"; }
    std::string RecordPath() const { return Folder() + "/RestartInfo"; }

    // One item of `size` bytes counted as restored.
    void Restored(FsRestoreStatistics& stats, uint64_t size)
    {
        // The size goes in first because fileSucceeded takes none itself and counts the current
        // item.
        stats.setCurrFileSize(size);
        stats.fileSucceeded();
    }

    // A file that cannot be opened reads as an empty string, so an empty result alone does not
    // prove that the record exists.
    std::string FileBytes(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    void WriteBytes(const std::string& path, const std::string& bytes)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // The stream is a temporary and closes at the end of this statement, so the bytes are in
        // the file before a keeper reads it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }

    // Builds the expected file image from the record structure itself. The zeroed start fills the
    // rest of the name field with NULs, which the keeper requires of a sound record. A name as
    // long as the field or longer would leave no NUL, so callers pass 1023 characters at most.
    static std::string RecordBytes(uint64_t number, const std::string& name, uint64_t reserved = 0)
    {
        FsRestartRecord record{};
        record.restartFileNum = number;
        std::memcpy(record.name, name.data(), std::min(name.size(), sizeof record.name));
        record.reserved = reserved;
        return std::string(reinterpret_cast<const char*>(&record), sizeof record);
    }

    // The order of a directory listing is unspecified, so this suits comparison with a single
    // expected name; with more names the result would need sorting.
    std::vector<std::string> FolderEntries()
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(Folder()))
            names.push_back(e.path().filename().string());
        return names;
    }

    FsRestoreStatistics stats_{100};
};

TEST_F(RestartFileTest, FirstRunLeavesAnEmptyPrivateRecordAndNoRestartPoint)
{
    FsRestoreRestart keeper;
    ASSERT_TRUE(keeper.init(kDomain, kJobId, &stats_));
    EXPECT_EQ(keeper.path(), RecordPath());
    struct stat st {};
    ASSERT_EQ(stat(RecordPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    // The file's mode must be exactly 0600, set-id and sticky bits included, while the folder
    // below is only required to give group and others nothing.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(Folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << "the job's folder is the agent's own";
    EXPECT_EQ(keeper.getRestartFileNum(), 0u);
    EXPECT_EQ(keeper.getRestartFileName(), nullptr);
    // An empty record holds nothing to read, yet init succeeded: a first run is a normal state and
    // not an error.
    EXPECT_FALSE(keeper.readContents());
}

// Items of 512 KiB make every second update a write. After /src/a only half a mebibyte has
// gathered; /src/b completes it and is written as item 2. The sum then starts again, so /src/c
// writes nothing and /src/d does.
TEST_F(RestartFileTest, RecordIsRewrittenEveryMebibyteAndReadBackByTheNextRun)
{
    {
        FsRestoreRestart keeper;
        ASSERT_TRUE(keeper.init(kDomain, kJobId, &stats_));
        Restored(stats_, kMiB / 2);
        // The result is true although nothing is written: an update that is not yet due counts as
        // success.
        EXPECT_TRUE(keeper.updateRestartInfo("/src/a"));
        EXPECT_EQ(FileBytes(RecordPath()).size(), 0u) << "512 KiB is not yet worth a write";
        Restored(stats_, kMiB / 2);
        EXPECT_TRUE(keeper.updateRestartInfo("/src/b"));
        ASSERT_EQ(FileBytes(RecordPath()), RecordBytes(2, "/src/b"));
        Restored(stats_, kMiB / 2);
        EXPECT_TRUE(keeper.updateRestartInfo("/src/c"));
        EXPECT_EQ(FileBytes(RecordPath()), RecordBytes(2, "/src/b"));
        Restored(stats_, kMiB / 2);
        // The statistics stand at 4 items here; the number passed in takes their place in the
        // record.
        EXPECT_TRUE(keeper.updateRestartInfo("/src/d", 40));
        EXPECT_EQ(FileBytes(RecordPath()), RecordBytes(40, "/src/d")) << "the count the caller gives";
    }
    FsRestoreRestart next;
    ASSERT_TRUE(next.init(kDomain, kJobId, &stats_));
    EXPECT_EQ(next.getRestartFileNum(), 40u);
    ASSERT_NE(next.getRestartFileName(), nullptr);
    EXPECT_STREQ(next.getRestartFileName(), "/src/d");
    // Replaced by rename: nothing but the record is left in the folder.
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"RestartInfo"});
}

TEST_F(RestartFileTest, LongNameIsCutSoThatItsNulStaysInsideTheField)
{
    FsRestoreRestart keeper;
    ASSERT_TRUE(keeper.init(kDomain, kJobId, &stats_));
    const std::string name(2000, 'n');
    Restored(stats_, kMiB);
    ASSERT_TRUE(keeper.updateRestartInfo(name.c_str()));
    const std::string bytes = FileBytes(RecordPath());
    ASSERT_EQ(bytes.size(), sizeof(FsRestartRecord));
    // The first 1023 characters and one NUL fill the name field of 1024 bytes. Comparing the whole
    // image also proves that NUL and the zero reserved word after it.
    EXPECT_EQ(bytes, RecordBytes(1, name.substr(0, 1023)));

    FsRestoreRestart next;
    ASSERT_TRUE(next.init(kDomain, kJobId, &stats_));
    ASSERT_NE(next.getRestartFileName(), nullptr);
    EXPECT_EQ(std::string(next.getRestartFileName()), name.substr(0, 1023));
}

TEST_F(RestartFileTest, DamagedRecordIsIgnoredAndTheNextWriteReplacesIt)
{
    // Each damaged row below is made from this record or differs from it in one respect, so the
    // logged reason can only come from that one change.
    const std::string sound = RecordBytes(250, "/src/item");
    struct Case {
        const char* what;
        std::string bytes;
        const char* logged;
    };
    std::string noEnd = sound;
    // The name starts after the 8 bytes of the item number. Overwriting the whole field removes
    // every NUL but leaves the number and the reserved word sound.
    std::memset(noEnd.data() + 8, 'x', FsRestartRecord::kNameSize);
    std::string trailing = sound;
    // The name /src/item takes 9 characters and its NUL stands at index 9, so index 100 lies well
    // behind the end of the name.
    trailing[8 + 100] = 'y';
    const std::vector<Case> cases = {
        {"truncated", sound.substr(0, 500), "is damaged (500 bytes, a record has 1040)"},
        {"one byte short", sound.substr(0, 1039), "is damaged (1039 bytes"},
        {"a byte too many", sound + "z", "is damaged (1041 bytes"},
        {"name without its NUL", noEnd, "its name has no end inside the record"},
        {"bytes after the name", trailing, "its name is followed by other bytes"},
        {"reserved word set", RecordBytes(250, "/src/item", 7), "its reserved word is not 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, a message logged for an earlier row could satisfy the checks of a later
        // one.
        log_->clear();
        WriteBytes(RecordPath(), c.bytes);
        // New statistics for each row start the count at zero, which is why the record read back
        // at the end holds item 1.
        FsRestoreStatistics stats(10);
        FsRestoreRestart keeper;
        // Damage does not fail init; the keeper stays usable and merely gives no restart point.
        ASSERT_TRUE(keeper.init(kDomain, kJobId, &stats));
        EXPECT_EQ(keeper.getRestartFileNum(), 0u);
        EXPECT_EQ(keeper.getRestartFileName(), nullptr);
        EXPECT_TRUE(log_->has(c.logged));
        EXPECT_TRUE(log_->has("the job restores from its start"));

        Restored(stats, kMiB);
        ASSERT_TRUE(keeper.updateRestartInfo("/src/next"));
        FsRestoreRestart reread;
        ASSERT_TRUE(reread.init(kDomain, kJobId, &stats));
        EXPECT_EQ(reread.getRestartFileNum(), 1u);
    }
}

TEST_F(RestartFileTest, FifoAtTheRecordIsNotReadAndTheNextWriteReplacesIt)
{
    std::filesystem::create_directories(Folder());
    // A plain open of a FIFO for reading blocks until a writer comes, so a keeper that opened the
    // record that way would hang here instead of failing a check.
    ASSERT_EQ(mkfifo(RecordPath().c_str(), 0600), 0);
    FsRestoreRestart keeper;
    ASSERT_TRUE(keeper.init(kDomain, kJobId, &stats_));
    EXPECT_EQ(keeper.getRestartFileNum(), 0u);
    EXPECT_TRUE(log_->has("is not a regular file; the job restores from its start"));
    Restored(stats_, kMiB);
    ASSERT_TRUE(keeper.updateRestartInfo("/src/a"));
    // This read opens the path plainly and returns only because the write has put a regular file
    // in the FIFO's place.
    EXPECT_EQ(FileBytes(RecordPath()), RecordBytes(1, "/src/a"));
}

TEST_F(RestartFileTest, LinkPlantedAtTheRecordIsNotFollowed)
{
    const std::string elsewhere = dir_ + "/elsewhere";
    // The target is a well-formed record on purpose: a keeper that followed the link would find
    // nothing wrong with it and would resume at item 9.
    WriteBytes(elsewhere, RecordBytes(9, "/planted"));
    std::filesystem::create_directories(Folder());
    ASSERT_EQ(symlink(elsewhere.c_str(), RecordPath().c_str()), 0);
    FsRestoreRestart keeper;
    // A link makes init fail, unlike a damaged record or a FIFO, which only cost the restart
    // point.
    EXPECT_FALSE(keeper.init(kDomain, kJobId, &stats_));
    EXPECT_EQ(FileBytes(elsewhere), RecordBytes(9, "/planted"));
}

TEST_F(RestartFileTest, FailedWriteKeepsTheOldRecordAndLeavesNoTemporaryFile)
{
    FsRestoreRestart keeper;
    ASSERT_TRUE(keeper.init(kDomain, kJobId, &stats_));
    Restored(stats_, kMiB);
    ASSERT_TRUE(keeper.updateRestartInfo("/src/first"));

    // Something that is not a file at the record's name: the rename fails, even for root.
    ASSERT_EQ(unlink(RecordPath().c_str()), 0);
    // Creates both levels, so the record's name is now a directory with something in it, and a
    // file cannot be renamed over a directory.
    std::filesystem::create_directories(RecordPath() + "/in-the-way");
    Restored(stats_, kMiB);
    EXPECT_FALSE(keeper.updateRestartInfo("/src/second"));
    EXPECT_TRUE(std::filesystem::is_directory(RecordPath() + "/in-the-way"));
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"RestartInfo"});
    std::filesystem::remove_all(RecordPath());
    // Puts the first record back by hand, so that the read-only case below has an old record to
    // keep.
    WriteBytes(RecordPath(), RecordBytes(1, "/src/first"));

    if (geteuid() == 0) {
        GTEST_LOG_(INFO) << "root writes into a read-only folder: the old record is not exercised";
        return;
    }
    // Without write permission on the folder no new file can be created in it, so the write fails
    // before the record is touched. Root is not held back by this, hence the early return above.
    ASSERT_EQ(chmod(Folder().c_str(), 0500), 0);
    Restored(stats_, kMiB);
    EXPECT_FALSE(keeper.updateRestartInfo("/src/third"));
    // The later updates need the folder writable again.
    ASSERT_EQ(chmod(Folder().c_str(), 0700), 0);
    EXPECT_EQ(FileBytes(RecordPath()), RecordBytes(1, "/src/first"));
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"RestartInfo"});
    // The bytes of the failed writes still count: the next item writes.
    Restored(stats_, 1);
    EXPECT_TRUE(keeper.updateRestartInfo("/src/fourth"));
    // Item 4 is the full count: the second and third items were restored even though their records
    // could not be written.
    EXPECT_EQ(FileBytes(RecordPath()), RecordBytes(4, "/src/fourth"));
}

TEST_F(RestartFileTest, WithoutAFileSystemAgentThereIsNoRecord)
{
    WriteSettings("", "FileSystemAgentInstalled=0");
    FsRestoreRestart keeper;
    EXPECT_FALSE(keeper.init(kDomain, kJobId, &stats_));
    EXPECT_TRUE(log_->has("when obtaining filesystem agent directory"));
    // The missing agent is noticed before any folder is made.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/RestoreRestart"));
}

// The controller's side: the keeper made with the factory, the restart point it gives, and the
// count the record is moved on with.
class RestartControllerTest : public RestartFileTest {
protected:
    // Fills in by hand what makeRestartKeeper and the item notes work from: the domain and job
    // number that lead to the record, the option bits, the event object and the statistics. Tests
    // change single fields before they call it.
    void SetUp() override
    {
        RestartFileTest::SetUp();
        ctl_ = std::make_unique<FclRestore>();
        ctl_->initData = new FSRInitData();
        ctl_->initData->backupDomainNumber = kDomain;
        ctl_->initData->jobId = kJobId;
        ctl_->initData->appType = 29;
        ctl_->setParams = new FSRSetParams();
        ctl_->setParams->restoreOptions = RESTORE_OPT_RESTART | RESTORE_OPT_SKIP_TO_RESTART_POINT;
        ctl_->event = new EvEvent(kJobId);
        ctl_->statistics = new FsRestoreStatistics(100);
    }
    void TearDown() override
    {
        // The controller goes first, while what the base fixture set up still stands.
        ctl_.reset();
        RestartFileTest::TearDown();
    }
    std::unique_ptr<FclRestore> ctl_;
};

TEST_F(RestartControllerTest, KeeperGivesTheRestartPointOnlyToARestartableJob)
{
    WriteBytes(RecordPath(), RecordBytes(250, "/src/item"));
    ctl_->setParams->restoreOptions = RESTORE_OPT_SKIP_TO_RESTART_POINT;
    // True with no keeper means that none was wanted. The skip bit alone does not make a job
    // restartable, so the sound record on disk is left unused.
    ASSERT_TRUE(ctl_->makeRestartKeeper());
    EXPECT_EQ(ctl_->restartKeeper, nullptr);
    EXPECT_EQ(ctl_->restartFileNumber, 0u);

    ctl_->setParams->restoreOptions = RESTORE_OPT_RESTART | RESTORE_OPT_SKIP_TO_RESTART_POINT;
    ASSERT_TRUE(ctl_->makeRestartKeeper());
    ASSERT_NE(ctl_->restartKeeper, nullptr);
    EXPECT_EQ(ctl_->restartFileNumber, 250u);
    EXPECT_TRUE(log_->has("Restart point: item 250 [/src/item]"));
}

TEST_F(RestartControllerTest, KeeperThatCannotBeMadeRaisesTheMajorEvent)
{
    WriteSettings("", "FileSystemAgentInstalled=0");
    // False is kept for a restartable job whose keeper could not be made; compare the job without
    // the restart bit, which gets true and no keeper.
    EXPECT_FALSE(ctl_->makeRestartKeeper());
    EXPECT_EQ(ctl_->restartKeeper, nullptr);
    EXPECT_TRUE(log_->has("Could not initialize FsRestoreRestart object"));
    EXPECT_TRUE(JournalHasCode(FCL_ERR_RESTART_FILE));
}

TEST_F(RestartControllerTest, RecordCountsTheSkippedItemsAndStopsMovingAtAStop)
{
    WriteBytes(RecordPath(), RecordBytes(5, "/src/e"));
    ASSERT_TRUE(ctl_->makeRestartKeeper());
    // The run again left four items out before its restart point, then restored from the stream.
    ctl_->noteRestartSkip(4);
    // Each item is a whole mebibyte, so each one causes a write. The count is the skipped items
    // plus the restored ones: 4 + 1 gives 5 for /src/e, then 4 + 2 gives 6 for /src/f.
    for (const char* name : {"/src/e", "/src/f"}) {
        ctl_->statistics->setCurrFileSize(kMiB);
        ctl_->statistics->fileSucceeded();
        // The results lock is held while the item is noted, and is released at the end of each
        // turn before it is taken again.
        auto_lock hold = ctl_->lockResults();
        ctl_->noteItemForRestart(name);
    }
    EXPECT_EQ(FileBytes(RecordPath()), RecordBytes(6, "/src/f")) << "four skipped and two restored";

    // Items a stop cuts short are failures; the record stays so the next run redoes them.
    ctl_->stopReceived.store(1);
    ctl_->statistics->setCurrFileSize(kMiB);
    ctl_->statistics->fileFailed();
    {
        auto_lock hold = ctl_->lockResults();
        ctl_->noteItemForRestart("/src/g");
    }
    EXPECT_EQ(FileBytes(RecordPath()), RecordBytes(6, "/src/f"));
}

TEST_F(RestartControllerTest, SnapshotPathsBeforeTheRestartPointAreLeftOutAndCounted)
{
    // Only the position counts when skipping: the recorded name /snap/j differs from the path sent
    // below, and item 10 is still found.
    WriteBytes(RecordPath(), RecordBytes(10, "/snap/j"));
    ASSERT_TRUE(ctl_->makeRestartKeeper());
    auto* paths = new FSRSrcPath[1];
    paths[0].path = strdup("/");
    std::string dest = dir_ + "/dest";
    ctl_->factory =
        new FsRestoreUnixObjectsFactory(nullptr, paths, 1, dest.data(), ctl_->setParams->restoreOptions, ctl_.get());
    // No archive is opened in this test, so the open state is set by hand.
    ctl_->archiveOpen = 1;

    char path[] = "/snap/x";
    for (int n = 1; n <= 10; ++n) {
        FSRSnapSrcPath msg;
        msg.snapSrcPath = path;
        // False tells that the path was left out. Paths 1 to 9 lie before the point; the tenth is
        // the recorded item itself and is restored again, so the skipped count ends at 9 and not
        // 10.
        EXPECT_EQ(ctl_->OnMsgSnapSrc(&msg), n == 10) << "path " << n;
    }
    EXPECT_EQ(ctl_->restartSkippedItems.load(), 9u);
    // An array counts all its paths: 10 + 3 is past the point, so it goes on and nothing more is left out.
    FSRSnapSrcPathArray array;
    array.count = 3;
    EXPECT_TRUE(ctl_->OnMsgSnapSrcArray(&array));
    EXPECT_EQ(ctl_->currentFileNumber, 13u);
    EXPECT_EQ(ctl_->restartSkippedItems.load(), 9u);
}

}  // namespace
