// End to end: a selected deep directory restored out of place under directories that the
// restore has to create; those take the selected directory's mode and owner from the backup.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/e2e_test_support.h"

namespace {

class EndToEndLevels : public fsrtest::EndToEndFixture {};

TEST_F(EndToEndLevels, SelectedDeepDirectoryGivesItsCreatedParentsItsModeAndOwner)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "backing up another owner's directory needs root";
    std::filesystem::create_directories(src_ / "a" / "b" / "c");
    fsrtest::WriteAt(src_ / "a" / "b" / "c" / "f", 0, fsrtest::Pattern(10, 1));
    ASSERT_EQ(chmod((src_ / "a").c_str(), 0700), 0);
    ASSERT_EQ(chmod((src_ / "a" / "b" / "c").c_str(), 0751), 0);
    ASSERT_EQ(chown((src_ / "a" / "b" / "c").c_str(), 1234, 5678), 0);
    std::filesystem::create_directories(dest_);

    int depth = 0;
    for (const auto& part : src_.relative_path())
        depth += !part.empty();
    BackUpAndRestore({"--select", "a/b/c", "--src", (src_ / "a" / "b" / "c").string() + ":" + std::to_string(depth)});
    if (HasFatalFailure())
        return;

    for (const char* created : {"a", "a/b"}) {
        SCOPED_TRACE(created);
        struct stat st {};
        ASSERT_EQ(lstat((dest_ / created).c_str(), &st), 0) << output_;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0751u) << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
    }
    struct stat st {};
    ASSERT_EQ(lstat(dest_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the destination existed before the job";
    ExpectSameFile("a/b/c/f");
}

}  // namespace
