// Write-behind of a plain file's data: queued buffers and holes land in order (a trailing hole
// gives the file its size), short writes go on, a failure becomes the item's code and drops the
// rest of the item, every buffer comes back through the release, and items the ordinary write
// must handle are not queued.
#include <fcntl.h>
#include <sys/uio.h>

#include <atomic>
#include <cstring>
#include <set>

#include "restore/objects/write_behind.h"
#include "tests/test_objects_support.h"

using namespace fsr_objects_test;

namespace {

// Real writes, optionally shortened or failed from a given call on.
class WritevOps : public FsOps {
public:
    std::atomic<int> calls{0};
    int failFromCall = -1;  // this call and those after fail
    int failErrno = 0;
    size_t cap = 0;  // most bytes one call takes; 0 = all

    ssize_t writev(int fd, const struct iovec* pieces, int count) override
    {
        const int call = calls++;
        if (failFromCall >= 0 && call >= failFromCall) {
            errno = failErrno;
            return -1;
        }
        if (cap == 0)
            return FsOps::writev(fd, pieces, count);
        size_t left = cap;
        struct iovec cut[16];
        int n = 0;
        for (; n < count && n < 16 && left > 0; ++n) {
            cut[n] = pieces[n];
            cut[n].iov_len = std::min(cut[n].iov_len, left);
            left -= cut[n].iov_len;
        }
        return FsOps::writev(fd, cut, n);
    }
};

class WriteBehindTest : public OpsFixture<WritevOps> {
protected:
    FsWriteBehind::Release Counting()
    {
        return [this](void* token) {
            std::lock_guard<std::mutex> hold(releasedLock_);
            released_.insert(token);
        };
    }
    static std::string Pattern(size_t n, unsigned seed)
    {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i)
            s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
        return s;
    }

    std::mutex releasedLock_;
    std::set<void*> released_;
};

TEST_F(WriteBehindTest, QueuedDataAndHolesLandInOrderAndATrailingHoleGivesTheSize)
{
    // A hole in the middle, one at the end; a queue bound of one buffer makes every write wait
    // for the one before, short writes make the writer go on with the rest.
    struct Case {
        const char* name;
        size_t bound;
        size_t cap;
    };
    for (const Case c : {Case{"default", FsWriteBehind::kMaxQueuedBytes, 0}, Case{"one-at-a-time", 1, 0},
                         Case{"short-writes", FsWriteBehind::kMaxQueuedBytes, 5000}}) {
        SCOPED_TRACE(c.name);
        ops_.cap = c.cap;
        released_.clear();
        const std::string path = root_ + "/" + c.name;
        std::vector<std::string> pieces;
        for (unsigned i = 0; i < 20; ++i)
            pieces.push_back(Pattern(65536 + i, i));
        const int64_t hole = 3 * 65536 + 11;
        const int64_t tail = 1 << 20;

        TestFactory factory(root_, RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
        RZFileHeader hdr = makeHeader(0100644, 1000, 1000, 0);
        factory.setItem(path);
        FsRestoreFile object(&hdr, &factory);
        ASSERT_EQ(object.openObject(), 1);
        std::string expected;
        {
            FsWriteBehind writer(Counting(), c.bound);
            for (size_t i = 0; i < pieces.size(); ++i) {
                ASSERT_TRUE(object.queueData(writer, pieces[i].data(), static_cast<int>(pieces[i].size()), &pieces[i]));
                expected += pieces[i];
                if (i == 9) {
                    EXPECT_EQ(object.makeHole(hole), 1);
                    expected += std::string(static_cast<size_t>(hole), '\0');
                }
            }
            EXPECT_EQ(object.makeHole(tail), 1);
            expected += std::string(static_cast<size_t>(tail), '\0');
            EXPECT_EQ(object.closeObject(), 1);
            EXPECT_TRUE(writer.idle());
        }
        EXPECT_EQ(factory.getErrCode(), 0u);
        EXPECT_EQ(released_.size(), pieces.size()) << "every buffer comes back";
        const std::string got = readFile(path);
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << "contents differ";
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_LT(st.st_blocks * 512, static_cast<off_t>(expected.size() - tail / 2)) << "the holes were written out";
    }
}

TEST_F(WriteBehindTest, AFailureBecomesTheItemsCodeAndTheRestIsDroppedButReleased)
{
    struct Case {
        const char* name;
        int err;
        unsigned long code;
    };
    for (const Case c : {Case{"disk-full", ENOSPC, FCL_ERR_DISK_FULL}, Case{"quota", EDQUOT, FCL_ERR_DISK_FULL},
                         Case{"io-error", EIO, FCL_ERR_WRITE}}) {
        SCOPED_TRACE(c.name);
        released_.clear();
        ops_.calls = 0;
        ops_.failFromCall = 1;
        ops_.failErrno = c.err;
        const std::string path = root_ + "/" + c.name;
        std::vector<std::string> pieces;
        for (unsigned i = 0; i < 40; ++i)
            pieces.push_back(Pattern(65536, i));

        TestFactory factory(root_, RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
        RZFileHeader hdr = makeHeader(0100644, 1000, 1000, 0);
        factory.setItem(path);
        FsRestoreFile object(&hdr, &factory);
        ASSERT_EQ(object.openObject(), 1);
        FsWriteBehind writer(Counting(), 65536);  // one buffer a call: the second call fails
        for (std::string& piece : pieces)
            ASSERT_TRUE(object.queueData(writer, piece.data(), static_cast<int>(piece.size()), &piece));
        EXPECT_TRUE(object.settleWriteBehind());
        EXPECT_EQ(factory.getErrCode(), c.code);
        EXPECT_EQ(ops_.calls.load(), 2) << "nothing is written after the failure";
        EXPECT_EQ(released_.size(), pieces.size());
        EXPECT_FALSE(writer.failed()) << "reported once";
        EXPECT_FALSE(object.settleWriteBehind());
        // With the item's code set, further data takes the ordinary write.
        EXPECT_FALSE(object.queueData(writer, pieces[0].data(), 65536, &pieces[0]));
        ops_.failFromCall = -1;
        object.closeObject();
    }
}

// A file that holds bytes beyond the offset (opened without truncation), a mapped byte range, and
// an item with its code already set go the ordinary way.
TEST_F(WriteBehindTest, ItemsTheOrdinaryWriteMustHandleAreNotQueued)
{
    std::string data = Pattern(4096, 1);
    FsWriteBehind writer(Counting());
    TestFactory factory(root_, RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
    RZFileHeader hdr = makeHeader(0100644, 1000, 1000, 0);
    {
        SCOPED_TRACE("old bytes beyond the offset");
        const std::string path = root_ + "/kept";
        writeFile(path, Pattern(100000, 2));
        factory.setItem(path);
        KeepingFile object(&hdr, &factory);
        ASSERT_EQ(object.openObject(), 1);
        EXPECT_FALSE(object.queueData(writer, data.data(), 4096, &data));
        object.closeObject();
    }
    {
        SCOPED_TRACE("byte range");
        const std::string path = root_ + "/ranged";
        factory.setItem(path);
        FsRestoreFile object(&hdr, &factory);
        ASSERT_EQ(object.openObject(), 1);
        fileRange = fileRange_t(0, 100);
        EXPECT_FALSE(object.queueData(writer, data.data(), 4096, &data));
        fileRange = fileRange_t();
        object.closeObject();
    }
    {
        SCOPED_TRACE("code set");
        const std::string path = root_ + "/failed";
        factory.setItem(path);
        FsRestoreFile object(&hdr, &factory);
        ASSERT_EQ(object.openObject(), 1);
        factory.setErrCode(FCL_ERR_WRITE);
        EXPECT_FALSE(object.queueData(writer, data.data(), 4096, &data));
        factory.setErrCode(0);
        object.closeObject();
    }
    EXPECT_TRUE(writer.idle());
    EXPECT_TRUE(released_.empty());
}

}  // namespace
