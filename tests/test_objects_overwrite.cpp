// Overwrite and skip rules on a real destination tree, and the conflict-copy names of
// synchronising restores.
#include <ctime>

#include "restore/factory/option_bits.h"
#include "tests/test_objects_support.h"

using namespace fsr_objects_test;

namespace {

// Puts the destination into a chosen state, restores an item over it and compares the item error
// code and the disk contents with what the rules call for. A skipped item still opens
// successfully, so the skip shows only in the code and in the untouched disk. The table runs
// twice, once for each order of creating the file and looking at its name, which is chosen through
// process-wide state set before each restore. The remaining tests cover a reused directory and the
// conflict-copy name that an object switches to when a directory occupies its path.
enum class Disk { Missing, Older, Newer, NewerMtimeOlderCtime };

struct OverwriteCase {
    const char* name;
    uint64_t options;
    bool onlyIfExists;
    bool doNotOverwrite;
    Disk disk;
    const char* fileName;
    // When false, a destination that was missing must stay missing, and an existing one must still
    // read "old".
    bool restored;       // the item's data are on disk afterwards
    unsigned long code;  // item error code
};

class OverwriteRules : public ObjectsFixture {};

TEST_F(OverwriteRules, TableOfCases)
{
    const time_t now = time(nullptr);
    const OverwriteCase cases[] = {
        {"missing destination is restored", 0, false, false, Disk::Missing, "f", true, 0},
        {"newer disk copy is kept", 0, false, false, Disk::Newer, "f", false, FCL_ERR_NOT_OVERWRITTEN},
        {"older disk copy is replaced", 0, false, false, Disk::Older, "f", true, 0},
        {"later item ctime replaces a disk copy with a newer mtime", 0, false, false, Disk::NewerMtimeOlderCtime, "f",
         true, 0},
        {"unconditional overwrite replaces a newer disk copy", RESTORE_OPT_UNCONDITIONAL_OVERWRITE, false, false,
         Disk::Newer, "f", true, 0},
        {"do-not-overwrite keeps an existing file", RESTORE_OPT_UNCONDITIONAL_OVERWRITE, false, true, Disk::Older, "f",
         false, FCL_ERR_DO_NOT_OVERWRITE},
        {"do-not-overwrite restores a missing file", 0, false, true, Disk::Missing, "f", true, 0},
        {"only-if-exists skips a missing file", 0, true, false, Disk::Missing, "f", false, FCL_ERR_NOT_PRESENT},
        {"only-if-exists replaces an existing file", RESTORE_OPT_UNCONDITIONAL_OVERWRITE, true, false, Disk::Newer, "f",
         true, 0},
        {"only-if-exists restores a missing file of an index-cache restore", RESTORE_OPT_INDEX_CACHE, true, false,
         Disk::Missing, "f", true, 0},
        {"marker path is skipped quietly", RESTORE_OPT_UNCONDITIONAL_OVERWRITE, false, false, Disk::Missing,
         "x{20d03aa2-7726-42d8-8381-fdda7a8a1c47}", false, NoResultErrCode},
    };
    // A file may be created exclusively before anything looks at its name (the rules then run
    // only when the name is taken), or its name looked at first: both orders give every result.
    int n = 0;
    // The eleven rows run once per order, and n keeps counting across both passes, so the
    // directories go from case0 to case21 and no run sees another's files.
    for (const bool lookFirst : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (lookFirst ? " (name looked at first)" : " (created first)"));
            // Set again for every row, so that what the restore before it met does not choose the
            // order.
            FsRestoreUnixObject::SetNameTakenHintForTests(lookFirst);
            const std::string path = root_ + "/case" + std::to_string(n++) + "/" + c.fileName;
            // n has already moved on, so n - 1 names the directory used in `path`. It is made up
            // front so that a missing destination means a missing file, not a missing parent.
            std::filesystem::create_directories(root_ + "/case" + std::to_string(n - 1));
            uint64_t itemMtime = 1000, itemCtime = 1000;
            if (c.disk != Disk::Missing) {
                writeFile(path, "old");
                if (c.disk == Disk::Older) {
                    // Setting the mtime moves the file's change time to the present, and that time
                    // cannot be set directly. The ctime relation is therefore arranged through the
                    // item's header.
                    setMtime(path, 500);
                    itemMtime = 1000;
                    itemCtime = static_cast<uint64_t>(now) + 1000;  // later than the disk's change time
                } else if (c.disk == Disk::Newer) {
                    // The item stays at 1000 for both times, behind the disk's mtime of 5000 and
                    // its present change time.
                    setMtime(path, 5000);
                } else {
                    setMtime(path, 5000);
                    // The mtime still favours the disk, 5000 against 1000, so the later ctime
                    // alone has to bring about the overwrite.
                    itemCtime = static_cast<uint64_t>(now) + 1000;
                }
            }
            TestFactory factory("", c.options);
            factory.setJobOptions(false, c.onlyIfExists, c.doNotOverwrite);
            const ItemResult r = restoreFile(factory, makeHeader(0100644, itemMtime, itemCtime, 3), path, "new");
            // Holds for the skipped rows too: skipping is not a failure to open.
            EXPECT_EQ(r.open, 1);
            EXPECT_EQ(r.code, c.code);
            if (c.restored) {
                EXPECT_EQ(readFile(path), "new");
                struct stat st {};
                ASSERT_EQ(lstat(path.c_str(), &st), 0);
                // The header's mtime shows that the whole item was restored, not just its bytes.
                EXPECT_EQ(st.st_mtime, static_cast<time_t>(itemMtime));
            } else if (c.disk == Disk::Missing) {
                EXPECT_FALSE(exists(path));
            } else {
                EXPECT_EQ(readFile(path), "old");
            }
        }
}

TEST_F(OverwriteRules, ExistingDirectoryIsReusedUnderDoNotOverwrite)
{
    const std::string dir = root_ + "/d";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    writeFile(dir + "/inside", "kept");
    TestFactory factory("", 0);
    // The third argument is do-not-overwrite, the flag that makes an existing file report
    // FCL_ERR_DO_NOT_OVERWRITE.
    factory.setJobOptions(false, false, true);
    factory.setItem(dir);
    RZFileHeader hdr = makeHeader(040750);
    FsRestoreDirectory object(&hdr, &factory);
    EXPECT_EQ(object.openObject(), 1);
    EXPECT_EQ(object.closeObject(), 1);
    EXPECT_EQ(factory.getErrCode(), 0u);
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // The directory goes from 0700 to the header's 0750, so reuse still applies the item's mode
    // while the contents stay.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(readFile(dir + "/inside"), "kept");
}

TEST_F(OverwriteRules, ConflictCopyNames)
{
    TestFactory factory("", 0);
    RZFileHeader hdr = makeHeader(0100644);

    // The last dot of the whole path decides where the marker goes.
    factory.setItem("/data/rel.2/readme");
    FsRestoreFile dotted(&hdr, &factory);
    ASSERT_EQ(dotted.CanCreateWqConflictFile(), 1);
    // The last dot belongs to the directory rel.2, so the marker lands in front of ".2" and the
    // file name itself is unchanged.
    EXPECT_EQ(dotted.getTranslatedPathname(), "/data/rel.[].wqconflict.2/readme");

    // There is no dot, so the 14-character marker would go at the end and give a name of 214
    // characters. That is below the usual limit of 255 on Linux, so the refusal comes earlier than
    // the file system's own.
    factory.setItem("/" + std::string(200, 'a'));
    FsRestoreFile tooLong(&hdr, &factory);
    EXPECT_EQ(tooLong.CanCreateWqConflictFile(), 0);
    // A refused conflict name leaves the object's path as it was.
    EXPECT_EQ(tooLong.getTranslatedPathname(), "/" + std::string(200, 'a'));
}

TEST_F(OverwriteRules, FileOverDirectoryGoesToConflictCopyUnlessThatIsADirectoryToo)
{
    const std::string path = root_ + "/item";
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    TestFactory factory("", 0);
    RZFileHeader hdr = makeHeader(0100644);
    factory.setItem(path);
    FsRestoreFile object(&hdr, &factory);
    EXPECT_EQ(object.ShouldRestoreSyncItem(false), 1);
    // The marker is expected at the very end, which holds only while `root_` contains no dot.
    EXPECT_EQ(object.getTranslatedPathname(), path + ".[].wqconflict");

    ASSERT_EQ(mkdir((path + ".[].wqconflict").c_str(), 0700), 0);
    // A second object is needed because the first already carries the conflict name.
    FsRestoreFile again(&hdr, &factory);
    // With both names taken by directories the item is skipped, and no third name is tried.
    EXPECT_EQ(again.ShouldRestoreSyncItem(false), 0);

    // A directory item over a file keeps the file.
    writeFile(root_ + "/plain", "x");
    factory.setItem(root_ + "/plain");
    RZFileHeader dirHdr = makeHeader(040755);
    FsRestoreDirectory dir(&dirHdr, &factory);
    // Unlike a file over a directory, this case gets no conflict copy: the result is 0 although
    // the conflict name is free.
    EXPECT_EQ(dir.ShouldRestoreSyncItem(true), 0);
}

}  // namespace
