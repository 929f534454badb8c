// The harmless defaults of the object interface, and the stub rules driven through a
// storage-management test double.
#include <set>

#include "platform/storage.h"
#include "restore/controller/fclrestore.h"
#include "restore/factory/option_bits.h"
#include "tests/stub_layer_support.h"
#include "tests/test_objects_support.h"

using namespace fsr_objects_test;

namespace {

// Pins down what callers may rely on at the edges of the restore objects: the results of an object
// that overrides nothing, which items the stub option lets through, the path helpers' return
// values, and the files whose data must not be written. The stub tests install a process-wide
// storage-management provider that has to be removed again, while the other tests need only a
// factory or the static helpers. Most checks pair a result code with a look at the disk, since a
// right code alone would not show that a file was left as it was.
TEST(ObjectInterface, BaseDefaultsAcceptEveryCall)
{
    class Plain : public FsRestoreObject {};
    Plain object;
    char data[4] = {1, 2, 3, 4};
    EXPECT_EQ(object.openObject(), 1);
    EXPECT_EQ(object.writeData(data, 4), 1);
    EXPECT_EQ(object.makeHole(4096), 1);
    EXPECT_EQ(object.writeOptHeader(data, 4), 1);
    EXPECT_EQ(object.closeObject(), 1);
    EXPECT_EQ(object.getTranslatedPathname(), "");
    EXPECT_EQ(object.GetRestoredItemType(), "");
    EXPECT_EQ(object.getDependantPath(), nullptr);
    EXPECT_TRUE(object.isFileProcessed());
}

using fsrtest::StubLayer;

class StubRules : public ObjectsFixture {
protected:
    void TearDown() override
    {
        // The provider is a process-wide pointer to a layer that lives on a test's stack; left in
        // place, it would dangle for the next test.
        RZHSMLowLevelCtx::SetProviderForTests(nullptr);
        ObjectsFixture::TearDown();
    }
};

TEST_F(StubRules, OverwriteStubsOnly)
{
    FclRestore controller;
    writeFile(root_ + "/stub", "stub");
    writeFile(root_ + "/regular", "disk");
    // The stub gets the later time and the regular file the earlier one, so the stub is not
    // replaced for being the older of the two.
    setMtime(root_ + "/stub", 5000);
    setMtime(root_ + "/regular", 10);

    // The layer answers: a stub on disk is replaced, a regular file and a missing one are kept out
    // even under unconditional overwrite.
    StubLayer layer;
    // The layer knows stubs by path: just this one is a stub, whatever the files contain.
    layer.stubs.insert(root_ + "/stub");
    RZHSMLowLevelCtx::SetProviderForTests(&layer);
    TestFactory factory("", RESTORE_OPT_UNCONDITIONAL_OVERWRITE, &controller);
    factory.setJobOptions(true, false, false);
    EXPECT_EQ(restoreFile(factory, makeHeader(0100644), root_ + "/stub", "data").code, 0u);
    EXPECT_EQ(readFile(root_ + "/stub"), "data");
    EXPECT_EQ(restoreFile(factory, makeHeader(0100644), root_ + "/regular", "data").code, FCL_ERR_NOT_OVERWRITTEN);
    EXPECT_EQ(readFile(root_ + "/regular"), "disk");
    // With nothing at the name there is no stub to replace, so the item ends with the
    // not-overwritten code.
    EXPECT_EQ(restoreFile(factory, makeHeader(0100644), root_ + "/missing", "data").code, FCL_ERR_NOT_OVERWRITTEN);
    EXPECT_FALSE(exists(root_ + "/missing"));

    // Without the layer the option leaves every item to the unconditional-overwrite bit.
    RZHSMLowLevelCtx::SetProviderForTests(nullptr);
    FclRestore plain;
    TestFactory on("", RESTORE_OPT_UNCONDITIONAL_OVERWRITE, &plain);
    on.setJobOptions(true, false, false);
    // The same kind of missing name that was refused above is restored here, as the bit is set;
    // without the bit, missing3 below is refused.
    EXPECT_EQ(restoreFile(on, makeHeader(0100644), root_ + "/missing2", "data").code, 0u);
    // A machine without storage management is not an error: no per-item line about it.
    EXPECT_FALSE(log_->has("DMR object"));
    TestFactory off("", 0, &plain);
    off.setJobOptions(true, false, false);
    EXPECT_EQ(restoreFile(off, makeHeader(0100644), root_ + "/missing3", "data").code, FCL_ERR_NOT_OVERWRITTEN);
}

}  // namespace

namespace {

class StaticHelpers : public ObjectsFixture {};

// Both helpers create missing levels. One works on a caller's buffer, the other hands back an open
// descriptor.
TEST_F(StaticHelpers, CreateDirsIterativelyAndOpenRestoreFile)
{
    ASSERT_EQ(mkdir((root_ + "/a").c_str(), 0755), 0);
    std::string path = root_ + "/a/b/c";
    // The helper takes a writable, terminated string. The iterator range leaves the terminator
    // out, so it is added by hand.
    std::vector<char> buffer(path.begin(), path.end());
    buffer.push_back('\0');
    EXPECT_EQ(StaticUtils::createDirsIteratively(buffer.data()), 1);
    // The buffer must read as before after the call; the failing call below is held to the same
    // rule.
    EXPECT_EQ(std::string(buffer.data()), path);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    writeFile(root_ + "/a/file", "x");
    // A regular file stands where a directory is needed, so no level can be made below it and the
    // result is 0.
    std::string blocked = root_ + "/a/file/c";
    std::vector<char> blockedBuffer(blocked.begin(), blocked.end());
    blockedBuffer.push_back('\0');
    EXPECT_EQ(StaticUtils::createDirsIteratively(blockedBuffer.data()), 0);
    EXPECT_EQ(std::string(blockedBuffer.data()), blocked);

    int fd = -1;
    EXPECT_EQ(StaticUtils::openRestoreFile((root_ + "/new/parent/f").c_str(), &fd), 1);
    ASSERT_GE(fd, 0);
    // The descriptor belongs to the caller, who has to close it.
    close(fd);
    EXPECT_TRUE(exists(root_ + "/new/parent/f"));
}

TEST_F(StaticHelpers, AccessTestUsesTheNearestExistingEntry)
{
    std::string missing = root_ + "/x/y/z/";
    // None of x, y and z exists, so the answer comes from the test's root above them. 0 means
    // access is granted, and a null or empty path counts as denied.
    EXPECT_EQ(StaticUtils::isAccessDenied(missing.data()), 0);  // the temporary directory is ours
    EXPECT_EQ(StaticUtils::isAccessDenied(nullptr), 1);
    char empty[] = "";
    EXPECT_EQ(StaticUtils::isAccessDenied(empty), 1);
}

}  // namespace

namespace {

class FileKinds : public ObjectsFixture {};

TEST_F(FileKinds, DenyListFileIsNeverWritten)
{
    TestFactory factory("", RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
    // Repeated slashes name the same file, so each spelling has to be recognised. The refusal
    // comes at the open, before any data could reach the real /etc.
    for (const char* path : {"/etc/wq_backup_denylist", "/etc//wq_backup_blacklist", "//etc///wq_backup_denylist"}) {
        SCOPED_TRACE(path);
        const ItemResult r = restoreFile(factory, makeHeader(0100644), path, "x");
        EXPECT_EQ(r.open, 0);
        EXPECT_EQ(r.code, FCL_ERR_DO_NOT_OVERWRITE);
    }
    // The same name anywhere else is an ordinary file.
    const ItemResult elsewhere = restoreFile(factory, makeHeader(0100644), root_ + "/wq_backup_denylist", "list");
    EXPECT_EQ(elsewhere.close, 1);
    EXPECT_EQ(readFile(root_ + "/wq_backup_denylist"), "list");
}

TEST_F(FileKinds, AclOnlyRestoreSetsOwnerAndModeWithoutData)
{
    FclRestore controller;
    // Set on the controller before the factory is built with it.
    controller.unixCompanion->m_bDontRestoreData = true;
    writeFile(root_ + "/kept", "old");
    // Differs from the header's 0640, so the mode check below proves that the item changed it.
    chmod((root_ + "/kept").c_str(), 0600);
    TestFactory factory("", RESTORE_OPT_UNCONDITIONAL_OVERWRITE, &controller);
    const ItemResult r = restoreFile(factory, makeHeader(0100640), root_ + "/kept", "new data");
    EXPECT_EQ(r.close, 1);
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(readFile(root_ + "/kept"), "old");
    struct stat st {};
    ASSERT_EQ(stat((root_ + "/kept").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A missing destination is not created.
    EXPECT_EQ(restoreFile(factory, makeHeader(0100640), root_ + "/absent", "x").code, FCL_ERR_NOT_PRESENT);
    EXPECT_FALSE(exists(root_ + "/absent"));
}

}  // namespace
