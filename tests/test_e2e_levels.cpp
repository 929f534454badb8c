// End to end: a selected deep item restored out of place under directories that the
// restore has to create; those take the selected item's mode and owner from the backup.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/e2e_test_support.h"

namespace {

class EndToEndLevels : public fsrtest::EndToEndFixture {};

TEST_F(EndToEndLevels, SelectedDeepItemGivesItsCreatedParentsItsModeAndOwner)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "backing up another owner's items needs root";
    namespace fs = std::filesystem;
    fs::create_directories(src_ / "a" / "b" / "c");
    fsrtest::WriteAt(src_ / "a" / "b" / "c" / "f", 0, fsrtest::Pattern(10, 1));
    fsrtest::WriteAt(src_ / "a" / "b" / "g", 0, fsrtest::Pattern(10, 2));
    // Mode 0700 on a differs from both expected parent modes, so a restore that copied a's own
    // mode would fail the checks below.
    ASSERT_EQ(chmod((src_ / "a").c_str(), 0700), 0);
    ASSERT_EQ(chmod((src_ / "a" / "b" / "c").c_str(), 0751), 0);
    ASSERT_EQ(chown((src_ / "a" / "b" / "c").c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod((src_ / "a" / "b" / "g").c_str(), 0640), 0);
    ASSERT_EQ(chown((src_ / "a" / "b" / "g").c_str(), 2345, 6789), 0);
    // Counts the components of src_ below the root, e.g. 3 for /tmp/x/src. Passed after the colon
    // in --src, it makes a/b/c land at dest_/a/b/c.
    int depth = 0;
    for (const auto& part : src_.relative_path())
        depth += !part.empty();

    struct Case {
        const char* selected;
        const char* restoredFile;
        // A directory's 0751 is expected unchanged; a file's 0640 becomes 0750, with execute added
        // for owner and group and nothing for others.
        mode_t parentMode;  // a file's parents can be entered by its owner and group
        uid_t uid;
        gid_t gid;
    } cases[] = {
        {"a/b/c", "a/b/c/f", 0751, 1234, 5678},
        {"a/b/g", "a/b/g", 0750, 2345, 6789},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selected);
        StartRound({});
        // Made before the restore, so dest_ is root's and must not count among the created
        // parents.
        fs::create_directories(dest_);
        BackUpAndRestore({"--select", c.selected, "--src", (src_ / c.selected).string() + ":" + std::to_string(depth)});
        // A fatal assertion in a helper returns only from that helper, so the test has to stop
        // itself here.
        if (HasFatalFailure())
            return;
        for (const char* created : {"a", "a/b"}) {
            SCOPED_TRACE(created);
            struct stat st {};
            ASSERT_EQ(lstat((dest_ / created).c_str(), &st), 0) << output_;
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, c.parentMode) << std::oct << (st.st_mode & 07777);
            EXPECT_EQ(st.st_uid, c.uid);
            EXPECT_EQ(st.st_gid, c.gid);
        }
        // An owner of 1234 or 2345 here would mean the selected item's owner had spread above the
        // created directories.
        struct stat st {};
        ASSERT_EQ(lstat(dest_.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << "the destination existed before the job";
        ExpectSameFile(c.restoredFile);
    }
}

}  // namespace
