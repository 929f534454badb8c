// Hard links through the inode table, and owner then mode of restored items.
#include "restore/controller/fclrestore.h"
#include "restore/factory/option_bits.h"
#include "restore/unix/companion.h"
#include "tests/test_objects_support.h"

using namespace fsr_objects_test;

namespace {

// Restores items under a scratch root through the file and directory objects, then uses stat to
// see which names share an inode and which owner and mode each item ended with. Links depend on a
// process-wide inode table: a completed item leaves its path there, and a later item with matching
// values is linked to it, so the order of restores matters. The owner and mode tests swap in
// system calls that fail or count through FsOps::SetForTests. Where settings change between two
// restores, they are written first and the process state is reset afterwards. Tests that need real
// ownership changes skip themselves according to the effective user.
class HardLinks : public ObjectsFixture {};

TEST_F(HardLinks, SecondNameOfTheSameInodeBecomesALink)
{
    TestFactory factory("", RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
    // Both items carry this header, with size 4, mtime 1000 and inode number 77, so the second
    // matches the record left by the first.
    const RZFileHeader hdr = makeHeader(0100644, 1000, 1000, 4, 2, 77, 3);
    const std::string first = root_ + "/a/one";
    const std::string second = root_ + "/b/two";  // parent missing: made on the second attempt

    // This item has to be complete before the second opens, because the link is made to its path.
    EXPECT_EQ(restoreFile(factory, hdr, first, "data").close, 1);
    factory.setItem(second);
    RZFileHeader copy = hdr;
    FsRestoreFile linked(&copy, &factory);
    EXPECT_EQ(linked.openObject(), 1);
    // The call must still report success, so that a caller can feed a link like any other item.
    EXPECT_EQ(linked.writeData(const_cast<char*>("XXXX"), 4), 1);  // no data for a link
    EXPECT_EQ(linked.closeObject(), 1);
    EXPECT_EQ(factory.getErrCode(), 0u);

    struct stat a {
    }, b{};
    ASSERT_EQ(stat(first.c_str(), &a), 0);
    ASSERT_EQ(stat(second.c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_nlink, 2u);
    // Had the XXXX bytes reached the shared inode, they would show here under either name.
    EXPECT_EQ(readFile(second), "data");
}

TEST_F(HardLinks, ExistingFileAtTheSecondNameIsReplaced)
{
    TestFactory factory("", RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
    const RZFileHeader hdr = makeHeader(0100644, 1000, 1000, 4, 2, 78, 3);
    EXPECT_EQ(restoreFile(factory, hdr, root_ + "/one", "data").close, 1);
    writeFile(root_ + "/two", "stale");
    // The item brings no data, so the text "data" can only come from the inode of /one. A stale
    // file left in place would read "stale", and one rewritten from this item would be empty.
    EXPECT_EQ(restoreFile(factory, hdr, root_ + "/two", "").close, 1);
    EXPECT_EQ(readFile(root_ + "/two"), "data");

    // A non-empty directory in the way fails the item.
    ASSERT_EQ(mkdir((root_ + "/three").c_str(), 0700), 0);
    // The entry keeps the directory from being removed by a plain rmdir, which works only on empty
    // directories.
    writeFile(root_ + "/three/x", "x");
    const ItemResult r = restoreFile(factory, hdr, root_ + "/three", "");
    // The failure already shows at open, before any data are offered.
    EXPECT_EQ(r.open, 0);
    EXPECT_EQ(r.code, FCL_ERR_CREATE);
}

TEST_F(HardLinks, DifferentSizeOrMtimeOrANewJobIsNotLinked)
{
    // Held by pointer so that a second factory can stand for the next job further down.
    auto factory = std::make_unique<TestFactory>("", RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
    EXPECT_EQ(restoreFile(*factory, makeHeader(0100644, 1000, 1000, 4, 2, 79, 3), root_ + "/one", "data").close, 1);
    // Inode number 79 stays the same in all these headers. Here only the size differs, 5 against
    // 4.
    EXPECT_EQ(restoreFile(*factory, makeHeader(0100644, 1000, 1000, 5, 2, 79, 3), root_ + "/size", "data5").close, 1);
    // The text has four bytes like the first item's, so only the mtime, 1001 against 1000, tells
    // the two apart.
    EXPECT_EQ(restoreFile(*factory, makeHeader(0100644, 1001, 1000, 4, 2, 79, 3), root_ + "/mtime", "dat2").close, 1);
    struct stat one {
    }, size{}, mtime{};
    stat((root_ + "/one").c_str(), &one);
    stat((root_ + "/size").c_str(), &size);
    stat((root_ + "/mtime").c_str(), &mtime);
    EXPECT_NE(one.st_ino, size.st_ino);
    EXPECT_NE(one.st_ino, mtime.st_ino);

    // The next job starts with an empty table: its item is a file of its own.
    factory = std::make_unique<TestFactory>("", RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
    // The assignment above builds the new factory before it destroys the old one, so the job is
    // entered after both steps are done.
    FsRestoreEnterJob(factory.get(), 4242);
    // This header equals that of /one, so a record surviving from the first job would turn the
    // item into a link that reads "data" instead of "mine".
    EXPECT_EQ(restoreFile(*factory, makeHeader(0100644, 1000, 1000, 4, 2, 79, 3), root_ + "/nextjob", "mine").close, 1);
    EXPECT_EQ(readFile(root_ + "/nextjob"), "mine");
    struct stat next {};
    stat((root_ + "/nextjob").c_str(), &next);
    // The file /one still exists and holds its inode number, so a different number here proves a
    // separate file.
    EXPECT_NE(next.st_ino, one.st_ino);
}

TEST_F(HardLinks, DirectoriesAreNeverLinked)
{
    TestFactory factory("", 0);
    for (const char* name : {"/d1", "/d2"}) {
        factory.setItem(root_ + name);
        // A directory normally has a link count above one without having a second name. With a
        // count of 5 and the shared inode number 80, these two would pass for hard links if their
        // type were not considered.
        RZFileHeader hdr = makeHeader(040755, 1000, 1000, 0, 5, 80, 3);
        FsRestoreDirectory dir(&hdr, &factory);
        EXPECT_EQ(dir.openObject(), 1);
    }
    struct stat a {
    }, b{};
    stat((root_ + "/d1").c_str(), &a);
    stat((root_ + "/d2").c_str(), &b);
    EXPECT_NE(a.st_ino, b.st_ino);
}

TEST(InodeTable, GrowsAndKeepsEveryRecord)
{
    // The table outlives single tests, and the sizes checked below hold only when counting starts
    // from an empty one.
    FsRestoreResetJobTables();
    // The keys are the multiples of 47 from 0 to 2162. They all leave remainder 0 for a table of
    // 47 slots, the hardest case for one that places records by remainder.
    for (uint64_t i = 0; i < 47; ++i)
        ASSERT_EQ(add_inode(i * 47, ("/p" + std::to_string(i)).c_str(), 1, 2, 3), 0);
    // Filling the table to the last slot does not enlarge it. The 48th record does, taking the
    // size from 47 to 97.
    EXPECT_EQ(FsRestoreInodeTableSize(), 47);
    ASSERT_EQ(add_inode(9999, "/p47", 1, 2, 3), 0);
    EXPECT_EQ(FsRestoreInodeTableSize(), 97);
    // Remainders change with the size: key 141 gives 0 for 47 slots but 44 for 97. Records added
    // before the growth must therefore still be found after it.
    for (uint64_t i = 0; i < 47; ++i) {
        const char* p = find_inode_file(i * 47, 1, 2, 3);
        // Stops before a std::string is built from a null pointer, which is undefined behaviour.
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string(p), "/p" + std::to_string(i));
    }
    // The key exists, but its last value was stored as 3, so the lookup has to compare the values
    // beside the key as well.
    EXPECT_EQ(find_inode_file(9999, 1, 2, 4), nullptr);
    FsRestoreResetJobTables();
    // Key 0 belonged to the first record, so a null result shows that the reset dropped it.
    EXPECT_EQ(find_inode_file(0, 1, 2, 3), nullptr);
}

class OwnerMode : public ObjectsFixture {};

TEST_F(OwnerMode, SetIdBitsSurviveWhenTheOwnerIsSet)
{
    // Without privileges a write clears the set-id bits: hold them back until the data are in.
    writeSettings("[FileSystemAgent]\npreventStickyBeforeWrite=y\n");
    TestFactory factory("", 0);
    // 0106755 is a regular file with the set-user and set-group bits on top of 0755.
    const ItemResult r = restoreFile(factory, makeHeader(0106755), root_ + "/suid", "x");
    EXPECT_EQ(r.close, 1);
    EXPECT_EQ(r.code, 0u);
    struct stat st {};
    ASSERT_EQ(stat((root_ + "/suid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 06755u);
    // Writing the data sets the mtime to the current time, so 1000 shows that the header's time
    // was applied after the write.
    EXPECT_EQ(st.st_mtime, 1000);
}

TEST_F(OwnerMode, SetIdBitsAreHeldBackWhenTheOwnerCannotBeSet)
{
    ChownFails ops;
    // Installed by address, so the object has to outlive the restores that follow.
    FsOps::SetForTests(&ops);
    TestFactory factory("", 0);
    // Owned by someone else: a file the open made has the creator's owner, which needs no change.
    auto foreign = [](uint64_t mode) {
        RZFileHeader hdr = makeHeader(mode);
        hdr.h_uid = getuid() + 1;
        return hdr;
    };
    const ItemResult failed = restoreFile(factory, foreign(0104755), root_ + "/held", "x");
    EXPECT_EQ(failed.open, 0);
    EXPECT_EQ(failed.code, FCL_ERR_CREATE);
    // The number in brackets is the errno value, here 1 for EPERM.
    EXPECT_TRUE(log_->has("Error [1] while fchown"));
    struct stat st {};
    ASSERT_EQ(stat((root_ + "/held").c_str(), &st), 0);
    // The file made by the failed open remains on disk, owned by its creator. With the set-user
    // bit it would run with that user's rights instead of those of the owner in the header, so
    // 04755 must come out as 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // Tolerated chown failures restore the item, still without the set-id bits, also when the
    // bits are applied at close.
    writeSettings("[FileSystemAgent]\nignoreChownErrors=2\npreventStickyBeforeWrite=y\n");
    // Comes after the settings are written and before the next restore, so that nothing kept from
    // the first item decides how the second treats the failed chown.
    FsRestoreUnixObject::ResetProcessStateForTests();
    // Here it is the set-group bit, 02000, that must be missing from the result.
    const ItemResult tolerated = restoreFile(factory, foreign(0102755), root_ + "/tolerated", "x");
    EXPECT_EQ(tolerated.close, 1);
    EXPECT_EQ(tolerated.code, 0u);
    ASSERT_EQ(stat((root_ + "/tolerated").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Fails the owner or mode change named `op` ("fchown", "lchown", "fchmod", "chmod") with `err`
// once; every other owner change pretends to succeed, so no case needs root.
class OwnerModeFaults : public FsOps {
public:
    std::string op;
    int err = 0;
    // Clearing `op` makes the fault fire a single time and also leaves a trace: an empty `op`
    // afterwards proves that the named call was made.
    bool fire(const char* which)
    {
        if (op != which)
            return false;
        op.clear();
        errno = err;
        return true;
    }
    // Success is reported without touching the file, so its owner on disk stays the creator's.
    int fchown(int, uid_t, gid_t) override { return fire("fchown") ? -1 : 0; }
    int lchownAt(int, const char*, uid_t, gid_t) override { return fire("lchown") ? -1 : 0; }
    // Unlike the owner changes, a mode change that is not chosen to fail is really carried out.
    int fchmod(int fd, mode_t mode) override { return fire("fchmod") ? -1 : FsOps::fchmod(fd, mode); }
    int chmodAt(int dirFd, const char* name, mode_t mode) override
    {
        return fire("chmod") ? -1 : FsOps::chmodAt(dirFd, name, mode);
    }
};

TEST_F(OwnerMode, WhatAFailedOwnerOrModeChangeMeans)
{
    struct Case {
        const char* name;
        bool directory;  // changed by path; a file through its descriptor
        const char* op;
        int err;
        // With 1, EINVAL passes but EPERM still fails the item. With 2, EPERM passes too.
        int ignoreChownErrors;  // the setting, 0 = not set
        int open;
        unsigned long code;
        const char* logged;  // null: no line to look for
        // Rows that leave this out get 0644, a mode the create can give directly, so no fchmod
        // would be made for them.
        unsigned fileMode = 0100644;
    };
    const Case cases[] = {
        {"a refused fchown fails the file", false, "fchown", EPERM, 0, 0, FCL_ERR_CREATE, "Error [1] while fchown"},
        {"EINVAL of fchown may be ignored", false, "fchown", EINVAL, 1, 1, 0, "fchown failed (EINVAL)"},
        {"ignoring EINVAL keeps other fchown errors", false, "fchown", EPERM, 1, 0, FCL_ERR_CREATE,
         "Error [1] while fchown"},
        {"every fchown error may be ignored", false, "fchown", EPERM, 2, 1, 0, "fchown failed (1)"},
        // A mode the create does not give (the group may read, the others not), so it is changed.
        {"a refused fchmod fails the file", false, "fchmod", EPERM, 0, 0, FCL_ERR_CREATE, "Error [1] while fchmod",
         0100640},
        {"a refused chown fails the directory", true, "lchown", EPERM, 0, 0, FCL_ERR_CREATE, "Error [1] while chown"},
        {"EINVAL of chown may be ignored", true, "lchown", EINVAL, 1, 1, 0, "chown failed (EINVAL)"},
        {"a missing lchown takes the following form", true, "lchown", ENOSYS, 0, 1, 0, nullptr},
        {"a refused chmod fails the directory", true, "chmod", EACCES, 0, 0, FCL_ERR_CREATE, "Error [13] while chmod"},
    };
    OwnerModeFaults ops;
    FsOps::SetForTests(&ops);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A bare section is written when nothing is set, since the file would otherwise still hold
        // the value of the row before.
        writeSettings(c.ignoreChownErrors != 0
                          ? "[FileSystemAgent]\nignoreChownErrors=" + std::to_string(c.ignoreChownErrors) + "\n"
                          : std::string("[FileSystemAgent]\n"));
        FsRestoreUnixObject::ResetProcessStateForTests();
        // Several rows look for the same text, such as "Error [1] while fchown", so a line left by
        // an earlier row could satisfy a later one.
        log_->clear();
        ops.op = c.op;
        ops.err = c.err;
        TestFactory factory("", RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
        // Each row gets a name of its own, so the item is created anew instead of meeting what an
        // earlier row left.
        const std::string path = root_ + "/item" + std::to_string(n++);
        // Another owner than the creator's: the change is made, not left out.
        RZFileHeader hdr = makeHeader(c.directory ? 040755 : c.fileMode);
        hdr.h_uid = getuid() + 1;
        int open;
        if (c.directory) {
            factory.setItem(path);
            FsRestoreDirectory dir(&hdr, &factory);
            open = dir.openObject();
        } else {
            open = restoreFile(factory, hdr, path, "x").open;
        }
        // Without this check, a row that expects success would also pass when no owner change was
        // attempted at all.
        EXPECT_TRUE(ops.op.empty()) << "the failing call was not made";
        EXPECT_EQ(open, c.open);
        EXPECT_EQ(static_cast<unsigned long>(factory.getErrCode()), c.code);
        if (c.logged != nullptr) {
            EXPECT_TRUE(log_->has(c.logged));
        }
    }
}

TEST_F(OwnerMode, OwnerChangeIsLeftOutOnlyForAFileTheOpenMadeWithThatOwner)
{
    // Counts the calls and passes them on to the real fchown, so the restore behaves as usual.
    struct CountsChown : FsOps {
        int calls = 0;
        int fchown(int fd, uid_t uid, gid_t gid) override
        {
            ++calls;
            return FsOps::fchown(fd, uid, gid);
        }
    } ops;
    FsOps::SetForTests(&ops);
    TestFactory factory("", RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
    const std::string path = root_ + "/f";
    EXPECT_EQ(restoreFile(factory, makeHeader(0100644), path, "new").close, 1);
    EXPECT_EQ(ops.calls, 0) << "a new file already has the creator's owner";
    // An existing file may have any owner and set-id bits the change must clear.
    EXPECT_EQ(restoreFile(factory, makeHeader(0100644), path, "again").close, 1);
    // The counter is not reset between the restores, so 1 means none for the new file and one for
    // the existing file.
    EXPECT_EQ(ops.calls, 1);
    EXPECT_EQ(readFile(path), "again");
}

TEST_F(OwnerMode, ModeChangeIsLeftOutOnlyWhenTheCreateGaveTheFinalMode)
{
    struct CountsChmod : FsOps {
        int calls = 0;
        int fchmod(int fd, mode_t mode) override
        {
            ++calls;
            return FsOps::fchmod(fd, mode);
        }
    } ops;
    FsOps::SetForTests(&ops);
    // With a mask such as 022, a create asking for 0666 would give 0644 and the last row would
    // need an fchmod. The mask belongs to the whole process, so the old value is kept and put back
    // at the end.
    const mode_t kept = umask(0);  // as the host runs
    const struct Case {
        const char* what;
        unsigned mode;
        bool again;  // restored over the file the case before left
        // Zero for new files whose owner may write and whose group and others have equal rights:
        // 0644, 0755 and 0666. The 0640 and 0444 rows break one of these conditions each.
        int fchmods;
    } cases[] = {
        {"readable by all", 0100644, false, 0},
        {"executable by all", 0100755, false, 0},
        {"the same over an existing file, which may have any mode", 0100644, true, 1},
        {"the group may read, the others not: made 0600 first", 0100640, false, 1},
        {"the owner may not write: made 0600 first", 0100444, false, 1},
        {"writable by all", 0100666, false, 0},
    };
    TestFactory factory("", RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The third row has n = 2 and reuses /f1, which the second row left with mode 0755, so
        // reaching 0644 takes a real change.
        const std::string path = root_ + "/f" + std::to_string(c.again ? n - 1 : n);
        ++n;
        ops.calls = 0;
        EXPECT_EQ(restoreFile(factory, makeHeader(c.mode), path, "data").close, 1);
        EXPECT_EQ(ops.calls, c.fchmods);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode & 07777);
        EXPECT_EQ(readFile(path), "data");
    }
    umask(kept);
}

TEST_F(OwnerMode, ForeignOwnerAsRoot)
{
    // The effective user is asked because it decides whether chown is permitted.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another user";
    TestFactory factory("", 0);
    RZFileHeader hdr = makeHeader(0104750);
    hdr.h_uid = 4321;
    hdr.h_gid = 4321;
    EXPECT_EQ(restoreFile(factory, hdr, root_ + "/foreign", "x").close, 1);
    struct stat st {};
    ASSERT_EQ(stat((root_ + "/foreign").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    // On Linux a change of owner clears the set-user bit of an executable file, so finding it here
    // shows that the mode was applied after the owner.
    EXPECT_EQ(st.st_mode & 07777, 04750u);
}

// The owner on a personal workstation: out of place the destination's, in place from another
// machine that of the top-level destination the item lies below, a mapped item its parent's;
// every other item keeps the owner it was backed up with.
TEST_F(OwnerMode, PersonalWorkstationOwnerRule)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to other users";
    // Four different ids, so the owner found on disk names the rule that was applied.
    constexpr uid_t kBackedUp = 1234, kParent = 4321, kTopLevel = 5555, kDestination = 777;
    const std::string top = root_ + "/top", parent = top + "/parent";
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
    ASSERT_EQ(chown(top.c_str(), kTopLevel, kTopLevel), 0);
    ASSERT_EQ(chown(parent.c_str(), kParent, kParent), 0);
    const struct Case {
        const char* what;
        // Rows set several flags together to show which one wins. The first sets all but
        // `workstation` and still keeps the backed-up owner, and an item that is both mapped and
        // below a top-level destination takes that destination's owner, not its parent's.
        bool workstation, outOfPlace, crossMachine, belowTopLevel, mapped;
        uid_t expected;
    } cases[] = {
        {"not a workstation", false, true, true, true, true, kBackedUp},
        {"same machine, unmapped", true, false, false, true, false, kBackedUp},
        {"same machine, mapped", true, false, false, true, true, kParent},
        {"other machine, below a top-level destination", true, false, true, true, true, kTopLevel},
        {"other machine, below none, unmapped", true, false, true, false, false, kBackedUp},
        {"other machine, below none, mapped", true, false, true, false, true, kParent},
        {"out of place", true, true, false, false, true, kDestination},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the factory that receives its address, so it is destroyed after it.
        FclRestore ctl;
        ctl.runningOnPersonalWorkstation = c.workstation;
        ctl.crossMachineRestore = c.crossMachine;
        ASSERT_NE(ctl.unixCompanion, nullptr);
        ctl.unixCompanion->m_destOwnerUid = kDestination;
        ctl.unixCompanion->m_destOwnerGid = kDestination;
        TestFactory factory(c.outOfPlace ? root_ : "", c.outOfPlace ? RESTORE_OPT_OUT_OF_PLACE : 0, &ctl);
        // The item lies below `top` in every row. Only the list of destinations changes, and
        // /elsewhere does not contain the item.
        factory.setOwnerPlaces({c.belowTopLevel ? top : root_ + "/elsewhere"}, c.mapped);
        RZFileHeader hdr = makeHeader(0100644);
        hdr.h_uid = kBackedUp;
        hdr.h_gid = kBackedUp;
        const std::string path = parent + "/item" + std::to_string(n++);
        ASSERT_EQ(restoreFile(factory, hdr, path, "x").close, 1);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.expected);
        EXPECT_EQ(st.st_gid, c.expected);
    }
}

TEST_F(OwnerMode, ForeignOwnerWithoutRootFailsTheItem)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root may give files away";
    TestFactory factory("", 0);
    RZFileHeader hdr = makeHeader(0104755);
    // An unprivileged process cannot give a file to user 0, so a real chown fails here without any
    // replaced calls.
    hdr.h_uid = 0;
    hdr.h_gid = 0;
    const ItemResult r = restoreFile(factory, hdr, root_ + "/rootowned", "x");
    EXPECT_EQ(r.open, 0);
    EXPECT_EQ(r.code, FCL_ERR_CREATE);
    struct stat st {};
    ASSERT_EQ(stat((root_ + "/rootowned").c_str(), &st), 0);
    // The file left behind belongs to the test's user, so neither set-id bit may be on it.
    EXPECT_EQ(st.st_mode & 06000, 0u);
}

TEST_F(OwnerMode, PreventStickyBeforeWriteAppliesTheBitsAtClose)
{
    writeSettings("[FileSystemAgent]\npreventStickyBeforeWrite=yes\nnIbrixEnabled=1\n");
    TestFactory factory("", 0);
    factory.setItem(root_ + "/late");
    RZFileHeader hdr = makeHeader(0104444, 1000, 1000, 1);
    // Driven step by step instead of through restoreFile, because the mode has to be looked at
    // between open and close.
    FsRestoreFile object(&hdr, &factory);
    ASSERT_EQ(object.openObject(), 1);
    struct stat st {};
    ASSERT_EQ(stat((root_ + "/late").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);  // writable while the data arrive, no set-id bit yet
    EXPECT_EQ(object.writeData(const_cast<char*>("x"), 1), 1);
    EXPECT_EQ(object.closeObject(), 1);
    ASSERT_EQ(stat((root_ + "/late").c_str(), &st), 0);
    // The final mode takes the owner's write permission away, so it can come only after the data,
    // together with the set-user bit.
    EXPECT_EQ(st.st_mode & 07777, 04444u);
}

}  // namespace
