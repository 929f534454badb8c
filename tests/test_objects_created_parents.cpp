// The objects of a source path's own items hand their mode and owner to the parents the restore
// created above them, except in the restores that keep those parents as they are made.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "restore/controller/app_types.h"
#include "restore/controller/messages.h"
#include "restore/factory/option_bits.h"
#include "restore/objects/file_object.h"
#include "restore/objects/restore_job.h"
#include "tests/test_objects_support.h"

using namespace fsr_objects_test;

namespace {

// Runs one directory or file item per table row through open and close below a fresh destination,
// then reads the mode and owner of the `home` level that had to be created above it. AppTypeJob
// supplies the application type and SourceFactory the source path, destination and option bits,
// which are the inputs the rows vary. The job has to be attached and the item path set before the
// item is opened.
class AppTypeJob : public PlainJob {
public:
    explicit AppTypeJob(uint64_t type) : type_(type) {}
    uint64_t getAppType() override { return type_; }

private:
    uint64_t type_;
};

// A factory with one source path and the item destination set by the test.
class SourceFactory : public FsRestoreUnixObjectsFactory {
public:
    SourceFactory(const char* source, const std::string& dest, uint64_t options)
        : FsRestoreUnixObjectsFactory(nullptr, onePath(source), 1, const_cast<char*>(dest.c_str()), options, nullptr)
    {
    }
    void setItem(const std::string& path)
    {
        // An item counts as new only with its code cleared, or an earlier result would show up as
        // its own.
        destPath_ = path;
        physPath_ = path;
        setErrCode(0);
    }

private:
    static FSRSrcPath* onePath(const char* source)
    {
        auto* paths = new FSRSrcPath[1];
        paths[0].path = strdup(source);
        return paths;
    }
};

class CreatedParents : public DestinationFixture {};

TEST_F(CreatedParents, SourceItemsSetTheirCreatedParentsUnlessTheRestoreKeepsThem)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "setting another owner needs root";
    // The item's mode decides the parent's: a directory's 0751 is copied as it is, while a file's
    // 0640 gains 0110 and becomes 0750, since a directory without execute could not be entered.
    // The rows that keep the parents expect 0700 and root, as they were made.
    struct Case {
        const char* what;
        bool file;
        uint64_t appType;
        uint64_t options;
        mode_t parentMode;  // of dest/home afterwards
        uid_t parentUid;
    } cases[] = {
        {"a directory gives its own mode", false, 29, 0, 0751, 1234},
        {"a file adds execute for owner and group", true, 29, 0, 0750, 1234},
        {"a PostgreSQL log restore keeps them", false, kAppTypePostgreSql, 0, 0700, 0},
        {"an NDMP restore keeps them", true, 29, RESTORE_OPT_NDMP, 0700, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FsRestoreUnixObject::ResetProcessStateForTests();
        log_->clear();
        // The row's index names its destination, so `home` is missing at the start of each row.
        const std::string dest = dest_ + "/" + std::to_string(&c - cases);
        ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
        SourceFactory factory("/home/user", dest, RESTORE_OPT_OUT_OF_PLACE | c.options);
        AppTypeJob job(c.appType);
        factory.setJobForTests(&job);
        factory.setItem(dest + "/home/user");
        RZFileHeader hdr = makeHeader((c.file ? 0100000 : 040000) | (c.file ? 0640 : 0751));
        hdr.h_uid = 1234;
        hdr.h_gid = 5678;
        std::unique_ptr<FsRestoreObject> item;
        if (c.file)
            item = std::make_unique<FsRestoreFile>(&hdr, &factory);
        else
            item = std::make_unique<FsRestoreDirectory>(&hdr, &factory);
        ASSERT_EQ(item->openObject(), 1) << std::hex << factory.getErrCode();
        EXPECT_EQ(item->closeObject(), 1);

        struct stat st {};
        ASSERT_EQ(stat((dest + "/home").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.parentMode) << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(st.st_uid, c.parentUid);
        ASSERT_EQ(stat(dest.c_str(), &st), 0);
        // The destination was there before the item, so its 0755 must survive; only created levels
        // take the item's mode.
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        // Owner 0 marks the rows that keep their parents, and just those log the line, once.
        EXPECT_EQ(log_->count("Not resetting permissons/ownership"), c.parentUid == 0 ? 1 : 0);
    }
}

}  // namespace
