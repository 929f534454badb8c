// The restore object the factory makes for an item header: the kind by file type and job, the
// raw-device rules of device items restored out of place and the errors of items it refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <typeinfo>

#include "controller_test_support.h"
#include "platform/item_header.h"
#include "restore/controller/exception.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/factory/factory.h"
#include "restore/objects/file_object.h"
#include "restore/unix/companion.h"

namespace {

// None stands for a null object as well as for a class KindOf does not know.
enum class Kind { Special, Directory, CacheDirectory, File, CacheFile, WindowsFile, Symlink, None };

// Compares exact dynamic types, so a derived class is not mistaken for its base and the order of
// the tests does not matter. A dynamic_cast would accept both.
Kind KindOf(FsRestoreObject* object)
{
    // Must come first: typeid on a dereferenced null pointer throws std::bad_typeid.
    if (object == nullptr)
        return Kind::None;
    const std::type_info& t = typeid(*object);
    if (t == typeid(FsRestoreSpecial))
        return Kind::Special;
    if (t == typeid(FsRestoreDirectory))
        return Kind::Directory;
    if (t == typeid(FsRestoreUnixCacheDirectory))
        return Kind::CacheDirectory;
    if (t == typeid(FsRestoreFile))
        return Kind::File;
    if (t == typeid(FsRestoreUnixCacheFile))
        return Kind::CacheFile;
    if (t == typeid(FsRestoreWindowsFile))
        return Kind::WindowsFile;
    if (t == typeid(FsRestoreSymlink))
        return Kind::Symlink;
    return Kind::None;
}

constexpr uint32_t kWindowsPlatform = 2;

// Reads the process-wide hole switch of the restore objects.
struct HoleSwitch : FsRestoreUnixObject {
    // The derivation exists only to reach the inherited static member; no HoleSwitch object is
    // made.
    static int on() { return _createHoles; }
};

// Holds a controller and the factory under test. A test first calls MakeFactory, then passes
// headers to the factory directly or through Choose.
class ObjectChoiceTest : public fsrtest::ControllerTestBase {
protected:
    void SetUp() override
    {
        ControllerTestBase::SetUp();
        dest_ = dir_ + "/dest";
        std::filesystem::create_directories(dest_);
        ctl_ = std::make_unique<FclRestore>();
        // These switches belong to the process, not to an object, so they are reset before and
        // after each test to keep one from influencing the next.
        FsRestoreUnixObject::createHoles(0);
        FsRestoreUnixObject::setMinHoleSize(0);
    }
    void TearDown() override
    {
        // The factory was given a raw pointer to the controller, so it is destroyed first.
        factory_.reset();
        ctl_.reset();
        FsRestoreUnixObject::createHoles(0);
        FsRestoreUnixObject::setMinHoleSize(0);
        ControllerTestBase::TearDown();
    }

    // The job's factory with one source path "/src" (strip level 0) under `options`.
    FsRestoreUnixObjectsFactory& MakeFactory(uint64_t options, bool withOwner = true)
    {
        // Array and text are allocated on the heap and handed to the factory; the fixture keeps no
        // pointer to them.
        auto* paths = new FSRSrcPath[1];
        paths[0].index = 0;
        paths[0].stripLevel = 0;
        paths[0].path = strdup("/src");
        // Passes a pointer into dest_, so dest_ must have its final value before this call.
        // Without an owner the factory gets a null controller.
        factory_ = std::make_unique<FsRestoreUnixObjectsFactory>(nullptr, paths, 1, dest_.data(), options,
                                                                 withOwner ? ctl_.get() : nullptr);
        return *factory_;
    }

    static RZFileHeader Header(uint64_t mode, const std::string& name, uint32_t platform = RZ_PLATFORM_UNIX)
    {
        RZFileHeader h;
        // Fields not set below must read as zero, since the factory works on the whole header.
        std::memset(static_cast<void*>(&h), 0, sizeof h);
        h.h_version = 2;
        h.h_mode = mode;
        h.h_nlink = 1;
        h.h_platform = platform;
        std::snprintf(h.h_filename, sizeof h.h_filename, "%s", name.c_str());
        // Counts the terminating zero: "/src/item" has 9 characters and gives 10. The name has to
        // fit h_filename, because this length is not cut when the copy is.
        h.h_namelen = static_cast<uint32_t>(name.size() + 1);
        return h;
    }

    // The object made for `hdr`, or the code of the exception.
    struct Outcome {
        Kind kind = Kind::None;
        int thrown = 0;
    };
    // Takes the header by value, so changes made by the factory are lost here. Tests that check
    // the header afterwards call createRestoreObject themselves. Exceptions of other types are not
    // caught and fail the test.
    Outcome Choose(RZFileHeader hdr)
    {
        Outcome out;
        try {
            std::unique_ptr<FsRestoreObject> object(factory_->createRestoreObject(&hdr, 0));
            out.kind = KindOf(object.get());
        } catch (const ClExceptError& e) {
            out.thrown = e.getErrCode();
        }
        return out;
    }

    std::string dest_;
    std::unique_ptr<FclRestore> ctl_;
    std::unique_ptr<FsRestoreUnixObjectsFactory> factory_;
};

TEST_F(ObjectChoiceTest, KindByFileTypeAndJob)
{
    // One item and job setting with the expected result: either a kind, or None together with the
    // code thrown.
    struct Case {
        const char* what;
        uint64_t mode;
        uint32_t platform;
        uint64_t options;
        bool cacheDb;
        int rawDev;  // controller's restoreDataInRawDev
        Kind kind;
        int thrown;
    };
    // The file type is in the upper mode bits: 0160644 masked with 0170000 is 0160000, or 0xE000,
    // which matches no known type. Option 0x8 marks the out-of-place rows; only there does a
    // raw-device setting of 1 start the search that fails with 0x1700002D.
    const Case cases[] = {
        {"fifo", 0010644, RZ_PLATFORM_UNIX, 0x8, false, 0, Kind::Special, 0},
        {"socket", 0140755, RZ_PLATFORM_UNIX, 0x8, false, 0, Kind::Special, 0},
        {"directory", 0040755, RZ_PLATFORM_UNIX, 0x8, false, 0, Kind::Directory, 0},
        {"directory of a cache-database restore", 0040755, RZ_PLATFORM_UNIX, 0x8, true, 0, Kind::CacheDirectory, 0},
        {"regular file", 0100644, RZ_PLATFORM_UNIX, 0x8, false, 0, Kind::File, 0},
        {"regular file of a cache-database restore", 0100644, RZ_PLATFORM_UNIX, 0x8, true, 0, Kind::CacheFile, 0},
        {"regular file from Windows", 0100644, kWindowsPlatform, 0x8, false, 0, Kind::WindowsFile, 0},
        {"Windows file wins over cache database", 0100644, kWindowsPlatform, 0x8, true, 0, Kind::WindowsFile, 0},
        {"symbolic link", 0120777, RZ_PLATFORM_UNIX, 0x8, false, 0, Kind::Symlink, 0},
        {"character device in place", 0020644, RZ_PLATFORM_UNIX, 0x0, false, 1, Kind::Special, 0},
        {"block device out of place, data not for raw devices", 0060644, RZ_PLATFORM_UNIX, 0x8, false, 0, Kind::Special,
         0},
        {"block device out of place with no device on its path", 0060644, RZ_PLATFORM_UNIX, 0x8, false, 1, Kind::None,
         0x1700002D},
        {"file type 0", 0000644, RZ_PLATFORM_UNIX, 0x8, false, 0, Kind::None, 0x1700000F},
        {"file type 0xE000", 0160644, RZ_PLATFORM_UNIX, 0x8, false, 0, Kind::None, 0x1700000F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MakeFactory(c.options);
        // The controller is shared by all rows, so each field that affects the choice is set again
        // every time.
        ctl_->unixCompanion->m_bCacheDBRestore = c.cacheDb;
        ctl_->restoreDataInRawDev = c.rawDev;
        ctl_->rawDeviceFound = 0;
        const Outcome out = Choose(Header(c.mode, "/src/item", c.platform));
        EXPECT_EQ(out.kind, c.kind);
        EXPECT_EQ(out.thrown, c.thrown);
        // A refusal is reported by the exception alone; the factory's own error code stays 0.
        EXPECT_EQ(factory_->getErrCode(), 0u);
    }
    // The mode in this message is the file type only: 0000644 without its permission bits is 0.
    EXPECT_TRUE(log_->has("Invalid mode [0] for file [/src/item]"));
}

TEST_F(ObjectChoiceTest, WithoutControllerEveryQuestionTakesItsDefault)
{
    FsRestoreUnixObjectsFactory& f = MakeFactory(0x8, false);
    // The header may die with the lambda because only the object's type is examined. The temporary
    // unique_ptr lives until the full expression ends, so KindOf sees a live object.
    EXPECT_EQ(KindOf(std::unique_ptr<FsRestoreObject>([&] {
                         RZFileHeader h = Header(0020644, "/src/tty");
                         return f.createRestoreObject(&h, 0);
                     }())
                         .get()),
              Kind::Special);
    EXPECT_EQ(f.GetLastSyncBackupTime(), 65535u);
    UserGroupID ids;
    // Nonzero starting values prove that the call really writes the zeros.
    ids.uid = 7;
    ids.gid = 8;
    f.GetCurrentUserAndGroup(&ids);
    EXPECT_EQ(ids.uid, 0u);
    EXPECT_EQ(ids.gid, 0u);
    EXPECT_FALSE(f.IsSyncRestore());
    EXPECT_FALSE(f.ShouldResetOwnershipForLaptop());
    EXPECT_FALSE(f.GetGUIFlagForTsolLLabelCheck());
}

TEST_F(ObjectChoiceTest, HoleSwitchesFollowTheObjectKind)
{
    FsRestoreUnixObjectsFactory& f = MakeFactory(0x8);
    ctl_->minHoleSize = 4096;
    // The object is deleted at once; only what its creation does to the process-wide switch
    // matters.
    auto make = [&](uint64_t mode) {
        RZFileHeader h = Header(mode, "/src/item");
        delete f.createRestoreObject(&h, 0);
    };
    // A FIFO leaves the switches alone; a regular file turns holes on with the job's minimum;
    // a device turns them off again.
    make(0010644);
    EXPECT_EQ(HoleSwitch::on(), 0);
    make(0100644);
    EXPECT_EQ(HoleSwitch::on(), 1);
    // Repeated with the switch on: a FIFO that turned it off would have passed the first check
    // unnoticed.
    make(0010644);
    EXPECT_EQ(HoleSwitch::on(), 1);
    make(0020644);
    EXPECT_EQ(HoleSwitch::on(), 0);
}

// Out of place with the data meant for raw devices: the walk up from the destination finds the
// device the item's data go into, following links above it. The job's destination directory is
// the link each test plants, so the walk meets it whatever the item's path below it.
class RawDeviceTest : public ObjectChoiceTest {
protected:
    // Moves the destination two levels down, so that a relative target with two ".." steps stays
    // inside the test's folder. Nothing is created at dest_ itself; each test plants its link
    // there.
    void SetUp() override
    {
        ObjectChoiceTest::SetUp();
        std::filesystem::remove(dest_);
        dest_ = dir_ + "/a/b/dest";
        std::filesystem::create_directories(dir_ + "/a/b");
        ctl_->restoreDataInRawDev = 1;
        struct stat st {};
        // /dev/null serves as the device. Its number is read from the system because it differs
        // between platforms.
        ASSERT_EQ(stat("/dev/null", &st), 0);
        nullRdev_ = static_cast<uint32_t>(st.st_rdev);
    }
    // The destination directory becomes a link to `target`; the factory is made after it.
    void DestinationLinksTo(const std::string& target, uint64_t options = 0x8)
    {
        std::error_code ec;
        // Removes the link itself and not what it points to, which matters when that is /dev/null.
        // A missing link is no error.
        std::filesystem::remove(dest_, ec);
        ASSERT_EQ(symlink(target.c_str(), dest_.c_str()), 0) << strerror(errno);
        // Made anew each time, so the factory starts with the link already in place and with this
        // call's options.
        MakeFactory(options);
    }

    uint32_t nullRdev_ = 0;
};

TEST_F(RawDeviceTest, DeviceThroughALinkAboveTheDestinationTakesTheItem)
{
    DestinationLinksTo("/dev/null");
    RZFileHeader h = Header(0060644, "/src/vol/disk");
    // An arbitrary number that must be replaced by that of the device found on this machine.
    h.h_rdev = 12345;
    std::unique_ptr<FsRestoreObject> object(factory_->createRestoreObject(&h, 0));
    EXPECT_EQ(KindOf(object.get()), Kind::Special);
    // The item's own name below the destination is dropped: the data go straight into the device.
    EXPECT_EQ(factory_->getFilename(), "/dev/null");
    EXPECT_EQ(factory_->getFilenameA(), "/dev/null");
    EXPECT_EQ(h.h_rdev, nullRdev_);
    EXPECT_EQ(ctl_->rawDeviceFound, 1);
    EXPECT_TRUE(log_->has("INFO: Raw Device File [/dev/null] is being restored; destRdev="));
}

TEST_F(RawDeviceTest, RelativeTargetClimbsOneLevelPerDotDotStep)
{
    // dest -> ./../../devs/nul, resolved against dest's directory a/b: two levels up is the test
    // folder, where devs/nul leads on to the device.
    std::filesystem::create_directories(dir_ + "/devs");
    ASSERT_EQ(symlink("/dev/null", (dir_ + "/devs/nul").c_str()), 0);
    // The leading "./" must not climb: from a/b the first ".." leads to a, the second to the test
    // folder.
    DestinationLinksTo("./../../devs/nul");
    RZFileHeader h = Header(0020644, "/src/vol/disk");
    std::unique_ptr<FsRestoreObject> object(factory_->createRestoreObject(&h, 0));
    EXPECT_EQ(KindOf(object.get()), Kind::Special);
    // The resolved target is logged with a slash at its end. It is itself a link, so the walk has
    // to go on from there to reach the device.
    EXPECT_TRUE(log_->has("INFO: Link Absolute Contents=[" + dir_ + "/devs/nul/]"));
    EXPECT_EQ(factory_->getFilename(), "/dev/null");
}

TEST_F(RawDeviceTest, ElevenLinksAreFollowedTheTwelfthIsALoop)
{
    for (int links : {11, 12}) {
        SCOPED_TRACE(links);
        const std::string chain = dir_ + "/chain" + std::to_string(links);
        std::filesystem::create_directories(chain);
        // dest -> chain/l1 -> ... -> chain/l<links-1> -> /dev/null: `links` links in all.
        std::string next = "/dev/null";
        // Built from the far end, each link pointing at the one made before. For 11 links this
        // makes l10 down to l1, and the destination link is the eleventh.
        for (int i = links - 1; i >= 1; --i) {
            const std::string name = chain + "/l" + std::to_string(i);
            ASSERT_EQ(symlink(next.c_str(), name.c_str()), 0);
            next = name;
        }
        DestinationLinksTo(next);
        // The round with 11 links leaves this at 1, so it is cleared before the next.
        ctl_->rawDeviceFound = 0;
        const Outcome out = Choose(Header(0060644, "/src/vol/disk"));
        if (links == 11) {
            EXPECT_EQ(out.kind, Kind::Special);
            EXPECT_EQ(ctl_->rawDeviceFound, 1);
        } else {
            // The same code as when no device is found; the log line is what tells the two apart.
            EXPECT_EQ(out.thrown, 0x1700002D);
            EXPECT_TRUE(log_->has("May be a circular link"));
        }
    }
}

TEST_F(RawDeviceTest, ContentsIntoARegularFileOnlyWithUnconditionalOverwrite)
{
    ctl_->rawDeviceAsRegularFile = 1;
    DestinationLinksTo("/dev/null");
    // With option 0x8 alone the item is refused although the device was reachable; adding 0x4
    // below lets it through.
    EXPECT_EQ(Choose(Header(0060644, "/src/vol/disk")).thrown, 0x1700002D);
    EXPECT_TRUE(log_->has("cannot be restored as a Regular file"));

    DestinationLinksTo("/dev/null", 0x8 | 0x4);
    RZFileHeader h = Header(0060644, "/src/vol/disk");
    std::unique_ptr<FsRestoreObject> object(factory_->createRestoreObject(&h, 0));
    // The header still says block device, but the object is that of a regular file, writing to the
    // device's path.
    EXPECT_EQ(KindOf(object.get()), Kind::File);
    EXPECT_EQ(factory_->getFilename(), "/dev/null");
}

TEST_F(RawDeviceTest, LinkBelowADeviceIsRestoredAtItsBackedUpPath)
{
    DestinationLinksTo("/dev/null");
    RZFileHeader h = Header(0120777, "/src/vol/lnk");
    std::unique_ptr<FsRestoreObject> object(factory_->createRestoreObject(&h, 0));
    EXPECT_EQ(KindOf(object.get()), Kind::Symlink);
    // Nothing can be created below a device, so the name falls back to the path in the header and
    // not to one under the destination.
    EXPECT_EQ(factory_->getFilename(), "/src/vol/lnk");
    EXPECT_EQ(factory_->getFilenameA(), "/src/vol/lnk");
    EXPECT_TRUE(log_->has("possibly leading to a Raw Device File is being restored in place"));
}

TEST_F(RawDeviceTest, DirectoryProbeLeavesAnExistingFileOfItsNameAlone)
{
    const std::string real = dir_ + "/realdir";
    std::filesystem::create_directories(real);
    // Occupies the name the directory probe uses, so a probe that overwrote or removed an existing
    // file would lose this text.
    std::ofstream(real + "/.tempfile0") << "keep me";
    DestinationLinksTo(real);
    RZFileHeader h = Header(0120777, "/src/vol/lnk");
    std::unique_ptr<FsRestoreObject> object(factory_->createRestoreObject(&h, 0));
    // rfind with position 0 tests for a prefix: the link is restored below the destination, since
    // the target is a real directory.
    EXPECT_EQ(factory_->getFilename().rfind(dest_ + "/", 0), 0u) << factory_->getFilename();
    std::string kept;
    std::getline(std::ifstream(real + "/.tempfile0"), kept);
    EXPECT_EQ(kept, "keep me");

    // Without a file of that name the probe is made and removed again.
    std::filesystem::remove(real + "/.tempfile0");
    // A new header, because the factory may change the one it is given, as it does with h_rdev for
    // devices.
    RZFileHeader again = Header(0120777, "/src/vol/lnk");
    delete factory_->createRestoreObject(&again, 0);
    EXPECT_FALSE(std::filesystem::exists(real + "/.tempfile0"));
}

}  // namespace
