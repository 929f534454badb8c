// The ACL codec of the restore objects: loads the ACL and attribute records of an item's option
// header and applies them to the item through its descriptor, split into what goes before the
// data and what must wait until after them.
//
// Application goes on past a failed record, so that one refused attribute does not cost the
// item the others; the first failure is kept for the caller to report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "restore/codec/format.h"

class FsOps;

namespace WqACL {

// An attribute that a data write or an owner change clears: it is set after the data.
bool isPostDataAttribute(const std::string& name);

// A failure that should fail the item (the disk or quota is full, an I/O error) rather than leave
// it restored without some of its ACLs or attributes.
bool isFatalFailure(int err);

class Helper {
public:
    // The option data (what follows the option header's 16-byte prefix). 0 loaded; -1 with the
    // last errno (EINVAL) and error text when the data cannot be decoded.
    int fromNetworkBuffer(const void* data, size_t length, uint64_t headerOptions);
    bool hasPostData() const;
    // On a descriptor of the item itself (O_PATH is enough). 0 all applied; -1 when a record
    // failed (the last errno and error say which).
    int applyBeforeData(FsOps& ops, int fd);
    int applyAfterData(FsOps& ops, int fd);
    // 0 when nothing failed.
    int getLastErrno() const { return lastErrno_; }
    const std::string& getLastError() const { return lastError_; }

private:
    int applyAcl(FsOps& ops, int fd, bool defaultAcl);
    void applyXattrs(FsOps& ops, int fd, bool postData);
    void fail(int err, const std::string& what);

    FsrOptHeader records_;
    int lastErrno_ = 0;
    unsigned failures_ = 0;
    std::string lastError_;
};

}  // namespace WqACL
