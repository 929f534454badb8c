/*
 * Checks helper routines for bounded copies, string matching, time conversion, locks, threads,
 * paths and files by calling them on small inputs and comparing results with fixed values. The
 * lock tests start a second thread and order the two sides with promises, short sleeps and joins;
 * elapsed times from a steady clock tell a wake-up from a timeout. The file tests work on real
 * directories made under /tmp, and the directory object removes its tree when the test ends, also
 * after a failed assertion. Cases in tables are mostly independent, but the semaphore budget table
 * carries its balance from one step to the next.
 */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/fileutil.h"
#include "platform/strings.h"
#include "platform/threads.h"
#include "platform/timeutil.h"
#include "restore/controller/exception.h"
#include "restore/controller/sync.h"

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A temporary directory removed with everything in it, however deep.
class TempDir {
public:
    // Uses EXPECT, since an ASSERT returns from its function and cannot stand in a constructor.
    TempDir()
    {
        // A writable array is needed because mkdtemp replaces the X characters in place; a string
        // literal could not be passed.
        char name[] = "/tmp/fsr-utility-XXXXXX";
        EXPECT_NE(mkdtemp(name), nullptr);
        path_ = name;
    }
    ~TempDir() { CYvDirectory::Remove(path_, true, false); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

// ---- strings ----

TEST(UtilityStrings, StringCbCopyAResults)
{
    // The size is what the function is told, not the real eight bytes of the destination, so the
    // table can name sizes that no buffer here has.
    struct Case {
        const char* name;
        size_t size;
        const char* src;
        int32_t result;
        const char* copied;  // null: destination untouched
    } cases[] = {
        {"four chars into four bytes is cut", 4, "abcd", STRSAFE_E_INSUFFICIENT_BUFFER, "abc"},
        {"three chars fit with their NUL", 4, "abc", STRSAFE_S_OK, "abc"},
        {"empty text", 4, "", STRSAFE_S_OK, ""},
        {"size zero copies nothing", 0, "abc", STRSAFE_E_INVALID_PARAMETER, nullptr},
        {"size above the limit copies nothing", 0x80000000u, "abc", STRSAFE_E_INVALID_PARAMETER, nullptr},
    };
    for (const Case& c : cases) {
        // Refilled for each case: seven X characters and a NUL make an untouched destination
        // readable as a string.
        char dst[8] = "XXXXXXX";
        EXPECT_EQ(StringCbCopyA(dst, c.size, c.src), c.result) << c.name;
        EXPECT_STREQ(dst, c.copied ? c.copied : "XXXXXXX") << c.name;
    }
    // The casts matter because both values are above the largest int32_t; without them a negative
    // code would be compared with a positive number.
    EXPECT_EQ(STRSAFE_E_INSUFFICIENT_BUFFER, static_cast<int32_t>(0x8007007A));
    EXPECT_EQ(STRSAFE_E_INVALID_PARAMETER, static_cast<int32_t>(0x80070057));
}

TEST(UtilityStrings, MatchAndCompare)
{
    EXPECT_TRUE(FXString::MatchRightNoCase("/data/README.TXT", ".txt"));
    EXPECT_FALSE(FXString::MatchRight("/data/README.TXT", ".txt"));
    EXPECT_TRUE(FXString::MatchRight("/etc/wq_backup_blacklist", "blacklist"));
    EXPECT_FALSE(FXString::MatchRight("txt", ".txt"));  // suffix longer than the text
    EXPECT_FALSE(FXString::MatchRightNoCase("", "x"));
    // An empty suffix matches, while an empty text with the suffix "x" above does not.
    EXPECT_TRUE(FXString::MatchRight(std::string("abc"), ""));
    // Zero means that the text begins with the prefix; what follows it, here "/Smart", is not
    // compared. This is the opposite sense of the MatchRight functions, which return true for a
    // match.
    EXPECT_EQ(FXString::CompareLeft("/iPhoto/Smart", "/iPhoto"), 0);
    EXPECT_NE(FXString::CompareLeft("/iPh", "/iPhoto"), 0);  // shorter than the prefix
    EXPECT_EQ(FXString::CompareLeftNoCase("QSYS.LIB/x", "qsys.lib"), 0);
    EXPECT_EQ(FXString::CompareNoCase("Abc", "aBC"), 0);
    // A null text counts as empty, so it equals an empty prefix.
    EXPECT_EQ(FXString::CompareLeft(nullptr, ""), 0);
}

TEST(UtilityStrings, SplitReplaceAndTrim)
{
    std::vector<std::string> parts;
    // The last argument 1 keeps empty parts: the leading slash yields an empty first part, hence
    // three. With 0 they are dropped.
    EXPECT_EQ(FXString::Split("/QSYS.LIB/A.LIB", "/", parts, 1), 3u);
    EXPECT_EQ(parts, (std::vector<std::string>{"", "QSYS.LIB", "A.LIB"}));
    // The vector still holds three parts from the call above; the expected two show that Split
    // replaces the old content instead of appending.
    FXString::Split("/a//b/", "/", parts, 0);
    EXPECT_EQ(parts, (std::vector<std::string>{"a", "b"}));

    std::string path = "//etc//wq_backup_denylist";
    // The count is of replacements made, one at the start and one after "etc", and the string is
    // changed in place.
    EXPECT_EQ(FXString::ReplaceAll(path, "//", "/"), 2);
    EXPECT_EQ(path, "/etc/wq_backup_denylist");
    std::string triple = "a///b";
    // The first two slashes become one and the scan goes on behind them, so the new slash and the
    // third are not taken as another pair.
    EXPECT_EQ(FXString::ReplaceAll(triple, "//", "/"), 1);  // one pass: callers repeat
    EXPECT_EQ(triple, "a//b");
    EXPECT_EQ(FXString::CopyAndReplaceAll("x.y.z", ".", "::"), "x::y::z");

    // The cut starts at the last delimiter and takes it along: "/a/b/c" gives "/a/b" and "/a"
    // gives nothing. A name without a delimiter also becomes empty rather than staying whole.
    struct {
        const char* in;
        const char* segmentTrimmed;
    } segments[] = {{"/a/b/c", "/a/b"}, {"/a", ""}, {"name", ""}, {"", ""}};
    for (const auto& c : segments) {
        std::string s = c.in;
        EXPECT_EQ(TrimRightSegment(s, "/"), c.segmentTrimmed) << c.in;
    }
    std::string slashes = "/a/b///";
    // Unlike the segment trim, this removes just the run of slashes at the end, all three of them,
    // and keeps the last name.
    EXPECT_EQ(TrimRight(slashes, "/"), "/a/b");
    std::string delim = "/x//";
    EXPECT_FALSE(FXPath::RemoveTrailingDelimiter(delim).IsError());
    EXPECT_EQ(delim, "/x");
}

TEST(UtilityStrings, CYvStringAndAutoMemory)
{
    CYvString s;
    EXPECT_STREQ(s.c_str(), "");
    // Appending null changes nothing, so the length after the next line is that of "ab" alone.
    s += nullptr;
    s += "ab";
    EXPECT_EQ(s.Length(), 2u);
    EXPECT_STREQ((s + static_cast<const char*>(nullptr)).c_str(), "ab");
    EXPECT_STREQ((s + CYvString("c")).c_str(), "abc");
    EXPECT_TRUE(CYvString("a") < CYvString("b"));

    CAutoMemory<char> empty;
    EXPECT_EQ(empty.Ptr_const(), nullptr);
    CAutoMemory<char> buffer(16);
    ASSERT_NE(buffer.Ptr_const(), nullptr);
    // After Release the object has neither pointer nor size, so a pointer taken earlier must not
    // be looked up through it again.
    buffer.Release();
    EXPECT_EQ(buffer.Ptr_const(), nullptr);
    EXPECT_EQ(buffer.Size(), 0u);
}

// ---- time ----

TEST(UtilityTime, StampAndIntervalConversions)
{
    // Unix time 0 becomes the clear stamp, so the epoch itself cannot be told from a stamp that
    // was not set.
    EXPECT_TRUE(CTimeStamp::FromUnixTime(0).IsClear());
    EXPECT_EQ(CTimeStamp::FromUnixTime(0).AsUnixTime(), 0);
    CTimeStamp one = CTimeStamp::FromUnixTime(1);
    // One second is 10000000 ticks of 100 ns, added to the tick count that belongs to the Unix
    // epoch. FromUnixTime(0) does not give that count but a clear stamp.
    EXPECT_EQ(one.Ticks(), 116444736000000000LL + 10000000LL);
    EXPECT_EQ(one.AsUnixTime(), 1);
    EXPECT_EQ(CTimeStamp::FromUnixTime(1700000000).AsUnixTime(), 1700000000);
    EXPECT_TRUE(CTimeStamp::Filled().IsFilled());
    // A filled stamp converts to the largest signed 64-bit number, so it sorts after real times
    // instead of overflowing.
    EXPECT_EQ(CTimeStamp::Filled().AsUnixTime(), 0x7FFFFFFFFFFFFFFFLL);

    // The constructor takes ticks, 10000 to the millisecond, whereas FromSeconds takes seconds.
    EXPECT_EQ(CTimeInterval(19999).AsMilliseconds(), 1);  // 1.9999 ms is cut to 1
    EXPECT_EQ(CTimeInterval::FromSeconds(3).AsMilliseconds(), 3000);
    EXPECT_DOUBLE_EQ(CTimeInterval(15000000).AsSeconds(), 1.5);
    EXPECT_TRUE(CTimeInterval().IsClear());
    // Clear means exactly zero; a negative interval still counts as set.
    EXPECT_FALSE(CTimeInterval::FromSeconds(-1).IsClear());

    ClExceptError e(0x1700002D);
    EXPECT_EQ(e.getErrCode(), 0x1700002D);
    EXPECT_EQ(e.getErrSubcode(), 0);
}

// ---- locks and waits ----

TEST(UtilityLocks, TimedTryLockDoesNotWaitWhenAnotherThreadHolds)
{
    FXMutex mutex;
    FXCriticalSection section;
    // Both lock kinds go through the common base class, so the same checks bind each of them.
    FXLockableResource* resources[] = {&mutex, &section};
    for (FXLockableResource* r : resources) {
        // The first promise tells that the lock is taken, the second keeps the holder inside it
        // until the checks are done. Without them the try below could run before the lock or after
        // its release.
        std::promise<void> held, done;
        std::thread holder([&] {
            r->Lock();
            held.set_value();
            done.get_future().wait();
            r->Unlock();
        });
        // A bounded wait turns a lock that is never obtained into a failed check at this point.
        EXPECT_EQ(held.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_NE(r->GetOwnerThreadId(), GetCurrentThreadId());
        auto start = Clock::now();
        // The try fails at once although ten seconds are allowed: the interval is not a waiting
        // time here, so a caller that wants to wait has to repeat the try.
        EXPECT_FALSE(r->TryLock(CTimeInterval::FromSeconds(10)));
        EXPECT_LT(msSince(start), 1000);
        // Must come before the join, because the holder waits for it and would otherwise never
        // end.
        done.set_value();
        holder.join();
        EXPECT_TRUE(r->TryLock(CTimeInterval::FromSeconds(10)));
        EXPECT_EQ(r->GetOwnerThreadId(), GetCurrentThreadId());
        r->Unlock();
    }
}

TEST(UtilityLocks, FXMutexCountsHoldsOfItsOwnerOnly)
{
    FXMutex mutex;
    mutex.Lock();
    ASSERT_TRUE(mutex.TryLock());  // recursive
    EXPECT_EQ(mutex.HoldCount(), 2);
    // Unlock from another thread is ignored, so the count below is still 2 and not 1.
    std::thread stranger([&] { mutex.Unlock(); });  // not the owner: changes nothing
    stranger.join();
    EXPECT_EQ(mutex.HoldCount(), 2);
    // Two holds need two unlocks: the first leaves one hold and the owner, the second brings the
    // count to 0 and clears the owner to 0.
    mutex.Unlock();
    EXPECT_EQ(mutex.GetOwnerThreadId(), GetCurrentThreadId());
    mutex.Unlock();
    EXPECT_EQ(mutex.HoldCount(), 0);
    EXPECT_EQ(mutex.GetOwnerThreadId(), 0u);

    // With false the guard starts without the lock. It remembers whether it holds, so two Lock
    // calls make one hold and a single Unlock gives it back.
    auto_lock guard(&mutex, false);
    guard.Lock();
    guard.Lock();  // already held: no second hold
    EXPECT_EQ(mutex.HoldCount(), 1);
    guard.Unlock();
    EXPECT_EQ(mutex.HoldCount(), 0);
    auto_lock none(nullptr, true);  // a null resource does nothing
}

TEST(UtilityLocks, CriticalSectionLockWithNullAndReset)
{
    {
        // The inner block makes the destructor run here, so releasing a null section is covered
        // too.
        WqCriticalSectionLock nothing(nullptr);
    }
    WqCriticalSection a, b;
    // Asks from a second thread whether others are kept out. The try does not block, so the join
    // returns in either case, and a successful try is undone to leave the section as it was found.
    auto heldElsewhere = [](WqCriticalSection& cs) {
        bool entered = false;
        std::thread t([&] {
            entered = cs.enter(false);
            if (entered)
                cs.leave();
        });
        t.join();
        return !entered;
    };
    {
        WqCriticalSectionLock lock(&a);
        EXPECT_TRUE(heldElsewhere(a));
        // The old section is released and the new one entered in one call; with null the lock lets
        // go and holds nothing, so its destructor has nothing to leave.
        lock.resetCriticalSection(&b);
        EXPECT_FALSE(heldElsewhere(a));
        EXPECT_TRUE(heldElsewhere(b));
        lock.resetCriticalSection(nullptr);
        EXPECT_FALSE(heldElsewhere(b));
    }
    EXPECT_FALSE(heldElsewhere(a));
}

TEST(UtilityLocks, SafeFlagsChangeWakesWaiter)
{
    WqSafeFlags flags(0);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        flags++;
    });
    auto start = Clock::now();
    {
        // The monitor is held from the check of the value to the wait, so the writer cannot change
        // it in between and have its wake-up lost.
        WqMonitorLock lock(&flags);
        // The loop repeats the check after a wake-up without a change, and the time bound ends it
        // if no change comes.
        while (flags == 0 && msSince(start) < 5000)  // the read re-enters the held monitor
            flags.wait(5000);
    }
    // The writer acts after about 50 ms; staying below 4000 shows that the change woke the wait
    // and not its 5000 ms limit.
    EXPECT_LT(msSince(start), 4000);
    EXPECT_EQ(static_cast<int>(flags), 1);
    writer.join();

    flags = 7;
    // The postfix form returns the value from before the change, 7, and leaves 6.
    EXPECT_EQ(flags--, 7);
    EXPECT_EQ(static_cast<int>(flags), 6);
}

TEST(UtilityLocks, SemaphoreTimesOutAfterItsWait)
{
    WqSemaphore sem(0);
    auto start = Clock::now();
    EXPECT_FALSE(sem.wait(1000));
    long long waited = msSince(start);
    // The lower bound leaves 50 ms for differences between the clock of the wait and the one used
    // here.
    EXPECT_GE(waited, 950);
    EXPECT_LT(waited, 3000);

    // Two units allow two takes; a wait of 0 only polls, so the third returns false at once.
    sem.release(2);
    EXPECT_TRUE(sem.wait(0));
    EXPECT_TRUE(sem.wait(0));
    EXPECT_FALSE(sem.wait(0));

    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        sem.release(1);
    });
    EXPECT_TRUE(sem.wait(5000));
    releaser.join();
}

// A byte budget: a take waits only for something to be left, so a request bigger than what is
// left (or than the whole budget) passes once, and then everything waits until it comes back.
TEST(UtilityLocks, SemaphoreTakesSeveralUnitsAndMayOverdrawOnce)
{
    WqSemaphore budget(10);
    // The steps share one budget and depend on their order. Balance after each: 6, -2, -2, -1, 6,
    // 0, 0, 10. A take is granted whenever the balance is above zero, whatever its size, which is
    // how 8 passes with 6 left.
    struct Step {
        const char* what;
        long long take;  // units to take, or a negative amount to give back
        bool granted;
    } steps[] = {
        {"part of the budget", 4, true},
        {"more than is left", 8, true},
        {"nothing is left after an overdraw", 1, false},
        {"giving back less than the overdraw", -1, false},
        {"the overdraw given back", -7, true},
        {"the rest of the budget", 6, true},
        {"the budget spent exactly", 1, false},
        {"all given back", -10, true},
    };
    for (const Step& s : steps) {
        if (s.take < 0) {
            budget.release(-s.take);
            // Giving back returns no answer, so a take of one unit probes whether something is
            // left.
            EXPECT_EQ(budget.wait(0, 1), s.granted) << s.what;
            // The probed unit goes back, or later balances would be one too low.
            if (s.granted)
                budget.release(1);
        } else {
            EXPECT_EQ(budget.wait(0, s.take), s.granted) << s.what;
        }
    }
    // The balance goes from 10 to -15, so the next take finds nothing.
    EXPECT_TRUE(budget.wait(0, 25)) << "bigger than the whole budget";
    EXPECT_FALSE(budget.wait(0, 1));

    // A waiter wakes once enough comes back to leave something over (-15 + 16).
    std::thread giver([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        budget.release(16);
    });
    auto start = Clock::now();
    // The 16 units raise -15 to 1, and that one unit is enough for a take of 3, which leaves -2.
    EXPECT_TRUE(budget.wait(5000, 3));
    EXPECT_LT(msSince(start), 4000);
    giver.join();
}

TEST(UtilityLocks, NamedMutexNameStaysInItsArea)
{
    // Slashes, spaces and the hash sign become underscores while dots stay. The name that begins
    // with a dot gets an underscore in front, and an empty name becomes a single one, so no result
    // can climb out of a directory.
    EXPECT_EQ(WqNamedMutex::sanitiseName("../../etc/passwd"), "_.._.._etc_passwd");
    EXPECT_EQ(WqNamedMutex::sanitiseName(""), "_");
    EXPECT_EQ(WqNamedMutex::sanitiseName("sync lock#1"), "sync_lock_1");

    // The process id keeps test runs at the same time from sharing one lock.
    std::string name = "fsr-test-mutex-" + std::to_string(getpid());
    {
        WqNamedMutex mutex(name);
        ASSERT_TRUE(mutex.isValid());
        // The return values differ in meaning: lock gives 1 when the mutex is obtained, unlock
        // gives 0 for success.
        EXPECT_EQ(mutex.lock(200), 1);
        EXPECT_EQ(mutex.lock(), 1);  // recursive
        EXPECT_EQ(mutex.unlock(), 0);
        EXPECT_EQ(mutex.unlock(), 0);
    }
    // The inner block has destroyed the object by now, so the name is removed when this test no
    // longer uses it.
    WqNamedMutex::remove(name);
}

TEST(UtilityThreads, CreateJoinAndUnsupportedSuspend)
{
    WqThread thread;
    std::atomic<unsigned long> seen{0};
    // The lambda captures nothing, so it converts to a plain function pointer; its state comes
    // through the argument.
    auto entry = [](void* arg) -> void* {
        static_cast<std::atomic<unsigned long>*>(arg)->store(WqThread::getCurrentThreadID());
        return nullptr;
    };
    ASSERT_EQ(thread.createThread(entry, &seen), 0);
    EXPECT_EQ(thread.joinThread(), 0);
    // The join makes the stored value final, and the id stays readable after the thread has ended.
    EXPECT_EQ(seen.load(), thread.getThreadID());
    EXPECT_EQ(thread.getLastError(), nullptr);
    // Suspending is refused with a nonzero result and an error text; until then the error text was
    // null.
    EXPECT_NE(thread.suspendThread(), 0);
    EXPECT_NE(thread.getLastError(), nullptr);
    EXPECT_NE(thread.joinThread(), 0);  // nothing left to join
}

TEST(UtilityThreads, HookFileWaitIsBounded)
{
    std::string name = "fsr-test-hook-" + std::to_string(getpid());
    EXPECT_FALSE(FXMisc::WaitForHookFile(name.c_str(), 1, 1));
    // Seen from /tmp this name leads to a file that normally exists, so false means that a name
    // with path parts is not followed.
    EXPECT_FALSE(FXMisc::WaitForHookFile("../etc/passwd", 1, 1));
    // Must name the directory in which the function looks: TMPDIR when it is set and not empty,
    // otherwise /tmp.
    const char* tmp = getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name;
    // The file exists before the call and stays empty, so its presence alone has to end the wait.
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    auto start = Clock::now();
    EXPECT_TRUE(FXMisc::WaitForHookFile(name.c_str(), 1, 1));
    EXPECT_LT(msSince(start), 3000);
    unlink(path.c_str());
}

// ---- paths and files ----

TEST(UtilityPaths, AncestorsAreWholeComponents)
{
    // A plain prefix test would take "/data/a" as an ancestor of "/data/ab"; the comparison is by
    // component. Doubled and trailing slashes do not count, an empty ancestor acts as the root, a
    // relative one is not above an absolute path, and orSame decides for equal paths.
    struct {
        const char* ancestor;
        const char* path;
        bool orSame;
        bool expected;
    } cases[] = {
        {"/data/a", "/data/a/x", false, true},   {"/data/a", "/data/ab", false, false},
        {"/data/a", "/data/ab/x", false, false}, {"/data/a/", "/data/a//x", false, true},
        {"/data/a", "/data/a", false, false},    {"/data/a", "/data/a/", true, true},
        {"/", "/anything", false, true},         {"", "/anything", false, true},
        {"/data/a/x", "/data/a", true, false},   {"data", "/data/x", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FXPath::IsAncestorOf(c.ancestor, c.path, c.orSame), c.expected)
            << c.ancestor << " above " << c.path << " orSame " << c.orSame;
    // Equal once doubled and trailing slashes are ignored; a longer last name is a different path.
    EXPECT_TRUE(FXPath::IsSamePathAs("/mnt//nfs/", "/mnt/nfs"));
    EXPECT_FALSE(FXPath::IsSamePathAs("/mnt/nfs", "/mnt/nfs2"));
}

TEST(UtilityPaths, SplitAndAppend)
{
    // The parent of "/a" keeps its slash, since an empty parent stands for a relative name such as
    // "a". Extra slashes before and after the last name are dropped.
    struct {
        const char* path;
        const char* parent;
        const char* name;
    } splits[] = {{"/a/b", "/a", "b"}, {"/a", "/", "a"}, {"a", "", "a"}, {"/a//b/", "/a", "b"}};
    for (const auto& c : splits) {
        std::string parent, name;
        ASSERT_FALSE(FXPath::SplitParentPath(c.path, parent, name).IsError()) << c.path;
        EXPECT_EQ(parent, c.parent) << c.path;
        EXPECT_EQ(name, c.name) << c.path;
    }
    std::string parent, name;
    // The root has no last name to split off, so this is an error and not an empty name.
    EXPECT_TRUE(FXPath::SplitParentPath("/", parent, name).IsError());

    // Exactly one slash stands between the parts, whether both bring one, as here, or one is the
    // root.
    std::string p = "/dest/";
    FXPath::Append(p, "/sub");
    EXPECT_EQ(p, "/dest/sub");
    std::string root = "/";
    FXPath::Append(root, "x");
    EXPECT_EQ(root, "/x");
    // Empty parts add no slash; otherwise the relative name would turn into an absolute path.
    std::string out;
    FXPath::Append(out, "", "rel");
    EXPECT_EQ(out, "rel");
    EXPECT_STREQ(CYvPath::Append("/d", "n").c_str(), "/d/n");
    EXPECT_STREQ(CYvPath::GetBaseName("/d/n/").c_str(), "n");
}

TEST(UtilityFiles, LongPathHelpersOnDeepTree)
{
    TempDir tmp;
    WqLongPathHandler* h = WqLongPathHandler::GetHandler();
    ASSERT_NE(h, nullptr);
    std::string deep = tmp.path();
    // Each turn adds 201 bytes. From the 23 bytes of the temporary directory it takes 25 turns to
    // pass 5000 (23 + 25 * 201 = 5048), beyond PATH_MAX, while a name of 200 stays within the
    // limit for one component.
    while (deep.size() < 5000)
        deep += "/" + std::string(200, 'd');
    // Collects the directories the helper really makes, keyed by full path. The temporary
    // directory existed before and is not counted.
    WqLongPathHandler::DirMap created;
    ASSERT_TRUE(h->CreateDirsIteratively_Long(deep.c_str(), &created));
    EXPECT_EQ(created.size(), 25u);
    EXPECT_TRUE(created.count(deep));
    EXPECT_TRUE(h->CreateDirsIteratively_Long(deep.c_str(), nullptr));  // already there

    std::string file = deep + "/sub/file";
    int fd = h->openRestoreFile_long(file.c_str(), &created, true);  // makes "sub" on the way
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(write(fd, "data", 4), 4);
    close(fd);
    EXPECT_TRUE(created.count(deep + "/sub"));

    struct stat st;
    // The plain call must fail here, or the checks that follow would not show that the helpers
    // handle the length.
    EXPECT_EQ(lstat(file.c_str(), &st), -1);  // too long for the plain call
    EXPECT_EQ(errno, ENAMETOOLONG);
    ASSERT_EQ(h->lstat_long(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
    EXPECT_EQ(h->chmod_long(file.c_str(), 0640), 0);
    // The members are access time, then modification time; the second is the one read back.
    struct utimbuf times = {1000000, 2000000};
    EXPECT_EQ(h->utime_long(file.c_str(), &times), 0);
    ASSERT_EQ(h->lstat_long(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtime, 2000000);
    EXPECT_EQ(h->lchown_long(file.c_str(), getuid(), getgid()), 0);
    std::string missing = deep + "/none";
    EXPECT_EQ(h->lstat_long(missing.c_str(), &st), -1);
    // ENOENT and not ENAMETOOLONG shows that the helper reached the directory and looked for the
    // name there.
    EXPECT_EQ(errno, ENOENT);
    std::string through = file + "/x";  // a file is not a directory
    EXPECT_FALSE(h->CreateDirsIteratively_Long(through.c_str(), nullptr));

    // The working directory belongs to the whole process, so it is saved and restored before the
    // tree under it is removed.
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(h->chdir_long(deep.c_str()), 0);
    EXPECT_EQ(access("sub/file", F_OK), 0);
    ASSERT_EQ(chdir(cwd), 0);

    // The removal copes with the depth as well.
    EXPECT_FALSE(CYvDirectory::Remove(tmp.path() + "/" + std::string(200, 'd'), true, false).IsError());
    // The topmost directory has a short path, so the plain call can confirm that it is gone.
    EXPECT_NE(access((tmp.path() + "/" + std::string(200, 'd')).c_str(), F_OK), 0);
}

TEST(UtilityFiles, RemoveFolderStaysInsideAndStopsOnWalkerError)
{
    TempDir tmp;
    std::string outside = tmp.path() + "/outside";
    std::string tree = tmp.path() + "/tree";
    ASSERT_FALSE(FXFile::CreateFoldersIteratively(outside).IsError());
    ASSERT_FALSE(FXFile::CreateFoldersIteratively(tree + "/sub").IsError());
    // A failed open returns -1, which makes close fail as well, so one assertion covers both
    // calls.
    ASSERT_EQ(close(open((outside + "/keep").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    ASSERT_EQ(close(open((tree + "/sub/newer").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    // A removal that followed this link would delete the file in the other directory.
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/link").c_str()), 0);

    // An error from the callback ends the removal, and the caller gets that same error back with
    // its number 774.
    auto refuseNewer = [](const char*, const char* name, bool, void*) {
        return strcmp(name, "newer") == 0 ? FXErrorUtil::ErrorWin32(FX_LOCATION, 774, "NEWER") : CYvError::Success();
    };
    CYvError err = FXFile::RemoveFolder(tree, nullptr, refuseNewer, 0x71);
    EXPECT_TRUE(FXErrorUtil::IsWin32(err, 774));
    EXPECT_EQ(access((tree + "/sub/newer").c_str(), F_OK), 0);

    // An empty callback refuses nothing, so the tree left half removed above now goes completely.
    EXPECT_FALSE(FXFile::RemoveFolder(tree, nullptr, CYvWalkCallback(), 0x71).IsError());
    EXPECT_NE(access(tree.c_str(), F_OK), 0);
    EXPECT_EQ(access((outside + "/keep").c_str(), F_OK), 0);  // not reached through the link

    // Removing what is not there is reported as ENOENT, not taken as success.
    EXPECT_TRUE(FXErrorUtil::IsErrNo(FXFile::RemoveFolder(tree, nullptr, CYvWalkCallback()), ENOENT));
    EXPECT_TRUE(FXErrorUtil::IsErrNo(FXFile::RemoveFile(tree + "/gone"), ENOENT));
    CTimeStamp mtime;
    EXPECT_TRUE(FXErrorUtil::IsErrNo(FXFile::GetFileTimes(tree, nullptr, &mtime, nullptr), ENOENT));
}

TEST(UtilityFiles, CopyWalkAndFileData)
{
    TempDir tmp;
    std::string src = tmp.path() + "/src", dst = tmp.path() + "/dst", victim = tmp.path() + "/victim";
    int fd = open(src.c_str(), O_CREAT | O_WRONLY, 0640);
    ASSERT_EQ(write(fd, "hello", 5), 5);
    close(fd);
    ASSERT_EQ(close(open(victim.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    // The destination begins as a link, to show whether the copy goes to the link's target.
    ASSERT_EQ(symlink(victim.c_str(), dst.c_str()), 0);

    ASSERT_FALSE(FXFile::WQCopyFile(src, dst, 0).IsError());
    struct stat st;
    ASSERT_EQ(lstat(dst.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));  // the link was replaced, not written through
    EXPECT_EQ(st.st_size, 5);
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    // With 1 as last argument an existing destination is refused; with 0 it is replaced.
    EXPECT_TRUE(FXErrorUtil::IsErrNo(FXFile::WQCopyFile(src, dst, 1), EEXIST));
    EXPECT_TRUE(FXFile::WQCopyFile(src, src, 0).IsError());
    ASSERT_EQ(stat(src.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5);  // copying onto itself did not truncate it

    struct utimbuf times = {1000, 1600000000};
    ASSERT_EQ(utime(src.c_str(), &times), 0);
    // Two arguments are folder and name, one is a full path. The state is 1 once the data was read
    // and -1 on failure, with the errno kept and the time left clear.
    FXFile::CFileData data(tmp.path(), "src");
    EXPECT_EQ(data.getLastWriteTime().AsUnixTime(), 1600000000);
    EXPECT_EQ(data.state(), 1);
    FXFile::CFileData absent(tmp.path() + "/absent");
    EXPECT_TRUE(absent.getLastWriteTime().IsClear());
    EXPECT_EQ(absent.state(), -1);
    EXPECT_EQ(absent.lastErrno(), ENOENT);

    std::vector<std::string> seen;
    // Success lets the walk go on; the added slash marks directories in the list.
    auto collect = [&seen](const char* folder, const char* name, bool isDir, void*) {
        seen.push_back(std::string(folder) + "/" + name + (isDir ? "/" : ""));
        return CYvError::Success();
    };
    ASSERT_FALSE(FXFile::CreateFoldersIteratively(tmp.path() + "/d/e").IsError());
    ASSERT_FALSE(CYvDirectory::Walk(tmp.path(), nullptr, -1, false, collect).IsError());
    // Directory order is up to the file system, so the names are sorted before the comparison.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{tmp.path() + "/d/", tmp.path() + "/d/e/", tmp.path() + "/dst",
                                              tmp.path() + "/src", tmp.path() + "/victim"}));

    CYvDirectory dir;
    ASSERT_FALSE(dir.Open(tmp.path(), "s*", true).IsError());
    // The flag tells an entry from the end: false with the single match "src", true on the next
    // call.
    SYvDirEntry entry;
    bool done = false;
    ASSERT_FALSE(dir.GetEntry(entry, done).IsError());
    EXPECT_FALSE(done);
    EXPECT_EQ(entry.name, "src");
    dir.GetEntry(entry, done);
    EXPECT_TRUE(done);

    EXPECT_TRUE(CYvPath::IsLink((tmp.path() + "/victim").c_str()) == false);
    ASSERT_EQ(symlink("src", (tmp.path() + "/l").c_str()), 0);
    EXPECT_TRUE(CYvPath::IsLink((tmp.path() + "/l").c_str()));
    // The mode of a link itself cannot be set, and the call says so instead of changing the
    // target's mode.
    EXPECT_EQ(lchmod_utf((tmp.path() + "/l").c_str(), 0600), -1);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(lchmod_utf(src.c_str(), 0600), 0);
}

TEST(UtilityFiles, MountTableIsReadAndSortsDescending)
{
    std::vector<WqMntTab::Entry> mounts;
    ASSERT_FALSE(FXFolder::getLogicalVolumeList(mounts).IsError());
    ASSERT_FALSE(mounts.empty());
    // In descending order a mount point comes before its parents, "/mnt/a" before "/mnt" before
    // "/", so the first match for a path is the deepest.
    std::sort(mounts.begin(), mounts.end(), SortMntListInDescending);
    for (size_t i = 1; i < mounts.size(); ++i)
        EXPECT_GE(strcmp(mounts[i - 1].mountDir.c_str(), mounts[i].mountDir.c_str()), 0);
    bool root = false;
    for (const auto& m : mounts)
        root = root || m.mountDir == "/";
    EXPECT_TRUE(root);
}

// The table is read again after a change: a mount and an unmount between two reads are seen.
TEST(UtilityFiles, MountTableFollowsMountsBetweenReads)
{
    TempDir tmp;
    const std::string dir = tmp.path() + "/m";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // Starts with an empty list and reads the table anew each time; the type is compared too, so
    // just a tmpfs at this place counts.
    auto listed = [&dir] {
        std::vector<WqMntTab::Entry> mounts;
        EXPECT_FALSE(FXFolder::getLogicalVolumeList(mounts).IsError());
        bool found = false;
        for (const auto& m : mounts)
            found = found || (m.mountDir == dir && m.fsType == "tmpfs");
        return found;
    };
    EXPECT_FALSE(listed());
    // Mounting needs privileges, so a refusal skips the test instead of failing it.
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    EXPECT_TRUE(listed());
    EXPECT_TRUE(listed());
    // The detach takes the mount out of the table at once, and it has to happen before the
    // temporary directory is removed.
    ASSERT_EQ(::umount2(dir.c_str(), MNT_DETACH), 0);
    EXPECT_FALSE(listed());
}
