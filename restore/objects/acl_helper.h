// The ACL codec of the restore objects: loads the ACL and attribute records of an item's option
// header and applies them to the item through its descriptor, split into what goes before the
// data and what must wait until after them.
//
// Application goes on past a failed record, so that one refused attribute does not cost the
// item the others; the first failure is kept for the caller to report.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "restore/codec/format.h"

class FsOps;

namespace WqACL {

// An attribute that a data write or an owner change clears: it is set after the data.
bool isPostDataAttribute(const std::string& name);

// A failure that should fail the item (the disk or quota is full, an I/O error) rather than leave
// it restored without some of its ACLs or attributes.
bool isFatalFailure(int err);

// Object types: Hadoop restores have their own; nothing else tells them apart here.
constexpr int ACL_TYPE_FILE_SYSTEM = 19;
constexpr int ACL_TYPE_HADOOP = 17;

// Bits of the process-wide option set.
// Enforce Trusted-Solaris labels. Such labels do not exist on this system and the option data
// have no record for them, so the bit is kept and changes nothing.
constexpr int OPTION_ENFORCE_LABELS = 1;
// The destination is a Gluster volume. Kept for the job; every attribute is still applied, and
// one the volume refuses counts as any other failure.
constexpr int OPTION_GLUSTER = 8;

class Helper {
public:
    explicit Helper(int type) : type_(type) {}
    // A new object of `type` (ACL_TYPE_*); the caller shares it.
    static std::shared_ptr<Helper> getInstance(int type) { return std::make_shared<Helper>(type); }
    int type() const { return type_; }

    // The option set of the process (pipeline thread only, unguarded).
    static int GetOptions();
    static void SetOptions(int options);

    // The option data (what follows the option header's 16-byte prefix). 0 loaded; -1 with the
    // last errno (EINVAL) and error text when the data cannot be decoded.
    int fromNetworkBuffer(const void* data, size_t length, uint64_t headerOptions);
    bool hasPostData() const;
    // Whether the access ACL loaded names users or groups beyond the owner, group and others.
    bool hasExtendedAcl() const;
    // Whether the records hold a default ACL to apply.
    bool hasDefaultAcl() const { return !records_.defaultAcl.empty(); }
    // On a descriptor of the item itself (O_PATH is enough). 0 all applied; -1 when a record
    // failed (the last errno and error say which).
    int applyBeforeData(FsOps& ops, int fd);
    int applyAfterData(FsOps& ops, int fd);
    // The attribute `name` of the item on `fd` into the caller's buffer: its length, or < 0 when
    // the item has none (or it cannot be read).
    ssize_t getAttribute(FsOps& ops, int fd, const char* name, void* buffer, size_t size);
    // 0 when nothing failed.
    int getLastErrno() const { return lastErrno_; }
    const std::string& getLastError() const { return lastError_; }

private:
    int applyAcl(FsOps& ops, int fd, bool defaultAcl);
    void applyXattrs(FsOps& ops, int fd, bool postData);
    void fail(int err, const std::string& what);

    int type_;
    FsrOptHeader records_;
    int lastErrno_ = 0;
    unsigned failures_ = 0;
    std::string lastError_;
};

}  // namespace WqACL
