// Device nodes, FIFOs and sockets: when a node is made, reused or refused, and device data
// through the block buffer.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "restore/controller/fclrestore.h"
#include "restore/factory/option_bits.h"
#include "tests/test_objects_support.h"

using namespace fsr_objects_test;

namespace {

// Restores device nodes, FIFOs and sockets through FsRestoreSpecial and checks what then stands at
// the name. A case of the main table writes the settings, plants an entry older than the item,
// runs the item through restoreNode and compares the result and an lstat of the name with the
// expected values. Later tests put an FsOps subclass behind the restore to make mknod fail or to
// count the bytes sent to a device. Such an object is local to its case, so SetForTests(nullptr)
// has to come before it goes out of scope.
constexpr const char* kCreateNodes = "nCreateRawDeviceOnRestore=1\n";
// On Linux 1,3 is the null device and 1,5, used below, the zero device: same type and major
// number, so the minor number alone tells them apart.
const dev_t kNullDevice = makedev(1, 3);
const dev_t kZeroDevice = makedev(1, 5);

// What stands at the item's name before the restore.
enum class Before { Nothing, OldFile, Fifo, NullDevice, ZeroDevice, DirectoryWithChild };

// The fields up to before set a case up, those from open on are what it must lead to. open and
// code are separate because a skipped item is not a failure: the default socket case opens with 1
// yet reports FCL_ERR_NOT_PRESENT.
struct NodeCase {
    const char* name;
    // Type and permissions in one octal number: 010640 is a FIFO, 020640 a character device,
    // 060640 a block device and 0140755 a socket, with the permissions in the last three digits.
    uint64_t mode;
    dev_t rdev;
    // Whole lines, each with its newline, since they are put straight after the section header.
    const char* settings;
    bool overwrite;
    Before before;
    int open;
    unsigned long code;
    // What is at the name afterwards: its type (0 = nothing) and, for a device, its number;
    // its permission bits when the item's were expected to be set (0 = not checked).
    mode_t typeAfter;
    dev_t rdevAfter;
    mode_t permsAfter;
};

// Making a device node needs privilege, making a FIFO or a socket does not. The planted entry
// counts as much as the item, since the test has to make that node itself. For 060640 the mask
// leaves 060000, a block device.
bool needsRoot(const NodeCase& c)
{
    const mode_t type = static_cast<mode_t>(c.mode & S_IFMT);
    return type == S_IFCHR || type == S_IFBLK || c.before == Before::NullDevice || c.before == Before::ZeroDevice;
}

class SpecialFiles : public ObjectsFixture {
protected:
    // Puts `before` at `path`, older than the item so that only the node rules decide.
    void plant(Before before, const std::string& path)
    {
        // Nothing returns at once, because there is no entry whose time could be set below.
        switch (before) {
        case Before::Nothing:
            return;
        case Before::OldFile:
            writeFile(path, "kept");
            // Planted files and nodes get 0600 where the items that meet them carry 0640, so the
            // permissions alone tell a kept entry from a restored one.
            chmod(path.c_str(), 0600);
            break;
        case Before::Fifo:
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            break;
        case Before::NullDevice:
            ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0600, kNullDevice), 0);
            break;
        case Before::ZeroDevice:
            ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0600, kZeroDevice), 0);
            break;
        case Before::DirectoryWithChild:
            ASSERT_TRUE(std::filesystem::create_directory(path));
            // Makes the directory non-empty, and its content shows later whether anything in it
            // was touched.
            writeFile(path + "/child", "kept");
            break;
        }
        // Comes last, since writing the child would renew the directory's time. The value 1 is
        // older than the 1000 the items carry.
        setMtime(path, 1);
    }

    // One special item through open and close, as the stream handlers drive it.
    ItemResult restoreNode(TestFactory& factory, RZFileHeader hdr, const std::string& path)
    {
        factory.setItem(path);
        FsRestoreSpecial object(&hdr, &factory);
        ItemResult r;
        r.open = object.openObject();
        // Close follows only a successful open; otherwise r.close keeps its initial value. The
        // error code is read after both steps and so reflects either.
        if (r.open)
            r.close = object.closeObject();
        r.code = static_cast<unsigned long>(factory.getErrCode());
        return r;
    }
};

// Making a node needs the create-nodes setting, or policy 1 for a socket; replacing an entry needs
// overwrite as well, and an entry that stays must keep its content and mode. A device node is
// reused only if type and number both agree: the block item with number 1,3 meets a character node
// 1,3 and fails.
TEST_F(SpecialFiles, NodesAreMadeReusedOrRefusedByTheSettingsAndWhatIsThere)
{
    const NodeCase cases[] = {
        {"FIFO missing, nodes not to be created: fails", 010640, 0, "", false, Before::Nothing, 0, FCL_ERR_CREATE, 0, 0,
         0},
        {"FIFO created with the create-nodes setting", 010640, 0, kCreateNodes, false, Before::Nothing, 1, 0, S_IFIFO,
         0, 0640},
        {"socket skipped by default", 0140755, 0, "", false, Before::Nothing, 1, FCL_ERR_NOT_PRESENT, 0, 0, 0},
        {"socket created with the socket policy 1", 0140755, 0, "nRestoreSockets=1\n", false, Before::Nothing, 1, 0,
         S_IFSOCK, 0, 0755},
        {"socket policy other than 1: restored only where nodes are created", 0140755, 0, "nRestoreSockets=2\n", false,
         Before::Nothing, 0, FCL_ERR_CREATE, 0, 0, 0},
        {"socket policy 2 with the create-nodes setting", 0140755, 0,
         "nRestoreSockets=2\nnCreateRawDeviceOnRestore=1\n", false, Before::Nothing, 1, 0, S_IFSOCK, 0, 0755},
        {"file in the way without overwrite: kept, item fails", 010640, 0, kCreateNodes, false, Before::OldFile, 0,
         FCL_ERR_CREATE, S_IFREG, 0, 0600},
        {"file in the way with overwrite: replaced", 010640, 0, kCreateNodes, true, Before::OldFile, 1, 0, S_IFIFO, 0,
         0640},
        {"file in the way with overwrite, nodes not to be created: kept as it was", 010640, 0, "", true,
         Before::OldFile, 0, FCL_ERR_CREATE, S_IFREG, 0, 0600},
        {"FIFO in the way is replaced, not taken as the item's", 010640, 0, kCreateNodes, true, Before::Fifo, 1, 0,
         S_IFIFO, 0, 0640},
        {"directory in the way is never removed for a node", 010640, 0, kCreateNodes, true, Before::DirectoryWithChild,
         0, FCL_ERR_CREATE, S_IFDIR, 0, 0},
        {"character device missing, nodes not to be created: fails", 020640, kNullDevice, "", false, Before::Nothing, 0,
         FCL_ERR_CREATE, 0, 0, 0},
        {"character device created with the create-nodes setting", 020640, kNullDevice, kCreateNodes, false,
         Before::Nothing, 1, 0, S_IFCHR, kNullDevice, 0640},
        {"the item's own device node is reused without the setting", 020640, kNullDevice, "", false, Before::NullDevice,
         1, 0, S_IFCHR, kNullDevice, 0640},
        {"another device number without overwrite: kept with its own mode", 020640, kNullDevice, kCreateNodes, false,
         Before::ZeroDevice, 0, FCL_ERR_CREATE, S_IFCHR, kZeroDevice, 0600},
        {"another device number with overwrite, nodes not to be created: kept with its own mode", 020640, kNullDevice,
         "", true, Before::ZeroDevice, 0, FCL_ERR_CREATE, S_IFCHR, kZeroDevice, 0600},
        {"another device number with overwrite and the setting: replaced", 020640, kNullDevice, kCreateNodes, true,
         Before::ZeroDevice, 1, 0, S_IFCHR, kNullDevice, 0640},
        {"a block device item does not take a character node of its number", 060640, kNullDevice, "", true,
         Before::NullDevice, 0, FCL_ERR_CREATE, S_IFCHR, kNullDevice, 0600},
    };
    const bool root = geteuid() == 0;
    if (!root)
        GTEST_LOG_(INFO) << "not root: the device cases of this table are skipped";
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (needsRoot(c) && !root)
            continue;
        writeSettings(std::string("[FileSystemAgent]\n") + c.settings);
        // What the process remembers from an earlier case, whose settings differed, must not
        // decide this one.
        FsRestoreUnixObject::ResetProcessStateForTests();
        const std::string path = root_ + "/node" + std::to_string(n++);
        // A name of its own for each case, so that nothing left by one is found by the next.
        plant(c.before, path);
        TestFactory factory("", c.overwrite ? RESTORE_OPT_UNCONDITIONAL_OVERWRITE : 0);
        RZFileHeader hdr = makeHeader(c.mode);
        // The header's number is narrower than dev_t; 1,3 is 0x103 and fits.
        hdr.h_rdev = static_cast<uint32_t>(c.rdev);
        const ItemResult r = restoreNode(factory, hdr, path);
        EXPECT_EQ(r.open, c.open);
        EXPECT_EQ(r.code, c.code);
        if (r.open == 1) {
            EXPECT_EQ(r.close, 1);
        }
        struct stat st {};
        const bool there = lstat(path.c_str(), &st) == 0;
        // Covers a node that could not be made as well as a socket left out on purpose. The
        // remaining checks need an entry, so the case ends here.
        if (c.typeAfter == 0) {
            EXPECT_FALSE(there);
            continue;
        }
        ASSERT_TRUE(there);
        EXPECT_EQ(st.st_mode & S_IFMT, c.typeAfter);
        if (c.rdevAfter != 0) {
            EXPECT_EQ(st.st_rdev, c.rdevAfter);
        }
        if (c.permsAfter != 0) {
            EXPECT_EQ(st.st_mode & 07777, c.permsAfter);
        }
        if (c.before == Before::OldFile && c.typeAfter == S_IFREG) {
            EXPECT_EQ(readFile(path), "kept");
        }
        if (c.before == Before::DirectoryWithChild) {
            EXPECT_EQ(readFile(path + "/child"), "kept");
        }
        // The item's time is expected on a reused node too, where the planted 1 has to become
        // 1000. Sockets are left out of this check.
        if (r.open == 1 && c.typeAfter != S_IFSOCK) {
            EXPECT_EQ(st.st_mtime, 1000);
        }
    }
}

// The section is present but lacks the create-nodes setting, so the log has to give the reason
// that the error code alone does not.
TEST_F(SpecialFiles, MissingNodeThatMayNotBeCreatedSaysWhy)
{
    writeSettings("[FileSystemAgent]\n");
    TestFactory factory("", 0);
    const ItemResult r = restoreNode(factory, makeHeader(010644), root_ + "/fifo");
    EXPECT_EQ(r.open, 0);
    EXPECT_TRUE(log_->has("will fail, since it does not exist"));
}

// Counterpart to the last row of the table above: a block item again meets a character node of its
// number, but with rawDeviceFound set the node is accepted, and without overwrite.
TEST_F(SpecialFiles, DeviceFoundForTheJobIsTakenWhateverItsType)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making a device node needs root";
    const std::string path = root_ + "/disk";
    ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0600, kNullDevice), 0);
    setMtime(path, 1);  // older than the item: only the node rules decide
    // The factory is given a pointer to it, so it is declared first and lives longer.
    FclRestore ctl;
    ctl.rawDeviceFound = 1;
    TestFactory factory("", 0, &ctl);
    RZFileHeader hdr = makeHeader(060640);
    hdr.h_rdev = static_cast<uint32_t>(kNullDevice);
    const ItemResult r = restoreNode(factory, hdr, path);
    EXPECT_EQ(r.open, 1);
    EXPECT_EQ(r.code, 0ul);
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    // Still the character node: it was taken as it stood and not made again as a block device.
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, kNullDevice);
}

// mknod fails with `err` (the first `times` calls); with `plantFile` a regular file is put at
// the name first, as if another process had been quicker.
class MknodFaults : public FsOps {
public:
    int err = 0;
    int times = 0;
    bool plantFile = false;
    // Includes the failed calls, which is how a second attempt becomes visible.
    int calls = 0;
    int mknodAt(int dirFd, const char* name, mode_t mode, dev_t device) override
    {
        ++calls;
        if (times > 0) {
            --times;
            // The file is made through the same directory descriptor and name, so it is there when
            // the caller learns of the failure. errno is set only afterwards, because these calls
            // may change it.
            if (plantFile)
                ::close(::openat(dirFd, name, O_WRONLY | O_CREAT, 0600));
            errno = err;
            return -1;
        }
        // Once times is used up, calls reach the real operation, so a second attempt can succeed.
        return FsOps::mknodAt(dirFd, name, mode, device);
    }
};

// With ENOENT and times 1, the second call reaches the real mknod and makes the FIFO, so calls is
// 2. With times 2 that call fails as well, and there must be no third. The other errors must end
// the item after a single call.
TEST_F(SpecialFiles, MknodFailuresFailTheItemAndOnlyAVanishedParentIsTriedAgain)
{
    struct Case {
        const char* name;
        int err;
        int times;
        bool plantFile;
        int open;
        int calls;
        mode_t typeAfter;  // 0 = nothing at the name
    };
    const Case cases[] = {
        {"EEXIST from an entry that appeared meanwhile is not success", EEXIST, 1, true, 0, 1, S_IFREG},
        {"EACCES", EACCES, 1, false, 0, 1, 0},
        {"ENOSPC", ENOSPC, 1, false, 0, 1, 0},
        {"ENOENT once: the parent is walked again and the node made", ENOENT, 1, false, 1, 2, S_IFIFO},
        {"ENOENT twice", ENOENT, 2, false, 0, 2, 0},
    };
    // Creating nodes is allowed, so the injected error is the only ground for failing.
    writeSettings(std::string("[FileSystemAgent]\n") + kCreateNodes);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MknodFaults ops;
        ops.err = c.err;
        ops.times = c.times;
        ops.plantFile = c.plantFile;
        FsOps::SetForTests(&ops);
        // Overwrite is on, and still the file that appeared during the call must be neither
        // replaced nor taken for the node.
        TestFactory factory("", RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
        const std::string path = root_ + "/fifo" + std::to_string(n++);
        const ItemResult r = restoreNode(factory, makeHeader(010640), path);
        // Removed before the checks, where a failed ASSERT would return with the hook still
        // pointing to ops.
        FsOps::SetForTests(nullptr);
        EXPECT_EQ(r.open, c.open);
        // The errno does not select the item's code: even ENOSPC ends as FCL_ERR_CREATE here.
        EXPECT_EQ(r.code, c.open == 1 ? 0ul : static_cast<unsigned long>(FCL_ERR_CREATE));
        EXPECT_EQ(ops.calls, c.calls);
        struct stat st {};
        if (c.typeAfter == 0) {
            EXPECT_FALSE(exists(path));
            continue;
        }
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.typeAfter);
        if (c.typeAfter == S_IFREG) {
            EXPECT_EQ(st.st_mode & 07777, 0600u);  // not given the item's mode
        }
    }
}

// Counts the bytes written, and the bytes written while the item's data were still coming.
class CountingWrites : public FsOps {
public:
    size_t written = 0;
    int failWith = 0;  // every write fails with this errno (0: none)
    // Adds what the real call accepted, so a short write counts for its actual length and a failed
    // one for nothing.
    ssize_t write(int fd, const void* data, size_t length) override
    {
        if (failWith != 0) {
            errno = failWith;
            return -1;
        }
        const ssize_t n = FsOps::write(fd, data, length);
        if (n > 0)
            written += static_cast<size_t>(n);
        return n;
    }
    // Shares the total with write, so the count holds whichever of the two calls carries the data.
    ssize_t writev(int fd, const struct iovec* pieces, int count) override
    {
        const ssize_t n = FsOps::writev(fd, pieces, count);
        if (n > 0)
            written += static_cast<size_t>(n);
        return n;
    }
};

// The null device takes any amount, so the counter shows what the restore chose to send. It is
// read after writeData and again after closeObject, to separate the whole blocks sent at once from
// the rest held back until close.
TEST_F(SpecialFiles, DeviceDataGoInWholeBlocksAndTheRestAtClose)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making a device node needs root";
    struct Case {
        const char* name;
        bool dataIntoDevices;
        size_t length;  // given in one buffer
        int writeErrno;
    };
    const Case cases[] = {
        {"data smaller than the buffer", true, 10000, 0},
        {"data larger than the buffer in one piece", true, 200000, 0},
        {"data not for devices are not written", false, 10000, 0},
        {"a full device stops the data", true, 10000, ENOSPC},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = root_ + "/dev" + std::to_string(n++);
        ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0600, kNullDevice), 0);
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        // The expectation below depends on this block size; 4096 stands in where none is reported.
        const size_t block = st.st_blksize > 0 ? static_cast<size_t>(st.st_blksize) : 4096;

        FclRestore ctl;
        ctl.restoreDataInRawDev = c.dataIntoDevices ? 1 : 0;
        CountingWrites ops;
        ops.failWith = c.writeErrno;
        FsOps::SetForTests(&ops);
        TestFactory factory("", RESTORE_OPT_UNCONDITIONAL_OVERWRITE, &ctl);
        factory.setItem(path);
        RZFileHeader hdr = makeHeader(020640, 1000, 1000, c.length);
        hdr.h_rdev = static_cast<uint32_t>(kNullDevice);
        std::string data(c.length, 'd');
        {
            // The object's scope ends before the total is read for the last time, so writes made
            // while it is destroyed would be counted too.
            FsRestoreSpecial object(&hdr, &factory);
            ASSERT_EQ(object.openObject(), 1);
            const int written = object.writeData(data.data(), static_cast<int>(data.size()));
            // With a block of 4096, the 10000 bytes fill two blocks, so the error already shows in
            // writeData and does not wait for close.
            if (c.writeErrno != 0) {
                EXPECT_EQ(written, 0);
                EXPECT_EQ(factory.getErrCode(), FCL_ERR_DISK_FULL);
                // The continue skips the reset after the block, so the hook is removed here.
                FsOps::SetForTests(nullptr);
                continue;
            }
            EXPECT_EQ(written, 1);
            // With a block of 4096, 10000 bytes give 10000 - 1808 = 8192 at this point, and 200000
            // give 200000 - 3392 = 196608.
            EXPECT_EQ(ops.written, c.dataIntoDevices ? c.length - c.length % block : 0u);
            EXPECT_EQ(object.closeObject(), 1);
        }
        FsOps::SetForTests(nullptr);
        // Close has added the remainder without padding it to a full block: 8192 becomes 10000.
        // Data not meant for devices stay at 0, which is no error.
        EXPECT_EQ(ops.written, c.dataIntoDevices ? c.length : 0u);
        EXPECT_EQ(factory.getErrCode(), 0ul);
    }
}

}  // namespace
