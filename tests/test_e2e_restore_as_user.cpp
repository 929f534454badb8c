// End to end, restored as a user of the test's own: fsr-mkstream writes a tree of root's files,
// fsr-peer restores it through a real host that runs the job as that user.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/e2e_test_support.h"
#include "tests/test_account.h"

namespace {

namespace e2efs = std::filesystem;
using fsrtest::RemoveTree;

class EndToEndRestoreAsUser : public fsrtest::EndToEndFixture {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "making a user and restoring as it needs root";
        EndToEndFixture::SetUp();
        account_ = std::make_unique<fsrtest::TestAccount>(dir_.string(), kPassword);
        ASSERT_TRUE(account_->made()) << "useradd or groupadd failed";
    }
    void TearDown() override
    {
        account_.reset();  // before the folder its tools write to goes
        if (!IsSkipped())
            EndToEndFixture::TearDown();
    }
    // The task options of a job restored as the test user with `password` (mode 0600: the
    // password is not handed over from a file others may read).
    std::vector<std::string> AsUser(const std::string& password)
    {
        const std::string task = (dir_ / "task-as-user.ini").string();
        std::ofstream(task) << "[rst]\nxml=<JobOption><f2></f2></JobOption>\n0x3dc4af91=1\n0x4322b07d="
                            << account_->name() << "\n0x646e91de=" << password << "\n[7]\n63=0\n";
        ::chmod(task.c_str(), 0600);
        return {"--setting", "Platform", "TaskOptionsFile", task};
    }

    static constexpr const char* kPassword = "Fsr-e2e-Passw0rd";
    std::unique_ptr<fsrtest::TestAccount> account_;
};

TEST_F(EndToEndRestoreAsUser, FilesAreTheUsersAndWhatItMayNotReadOrWriteIsNotRestored)
{
    std::ofstream(src_ / "sub" / "shared") << "for everyone";
    std::ofstream(src_ / "sub" / "private") << "root only";
    ::chmod((src_ / "sub" / "shared").c_str(), 0644);
    ::chmod((src_ / "sub" / "private").c_str(), 0600);
    ASSERT_NO_FATAL_FAILURE(BackUp());
    // The user may pass through the test's folder and owns the destination.
    ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
    e2efs::create_directories(dest_);
    ASSERT_EQ(::chown(dest_.c_str(), account_->uid(), account_->gid()), 0);

    // The destination itself, below a folder the user may pass through but not read, comes back
    // too; the item the user may not read is left out as the job's rules say, not failed.
    EXPECT_EQ(RestoreTo(dest_, AsUser(kPassword)), 0) << output_;
    EXPECT_EQ(output_.find("while opening"), std::string::npos) << output_;
    const e2efs::path shared = dest_ / "sub" / "shared";
    struct stat st {};
    ASSERT_EQ(::lstat(shared.c_str(), &st), 0) << output_;
    EXPECT_EQ(st.st_uid, account_->uid());
    EXPECT_EQ(fsrtest::ReadText(shared), "for everyone");
    ASSERT_EQ(::lstat((dest_ / "sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, account_->uid());
    EXPECT_FALSE(e2efs::exists(dest_ / "sub" / "private")) << "the user may not read it";

    // A wrong password: the job does not start.
    RemoveTree(dir_ / "job");
    EXPECT_NE(RestoreTo(dest_, AsUser("wrong")), 0);
    EXPECT_EQ(output_.find("wrong"), std::string::npos) << "the password is not shown";

    // A destination of root's the user may not write: refused before any item.
    const e2efs::path rootOnly = dir_ / "root-only";
    e2efs::create_directories(rootOnly);
    ::chmod(rootOnly.c_str(), 0755);
    RemoveTree(dir_ / "job");
    EXPECT_NE(RestoreTo(rootOnly, AsUser(kPassword)), 0);
    EXPECT_TRUE(e2efs::is_empty(rootOnly));
}

}  // namespace
