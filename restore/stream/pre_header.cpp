// The pre-header handler and the hard-link names of PL_FS_OPT_HDR2.
//
// Pipeline thread only. The record is filled as the item header expects it. Hard-link groups and
// storage-management stubs are not built: a group's first item is restored as an item of its own
// (its other names cannot be linked to it and are reported as not restored), and an item that
// only a stub-aware restore can make is refused with "stub cannot be restored here".
#include "restore/stream/pre_header.h"

#include <cstring>
#include <string>

#include "platform/error_codes.h"
#include "platform/log.h"
#include "restore/codec/format.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/not_available.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"

namespace {

const char* const kHardLinkGroups = "Linking the names of hard-link groups";
const char* const kStubs = "Restoring storage-management stubs";

bool isStubItem(uint32_t flags)
{
    return (flags & PREHDR_FLAG_STUB_WITHOUT_DATA) ||
           ((flags & PREHDR_FLAG_HLINK_FIRST) && (flags & PREHDR_FLAG_STUB_WITH_DATA));
}

}  // namespace

uint32_t FsrItemRefusedByPreHeader(const FSRPreHeader& preHeader, uint64_t options)
{
    // A synthetic full takes every item as it comes.
    if ((options & RESTORE_OPT_SYNTHETIC_FULL) || !isStubItem(preHeader.flags))
        return 0;
    FsrLogNotAvailable(kStubs);
    return FCL_ERR_STUB_NOT_RESTORABLE;
}

int FclRestore::OnBufferPlFsPreHdr(void* buffer, FSRPreHeader* preHeader)
{
    if (buffer == nullptr || preHeader == nullptr)
        return 1;
    FsrPipelineHeader pipelineHeader;
    if (DecodePipelineHeader(buffer, FSR_PIPELINE_HEADER_SIZE, &pipelineHeader).IsError() ||
        pipelineHeader.payloadLength < FSR_PRE_HEADER_SIZE) {
        FSR_LOG(-1, "Pre-header buffer too short (%u bytes); ignored",
                static_cast<unsigned>(pipelineHeader.payloadLength));
        return 1;
    }
    FSRPreHeader net;
    std::memcpy(static_cast<void*>(&net), static_cast<const char*>(buffer) + FSR_PIPELINE_HEADER_SIZE,
                FSR_PRE_HEADER_SIZE);
    ConvertFSRPreHeaderByteOrder(&net, preHeader);
    FSR_LOG(2, "link name [%s]", preHeader->linkName);

    const uint64_t options = factory ? factory->getOptions() : 0;
    const uint32_t flags = preHeader->flags;
    // A synthetic full takes every item as it comes; a stub item is refused by its item header.
    if ((options & RESTORE_OPT_SYNTHETIC_FULL) || isStubItem(flags))
        return 1;

    FSR_LOG(3, "Received link name in preheader %s flag:0x%x", preHeader->linkName, flags);
    const bool link = flags & PREHDR_FLAG_HLINK;
    const bool stubCopy = flags & PREHDR_FLAG_STUB_WITH_DATA;
    if (!link && !stubCopy)
        return 1;
    if (flags & PREHDR_FLAG_HLINK_FIRST) {
        // A group's first name: its item follows and is restored under its own name.
        FsrLogNotAvailable(kHardLinkGroups);
        return 1;
    }

    // Another name of the group's file, or a copy of its stub: no group holds the file, so the
    // name is not made.
    std::string name = preHeader->linkName;
    if (!name.empty() && name.back() == '/')
        name.pop_back();
    FsrLogNotAvailable(stubCopy ? kStubs : kHardLinkGroups);
    if (stubCopy)
        HandleRestoreFileUpdate(name.c_str(), static_cast<int>(FCL_ERR_STUB_NOT_RESTORABLE), nullptr, " DATA");
    else
        HandleRestoreFileUpdate(name.c_str(), static_cast<int>(FCL_ERR_NOT_PRESENT), nullptr, std::string());
    return 1;
}

int FclRestore::OnBufferPlFsOptHdr2(void*, int)
{
    if (!bDelayOpenObject) {
        FSR_LOG(0, "WARNING:  Ignoring PL_FS_OPT_HDR2 buffer as not relevant on Unix.");
        return 1;
    }
    // The names of a held hard-link carrier; nothing holds one until groups are built.
    FsrLogNotAvailable(kHardLinkGroups);
    return 1;
}
