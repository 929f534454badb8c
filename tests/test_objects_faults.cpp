// Failures injected through the file-system operations at exactly the call that matters.
#include <fcntl.h>

#include <cstring>
#include <filesystem>

#include "restore/factory/option_bits.h"
#include "tests/test_objects_support.h"

using namespace fsr_objects_test;

namespace {

// Fails the named operation with `err` on the calls whose name is `target` (or every call of
// that operation when `target` is empty), `times` times.
class FaultOps : public FsOps {
public:
    std::string op;
    std::string target;
    int err = 0;
    int times = 1;
    int hits = 0;

    bool fire(const char* which, const char* name)
    {
        if (op != which || times == 0)
            return false;
        if (!target.empty() && (name == nullptr || target != name))
            return false;
        --times;
        ++hits;
        errno = err;
        return true;
    }
    // Calls on the name `watched`: looks at it, exclusive creates, times by name and by descriptor.
    std::string watched;
    int lstats = 0, exclusiveOpens = 0, timesByName = 0, timesByDescriptor = 0;

    int openAt(int dirFd, const char* name, int flags, mode_t mode) override
    {
        if (name != nullptr && watched == name && (flags & O_EXCL) != 0)
            ++exclusiveOpens;
        return fire("open", name) ? -1 : FsOps::openAt(dirFd, name, flags, mode);
    }
    int parentOpens = 0;
    int openBeneath(int dirFd, const char* path, int flags) override
    {
        ++parentOpens;
        return FsOps::openBeneath(dirFd, path, flags);
    }
    // A create in one walk from a kept directory counts as an open of its last name.
    int createBeneath(int dirFd, const char* path, int flags, mode_t mode) override
    {
        const char* slash = strrchr(path, '/');
        const char* name = slash != nullptr ? slash + 1 : path;
        if (watched == name && (flags & O_EXCL) != 0)
            ++exclusiveOpens;
        return fire("open", name) ? -1 : FsOps::createBeneath(dirFd, path, flags, mode);
    }
    int lstatAt(int dirFd, const char* name, struct stat* st) override
    {
        if (name != nullptr && watched == name)
            ++lstats;
        return FsOps::lstatAt(dirFd, name, st);
    }
    int lutimensAt(int dirFd, const char* name, const struct timespec times[2]) override
    {
        if (name != nullptr && watched == name)
            ++timesByName;
        return FsOps::lutimensAt(dirFd, name, times);
    }
    int futimens(int fd, const struct timespec times[2]) override
    {
        ++timesByDescriptor;
        return FsOps::futimens(fd, times);
    }
    int mkdirAt(int dirFd, const char* name, mode_t mode) override
    {
        return fire("mkdir", name) ? -1 : FsOps::mkdirAt(dirFd, name, mode);
    }
    int linkAt(const char* existing, int dirFd, const char* name) override
    {
        return fire("link", name) ? -1 : FsOps::linkAt(existing, dirFd, name);
    }
    ssize_t write(int fd, const void* data, size_t length) override
    {
        return fire("write", nullptr) ? -1 : FsOps::write(fd, data, length);
    }
};

class InjectedFaults : public ObjectsFixture {
protected:
    void SetUp() override
    {
        ObjectsFixture::SetUp();
        FsOps::SetForTests(&ops_);
    }
    FaultOps ops_;
};

TEST_F(InjectedFaults, FileOpenAndWriteFailuresGiveTheirCodes)
{
    struct Case {
        const char* name;
        const char* op;
        const char* target;
        int err;
        int open;
        unsigned long code;
    };
    const Case cases[] = {
        {"full disk at open", "open", "f", ENOSPC, 0, FCL_ERR_CREATE},
        {"no permission at open", "open", "f", EACCES, 0, FCL_ERR_CREATE},
        {"running program at open", "open", "f", ETXTBSY, 0, FCL_ERR_TEXT_FILE_BUSY},
        {"no permission for a parent", "mkdir", "sub", EACCES, 0, FCL_ERR_CREATE},
        {"full disk while writing", "write", "", ENOSPC, 1, FCL_ERR_DISK_FULL},
        {"quota while writing", "write", "", EDQUOT, 1, FCL_ERR_DISK_FULL},
        {"i/o error while writing", "write", "", EIO, 1, FCL_ERR_WRITE},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ops_.op = c.op;
        ops_.target = c.target;
        ops_.err = c.err;
        ops_.times = 1;
        ops_.hits = 0;
        TestFactory factory("", RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
        const std::string dir = root_ + "/c" + std::to_string(n++);
        const std::string path = dir + "/sub/f";
        const ItemResult r = restoreFile(factory, makeHeader(0100644), path, "data");
        EXPECT_EQ(ops_.hits, 1);
        EXPECT_EQ(r.open, c.open);
        if (c.open == 1) {
            EXPECT_EQ(r.write, 0);
        }
        EXPECT_EQ(r.code, c.code);
    }
}

TEST_F(InjectedFaults, DirectoryCreationFailure)
{
    ops_.op = "mkdir";
    ops_.target = "d";
    ops_.err = ENOSPC;
    TestFactory factory("", 0);
    factory.setItem(root_ + "/d");
    RZFileHeader hdr = makeHeader(040755);
    FsRestoreDirectory dir(&hdr, &factory);
    EXPECT_EQ(dir.openObject(), 0);
    EXPECT_EQ(factory.getErrCode(), FCL_ERR_CREATE);
    EXPECT_FALSE(exists(root_ + "/d"));
}

TEST_F(InjectedFaults, LinkInTheWayIsRemovedAndTheLinkRetried)
{
    TestFactory factory("", RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
    const RZFileHeader hdr = makeHeader(0100644, 1000, 1000, 4, 2, 91, 1);
    EXPECT_EQ(restoreFile(factory, hdr, root_ + "/one", "data").close, 1);

    // EEXIST on the first link: the entry in the way is removed and the link made again.
    ops_.op = "link";
    ops_.target = "two";
    ops_.err = EEXIST;
    writeFile(root_ + "/two", "stale");
    EXPECT_EQ(restoreFile(factory, hdr, root_ + "/two", "").close, 1);
    EXPECT_EQ(ops_.hits, 1);
    EXPECT_EQ(readFile(root_ + "/two"), "data");

    // A full disk while making the second name's parent stops at the item with the disk-full code.
    ops_.op = "mkdir";
    ops_.target = "sub";
    ops_.err = ENOSPC;
    ops_.times = 1;
    const ItemResult full = restoreFile(factory, hdr, root_ + "/sub/four", "");
    EXPECT_EQ(full.open, 0);
    EXPECT_EQ(full.code, FCL_ERR_DISK_FULL);
    ops_.op = "link";

    // Any other failure fails the item and leaves nothing behind.
    ops_.times = 1;
    ops_.target = "three";
    ops_.err = EACCES;
    const ItemResult r = restoreFile(factory, hdr, root_ + "/three", "");
    EXPECT_EQ(r.open, 0);
    EXPECT_EQ(r.code, FCL_ERR_CREATE);
    EXPECT_FALSE(exists(root_ + "/three"));
}

TEST_F(InjectedFaults, EveryCallGoesThroughTheOperations)
{
    // With every open failing, not even a parent can be reached: no call bypasses the interface.
    ops_.op = "open";
    ops_.err = EACCES;
    ops_.times = -1;
    TestFactory factory("", RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
    const ItemResult r = restoreFile(factory, makeHeader(0100644), root_ + "/x/y", "data");
    EXPECT_EQ(r.open, 0);
    EXPECT_FALSE(exists(root_ + "/x"));
}

TEST_F(InjectedFaults, NewFileIsCreatedWithoutALookAtItsName)
{
    // A new name below existing levels: one exclusive create from the destination, no parent
    // opened, no look at the name, the times through the descriptor.
    const std::string dest = root_ + "/dest";
    std::filesystem::create_directories(dest + "/a/b");
    ops_.watched = "new";
    TestFactory factory(dest, RESTORE_OPT_OUT_OF_PLACE);
    const ItemResult r = restoreFile(factory, makeHeader(0100640, 1234), dest + "/a/b/new", "data");
    EXPECT_EQ(r.close, 1);
    EXPECT_EQ(ops_.exclusiveOpens, 1);
    EXPECT_EQ(ops_.parentOpens, 0);
    EXPECT_EQ(ops_.lstats, 0);
    EXPECT_EQ(ops_.timesByName, 0);
    EXPECT_EQ(ops_.timesByDescriptor, 1);
    struct stat st {};
    ASSERT_EQ(lstat((dest + "/a/b/new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1234);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(readFile(dest + "/a/b/new"), "data");
}

TEST_F(InjectedFaults, CreateThatFindsTheNameTakenRunsTheRules)
{
    struct Case {
        const char* name;
        bool onDisk;       // a newer copy is at the name
        bool reportTaken;  // the exclusive create says EEXIST whatever is there
        bool restored;
        unsigned long code;
    };
    const Case cases[] = {
        {"a newer copy found by the create is kept", true, false, false, FCL_ERR_NOT_OVERWRITTEN},
        {"a name that vanished after the create found it is restored", false, true, true, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FsRestoreUnixObject::SetNameTakenHintForTests(false);
        const std::string name = "f" + std::to_string(n++);
        const std::string path = root_ + "/" + name;
        if (c.onDisk) {
            writeFile(path, "old");
            setMtime(path, 5000);
        }
        ops_.watched = name;
        ops_.lstats = 0;
        ops_.op = c.reportTaken ? "open" : "";
        ops_.target = name;
        ops_.err = EEXIST;
        ops_.times = 1;
        TestFactory factory("", 0);
        const ItemResult r = restoreFile(factory, makeHeader(0100644, 1000, 1000, 3), path, "new");
        EXPECT_EQ(r.open, 1);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(ops_.lstats, 1);
        EXPECT_EQ(readFile(path), c.restored ? "new" : "old");
    }

    // Once a name was found taken, the next file looks at its name first (no failed create).
    ops_.op.clear();
    ops_.watched = "next";
    ops_.lstats = 0;
    ops_.exclusiveOpens = 0;
    TestFactory factory("", 0);
    EXPECT_EQ(restoreFile(factory, makeHeader(0100644), root_ + "/next", "x").close, 1);
    EXPECT_EQ(ops_.exclusiveOpens, 0);
    EXPECT_EQ(ops_.lstats, 1);
    // ... and having found it absent, the one after is created first again.
    ops_.watched = "after";
    ops_.lstats = 0;
    EXPECT_EQ(restoreFile(factory, makeHeader(0100644), root_ + "/after", "x").close, 1);
    EXPECT_EQ(ops_.exclusiveOpens, 1);
    EXPECT_EQ(ops_.lstats, 0);
}

}  // namespace
