// Hostile names and planted links: nothing is created outside the destination, and nothing is
// written through a symbolic link.
#include <fcntl.h>
#include <sys/sysmacros.h>

#include <functional>

#include "platform/fileutil.h"
#include "restore/factory/option_bits.h"
#include "tests/test_objects_support.h"

using namespace fsr_objects_test;

namespace {

// Restores items whose names, or whose surrounding tree, would lead a write out of the
// destination, and checks both the item's result and what lies outside. A fixture test builds a
// TestFactory, with or without the out-of-place bit, and passes items through restoreFile or
// through an object's openObject, writeData and closeObject. Results are read with lstat where a
// link must be seen as a link. The log, the job's tables and the FsOps hook outlive one factory,
// so loops over cases clear those they depend on.
class HostileNames : public DestinationFixture {
protected:
};

// Four objects are tried per name, because files, directories, links and special nodes have
// classes of their own and each must turn the name down. The refusal has to come at open, before
// any data could arrive.
TEST_F(HostileNames, RefusedNamesCreateNothing)
{
    struct Case {
        const char* name;
        // Sets only the option bit; the factory gets dest_ as its destination in both kinds of
        // case.
        bool outOfPlace;
        std::string path;
        // The entry that would appear if the name were honoured; empty when there is no such place
        // to look at.
        std::string mustNotExist;
    };
    // The prefix case guards against a plain string compare: with dest_ as /t/dest, the name
    // /t/destx/evil4 starts with the same characters but lies in a sibling, so the check has to
    // end at a component boundary. It looks for the directory itself, since that parent would be
    // made before the file in it.
    const Case cases[] = {
        {"dot-dot out of place", true, dest_ + "/../outside/evil", outside_ + "/evil"},
        {"dot-dot deeper out of place", true, dest_ + "/a/../../outside/evil2", outside_ + "/evil2"},
        {"absolute name beside the destination", true, outside_ + "/evil3", outside_ + "/evil3"},
        {"destination name as a prefix only", true, dest_ + "x/evil4", dest_ + "x"},
        {"dot-dot in place", false, dest_ + "/../outside/evil5", outside_ + "/evil5"},
        {"empty name", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Overwrite is on so that a refusal can come from the name alone and not from an entry
        // already there.
        TestFactory factory(dest_, (c.outOfPlace ? RESTORE_OPT_OUT_OF_PLACE : 0) | RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
        // Otherwise the message of the previous case would satisfy the check below.
        log_->clear();
        const ItemResult file = restoreFile(factory, makeHeader(0100644), c.path, "evil");
        EXPECT_EQ(file.open, 0);
        EXPECT_EQ(file.code, FCL_ERR_DESTINATION_PATH);
        EXPECT_TRUE(log_->has("Refusing to restore"));
        if (!c.mustNotExist.empty()) {
            EXPECT_FALSE(exists(c.mustNotExist));
        }

        // The type bits pick the class: 040000 is a directory, 0120000 a symbolic link and 010000
        // a FIFO, which stands for the special nodes.
        for (uint64_t mode : {040755ull, 0120777ull, 010644ull}) {
            factory.setItem(c.path);
            RZFileHeader hdr = makeHeader(mode);
            std::unique_ptr<FsRestoreUnixObject> object;
            if (mode == 040755)
                object = std::make_unique<FsRestoreDirectory>(&hdr, &factory);
            else if (mode == 0120777)
                object = std::make_unique<FsRestoreSymlink>(&hdr, &factory);
            else
                object = std::make_unique<FsRestoreSpecial>(&hdr, &factory);
            EXPECT_EQ(object->openObject(), 0);
            EXPECT_EQ(factory.getErrCode(), FCL_ERR_DESTINATION_PATH);
            if (!c.mustNotExist.empty()) {
                EXPECT_FALSE(exists(c.mustNotExist));
            }
        }
    }
}

// The victim differs from the item in content and mode, so following the link for the data or for
// the later mode change would each leave its own trace.
TEST_F(HostileNames, LinkPlantedAtTheItemIsReplacedNotFollowed)
{
    const std::string victim = outside_ + "/victim";
    writeFile(victim, "precious");
    chmod(victim.c_str(), 0600);
    ASSERT_EQ(symlink(victim.c_str(), (dest_ + "/item").c_str()), 0);

    TestFactory factory(dest_, RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
    // A mode change made through the link would turn the victim's 0600 into 04777.
    const ItemResult r = restoreFile(factory, makeHeader(0104777), dest_ + "/item", "restored");
    EXPECT_EQ(r.close, 1);
    EXPECT_EQ(readFile(victim), "precious");
    struct stat st {};
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // lstat looks at the entry itself; stat would follow a link left in place and report the
    // victim as a regular file.
    ASSERT_EQ(lstat((dest_ + "/item").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile(dest_ + "/item"), "restored");
}

// A file's data go into a new regular file, never into a FIFO or device standing at its name.
TEST_F(HostileNames, SpecialFileAtTheItemsNameMakesWayForTheFile)
{
    struct Case {
        const char* name;
        mode_t type;
        bool needsRoot;
    };
    for (const Case& c : {Case{"fifo", S_IFIFO, false}, Case{"null-device", S_IFCHR, true}}) {
        SCOPED_TRACE(c.name);
        // Making a character device needs privilege. The case is passed over with continue, so the
        // FIFO case still counts for other users.
        if (c.needsRoot && geteuid() != 0)
            continue;
        const std::string path = dest_ + "/" + c.name;
        // The device number matters only for the character device; 1,3 is the null device on
        // Linux, which would swallow the data without an error.
        ASSERT_EQ(mknod(path.c_str(), c.type | 0644, c.type == S_IFCHR ? makedev(1, 3) : 0), 0);
        // A reader on the FIFO: should the restore open it, it does not hang, and the type shows it.
        const int reader = c.type == S_IFIFO ? open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        TestFactory factory(dest_, RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
        const ItemResult r = restoreFile(factory, makeHeader(0100644), path, "restored");
        // Closed before the checks, where a failed ASSERT would leave the function early.
        if (reader >= 0)
            close(reader);
        EXPECT_EQ(r.close, 1);
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        // The type is the proof: data written into the old node would leave a FIFO or a character
        // device here.
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(readFile(path), "restored");
    }
}

// The directory deeper exists on neither side of the link. A walk that followed sub would have to
// make it, so its absence outside shows that the walk stopped at the link and not merely at the
// file.
TEST_F(HostileNames, LinkPlantedAtAParentOutOfPlaceFailsTheItem)
{
    ASSERT_EQ(symlink(outside_.c_str(), (dest_ + "/sub").c_str()), 0);
    TestFactory factory(dest_, RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
    const ItemResult r = restoreFile(factory, makeHeader(0100644), dest_ + "/sub/deeper/file", "evil");
    EXPECT_EQ(r.open, 0);
    EXPECT_EQ(r.code, FCL_ERR_CREATE);
    EXPECT_TRUE(log_->has("Refusing to pass through symbolic link"));
    EXPECT_FALSE(exists(outside_ + "/deeper"));

    // A directory item below the link is refused the same way.
    factory.setItem(dest_ + "/sub/newdir");
    RZFileHeader hdr = makeHeader(040755);
    FsRestoreDirectory dir(&hdr, &factory);
    EXPECT_EQ(dir.openObject(), 0);
    EXPECT_FALSE(exists(outside_ + "/newdir"));
}

// With no destination to stay below, what counts is where a link came from: hop is made by this
// job and must stop the walk, while hostlink is not and may be followed. Both lead to outside_, so
// the target cannot be what decides.
TEST_F(HostileNames, LinkRestoredByTheJobIsNeverTraversedInPlace)
{
    TestFactory factory("", RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
    // The stream first restores a link to the outside, then an item below it.
    factory.setItem(dest_ + "/hop");
    RZFileHeader linkHdr = makeHeader(0120777);
    FsRestoreSymlink link(&linkHdr, &factory);
    ASSERT_EQ(link.openObject(), 1);
    // A link item's data are its target text. The length is passed separately and leaves out the
    // terminating null.
    ASSERT_EQ(link.writeData(const_cast<char*>(outside_.c_str()), static_cast<int>(outside_.size())), 1);
    ASSERT_EQ(link.closeObject(), 1);

    // Uses the same factory, so the link and the item below it belong to one job.
    const ItemResult r = restoreFile(factory, makeHeader(0100644), dest_ + "/hop/file", "evil");
    EXPECT_EQ(r.open, 0);
    EXPECT_FALSE(exists(outside_ + "/file"));

    // A link of the host itself is used as it is.
    ASSERT_EQ(symlink(outside_.c_str(), (root_ + "/hostlink").c_str()), 0);
    EXPECT_EQ(restoreFile(factory, makeHeader(0100644), root_ + "/hostlink/ok", "fine").close, 1);
    EXPECT_EQ(readFile(outside_ + "/ok"), "fine");
}

// A link of the host is followed in place, but not once the stream has claimed its name as a
// directory. So the in-place case without overwrite must refuse x, although the job never restored
// that link.
TEST_F(HostileNames, LinkPlantedWhereTheStreamRestoresADirectory)
{
    // The stream holds the directory sb/d and then sb/d/x; before the job sb/d was made a link to
    // the outside. The link is replaced under unconditional overwrite, else the directory fails and
    // x with it; x never lands outside.
    struct Case {
        const char* name;
        bool outOfPlace;
        bool overwrite;
        // Whether the directory item takes the link's place; x is expected to share its fate.
        bool restored;
    };
    const Case cases[] = {
        {"in place", false, false, false},
        {"in place, unconditional overwrite", false, true, true},
        {"out of place", true, false, false},
        {"out of place, unconditional overwrite", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case counts as a job of its own, so directories and links noted for an earlier one
        // must not influence it.
        FsRestoreUnixObject::ResetProcessStateForTests();
        log_->clear();
        // Gives the four cases the trees inplace, inplace-ow, oop and oop-ow, as dest_ is not
        // emptied between them.
        const std::string sb = dest_ + "/" + (c.outOfPlace ? "oop" : "inplace") + (c.overwrite ? "-ow" : "");
        ASSERT_EQ(mkdir(sb.c_str(), 0755), 0);
        ASSERT_EQ(symlink(outside_.c_str(), (sb + "/d").c_str()), 0);
        // The destination is dest_ and not sb, so out of place sb is itself a parent that the walk
        // passes on the way to d.
        TestFactory factory(c.outOfPlace ? dest_ : "", (c.outOfPlace ? RESTORE_OPT_OUT_OF_PLACE : 0) |
                                                           (c.overwrite ? RESTORE_OPT_UNCONDITIONAL_OVERWRITE : 0));

        factory.setItem(sb + "/d");
        RZFileHeader hdr = makeHeader(040755);
        FsRestoreDirectory dir(&hdr, &factory);
        EXPECT_EQ(dir.openObject(), c.restored ? 1 : 0);
        if (c.restored)
            EXPECT_EQ(dir.closeObject(), 1);
        else
            EXPECT_EQ(factory.getErrCode(), FCL_ERR_CREATE);

        // x is sent even after the directory failed, as the items below a directory still follow
        // it in the stream.
        const ItemResult x = restoreFile(factory, makeHeader(0100644), sb + "/d/x", "inside");
        EXPECT_FALSE(exists(outside_ + "/x"));
        struct stat st {};
        ASSERT_EQ(lstat((sb + "/d").c_str(), &st), 0);
        if (c.restored) {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(x.close, 1);
            EXPECT_EQ(readFile(sb + "/d/x"), "inside");
        } else {
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            EXPECT_EQ(x.open, 0);
            EXPECT_EQ(x.code, FCL_ERR_CREATE);
            EXPECT_TRUE(log_->has("Refusing to pass through symbolic link"));
        }
    }
}

// The link stays because the stream brings no item called lib, only names below it. Overwrite is
// off, and lib/sub is to be made through the link, in usr/lib.
TEST_F(HostileNames, HostLinkAboveTheStreamsDirectoriesIsFollowedInPlace)
{
    // A merged /usr: lib -> usr/lib on the host, and the stream restores lib/sub and lib/sub/x but
    // no directory lib.
    ASSERT_EQ(mkdir((root_ + "/usr").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/usr/lib").c_str(), 0755), 0);
    // A relative target is resolved from the link's own directory, so it reaches root_/usr/lib.
    ASSERT_EQ(symlink("usr/lib", (root_ + "/lib").c_str()), 0);
    TestFactory factory("", 0);
    factory.setItem(root_ + "/lib/sub");
    RZFileHeader hdr = makeHeader(040755);
    FsRestoreDirectory dir(&hdr, &factory);
    ASSERT_EQ(dir.openObject(), 1);
    EXPECT_EQ(dir.closeObject(), 1);
    EXPECT_EQ(restoreFile(factory, makeHeader(0100644), root_ + "/lib/sub/x", "merged").close, 1);
    // Reads by the real path, so the file must have gone through the link; the check on lib below
    // then rules out that a directory took the link's place.
    EXPECT_EQ(readFile(root_ + "/usr/lib/sub/x"), "merged");
    struct stat st {};
    ASSERT_EQ(lstat((root_ + "/lib").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// The stream brings no item for the two parents, so they are made on the way to the file. Its mode
// 07777 would hand them set-id, sticky and world-writable bits; they must get 0700 instead, which
// lets in only the owner.
TEST_F(HostileNames, CreatedParentsGetNoBitsFromTheFile)
{
    TestFactory factory(dest_, RESTORE_OPT_OUT_OF_PLACE);
    EXPECT_EQ(restoreFile(factory, makeHeader(0107777), dest_ + "/new/level/file", "x").close, 1);
    for (const std::string& dir : {dest_ + "/new", dest_ + "/new/level"}) {
        struct stat st {};
        ASSERT_EQ(stat(dir.c_str(), &st), 0);
        // The mask 07777 keeps the set-id and sticky bits in the comparison, which 0777 would
        // drop.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
    }
}

// The destination is valid as an item too: a name equal to it counts as lying under it.
// Directories come before what they hold, and each is closed before the next one opens.
TEST_F(HostileNames, DestinationDirectoryItselfAndNestedTreeRestore)
{
    TestFactory factory(dest_, RESTORE_OPT_OUT_OF_PLACE);
    for (const std::string& d : {dest_, dest_ + "/a", dest_ + "/a/b"}) {
        factory.setItem(d);
        RZFileHeader hdr = makeHeader(040755);
        FsRestoreDirectory dir(&hdr, &factory);
        EXPECT_EQ(dir.openObject(), 1) << d;
        EXPECT_EQ(dir.closeObject(), 1);
    }
    EXPECT_EQ(restoreFile(factory, makeHeader(0100640), dest_ + "/a/b/f", "leaf").close, 1);
    EXPECT_EQ(readFile(dest_ + "/a/b/f"), "leaf");
    factory.setItem(dest_ + "/a/l");
    RZFileHeader linkHdr = makeHeader(0120777);
    FsRestoreSymlink link(&linkHdr, &factory);
    ASSERT_EQ(link.openObject(), 1);
    // The target is to be stored as given and not resolved against the destination: b/f has 3
    // characters, which is the length readlink must return.
    ASSERT_EQ(link.writeData(const_cast<char*>("b/f"), 3), 1);
    ASSERT_EQ(link.closeObject(), 1);
    char target[64] = {};
    // readlink adds no terminating null; the zeroed array and the byte held back by sizeof target
    // - 1 provide it.
    ASSERT_EQ(readlink((dest_ + "/a/l").c_str(), target, sizeof target - 1), 3);
    EXPECT_STREQ(target, "b/f");
}

}  // namespace

namespace {

// A component has 200 characters, within the usual limit for one name, while the path exceeds
// 4096: 24 levels of 201 with their slash make 4824, plus 5 for /file and the length of dest_. No
// single call can take such a path, so the file has to be reached in steps.
TEST_F(HostileNames, PathsLongerThanTheSystemLimitRestore)
{
    TestFactory factory(dest_, RESTORE_OPT_OUT_OF_PLACE);
    std::string path = dest_;
    for (int i = 0; i < 24; ++i)
        path += "/" + std::string(200, static_cast<char>('a' + i));
    path += "/file";
    ASSERT_GT(path.size(), 4096u);
    const ItemResult r = restoreFile(factory, makeHeader(0100644, 1000, 1000, 4), path, "deep");
    EXPECT_EQ(r.close, 1);
    EXPECT_EQ(r.code, 0u);
    // Read it back one level at a time: the whole path is too long for a single call.
    int fd = open(dest_.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < 24 && fd >= 0; ++i) {
        // The next level is opened relative to the current one, which is closed only afterwards. A
        // failed openat makes fd negative and ends the loop, and the assertion after it reports
        // that.
        const int next = openat(fd, std::string(200, static_cast<char>('a' + i)).c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    ASSERT_GE(fd, 0);
    const int file = openat(fd, "file", O_RDONLY);
    close(fd);
    ASSERT_GE(file, 0);
    // Eight zeroed bytes for four of data leave a terminator for the string compare, and surplus
    // data would show as a longer read.
    char buf[8] = {};
    EXPECT_EQ(read(file, buf, sizeof buf), 4);
    close(file);
    EXPECT_STREQ(buf, "deep");
}

}  // namespace

namespace {

// The root is its own parent and has no last component, an edge case for code that splits a name
// into the two. The header repeats the mode and owner the root has now, so applying them changes
// neither.
TEST_F(HostileNames, RootDirectoryItemInPlace)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "owner of / can only be set by root";
    struct stat before {};
    ASSERT_EQ(stat("/", &before), 0);
    TestFactory factory("", 0);
    factory.setItem("/");
    RZFileHeader hdr = makeHeader(before.st_mode);
    hdr.h_uid = before.st_uid;
    hdr.h_gid = before.st_gid;
    FsRestoreDirectory dir(&hdr, &factory);
    EXPECT_EQ(dir.openObject(), 1);
    EXPECT_EQ(factory.getErrCode(), 0u);
    struct stat after {};
    ASSERT_EQ(stat("/", &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
}

}  // namespace

namespace {

// The walk to an item's parent keeps the destination open from one item to the next: whatever
// changes between two items of one job, the second item must land where a walk from scratch
// would put it, or be refused as such a walk would refuse it.
TEST_F(HostileNames, TreeChangedBetweenTwoItemsOfOneJob)
{
    struct Case {
        const char* name;
        bool outOfPlace;
        std::string first;
        // Runs after the first item and before the second. It gets the factory because one of the
        // changes is itself made by an item of the same job.
        std::function<void(TestFactory&)> between;
        std::string second;
        bool restored;  // else refused
        std::vector<std::string> mustNotExist;
    };
    // sub is renamed to this place, which keeps the directory alive. A walk that reused a
    // descriptor from the first item would put b in moved/b without an error, while one that
    // followed the new link would put it in outside_/b. Both places are checked.
    const std::string moved = outside_ + "/moved";
    const std::string inPlace = root_ + "/inplace";
    // An ASSERT that fails inside one of these lambdas leaves the lambda only; the test then goes
    // on to the second item.
    const Case cases[] = {
        {"parent swapped for a link to the outside",
         true,
         dest_ + "/sub/a",
         [&](TestFactory&) {
             ASSERT_EQ(rename((dest_ + "/sub").c_str(), moved.c_str()), 0);
             ASSERT_EQ(symlink(outside_.c_str(), (dest_ + "/sub").c_str()), 0);
         },
         dest_ + "/sub/b",
         false,
         {outside_ + "/b", moved + "/b"}},
        {"parent removed by the job's own delete",
         true,
         dest_ + "/gone/a",
         [&](TestFactory&) {
             // gone has to be made afresh for b: a descriptor kept from the first item would still
             // be open but refer to a removed directory, in which nothing can be created.
             ASSERT_FALSE(FXFile::RemoveFolder(dest_ + "/gone", nullptr, CYvWalkCallback(), 0).IsError());
         },
         dest_ + "/gone/b",
         true,
         {}},
        {"destination removed and made again by someone else",
         true,
         dest_ + "/a",
         [&](TestFactory&) {
             // The path is the same afterwards but the directory is another, so a descriptor kept
             // for dest_ no longer leads to where b must be found.
             std::filesystem::remove_all(dest_);
             ASSERT_EQ(mkdir(dest_.c_str(), 0755), 0);
         },
         dest_ + "/b",
         true,
         {}},
        {"host link in place replaced by one the job restored",
         false,
         inPlace + "/hop/x",
         [&](TestFactory& factory) {
             // The link item replaces the host's link at the same name.
             factory.setItem(inPlace + "/hop");
             // The new link has the same target as the host's. x was let through and y must not
             // be, so the verdict on hop has to be taken again once the job has put its own link
             // there.
             RZFileHeader hdr = makeHeader(0120777);
             FsRestoreSymlink link(&hdr, &factory);
             ASSERT_EQ(link.openObject(), 1);
             ASSERT_EQ(link.writeData(const_cast<char*>(outside_.c_str()), static_cast<int>(outside_.size())), 1);
             ASSERT_EQ(link.closeObject(), 1);
         },
         inPlace + "/hop/y",
         false,
         {outside_ + "/y"}},
    };
    // The same with a kernel that has no openat2: every parent is reached by the component walk.
    struct NoOpenat2 : FsOps {
        // ENOSYS is what a system call missing from the kernel reports.
        int openBeneath(int, const char*, int) override
        {
            errno = ENOSYS;
            return -1;
        }
        // Fails like the open above, so creating cannot go round the component walk either.
        int createBeneath(int, const char*, int, mode_t) override
        {
            errno = ENOSYS;
            return -1;
        }
    } noOpenat2;
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (pass == 1 ? " (no openat2)" : ""));
            // The null pointer selects the real operations for the first pass.
            FsOps::SetForTests(pass == 1 ? &noOpenat2 : nullptr);
            // The cases leave links, moved directories and files behind, so the three trees are
            // built again for each one.
            std::filesystem::remove_all(dest_);
            std::filesystem::remove_all(outside_);
            std::filesystem::remove_all(inPlace);
            ASSERT_EQ(mkdir(dest_.c_str(), 0755), 0);
            ASSERT_EQ(mkdir(outside_.c_str(), 0755), 0);
            ASSERT_EQ(mkdir(inPlace.c_str(), 0755), 0);
            // Made directly and not by an item, so it counts as the host's link. Only the in-place
            // case walks through it.
            ASSERT_EQ(symlink(outside_.c_str(), (inPlace + "/hop").c_str()), 0);
            // The in-place case makes hop a link of the job. If that were remembered in the second
            // pass, the host's new link of the same name could be refused at the first item.
            FsRestoreResetJobTables();

            TestFactory factory(c.outOfPlace ? dest_ : std::string(),
                                (c.outOfPlace ? RESTORE_OPT_OUT_OF_PLACE : 0) | RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
            log_->clear();
            // The first item has to succeed, for only then is there a completed walk whose open
            // directories could be reused.
            EXPECT_EQ(restoreFile(factory, makeHeader(0100644), c.first, "first").close, 1);
            c.between(factory);
            const ItemResult r = restoreFile(factory, makeHeader(0100644), c.second, "second");
            if (c.restored) {
                EXPECT_EQ(r.close, 1);
                EXPECT_EQ(readFile(c.second), "second");
            } else {
                EXPECT_EQ(r.open, 0);
                EXPECT_TRUE(log_->has("Refusing to pass through symbolic link"));
            }
            for (const std::string& p : c.mustNotExist)
                EXPECT_FALSE(exists(p)) << p;
        }
    }
    // noOpenat2 lives in this function, so the hook must not outlast it.
    FsOps::SetForTests(nullptr);
}

// A failed item's leftovers are removed through the same walk as its open: a parent swapped
// for a link since the open must not make the removal hit a file of that name elsewhere.
TEST_F(HostileNames, RemovalAfterAFailureDoesNotFollowAParentSwappedForALink)
{
    struct Case {
        const char* name;
        bool swap;
    };
    // The unchanged case shows that the removal really removes; without it, a function that did
    // nothing would pass the swapped case.
    for (const Case c : {Case{"parent unchanged", false}, Case{"parent swapped for a link", true}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dest_);
        std::filesystem::remove_all(outside_);
        ASSERT_EQ(mkdir(dest_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(outside_.c_str(), 0755), 0);
        // Has the same last component as the item, so that after the swap dest_/sub/victim names
        // this file. The temporary stream closes at the end of the statement, which flushes the
        // text.
        std::ofstream(outside_ + "/victim") << "keep";
        FsRestoreResetJobTables();
        TestFactory factory(dest_, RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
        const std::string item = dest_ + "/sub/victim";
        factory.setItem(item);
        RZFileHeader hdr = makeHeader(0100644);
        FsRestoreFile object(&hdr, &factory);
        ASSERT_EQ(object.openObject(), 1);
        ASSERT_EQ(object.writeData(const_cast<char*>("half"), 4), 1);
        // The result is not looked at, as only the removal that follows is under test.
        object.closeObject();
        if (c.swap) {
            ASSERT_EQ(rename((dest_ + "/sub").c_str(), (dest_ + "/moved").c_str()), 0);
            ASSERT_EQ(symlink(outside_.c_str(), (dest_ + "/sub").c_str()), 0);
        }
        const int rc = FsRemoveFailedItem(&object, item);
        EXPECT_EQ(readFile(outside_ + "/victim"), "keep");
        // Swapped: the item's own directory (now "moved") is the only place it may touch.
        if (!c.swap) {
            EXPECT_EQ(rc, 0);
            EXPECT_FALSE(exists(item));
        }
    }
}

// The check that keeps names under the destination compares components without building lists
// of them: it must agree with FXPath::IsAncestorOf on every shape of name.
TEST(DestinationCheck, ComponentCompareAgreesWithThePathLibrary)
{
    // No expected answers are listed: the library's answer is the measure, so the table only needs
    // shapes a component compare could get wrong, such as /dest against /destx/a, repeated
    // slashes, dot components and relative names. The explicit lengths keep the bytes after an
    // embedded null in the string; through c_str() the compare sees only what precedes it, /dest
    // in the first of these.
    const std::pair<std::string, std::string> cases[] = {
        {"/dest", "/dest"},
        {"/dest", "/dest/"},
        {"/dest/", "/dest/a"},
        {"/dest", "/dest/a/b"},
        {"/dest", "/destx/a"},
        {"/dest", "/des"},
        {"/dest", "/"},
        {"/", "/anything"},
        {"", "/a"},
        {"/dest", ""},
        {"//dest//", "/dest///a"},
        {"/dest", "dest/a"},
        {"dest", "dest/a"},
        {"dest", "/dest/a"},
        {"/dest/./a", "/dest/a/b"},
        {"/dest", "/dest/./a"},
        {"/dest/a", "/dest/a/../b"},
        {"/a/b/c", "/a/b"},
        {std::string("/dest\0x", 7), "/dest/a"},
        {"/dest", std::string("/dest\0/../etc", 13)},
        {"/dest", std::string("/de\0st/a", 9)},
    };
    for (const auto& [ancestor, path] : cases) {
        // The brackets make empty names visible in a failure message.
        SCOPED_TRACE("[" + ancestor + "] [" + path + "]");
        EXPECT_EQ(FsPathAtOrBelow(ancestor.c_str(), path.c_str()), FXPath::IsAncestorOf(ancestor, path, true));
    }
}

}  // namespace
