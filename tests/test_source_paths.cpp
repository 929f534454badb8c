// Source paths on a constructed controller: storage, sorting, the factory built by the last path,
// and source-path input that the array cannot hold.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "controller_test_support.h"
#include "platform/events.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/objects/inode_table.h"
#include "restore/unix/companion.h"

namespace {

constexpr uint64_t kJobId = 31;

// Each test works on one controller held in ctl_. NewController builds it by hand in the state it
// has before the first source path, Send hands it one source-path message, and FactoryPaths reads
// back what the factory received.
class SourcePathsTest : public fsrtest::ControllerTestBase {
protected:
    // The controller frees the source paths it still owns, whether or not a factory was made.
    void TearDown() override
    {
        ctl_.reset();
        ControllerTestBase::TearDown();
    }

    // The state the parameters leave: `count` empty entries.
    FclRestore& NewController(uint64_t count, uint64_t appType = 29, bool withArray = true)
    {
        // The new controller is constructed before the assignment destroys the one from an earlier
        // call. A test may therefore call this repeatedly, but references and factory pointers
        // taken from the earlier controller are dead afterwards.
        ctl_ = std::make_unique<FclRestore>();
        ctl_->initData = new FSRInitData();
        ctl_->initData->appType = appType;
        ctl_->initData->jobId = kJobId;
        ctl_->setParams = new FSRSetParams();
        ctl_->setParams->numSrcPaths = count;
        ctl_->setParams->destDir = strdup("/restore/here");
        ctl_->setParams->restoreOptions = RESTORE_OPT_OUT_OF_PLACE;
        ctl_->event = new EvEvent(kJobId);
        // With withArray false, numSrcPaths still announces `count` entries while no array is
        // allocated here. That is the state of a path that comes too early.
        if (withArray && count)
            ctl_->srcPaths = new FSRSrcPath[count];
        return *ctl_;
    }

    // Whatever msg.path holds when the handler returns is freed here, on success and on failure. A
    // handler that kept the pointer itself would have to null it in the message, since free()
    // ignores null. A null `path` is passed on as null to test that input.
    bool Send(uint64_t index, const char* path, uint64_t strip = 0)
    {
        FSRSrcPath msg;
        msg.index = index;
        msg.stripLevel = strip;
        msg.path = path ? strdup(path) : nullptr;
        bool ok = ctl_->OnMsgSrcPath(&msg);
        std::free(msg.path);
        return ok;
    }

    // Returns the paths in the order of the factory's own array, or an empty list while there is
    // no factory, so a comparison fails cleanly instead of dereferencing null.
    std::vector<std::string> FactoryPaths()
    {
        std::vector<std::string> out;
        if (!ctl_->factory)
            return out;
        for (int i = 0; i < ctl_->factory->getNumSrcPaths(); ++i)
            out.emplace_back(ctl_->factory->getSrcPaths()[i].path);
        return out;
    }

    std::unique_ptr<FclRestore> ctl_;
};

TEST_F(SourcePathsTest, LastPathBuildsTheFactoryFromTheSortedArray)
{
    NewController(4);
    // Any arrival order: the factory waits for the last index.
    EXPECT_TRUE(Send(1, "/usr/local"));
    EXPECT_TRUE(Send(0, "/usr"));
    // This path tells a segment order from a plain string order. '-' (0x2D) is less than '/'
    // (0x2F), so strcmp would put "/a-b" before "/a/b"; compared by segment, "a" is a prefix of
    // "a-b" and comes first.
    EXPECT_TRUE(Send(2, "/a-b"));
    EXPECT_EQ(ctl_->factory, nullptr);
    EXPECT_TRUE(Send(3, "/a/b"));
    ASSERT_NE(ctl_->factory, nullptr);
    // Segment by segment, a path before the paths below it.
    EXPECT_EQ(FactoryPaths(), (std::vector<std::string>{"/a/b", "/a-b", "/usr", "/usr/local"}));
    EXPECT_TRUE(ctl_->isCaseSensitive());
    EXPECT_TRUE(log_->has("Strip Level = 0 Source Path = /usr/local"));
}

TEST_F(SourcePathsTest, SortIsAStrictOrderForNestedAndRepeatedPaths)
{
    // The input mixes nested paths, an exact duplicate, a doubled slash, a trailing slash and two
    // cases of one letter. The entries are stored straight into the array, so no message is
    // handled and no factory is built.
    const char* input[] = {"/x/y/z", "/x", "/x/y", "//x", "/x/y", "/w/zz", "/x/", "/W"};
    NewController(8);
    for (size_t i = 0; i < 8; ++i)
        ctl_->srcPaths[i].path = strdup(input[i]);
    ctl_->sortPathnames(ctl_->srcPaths);
    std::vector<std::string> sorted;
    for (size_t i = 0; i < 8; ++i)
        sorted.emplace_back(ctl_->srcPaths[i].path);
    // "//x" has an empty first segment; "/x/" and "/x" are the same segments.
    ASSERT_EQ(sorted.size(), 8u);
    EXPECT_EQ(sorted[0], "//x");
    // The comparison goes by byte value here: 'W' (0x57) is less than 'w' (0x77), so "/W" precedes
    // "/w/zz".
    EXPECT_EQ(sorted[1], "/W");
    EXPECT_EQ(sorted[2], "/w/zz");
    // The two compare equal, so the sort may leave them in either order.
    EXPECT_TRUE((sorted[3] == "/x" && sorted[4] == "/x/") || (sorted[3] == "/x/" && sorted[4] == "/x"));
    EXPECT_EQ(sorted[5], "/x/y");
    EXPECT_EQ(sorted[6], "/x/y");
    EXPECT_EQ(sorted[7], "/x/y/z");

    ctl_->sortPathnamesCase(ctl_->srcPaths);
    EXPECT_FALSE(ctl_->isCaseSensitive());
}

TEST_F(SourcePathsTest, InputTheArrayCannotHoldFailsTheJob)
{
    // The huge index is the largest 64-bit value: adding one to it gives 0, so a bounds check
    // written as index + 1 > count would let it through. In the last case the index fits the count
    // of 3, but entries 0 and 1 are still empty.
    struct Case {
        const char* what;
        bool withArray;
        uint64_t index;
        const char* path;
    } cases[] = {
        {"index beyond the count", true, 3, "/etc"},
        {"huge index", true, ~0ull, "/etc"},
        {"no path", true, 0, nullptr},
        {"before the parameters made the array", false, 0, "/etc"},
        {"last index while others are missing", true, 2, "/etc"},
    };
    for (const Case& c : cases) {
        NewController(3, 29, c.withArray);
        EXPECT_FALSE(Send(c.index, c.path)) << c.what;
        EXPECT_EQ(ctl_->factory, nullptr) << c.what;
        EXPECT_EQ(ctl_->jobFailed.load(), 1) << c.what;
        EXPECT_EQ(ctl_->terminateProcessMsgs.load(), 1) << c.what;
        EXPECT_STREQ(ctl_->failureReason, "Restore: Wrong parameters for the job. Invalid source path received.")
            << c.what;
    }
    // The log is not cleared between the cases, so the five rejected messages add up to five
    // lines, while the counters above start afresh with each controller.
    EXPECT_EQ(log_->count("Invalid source path message"), 5);
}

TEST_F(SourcePathsTest, StripLevelsFollowTheRestoreKind)
{
    NewController(1, 125);
    EXPECT_TRUE(Send(0, "/pgdata", 1));
    ASSERT_NE(ctl_->factory, nullptr);
    EXPECT_EQ(ctl_->factory->getSrcPaths()[0].stripLevel, 2u) << "PostgreSQL";

    NewController(1);
    // The flag has to be set after NewController, because it sits on the companion of the
    // controller just built. The strip level of 3 that is sent then comes back as 0.
    ctl_->unixCompanion->m_bRefCopyRestore = true;
    EXPECT_TRUE(Send(0, "/data", 3));
    ASSERT_NE(ctl_->factory, nullptr);
    EXPECT_EQ(ctl_->factory->getSrcPaths()[0].stripLevel, 0u) << "reference copy";

    NewController(1);
    EXPECT_TRUE(Send(0, "C:\\Users\\me"));
    EXPECT_EQ(FactoryPaths(), (std::vector<std::string>{"/C:/Users/me"})) << "Windows source path";
}

TEST_F(SourcePathsTest, CacheDatabaseMoniker)
{
    struct Case {
        const char* path;
        bool cacheDb;
    } cases[] = {
        {"/%CACHEDB%", true},
        {"/%cachedb%/index", true},
        {"/%CACHEDB%more", false},
    };
    for (const Case& c : cases) {
        NewController(1);
        // The result of Send is left unchecked; the case rests on the companion's flag alone. The
        // moniker must fill its whole segment and its case does not matter.
        Send(0, c.path);
        EXPECT_EQ(ctl_->unixCompanion->IsCacheDBRestore(), c.cacheDb) << c.path;
    }
}

TEST_F(SourcePathsTest, RepeatedLastPathRebuildsTheFactoryOnItsOwnCopy)
{
    NewController(2);
    EXPECT_TRUE(Send(0, "/b"));
    EXPECT_TRUE(Send(1, "/a"));
    FsRestoreUnixObjectsFactory* first = ctl_->factory;
    ASSERT_NE(first, nullptr);
    // Index 1 is the last index again, so the factory is built a second time. `first` is not
    // compared with the new pointer, as an allocator may hand out the same address again.
    EXPECT_TRUE(Send(1, "/c"));
    ASSERT_NE(ctl_->factory, nullptr);
    EXPECT_EQ(ctl_->factory->getSrcPaths(), ctl_->srcPaths);
    EXPECT_EQ(FactoryPaths().size(), 2u);
}

// A job that fails before its factory is made leaves the array and the paths stored so far to
// the controller, which frees them (the leak check of the sanitizer build sees a miss). Once a
// factory has taken the array, the controller leaves it to the factory.
TEST_F(SourcePathsTest, ControllerFreesTheSourcePathsNoFactoryTook)
{
    NewController(3);
    EXPECT_TRUE(Send(0, "/a"));
    EXPECT_TRUE(Send(1, "/b"));
    EXPECT_EQ(ctl_->factory, nullptr);
    ctl_.reset();

    NewController(2);
    EXPECT_TRUE(Send(0, "/a"));
    EXPECT_TRUE(Send(1, "/b"));
    ASSERT_NE(ctl_->factory, nullptr);
    // Both pointers name one array at this point, so if controller and factory each freed it, the
    // reset below would be a double free.
    ASSERT_EQ(ctl_->factory->getSrcPaths(), ctl_->srcPaths);
    ctl_.reset();
}

// The records of hard links and symbolic links start afresh with each new factory.
TEST_F(SourcePathsTest, NewFactoryResetsTheJobsLinkTables)
{
    // The link records are reached through free functions and not through a controller, so what an
    // earlier job stored is still there when the next one starts.
    ASSERT_EQ(add_inode(41, "/earlier/job/file", 1, 2, 3), 0);
    FsRestoreRecordRestoredSymlink("/earlier/job/link");
    NewController(1);
    EXPECT_TRUE(Send(0, "/a"));
    ASSERT_NE(ctl_->factory, nullptr);
    EXPECT_EQ(find_inode_file(41, 1, 2, 3), nullptr);
    EXPECT_FALSE(FsRestoreIsRestoredSymlink("/earlier/job/link"));
    EXPECT_EQ(FsRestoreInodeTableSize(), 0);
}

TEST_F(SourcePathsTest, ParseUserName)
{
    char withDomain[] = "CORP\\alice";
    std::string domain, name;
    EXPECT_EQ(FclRestore::parseUserName(withDomain, domain, name), "alice");
    EXPECT_EQ(domain, "CORP");
    char plain[] = "bob";
    // `domain` still holds "CORP" from the first call, so the "." below shows that a name without
    // a domain overwrites the old value.
    EXPECT_EQ(FclRestore::parseUserName(plain, domain, name), "bob");
    EXPECT_EQ(domain, ".");
}

TEST_F(SourcePathsTest, SourceSharesThatCannotBeMountedFailTheJob)
{
    NewController(1);
    ctl_->unixCompanion->m_bAutoMountShare = true;
    EXPECT_FALSE(Send(0, "/net/share"));
    EXPECT_EQ(ctl_->jobFailed.load(), 1);
    EXPECT_TRUE(log_->has("[Source]"));
    EXPECT_TRUE(log_->has("AutoMount Manager has not been instantiated"));
}

}  // namespace
