// Item workers: independent small regular files restored on worker threads while the pipeline
// thread goes on. The queue on its own (stream order of the records, bounds, a full disk, names in
// flight), then whole jobs through the pipeline thread of a running controller, with and without
// workers: every item on disk as in the stream, every item recorded once, in stream order, with
// its own code.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controller_test_support.h"
#include "pipeline_test_support.h"
#include "platform/error_codes.h"
#include "platform/results.h"
#include "restore/codec/format.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/item_workers.h"
#include "restore/controller/messages.h"
#include "restore/controller/statistics.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/objects/dir_walk.h"
#include "restore/objects/fs_ops.h"
#include "restore/objects/inode_table.h"
#include "restore/objects/restore_object.h"

namespace fs = std::filesystem;

namespace {

using fsrtest::Buffer;
using fsrtest::MoverScript;

// ---- The queue on its own ------------------------------------------------------------------------

std::unique_ptr<FsItemJob> NumberedJob(int n, size_t bytes = 0)
{
    auto job = std::make_unique<FsItemJob>();
    job->headerName = std::to_string(n);
    job->destName = "/d/" + std::to_string(n);
    job->data.assign(bytes, 'x');
    return job;
}

TEST(ItemWorkersQueue, RecordsComeInStreamOrderWhateverOrderTheRunsEndIn)
{
    // Also with fewer workers than queued jobs: a running worker takes new jobs without a wake,
    // and none may be left waiting in the queue.
    for (const unsigned threads : {1u, 2u, 4u}) {
        SCOPED_TRACE(threads);
        std::mutex lock;
        std::vector<int> recorded;
        {
            FsItemWorkers workers(
                threads, 16, 1 << 20,
                [](FsItemJob& job) {
                    // Later jobs often end first.
                    const int n = std::stoi(job.headerName);
                    std::this_thread::sleep_for(std::chrono::microseconds((n * 7919) % 1500));
                },
                [&](FsItemJob& job) {
                    std::lock_guard<std::mutex> hold(lock);
                    recorded.push_back(std::stoi(job.headerName));
                });
            for (int i = 0; i < 300; ++i)
                workers.submit(NumberedJob(i));
            workers.drain();
            EXPECT_TRUE(workers.idle());
            std::lock_guard<std::mutex> hold(lock);
            ASSERT_EQ(recorded.size(), 300u);
        }
        for (int i = 0; i < 300; ++i)
            ASSERT_EQ(recorded[static_cast<size_t>(i)], i);
    }
}

TEST(ItemWorkersQueue, SubmitWaitsWhileTheQueueHoldsItsBoundOfJobsOrBytes)
{
    struct Case {
        const char* name;
        size_t maxJobs;
        size_t maxBytes;
        size_t jobBytes;
        int fitting;  // jobs taken before the next one must wait
    };
    const Case cases[] = {
        {"jobs", 3, 1 << 20, 10, 3},
        {"bytes", 64, 1000, 400, 2},
        {"one job larger than the byte bound still goes in alone", 64, 100, 400, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex lock;
        std::condition_variable cv;
        bool release = false;
        FsItemWorkers workers(
            1, c.maxJobs, c.maxBytes,
            [&](FsItemJob&) {
                std::unique_lock<std::mutex> hold(lock);
                cv.wait(hold, [&] { return release; });
            },
            [](FsItemJob&) {});
        for (int i = 0; i < c.fitting; ++i)
            workers.submit(NumberedJob(i, c.jobBytes));
        std::atomic<bool> taken{false};
        std::thread late([&] {
            workers.submit(NumberedJob(99, c.jobBytes));
            taken = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_FALSE(taken.load()) << "the queue took more than its bound";
        {
            std::lock_guard<std::mutex> hold(lock);
            release = true;
        }
        cv.notify_all();
        late.join();
        EXPECT_TRUE(taken.load());
        workers.drain();
    }
}

TEST(ItemWorkersQueue, FullDiskRecordsTheJobsBeforeItAndNoneFromItOn)
{
    constexpr int kFull = 40;
    std::mutex lock;
    std::vector<int> recorded;
    std::atomic<int> ran{0};
    std::atomic<int> lastRan{-1};
    FsItemWorkers workers(
        3, 8, 1 << 20,
        [&](FsItemJob& job) {
            ++ran;
            const int n = std::stoi(job.headerName);
            lastRan = std::max(lastRan.load(), n);
            if (n == kFull)
                job.diskFull = true;
            else
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        },
        [&](FsItemJob& job) {
            std::lock_guard<std::mutex> hold(lock);
            recorded.push_back(std::stoi(job.headerName));
        });
    for (int i = 0; i < 200 && !workers.diskFull(); ++i)
        workers.submit(NumberedJob(i));
    workers.drain();
    EXPECT_TRUE(workers.diskFull());
    const int ranBefore = ran.load();
    workers.submit(NumberedJob(500));  // after a full disk: never run
    workers.drain();
    EXPECT_EQ(ran.load(), ranBefore);
    // One directory, so one worker at a time in stream order: nothing after the full disk ran,
    // not even a job taken along with it.
    EXPECT_EQ(lastRan.load(), kFull);
    std::lock_guard<std::mutex> hold(lock);
    ASSERT_EQ(recorded.size(), static_cast<size_t>(kFull));
    for (int i = 0; i < kFull; ++i)
        EXPECT_EQ(recorded[static_cast<size_t>(i)], i);
}

// Jobs later in the stream that other workers finished while the one that fills the disk was
// running are handed to the discard step, each once; no job that ran is left unaccounted for.
TEST(ItemWorkersQueue, JobsThatRanAfterTheFullDiskAreDiscarded)
{
    constexpr int kFull = 10;
    std::mutex lock;
    std::vector<int> recorded, discarded, ran;
    FsItemWorkers workers(
        3, 64, 1 << 20,
        [&](FsItemJob& job) {
            const int n = std::stoi(job.headerName);
            if (n == kFull) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                job.diskFull = true;
            }
            std::lock_guard<std::mutex> hold(lock);
            ran.push_back(n);
        },
        [&](FsItemJob& job) {
            std::lock_guard<std::mutex> hold(lock);
            recorded.push_back(std::stoi(job.headerName));
        },
        {}, {},
        [&](FsItemJob& job) {
            std::lock_guard<std::mutex> hold(lock);
            discarded.push_back(std::stoi(job.headerName));
        });
    for (int i = 0; i < 40; ++i) {
        auto job = NumberedJob(i);
        job->destName = "/d" + std::to_string(i % 3) + "/" + std::to_string(i);  // three directories
        workers.submit(std::move(job));
    }
    workers.drain();
    ASSERT_TRUE(workers.diskFull());
    std::lock_guard<std::mutex> hold(lock);
    std::vector<int> before(kFull);
    for (int i = 0; i < kFull; ++i)
        before[size_t(i)] = i;
    EXPECT_EQ(recorded, before);
    EXPECT_FALSE(discarded.empty()) << "no job ran beside the one that filled the disk";
    std::vector<int> accounted = recorded;
    accounted.push_back(kFull);
    accounted.insert(accounted.end(), discarded.begin(), discarded.end());
    std::sort(accounted.begin(), accounted.end());
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(accounted, ran);
    for (const int n : discarded)
        EXPECT_GT(n, kFull);
}

TEST(ItemWorkersQueue, OneDirectoryIsWrittenByOneWorkerAtATime)
{
    // Creates in one directory serialise on its lock in the kernel: its jobs never run at once,
    // whatever the order they come in, and every one is still recorded in stream order.
    std::mutex lock;
    std::map<std::string, int> inDir;
    int mostAtOnce = 0;
    std::vector<int> recorded;
    {
        FsItemWorkers workers(
            4, 64, 1 << 20,
            [&](FsItemJob& job) {
                const std::string dir = job.destName.substr(0, job.destName.rfind('/'));
                {
                    std::lock_guard<std::mutex> hold(lock);
                    mostAtOnce = std::max(mostAtOnce, ++inDir[dir]);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(300));
                std::lock_guard<std::mutex> hold(lock);
                --inDir[dir];
            },
            [&](FsItemJob& job) {
                std::lock_guard<std::mutex> hold(lock);
                recorded.push_back(std::stoi(job.headerName));
            });
        for (int i = 0; i < 120; ++i) {
            auto job = NumberedJob(i);
            // Runs of a directory, and directories that come back.
            job->destName = "/d/" + std::to_string((i / 7) % 5) + "/" + std::to_string(i);
            workers.submit(std::move(job));
        }
        workers.drain();
    }
    EXPECT_EQ(mostAtOnce, 1);
    ASSERT_EQ(recorded.size(), 120u);
    for (int i = 0; i < 120; ++i)
        EXPECT_EQ(recorded[static_cast<size_t>(i)], i);
}

TEST(ItemWorkersQueue, ItemDoneElsewhereIsRecordedAfterTheJobsBeforeIt)
{
    std::mutex lock;
    std::condition_variable cv;
    bool release = false;
    std::vector<int> recorded;
    FsItemWorkers workers(
        2, 8, 1 << 20,
        [&](FsItemJob& job) {
            if (job.headerName != "0")
                return;
            std::unique_lock<std::mutex> hold(lock);
            cv.wait(hold, [&] { return release; });
        },
        [&](FsItemJob& job) {
            std::lock_guard<std::mutex> hold(lock);
            recorded.push_back(std::stoi(job.headerName));
        });
    workers.submit(NumberedJob(0));
    workers.submitDone(NumberedJob(1));
    workers.submit(NumberedJob(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> hold(lock);
        EXPECT_TRUE(recorded.empty()) << "recorded before the job ahead of it";
        release = true;
    }
    cv.notify_all();
    workers.drain();
    // With nothing ahead of it, it is recorded before submitDone returns.
    workers.submitDone(NumberedJob(3));
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(recorded, (std::vector<int>{0, 1, 2, 3}));
}

TEST(ItemWorkersQueue, NameInFlightConflictsWithItselfItsDirectoriesAndWhatLiesBelowIt)
{
    std::mutex lock;
    std::condition_variable cv;
    bool release = false;
    FsItemWorkers workers(
        1, 8, 1 << 20,
        [&](FsItemJob&) {
            std::unique_lock<std::mutex> hold(lock);
            cv.wait(hold, [&] { return release; });
        },
        [](FsItemJob&) {});
    auto job = std::make_unique<FsItemJob>();
    job->destName = NormalisedPath("/dest//a/./b/c");
    EXPECT_EQ(job->destName, "/dest/a/b/c");
    workers.submit(std::move(job));
    const struct {
        const char* name;
        bool conflicts;
    } cases[] = {
        {"/dest/a/b/c", true},  {"/dest/a/b", true},     {"/dest/a", true},
        {"/dest", true},        {"/dest/a/b/c/d", true}, {"/dest/a/b/cd", false},
        {"/dest/a/b/x", false}, {"/dest/a/bc", false},   {"/other/a/b/c", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(workers.conflicts(c.name), c.conflicts) << c.name;
    {
        std::lock_guard<std::mutex> hold(lock);
        release = true;
    }
    cv.notify_all();
    workers.drain();
    EXPECT_FALSE(workers.conflicts("/dest/a/b/c")) << "a finished job holds no name";
}

TEST(ItemWorkersQueue, AJobReusedForTheNextItemCarriesNothingOfTheLastOne)
{
    // The run leaves in the job what a worker leaves: a result name, an error, flags.
    FsItemWorkers workers(
        1, 8, 1 << 20,
        [](FsItemJob& job) {
            job.errCode = 7;
            job.resultName = "/d/result-of-the-last-item";
            job.cloudFailure = true;
            job.skipResultsLine = true;
        },
        [](FsItemJob&) {});
    auto first = NumberedJob(1, 100);
    first->pieces = {60, 40};
    first->size = 100;
    first->compSize = 100;
    const FsItemJob* used = first.get();
    workers.submit(std::move(first));
    workers.drain();
    workers.submit(NumberedJob(2));  // sets the committed job aside for the next item
    workers.drain();
    std::unique_ptr<FsItemJob> next = workers.newJob();
    ASSERT_EQ(next.get(), used) << "the committed job is the next item's";
    EXPECT_EQ(next->object, nullptr);
    EXPECT_TRUE(next->headerName.empty());
    EXPECT_TRUE(next->destName.empty());
    EXPECT_TRUE(next->data.empty());
    EXPECT_TRUE(next->pieces.empty());
    EXPECT_EQ(next->size, 0u);
    EXPECT_EQ(next->compSize, 0u);
    EXPECT_EQ(next->errCode, 0u);
    EXPECT_TRUE(next->resultName.empty());
    EXPECT_FALSE(next->diskFull);
    EXPECT_FALSE(next->cloudFailure);
    EXPECT_FALSE(next->skipResultsLine);
    EXPECT_EQ(next->state, FsItemJob::State::Queued);
    EXPECT_FALSE(next->dropped);
    EXPECT_EQ(next->bytes, 0u);
    EXPECT_EQ(next->dirKey, 0u);
    EXPECT_NE(workers.newJob(), nullptr) << "without a spare, a new job";
}

TEST(ItemWorkersQueue, ARestoredItemsObjectIsDeletedOnTheThreadThatTakesItsJobAgain)
{
    // The object of a restored item is deleted where its job is handed out again (the thread
    // that made it); a failed item's at its record, as any object was before.
    struct Watched : FsRestoreObject {
        Watched(std::mutex& lock, std::vector<std::pair<std::string, std::thread::id>>& gone, std::string name)
            : lock_(lock), gone_(gone), name_(std::move(name))
        {
        }
        ~Watched() override
        {
            std::lock_guard<std::mutex> hold(lock_);
            gone_.emplace_back(name_, std::this_thread::get_id());
        }
        std::mutex& lock_;
        std::vector<std::pair<std::string, std::thread::id>>& gone_;
        std::string name_;
    };
    std::mutex lock;
    std::vector<std::pair<std::string, std::thread::id>> gone;
    auto deleted = [&]() {
        std::lock_guard<std::mutex> hold(lock);
        return gone;
    };
    FsItemWorkers workers(
        1, 8, 1 << 20,
        [](FsItemJob& job) {
            if (job.headerName == "failed")
                job.errCode = 7;
        },
        [](FsItemJob&) {});
    auto restored = NumberedJob(1);
    restored->headerName = "restored";
    restored->object = new Watched(lock, gone, "restored");
    workers.submit(std::move(restored));
    workers.drain();
    EXPECT_TRUE(deleted().empty()) << "kept with its job";

    auto failed = NumberedJob(2);
    failed->headerName = "failed";
    failed->object = new Watched(lock, gone, "failed");
    workers.submit(std::move(failed));  // sets the first job aside for the next item
    workers.drain();
    ASSERT_EQ(deleted().size(), 1u);
    EXPECT_EQ(deleted()[0].first, "failed");
    EXPECT_NE(deleted()[0].second, std::this_thread::get_id()) << "at its record, on the worker";

    std::unique_ptr<FsItemJob> next = workers.newJob();
    ASSERT_EQ(deleted().size(), 2u);
    EXPECT_EQ(deleted()[1].first, "restored");
    EXPECT_EQ(deleted()[1].second, std::this_thread::get_id());
    EXPECT_EQ(next->object, nullptr);
    EXPECT_EQ(next->leftover, nullptr);
}

TEST(ItemWorkersQueue, NamesAreComparedWithEmptyAndDotComponentsLeftOut)
{
    const struct {
        const char* path;
        const char* normalised;
    } cases[] = {
        {"", ""},        {"/", "/"},           {".", ""},         {"./a", "a"},       {"a/", "a"},
        {"/./", "/"},    {"//a//b//", "/a/b"}, {"/a/./b/.", "/a/b"}, {"a/../b", "a/../b"},
        {"/a/.b/c", "/a/.b/c"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NormalisedPath(c.path), c.normalised) << c.path;
}

// ---- Whole jobs through the pipeline thread --------------------------------------------------------

// The result lines of the items ("Restore NAME(TYPE), ToBeCounted=..., ErrCode=N, ...") as
// "NAME N", in the order they were recorded.
constexpr char kResultLine[] = "), ToBeCounted=";
std::vector<std::string> ItemResults(const fsrtest::CapturingLog& log)
{
    std::vector<std::string> out;
    for (const std::string& line : log.lines()) {
        if (line.rfind("Restore ", 0) != 0 || line.find(kResultLine) == std::string::npos)
            continue;
        const std::string s = line.substr(8);
        const size_t code = s.find("ErrCode=");
        out.push_back(s.substr(0, s.rfind('(', code)) + " " + std::to_string(std::atoll(s.c_str() + code + 8)));
    }
    return out;
}

struct Item {
    enum Kind { File, Dir, Link } kind = File;
    std::string name;  // below /src
    std::string data;  // contents, or a link's target
    mode_t mode = 0644;
    uint32_t nlink = 1;
    uint64_t inode = 0;
    time_t mtime = 0;
};

std::string Pattern(size_t length, unsigned seed)
{
    std::string s(length, '\0');
    uint32_t v = seed * 2654435761u + 1;
    for (size_t i = 0; i < length; ++i) {
        v = v * 1103515245u + 12345u;
        s[i] = static_cast<char>((v >> 16) | 1);
    }
    return s;
}

void AddItem(MoverScript& script, const Item& item)
{
    RZFileHeader h;
    std::memset(static_cast<void*>(&h), 0, sizeof h);
    h.h_version = 2;
    const mode_t type = item.kind == Item::Dir ? 040000 : item.kind == Item::Link ? 0120000 : 0100000;
    h.h_mode = type | item.mode;
    h.h_size = item.data.size();
    h.h_nlink = item.nlink;
    h.setInode(item.inode);
    h.h_dev = 5;
    h.h_uid = geteuid();
    h.h_gid = getegid();
    h.h_mtime = static_cast<uint64_t>(item.mtime);
    h.h_atime = static_cast<uint32_t>(item.mtime);
    h.h_ctime = static_cast<uint64_t>(item.mtime);
    h.h_platform = RZ_PLATFORM_UNIX;
    const std::string path = "/src/" + item.name;
    std::snprintf(h.h_filename, sizeof h.h_filename, "%s", path.c_str());
    h.h_namelen = static_cast<uint32_t>(path.size() + 1);
    std::vector<unsigned char> payload = EncodeFileHeaderPayload(h);
    script.buffers.push_back(BuildPipelineBuffer(PL_FS_HDR, payload.data(), payload.size(), FSR_BUF_FLAG_ITEM_START));
    for (size_t at = 0; at < item.data.size();) {
        const size_t n = std::min<size_t>(item.data.size() - at, FSR_MAX_DATA_PAYLOAD);
        script.buffers.push_back(BuildPipelineBuffer(PL_DATA, item.data.data() + at, n));
        at += n;
    }
    script.buffers.push_back(BuildPipelineBuffer(PL_FS_EOF, nullptr, 0));
}

class ItemWorkersJob : public fsrtest::DataMoverJobTest {
protected:
    void SetUp() override
    {
        DataMoverJobTest::SetUp();
        dest_ = dir_ + "/restored";
        fs::create_directories(dest_);
    }
    void StartJob(MoverScript script, int workers, int readTimeoutSeconds = 20)
    {
        // Two jobs in one process: a factory made at the last one's address with the same job id
        // would otherwise keep that job's hard-link table.
        FsRestoreResetJobTables();
        mover_ = std::make_unique<fsrtest::TestDataMover>(dir_, std::move(script));
        WriteSettings("[FileSystemAgent]\nnRestoreItemWorkers=" + std::to_string(workers) + "\n",
                      mover_->platformSettings(readTimeoutSeconds));
        ASSERT_NO_FATAL_FAILURE(fsrtest::StartController(link_, ctl_));
        // One source path, its own component stripped: /src/x lands at restored/x.
        FSRSrcPath* paths = new FSRSrcPath[1];
        paths[0].path = strdup("/src");
        paths[0].stripLevel = 1;
        paths[0].index = 0;
        uint64_t options = RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_STRIP_LEVEL_TRANSLATION;
        if (folderTimes_) {
            // With its results file: a directory's line comes with its times.
            options |= RESTORE_OPT_RECORD_RESULTS;
            ctl_->resultsStore = new StoreResults(2, 77, true, nullptr);
            ASSERT_FALSE(ctl_->resultsStore->openFile(StoreResults::kRestoreResults, true, false));
            if (ctl_->unixCompanion)
                ctl_->unixCompanion->SetTimestampRestoreEnabled(true);
        }
        ctl_->factory = new FsRestoreUnixObjectsFactory(nullptr, paths, 1, dest_.data(), options, ctl_.get());
        loop_ = std::thread([this] { ctl_->receiveRestoreMsgs(); });
        fsrtest::PeerOpenArchive(*link_.peer);
    }
    bool FirReceives(unsigned long code, int seconds = 30)
    {
        return fsrtest::PeerReceivesCode(*link_.peer, code, seconds);
    }
    // The whole archive file read, then the job's end (folder times) and finalisation.
    void FinishJob()
    {
        ASSERT_TRUE(fsrtest::WaitFor([this] { return ctl_->readPipelineRunning == 0; }, 60000));
        fsrtest::PeerSend(*link_.peer, FSR_MSG_CLOSE_ARCHIVE);
        fsrtest::PeerSend(*link_.peer, FSR_MSG_RESTORE_END);
        ASSERT_TRUE(fsrtest::WaitFor([this] { return ctl_->terminateReceiveMsgs.load() != 0; }, 60000));
        loop_.join();
        ctl_->finalize();
    }
    std::string Dest(const std::string& name) const { return dest_ + "/" + name; }

    std::string dest_;
    // The job restores folder times at its end (the parameters would decide it).
    bool folderTimes_ = false;
};

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A job of every kind the stream mixes: directories, many small files in them, a symbolic link,
// a hard-link group, a file larger than a job, the same name twice, and a file whose directory is
// planted as a regular file (it fails on its worker). With workers and without, the disk and the
// records are the same, and the records keep the stream's order.
TEST_F(ItemWorkersJob, MixedJobIsRestoredAndRecordedAsWithoutWorkers)
{
    std::vector<Item> items;
    time_t when = 946684800;  // 2000
    auto add = [&](Item item) {
        item.mtime = when;
        when += 3600;
        items.push_back(std::move(item));
    };
    unsigned seed = 1;
    for (const char* dir : {"a", "b"}) {
        add({Item::Dir, dir, "", 0750});
        for (int i = 0; i < 120; ++i) {
            const mode_t mode = i % 3 == 0 ? 0600 : i % 3 == 1 ? 0644 : 04755;
            add({Item::File, std::string(dir) + "_f" + std::to_string(i), Pattern((i * 397) % 9000, seed++), mode});
            if (i == 20)
                add({Item::File, std::string(dir) + "_same", Pattern(3000, 1000), 0644});
            if (i == 90)
                add({Item::File, std::string(dir) + "_same", Pattern(1500, 2000), 0600});
        }
        add({Item::Link, std::string(dir) + "_link", std::string(dir) + "_f1"});
        const std::string linked = Pattern(500, seed++);
        const uint64_t inode = 777 + seed;
        add({Item::File, std::string(dir) + "_hard1", linked, 0644, 2, inode});
        add({Item::File, std::string(dir) + "_f-after-hard", Pattern(100, seed++)});
        add({Item::File, std::string(dir) + "_hard2", linked, 0644, 2, inode});
        items.back().mtime = items[items.size() - 3].mtime;  // one inode, one time
        add({Item::File, std::string(dir) + "_big", Pattern(3 * 1024 * 1024 + 5, seed++)});
        add({Item::File, std::string(dir) + "_blocked", Pattern(10, seed++)});
        items.back().mtime = 4102444800;  // newer than what is in its way: not skipped, refused
        for (int i = 0; i < 30; ++i)
            add({Item::File, std::string(dir) + "_g" + std::to_string(i), Pattern(i * 50, seed++)});
    }
    // Directories of files: each directory is restored while the files before it are in flight.
    for (const char* dir : {"c", "c/sub", "d"}) {
        add({Item::Dir, dir, "", 0555});
        for (int i = 0; i < 40; ++i)
            add({Item::File, std::string(dir) + "/f" + std::to_string(i), Pattern(100 + i * 30, seed++), 0644});
    }

    std::vector<std::string> withoutWorkers;
    folderTimes_ = true;
    for (int workers : {0, 4}) {
        SCOPED_TRACE(workers ? "with workers" : "without workers");
        TearDown();
        SetUp();
        MoverScript script;
        for (const Item& item : items)
            AddItem(script, item);
        script.buffers.push_back(BuildPipelineBuffer(PL_FS_CLOSE_AFILE, nullptr, 0));
        // Directories planted where the two "blocked" files go: their open fails.
        fs::create_directories(Dest("a_blocked/in-the-way"));
        fs::create_directories(Dest("b_blocked/in-the-way"));
        // Closes that take a little time keep a directory's files in flight when the directory
        // comes, however the threads are scheduled.
        struct SlowCloses : FsOps {
            ~SlowCloses() override { FsOps::SetForTests(nullptr); }
            int close(int fd) override
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                return FsOps::close(fd);
            }
        } slowCloses;
        FsOps::SetForTests(&slowCloses);
        StartJob(std::move(script), workers);
        ASSERT_TRUE(FirReceives(FSR_MSG_SUCCESS));
        FinishJob();
        EXPECT_EQ(log_->has("Restore item workers started"), workers > 0);
        EXPECT_EQ(log_->has("restored beside the item workers"), workers > 0);

        // The records: one per item, in stream order, the planted names failed with the
        // creation error and nothing else failed.
        const std::vector<std::string> records = ItemResults(*log_);
        ASSERT_EQ(records.size(), items.size()) << ::testing::PrintToString(records);
        for (size_t i = 0; i < items.size(); ++i) {
            const bool blocked = items[i].name.find("_blocked") != std::string::npos;
            // A failed open is recorded under the name in the stream.
            const std::string expected =
                (blocked ? "/src/" + items[i].name : Dest(items[i].name)) + (items[i].kind == Item::Dir ? "/ " : " ");
            EXPECT_EQ(records[i].rfind(expected, 0), 0u) << i << ": " << records[i];
            const std::string code = records[i].substr(records[i].rfind(' ') + 1);
            EXPECT_EQ(code, blocked ? std::to_string(FCL_ERR_CREATE) : "0") << records[i];
        }
        // The disk: every file's contents, mode, owner and time; the later copy of the name
        // given twice; the link and the hard-link group.
        for (size_t i = 0; i < items.size(); ++i) {
            const Item& item = items[i];
            SCOPED_TRACE(item.name);
            struct stat st {};
            if (item.name.find("_blocked") != std::string::npos) {
                EXPECT_TRUE(fs::is_directory(Dest(item.name) + "/in-the-way"));
                continue;
            }
            ASSERT_EQ(lstat(Dest(item.name).c_str(), &st), 0);
            if (item.kind == Item::Link) {
                ASSERT_TRUE(S_ISLNK(st.st_mode));
                EXPECT_EQ(fs::read_symlink(Dest(item.name)).string(), item.data);
                continue;
            }
            if (item.kind == Item::Dir) {
                // Its time and mode from the job-end pass, after every file restored in it (a
                // read-only directory too, restored while its files were in flight).
                EXPECT_TRUE(S_ISDIR(st.st_mode));
                EXPECT_EQ(st.st_mtime, item.mtime);
                EXPECT_EQ(st.st_mode & 07777, item.mode);
                continue;
            }
            bool later = false;
            for (size_t j = i + 1; j < items.size(); ++j)
                later = later || items[j].name == item.name;
            if (later)
                continue;
            EXPECT_EQ(st.st_mtime, item.mtime);
            EXPECT_EQ(st.st_uid, geteuid());
            EXPECT_EQ(st.st_mode & 07777, item.mode);
            EXPECT_TRUE(ReadFile(Dest(item.name)) == item.data) << "contents differ";
        }
        // The results file: one line for each item, whichever thread recorded it.
        std::istringstream lines(ReadFile(ctl_->resultsStore->getDirectory() + "/RestoreResults.txt"));
        std::map<std::string, int> lineCount;
        for (std::string line; std::getline(lines, line);)
            ++lineCount[line.substr(0, line.find(' '))];
        for (const Item& item : items) {
            const bool blocked = item.name.find("_blocked") != std::string::npos;
            const std::string name =
                blocked ? "/src/" + item.name : Dest(item.name) + (item.kind == Item::Dir ? "/" : "");
            EXPECT_EQ(lineCount[name],
                      static_cast<int>(std::count_if(items.begin(), items.end(),
                                                     [&](const Item& i) { return i.name == item.name; })))
                << name;
        }
        // The read-only directories would stop the clean-up.
        for (const char* dir : {"c", "c/sub", "d"})
            chmod(Dest(dir).c_str(), 0700);
        for (const char* dir : {"a", "b"}) {
            struct stat one {
            }, two{};
            ASSERT_EQ(stat(Dest(std::string(dir) + "_hard1").c_str(), &one), 0);
            ASSERT_EQ(stat(Dest(std::string(dir) + "_hard2").c_str(), &two), 0);
            EXPECT_EQ(one.st_ino, two.st_ino) << dir << ": the hard-link group was not linked";
        }

        ASSERT_NE(ctl_->statistics, nullptr);
        EXPECT_EQ(ctl_->statistics->getNumFilesFailed(), 2u);
        EXPECT_EQ(ctl_->statistics->getNumFilesSucceeded(), items.size() - 2);
        // The same records and byte counts as the pipeline thread alone gives.
        std::vector<std::string> relative;
        for (const std::string& r : records)
            relative.push_back(r.rfind(dest_, 0) == 0 ? r.substr(dest_.size()) : r);
        relative.push_back(std::to_string(ctl_->statistics->getNumBytesSucceeded()));
        if (workers == 0)
            withoutWorkers = relative;
        else
            EXPECT_EQ(relative, withoutWorkers);
    }
}

// Closes that take a little time keep the files before an item in flight when it comes, however
// the threads are scheduled.
struct SlowCloses : FsOps {
    SlowCloses() { FsOps::SetForTests(this); }
    ~SlowCloses() override { FsOps::SetForTests(nullptr); }
    int close(int fd) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        return FsOps::close(fd);
    }
};

// An item recorded on the pipeline thread behind a run of small files (one that gets no object, a
// directory left without its end) is recorded after every one of them.
TEST_F(ItemWorkersJob, ItemRecordedHereBehindJobsInFlightComesAfterThem)
{
    constexpr int kFiles = 200;
    struct Row {
        const char* what;
        std::vector<Item> tail;
        std::string expected;  // the record right after the files
        bool inDest;           // under the destination, else the name in the stream
    };
    const std::vector<Row> rows = {
        {"refused name",
         {{Item::File, "a/../../../evil", "evil"}},
         "/src/a/../../../evil " + std::to_string(FCL_ERR_DESTINATION_PATH),
         false},
        {"directory without its end",
         {{Item::Dir, "late", ""}, {Item::File, "after", "after"}},
         "late/ " + std::to_string(FCL_ERR_FAILED),
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TearDown();
        SetUp();
        MoverScript script;
        for (int i = 0; i < kFiles; ++i)
            AddItem(script, {Item::File, "o_f" + std::to_string(i), Pattern(100, static_cast<unsigned>(i))});
        for (const Item& item : row.tail) {
            AddItem(script, item);
            if (item.kind == Item::Dir)
                script.buffers.pop_back();  // its end of item
        }
        script.buffers.push_back(BuildPipelineBuffer(PL_FS_CLOSE_AFILE, nullptr, 0));
        SlowCloses slowCloses;
        StartJob(std::move(script), 4);
        ASSERT_TRUE(FirReceives(FSR_MSG_SUCCESS));
        FinishJob();
        const std::vector<std::string> records = ItemResults(*log_);
        ASSERT_GT(records.size(), size_t(kFiles)) << ::testing::PrintToString(records);
        for (int i = 0; i < kFiles; ++i)
            EXPECT_EQ(records[size_t(i)], Dest("o_f" + std::to_string(i)) + " 0");
        EXPECT_EQ(records[kFiles], row.inDest ? Dest(row.expected) : row.expected);
        EXPECT_FALSE(fs::exists(dir_ + "/evil"));
    }
}

// A full disk found by one worker while the others restore items later in the stream: the
// process ends on the full disk, and what stays on disk is exactly the items before the full one.
// The child runs the test again up to the statement, so the destination is the parent's.
TEST_F(ItemWorkersJob, FullDiskOnOneWorkerLeavesNoLaterItemOnDisk)
{
    constexpr int kDirs = 4, kItems = 160, kFull = 80;
    constexpr const char* kDestVariable = "FSR_TEST_FULL_WORKERS_DEST";
    std::string dest;
    if (const char* given = std::getenv(kDestVariable)) {
        dest = given;
    } else {
        char tmpl[] = "/tmp/fsr-fullworkers-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dest = tmpl;
        setenv(kDestVariable, dest.c_str(), 1);
    }
    auto name = [](int i) { return "d" + std::to_string(i % kDirs) + "/f" + std::to_string(i); };
    // ENOSPC on the full item's data, a while after the others started.
    struct FullAtOneItem : FsOps {
        std::string full;
        bool isFull(int fd) const
        {
            char target[4096] = {};
            const std::string link = "/proc/self/fd/" + std::to_string(fd);
            if (readlink(link.c_str(), target, sizeof target - 1) <= 0)
                return false;
            const std::string path = target;
            return path.size() >= full.size() && path.compare(path.size() - full.size(), full.size(), full) == 0;
        }
        ssize_t fail()
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            errno = ENOSPC;
            return -1;
        }
        ssize_t write(int fd, const void* data, size_t length) override
        {
            return isFull(fd) ? fail() : FsOps::write(fd, data, length);
        }
        ssize_t writev(int fd, const struct iovec* pieces, int count) override
        {
            return isFull(fd) ? fail() : FsOps::writev(fd, pieces, count);
        }
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            FclRestore::diskFullExitPauseSeconds = 0;
            FullAtOneItem ops;
            ops.full = "/" + name(kFull);
            FsOps::SetForTests(&ops);
            dest_ = dest;
            MoverScript script;
            for (int d = 0; d < kDirs; ++d)
                AddItem(script, {Item::Dir, "d" + std::to_string(d), "", 0755});
            for (int i = 0; i < kItems; ++i)
                AddItem(script, {Item::File, name(i), Pattern(100, static_cast<unsigned>(i))});
            script.buffers.push_back(BuildPipelineBuffer(PL_FS_CLOSE_AFILE, nullptr, 0));
            StartJob(std::move(script), 4);
            FirReceives(FSR_MSG_SUCCESS);
            std::this_thread::sleep_for(std::chrono::seconds(60));
            _exit(91);  // the full disk did not end the process
        },
        ::testing::ExitedWithCode(FSR_DISK_FULL_EXIT_STATUS), "");
    unsetenv(kDestVariable);
    for (int i = 0; i < kItems; ++i)
        EXPECT_EQ(fs::exists(dest + "/" + name(i)), i < kFull) << name(i);
    std::error_code ec;
    fs::remove_all(dest, ec);
}

// Names hard-linked to each other on disk before the job, backed up as files of their own: two
// workers must not write the one inode at once. Whichever item ends last, the file holds one
// item's contents whole, never a mix of both.
TEST_F(ItemWorkersJob, NamesSharingAnInodeOnDiskGetOneItemsContentsWhole)
{
    constexpr int kPairs = 24;
    MoverScript script;
    for (int i = 0; i < kPairs; ++i) {
        const std::string one = Dest("h" + std::to_string(i) + "_one");
        {
            std::ofstream(one) << "old";
        }
        ASSERT_EQ(link(one.c_str(), Dest("h" + std::to_string(i) + "_two").c_str()), 0);
        // Newer than what is on disk, so both overwrite; the longer one first.
        AddItem(script,
                {Item::File, "h" + std::to_string(i) + "_one", Pattern(200000, 10 + i), 0644, 1, 0, 4102444800});
        AddItem(script,
                {Item::File, "h" + std::to_string(i) + "_two", Pattern(70000, 100 + i), 0644, 1, 0, 4102444800});
    }
    script.buffers.push_back(BuildPipelineBuffer(PL_FS_CLOSE_AFILE, nullptr, 0));
    StartJob(std::move(script), 4);
    ASSERT_TRUE(FirReceives(FSR_MSG_SUCCESS));
    FinishJob();
    for (int i = 0; i < kPairs; ++i) {
        const std::string got = ReadFile(Dest("h" + std::to_string(i) + "_one"));
        EXPECT_TRUE(got == Pattern(200000, 10 + i) || got == Pattern(70000, 100 + i))
            << i << ": " << got.size() << " bytes, a mix of the two items";
    }
}

// A stop in the middle of the stream: every item that came whole is restored and recorded once,
// and no worker outlives the pipeline thread.
TEST_F(ItemWorkersJob, StopInTheMiddleEndsWithEveryWholeItemRecordedOnce)
{
    constexpr int kItems = 400;
    constexpr int kWhole = 250;
    MoverScript script;
    for (int i = 0; i < kItems; ++i) {
        AddItem(script, {Item::File, "s_f" + std::to_string(i), Pattern(100 + i, static_cast<unsigned>(i)), 0644, 1, 0,
                         1000000000});
        if (i == kWhole - 1)
            script.dropAfter = script.buffers.size();
    }
    script.silentAfter = true;
    StartJob(std::move(script), 4, 3);
    ASSERT_TRUE(FirReceives(FSR_MSG_SUCCESS));
    ASSERT_TRUE(fsrtest::WaitFor([this] { return mover_->buffersSent() >= 3u * kWhole; }, 30000));
    ASSERT_TRUE(fsrtest::WaitFor([this] { return log_->count(kResultLine) >= kWhole; }, 30000));
    fsrtest::PeerSend(*link_.peer, FSR_MSG_STOP);
    ASSERT_TRUE(fsrtest::WaitFor([this] { return ctl_->readPipelineRunning == 0; }, 30000));
    EXPECT_EQ(ctl_->itemWorkers, nullptr);
    ASSERT_TRUE(fsrtest::WaitFor([this] { return ctl_->terminateReceiveMsgs.load() != 0; }, 30000));
    loop_.join();

    const std::vector<std::string> records = ItemResults(*log_);
    ASSERT_EQ(records.size(), size_t(kWhole));
    for (int i = 0; i < kWhole; ++i) {
        EXPECT_EQ(records[size_t(i)], Dest("s_f" + std::to_string(i)) + " 0");
        EXPECT_TRUE(ReadFile(Dest("s_f" + std::to_string(i))) == Pattern(100 + i, static_cast<unsigned>(i))) << i;
    }
    EXPECT_FALSE(fs::exists(Dest("s_f" + std::to_string(kWhole))));
}

}  // namespace
