// Parents that a restore creates above a source path's own item: which levels existed when the
// job started, which item claims its source path, and the mode and owner the created levels get.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "restore/controller/messages.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "tests/log_capture.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A source path and the number of its leading components that are dropped when it is restored out
// of place.
struct Source {
    std::string path;
    uint64_t strip;
};

// Gives each test its own directory as the restore destination and a capturing log. A factory
// looks at the disk when it is built, so what a test creates before or after makeFactory decides
// which levels count as existing.
class CreationLevels : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fsrtest::MakeTempDir("fsr-levels");
        ASSERT_FALSE(dir_.empty());
        // Counts slashes, which equals the number of components for an absolute path without a
        // trailing slash: "/tmp/ab" gives 2.
        depth_ = 0;
        for (char c : dir_)
            depth_ += c == '/';
        savedLog_ = g_ptrLogWriter;
        log_ = std::make_shared<fsrtest::CapturingLog>();
        g_ptrLogWriter = log_;
    }
    void TearDown() override
    {
        g_ptrLogWriter = savedLog_;
        // The overload with an error code keeps a failed cleanup from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The job's factory for `sources` restored under `dest` ("" in place).
    static std::unique_ptr<FsRestoreUnixObjectsFactory> makeFactory(const std::vector<Source>& sources,
                                                                    const std::string& dest,
                                                                    uint64_t options = RESTORE_OPT_OUT_OF_PLACE)
    {
        // The factory receives a raw array whose paths are strdup copies, so they do not depend on
        // the lifetime of `sources`. Nothing here frees them after the hand-over.
        auto* paths = new FSRSrcPath[sources.size()];
        for (size_t i = 0; i < sources.size(); ++i) {
            paths[i].index = i;
            paths[i].stripLevel = sources[i].strip;
            paths[i].path = strdup(sources[i].path.c_str());
        }
        // An empty destination is passed as a null pointer, which stands for a restore in place.
        // The const_cast is needed because the parameter is a plain char pointer.
        return std::make_unique<FsRestoreUnixObjectsFactory>(nullptr, paths, static_cast<int>(sources.size()),
                                                             dest.empty() ? nullptr : const_cast<char*>(dest.c_str()),
                                                             options, nullptr);
    }

    std::string dir_;
    int depth_ = 0;  // components of dir_, all of which exist
    std::shared_ptr<CLogWriterInterface> savedLog_;
    std::shared_ptr<fsrtest::CapturingLog> log_;
};

// For each source path the factory keeps a destination and the number of levels that already exist
// above it. Both lists are filled by the constructor.
TEST_F(CreationLevels, TopLevelDestinationAndExistingLevelsPerSourcePath)
{
    fs::create_directories(dir_ + "/x");
    struct Case {
        const char* what;
        std::string source;
        uint64_t strip;
        bool outOfPlace;
        std::string top;
        // Existing levels counted from the root. If dir_ were "/tmp/ab", depth_ would be 2:
        // "/home/user" gives 2 because no "home" exists there yet, and "/x/user" gives 3 because
        // SetUp's directory already holds "x".
        int level;
    } cases[] = {
        {"strip 0 keeps the whole source path", "/home/user", 0, true, dir_ + "/home/user/", depth_},
        {"strip 1 drops its first component", "/home/user", 1, true, dir_ + "/user/", depth_},
        {"an existing level below the destination counts", "/x/user", 0, true, dir_ + "/x/user/", depth_ + 1},
        {"a strip beyond the path keeps its last name below the destination", "/a", 5, true, dir_ + "/a/", depth_},
        // In place the top-level destination is empty; the levels that exist above the source
        // path still count, so they are never changed.
        {"in place", dir_ + "/x/y", 0, false, "", depth_ + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // In place means both an empty destination and options without the out-of-place bit.
        auto f = c.outOfPlace ? makeFactory({{c.source, c.strip}}, dir_) : makeFactory({{c.source, c.strip}}, "", 0);
        ASSERT_EQ(f->topLevelDestinations().size(), 1u);
        EXPECT_EQ(f->topLevelDestinations()[0], c.top);
        ASSERT_EQ(f->mkdirLevels().size(), 1u);
        EXPECT_EQ(f->mkdirLevels()[0], c.level);
    }

    auto ndmp = makeFactory({{"/home/user", 0}}, dir_, RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_NDMP);
    EXPECT_TRUE(ndmp->topLevelDestinations().empty());
    EXPECT_TRUE(ndmp->mkdirLevels().empty());
    // The log covers the whole test, so a count of one also shows that the factories built above
    // did not take this branch.
    EXPECT_EQ(log_->count("Skipping calculateMkdirLevel for NDMP restores"), 1);
}

TEST_F(CreationLevels, WhichItemClaimsItsSourcePath)
{
    // Asked in order on one factory: a source path claimed once stays open to items without a
    // trailing "/" and is closed to those with one.
    auto f = makeFactory({{"/home/user", 0}, {"/home/x/user", 0}, {"/data/f", 1}}, dir_);
    // The order of the rows matters, because a successful query marks its source path as claimed
    // for the later ones. The index is the position in the factory's list, so "/data/f" with strip
    // 1 lands at dir_ + "/f" and gives 2.
    struct Query {
        const char* what;
        std::string toPath;
        bool child;
        std::string top;
        int index;
    } queries[] = {
        {"an item below the source path's own is no direct child", dir_ + "/home/user/f/", false, "", -1},
        {"a qualified item deeper than one level ends the search", dir_ + "/home/x/user", false, "", -1},
        {"the source path's own directory", dir_ + "/home/user", true, dir_ + "/home", 0},
        {"claimed, still open without a trailing slash", dir_ + "/home/user", true, dir_ + "/home", 0},
        {"claimed, closed with a trailing slash", dir_ + "//home/user/", false, "", -1},
        {"a file source path with its strip level", dir_ + "/f/", true, dir_, 2},
    };
    for (const Query& q : queries) {
        SCOPED_TRACE(q.what);
        std::string top = "/";
        int index = -1;
        EXPECT_EQ(f->isDirectChildDir(q.toPath.c_str(), top, index), q.child);
        // The outputs are compared only for a direct child; for the other rows nothing is asserted
        // about them.
        if (q.child) {
            EXPECT_EQ(top, q.top);
            EXPECT_EQ(index, q.index);
        }
    }
}

// The mode and owner may change only on levels between the destination and the path given, both
// ends treated differently: the destination existed and stays, the given path is included, and
// anything deeper is left alone.
TEST_F(CreationLevels, ResetChangesOnlyCreatedLevelsAndNeverFollowsALink)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "setting another owner needs root";
    // Built before "home" and "srv" exist, so both count as levels that the job created.
    auto f = makeFactory({{"/home/user", 0}, {"/srv/user", 0}}, dir_);
    // An unusual mode, different from the 0755 applied below, so an unwanted change to the
    // destination would show.
    ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
    fs::create_directories(dir_ + "/home/user");
    ASSERT_EQ(chmod((dir_ + "/home").c_str(), 0700), 0);
    // The index 0 picks the first source path and with it the recorded number of existing levels,
    // below which nothing is touched.
    f->resetMkdirPermOwnerGroup(dir_ + "/home", 0, 0755, 1234, 5678);

    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/home").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    ASSERT_EQ(stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0711u) << "the destination existed before the job";
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(stat((dir_ + "/home/user").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "below the path given";

    // A link planted where a created level should be: the directory it names keeps its mode
    // and owner, and the failure is logged.
    const std::string elsewhere = dir_ + "-elsewhere";
    // Lies beside dir_ and not inside it, so TearDown does not remove it and the test does so at
    // its end.
    fs::create_directories(elsewhere);
    ASSERT_EQ(chmod(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), (dir_ + "/srv").c_str()), 0);
    // "srv" was absent when the factory was built, so the level count alone would let it be
    // changed; only refusing to follow the link keeps the target's 0700 and root owner.
    f->resetMkdirPermOwnerGroup(dir_ + "/srv", 1, 0777, 1234, 5678);
    ASSERT_EQ(stat(elsewhere.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);
    // The failure is logged once for this level, whose path appears in the message with a trailing
    // slash.
    EXPECT_EQ(log_->count("on created directory [" + dir_ + "/srv/]"), 1);
    std::error_code ec;
    fs::remove_all(elsewhere, ec);
}

}  // namespace
