// End to end over real sockets: a tree of files is written to an archive by fsr-mkstream, restored
// out of place by fsr-peer restore through a real host, and compared with the source: contents,
// sizes, holes, owners, modes and modification times.
#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/acl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "restore/codec/archive_file.h"
#include "restore/codec/stream_writer.h"
#include "tests/e2e_test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr off_t kBlock = 4096;
constexpr off_t kGiB = 1024LL * 1024 * 1024;

using fsrtest::AclOfANewFileIn;
using fsrtest::AclText;
using fsrtest::DataSegments;
using fsrtest::Pattern;
using fsrtest::ReadText;
using fsrtest::RemoveTree;
using fsrtest::SetAcl;
using fsrtest::WriteAt;
using fsrtest::Xattr;

class EndToEndFiles : public fsrtest::EndToEndFixture {};

TEST_F(EndToEndFiles, TreeOfFilesIsRestoredWithContentsModesOwnersAndTimes)
{
    struct Item {
        const char* name;
        size_t size;
        mode_t mode;
    };
    const std::vector<Item> items = {
        {"empty", 0, 0644},
        {"small", 11, 0600},
        {"sub/multi-buffer", 3 * 65536 + 123, 0755},
        {"sub/deeper/large", 5 * 1024 * 1024 + 7, 0644},
        {"setuid", 5000, 04755},
        {"sub/setgid", 70000, 02755},
    };
    unsigned seed = 1;
    for (const Item& item : items) {
        std::ofstream(src_ / item.name, std::ios::binary) << Pattern(item.size, seed++);
        ASSERT_EQ(chmod((src_ / item.name).c_str(), item.mode), 0);
    }
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(lchown((src_ / "sub" / "multi-buffer").c_str(), 1234, 5678), 0);
    }
    // Old times, set last (chmod and chown do not change them).
    time_t when = 315532800;  // 1980
    for (const Item& item : items) {
        struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (src_ / item.name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        when += 86400 * 400;
    }

    BackUpAndRestore();
    for (const Item& item : items)
        ExpectSameFile(item.name);
    if (!root)
        GTEST_LOG_(INFO) << "not root: owners other than the test's own are not exercised";
}

// Directories come back with their modes, owners and old times although their children are
// restored after them (a read-only directory too), and symbolic links with their targets and
// owners and without a change to what they point at; out of place and in place.
TEST_F(EndToEndFiles, DirectoriesKeepTheirTimesAndModesAndLinksTheirTargets)
{
    const struct Link {
        const char* name;
        const char* target;
    } links[] = {
        {"sub/relative", "deeper/leaf"},
        {"absolute", "/etc/hostname"},
        {"to-directory", "sub/deeper"},
        {"ro/inner/up", "../.."},
    };
    const struct Dir {
        const char* name;
        mode_t mode;
        time_t mtime;
    } dirs[] = {
        {"sub", 0750, 315532800},
        {"sub/deeper", 0711, 347068800},
        {"ro", 0555, 378604800},
        {"ro/inner", 0500, 410227200},
    };
    const char* files[] = {"ro/inner/file", "sub/deeper/leaf"};
    const bool root = geteuid() == 0;
    for (bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "in place" : "out of place");
        TearDown();
        SetUp();
        fs::create_directories(src_ / "ro" / "inner");
        WriteAt(src_ / files[0], 0, Pattern(100, 4));
        WriteAt(src_ / files[1], 0, Pattern(10, 5));
        for (const Link& l : links)
            ASSERT_EQ(symlink(l.target, (src_ / l.name).c_str()), 0) << l.name;
        if (root) {
            ASSERT_EQ(lchown((src_ / "sub" / "relative").c_str(), 1234, 5678), 0);
            ASSERT_EQ(chown((src_ / "sub" / "deeper").c_str(), 2345, 6789), 0);
        }
        // Deepest first, as the times of a parent change with each change inside it.
        for (auto d = std::rbegin(dirs); d != std::rend(dirs); ++d) {
            ASSERT_EQ(chmod((src_ / d->name).c_str(), d->mode), 0);
            struct timespec times[2] = {{d->mtime, 0}, {d->mtime, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, (src_ / d->name).c_str(), times, 0), 0);
        }
        std::map<std::string, struct stat> before;
        for (const Dir& d : dirs)
            ASSERT_EQ(lstat((src_ / d.name).c_str(), &before[d.name]), 0);
        for (const Link& l : links)
            ASSERT_EQ(lstat((src_ / l.name).c_str(), &before[l.name]), 0);
        std::map<std::string, std::string> contents;
        for (const char* f : files) {
            ASSERT_EQ(lstat((src_ / f).c_str(), &before[f]), 0);
            contents[f] = ReadText(src_ / f);
        }

        fs::path top = dest_;
        if (inPlace) {
            BackUp();
            fsrtest::RemoveTree(src_);
            ASSERT_EQ(RestoreTo("/"), 0) << output_;
            top = src_;
        } else {
            BackUpAndRestore();
        }

        for (const auto& [name, a] : before) {
            SCOPED_TRACE(name);
            struct stat b {};
            ASSERT_EQ(lstat((top / name).c_str(), &b), 0) << "not restored";
            EXPECT_EQ(b.st_mode, a.st_mode) << std::oct << b.st_mode << " vs " << a.st_mode;
            EXPECT_EQ(b.st_uid, a.st_uid);
            EXPECT_EQ(b.st_gid, a.st_gid);
            if (!S_ISLNK(a.st_mode)) {
                EXPECT_EQ(b.st_mtim.tv_sec, a.st_mtim.tv_sec);
            }
        }
        for (const Link& l : links)
            EXPECT_EQ(fs::read_symlink(top / l.name).string(), l.target) << l.name;
        for (const char* f : files)
            EXPECT_TRUE(ReadText(top / f) == contents[f]) << f << ": contents differ";
    }
    if (!root)
        GTEST_LOG_(INFO) << "not root: owners other than the test's own are not exercised";
}

// Names longer than the item header's name field travel in the index header: the items open
// there, under their whole names, and get the option header that came before; out of place and
// in place.
TEST_F(EndToEndFiles, NamesLongerThanTheHeaderAreRestoredThroughTheIndexHeader)
{
    std::string relative = "sub";
    for (char c : {'a', 'b', 'c', 'd', 'e', 'f'})
        relative += "/" + std::string(200, c);
    const std::string file = relative + "/file.txt";
    const std::string contents = Pattern(70000, 7);
    const time_t when = 315532800;
    for (bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "in place" : "out of place");
        std::error_code ec;
        fs::remove_all(src_, ec);
        fs::remove_all(dest_, ec);
        fs::remove_all(dir_ / "archive", ec);
        fs::create_directories(src_ / relative);
        ASSERT_GT((src_ / relative).string().size(), 1028u);
        std::ofstream(src_ / file, std::ios::binary) << contents;
        ASSERT_EQ(chmod((src_ / file).c_str(), 0640), 0);
        const bool xattrs = setxattr((src_ / file).c_str(), "user.note", "long", 4, 0) == 0;
        struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (src_ / file).c_str(), times, 0), 0);

        fs::path restored = dest_ / file;
        if (inPlace) {
            ASSERT_EQ(Run({FSR_BUILD_DIR "/fsr-mkstream", src_.string(), (dir_ / "archive").string()}), 0) << output_;
            fs::remove_all(src_);
            ASSERT_EQ(Run({FSR_BUILD_DIR "/fsr-peer", "restore", "--archive", (dir_ / "archive").string(), "--dest",
                           "/", "--job-dir", (dir_ / "job").string()}),
                      0)
                << output_;
            restored = src_ / file;
        } else {
            BackUpAndRestore();
        }
        struct stat st {};
        ASSERT_EQ(lstat(restored.c_str(), &st), 0) << "not restored";
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_mtim.tv_sec, when);
        EXPECT_EQ(ReadText(restored), contents);
        if (xattrs)
            EXPECT_EQ(Xattr(restored, "user.note"), std::optional<std::string>("long"));
        else
            GTEST_LOG_(INFO) << "no user attributes under " << dir_ << ": the kept option header is not checked";
    }
}

TEST_F(EndToEndFiles, SparseFilesKeepTheirHolesAndSizes)
{
    // Holes of at least 8 KiB between data, at the start, at the end, and one past 2 GiB.
    const fs::path middle = src_ / "holes-between";
    WriteAt(middle, 0, Pattern(kBlock, 7));
    WriteAt(middle, 3 * kBlock, Pattern(kBlock, 8));
    WriteAt(middle, 40 * kBlock, Pattern(100, 9));
    const fs::path leading = src_ / "sub" / "hole-first-and-last";
    WriteAt(leading, 16 * kBlock, Pattern(kBlock, 10));
    ASSERT_EQ(truncate(leading.c_str(), 64 * kBlock), 0);
    const fs::path huge = src_ / "sub" / "past-2-GiB";
    WriteAt(huge, 0, Pattern(kBlock, 11));
    WriteAt(huge, 3 * kGiB, Pattern(kBlock, 12));
    ASSERT_EQ(truncate(huge.c_str(), 3 * kGiB + 2 * kBlock + 17), 0);
    ASSERT_GT(DataSegments(huge).size(), 1u) << "the file system keeps no holes";
    // Megabytes of data between holes: written behind the pipeline, holes queued in between.
    const fs::path large = src_ / "sub" / "large-with-holes";
    WriteAt(large, 0, Pattern(1024 * 1024 + 3, 13));
    WriteAt(large, 5 * 1024 * 1024, Pattern(2 * 1024 * 1024, 14));
    ASSERT_EQ(truncate(large.c_str(), 12 * 1024 * 1024 + 5), 0);

    BackUpAndRestore();
    for (const char* name : {"holes-between", "sub/hole-first-and-last", "sub/past-2-GiB", "sub/large-with-holes"}) {
        ExpectSameFile(name);
        // Every hole of the source is a hole of the restored file, except that the last block of
        // a file ending in a hole holds the one byte that gives the file its size.
        struct stat st {};
        ASSERT_EQ(stat((src_ / name).c_str(), &st), 0);
        const off_t lastBlock = (st.st_size - 1) / kBlock * kBlock;
        const auto source = DataSegments(src_ / name);
        const auto restored = DataSegments(dest_ / name);
        for (const auto& [start, end] : restored) {
            bool covered = start >= lastBlock;
            for (const auto& [s, e] : source)
                covered = covered || (start >= s / kBlock * kBlock && end <= (e + kBlock - 1) / kBlock * kBlock);
            EXPECT_TRUE(covered) << name << ": restored data at [" << start << ", " << end << ") over a hole";
        }
    }
    struct stat st {};
    ASSERT_EQ(stat((dest_ / "sub" / "past-2-GiB").c_str(), &st), 0);
    EXPECT_LT(st.st_blocks * 512, 1024 * 1024) << "the 3 GiB hole was written out";
    ASSERT_EQ(stat((dest_ / "sub" / "large-with-holes").c_str(), &st), 0);
    EXPECT_LT(st.st_blocks * 512, 4 * 1024 * 1024) << "the holes of the large file were written out";
}

TEST_F(EndToEndFiles, WithoutTheSparseOptionHolesAreWrittenAsZeros)
{
    // No hole threshold is set for the job, so without option 0x2000000 every hole is written
    // out: same contents, no holes left.
    const fs::path sparse = src_ / "sparse";
    WriteAt(sparse, 0, Pattern(kBlock, 21));
    WriteAt(sparse, 32 * kBlock, Pattern(kBlock, 22));
    ASSERT_GT(DataSegments(sparse).size(), 1u) << "the file system keeps no holes";

    BackUpAndRestore({"--options", "b8"});
    ExpectSameFile("sparse");
    const auto restored = DataSegments(dest_ / "sparse");
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0], std::make_pair(off_t(0), 33 * kBlock));
}

// A whole job from start to end: one results line per item between the begin and end lines, progress
// and the job's end reported to the control peer, and a summary whose counts match the disk.
TEST_F(EndToEndFiles, WholeJobRecordsEveryItemReportsProgressAndEnds)
{
    WriteAt(src_ / "a.txt", 0, Pattern(100, 1));
    WriteAt(src_ / "sub" / "b.txt", 0, Pattern(70000, 2));
    WriteAt(src_ / "sub" / "deeper" / "c.txt", 0, Pattern(10, 3));
    BackUpAndRestore();

    size_t items = 1;  // the backed-up root itself
    for (auto it = fs::recursive_directory_iterator(src_); it != fs::recursive_directory_iterator(); ++it)
        ++items;
    size_t restoredOnDisk = 1;
    for (auto it = fs::recursive_directory_iterator(dest_); it != fs::recursive_directory_iterator(); ++it)
        ++restoredOnDisk;
    EXPECT_EQ(restoredOnDisk, items);
    EXPECT_NE(output_.find("restored:       " + std::to_string(items) + "\n"), std::string::npos) << output_;
    EXPECT_NE(output_.find("failed:         0\n"), std::string::npos) << output_;

    fs::path results;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "job" / "results"))
        if (e.path().filename() == "RestoreResults.txt")
            results = e.path();
    ASSERT_FALSE(results.empty()) << "no results file";
    std::vector<std::string> lines;
    {
        std::istringstream in(ReadText(results));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
    }
    ASSERT_GE(lines.size(), items + 2) << ReadText(results);
    EXPECT_EQ(lines.front().rfind("BeginIndexedRestore pid:", 0), 0u) << lines.front();
    EXPECT_EQ(lines.back().rfind("EndIndexedRestore pid:", 0), 0u) << lines.back();
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        size_t seen = 0;
        for (const auto& line : lines)
            seen += line.find(name) != std::string::npos;
        EXPECT_EQ(seen, 1u) << name << " in\n" << ReadText(results);
    }

    const std::string transcript = ReadText(dir_ / "job" / "transcript.txt");
    EXPECT_NE(transcript.find("<< FSR_MSG_PROGRESS_REPORT"), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("<< FSR_MSG_RESTORE_END"), std::string::npos) << transcript;
}

// Hard-linked files: a group of 2 and a group of 5 names, spread over directories.
struct LinkGroup {
    std::vector<std::string> names;  // in walk order: the group form sends its data with the first
    std::string contents;
};

const std::vector<LinkGroup>& LinkGroups()
{
    static const std::vector<LinkGroup> groups = {
        {{"other/pair", "sub/pair"}, "two names\n"},
        {{"five-at-top", "other/five", "sub/deeper/five", "sub/deeper/five-again", "sub/five"}, "five names\n"},
    };
    return groups;
}

// Every name of a group on one inode, with as many links as names.
void ExpectLinkedGroup(const fs::path& root, const LinkGroup& group)
{
    SCOPED_TRACE(group.names.front());
    struct stat first {};
    ASSERT_EQ(lstat((root / group.names.front()).c_str(), &first), 0) << "not restored";
    EXPECT_EQ(first.st_nlink, group.names.size());
    for (const std::string& name : group.names) {
        struct stat st {};
        ASSERT_EQ(lstat((root / name).c_str(), &st), 0) << name << " not restored";
        EXPECT_EQ(st.st_ino, first.st_ino) << name;
        EXPECT_EQ(ReadText(root / name), group.contents) << name;
    }
}

void MakeLinkGroups(const fs::path& src)
{
    fs::create_directories(src / "other");
    for (const LinkGroup& group : LinkGroups()) {
        std::ofstream(src / group.names.front()) << group.contents;
        for (size_t i = 1; i < group.names.size(); ++i)
            fs::create_hard_link(src / group.names.front(), src / group.names[i]);
    }
}

const std::vector<std::vector<std::string>>& StreamForms()
{
    static const std::vector<std::vector<std::string>> forms = {{}, {"--hardlink-groups"}};
    return forms;
}

TEST_F(EndToEndFiles, HardLinkGroupsComeBackAsOneInodeEachInBothStreamForms)
{
    MakeLinkGroups(src_);
    for (const auto& form : StreamForms()) {
        SCOPED_TRACE(form.empty() ? "inode form" : "group form");
        StartRound(form);
        BackUpAndRestore();
        for (const LinkGroup& group : LinkGroups())
            ExpectLinkedGroup(dest_, group);
    }
}

// One name of a group selected: that name alone comes back, with its data and one link.
TEST_F(EndToEndFiles, SelectingOneNameOfAGroupRestoresThatNameAlone)
{
    MakeLinkGroups(src_);
    const LinkGroup& five = LinkGroups()[1];
    for (const auto& form : StreamForms()) {
        SCOPED_TRACE(form.empty() ? "inode form" : "group form");
        StartRound(form);
        // In the group form only the first name carries the data; the inode form takes any.
        const std::string selected = form.empty() ? five.names[2] : five.names[0];
        BackUpAndRestore({"--select", selected});
        struct stat st {};
        ASSERT_EQ(lstat((dest_ / selected).c_str(), &st), 0) << output_;
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(ReadText(dest_ / selected), five.contents);
        for (const std::string& name : five.names) {
            if (name != selected) {
                EXPECT_FALSE(fs::exists(dest_ / name)) << name;
            }
        }
    }
}

// In place over the tree as it is now: a name that lost its link and one that was removed come
// back as names of their group's file.
TEST_F(EndToEndFiles, InPlaceRestoreRelinksTheNamesOfAnExistingTree)
{
    MakeLinkGroups(src_);
    for (const auto& form : StreamForms()) {
        SCOPED_TRACE(form.empty() ? "inode form" : "group form");
        StartRound(form);
        std::vector<std::string> mkstream = {FSR_BUILD_DIR "/fsr-mkstream", src_.string(), (dir_ / "archive").string()};
        mkstream.insert(mkstream.end(), form.begin(), form.end());
        ASSERT_EQ(Run(mkstream), 0) << output_;

        const LinkGroup& five = LinkGroups()[1];
        fs::remove(src_ / five.names[1]);
        std::ofstream(src_ / five.names[1]) << "a file of its own\n";
        fs::remove(src_ / five.names[3]);
        ASSERT_EQ(Run({FSR_BUILD_DIR "/fsr-peer", "restore", "--archive", (dir_ / "archive").string(), "--dest", "/",
                       "--options", "20000A4", "--job-dir", (dir_ / "job").string()}),
                  0)
            << output_;
        for (const LinkGroup& group : LinkGroups())
            ExpectLinkedGroup(src_, group);
    }
}

// A group whose first name climbs out of the destination: that item is refused, and its other
// name must not become a link to the host's file at the name the stream gave.
TEST_F(EndToEndFiles, GroupWhosePrimaryIsRefusedLinksNoHostFile)
{
    const fs::path sentinel = dir_ / "sentinel";
    std::ofstream(sentinel) << "keep\n";
    const std::string climbing = (src_ / ".." / "sentinel").string();
    {
        FsrArchiveFileWriter archive;
        ASSERT_FALSE(archive.Open((dir_ / "archive").string(), 1).IsError());
        FsrStreamWriter stream(archive);
        struct stat st {};
        ASSERT_EQ(lstat(src_.c_str(), &st), 0);
        RZFileHeader h;
        ASSERT_TRUE(FsrFileHeaderFromStat(st, src_.string(), &h));
        ASSERT_FALSE(stream.BeginItem(src_.string(), h).IsError());
        ASSERT_FALSE(stream.WriteFileHeader(h).IsError());
        ASSERT_FALSE(stream.WriteEof().IsError());
        ASSERT_FALSE(stream.EndItem().IsError());

        ASSERT_EQ(lstat(sentinel.c_str(), &st), 0);
        st.st_nlink = 2;
        ASSERT_TRUE(FsrFileHeaderFromStat(st, climbing, &h));
        ASSERT_FALSE(stream.BeginItem(climbing, h).IsError());
        ASSERT_FALSE(stream.WritePreHeader(PREHDR_FLAG_HLINK | PREHDR_FLAG_HLINK_FIRST, 0, climbing).IsError());
        ASSERT_FALSE(stream.WriteFileHeader(h).IsError());
        ASSERT_FALSE(stream.WriteData("evil\n", 5).IsError());
        ASSERT_FALSE(stream.WriteEof().IsError());
        ASSERT_FALSE(stream.EndItem().IsError());

        const std::string victim = (src_ / "victim").string();
        ASSERT_TRUE(FsrFileHeaderFromStat(st, victim, &h));
        ASSERT_FALSE(stream.BeginItem(victim, h, FSR_INDEX_HL_SECONDARY).IsError());
        ASSERT_FALSE(stream.WritePreHeader(PREHDR_FLAG_HLINK, 0, victim).IsError());
        ASSERT_FALSE(stream.EndItem().IsError());
        ASSERT_FALSE(archive.Close().IsError());
    }
    RestoreArchive({}, true);

    struct stat st {};
    ASSERT_EQ(lstat(sentinel.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(ReadText(sentinel), "keep\n");
    EXPECT_FALSE(fs::exists(dest_ / "victim"));
    EXPECT_NE(output_.find("failed:         2\n"), std::string::npos) << output_;
}

// In place over a tree where a directory of the archive was made a link to elsewhere: nothing is
// written through the link; the directory replaces the link only under unconditional overwrite.
TEST_F(EndToEndFiles, InPlaceLinkPlantedAtADirectoryOfTheArchiveIsNotFollowed)
{
    fs::create_directories(src_ / "sb" / "d");
    std::ofstream(src_ / "sb" / "d" / "x") << "inside\n";
    BackUp();
    ASSERT_FALSE(HasFatalFailure());
    const fs::path elsewhere = dir_ / "elsewhere";
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        bool replaced;
    };
    const Case cases[] = {
        {"default options", {}, false},
        {"unconditional overwrite", {"--options", "20000A4"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveTree(src_ / "sb" / "d");
        RemoveTree(elsewhere);
        RemoveTree(dir_ / "job");
        fs::create_directories(elsewhere);
        fs::create_directory_symlink(elsewhere, src_ / "sb" / "d");

        const int status = RestoreTo("/", c.extra);
        EXPECT_FALSE(fs::exists(elsewhere / "x"));
        if (c.replaced) {
            EXPECT_EQ(status, 0) << output_;
            EXPECT_FALSE(fs::is_symlink(src_ / "sb" / "d"));
            EXPECT_EQ(ReadText(src_ / "sb" / "d" / "x"), "inside\n");
        } else {
            EXPECT_NE(status, 0) << output_;
            EXPECT_TRUE(fs::is_symlink(src_ / "sb" / "d"));
            EXPECT_NE(output_.find("failed:         2\n"), std::string::npos) << output_;
        }
    }
}

// A FIFO, a socket and (as root) a character device come back as nodes with the settings that
// create them; without those settings the FIFO and the device fail and the socket is skipped.
TEST_F(EndToEndFiles, SpecialFilesAreMadeOnlyWithTheSettingsThatCreateThem)
{
    ASSERT_EQ(mkfifo((src_ / "fifo").c_str(), 0640), 0);
    fsrtest::MakeSocket(src_ / "sock");
    ASSERT_FALSE(HasFatalFailure());
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(mknod((src_ / "null").c_str(), S_IFCHR | 0620, makedev(1, 3)), 0);
    } else {
        GTEST_LOG_(INFO) << "not root: no character device is made";
    }
    struct Case {
        const char* name;
        std::vector<std::string> settings;  // fsr-peer arguments
        bool made;
    };
    const Case cases[] = {
        {"default settings", {}, false},
        {"create-nodes and socket settings",
         {"--setting", "FileSystemAgent", "nCreateRawDeviceOnRestore", "1", "--setting", "FileSystemAgent",
          "nRestoreSockets", "1"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(dest_, ec);
        fs::remove_all(dir_ / "job", ec);
        BackUpAndRestore(c.settings, !c.made);
        if (!c.made) {
            EXPECT_NE(output_.find("job:            failed"), std::string::npos) << output_;
        }
        for (const char* name : {"fifo", "sock", "null"}) {
            SCOPED_TRACE(name);
            struct stat a {
            }, b{};
            if (lstat((src_ / name).c_str(), &a) != 0)
                continue;
            const bool restored = lstat((dest_ / name).c_str(), &b) == 0;
            EXPECT_EQ(restored, c.made);
            if (!restored)
                continue;
            EXPECT_EQ(b.st_mode, a.st_mode) << std::oct << b.st_mode << " vs " << a.st_mode;
            EXPECT_EQ(b.st_rdev, a.st_rdev);
            EXPECT_EQ(b.st_uid, a.st_uid);
        }
    }
}

}  // namespace

TEST_F(EndToEndFiles, TimesBefore1970AndAfter2106SurviveTheRoundTrip)
{
    struct Item {
        const char* name;
        time_t when;
    };
    const std::vector<Item> items = {
        {"1901-12-14", -2147472000},
        {"sub/1901-12-24", -2146608000},
        {"sub/2200-01-01", 7258118400},
    };
    for (const Item& item : items) {
        std::ofstream(src_ / item.name, std::ios::binary) << item.name;
        struct timespec times[2] = {{item.when, 0}, {item.when, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (src_ / item.name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        struct stat st {};
        ASSERT_EQ(lstat((src_ / item.name).c_str(), &st), 0);
        if (st.st_mtime != item.when)
            GTEST_SKIP() << "the file system under the temporary directory cannot hold " << item.when;
    }

    BackUpAndRestore();
    for (const Item& item : items) {
        // Before the comparison of contents, whose reading moves the access time.
        struct stat st {};
        ASSERT_EQ(lstat((dest_ / item.name).c_str(), &st), 0) << item.name;
        EXPECT_EQ(st.st_mtime, item.when) << item.name;
        EXPECT_EQ(st.st_atime, item.when) << item.name;
        ExpectSameFile(item.name);
    }
}

// A tree with an access ACL, a default ACL and attributes of every namespace the test may set.
class EndToEndAcls : public EndToEndFiles {
protected:
    using Attribute = fsrtest::TestAttribute;
    const std::vector<std::string> names_ = {"acl-file", "acl-dir", "sub/attributed"};
    const std::vector<Attribute> attributes_ = {
        {"sub/attributed", "user.comment", "restored as it was", false},
        {"sub/attributed", "user.binary", std::string("\0\1\2\377 value", 10), false},
        {"acl-dir", "user.on-a-directory", "d", false},
        {"acl-file", "trusted.kept", "t", true},
        {"sub/attributed", "security.capability", fsrtest::NetBindCapability(), true},
    };
    const bool root_ = geteuid() == 0;
    // The source's ACL texts by name and type.
    std::map<std::pair<std::string, acl_type_t>, std::string> acls_;

    // False (the test skipped) when the file system takes no ACLs or attributes.
    bool MakeTree()
    {
        WriteAt(src_ / "acl-file", 0, Pattern(5000, 1));
        WriteAt(src_ / "sub" / "attributed", 0, Pattern(70000, 2));
        fs::create_directories(src_ / "acl-dir");
        if (!SetAcl(src_ / "acl-file", ACL_TYPE_ACCESS, "u::rw-,u:1234:r--,g::r--,g:2345:rw-,m::rw-,o::---") ||
            !SetAcl(src_ / "acl-dir", ACL_TYPE_DEFAULT, "u::rwx,u:1234:r-x,g::r-x,m::r-x,o::---")) {
            GTEST_LOG_(INFO) << "the file system under " << dir_ << " takes no ACLs: " << strerror(errno);
            return false;
        }
        if (!fsrtest::SetAttributes(src_, attributes_, root_))
            return false;
        for (const std::string& name : names_)
            for (acl_type_t type : {ACL_TYPE_ACCESS, ACL_TYPE_DEFAULT})
                if (type == ACL_TYPE_ACCESS || fs::is_directory(src_ / name))
                    acls_[{name, type}] = AclText(src_ / name, type);
        return true;
    }

    void ExpectRestoredUnder(const fs::path& restored)
    {
        for (const auto& [key, text] : acls_) {
            SCOPED_TRACE(key.first);
            EXPECT_EQ(AclText(restored / key.first, key.second), text);
        }
        for (const Attribute& a : attributes_)
            if (!a.needsRoot || root_) {
                EXPECT_EQ(Xattr(restored / a.relative, a.name), a.value) << a.relative << " " << a.name;
            }
        // A file made later in the restored directory inherits its default ACL.
        const std::string inherited = AclOfANewFileIn(restored / "acl-dir");
        EXPECT_NE(inherited.find("user:1234:r"), std::string::npos) << inherited;
        if (!root_)
            GTEST_LOG_(INFO) << "not root: trusted. and security. attributes are not exercised";
    }
};

TEST_F(EndToEndAcls, OutOfPlaceTheyComeBackAndADefaultAclIsInherited)
{
    if (!MakeTree())
        GTEST_SKIP() << "no ACL or attribute support";
    BackUpAndRestore();
    ExpectRestoredUnder(dest_);
    ExpectSameFile("acl-file");
    ExpectSameFile("sub/attributed");
}

TEST_F(EndToEndAcls, OverwrittenFilesGetTheirAclsOwnersAndTimesAndNoTemporaryFileStays)
{
    if (!MakeTree())
        GTEST_SKIP() << "no ACL or attribute support";
    BackUpAndRestore();
    // Changed copies at every name; the unconditional overwrite (0x4) replaces each of them.
    for (const char* name : {"acl-file", "sub/attributed"}) {
        const fs::path changed = dest_ / name;
        ASSERT_TRUE(fs::remove(changed));
        WriteAt(changed, 0, Pattern(10, 9));
        ASSERT_TRUE(SetAcl(changed, ACL_TYPE_ACCESS, "u::rwx,g::---,o::rwx"));
        removexattr(changed.c_str(), "user.comment");
    }
    ASSERT_EQ(RestoreTo(dest_, {"--options", "bc"}), 0) << output_;
    ExpectRestoredUnder(dest_);
    ExpectSameFile("acl-file");
    ExpectSameFile("sub/attributed");
    for (const auto& entry : fs::recursive_directory_iterator(dest_))
        EXPECT_NE(entry.path().filename().string().rfind(".fsr-", 0), 0u) << entry.path();
}

TEST_F(EndToEndAcls, InPlaceTheyComeBackToTheirOwnPaths)
{
    if (!MakeTree())
        GTEST_SKIP() << "no ACL or attribute support";
    ASSERT_EQ(Run({FSR_BUILD_DIR "/fsr-mkstream", src_.string(), (dir_ / "archive").string()}), 0) << output_;
    fs::remove_all(src_);
    ASSERT_EQ(Run({FSR_BUILD_DIR "/fsr-peer", "restore", "--archive", (dir_ / "archive").string(), "--dest", "/",
                   "--job-dir", (dir_ / "job").string()}),
              0)
        << output_;
    ExpectRestoredUnder(src_);
}
