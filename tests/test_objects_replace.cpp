// A file item that fails leaves what was on disk as it was, and an existing file is replaced
// only by complete data: through the objects, with failures injected at the data writes.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "restore/factory/option_bits.h"
#include "tests/test_objects_support.h"

using namespace fsr_objects_test;

namespace {

class WriteFault : public FsOps {
public:
    int err = 0;
    int renameErr = 0;
    // The directory takes no new entry (a temporary file is refused with EACCES).
    bool refuseNewEntries = false;
    int openAt(int dirFd, const char* name, int flags, mode_t mode) override
    {
        if (refuseNewEntries && (flags & O_EXCL) != 0) {
            errno = EACCES;
            return -1;
        }
        return FsOps::openAt(dirFd, name, flags, mode);
    }
    ssize_t write(int fd, const void* data, size_t length) override
    {
        if (err != 0) {
            errno = err;
            return -1;
        }
        return FsOps::write(fd, data, length);
    }
    int renameAt(int fromDir, const char* from, int toDir, const char* to) override
    {
        if (renameErr != 0) {
            errno = renameErr;
            return -1;
        }
        return FsOps::renameAt(fromDir, from, toDir, to);
    }
};

using ReplaceFixture = OpsFixture<WriteFault>;

constexpr time_t kOldMtime = 5000;
constexpr uint64_t kBackupMtime = 1000;
constexpr uid_t kItemUid = 1234;
constexpr gid_t kItemGid = 4321;

struct Outcome {
    int close = -1;
    unsigned long code = 0;
};

// How the item ends: its data written, a write refused, its stream cut off after the data, the
// complete data not put at the name, or written where they are, the directory refusing new names.
enum class Ending { Complete, WriteError, DiskFull, CutOff, RenameRefused, NoNewEntries };

class ReplaceTest : public ReplaceFixture {
protected:
    Outcome restore(const RZFileHeader& header, const std::string& path, Ending ending)
    {
        TestFactory factory("", RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
        factory.setItem(path);
        RZFileHeader hdr = header;
        FsRestoreFile object(&hdr, &factory);
        Outcome out;
        ops_.refuseNewEntries = ending == Ending::NoNewEntries;
        const int open = object.openObject();
        ops_.refuseNewEntries = false;
        if (open != 1)
            return out;
        ops_.err = ending == Ending::WriteError ? EIO : ending == Ending::DiskFull ? ENOSPC : 0;
        const std::string data = "new data";
        object.writeData(const_cast<char*>(data.data()), static_cast<int>(data.size()));
        ops_.err = 0;
        ops_.renameErr = ending == Ending::RenameRefused ? EBUSY : 0;
        out.close = ending == Ending::CutOff ? FsCloseFailedItem(&object) : object.closeObject();
        ops_.renameErr = 0;
        out.code = static_cast<unsigned long>(factory.getErrCode());
        return out;
    }
    static std::set<std::string> entries(const std::string& dir)
    {
        std::set<std::string> names;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    names.insert(e->d_name);
            closedir(d);
        }
        return names;
    }
    static struct stat statOf(const std::string& path)
    {
        struct stat st {};
        lstat(path.c_str(), &st);
        return st;
    }
};

TEST_F(ReplaceTest, FailedItemLeavesTheDiskAsItWasAndACompleteOneReplacesTheFile)
{
    struct Case {
        const char* name;
        bool existing;
        // Names of the file on disk, and the links the item's header gives (its group).
        nlink_t diskLinks;
        uint32_t headerLinks;
        Ending ending;
        unsigned long code;
    };
    const Case cases[] = {
        {"new file, write error", false, 0, 1, Ending::WriteError, FCL_ERR_WRITE},
        {"new file, full disk", false, 0, 1, Ending::DiskFull, FCL_ERR_DISK_FULL},
        {"new file, cut off", false, 0, 1, Ending::CutOff, FCL_ERR_FAILED},
        {"new file, complete", false, 0, 1, Ending::Complete, 0},
        {"good copy, write error", true, 1, 1, Ending::WriteError, FCL_ERR_WRITE},
        {"good copy, full disk", true, 1, 1, Ending::DiskFull, FCL_ERR_DISK_FULL},
        {"good copy, cut off", true, 1, 1, Ending::CutOff, FCL_ERR_FAILED},
        {"good copy, rename refused", true, 1, 1, Ending::RenameRefused, FCL_ERR_CREATE},
        {"good copy, complete", true, 1, 1, Ending::Complete, 0},
        {"good copy, no new entry in its directory", true, 1, 1, Ending::NoNewEntries, 0},
        {"a name outside the group, write error", true, 2, 1, Ending::WriteError, FCL_ERR_WRITE},
        {"a name outside the group, complete", true, 2, 1, Ending::Complete, 0},
        {"names of the own group, write error", true, 2, 2, Ending::WriteError, FCL_ERR_WRITE},
        {"names of the own group, complete", true, 2, 2, Ending::Complete, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = root_ + "/c" + std::to_string(n++);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        const std::string path = dir + "/f";
        const std::string other = dir + "/other";
        std::set<std::string> before;
        ino_t oldInode = 0;
        if (c.existing) {
            writeFile(path, "good copy");
            chmod(path.c_str(), 0644);
            setMtime(path, kOldMtime);
            if (c.diskLinks > 1) {
                ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
            }
            oldInode = statOf(path).st_ino;
            before = entries(dir);
        }
        // A group of its own for each case: the job's table of inodes would link the next one.
        RZFileHeader hdr = makeHeader(0100640, kBackupMtime, kBackupMtime, 8, c.headerLinks,
                                      c.headerLinks > 1 ? static_cast<uint64_t>(100 + n) : 0);
        hdr.h_uid = kItemUid;
        hdr.h_gid = kItemGid;
        const Outcome out = restore(hdr, path, c.ending);
        EXPECT_EQ(out.code, c.code);
        EXPECT_EQ(out.close, c.code == 0 ? 1 : 0);

        const bool inPlace =
            (c.existing && c.diskLinks > 1 && c.headerLinks >= c.diskLinks) || c.ending == Ending::NoNewEntries;
        const struct stat st = statOf(path);
        if (c.code != 0) {
            // No entry of the failed item remains, and nothing on disk looks restored by it.
            EXPECT_EQ(entries(dir), before);
            if (c.existing) {
                EXPECT_NE(st.st_mtime, static_cast<time_t>(kBackupMtime));
                EXPECT_NE(st.st_uid, kItemUid);
            }
            if (c.existing && !inPlace) {
                EXPECT_EQ(readFile(path), "good copy");
                EXPECT_EQ(st.st_mtime, kOldMtime);
                EXPECT_EQ(st.st_mode & 07777, 0644u);
                EXPECT_EQ(st.st_ino, oldInode);
            }
            continue;
        }
        EXPECT_EQ(readFile(path), "new data");
        EXPECT_EQ(st.st_mtime, static_cast<time_t>(kBackupMtime));
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_uid, kItemUid);
        EXPECT_EQ(st.st_gid, kItemGid);
        EXPECT_EQ(entries(dir), (c.diskLinks > 1 ? std::set<std::string>{"f", "other"} : std::set<std::string>{"f"}));
        if (c.existing) {
            // The own group's names take the new data with the inode; another name keeps the old.
            EXPECT_EQ(st.st_ino == oldInode, inPlace);
            if (c.diskLinks > 1) {
                EXPECT_EQ(readFile(other), inPlace ? "new data" : "good copy");
            }
        }
    }
}

TEST_F(ReplaceTest, RefusedOwnerOverAGoodCopyLeavesIt)
{
    struct RefusesOwner : FsOps {
        int fchown(int, uid_t, gid_t) override
        {
            errno = EPERM;
            return -1;
        }
    } refuses;
    FsOps::SetForTests(&refuses);
    const std::string path = root_ + "/f";
    writeFile(path, "good copy");
    setMtime(path, kOldMtime);
    TestFactory factory("", RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
    RZFileHeader hdr = makeHeader(0100644);
    hdr.h_uid = getuid() + 1;
    const ItemResult r = restoreFile(factory, hdr, path, "new data");
    EXPECT_EQ(r.open, 0);
    EXPECT_EQ(r.code, FCL_ERR_CREATE);
    EXPECT_EQ(readFile(path), "good copy");
    EXPECT_EQ(statOf(path).st_mtime, kOldMtime);
    EXPECT_EQ(entries(root_), std::set<std::string>{"f"});
}

TEST_F(ReplaceTest, ALaterItemOfOneLinkDoesNotWriteThroughAnEarlierHardLink)
{
    // `f` with two links, then `hl` as its second name, then `f` again as a file of its own.
    TestFactory factory("", RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
    const std::string f = root_ + "/f";
    const std::string hl = root_ + "/hl";
    const RZFileHeader linked = makeHeader(0100644, kBackupMtime, kBackupMtime, 5, 2, 91);
    EXPECT_EQ(restoreFile(factory, linked, f, "first").close, 1);
    EXPECT_EQ(restoreFile(factory, linked, hl, "").close, 1);
    ASSERT_EQ(statOf(hl).st_nlink, 2u);
    EXPECT_EQ(restoreFile(factory, makeHeader(0100644, kBackupMtime, kBackupMtime, 6, 1, 92), f, "second").close, 1);
    EXPECT_EQ(readFile(f), "second");
    EXPECT_EQ(readFile(hl), "first");
    EXPECT_EQ(statOf(hl).st_nlink, 1u);
}

}  // namespace
