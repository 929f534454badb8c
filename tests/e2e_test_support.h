// Shared by the end-to-end tests: a source tree is written to an archive by fsr-mkstream and
// restored by fsr-peer restore through a real host; these helpers make, read and compare trees.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/acl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <acl/libacl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/temp_dir.h"
#include "tools/common/child_process.h"

namespace fsrtest {

namespace e2efs = std::filesystem;

inline std::string ReadText(const e2efs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Data segments [start, end) of a file as SEEK_DATA / SEEK_HOLE report them.
inline std::vector<std::pair<off_t, off_t>> DataSegments(const e2efs::path& path)
{
    std::vector<std::pair<off_t, off_t>> out;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return out;
    const off_t size = lseek(fd, 0, SEEK_END);
    off_t pos = 0;
    while (pos < size) {
        const off_t data = lseek(fd, pos, SEEK_DATA);
        if (data < 0)
            break;
        off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0)
            hole = size;
        out.emplace_back(data, hole);
        pos = hole;
    }
    close(fd);
    return out;
}

// Compares two files in pieces; reads holes as zeros, so a 3 GiB sparse file costs only its data.
inline bool SameContents(const e2efs::path& a, const e2efs::path& b, std::string* why)
{
    const auto segments = DataSegments(a);
    int fa = open(a.c_str(), O_RDONLY);
    int fb = open(b.c_str(), O_RDONLY);
    bool same = fa >= 0 && fb >= 0;
    std::vector<char> x(1 << 16), y(1 << 16);
    const auto compare = [&](const std::vector<std::pair<off_t, off_t>>& pieces, const char* what) {
        for (const auto& [start, end] : pieces) {
            for (off_t at = start; same && at < end;) {
                const size_t want = static_cast<size_t>(std::min<off_t>(end - at, static_cast<off_t>(x.size())));
                if (pread(fa, x.data(), want, at) != static_cast<ssize_t>(want) ||
                    pread(fb, y.data(), want, at) != static_cast<ssize_t>(want) ||
                    memcmp(x.data(), y.data(), want) != 0) {
                    *why = std::string(what) + " near offset " + std::to_string(at);
                    same = false;
                }
                at += static_cast<off_t>(want);
            }
        }
    };
    // Source data segments are compared byte for byte; the restored file must hold zeros
    // wherever the source has a hole (checked on the restored file's own data segments).
    compare(segments, "data differ");
    compare(DataSegments(b), "restored data differ");
    if (fa >= 0)
        close(fa);
    if (fb >= 0)
        close(fb);
    return same;
}

inline void WriteAt(const e2efs::path& path, off_t offset, const std::string& data)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
    close(fd);
}

inline std::string Pattern(size_t length, unsigned seed)
{
    std::string s(length, '\0');
    uint32_t v = seed * 2654435761u + 1;
    for (size_t i = 0; i < length; ++i) {
        v = v * 1103515245u + 12345u;
        s[i] = static_cast<char>((v >> 16) | 1);  // never zero: no zero run inside the data
    }
    return s;
}

// The ACL of `type` at `path` as text ("" when it has none); `ok` false when it cannot be read.
inline std::string AclText(const e2efs::path& path, acl_type_t type, bool* ok = nullptr)
{
    acl_t acl = acl_get_file(path.c_str(), type);
    if (ok != nullptr)
        *ok = acl != nullptr;
    if (acl == nullptr)
        return {};
    char* text = acl_to_any_text(acl, nullptr, ',', 0);
    std::string out = text != nullptr ? text : "";
    acl_free(text);
    acl_free(acl);
    return out;
}

inline bool SetAcl(const e2efs::path& path, acl_type_t type, const char* text)
{
    acl_t acl = acl_from_text(text);
    const bool ok = acl != nullptr && acl_set_file(path.c_str(), type, acl) == 0;
    if (acl != nullptr)
        acl_free(acl);
    return ok;
}

// The value of attribute `name` at `path` (not following a link); nullopt when absent.
inline std::optional<std::string> Xattr(const e2efs::path& path, const char* name)
{
    std::string value(65536, '\0');
    const ssize_t n = lgetxattr(path.c_str(), name, value.data(), value.size());
    if (n < 0)
        return std::nullopt;
    value.resize(static_cast<size_t>(n));
    return value;
}

// An extended attribute a test sets on an item of its tree.
struct TestAttribute {
    std::string relative;
    const char* name;
    std::string value;
    bool needsRoot;  // trusted. and security. names
};

// security.capability with permitted and effective CAP_NET_BIND_SERVICE (revision 2); a data
// write clears it.
inline std::string NetBindCapability()
{
    return std::string("\x01\x00\x00\x02\x00\x04\x00\x00", 8) + std::string(12, '\0');
}

// Sets `attributes` under `root` (those that need root only as root). False, with the reason
// logged, when the file system takes one of them not.
inline bool SetAttributes(const e2efs::path& root, const std::vector<TestAttribute>& attributes, bool asRoot)
{
    for (const TestAttribute& a : attributes) {
        if (a.needsRoot && !asRoot)
            continue;
        if (lsetxattr((root / a.relative).c_str(), a.name, a.value.data(), a.value.size(), 0) != 0) {
            GTEST_LOG_(INFO) << "the file system under " << root << " takes no " << a.name << ": " << strerror(errno);
            return false;
        }
    }
    return true;
}

// The access ACL a file made now in `dir` gets (from the directory's default ACL).
inline std::string AclOfANewFileIn(const e2efs::path& dir)
{
    const e2efs::path later = dir / "later";
    WriteAt(later, 0, "x");
    return AclText(later, ACL_TYPE_ACCESS);
}

// A socket node at `path` (bound, then closed: only the node stays).
inline void MakeSocket(const e2efs::path& path)
{
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof address.sun_path);
    memcpy(address.sun_path, path.c_str(), path.string().size());
    EXPECT_EQ(bind(s, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    close(s);
}

// A scratch directory with src/ (the tree to back up) and dest/ (where an out-of-place restore
// puts it), and the tools run as children.
class EndToEndFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = MakeTempDir("fsr-e2e");
        ASSERT_FALSE(dir_.empty());
        src_ = dir_ / "src";
        dest_ = dir_ / "dest";
        e2efs::create_directories(src_ / "sub" / "deeper");
    }
    void TearDown() override { RemoveTree(dir_); }

    int Run(const std::vector<std::string>& argv)
    {
        const e2efs::path outputPath = dir_ / "output.txt";
        ChildProcess child;
        std::string error;
        const std::vector<std::string> env = SanitizerExitCode();
        EXPECT_TRUE(child.Start(argv, &error, env, outputPath.string())) << error;
        const bool ended = child.WaitFor(std::chrono::seconds(120));
        EXPECT_TRUE(ended) << argv[0] << " did not end";
        if (!ended)
            child.Kill();
        output_ = ReadText(outputPath);
        EXPECT_EQ(output_.find("Sanitizer"), std::string::npos) << output_;
        EXPECT_EQ(output_.find("runtime error:"), std::string::npos) << output_;
        return child.ExitStatus();
    }

    // Writes the archive of the source tree.
    void BackUp()
    {
        std::vector<std::string> mkstream = {FSR_BUILD_DIR "/fsr-mkstream", src_.string(), (dir_ / "archive").string()};
        mkstream.insert(mkstream.end(), streamOptions_.begin(), streamOptions_.end());
        ASSERT_EQ(Run(mkstream), 0) << output_;
    }

    // Restores the archive to `dest` (/ : in place); the exit status of fsr-peer.
    int RestoreTo(const e2efs::path& dest, const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> argv = {FSR_BUILD_DIR "/fsr-peer",
                                         "restore",
                                         "--archive",
                                         (dir_ / "archive").string(),
                                         "--dest",
                                         dest.string(),
                                         "--job-dir",
                                         (dir_ / "job").string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return Run(argv);
    }

    // Archive of the source tree, restored out of place under dest_ (a job that must succeed
    // unless `mayFail`).
    void BackUpAndRestore(const std::vector<std::string>& extra = {}, bool mayFail = false)
    {
        BackUp();
        if (HasFatalFailure())
            return;
        RestoreArchive(extra, mayFail);
    }

    // The archive under dir_/archive, restored under dest_ (it must succeed unless `mayFail`).
    void RestoreArchive(const std::vector<std::string>& extra = {}, bool mayFail = false)
    {
        const int status = RestoreTo(dest_, extra);
        if (mayFail)
            return;
        ASSERT_EQ(status, 0) << output_;
        EXPECT_NE(output_.find("job:            succeeded"), std::string::npos) << output_;
    }

    // A round of its own: no archive, job or restored tree of an earlier one; `streamOptions`
    // for fsr-mkstream.
    void StartRound(const std::vector<std::string>& streamOptions)
    {
        RemoveTree(dest_);
        RemoveTree(dir_ / "archive");
        RemoveTree(dir_ / "job");
        streamOptions_ = streamOptions;
    }

    // Everything of one restored file that the restore promises: contents, size, owner, mode and
    // modification time.
    void ExpectSameFile(const std::string& relative)
    {
        SCOPED_TRACE(relative);
        struct stat a {
        }, b{};
        ASSERT_EQ(lstat((src_ / relative).c_str(), &a), 0);
        ASSERT_EQ(lstat((dest_ / relative).c_str(), &b), 0) << "not restored";
        EXPECT_EQ(b.st_size, a.st_size);
        EXPECT_EQ(b.st_mode, a.st_mode) << std::oct << b.st_mode << " vs " << a.st_mode;
        EXPECT_EQ(b.st_uid, a.st_uid);
        EXPECT_EQ(b.st_gid, a.st_gid);
        EXPECT_EQ(b.st_mtim.tv_sec, a.st_mtim.tv_sec);
        std::string why;
        EXPECT_TRUE(SameContents(src_ / relative, dest_ / relative, &why)) << why;
    }

    e2efs::path dir_, src_, dest_;
    std::string output_;
    std::vector<std::string> streamOptions_;  // of fsr-mkstream
};

}  // namespace fsrtest
