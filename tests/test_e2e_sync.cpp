// End to end over real sockets: a synchronising restore driven by a map file. Each source folder
// goes to its own destination with that destination's owner, a file changed on the destination
// is kept and the restored one becomes its conflict copy, and the sync subclient's scan lock is
// held while the job runs and free after it, also after a job that failed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/threads.h"
#include "restore/codec/archive_file.h"
#include "tests/e2e_test_support.h"

namespace fs = std::filesystem;

namespace {

using fsrtest::Pattern;
using fsrtest::ReadText;

class EndToEndSync : public fsrtest::EndToEndFixture {
protected:
    void SetUp() override
    {
        EndToEndFixture::SetUp();
        client_ = "synce2e-" + std::to_string(getpid());
    }
    void TearDown() override
    {
        WqNamedMutex::remove(MutexName());
        EndToEndFixture::TearDown();
    }
    std::string MutexName() const { return "fsr-sync-subclient-" + client_; }

    // Restores with the map file `lines` while a thread of this process watches the scan lock;
    // the exit status of fsr-peer. `heldSeen` tells whether the lock was found taken meanwhile.
    int SyncRestore(const std::string& lines, bool* heldSeen)
    {
        const fs::path map = dir_ / "sync.map";
        std::ofstream(map) << lines;
        std::atomic<bool> done{false};
        std::atomic<bool> held{false};
        std::thread watcher([&] {
            WqNamedMutex mutex(MutexName());
            while (!done.load()) {
                if (mutex.lock(1) == 1)
                    mutex.unlock();
                else
                    held = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        const int status = RestoreTo(dest_, {"--setting", "FileSystemAgent", "sSyncRestoreMapFile", map.string(),
                                             "--setting", "Platform", "ClientName", client_, "--data-rate", "400000"});
        done = true;
        watcher.join();
        *heldSeen = held.load();
        return status;
    }

    bool LockFree()
    {
        WqNamedMutex mutex(MutexName());
        if (mutex.lock(100) != 1)
            return false;
        mutex.unlock();
        return true;
    }

    std::string HostLog() { return ReadText(dir_ / "job" / "fsrestore.log"); }

    std::string client_;
};

TEST_F(EndToEndSync, FoldersGoToTheirDestinationsWithOwnersConflictCopiesAndTheScanLock)
{
    std::ofstream(src_ / "a.txt") << "from the backup";
    std::ofstream(src_ / "sub" / "b.txt") << Pattern(300000, 1);
    std::ofstream(src_ / "sub" / "deeper" / "c.bin") << Pattern(500000, 2);
    fs::create_directories(src_ / "other");
    std::ofstream(src_ / "other" / "o.txt") << "to a destination that does not exist yet";
    time_t old = 1000000000;
    struct timespec times[2] = {{old, 0}, {old, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (src_ / "a.txt").c_str(), times, 0), 0);

    // The destinations exist; the top one holds an a.txt changed after the last sync backup (none
    // is known in file mode) yet older than the backup's, so that the item is read, not skipped.
    fs::create_directories(dest_ / "top");
    fs::create_directories(dest_ / "subdest");
    std::ofstream(dest_ / "top" / "a.txt") << "changed here";
    struct timespec older[2] = {{old - 1000, 0}, {old - 1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dest_ / "top" / "a.txt").c_str(), older, 0), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown((dest_ / "subdest").c_str(), 4321, 4322), 0);
        ASSERT_EQ(chown((src_ / "other" / "o.txt").c_str(), 2345, 2346), 0);
    } else
        GTEST_LOG_(INFO) << "not root: the destination's owner is the caller, owners are checked against it";
    struct stat destOwner {};
    ASSERT_EQ(stat((dest_ / "subdest").c_str(), &destOwner), 0);

    BackUp();
    ASSERT_FALSE(HasFatalFailure());
    bool heldSeen = false;
    const int status = SyncRestore(src_.string() + "/sub$" + dest_.string() + "/subdest\n" + src_.string() + "/other$" +
                                       dest_.string() + "/fresh\n" + src_.string() + "$" + dest_.string() + "/top\n",
                                   &heldSeen);
    ASSERT_EQ(status, 0) << output_ << HostLog();

    // The longest source wins: sub goes to subdest, the rest to top.
    EXPECT_EQ(ReadText(dest_ / "subdest" / "b.txt"), Pattern(300000, 1));
    EXPECT_EQ(ReadText(dest_ / "subdest" / "deeper" / "c.bin"), Pattern(500000, 2));
    EXPECT_FALSE(fs::exists(dest_ / "top" / "sub"));
    for (const fs::path& p : {dest_ / "subdest" / "b.txt", dest_ / "subdest" / "deeper" / "c.bin"}) {
        SCOPED_TRACE(p.string());
        struct stat st {};
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, destOwner.st_uid);
        EXPECT_EQ(st.st_gid, destOwner.st_gid);
    }

    // A destination without an owner (it did not exist) leaves the item its backed-up owner,
    // not root's.
    struct stat fresh {
    }, backedUp{};
    ASSERT_EQ(stat((dest_ / "fresh" / "o.txt").c_str(), &fresh), 0);
    ASSERT_EQ(stat((src_ / "other" / "o.txt").c_str(), &backedUp), 0);
    EXPECT_EQ(fresh.st_uid, backedUp.st_uid);
    EXPECT_EQ(fresh.st_gid, backedUp.st_gid);

    // The local change stays; the restored a.txt is its conflict copy beside it.
    EXPECT_EQ(ReadText(dest_ / "top" / "a.txt"), "changed here");
    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(dest_ / "top"))
        if (entry.path().filename().string().find(".wqconflict") != std::string::npos)
            copies.push_back(entry.path());
    ASSERT_EQ(copies.size(), 1u) << HostLog();
    EXPECT_EQ(copies[0].filename().string().rfind("a.[", 0), 0u) << copies[0];
    EXPECT_EQ(copies[0].extension(), ".txt");
    EXPECT_EQ(ReadText(copies[0]), "from the backup");

    EXPECT_TRUE(heldSeen) << "the scan lock was not held while the job ran";
    EXPECT_TRUE(LockFree());
    const std::string log = HostLog();
    EXPECT_NE(log.find("Suspending Sync Scan Check"), std::string::npos);
    EXPECT_NE(log.find("Resuming Sync Scan Check"), std::string::npos);
}

TEST_F(EndToEndSync, AFailedJobGivesTheScanLockBackToo)
{
    std::ofstream(src_ / "first.txt") << "first";
    std::ofstream(src_ / "sub" / "big") << Pattern(3 * 65536 + 100, 3);
    std::ofstream(src_ / "z.txt") << "last";
    fs::create_directories(dest_ / "all");
    BackUp();
    ASSERT_FALSE(HasFatalFailure());
    // The archive cut inside the big file: the job fails.
    const fs::path afile = dir_ / "archive" / "1.afile";
    std::string bytes = ReadText(afile);
    ASSERT_GT(bytes.size(), 100000u);
    bytes.resize(bytes.size() / 2);
    std::ofstream(afile, std::ios::binary | std::ios::trunc) << bytes;

    bool heldSeen = false;
    const int status = SyncRestore(src_.string() + "$" + dest_.string() + "/all\n", &heldSeen);
    EXPECT_NE(status, 0) << output_;
    EXPECT_TRUE(heldSeen);
    EXPECT_TRUE(LockFree()) << HostLog();
    EXPECT_NE(HostLog().find("Resuming Sync Scan Check"), std::string::npos);
}

}  // namespace
