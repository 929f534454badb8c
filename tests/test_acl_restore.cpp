// ACLs and extended attributes of an item's option header, with failures injected through the
// file-system operations: what a refused ACL or attribute means for the item and when each one
// is applied.
#include <sys/acl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "platform/storage.h"
#include "restore/codec/format.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/restore_user.h"
#include "restore/factory/option_bits.h"
#include "restore/objects/acl_helper.h"
#include "tests/test_objects_support.h"
#include "tests/thread_ids.h"

using namespace fsr_objects_test;

namespace {

// Restores files and directories into a real directory tree with a recording layer between the
// restore objects and the file system, then checks the calls made, the item's error code, the
// job's partial-success mark and the log. Option headers are built in memory, encoded to their
// network form and given to an opened object. AclOps notes the name of a set call first and then
// either fails it with a chosen errno or passes it on. Cases of one table share the recorder, the
// log and the job, so each loop resets those it reads. An item goes through open, option header,
// data and close in that order.
constexpr uint32_t kPlatformUnix = 25;

// Records every ACL and attribute call (and whether data had reached the descriptor), and fails
// the ones named in `failures` (an attribute name, or "access" / "default" for the ACLs).
class AclOps : public FsOps {
public:
    // Call name to the errno it fails with. A hit does not use the entry up, so the same name
    // keeps failing until the map is replaced.
    std::map<std::string, int> failures;
    // Names in order of arrival, refused ones included, so one comparison checks order and
    // completeness together.
    std::vector<std::string> calls;
    // Set by the first write and not cleared in this class; assigning a fresh AclOps to ops_ is
    // what resets it.
    bool dataWritten = false;
    std::vector<std::string> afterData;

    // Recording comes before the decision, which is why a refused call still shows in `calls`. A
    // hit sets errno, because the cases differ only by errno in what the item should become, and
    // returns true so that the override returns -1. With failures["user.one"] = ENOSPC, "user.one"
    // is recorded and fails, while "user.two" is recorded and passed on.
    bool fail(const std::string& what)
    {
        calls.push_back(what);
        if (dataWritten)
            afterData.push_back(what);
        const auto it = failures.find(what);
        if (it == failures.end())
            return false;
        errno = it->second;
        return true;
    }
    // Attributes of the "lustre." namespace, kept as a Lustre file system would keep them.
    std::map<std::string, std::vector<unsigned char>> lustre;

    // Names under "lustre." stay in the map and do not reach the kernel, so a layout can be
    // restored on a file system that is not Lustre. The failure check comes first, so such a name
    // can be made to fail too. For these names the flags are ignored and a second set replaces the
    // first value.
    int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) override
    {
        if (fail(name))
            return -1;
        // rfind with position 0 can match only at the start, so this is a prefix test:
        // "user.lustre.x" does not pass it.
        if (std::string(name).rfind("lustre.", 0) == 0) {
            const auto* bytes = static_cast<const unsigned char*>(value);
            lustre[name].assign(bytes, bytes + size);
            return 0;
        }
        return FsOps::fsetxattr(fd, name, value, size, flags);
    }
    // Reads are neither recorded nor failed, so `calls` lists attempts to set and nothing else.
    ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) override
    {
        if (std::string(name).rfind("lustre.", 0) != 0)
            return FsOps::fgetxattr(fd, name, value, size);
        const auto it = lustre.find(name);
        if (it == lustre.end()) {
            // ENODATA is what Linux reports for an absent attribute, so callers see an unset
            // layout as they would on a real file system.
            errno = ENODATA;
            return -1;
        }
        // A value longer than the buffer is cut to it rather than refused with ERANGE: 32 stored
        // bytes read with size 8 give 8. A size of zero returns 0, not the stored length.
        const size_t n = std::min(size, it->second.size());
        std::copy_n(it->second.begin(), n, static_cast<unsigned char*>(value));
        return static_cast<ssize_t>(n);
    }
    // Any type other than the access ACL is recorded as "default"; these two names are also the
    // keys that `failures` uses for ACLs.
    int aclSetFd(int fd, acl_type_t type, acl_t acl) override
    {
        return fail(type == ACL_TYPE_ACCESS ? "access" : "default") ? -1 : FsOps::aclSetFd(fd, type, acl);
    }
    ssize_t write(int fd, const void* data, size_t length) override
    {
        // Raised before the write is passed on, so even a write that fails counts as the moment
        // data began.
        dataWritten = true;
        return FsOps::write(fd, data, length);
    }
    // Overridden along with write so that data sent in pieces raises the same flag; without it
    // `afterData` would miss calls that follow such a write.
    ssize_t writev(int fd, const struct iovec* pieces, int count) override
    {
        dataWritten = true;
        return FsOps::writev(fd, pieces, count);
    }
};

// Gives an access ACL and two attributes, whose expected calls are "access", "user.one",
// "user.two" in that order. An entry is tag, permission bits and, for a named user, the id. The
// entry for user 1234 makes this an extended ACL, which POSIX ACLs require to carry a mask; both
// are 4, so the user's effective right is r--.
FsrOptHeader fileRecords()
{
    FsrOptHeader opt;
    opt.accessAcl = {{FSR_ACL_TAG_USER_OBJ, 6},
                     {FSR_ACL_TAG_USER, 4, 1234},
                     {FSR_ACL_TAG_GROUP_OBJ, 4},
                     {FSR_ACL_TAG_MASK, 4},
                     {FSR_ACL_TAG_OTHER, 0}};
    opt.xattrs = {{"user.one", {'1'}}, {"user.two", {'2', '2'}}};
    return opt;
}

// Adds a job object and a one-item run to the fixture that supplies ops_, root_ and log_. Tests
// that need other steps than restoreWithRecords, such as directories or a change of user, build
// their own factory and object but still set path_, since attribute() reads from there.
class AclRestore : public OpsFixture<AclOps> {
protected:
    struct Outcome {
        // Stays -1 when the open failed and no option header was given, which keeps that apart
        // from the results 0 and 1.
        int optHeader = -1;
        ItemResult item;
    };
    // One file item: open, option header, data, close.
    Outcome restoreWithRecords(uint64_t options, const FsrOptHeader& opt, uint32_t platform = kPlatformUnix)
    {
        // Unconditional overwrite is added because the tables restore to the same path again and
        // again; the second case would otherwise meet the file of the first.
        TestFactory factory("", options | RESTORE_OPT_UNCONDITIONAL_OVERWRITE, ctl_.get());
        path_ = root_ + "/f";
        factory.setItem(path_);
        RZFileHeader hdr = makeHeader(0100640, 1000, 1000, 4);
        hdr.h_platform = platform;
        FsRestoreFile object(&hdr, &factory);
        Outcome out;
        out.item.open = object.openObject();
        if (out.item.open) {
            out.optHeader = giveRecords(object, opt);
            out.item.write = object.writeData(const_cast<char*>("data"), 4);
            out.item.close = object.closeObject();
        }
        // Read after the close, since a failure to set the capability is only known then.
        out.item.code = static_cast<unsigned long>(factory.getErrCode());
        return out;
    }
    // Takes the base type, so files and directories use the same path. Encoding the records first
    // makes the object decode them as it would a received header. The payload lives only until the
    // call returns.
    static int giveRecords(FsRestoreObject& object, const FsrOptHeader& opt)
    {
        std::vector<unsigned char> payload = EncodeOptHeaderPayload(opt);
        return object.writeOptHeader(payload.data(), static_cast<int>(payload.size()));
    }
    // The header of the directory item at path_ (root_/d).
    RZFileHeader directoryHeader(TestFactory& factory)
    {
        // Kept in the fixture so that attribute() and the ACL checks can look at the item after
        // the object is done with it.
        path_ = root_ + "/d";
        factory.setItem(path_);
        RZFileHeader hdr = makeHeader(040750);
        hdr.h_platform = kPlatformUnix;
        return hdr;
    }
    // Looks at the name itself and does not follow a link there. Any error reads as "(absent)",
    // including ERANGE for a value over 64 bytes, so compare only short values with it.
    std::string attribute(const char* name) const
    {
        char value[64] = {};
        const ssize_t n = lgetxattr(path_.c_str(), name, value, sizeof value);
        return n < 0 ? std::string("(absent)") : std::string(value, static_cast<size_t>(n));
    }
    std::string path_;
    void SetUp() override
    {
        OpsFixture<AclOps>::SetUp();
        ctl_ = std::make_unique<FclRestore>();  // after the log is captured
    }
    // The job the objects report a partial success to.
    std::unique_ptr<FclRestore> ctl_;
};

// Separates refusals from failures. EOPNOTSUPP and EPERM leave the option header result at 1 and
// the code at 0 and mark the job partially successful. ENOSPC and EDQUOT give result 0 with the
// disk-full code, and EIO at the ACL gives 0 with its own code; these three do not set the mark.
// In every case the remaining records are still tried.
TEST_F(AclRestore, RefusedAclsAndAttributesFailTheItemOnlyWhenTheDiskIsFull)
{
    struct Case {
        const char* name;
        // An empty string means that nothing is made to fail.
        const char* failing;
        int err;
        int optHeader;
        unsigned long code;
        bool partial;
        // The job event, raised once per process for each kind (the cases run in this order).
        const char* event;
    };
    // The last row meets EOPNOTSUPP a second time: the item is partial again, but the event of the
    // second row has already been raised in this process, so none is expected. Moving or adding
    // rows changes which one sees the event.
    const Case cases[] = {
        {"no failure", "", 0, 1, 0, false, ""},
        {"ACLs not supported", "access", EOPNOTSUPP, 1, 0, true, "Event major 0x1700005f"},
        {"attribute refused", "user.one", EPERM, 1, 0, true, "Event major 0x17000060"},
        {"full disk at an attribute", "user.one", ENOSPC, 0, FCL_ERR_DISK_FULL, false, ""},
        {"quota at an attribute", "user.two", EDQUOT, 0, FCL_ERR_DISK_FULL, false, ""},
        {"i/o error at the ACL", "access", EIO, 0, FCL_ERR_ACL_SET, false, ""},
        {"not supported again", "user.two", EOPNOTSUPP, 1, 0, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ops_ = AclOps();
        if (*c.failing != '\0')
            ops_.failures[c.failing] = c.err;
        log_->clear();
        // The mark belongs to the shared job, so without this reset a refused row would make every
        // later row look partial.
        ctl_->partialSuccess = 0;
        const Outcome out = restoreWithRecords(RESTORE_OPT_RESTORE_ACLS, fileRecords());
        EXPECT_EQ(ctl_->partialSuccess != 0, c.partial);
        EXPECT_EQ(out.item.open, 1);
        EXPECT_EQ(out.optHeader, c.optHeader);
        EXPECT_EQ(out.item.code, c.code);
        // Every record is tried, the refused one too.
        EXPECT_EQ(ops_.calls, (std::vector<std::string>{"access", "user.one", "user.two"}));
        EXPECT_EQ(log_->has("WqACL::Helper::set failed"), c.err != 0);
        EXPECT_EQ(log_->count("Event major"), *c.event != '\0' ? 1 : 0);
        if (*c.event != '\0') {
            EXPECT_TRUE(log_->has(c.event));
        }
        // An item failed by the full disk leaves the copy before it as it was: the one the
        // refused attribute left without user.one.
        if (c.err != EPERM && c.err != ENOSPC) {
            // The quota row ends with the disk-full code, so the path still holds the copy from
            // the EPERM row, which lacks user.one: "(absent)". The EIO row fails with another
            // code, and its user.one is expected to be "1". The EPERM and ENOSPC rows are left out
            // of this check.
            EXPECT_EQ(attribute("user.one"), c.code == FCL_ERR_DISK_FULL ? "(absent)" : "1");
        }
    }
}

// Linux drops security.capability when a file is written to, so setting it along with the other
// attributes would lose it again. The option header therefore reports 1 in both rows, and a
// failure can only show later.
TEST_F(AclRestore, CapabilityIsSetAfterTheDataAndItsFailureCountsAtTheClose)
{
    FsrOptHeader opt;
    // Both rows fail the capability inside AclOps, so its twenty bytes do not reach the kernel and
    // their content does not matter.
    opt.xattrs = {{"user.before", {'b'}}, {"security.capability", std::vector<unsigned char>(20, 0)}};
    struct Case {
        const char* name;
        int err;
        int close;
        unsigned long code;
    };
    const Case cases[] = {
        {"refused", EPERM, 1, 0},
        {"full disk", ENOSPC, 1, FCL_ERR_DISK_FULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ops_ = AclOps();
        ops_.failures["security.capability"] = c.err;
        const Outcome out = restoreWithRecords(RESTORE_OPT_RESTORE_ACLS, opt);
        EXPECT_EQ(out.optHeader, 1);
        // The close reports 1 even on a full disk; there the failure is carried by the error code
        // alone.
        EXPECT_EQ(out.item.close, c.close);
        EXPECT_EQ(out.item.code, c.code);
        // Equality with a single entry proves two things: the capability came after the data, and
        // user.before did not.
        EXPECT_EQ(ops_.afterData, std::vector<std::string>{"security.capability"});
        EXPECT_EQ(attribute("user.before"), "b");
    }
}

// Records that are left aside on purpose are no failure: the option header and the close report 1,
// the code stays 0 and no set call is made.
TEST_F(AclRestore, NothingIsAppliedWithoutTheJobOptionOrFromAForeignPlatform)
{
    struct Case {
        const char* name;
        uint64_t options;
        uint32_t platform;
        const char* logged;
    };
    const Case cases[] = {
        {"ACLs not requested", 0, kPlatformUnix, "ACL Restore is disabled based on job option"},
        {"foreign platform", RESTORE_OPT_RESTORE_ACLS, 13, "incompatible with running OS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ops_ = AclOps();
        log_->clear();
        // Two items are needed to show that the reason is logged once and not per item; with one
        // item the count of 1 below would prove nothing.
        for (int item = 0; item < 2; ++item) {
            const Outcome out = restoreWithRecords(c.options, fileRecords(), c.platform);
            EXPECT_EQ(out.optHeader, 1);
            EXPECT_EQ(out.item.close, 1);
            EXPECT_EQ(out.item.code, 0u);
        }
        EXPECT_TRUE(ops_.calls.empty());
        EXPECT_EQ(log_->count(c.logged), 1);
    }
}

// The default ACL is recorded ahead of the attribute, and both are read back from the disk. No
// data step is involved for a directory.
TEST_F(AclRestore, DirectoryGetsItsDefaultAclThroughADescriptorOfItsOwn)
{
    FsrOptHeader opt;
    opt.defaultAcl = {{FSR_ACL_TAG_USER_OBJ, 7},
                      {FSR_ACL_TAG_USER, 5, 1234},
                      {FSR_ACL_TAG_GROUP_OBJ, 5},
                      {FSR_ACL_TAG_MASK, 5},
                      {FSR_ACL_TAG_OTHER, 0}};
    opt.xattrs = {{"user.dir", {'d'}}};
    TestFactory factory("", RESTORE_OPT_RESTORE_ACLS, ctl_.get());
    RZFileHeader hdr = directoryHeader(factory);
    FsRestoreDirectory dir(&hdr, &factory);
    ASSERT_EQ(dir.openObject(), 1);
    EXPECT_EQ(giveRecords(dir, opt), 1);
    EXPECT_EQ(dir.closeObject(), 1);
    EXPECT_EQ(factory.getErrCode(), 0u);
    EXPECT_EQ(ops_.calls, (std::vector<std::string>{"default", "user.dir"}));
    EXPECT_EQ(attribute("user.dir"), "d");
    acl_t acl = acl_get_file(path_.c_str(), ACL_TYPE_DEFAULT);
    ASSERT_NE(acl, nullptr);
    char* text = acl_to_text(acl, nullptr);
    // Permission 5 is 4 + 1, so r-x, and the mask of 5 takes nothing away. acl_to_text prints the
    // number 1234 only while no account has that id.
    EXPECT_NE(std::string(text).find("user:1234:r-x"), std::string::npos) << text;
    // Both the text and the ACL are allocated by libacl and are released through acl_free.
    acl_free(text);
    acl_free(acl);
}

// The directory is exchanged for a link between the open and the option header. The object must
// notice that the name leads elsewhere before its first set call, so `calls` stays empty, the
// link's target gets no attribute and the option header still reports 1.
TEST_F(AclRestore, LinkPlantedAtADirectorysNameIsNotFollowed)
{
    FsrOptHeader opt;
    opt.xattrs = {{"user.dir", {'d'}}};
    TestFactory factory("", RESTORE_OPT_RESTORE_ACLS, ctl_.get());
    const std::string victim = root_ + "/victim";
    ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
    RZFileHeader hdr = directoryHeader(factory);
    FsRestoreDirectory dir(&hdr, &factory);
    ASSERT_EQ(dir.openObject(), 1);
    // Has to follow openObject: the object has by then accepted the directory that this removes.
    ASSERT_EQ(rmdir(path_.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), path_.c_str()), 0);
    EXPECT_EQ(giveRecords(dir, opt), 1);
    char value[8];
    // A negative result means that the attribute is absent from the directory the link points to.
    EXPECT_LT(lgetxattr(victim.c_str(), "user.dir", value, sizeof value), 0);
    EXPECT_TRUE(ops_.calls.empty());
    // Not silent: the job ends partially successful.
    EXPECT_NE(ctl_->partialSuccess, 0);
    EXPECT_TRUE(log_->has("WqACL::Helper::set failed"));
}

// A header that fails to decode neither fails the item nor passes unnoticed: the call returns 1,
// the job is marked partially successful and a line is logged.
TEST_F(AclRestore, RecordsThatCannotBeDecodedAreNotSilentlyDropped)
{
    TestFactory factory("", RESTORE_OPT_RESTORE_ACLS, ctl_.get());
    RZFileHeader hdr = directoryHeader(factory);
    FsRestoreDirectory dir(&hdr, &factory);
    ASSERT_EQ(dir.openObject(), 1);
    std::vector<unsigned char> payload = EncodeOptHeaderPayload(fileRecords());
    // Cut inside the last record, and shorter than the prefix.
    for (const size_t length : {payload.size() - 1, size_t{8}}) {
        SCOPED_TRACE(length);
        // Cleared for each length, so that the second one has to raise the mark and the log line
        // by itself.
        ctl_->partialSuccess = 0;
        log_->clear();
        EXPECT_EQ(dir.writeOptHeader(payload.data(), static_cast<int>(length)), 1);
        EXPECT_NE(ctl_->partialSuccess, 0);
        EXPECT_TRUE(log_->has("WqACL::Helper::fromNetworkBuffer failed"));
    }
    // With only the last byte cut off, the ACL and user.one are still complete, yet nothing was
    // applied: the header is used as a whole or not at all.
    EXPECT_TRUE(ops_.calls.empty());
    EXPECT_EQ(dir.closeObject(), 1);
    EXPECT_EQ(factory.getErrCode(), 0u);
}

// A factory whose job turned the label check off.
class LabelCheckOffFactory : public TestFactory {
public:
    using TestFactory::TestFactory;
    void turnLabelCheckOff() { labelCheckNotEnforced_ = true; }
};

// Enforcing labels is the default, with or without a job. Turning the check off gives 0, and a
// Gluster destination gives the Gluster option alone.
TEST_F(AclRestore, CodecOptionsFollowTheLabelCheckAndAGlusterDestination)
{
    FsrOptHeader opt;
    opt.xattrs = {{"user.keep", {'k'}},
                  {"trusted.gfid", std::vector<unsigned char>(16, 1)},
                  {"trusted.glusterfs.volume-id", std::vector<unsigned char>(16, 2)}};
    struct Case {
        const char* name;
        bool withJob;
        int driverMode;  // of the job's storage context; 0 leaves it as the job made it
        bool labelCheckOff;
        int codecOptions;
        std::vector<std::string> calls;
    };
    // The same list serves every row, because none of the options may keep one of these attributes
    // from being tried.
    const std::vector<std::string> all = {"user.keep", "trusted.gfid", "trusted.glusterfs.volume-id"};
    const Case cases[] = {
        {"plain destination", true, 0, false, WqACL::OPTION_ENFORCE_LABELS, all},
        {"label check turned off by the job", true, 0, true, 0, all},
        {"Gluster volume", true, 5, false, WqACL::OPTION_GLUSTER, all},
        {"no job", false, 0, false, WqACL::OPTION_ENFORCE_LABELS, all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The codec options are read through a static call and outlast an item, so the process
        // state is cleared to let each row set its own.
        FsRestoreUnixObject::ResetProcessStateForTests();
        ops_ = AclOps();
        RZHSMLowLevelCtx context(c.driverMode);
        // The row's context lives on the stack for one iteration, so the job's own pointer is kept
        // here and put back once the object is gone.
        RZHSMLowLevelCtx* const saved = ctl_->hsmContext;
        if (c.driverMode != 0)
            ctl_->hsmContext = &context;
        LabelCheckOffFactory factory("", RESTORE_OPT_RESTORE_ACLS | RESTORE_OPT_UNCONDITIONAL_OVERWRITE,
                                     c.withJob ? ctl_.get() : nullptr);
        if (c.labelCheckOff)
            factory.turnLabelCheckOff();
        path_ = root_ + "/g";
        factory.setItem(path_);
        RZFileHeader hdr = makeHeader(0100640);
        hdr.h_platform = kPlatformUnix;
        {
            FsRestoreFile object(&hdr, &factory);
            ASSERT_EQ(object.openObject(), 1);
            EXPECT_EQ(giveRecords(object, opt), 1);
            EXPECT_EQ(object.closeObject(), 1);
        }
        ctl_->hsmContext = saved;
        EXPECT_EQ(WqACL::Helper::GetOptions(), c.codecOptions);
        EXPECT_EQ(ops_.calls, c.calls);
        // Only this one is read back: setting a trusted attribute needs CAP_SYS_ADMIN, so whether
        // the other two reach the disk depends on who runs the test.
        EXPECT_EQ(attribute("user.keep"), "k");
    }
}

// A file or directory object on a Lustre destination (the destination check is the factory's).
template <class Object>
class OnLustre : public Object {
public:
    using Object::Object;
    int openObject() override
    {
        const int r = Object::openObject();
        // Set after the base open, so it overrides whatever the open found. `this->` is needed
        // because the base depends on the template parameter.
        this->onLustre_ = true;
        return r;
    }
};

// A file whose records carry a layout must not ask for the default stripe. A file without one asks
// for it, and a directory without one does neither and logs neither line.
TEST_F(AclRestore, RestoredLustreLayoutStandsInsteadOfTheDefaultStripe)
{
    const FsrXattr layout{"lustre.lov", std::vector<unsigned char>(32, 7)};
    struct Case {
        const char* name;
        bool directory;
        bool withLayout;
        const char* logged;  // "" for neither line
        bool defaultStripe;  // the first write asks for the default stripe
    };
    const Case cases[] = {
        {"file with its layout", false, true, "Retrieved XATTR: lustre.lov", false},
        {"file without a layout", false, false, "lustre.lov not found", true},
        {"directory without a layout", true, false, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ops_ = AclOps();
        log_->clear();
        FsrOptHeader opt;
        opt.xattrs = {{"user.x", {'x'}}};
        if (c.withLayout)
            opt.xattrs.push_back(layout);
        TestFactory factory("", RESTORE_OPT_RESTORE_ACLS | RESTORE_OPT_UNCONDITIONAL_OVERWRITE, ctl_.get());
        RZFileHeader hdr = c.directory ? directoryHeader(factory) : makeHeader(0100640, 1000, 1000, 4);
        if (!c.directory) {
            path_ = root_ + "/lustre-file";
            factory.setItem(path_);
            hdr.h_platform = kPlatformUnix;
        }
        std::unique_ptr<FsRestoreUnixObject> object;
        if (c.directory)
            object = std::make_unique<OnLustre<FsRestoreDirectory>>(&hdr, &factory);
        else
            object = std::make_unique<OnLustre<FsRestoreFile>>(&hdr, &factory);
        ASSERT_EQ(object->openObject(), 1);
        EXPECT_EQ(giveRecords(*object, opt), 1);
        // Only a file has data, and its first write is where a missing layout is dealt with.
        if (!c.directory) {
            EXPECT_EQ(object->writeData(const_cast<char*>("data"), 4), 1);
        }
        EXPECT_EQ(object->closeObject(), 1);
        EXPECT_EQ(factory.getErrCode(), 0u);
        // Adding the two counts shows that exactly one of the lines came, not merely that the
        // expected one is there.
        EXPECT_EQ(log_->count("Retrieved XATTR: lustre.lov") + log_->count("lustre.lov not found"),
                  *c.logged != '\0' ? 1 : 0);
        if (*c.logged != '\0') {
            EXPECT_TRUE(log_->has(c.logged));
        }
        EXPECT_EQ(log_->has("ioctl setstripe for"), c.defaultStripe);
    }
}

// The rest of the enclosing scope runs as a restore-as job's pipeline thread runs: this thread's
// file-system ids those of `uid`, ownership preserved.
class RestoringAs {
public:
    // FsrThreadBecomeRestoreUser takes no arguments, so the globals that describe the user have to
    // be filled in before it is called. The result is stored because a constructor cannot hold a
    // fatal gtest assertion; callers check switched().
    RestoringAs(uid_t uid, gid_t gid)
    {
        uName = "restore-as";
        uPwd = passwd{};
        uPwd.pw_uid = uid;
        uPwd.pw_gid = gid;
        g_preserveOwnership = true;
        g_impersonated = 1;
        switched_ = FsrThreadBecomeRestoreUser();
    }
    // Undoes the switch from left to right: the thread first, then the process's user ids, then
    // its group ids. The user goes before the group because setting group ids freely needs root's
    // privilege. The globals are cleared last.
    ~RestoringAs()
    {
        if (!FsrThreadBecomeStartupUser() || setresuid(uid_orig, uid_orig, uid_orig) != 0 ||
            setresgid(gid_orig, gid_orig, gid_orig) != 0)
            std::abort();  // a test process left with other ids would spoil every later test
        g_impersonated = 0;
        g_preserveOwnership = false;
        uPwd = passwd{};
        uName.clear();
    }
    bool switched() const { return switched_; }

private:
    bool switched_ = false;
};

// Setting an ACL takes the file's owner or a privileged user, and the restore-as user owns none of
// these items. The ACL is therefore applied only where this job made the item; on an item that was
// there before it is refused, and the job is marked partially successful.
TEST_F(AclRestore, ItemsMadeWithTheirOwnerGetTheirAclsAsTheStartUpUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "switching to a restore-as user and back needs root";
    constexpr uid_t kRestoreAs = 65534;
    FsrOptHeader opt;
    opt.accessAcl = fileRecords().accessAcl;
    struct Case {
        const char* name;
        bool directory;
        bool existedBefore;
        bool madeOnTheWay;  // the directory item was made here on the way to an earlier item
        bool applied;
    };
    const Case cases[] = {
        {"new file", false, false, false, true},
        {"directory made on the way", true, true, true, true},
        {"existing file", false, true, false, false},
        {"existing directory", true, true, false, false},
    };
    // The restore-as user may reach the items (but owns none of them).
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ops_ = AclOps();
        ctl_->partialSuccess = 0;
        TestFactory factory("", RESTORE_OPT_RESTORE_ACLS | RESTORE_OPT_UNCONDITIONAL_OVERWRITE, ctl_.get());
        RZFileHeader hdr = c.directory ? directoryHeader(factory) : makeHeader(0100640);
        if (!c.directory) {
            path_ = root_ + "/as-user";
            factory.setItem(path_);
            hdr.h_platform = kPlatformUnix;
        }
        // Rows share paths, so what an earlier row left would turn the next "new" item into an
        // existing one.
        std::filesystem::remove_all(path_);
        if (c.existedBefore) {
            if (c.directory)
                ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
            else
                writeFile(path_, "old");
        }
        std::unique_ptr<FsRestoreUnixObject> object;
        if (c.directory)
            object = std::make_unique<FsRestoreDirectory>(&hdr, &factory);
        else
            object = std::make_unique<FsRestoreFile>(&hdr, &factory);
        ASSERT_EQ(object->openObject(), 1);
        {
            // Only the option header runs as the restore-as user. The open before this block and
            // the close after it belong to the start-up user.
            RestoringAs as(kRestoreAs, kRestoreAs);
            ASSERT_TRUE(as.switched());
            // Set by hand to the state that making the directory on the way would have left, and
            // cleared before the block ends so that the next row starts without it.
            g_setACL = c.madeOnTheWay;
            EXPECT_EQ(giveRecords(*object, opt), 1);
            // Back to the restore-as user for the rest of the job.
            const fsrtest::ThreadIds ids = fsrtest::ReadThreadIds("thread-self");
            // Index 3 is the file-system id, after the real, effective and saved ones.
            EXPECT_EQ(ids.uids[3], static_cast<long>(kRestoreAs));
            EXPECT_EQ(ids.gids[3], static_cast<long>(kRestoreAs));
            g_setACL = false;
        }
        EXPECT_EQ(object->closeObject(), 1);
        EXPECT_EQ(factory.getErrCode(), 0u);
        acl_t acl = acl_get_file(path_.c_str(), ACL_TYPE_ACCESS);
        ASSERT_NE(acl, nullptr);
        char* text = acl_to_text(acl, nullptr);
        // The ACL gives user 1234 permission 4 under a mask of 4, which prints as r--; a refused
        // ACL leaves no such entry.
        EXPECT_EQ(std::string(text).find("user:1234:r--") != std::string::npos, c.applied) << text;
        acl_free(text);
        acl_free(acl);
        // A refusal is not silent.
        EXPECT_EQ(ctl_->partialSuccess != 0, !c.applied);
    }
}

}  // namespace
