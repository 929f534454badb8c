/*
 * Turns an item's decoded ACL and attribute records into libacl objects and setxattr calls on a
 * descriptor. fromNetworkBuffer has to run first: it fills the records and clears the failure
 * state that the apply calls add to. The access ACL, the default ACL and ordinary attributes are
 * applied before the data, security.capability after them. Each failed record goes through fail(),
 * which counts it and keeps the first error, and each phase compares the count before and after to
 * get its result.
 */
#include "restore/objects/acl_helper.h"

#include <sys/acl.h>

#include <cerrno>
#include <cstring>

#include "restore/objects/fs_ops.h"

namespace WqACL {

namespace {

int g_options = 0;

acl_tag_t systemTag(uint16_t tag)
{
    switch (tag) {
    case FSR_ACL_TAG_USER_OBJ:
        return ACL_USER_OBJ;
    case FSR_ACL_TAG_USER:
        return ACL_USER;
    case FSR_ACL_TAG_GROUP_OBJ:
        return ACL_GROUP_OBJ;
    case FSR_ACL_TAG_GROUP:
        return ACL_GROUP;
    case FSR_ACL_TAG_MASK:
        return ACL_MASK;
    case FSR_ACL_TAG_OTHER:
        return ACL_OTHER;
    default:
        return ACL_UNDEFINED_TAG;
    }
}

// The entries as a libacl object; null with errno when an entry cannot be expressed.
acl_t makeAcl(const std::vector<FsrAclEntry>& entries)
{
    // The size is only an initial capacity. acl_create_entry may move the object as it grows,
    // which is why it gets the address of acl.
    acl_t acl = acl_init(static_cast<int>(entries.size()));
    if (acl == nullptr)
        return nullptr;
    for (const FsrAclEntry& e : entries) {
        acl_entry_t entry = nullptr;
        acl_permset_t perms = nullptr;
        const acl_tag_t tag = systemTag(e.tag);
        // The chain stops at the first failed call, so errno still belongs to that call when it is
        // read below.
        bool ok = tag != ACL_UNDEFINED_TAG && acl_create_entry(&acl, &entry) == 0 &&
                  acl_set_tag_type(entry, tag) == 0 && acl_get_permset(entry, &perms) == 0 &&
                  acl_clear_perms(perms) == 0;
        // Only named users and groups carry an id; libacl refuses a qualifier on the other tags.
        if (ok && (tag == ACL_USER || tag == ACL_GROUP)) {
            const id_t id = e.qualifier;
            ok = acl_set_qualifier(entry, &id) == 0;
        }
        // The permission bits are those of a file mode: 6 is 4 + 2, so read and write are added.
        for (const auto& [bit, perm] : {std::pair{4, ACL_READ}, {2, ACL_WRITE}, {1, ACL_EXECUTE}})
            if (ok && (e.perm & bit) != 0)
                ok = acl_add_perm(perms, perm) == 0;
        if (!ok) {
            // Kept before acl_free, which may change errno. An unknown tag stops before any libacl
            // call, so it has no errno of its own and gets EINVAL.
            const int err = tag == ACL_UNDEFINED_TAG ? EINVAL : errno;
            acl_free(acl);
            errno = err;
            return nullptr;
        }
    }
    return acl;
}

}  // namespace

bool isPostDataAttribute(const std::string& name)
{
    return name == "security.capability";
}

int Helper::GetOptions()
{
    return g_options;
}

void Helper::SetOptions(int options)
{
    g_options = options;
}

int Helper::fromNetworkBuffer(const void* data, size_t length, uint64_t /*headerOptions*/)
{
    records_ = {};
    lastErrno_ = 0;
    failures_ = 0;
    lastError_.clear();
    if (DecodeOptHeaderData(data, length, &records_).IsError()) {
        // Drops whatever was decoded before the error, so a later apply finds nothing to set.
        records_ = {};
        fail(EINVAL, "the ACL and attribute records cannot be decoded");
        return -1;
    }
    return 0;
}

bool Helper::hasPostData() const
{
    for (const FsrXattr& x : records_.xattrs)
        if (isPostDataAttribute(x.name))
            return true;
    return false;
}

bool Helper::hasExtendedAcl() const
{
    for (const FsrAclEntry& e : records_.accessAcl)
        if (e.tag == FSR_ACL_TAG_USER || e.tag == FSR_ACL_TAG_GROUP || e.tag == FSR_ACL_TAG_MASK)
            return true;
    return false;
}

bool isFatalFailure(int err)
{
    return err == ENOSPC || err == EDQUOT || err == EIO;
}

void Helper::fail(int err, const std::string& what)
{
    ++failures_;
    // The first failure is the one reported.
    if (lastErrno_ != 0)
        return;
    lastErrno_ = err;
    lastError_ = what + ": " + std::strerror(err);
}

int Helper::applyAcl(FsOps& ops, int fd, bool defaultAcl)
{
    const std::vector<FsrAclEntry>& entries = defaultAcl ? records_.defaultAcl : records_.accessAcl;
    // No entries means nothing to set, not an ACL to clear: the one on the item stays.
    if (entries.empty())
        return 0;
    const char* kind = defaultAcl ? "default ACL" : "access ACL";
    acl_t acl = makeAcl(entries);
    if (acl == nullptr) {
        fail(errno, kind);
        return -1;
    }
    const int r = ops.aclSetFd(fd, defaultAcl ? ACL_TYPE_DEFAULT : ACL_TYPE_ACCESS, acl);
    const int err = errno;
    acl_free(acl);
    if (r != 0)
        fail(err, kind);
    return r;
}

void Helper::applyXattrs(FsOps& ops, int fd, bool postData)
{
    for (const FsrXattr& x : records_.xattrs) {
        if (isPostDataAttribute(x.name) != postData)
            continue;
        if (ops.fsetxattr(fd, x.name.c_str(), x.value.data(), x.value.size(), 0) != 0)
            fail(errno, "attribute " + x.name);
    }
}

int Helper::applyBeforeData(FsOps& ops, int fd)
{
    const unsigned before = failures_;
    applyAcl(ops, fd, false);
    applyAcl(ops, fd, true);
    applyXattrs(ops, fd, false);
    // The count is compared, not lastErrno_, which may still hold an earlier error: going from 2
    // to 3 gives -1, staying at 2 gives 0.
    return failures_ == before ? 0 : -1;
}

int Helper::applyAfterData(FsOps& ops, int fd)
{
    const unsigned before = failures_;
    applyXattrs(ops, fd, true);
    return failures_ == before ? 0 : -1;
}

ssize_t Helper::getAttribute(FsOps& ops, int fd, const char* name, void* buffer, size_t size)
{
    return ops.fgetxattr(fd, name, buffer, size);
}

}  // namespace WqACL
