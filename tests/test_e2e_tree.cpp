// End to end over real sockets: one tree of every kind of item (nested directories, symbolic links,
// special files, ACLs, extended attributes, a setuid file) is written to an archive by fsr-mkstream,
// restored by fsr-peer restore out of place and in place, and compared with the source item by item.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e_test_support.h"

namespace fs = std::filesystem;

namespace {

using fsrtest::AclOfANewFileIn;
using fsrtest::AclText;
using fsrtest::ReadText;
using fsrtest::SetAcl;
using fsrtest::WriteAt;

// One item of a tree as the comparison sees it.
struct Node {
    struct stat st {};
    std::string target;                         // symbolic links
    std::string data;                           // regular files
    std::string accessAcl, defaultAcl;          // regular files and directories
    std::map<std::string, std::string> xattrs;  // every name but the system. ones (the ACLs)
};
using Tree = std::map<std::string, Node>;  // by path relative to the tree's root

std::map<std::string, std::string> Xattrs(const fs::path& path)
{
    std::map<std::string, std::string> out;
    std::string names(65536, '\0');
    const ssize_t n = llistxattr(path.c_str(), names.data(), names.size());
    for (ssize_t at = 0; at < n;) {
        const std::string name(names.c_str() + at);
        at += static_cast<ssize_t>(name.size()) + 1;
        if (name.rfind("system.", 0) == 0)
            continue;
        if (std::optional<std::string> value = fsrtest::Xattr(path, name.c_str()))
            out[name] = *value;
    }
    return out;
}

Tree Snapshot(const fs::path& root)
{
    Tree tree;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path& path = it->path();
        Node node;
        if (lstat(path.c_str(), &node.st) != 0)
            continue;
        if (S_ISLNK(node.st.st_mode))
            node.target = fs::read_symlink(path).string();
        if (S_ISREG(node.st.st_mode))
            node.data = ReadText(path);
        if (S_ISREG(node.st.st_mode) || S_ISDIR(node.st.st_mode)) {
            node.accessAcl = AclText(path, ACL_TYPE_ACCESS);
            if (S_ISDIR(node.st.st_mode))
                node.defaultAcl = AclText(path, ACL_TYPE_DEFAULT);
        }
        node.xattrs = Xattrs(path);
        tree[path.lexically_relative(root).string()] = node;
    }
    return tree;
}

// What a comparison looks at beside the items' presence: everything but the times of
// directories, or those times alone.
enum class Check { Items, DirectoryTimes };

void ExpectSameTree(const Tree& want, const Tree& got, Check check)
{
    for (const auto& [name, a] : want) {
        SCOPED_TRACE(name);
        const auto found = got.find(name);
        if (found == got.end()) {
            ADD_FAILURE() << "not restored";
            continue;
        }
        const Node& b = found->second;
        if (check == Check::DirectoryTimes) {
            if (S_ISDIR(a.st.st_mode)) {
                EXPECT_EQ(b.st.st_mtim.tv_sec, a.st.st_mtim.tv_sec) << "directory time";
            }
            continue;
        }
        EXPECT_EQ(b.st.st_mode, a.st.st_mode) << std::oct << b.st.st_mode << " vs " << a.st.st_mode;
        EXPECT_EQ(b.st.st_uid, a.st.st_uid);
        EXPECT_EQ(b.st.st_gid, a.st.st_gid);
        if (S_ISCHR(a.st.st_mode) || S_ISBLK(a.st.st_mode)) {
            EXPECT_EQ(b.st.st_rdev, a.st.st_rdev);
        }
        if (!S_ISDIR(a.st.st_mode) && !S_ISLNK(a.st.st_mode)) {
            EXPECT_EQ(b.st.st_mtim.tv_sec, a.st.st_mtim.tv_sec);
        }
        EXPECT_EQ(b.target, a.target);
        EXPECT_TRUE(b.data == a.data) << "contents differ";
        EXPECT_EQ(b.accessAcl, a.accessAcl);
        EXPECT_EQ(b.defaultAcl, a.defaultAcl);
        EXPECT_EQ(b.xattrs, a.xattrs);
    }
    for (const auto& entry : got)
        EXPECT_TRUE(want.count(entry.first)) << entry.first << " restored but not backed up";
}

constexpr uid_t kUid = 1234;
constexpr gid_t kGid = 2345;

const char kCreateNodes[] = "nCreateRawDeviceOnRestore";
const char kRestoreSockets[] = "nRestoreSockets";

class EndToEndTree : public fsrtest::EndToEndFixture {
protected:
    const bool root_ = geteuid() == 0;
    const std::vector<std::string> nodeSettings_ = {"--setting", "FileSystemAgent", kCreateNodes,    "1",
                                                    "--setting", "FileSystemAgent", kRestoreSockets, "1"};
    // Names of the special files (the device only as root).
    std::vector<std::string> specials_;
    Tree source_;

    void Own(const std::string& relative, uid_t uid, gid_t gid)
    {
        if (root_) {
            ASSERT_EQ(lchown((src_ / relative).c_str(), uid, gid), 0) << relative;
        }
    }

    // Every test starts from the whole tree.
    void SetUp() override
    {
        fsrtest::EndToEndFixture::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        const std::string skip = MakeTree();
        ASSERT_FALSE(HasFailure());
        if (!skip.empty())
            GTEST_SKIP() << skip;
    }

    // False when the file system cannot hold the time.
    bool SetTime(const std::string& relative, time_t when)
    {
        struct timespec times[2] = {{when, 0}, {when, 0}};
        EXPECT_EQ(utimensat(AT_FDCWD, (src_ / relative).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << relative;
        struct stat st {};
        EXPECT_EQ(lstat((src_ / relative).c_str(), &st), 0);
        return st.st_mtime == when;
    }

    // Makes the tree under src_ and keeps its snapshot in source_. Empty, or why the test is to be
    // skipped (the file system takes no ACLs, attributes or old times).
    std::string MakeTree()
    {
        // Nested directories: one read-only with children, one from before 1970.
        for (const char* dir : {"tree/readonly/inner", "tree/pre-1970", "links", "special", "acl/acl-dir"})
            fs::create_directories(src_ / dir);
        WriteAt(src_ / "tree/readonly/file", 0, "in a read-only directory");
        WriteAt(src_ / "tree/readonly/inner/deep-file", 0, fsrtest::Pattern(70000, 3));
        WriteAt(src_ / "tree/pre-1970/file", 0, "old");
        EXPECT_EQ(chmod((src_ / "tree/readonly/inner").c_str(), 0700), 0);
        EXPECT_EQ(chmod((src_ / "tree").c_str(), 0750), 0);
        Own("tree", kUid, kGid);
        Own("tree/readonly/inner/deep-file", kUid + 1, kGid + 1);

        // Symbolic links: relative, absolute (dangling) and to a directory, not all the test's own.
        fs::create_symlink("../tree/readonly/file", src_ / "links/relative");
        fs::create_symlink("/nowhere/absolute/target", src_ / "links/absolute");
        fs::create_directory_symlink("../tree/readonly", src_ / "links/to-directory");
        Own("links/relative", kUid, kGid);
        Own("links/to-directory", kUid + 1, kGid + 1);

        // Special files.
        EXPECT_EQ(mkfifo((src_ / "special/fifo").c_str(), 0640), 0);
        fsrtest::MakeSocket(src_ / "special/socket");
        specials_ = {"special/fifo", "special/socket"};
        if (root_) {
            EXPECT_EQ(mknod((src_ / "special/null").c_str(), S_IFCHR | 0620, makedev(1, 3)), 0);
            specials_.push_back("special/null");
            Own("special/fifo", kUid, kGid);
        }

        // A setuid file owned by someone else (chown clears the bit, so it comes first).
        WriteAt(src_ / "setuid-tool", 0, fsrtest::Pattern(5000, 4));
        Own("setuid-tool", kUid, kGid);
        EXPECT_EQ(chmod((src_ / "setuid-tool").c_str(), 04755), 0);

        // ACLs and attributes. What acl-dir held before it got its default ACL has none of it: the
        // restore, which makes the directory first, must not let them inherit it.
        WriteAt(src_ / "acl/acl-file", 0, fsrtest::Pattern(3000, 5));
        WriteAt(src_ / "acl/capable", 0, fsrtest::Pattern(70000, 6));
        fs::create_directories(src_ / "acl/acl-dir/older-dir");
        WriteAt(src_ / "acl/acl-dir/older-file", 0, "before the default ACL");
        WriteAt(src_ / "acl/acl-dir/older-dir/file", 0, "below it");
        WriteAt(src_ / "acl/acl-dir/own-acl", 0, "its own ACL");
        EXPECT_EQ(chmod((src_ / "acl/acl-dir/older-file").c_str(), 0644), 0);
        EXPECT_EQ(chmod((src_ / "acl/acl-dir/older-dir").c_str(), 0755), 0);
        if (!SetAcl(src_ / "acl/acl-dir/own-acl", ACL_TYPE_ACCESS, "u::rw-,u:4321:r--,g::r--,m::r--,o::r--") ||
            !SetAcl(src_ / "acl/acl-file", ACL_TYPE_ACCESS, "u::rw-,u:1234:r--,g::r--,g:2345:rw-,m::rw-,o::---") ||
            !SetAcl(src_ / "acl/acl-dir", ACL_TYPE_DEFAULT, "u::rwx,u:1234:r-x,g::r-x,m::r-x,o::---") ||
            !SetAcl(src_ / "acl/acl-dir", ACL_TYPE_ACCESS, "u::rwx,u:2345:rwx,g::r-x,m::rwx,o::r-x")) {
            return "the file system under " + dir_.string() + " takes no ACLs: " + strerror(errno);
        }
        const std::vector<fsrtest::TestAttribute> attributes = {
            {"acl/acl-file", "user.comment", "restored as it was", false},
            {"acl/acl-dir", "user.binary", std::string("\0\1\2\377 value", 10), false},
            {"tree/readonly/file", "user.in-read-only", "r", false},
            {"acl/acl-file", "trusted.kept", "t", true},
            {"acl/capable", "security.capability", fsrtest::NetBindCapability(), true},
        };
        if (!fsrtest::SetAttributes(src_, attributes, root_))
            return "no extended attribute support";
        // Last, the read-only mode of the directory with children.
        EXPECT_EQ(chmod((src_ / "tree/readonly").c_str(), 0555), 0);

        // Old times, every directory last and deepest first, so that nothing moves them after.
        time_t when = 631152000;  // 1990
        std::vector<std::string> directories;
        for (const auto& [name, node] : Snapshot(src_)) {
            if (S_ISDIR(node.st.st_mode)) {
                directories.push_back(name);
            } else if (!S_ISLNK(node.st.st_mode)) {
                if (!SetTime(name, name == "tree/pre-1970/file" ? -86400 * 2000 : when))
                    return "the file system cannot hold the time of " + name;
                when += 86400 * 97;
            }
        }
        std::sort(directories.begin(), directories.end(),
                  [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
        for (const std::string& name : directories) {
            if (!SetTime(name, name == "tree/pre-1970" ? -86400 * 1000 : when))
                return "the file system cannot hold the time of " + name;
            when += 86400 * 131;
        }
        if (!root_)
            GTEST_LOG_(INFO) << "not root: no other owners, no device, no trusted. or security. attributes";
        source_ = Snapshot(src_);
        return {};
    }

    // The restored tree at `restored` against the source.
    void ExpectRestoredAt(const fs::path& restored, Check check)
    {
        const Tree got = Snapshot(restored);
        ExpectSameTree(source_, got, check);
        if (check != Check::Items)
            return;
        const auto setuid = got.find("setuid-tool");
        ASSERT_NE(setuid, got.end());
        EXPECT_EQ(setuid->second.st.st_mode & 07777, 04755u);
        EXPECT_EQ(setuid->second.st.st_uid, root_ ? kUid : geteuid());
        // A file made later in the restored directory inherits its default ACL.
        const std::string inherited = AclOfANewFileIn(restored / "acl/acl-dir");
        EXPECT_NE(inherited.find("user:1234:r"), std::string::npos) << inherited;
    }

    // Backs the tree up, removes it and restores it in place (to its own paths).
    int RestoreInPlace()
    {
        BackUp();
        fsrtest::RemoveTree(src_);
        return RestoreTo("/", nodeSettings_);
    }
};

TEST_F(EndToEndTree, OutOfPlaceEveryItemComesBackWhole)
{
    BackUpAndRestore(nodeSettings_);
    ExpectRestoredAt(dest_, Check::Items);
}

TEST_F(EndToEndTree, InPlaceEveryItemComesBackWhole)
{
    ASSERT_EQ(RestoreInPlace(), 0) << output_;
    ExpectRestoredAt(src_, Check::Items);
}

TEST_F(EndToEndTree, DirectoryTimesSurviveTheirChildren)
{
    BackUpAndRestore(nodeSettings_);
    ExpectRestoredAt(dest_, Check::DirectoryTimes);
    fsrtest::RemoveTree(dest_);
    fs::remove_all(dir_ / "job");
    ASSERT_EQ(RestoreInPlace(), 0) << output_;
    ExpectRestoredAt(src_, Check::DirectoryTimes);
}

// Without the settings that create them, the FIFO and the device fail and the socket is skipped;
// the rest of the tree still comes back.
TEST_F(EndToEndTree, WithoutTheNodeSettingsOnlyTheSpecialFilesAreMissing)
{
    BackUpAndRestore({}, true);
    EXPECT_NE(output_.find("job:            failed"), std::string::npos) << output_;
    // The FIFO and (as root) the device failed; the socket was skipped.
    EXPECT_NE(output_.find("failed:         " + std::to_string(root_ ? 2 : 1) + "\n"), std::string::npos) << output_;
    EXPECT_NE(output_.find("skipped:        1\n"), std::string::npos) << output_;
    for (const std::string& name : specials_) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(dest_ / name))) << name;
        source_.erase(name);
    }
    ExpectRestoredAt(dest_, Check::Items);
}

}  // namespace
