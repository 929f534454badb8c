// Seek forwarding over real connections: FIR sends seek arrays to a running controller, a stand-in
// Restore Head records what reaches it. Covers the pacing with seek markers and the suspension of
// the message thread, and the filtering and rebuilding of the version-10 arrays.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "controller_test_support.h"
#include "platform/events.h"
#include "platform/network.h"
#include "restore/codec/archive_file.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/controller/statistics.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/seek/seek_decision.h"
#include "restore/seek/seek_decision_unix.h"
#include "restore/unix/companion.h"
#include "seek_test_support.h"

namespace {

using fsrtest::PeerReceive;
using fsrtest::PeerSend;
using fsrtest::WaitFor;

// Job id given to the controller in the init message and to the event object of the Unix decision
// test.
constexpr uint64_t kJobId = 6160;
// Path prefix of the smart-content photos. Whether such an entry is handled in the controller or
// forwarded depends on how deep the file sits under the %Photo% folder.
constexpr char kSmartContent[] = "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/SmartContent/";

// Plays FIR on link_.peer and reads what the controller forwards from head_. Settings and
// controller fields have to be set before Start, because the controller's threads run from then
// on. A test then sends its arrays, waits for a visible effect and calls EndJob before its final
// checks of counters and results.
class SeekForwardTest : public fsrtest::ControllerTestBase {
protected:
    void SetUp() override
    {
        ControllerTestBase::SetUp();
        link_ = fsrtest::MakeLink(dir_ + "/fir.sock");
        ASSERT_TRUE(link_.peer && link_.controller);
        head_ = std::make_unique<fsrtest::TestDataMover>(dir_, fsrtest::MoverScript{});
        headSession_ = head_->connectHead();
        ASSERT_NE(headSession_, nullptr);
        ctl_ = std::make_unique<fsrtest::RecordingRestore>();
    }

    // The seek window is read when the controller is made: a new one for the new settings.
    void UseSettings(const std::string& extra)
    {
        // The settings file has to be written before the new controller is made. The old
        // controller is thrown away here, so a field that a test set on it earlier is lost; call
        // this first in a test.
        WriteSettings(extra);
        ctl_ = std::make_unique<fsrtest::RecordingRestore>();
    }

    // Start-up, then an archive as the open leaves it: the archive library is the target and
    // the Restore Head session is set. The receive loop runs on its own thread afterwards.
    void Start(bool archiveOpen = true)
    {
        FSRInitData init;
        init.appType = 29;
        init.jobId = kJobId;
        init.numItemsToRestore = 10;
        init.srcMachineName = const_cast<char*>("src-host");
        init.destMachineName = const_cast<char*>("dst-host");
        init.subclientName = const_cast<char*>("default");
        PeerSend(*link_.peer, FSR_MSG_INIT_DATA, &init, sizeof init);
        char text[] = "test-job";
        // An ASSERT that fails in this method only leaves the method, and the test body carries
        // on. The receive thread is therefore started last, and EndJob checks that there is a
        // thread to join.
        ASSERT_EQ(ctl_->initialize(link_.controller.get(), text, nullptr), 1);
        ASSERT_EQ(PeerReceive(*link_.peer, 5), FSR_MSG_SUCCESS);
        // The message thread sets the archive options first; only then is the library made here.
        ASSERT_TRUE(WaitFor([&] { return log_->has("Setting restore options"); }));
        // Called for its side effect of making the archive library; the answer is not used. The
        // next line checks that the library made is the expected kind.
        ctl_->archive->isPipeLineRunning();
        ASSERT_TRUE(ctl_->archive->isWQArchive());
        // The message thread is already running at this point, so the session is put in place
        // under the send lock. The controller gets a raw pointer; headSession_ keeps the ownership
        // and has to outlive its use.
        ctl_->restoreHeadSendLock.lock();
        ctl_->restoreHeadConnection = headSession_.get();
        ctl_->restoreHeadSendLock.unlock();
        // With 0 here the controller refuses seek arrays and counts their entries as failed, which
        // the closed-archive tests use.
        ctl_->archiveOpen = archiveOpen ? 1 : 0;
        // Started last, so that the library, the session and the archive state are set before the
        // loop reads the first message of the test.
        host_ = std::thread([this] { ctl_->receiveRestoreMsgs(); });
    }

    // The end message makes the receive loop return, so the join comes after it and finalize only
    // after the join. A test in which the loop has already ended by a fatal stop joins host_
    // itself and does not call this.
    void EndJob()
    {
        PeerSend(*link_.peer, FSR_MSG_RESTORE_END);
        if (host_.joinable())
            host_.join();
        ctl_->finalize();
    }

    // Also cleans up after a test that left early through a failed ASSERT. host_ is then still
    // joinable, and destroying a joinable std::thread ends the whole process, so both controller
    // threads are told to stop before the join.
    void TearDown() override
    {
        if (host_.joinable()) {
            ctl_->terminateReceiveMsgsThread();
            ctl_->terminateProcessMsgsThread();
            host_.join();
        }
        // No echo may reach the controller after this.
        head_.reset();
        ControllerTestBase::TearDown();
    }

    // A version-1 array of `count` entries, offsets from `firstOffset`.
    void SendPlainArray(uint64_t firstOffset, uint32_t count = 1)
    {
        // The offsets run on from the first one: firstOffset 20 with count 2 gives 20 and 21. The
        // entries live only until this method returns, so the send has to be done with them by
        // then. A count of 0 gives an array without entries.
        std::vector<FSRSeekArchive> entries(count);
        for (uint32_t i = 0; i < count; ++i) {
            entries[i].offset = firstOffset + i;
            entries[i].version = 1;
            entries[i].path = const_cast<char*>("/data/item");
        }
        FSRSeekArchiveArray array;
        array.count = count;
        array.entries = entries.data();
        PeerSend(*link_.peer, FSR_MSG_SEEK_TO_OFFSET, &array, sizeof array);
    }

    // Offsets of the forwarded entries and tokens of the markers, in the order they arrived:
    // a marker shows as its token with a minus sign.
    std::vector<long long> Stream()
    {
        // Two arrays with offsets 1 and 2 followed by a marker with token 2 give {1, 2, -2}. An
        // offset 0 and a token 0 would look alike, so the tests that compare the stream number
        // their arrays from 1. Messages with other codes are left out.
        std::vector<long long> out;
        for (const auto& m : head_->headMessages()) {
            if (m.code == FSR_MSG_SEEK_TO_OFFSET)
                for (const auto& s : m.seeks)
                    out.push_back(static_cast<long long>(s.offset));
            if (m.code == FSR_MSG_PROBE_RST_HEAD)
                out.push_back(-static_cast<long long>(m.token));
        }
        return out;
    }

    // The order of these members matters: they are destroyed from the last to the first, so the
    // controller goes before the session it points to and before the link it was initialized with.
    fsrtest::Link link_;
    std::unique_ptr<fsrtest::TestDataMover> head_;
    std::unique_ptr<CWqNetwork> headSession_;  // the controller's session with head_
    std::unique_ptr<fsrtest::RecordingRestore> ctl_;
    std::thread host_;
};

// The window closes after two intervals of unanswered arrays; an echo with flag bit 0 reopens it
// by one interval, an echo without it changes nothing.
TEST_F(SeekForwardTest, WithoutEchoesForwardingStopsAtTheAllowance)
{
    // An interval of 100 gives a starting allowance of 2 * 100 = 200 arrays. Of the 250 sent
    // below, 50 have to stay behind in the controller.
    UseSettings("[FileSystemAgent]\nnSeekMarkerBatchSize=100\n");
    Start();
    for (uint64_t i = 1; i <= 250; ++i)
        SendPlainArray(i);

    // No echo is set on head_ in this test, so the markers stay unanswered until the test delivers
    // a reply by hand.
    ASSERT_TRUE(WaitFor([&] { return head_->headCount(FSR_MSG_SEEK_TO_OFFSET) == 200; }, 10000))
        << head_->headCount(FSR_MSG_SEEK_TO_OFFSET);
    ASSERT_TRUE(WaitFor([&] { return head_->headCount(FSR_MSG_PROBE_RST_HEAD) == 2; }));
    // Reaching 200 does not show that forwarding stopped there. The pause gives a 201st array time
    // to arrive before the count is checked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(head_->headCount(FSR_MSG_SEEK_TO_OFFSET), 200u) << "held while the window is full";
    EXPECT_TRUE(ctl_->unixCompanion->IsRestoreMessageProcessorSuspended());
    EXPECT_TRUE(log_->has("Suspending seek forwarding, seeks sent=200, seeks allowed=200"));

    // Each marker follows the array that completes its interval and carries the count so far.
    std::vector<long long> stream = Stream();
    // 200 arrays and 2 markers. Index 99 is the 100th array, index 100 its marker, index 101 the
    // next array, and index 201 the marker after the 200th array.
    ASSERT_EQ(stream.size(), 202u);
    EXPECT_EQ(stream[99], 100);
    EXPECT_EQ(stream[100], -100);
    EXPECT_EQ(stream[101], 101);
    EXPECT_EQ(stream[201], -200);
    // Both markers go out with flag bit 0 set, so a peer that echoes the flags unchanged reopens
    // the window.
    for (const auto& m : head_->headMessages(FSR_MSG_PROBE_RST_HEAD))
        EXPECT_EQ(m.markerFlags, 1u);

    // A reply with the right token but flags 0. The pause after it is again there to let a wrongly
    // released array show up.
    fsrtest::DeliverProbeReply(*ctl_, 100, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(head_->headCount(FSR_MSG_SEEK_TO_OFFSET), 200u) << "an echo without flag bit 0 opens nothing";

    // The same token once more, now with bit 0 set. The allowance rises from 200 to 300, which is
    // enough for the 50 arrays held back, so all 250 arrive.
    fsrtest::DeliverProbeReply(*ctl_, 100, 1);
    ASSERT_TRUE(WaitFor([&] { return head_->headCount(FSR_MSG_SEEK_TO_OFFSET) == 250; }, 5000));
    EXPECT_EQ(ctl_->unixCompanion->m_seeksAllowed.load(), 300);
    // The third marker is due only after array 300, and just 250 have gone out, so the number of
    // markers stays at 2.
    EXPECT_EQ(head_->headCount(FSR_MSG_PROBE_RST_HEAD), 2u);
    EndJob();
}

TEST_F(SeekForwardTest, WithEchoesALongSeekListGoesThroughToTheEnd)
{
    UseSettings("[FileSystemAgent]\nnSeekMarkerBatchSize=100\n");
    // Set before Start so that the first marker is already answered. Token and flags go back
    // unchanged, which means bit 0 is set and each echo adds one interval to the allowance.
    head_->setEcho([this](uint64_t token, uint64_t flags) { fsrtest::DeliverProbeReply(*ctl_, token, flags); });
    Start();
    constexpr int kArrays = 1000;
    for (uint64_t i = 1; i <= kArrays; ++i)
        SendPlainArray(i);

    ASSERT_TRUE(WaitFor([&] { return head_->headCount(FSR_MSG_SEEK_TO_OFFSET) == kArrays; }, 20000))
        << head_->headCount(FSR_MSG_SEEK_TO_OFFSET);
    // Waited for separately, because the tenth marker is sent after array 1000 and may arrive
    // later than the count checked above.
    ASSERT_TRUE(WaitFor([&] { return head_->headCount(FSR_MSG_PROBE_RST_HEAD) == 10; }));
    EndJob();

    // Everything in FIR's order, a marker after every hundredth array.
    std::vector<long long> expected;
    // Compares the whole stream and not just the counts, so a lost, doubled or reordered array
    // fails the test, as does a marker one place too early or too late.
    for (int i = 1; i <= kArrays; ++i) {
        expected.push_back(i);
        if (i % 100 == 0)
            expected.push_back(-i);
    }
    EXPECT_EQ(Stream(), expected);
    // The window counts arrays sent; the markers in between do not add to it.
    EXPECT_EQ(ctl_->unixCompanion->m_seeksSent.load(), kArrays);
    // The start gives 200 and ten echoes add 100 each, which makes 1200. An echo that was lost or
    // counted twice would change this sum.
    EXPECT_EQ(ctl_->unixCompanion->m_seeksAllowed.load(), 200 + 10 * 100);
}

TEST_F(SeekForwardTest, EmptyPlainArrayIsForwardedAndCounted)
{
    Start();
    // Offset 0 and count 0: the message has no entries at all.
    SendPlainArray(0, 0);
    ASSERT_TRUE(WaitFor([&] { return head_->headCount(FSR_MSG_SEEK_TO_OFFSET) == 1; }));
    EXPECT_TRUE(head_->headMessages(FSR_MSG_SEEK_TO_OFFSET)[0].seeks.empty());
    // The window counts arrays and not entries, so an empty one still uses up one place.
    EXPECT_EQ(ctl_->unixCompanion->m_seeksSent.load(), 1);
    EndJob();
}

TEST_F(SeekForwardTest, ArraysBeforeTheRestartPointAreCountedButNotForwarded)
{
    // Set on the controller before Start, so it is in place before the first array is handled.
    ctl_->restartFileNumber = 5;
    Start();
    const std::string dest = dir_ + "/dest";
    FSRSetParams params;
    params.destDir = const_cast<char*>(dest.c_str());
    // One source path is announced here, and the one FSR_MSG_SRC_PATH message below delivers it.
    params.numSrcPaths = 1;
    // This option asks for the skipping; restartFileNumber says how far it goes.
    params.restoreOptions = RESTORE_OPT_SKIP_TO_RESTART_POINT;
    PeerSend(*link_.peer, FSR_MSG_SET_PARAMS, &params, sizeof params);
    FSRSrcPath src;
    src.path = const_cast<char*>("/data");
    PeerSend(*link_.peer, FSR_MSG_SRC_PATH, &src, sizeof src);
    // Two entries each: the running count is 2, 4, 6, 8, 10 after the arrays.
    for (uint64_t i = 0; i < 5; ++i)
        SendPlainArray(10 * i, 2);
    // An array is left out as a whole while the running count after it is below 5. Counts 2 and 4
    // are below, so the first two arrays stop here. Count 6 is not, so the third array goes on
    // with both its entries, followed by the fourth and fifth.
    ASSERT_TRUE(WaitFor([&] { return head_->headCount(FSR_MSG_SEEK_TO_OFFSET) == 3; }));
    EndJob();

    // Five arrays of two entries: the skipped ones move the running count on as well.
    EXPECT_EQ(ctl_->currentFileNumber, 10u);
    EXPECT_EQ(ctl_->restartSkippedItems.load(), 4u) << "the restart record counts the items left out";
    EXPECT_EQ(log_->count("Current file number = 2 < restart file number = 5"), 1);
    EXPECT_EQ(log_->count("Current file number = 4 < restart file number = 5"), 1);
    // The first array forwarded is the one sent with i = 2, so its first offset is 10 * 2 = 20.
    EXPECT_EQ(head_->headMessages(FSR_MSG_SEEK_TO_OFFSET)[0].seeks[0].offset, 20u);
    // Three arrays with six entries count as 3, and the skipped arrays use no place in the window.
    EXPECT_EQ(ctl_->unixCompanion->m_seeksSent.load(), 3);
}

TEST_F(SeekForwardTest, ArrayForAClosedArchiveFailsItsItems)
{
    Start(/*archiveOpen=*/false);
    SendPlainArray(1, 3);
    // Nothing reaches the Restore Head in this case, so the log line is the sign that the array
    // has been handled.
    ASSERT_TRUE(WaitFor([&] { return log_->has("Ignoring Seek message because no archive file is open"); }));
    EndJob();
    EXPECT_EQ(head_->headCount(FSR_MSG_SEEK_TO_OFFSET), 0u);
    ASSERT_NE(ctl_->statistics, nullptr);
    // Each of the three entries counts as one failed item, not the array as one.
    EXPECT_EQ(ctl_->statistics->getNumFilesFailed(), 3u);
    // Without failOnSeekFailure the lost items are only counted and the job itself goes on.
    EXPECT_EQ(ctl_->jobFailed.load(), 0);
}

TEST_F(SeekForwardTest, ArrayForAClosedArchiveFailsTheJobWithFailOnSeekFailure)
{
    // The one difference from the test before: the same refused array now ends the job.
    ctl_->failOnSeekFailure = 1;
    Start(/*archiveOpen=*/false);
    SendPlainArray(1, 2);
    // Sent with two entries, and no end message follows. The job has to fail from the seek array
    // alone.
    ASSERT_TRUE(WaitFor([&] { return ctl_->jobFailed.load() == 1; }));
    // The fatal stop ends the receive loop by itself.
    host_.join();
    EXPECT_TRUE(log_->has("Failing the restore as the option to Fail on Failure is selected"));
    EXPECT_EQ(head_->headCount(FSR_MSG_SEEK_TO_OFFSET), 0u);
    // Failing the job does not replace the counting: both entries are still recorded as failed
    // items.
    EXPECT_EQ(ctl_->statistics->getNumFilesFailed(), 2u);
}

// A decision that skips every path under "/skip/" and reports it under a destination of its own.
class ScriptedDecision : public SeekDecisionBase {
public:
    // What the controller passed in one question. The path is copied, because the pointer belongs
    // to the caller.
    struct Asked {
        std::string path;
        unsigned long mtime;
        uint64_t flags;
        unsigned long version;
        unsigned long ctime;
    };
    // The form without a change time is recorded with ctime 0, so both forms end up in the same
    // list and a test can tell from a ctime other than 0 that the longer form was used.
    int shouldFileBeRestored(const char* path, unsigned long mtime, uint64_t flags, unsigned long version) override
    {
        return shouldFileBeRestored(path, mtime, flags, version, 0);
    }
    int shouldFileBeRestored(const char* path, unsigned long mtime, uint64_t flags, unsigned long version,
                             unsigned long ctime) override
    {
        asked.push_back({path ? path : "", mtime, flags, version, ctime});
        // Remembered for GetRestoredPath, which returns the path of the latest question. The
        // caller has to ask for it before it asks about the next entry.
        restored = std::string("/restore") + (path ? path : "");
        // Set on each question, also when the answer is to restore. It has a meaning only after an
        // answer of 0.
        skipReason = 0x17000040;
        // The text may be anywhere in the path: "/data/skip/c" gives 0 and is skipped, "/data/a"
        // gives 1 and is restored.
        return std::string(path ? path : "").find("/skip/") == std::string::npos;
    }
    bool isSeekOptimizationAvailable() override { return true; }
    void GetRestoredPath(std::string& out) override { out = restored; }
    // Touches no file. It notes the path as it was given and answers 2, the result the real replay
    // gives for an item it has removed.
    int ProcessDelete(const char* path, uint64_t) override
    {
        deletes.push_back(path ? path : "");
        skipReason = 0x17000077;
        return 2;
    }

    // These lists have no lock. They are filled while the controller works, and the tests read
    // them after EndJob, while the controller still owns the decision.
    std::vector<Asked> asked;
    std::vector<std::string> deletes;
    std::string restored;
};

// A synchronising restore in place with the Unix decision: deletes are replayed only under the
// job's source path and never through a link, and entries newer on disk are not requested.
TEST_F(SeekForwardTest, UnixDecisionReplaysDeletesInsideTheJobAndSkipsNewerItems)
{
    namespace fs = std::filesystem;
    constexpr time_t kDisk = 1700000000;
    const std::string data = dir_ + "/data";
    // The time is set after the write, since writing sets it to the present. The temporary stream
    // is closed at the end of its statement, before utimes is called.
    auto make = [](const std::string& path, time_t mtime) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << "disk";
        struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
        EXPECT_EQ(utimes(path.c_str(), times), 0);
    };
    make(data + "/gone.txt", kDisk);
    make(data + "/new.txt", kDisk);
    make(data + "/old.txt", kDisk);
    const std::string outside = dir_ + "/outside/keep.txt";
    make(outside, kDisk);
    // A link inside the source path that leads out of it. Deleting "ln" as a folder has to remove
    // the link and leave the file behind it alone.
    ASSERT_EQ(symlink((dir_ + "/outside").c_str(), (data + "/ln").c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat((data + "/new.txt").c_str(), &st), 0);
    // utimes can set the modification time but not the change time, so the real value is read from
    // disk and the entries below are placed 60 seconds before or after it.
    const uint64_t diskCtime = static_cast<uint64_t>(st.st_ctime);

    auto* sources = new FSRSrcPath[1]();
    sources[0].path = strdup(data.c_str());
    char dest[] = "";
    // The decision takes the source path and the destination from the factory, so this comes
    // first. The empty destination and options 0 make it a restore in place.
    ctl_->factory = new FsRestoreUnixObjectsFactory(nullptr, sources, 1, dest, 0, ctl_.get());
    EvEvent event(kJobId);
    auto* decision = new SeekDecisionUnixFS();
    // The last argument is the time of the last backup. It is null here, so no delete in this test
    // is held back because of the age of a file.
    ASSERT_EQ(decision->init(ctl_->factory, ctl_.get(), &event, true, nullptr), 1);
    ctl_->seekDecision = decision;  // the controller deletes it
    // Without the synchronising restore the delete entries would not be replayed here. Like the
    // decision, it is set before the threads start.
    ctl_->unixCompanion->m_bSyncRestore = true;
    Start();

    // As text this path starts with the source path, but ".." leads it out again to the file in
    // "outside". A plain prefix comparison would let the delete through.
    const std::string climbing = data + "/../outside/keep.txt";
    struct Case {
        const char* name;
        std::string path;
        uint64_t flags;
        uint64_t mtime;
        uint64_t ctime;
        bool forwarded;
        int resultCode;  // of the result recorded here, when not forwarded
    };
    // Two result codes tell the deletes apart: 0x17000077 for an item removed here and 0x1700005b
    // for one refused. The newer item on disk is skipped with 0x17000040.
    const std::vector<Case> cases = {
        {"delete inside the source path", data + "/gone.txt", SEEK_ARCHIVE_DELETED_ITEM, 0, 0, false, 0x17000077},
        {"delete outside it", outside, SEEK_ARCHIVE_DELETED_ITEM, 0, 0, false, 0x1700005b},
        {"delete of the root", "/", SEEK_ARCHIVE_DELETED_ITEM | SEEK_ARCHIVE_DIRECTORY_FLAG, 0, 0, false, 0x1700005b},
        {"delete of a climbing path", climbing, SEEK_ARCHIVE_DELETED_ITEM, 0, 0, false, 0x1700005b},
        {"delete of a folder that is a link", data + "/ln", SEEK_ARCHIVE_DELETED_ITEM | SEEK_ARCHIVE_DIRECTORY_FLAG, 0,
         0, false, 0x17000077},
        {"newer on disk", data + "/new.txt", 0, kDisk - 60, diskCtime - 60, false, 0x17000040},
        {"older on disk", data + "/old.txt", 0, kDisk + 60, diskCtime + 60, true, 0},
    };
    std::vector<FSRSeekArchive_10_V2> entries(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        // The offset carries the index of the case, so the one entry that gets through can be
        // recognised: case 6 has offset 2006.
        entries[i].offset = 2000 + i;
        entries[i].version = 0;  // no file version: the destination is the path itself
        entries[i].path = const_cast<char*>(cases[i].path.c_str());
        entries[i].flags = cases[i].flags;
        entries[i].mtime = cases[i].mtime;
        entries[i].ctime = cases[i].ctime;
        entries[i].size = 4;
    }
    FSRSeekArchiveArray_10_V2 array;
    array.count = static_cast<uint32_t>(entries.size());
    array.entries = entries.data();
    PeerSend(*link_.peer, FSR_MSG_SEEK_TO_OFFSET_10_V2, &array, sizeof array);
    // One message for the whole array: the six entries handled here are dropped and the seventh
    // goes on alone.
    ASSERT_TRUE(WaitFor([&] { return head_->headCount(FSR_MSG_SEEK_TO_OFFSET) == 1; }));
    EndJob();

    const auto forwarded = head_->headMessages(FSR_MSG_SEEK_TO_OFFSET)[0].seeks;
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].offset, 2006u);
    const auto results = ctl_->results();
    for (const Case& c : cases) {
        if (c.forwarded)
            continue;
        SCOPED_TRACE(c.name);
        // The results are searched by path, so their order does not matter, but each entry that
        // was not forwarded must have one.
        bool found = false;
        for (const auto& r : results)
            if (r.name == c.path) {
                found = true;
                EXPECT_EQ(r.code, c.resultCode);
            }
        EXPECT_TRUE(found);
    }
    EXPECT_FALSE(fs::exists(data + "/gone.txt"));
    // symlink_status looks at the link itself. A plain exists would follow it and report on the
    // folder behind it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(data + "/ln")));
    EXPECT_TRUE(fs::exists(outside)) << "nothing outside the job was removed";
    EXPECT_TRUE(fs::exists(data + "/new.txt"));
}

TEST_F(SeekForwardTest, VersionTenArrayIsFilteredAndRebuiltAsOnePlainArray)
{
    auto* decision = new ScriptedDecision();
    ctl_->seekDecision = decision;  // the controller deletes it
    ctl_->unixCompanion->m_bSyncRestore = true;
    ctl_->unixCompanion->m_bCloudRestore = true;
    // The two paths differ only in depth: the file lies directly under %Photo% here and two
    // folders deeper in the next one. The strings are kept as locals because the table below holds
    // pointers into them.
    const std::string photo = std::string(kSmartContent) + "album/%Photo%/img.jpg";
    const std::string deepPhoto = std::string(kSmartContent) + "album/%Photo%/a/b/img.jpg";
    Start();

    struct Case {
        const char* name;  // what the entry shows
        const char* path;
        const char* linkName;
        uint64_t flags;
        bool forwarded;
        // The path under which the result is recorded, which need not be the path of the entry:
        // the decision may name a destination, and the delete loses its leading backslash.
        std::string resultName;  // "" = no result recorded here
        int resultCode;
        const char* itemType;
    };
    // Nine entries in one array: four go on to the Restore Head and five end in the controller
    // with a result of their own.
    const std::vector<Case> cases = {
        {"plain entry keeps its link name", "/data/a", "/data/a-link", 0x4, true, "", 0, ""},
        {"null link name stays null", "/data/b", nullptr, 0, true, "", 0, ""},
        {"decision skip is recorded under the decision's path", "/data/skip/c", "/data/skip/c", 0, false,
         "/restore/data/skip/c", 0x17000040, ""},
        {"delete of a sync restore is replayed", "\\data/gone", nullptr, SEEK_ARCHIVE_DELETED_ITEM, false, "data/gone",
         0x17000077, ""},
        {"shallow smart-content photo is handled here", photo.c_str(), nullptr, 0, false, photo, 0x17000076, ""},
        {"deep smart-content photo goes on", deepPhoto.c_str(), nullptr, 0, true, "", 0, ""},
        {"container with extents on a cloud restore", "/data/ext", nullptr, SEEK_ARCHIVE_HAS_EXTENTS, false,
         "/data/ext", 0x1700003e, ""},
        {"extent item on a cloud restore", "/data/ext.1", nullptr, SEEK_ARCHIVE_EXTENT_ITEM, false, "/data/ext.1",
         0x1700003e, "Extent"},
        {"cache-DB path goes on and marks the restore", "/%CacheDB%/db1", "/%CacheDB%/db1", 0, true, "", 0, ""},
    };
    std::vector<FSRSeekArchive_10> entries(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        // The offset carries the index of the case, so an entry can be traced after the
        // rebuilding. word1 and version get fixed values to show that they are carried over.
        entries[i].offset = 1000 + i;
        entries[i].word1 = 7;
        entries[i].version = 2;
        entries[i].path = const_cast<char*>(cases[i].path);
        entries[i].linkName = const_cast<char*>(cases[i].linkName);
        entries[i].flags = cases[i].flags;
        entries[i].mtime = 500 + i;
        entries[i].size = 64;
    }
    FSRSeekArchiveArray_10 array;
    array.count = static_cast<uint32_t>(entries.size());
    array.entries = entries.data();
    PeerSend(*link_.peer, FSR_MSG_SEEK_TO_OFFSET_10, &array, sizeof array);
    ASSERT_TRUE(WaitFor([&] { return head_->headCount(FSR_MSG_SEEK_TO_OFFSET) == 1; }));
    EndJob();

    const auto forwarded = head_->headMessages(FSR_MSG_SEEK_TO_OFFSET)[0].seeks;
    const auto results = ctl_->results();
    // Walks through the forwarded entries in step with the cases marked as forwarded, which also
    // checks that the order is kept. The deep photo is case 5 but the third one forwarded, so
    // forwarded[2] must have offset 1005.
    size_t next = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        if (c.forwarded) {
            ASSERT_LT(next, forwarded.size());
            const fsrtest::SeenSeek& s = forwarded[next++];
            EXPECT_EQ(s.offset, 1000 + i);
            EXPECT_EQ(s.word1, 7u);
            EXPECT_EQ(s.version, 2u);
            EXPECT_EQ(s.flags, c.flags);
            // The path of the rebuilt entry is the link name and not the original path: "/data/a"
            // arrives as "/data/a-link". Without a link name the entry goes on without a path.
            if (c.linkName) {
                EXPECT_EQ(s.path, std::optional<std::string>(c.linkName));
            } else {
                EXPECT_FALSE(s.path.has_value());
            }
        }
        if (!c.resultName.empty()) {
            bool found = false;
            for (const auto& r : results)
                if (r.name == c.resultName) {
                    found = true;
                    EXPECT_EQ(r.code, c.resultCode);
                    EXPECT_EQ(r.itemType, c.itemType);
                }
            EXPECT_TRUE(found);
        }
    }
    // Together with the check in the loop this shows that no entry was forwarded beyond the
    // expected four.
    EXPECT_EQ(next, forwarded.size());
    EXPECT_EQ(results.size(), 5u);
    // The decision gets the path as FIR sent it, with the backslash; only the recorded result
    // shows "data/gone".
    EXPECT_EQ(decision->deletes, std::vector<std::string>{"\\data/gone"});
    EXPECT_TRUE(ctl_->unixCompanion->m_bCacheDBRestore);
    // Nine entries came in and four went out, but as one array, so the window counts 1.
    EXPECT_EQ(ctl_->unixCompanion->m_seeksSent.load(), 1);
    // Neither the delete, the photo nor the extents reach the decision.
    std::vector<std::string> asked;
    for (const auto& a : decision->asked)
        asked.push_back(a.path);
    EXPECT_EQ(asked, (std::vector<std::string>{"/data/a", "/data/b", "/data/skip/c", deepPhoto, "/%CacheDB%/db1"}));
}

TEST_F(SeekForwardTest, VersionTenV2ArrayWhollySkippedSendsAndCountsNothing)
{
    auto* decision = new ScriptedDecision();
    ctl_->seekDecision = decision;
    Start();
    std::vector<FSRSeekArchive_10_V2> entries(2);
    const char* paths[] = {"/skip/one", "/skip/two"};
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i].offset = i;
        entries[i].path = const_cast<char*>(paths[i]);
        entries[i].mtime = 40;
        entries[i].version = 3;
        // The entries get 90 and 91, two different values, so the check below also shows that each
        // question carried the time of its own entry.
        entries[i].ctime = 90 + i;
        entries[i].size = 10;
    }
    FSRSeekArchiveArray_10_V2 array;
    array.count = 2;
    array.entries = entries.data();
    PeerSend(*link_.peer, FSR_MSG_SEEK_TO_OFFSET_10_V2, &array, sizeof array);
    // No message arrives at the Restore Head, so the test waits for the log line instead.
    ASSERT_TRUE(WaitFor([&] { return log_->has("Nothing needs to be restored, per the seek message."); }));
    EndJob();

    EXPECT_EQ(head_->headCount(FSR_MSG_SEEK_TO_OFFSET), 0u);
    // An array emptied by the filter uses no place in the window. A plain array that was empty
    // from the start is different: it is sent and counted.
    EXPECT_EQ(ctl_->unixCompanion->m_seeksSent.load(), 0);
    ASSERT_EQ(decision->asked.size(), 2u);
    // The change time of the extended form reaches the decision.
    EXPECT_EQ(decision->asked[1].ctime, 91u);
    EXPECT_EQ(decision->asked[1].mtime, 40u);
    EXPECT_EQ(decision->asked[1].version, 3u);
    ASSERT_EQ(ctl_->results().size(), 2u);
    EXPECT_EQ(ctl_->results()[0].name, "/restore/skip/one");
    EXPECT_EQ(ctl_->results()[0].code, 0x17000040);
}

// An extent item skipped on the message thread is recorded with its own size while the pipeline
// thread is in the middle of another item: it waits for the results lock the pipeline holds, and
// the pipeline's current-item sizes are back in place afterwards.
TEST_F(SeekForwardTest, SkippedExtentItemTakesTheResultsLockAndKeepsThePipelinesSizes)
{
    ctl_->seekDecision = new ScriptedDecision();
    ctl_->unixCompanion->m_bCloudRestore = true;
    Start();
    ASSERT_NE(ctl_->statistics, nullptr);

    // The pipeline thread's item in progress, as storeCurrentItemSizes leaves it.
    ctl_->unixCompanion->m_resultLock.Lock();
    // 777 and 333 differ from the size 64 of the extent item, so a size left behind by the message
    // thread would be noticed at the end.
    ctl_->statistics->setCurrFileSize(777);
    ctl_->statistics->setCurrFileCompSize(333);

    FSRSeekArchive_10 entry;
    entry.offset = 5;
    entry.version = 2;
    entry.path = const_cast<char*>("/data/ext.1");
    entry.flags = SEEK_ARCHIVE_EXTENT_ITEM;
    entry.size = 64;
    FSRSeekArchiveArray_10 array;
    array.count = 1;
    array.entries = &entry;
    PeerSend(*link_.peer, FSR_MSG_SEEK_TO_OFFSET_10, &array, sizeof array);
    // Gives the message thread time to reach the results lock, which this thread holds. If the
    // item were recorded without the lock, its result would show up during the pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(ctl_->results().empty()) << "the extent item was recorded while the pipeline held the results lock";
    ctl_->unixCompanion->m_resultLock.Unlock();

    ASSERT_TRUE(WaitFor([&] { return !ctl_->results().empty(); }));
    {
        // The result can be visible before the message thread has put the sizes back. Taking the
        // lock waits until that thread is through with its whole step.
        auto_lock hold(&ctl_->unixCompanion->m_resultLock);
        EXPECT_EQ(ctl_->statistics->getCurrFileSize(), 777u);
        EXPECT_EQ(ctl_->statistics->getCurrFileCompSize(), 333u);
        // The mark that keeps an item out of the restore status must not stay set, or it would
        // also apply to the item the pipeline is working on.
        EXPECT_FALSE(ctl_->unixCompanion->IsSkipAddtoRestoreStatus());
    }
    EndJob();
    ASSERT_EQ(ctl_->results().size(), 1u);
    EXPECT_EQ(ctl_->results()[0].name, "/data/ext.1");
    EXPECT_EQ(ctl_->results()[0].itemType, "Extent");
}

// For a proxy client every entry is batched, unfiltered, and each full batch of 16 goes on with
// the link name and modification time as its path.
TEST_F(SeekForwardTest, ProxyClientBatchesEntriesWithTheirLinkNameAndTime)
{
    // Set before Start. From here on the entries go into the batch and not through the filter.
    ctl_->proxyClientDestination = true;
    Start();
    // One full batch of 16 and one entry more, to show both the sending and what stays behind.
    std::vector<FSRSeekArchive_10> entries(17);
    std::vector<std::string> links(17);
    for (size_t i = 0; i < entries.size(); ++i) {
        links[i] = "f" + std::to_string(i);
        // Giving entry 4 the offset of entry 3 makes them neighbours with the same offset, the
        // case in which the first of the two gets an extra flag.
        entries[i].offset = i == 4 ? 3 : i;  // entries 3 and 4 are one item
        entries[i].linkName = i == 5 ? nullptr : const_cast<char*>(links[i].c_str());
        entries[i].path = const_cast<char*>("/data/x");
        entries[i].mtime = 100 + i;
        // A delete flag on each entry shows that nothing is filtered: the entries still go on,
        // with the flag kept.
        entries[i].flags = SEEK_ARCHIVE_DELETED_ITEM;
    }
    FSRSeekArchiveArray_10 array;
    array.count = 17;
    array.entries = entries.data();
    PeerSend(*link_.peer, FSR_MSG_SEEK_TO_OFFSET_10, &array, sizeof array);
    ASSERT_TRUE(WaitFor([&] { return head_->headCount(FSR_MSG_SEEK_TO_OFFSET) == 1; }));
    EndJob();

    const auto seeks = head_->headMessages(FSR_MSG_SEEK_TO_OFFSET)[0].seeks;
    ASSERT_EQ(seeks.size(), 16u);
    // The path is the link name, a question mark and the modification time: entry 0 has "f0" and
    // 100 + 0, entry 15 has "f15" and 100 + 15.
    EXPECT_EQ(seeks[0].path, std::optional<std::string>("f0?100"));
    EXPECT_EQ(seeks[15].path, std::optional<std::string>("f15?115"));
    // Entry 5 has no link name, so no path is built for it and its time is not sent either.
    EXPECT_FALSE(seeks[5].path.has_value());
    // Entry 3 is followed by an entry with the same offset and gets the hold flag in addition.
    // Entry 4 is followed by offset 5 and keeps its flags as they were.
    EXPECT_EQ(seeks[3].flags, SEEK_ARCHIVE_DELETED_ITEM | SEEK_ARCHIVE_PRE_HDR_HOLD);
    EXPECT_EQ(seeks[4].flags, SEEK_ARCHIVE_DELETED_ITEM);
    // The 17th waits in the batch for the next one or the archive close.
    ASSERT_EQ(ctl_->unixCompanion->m_proxySeekBatch.count, 1u);
    // The batch starts again at slot 0 after the full one was sent, and the path is already in its
    // final form while it waits.
    EXPECT_STREQ(ctl_->unixCompanion->m_proxySeekBatch.entries[0].path, "f16?116");
    EXPECT_TRUE(ctl_->results().empty());
}

}  // namespace

// ---- The seek decision's delete replay and kind choice ----

namespace {

// Calls the decision classes directly, without connections or controller threads, on real files in
// the test folder.
class SeekDecisionTest : public fsrtest::ControllerTestBase {
protected:
    std::string MakeFile(const std::string& name, time_t mtime)
    {
        const std::string path = dir_ + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // The temporary stream is closed at the end of this statement. The time is set only after
        // that, because a later write would change it again.
        std::ofstream(path) << "data";
        struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
        EXPECT_EQ(utimes(path.c_str(), times), 0);
        return path;
    }
};

TEST_F(SeekDecisionTest, DeleteReplayKeepsWhatChangedAfterTheLastBackup)
{
    constexpr time_t kBackup = 1700000000;
    struct Case {
        const char* name;
        bool withBackupTime;
        bool isDir;
        std::vector<std::pair<std::string, time_t>> files;  // made under the test folder
        std::string target;
        int result;
        uint32_t reason;
        std::vector<std::string> left;  // still there afterwards
    };
    // A result of 2 means the item was removed by this call, and 0 that it was not. The reason
    // then tells a kept item (0x17000040) from one that was already gone (0x17000065).
    const std::vector<Case> cases = {
        {"file older than the backup goes", true, false, {{"old.txt", kBackup - 10}}, "old.txt", 2, 0x17000077, {}},
        {"file newer than the backup stays",
         true,
         false,
         {{"new.txt", kBackup + 10}},
         "new.txt",
         0,
         0x17000040,
         {"new.txt"}},
        {"file already gone", true, false, {}, "gone.txt", 0, 0x17000065, {}},
        {"file without a backup time goes whatever its time",
         false,
         false,
         {{"any.txt", kBackup + 99}},
         "any.txt",
         2,
         0x17000077,
         {}},
        {"folder of old files goes",
         true,
         true,
         {{"d1/a", kBackup - 5}, {"d1/s/b", kBackup - 5}},
         "d1",
         2,
         0x17000077,
         {}},
        {"folder holding a newer file keeps it",
         true,
         true,
         {{"d2/new", kBackup + 5}},
         "d2",
         0,
         0x17000040,
         {"d2/new"}},
        {"folder already gone", true, true, {}, "d3", 0, 0x17000065, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases without files leave their target missing on purpose. All cases share one test
        // folder, so each uses names of its own.
        for (const auto& [file, mtime] : c.files)
            MakeFile(file, mtime);
        // A new decision for each case, so that the deleted count starts at 0. A null backup time
        // turns the age check off.
        SeekDecisionBase decision;
        CTimeStamp backup = CTimeStamp::FromUnixTime(kBackup);
        ASSERT_EQ(decision.init(nullptr, nullptr, nullptr, true, c.withBackupTime ? &backup : nullptr), 1);
        EXPECT_EQ(decision.ProcessDelete(dir_ + "/" + c.target, c.isDir), c.result);
        EXPECT_EQ(decision.GetSkipReason(), c.reason);
        // The count goes by calls that removed their target, not by files: the folder d1 with two
        // files in it counts as 1.
        EXPECT_EQ(decision.GetDeletedCount(), c.result == 2 ? 1u : 0u);
        for (const auto& file : c.left)
            EXPECT_TRUE(std::filesystem::exists(dir_ + "/" + file)) << file;
        // When nothing is to be left, the target itself must be gone, which for a folder includes
        // the folder and not just its files.
        if (c.left.empty()) {
            EXPECT_FALSE(std::filesystem::exists(dir_ + "/" + c.target));
        }
    }
}

TEST_F(SeekDecisionTest, BaseDecisionRestoresEverythingAndLeavesDeletesToTheDataMover)
{
    // The file has the time 1000 and the question below asks about time 1, so the base decision
    // restores even an entry older than the file on disk.
    const std::string file = MakeFile("kept.txt", 1000);
    SeekDecisionBase decision;
    ASSERT_EQ(decision.init(nullptr, nullptr, nullptr, true, nullptr), 1);
    EXPECT_FALSE(decision.isSeekOptimizationAvailable());
    EXPECT_EQ(decision.shouldFileBeRestored(file.c_str(), 1, 0, 1, 1), 1);
    // Hard links and long paths go to the data mover; without a mapping rule nothing is deleted.
    for (uint64_t flags : {SEEK_ARCHIVE_HLINK_FLAG, SEEK_ARCHIVE_LONGPATH_FLAG, uint64_t{0}}) {
        // A result of 0 with this reason means the delete was not done here. The file must still
        // be there after all three rounds.
        EXPECT_EQ(decision.ProcessDelete(file.c_str(), flags), 0);
        EXPECT_EQ(decision.GetSkipReason(), 0x1700005bu);
    }
    EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(SeekDecisionTest, KindFollowsTheJobOptionsAndApplicationType)
{
    struct Case {
        const char* name;
        uint64_t options;
        uint64_t appType;
        int kind;
    };
    // The first three cases use application type 29, which gives kind 7 without options, so they
    // show that the job options come before the application type. The last two have no options and
    // differ only in the type.
    const std::vector<Case> cases = {
        {"NDMP", RESTORE_OPT_NDMP, 29, 3},
        {"index cache", RESTORE_OPT_INDEX_CACHE, 29, 4},
        {"synthetic full", RESTORE_OPT_SYNTHETIC_FULL, 29, 5},
        {"database application", 0, 125, 0},
        {"Unix file-system backup set", 0, 29, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FclRestore controller;
        controller.initData = new FSRInitData();
        controller.initData->appType = c.appType;
        char dest[] = "";
        FsRestoreUnixObjectsFactory factory(nullptr, nullptr, 0, dest, c.options, &controller);
        EXPECT_EQ(SeekDecisionFactoryObj::chooseKind(&factory, &controller), c.kind);
        // Without a factory there are no options to look at, and the kind is 0 whatever the
        // application type.
        EXPECT_EQ(SeekDecisionFactoryObj::chooseKind(nullptr, &controller), 0);
        // The caller owns the object returned, so it is held in a unique_ptr. Each of the five
        // kinds in the table must have a class behind it.
        std::unique_ptr<SeekDecisionBase> made(SeekDecisionFactoryObj::allocateObj(&factory, &controller));
        EXPECT_NE(made, nullptr);
    }
    // For kinds 1 and 8 no object is made. A caller that passes a number has to expect null.
    EXPECT_EQ(SeekDecisionFactoryObj::allocateObj(1), nullptr);
    EXPECT_EQ(SeekDecisionFactoryObj::allocateObj(8), nullptr);
}

TEST_F(SeekDecisionTest, ArchiveOpenMakesTheDecisionOnceAndKeepsIt)
{
    FclRestore controller;
    controller.initData = new FSRInitData();
    controller.initData->appType = 29;
    // The factory is given a pointer into this string, so the string is kept as a local for the
    // whole test.
    std::string missing = dir_ + "/no-such-dest";
    controller.factory =
        new FsRestoreUnixObjectsFactory(nullptr, nullptr, 0, missing.data(), RESTORE_OPT_OUT_OF_PLACE, &controller);
    // Into a destination that does not exist: a decision that restores everything.
    EXPECT_TRUE(controller.EnableRestoreOptimization());
    ASSERT_NE(controller.seekDecision, nullptr);
    EXPECT_TRUE(log_->has("destination path does not exist"));
    // The second call must return the very same object, which comparing the pointers shows.
    SeekDecisionBase* first = controller.seekDecision;
    EXPECT_TRUE(controller.EnableRestoreOptimization());
    EXPECT_EQ(controller.seekDecision, first) << "kept across archives";

    // A distributed restore builds a fresh one at every open.
    controller.unixCompanion->m_bDistributedRestore = true;
    // The factory is replaced by one whose destination exists, so the shortcut for a missing
    // destination no longer applies.
    delete controller.factory;
    controller.factory =
        new FsRestoreUnixObjectsFactory(nullptr, nullptr, 0, dir_.data(), RESTORE_OPT_OUT_OF_PLACE, &controller);
    EXPECT_FALSE(controller.EnableRestoreOptimization());
    // A false answer still leaves a decision in place. The pointer is not compared with the first
    // one, because a new object may get the address of a deleted one.
    EXPECT_NE(controller.seekDecision, nullptr);
    EXPECT_TRUE(log_->has("Restore optimization not available based on job type and job options"));
}

}  // namespace

// ---- The whole loop: markers echoed by a data mover through the data stream ----

namespace {

// Runs the controller against a data mover that reads an archive and answers the markers through
// the data stream, so the window opens only if the whole way round works. loop_ runs the receive
// loop, as host_ does in the tests above.
class SeekThroughDataMoverTest : public fsrtest::ControllerTestBase {
protected:
    // The archive is written under this id and the open message asks for the same one, so the two
    // have to agree.
    static constexpr uint64_t kArchiveId = 9;

    // If a test left early, the loop is stopped and joined first. The controller then goes before
    // the data mover, so that the data mover is there for as long as the controller may use it.
    void TearDown() override
    {
        if (loop_.joinable()) {
            ctl_->terminateReceiveMsgsThread();
            ctl_->terminateProcessMsgsThread();
            loop_.join();
        }
        ctl_.reset();
        mover_.reset();
        ControllerTestBase::TearDown();
    }

    fsrtest::Link link_;
    std::unique_ptr<fsrtest::TestDataMover> mover_;
    std::unique_ptr<FclRestore> ctl_;
    std::thread loop_;
};

TEST_F(SeekThroughDataMoverTest, EchoesThroughTheDataStreamKeepALongSeekListGoing)
{
    // An archive file without items: the arrays below name none, so the stream carries only the
    // echoes of the markers and the close.
    FsrArchiveFileWriter writer;
    ASSERT_FALSE(writer.Open(dir_ + "/archive", kArchiveId).IsError());
    // The archive has to be complete on disk before the data mover is started on its folder.
    ASSERT_FALSE(writer.Close().IsError());
    fsrtest::MoverScript script;
    script.archiveDir = dir_ + "/archive";
    mover_ = std::make_unique<fsrtest::TestDataMover>(dir_, std::move(script));
    ASSERT_EQ(mover_->startError(), "");
    // The settings contain values from the data mover, so it has to be made first. They also set
    // the interval, so they have to be written before the controller is made.
    WriteSettings("[FileSystemAgent]\nnSeekMarkerBatchSize=50\n", mover_->platformSettings(20));
    link_ = fsrtest::MakeLink(dir_ + "/fir.sock");
    ASSERT_TRUE(link_.peer && link_.controller);

    FSRInitData init;
    init.appType = 29;
    init.jobId = kJobId;
    init.srcMachineName = const_cast<char*>("host-a");
    init.destMachineName = const_cast<char*>("host-a");
    // A failed ASSERT inside the helper would only end the helper. This wrapper ends the test as
    // well, before ctl_ is used.
    ASSERT_NO_FATAL_FAILURE(fsrtest::StartController(link_, ctl_, init));
    loop_ = std::thread([this] { ctl_->receiveRestoreMsgs(); });

    FSROpenArchive open;
    open.archFileId = kArchiveId;
    open.archGroup = 1;
    open.archFileWord = 2;
    PeerSend(*link_.peer, FSR_MSG_OPEN_ARCHIVE, &open, sizeof open);
    // The arrays may be sent only after this reply: for an archive that is not open they would be
    // refused and never reach the Restore Head.
    ASSERT_EQ(PeerReceive(*link_.peer, 20), FSR_MSG_SUCCESS);

    constexpr int kArrays = 300;  // six intervals: three times the allowance of the start
    FSRSeekArchiveArray empty;
    // The same empty array is sent each time. That is enough here, because the window counts
    // arrays even without entries.
    for (int i = 0; i < kArrays; ++i)
        PeerSend(*link_.peer, FSR_MSG_SEEK_TO_OFFSET, &empty, sizeof empty);
    auto seeksAtHead = [this] { return mover_->headCount(FSR_MSG_SEEK_TO_OFFSET); };
    // The starting allowance is 2 * 50 = 100, so 300 can be reached only if echoes come back while
    // the list is still being sent.
    ASSERT_TRUE(WaitFor([&] { return seeksAtHead() == kArrays; }, 30000)) << seeksAtHead();
    ASSERT_TRUE(WaitFor([&] { return mover_->archiveStats().probesEchoed == kArrays / 50; }));
    // Six echoes of 50 add 300 to the starting 100, which makes 400. The last echo may still be on
    // its way when all arrays have arrived, so this is waited for.
    EXPECT_TRUE(WaitFor([&] { return ctl_->unixCompanion->m_seeksAllowed.load() == 100 + kArrays; }));

    // The close comes before the end of the job, and the log line shows that the controller has
    // begun to wait for its pipeline thread.
    PeerSend(*link_.peer, FSR_MSG_CLOSE_ARCHIVE);
    ASSERT_TRUE(WaitFor([&] { return log_->has("Waiting for readPipeline thread to exit..."); }, 20000));
    PeerSend(*link_.peer, FSR_MSG_RESTORE_END);
    loop_.join();
    ctl_->finalize();
    // Counted after finalize: each of the six markers came back once, with flag bit 0 still set
    // after its way through the data stream.
    EXPECT_EQ(log_->count("Processing Probe Head Reply. Flags = 1"), kArrays / 50);
}

}  // namespace
