// The writes of a container restored from its extents: the file takes the container's size with
// nothing of an older file left in it, each extent lands at its offset, and a failed size or write
// fails the item with the code of its cause.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "restore/factory/option_bits.h"
#include "tests/test_objects_support.h"

using namespace fsr_objects_test;

namespace {

// Fails ftruncate or write with `err` once armed (a write that "succeeds" short when err is 0).
class ExtentFaults : public FsOps {
public:
    std::string op;
    int err = 0;
    int ftruncate(int fd, off_t length) override
    {
        if (op == "ftruncate") {
            errno = err;
            return -1;
        }
        return FsOps::ftruncate(fd, length);
    }
    ssize_t write(int fd, const void* data, size_t length) override
    {
        if (op == "write" && err != 0) {
            errno = err;
            return -1;
        }
        if (op == "write")
            return FsOps::write(fd, data, length / 2);  // short, as on a full file system
        return FsOps::write(fd, data, length);
    }
};

class ExtentWrite : public OpsFixture<ExtentFaults> {};

TEST_F(ExtentWrite, ExtentsLandAtTheirOffsetsOfAContainerThatIsHolesElsewhere)
{
    TestFactory factory("", RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
    const std::string path = root_ + "/container";
    writeFile(path, std::string(300000, 'o'));  // an older, larger file with bytes everywhere
    factory.setItem(path);
    RZFileHeader hdr = makeHeader(0100644, 1000, 1000, 200000);
    hdr.h_flags = RZ_FLAG_CONTAINER;
    FsRestoreFile object(&hdr, &factory);
    ASSERT_EQ(object.openObject(), 1);
    EXPECT_TRUE(object.IsItemContainer());
    EXPECT_EQ(object.setContainerSize(200000), 1);
    EXPECT_EQ(object.writeExtentData(150000, "tail", 4), 1);  // extents in any order
    EXPECT_EQ(object.writeExtentData(0, "head", 4), 1);
    EXPECT_EQ(object.closeObject(), 1);
    EXPECT_EQ(factory.getErrCode(), 0u);

    std::string expected(200000, '\0');
    expected.replace(0, 4, "head");
    expected.replace(150000, 4, "tail");
    EXPECT_EQ(readFile(path), expected);
}

TEST_F(ExtentWrite, AFailedSizeOrWriteFailsTheItemWithItsCause)
{
    const struct Case {
        const char* what;
        const char* op;
        int err;
        uint64_t offset;
        unsigned long code;
    } cases[] = {
        {"no room to size the container", "ftruncate", ENOSPC, 0, FCL_ERR_DISK_FULL},
        {"sizing refused", "ftruncate", EPERM, 0, FCL_ERR_WRITE},
        {"a write fails", "write", EIO, 0, FCL_ERR_WRITE},
        {"the disk fills during a write", "write", EDQUOT, 0, FCL_ERR_DISK_FULL},
        {"a short write", "write", 0, 0, FCL_ERR_DISK_FULL},
        {"an offset beyond what a file can have", "", 0, UINT64_MAX - 2, FCL_ERR_WRITE},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestFactory factory("", RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
        const std::string path = root_ + "/c" + std::to_string(n++);
        factory.setItem(path);
        RZFileHeader hdr = makeHeader(0100644, 1000, 1000, 4096);
        hdr.h_flags = RZ_FLAG_CONTAINER;
        FsRestoreFile object(&hdr, &factory);
        ASSERT_EQ(object.openObject(), 1);
        ops_.op = c.op;
        ops_.err = c.err;
        const bool sizing = std::string(c.op) == "ftruncate";
        const int sized = object.setContainerSize(4096);
        EXPECT_EQ(sized, sizing ? 0 : 1);
        if (!sizing) {
            EXPECT_EQ(object.writeExtentData(c.offset, "data", 4), 0);
        }
        EXPECT_EQ(factory.getErrCode(), c.code);
        ops_.op.clear();
        object.closeObject();
        EXPECT_FALSE(exists(path)) << "the failed item left its file";
    }
}

}  // namespace
