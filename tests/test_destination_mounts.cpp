// Lustre and NFS destinations, recognised from a mount table in the format of /proc/self/mounts.
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "restore/unix/companion.h"
#include "test_objects_support.h"

namespace fsr_objects_test {
namespace {

// A job whose destination directory a test chooses.
class DestJob : public PlainJob {
public:
    std::string dest;
    std::string getDestPath() override { return dest; }
};

// A factory that reads the test's mount table; `mapped` makes it a mapped restore.
class MountFactory : public TestFactory {
public:
    // A single entry in the mapping table is enough to make the restore a mapped one; none of the
    // paths looked up lie below it. `topLevel` holds the destinations of an in-place job and stays
    // empty for the others.
    MountFactory(const std::string& table, uint64_t options, std::vector<std::string> topLevel = {},
                 bool mapped = false)
        : TestFactory("", options)
    {
        setMountTableFileForTests(table);
        setOwnerPlaces(std::move(topLevel), false);
        if (mapped)
            mappingTable_["/src"] = "/dst";
    }
};

class DestinationMounts : public ObjectsFixture {
protected:
    // Each table goes to the same file, so a new one replaces the last, even for a factory that
    // still points at it. Use one table at a time.
    std::string writeTable(const std::string& text)
    {
        const std::string path = root_ + "/mounts";
        std::ofstream(path) << text;
        return path;
    }

    // The rows are meant to clash: /mnt/nfs is a text prefix of /mnt/nfs4, an ext4 mount sits
    // inside an NFS one, and "nfsd" begins with "nfs". In the file, the last row holds the four
    // characters \040, not a space.
    const std::string table_ =
        "/dev/sda1 / ext4 rw 0 0\n"
        "nfsd /proc/fs/nfsd nfsd rw 0 0\n"
        "srv:/export /mnt/nfs nfs rw,vers=3 0 0\n"
        "srv:/export4 /mnt/nfs4 nfs4 rw 0 0\n"
        "/dev/sdb1 /mnt/nfs/local ext4 rw 0 0\n"
        "mds@tcp:/fs /lustre lustre rw 0 0\n"
        "srv:/space /mnt/with\\040space nfs rw 0 0\n";
};

// A mapped restore has no job-wide answer, so one factory can serve all the rows. /mnt/nfs/local/f
// lies below two mounts and takes ext4 from the longer; /mnt/nfsx/f shares only letters with
// /mnt/nfs and falls back to "/".
TEST_F(DestinationMounts, EachPathOfAMappedRestoreIsLookedUp)
{
    struct Case {
        const char* path;
        bool lustre;
        bool nfs;
    };
    const Case cases[] = {
        {"/mnt/nfs/a/file", false, true},
        {"/mnt/nfs", false, true},                // the mount point itself
        {"/mnt/nfs4/x", false, true},             // nfs4 counts as NFS
        {"/proc/fs/nfsd/threads", false, false},  // the server's control file system is not
        {"/mnt/nfs/local/f", false, false},       // the longest mount point wins
        {"/mnt/nfsx/f", false, false},            // whole components only
        {"/lustre/d/f", true, false},
        {"/lustre", true, false},
        {"/lustrefs/f", false, false},
        {"/mnt/with space/f", false, true},  // "\040" in the table is a space
        {"/home/user/f", false, false},
    };
    MountFactory factory(writeTable(table_), RESTORE_OPT_OUT_OF_PLACE, {}, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(factory.CheckIfDestinationPathIsInLustre(c.path), c.lustre);
        EXPECT_EQ(factory.CheckIfDestinationPathIsNFS(c.path), c.nfs);
    }
}

// One answer can serve the whole job: with all destinations below Lustre even /home/x gives true,
// and with none even /lustre/f gives false. A mixed list, or a destination such as "/" that
// contains the mount point, needs a lookup per path. Out of place, the job's single destination
// decides for every item.
TEST_F(DestinationMounts, JobWideAnswers)
{
    struct Case {
        const char* name;
        uint64_t options;
        std::vector<std::string> topLevel;  // in place: the source paths' top-level destinations
        const char* dest;                   // out of place: the job's destination
        std::vector<std::pair<std::string, bool>> lustre;
        const char* logged;
    };
    const Case cases[] = {
        {"in place, all below Lustre: every item",
         0,
         {"/lustre/a/", "/lustre/b/"},
         "",
         {{"/home/x", true}, {"/lustre/a/f", true}},
         "All Destination Paths are in Lustre Filesystem"},
        {"in place, some below Lustre: each item",
         0,
         {"/data/", "/lustre/b/"},
         "",
         {{"/data/f", false}, {"/lustre/b/f", true}},
         "Some destination paths are in Lustre Filesystem"},
        {"in place, a source tree holds the mount",
         0,
         {"/"},
         "",
         {{"/data/f", false}, {"/lustre/f", true}},
         "srcIdx : 0 destPath : / contain Lustre Filesystem mount point"},
        {"in place, none",
         0,
         {"/data/"},
         "",
         {{"/lustre/f", false}},
         "All Destination paths are not in Lustre Filesystem"},
        {"out of place onto Lustre: every item",
         RESTORE_OPT_OUT_OF_PLACE,
         {},
         "/lustre/out",
         {{"/home/x", true}},
         "The Destination Path /lustre/out belongs to Lustre Filesystem"},
        {"out of place elsewhere",
         RESTORE_OPT_OUT_OF_PLACE,
         {},
         "/home/out",
         {{"/lustre/f", false}},
         "The Destination Path /home/out does not belongs to Lustre Filesystem"},
    };
    const std::string table = writeTable(table_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_->clear();
        DestJob job;
        job.dest = c.dest;
        MountFactory factory(table, c.options, c.topLevel);
        // Attached before the first lookup, because the out-of-place destination comes from the
        // job's getDestPath. The factory is new for each case, so no job-wide answer carries over.
        factory.setJobForTests(&job);
        for (const auto& [path, expected] : c.lustre) {
            EXPECT_EQ(factory.CheckIfDestinationPathIsInLustre(path), expected) << path;
        }
        EXPECT_TRUE(log_->has(c.logged));
    }

    // Without a Lustre mount, or without a readable table, nothing is on Lustre.
    for (const std::string& t : {writeTable("/dev/sda1 / ext4 rw 0 0\n"), root_ + "/missing"}) {
        MountFactory factory(t, 0, {"/"});
        // The destination "/" would contain any mount point, so these answers rest on the table
        // alone; one that cannot be opened counts as having no mounts.
        EXPECT_FALSE(factory.CheckIfDestinationPathIsInLustre("/lustre/f"));
        EXPECT_FALSE(factory.CheckIfDestinationPathIsNFS("/mnt/nfs/f"));
    }
}

// Since "/data/" is the only destination, a job-wide answer would be "not NFS" and would be wrong
// for /mnt/nfs/share/f. With m_bAutoMountShare set, the factory looks at the path itself instead.
TEST_F(DestinationMounts, AJobThatMountsSharesStillLooksUpEachPath)
{
    class MountingJob : public PlainJob {
    public:
        FclRestoreUNIX* unix = nullptr;
        FclRestoreUNIX* companion() const override { return unix; }
    };
    FclRestoreUNIX companion(nullptr);
    companion.m_bAutoMountShare = true;
    MountingJob job;
    job.unix = &companion;
    // Every destination of the job lies off NFS; only the mounted share is NFS.
    MountFactory factory(writeTable(table_), 0, {"/data/"});
    factory.setJobForTests(&job);
    EXPECT_FALSE(factory.CheckIfDestinationPathIsNFS("/data/f"));
    EXPECT_TRUE(factory.CheckIfDestinationPathIsNFS("/mnt/nfs/share/f"));
    EXPECT_FALSE(factory.CheckIfDestinationPathIsNFS("/proc/fs/nfsd/f"));
}

// Owner changes fail; the set-stripe request is recorded instead of made.
class MountOps : public ChownFails {
public:
    int stripes = 0;
    uint16_t stripeCount = 0;
    // Returns 0, as a successful call would, so the restore carries on and the test can check how
    // often it was asked and with what count.
    int lustreSetStripe(int, uint16_t count) override
    {
        ++stripes;
        stripeCount = count;
        return 0;
    }
};

// The same failing chown has two outcomes: on nfs and nfs4 the item still opens and has code 0,
// while on nfsd and ext4 the open fails with FCL_ERR_CREATE.
TEST_F(DestinationMounts, AFailedOwnerChangeIsIgnoredOnlyOnNfs)
{
    struct Case {
        const char* fsType;
        int open;
        unsigned long code;
    };
    const Case cases[] = {
        {"nfs", 1, 0},
        {"nfs4", 1, 0},
        {"nfsd", 0, FCL_ERR_CREATE},
        {"ext4", 0, FCL_ERR_CREATE},
    };
    MountOps ops;
    FsOps::SetForTests(&ops);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fsType);
        log_->clear();
        // root_ lies below both mounts, and its own row is the longer match, so `fsType` decides.
        const std::string table = writeTable("/dev/sda1 / ext4 rw 0 0\nsrv:/x " + root_ + " " + c.fsType + " rw 0 0\n");
        MountFactory factory(table, RESTORE_OPT_UNCONDITIONAL_OVERWRITE, {root_ + "/"});
        RZFileHeader hdr = makeHeader(0100644);
        hdr.h_uid = getuid() + 1;  // another owner than the creator's: the change is made
        // The running number gives each case a new file, so none meets what an earlier one left.
        const ItemResult r = restoreFile(factory, hdr, root_ + "/item" + std::to_string(n++), "x");
        EXPECT_EQ(r.open, c.open);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(log_->has("chown() error 1 ignored on NFS filesystem"), c.open == 1);
    }
}

// The data comes in two writes, so a stripe request made per write would be counted as 2. On ext4
// the count must stay 0.
TEST_F(DestinationMounts, AFileOnLustreGetsOneDefaultStripe)
{
    MountOps ops;
    FsOps::SetForTests(&ops);
    PlainJob job;
    for (const char* fsType : {"lustre", "ext4"}) {
        SCOPED_TRACE(fsType);
        // `ops` serves both rounds; without the reset the Lustre request would still be counted in
        // the ext4 round.
        ops.stripes = 0;
        const std::string table = writeTable(std::string("mds@tcp:/fs ") + root_ + " " + fsType + " rw 0 0\n");
        MountFactory factory(table, RESTORE_OPT_UNCONDITIONAL_OVERWRITE, {root_ + "/"});
        factory.setJobForTests(&job);
        const std::string path = root_ + "/striped-" + fsType;
        factory.setItem(path);
        // The 8 matches the two four-byte writes that follow.
        RZFileHeader hdr = makeHeader(0100644, 1000, 1000, 8);
        FsRestoreFile object(&hdr, &factory);
        ASSERT_EQ(object.openObject(), 1);
        EXPECT_EQ(object.writeData(const_cast<char*>("abcd"), 4), 1);
        EXPECT_EQ(object.writeData(const_cast<char*>("efgh"), 4), 1);
        EXPECT_EQ(object.closeObject(), 1);
        const bool lustre = std::string(fsType) == "lustre";
        EXPECT_EQ(ops.stripes, lustre ? 1 : 0);
        if (lustre) {
            EXPECT_EQ(ops.stripeCount, 1);
        }
        EXPECT_EQ(readFile(path), "abcdefgh");
    }
}

}  // namespace
}  // namespace fsr_objects_test
