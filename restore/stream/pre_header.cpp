// The pre-header handler (PL_FS_PREHDR): fills the record that the next item header reads, and
// does what a pre-header completes by itself: the identifiers of a Lanyx item, the hard-link steps
// (restore/stream/hard_links.cpp) and copies of a stub.
//
// Pipeline thread only. The storage-management stub layer is not part of this library: an item
// that only a stub-aware restore can make is refused at its header with "stub cannot be
// restored here", and so is a copy of such a stub. A further iPhoto link is a copy of the last
// image restored, made under the free name that the iPhoto path rules find.
#include "restore/stream/pre_header.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/error_codes.h"
#include "platform/fileutil.h"
#include "platform/log.h"
#include "restore/codec/format.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/controller/not_available.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/unix/companion.h"

namespace {

const char* const kStubs = "Restoring storage-management stubs";

bool isStubItem(uint32_t flags)
{
    return (flags & PREHDR_FLAG_STUB_WITHOUT_DATA) ||
           ((flags & PREHDR_FLAG_HLINK_FIRST) && (flags & PREHDR_FLAG_STUB_WITH_DATA));
}

// The three parts of a Lanyx sync name "GUID|path|version tag" ("" for a missing part).
void splitLanyxName(const std::string& raw, std::string parts[3])
{
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        if (start > raw.size())
            break;
        const size_t bar = raw.find('|', start);
        parts[i] = raw.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        start = bar == std::string::npos ? raw.size() + 1 : bar + 1;
    }
}

// Copies the image restored last to the free name of a further photo link, making its folder
// when it is missing. 0 copied, else the link's item error code (logged).
int copyIphotoImage(const std::string& image, const std::string& destination)
{
    std::string parent, name;
    if (!FXPath::SplitParentPath(destination, parent, name).IsError() && !parent.empty() &&
        access_utf(parent.c_str(), F_OK) != 0) {
        const CYvError err = FXFile::CreateFoldersIteratively(parent);
        if (err.IsError())
            FSR_LOG(-1, "Create directory failed %s, error %s", parent.c_str(), err.AsString(2).c_str());
    }
    FSR_LOG(3, "Copy file %s, %s", image.c_str(), destination.c_str());
    const CYvError err = FXFile::WQCopyFile(image, destination, 0);
    if (!err.IsError())
        return 0;
    FSR_LOG(-1, "WQCopyFile(%s, %s) failed, error='%s'", image.c_str(), destination.c_str(), err.AsString(2).c_str());
    // The link is not on disk: it is not reported as restored.
    return static_cast<int>(FCL_ERR_CREATE);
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
    // The name as it came, bounded by its field whatever the stream put there.
    std::string raw(net.linkName, strnlen(net.linkName, sizeof net.linkName));

    if (unixCompanion && unixCompanion->IsLanyxRestore()) {
        std::string path = raw;
        std::replace(path.begin(), path.end(), '\\', '/');
        FSR_LOG(4, "PreHdr path [%s] normalized to [%s]", raw.c_str(), path.c_str());
        unixCompanion->m_lanyxSyncPath = path;
        return 1;
    }
    if (unixCompanion && unixCompanion->IsLanyxSyncRestore()) {
        std::string parts[3];
        splitLanyxName(raw, parts);
        const char* missing = parts[0].empty()   ? "Empty GUID"
                              : parts[1].empty() ? "Empty RealPath"
                              : parts[2].empty() ? "Empty VTag"
                                                 : nullptr;
        if (missing != nullptr) {
            FSR_LOG(-1, "Invalid preHdr recieved for Lanyx Sync restore '%s'", missing);
            return 1;
        }
        FSRPreHeader host;
        ConvertFSRPreHeaderByteOrder(&net, &host);
        unixCompanion->SetLanyxSyncObjects(parts[0], parts[1], parts[2],
                                           (host.flags & PREHDR_FLAG_LANYX_LAST_FILE) != 0);
        return 1;
    }

    ConvertFSRPreHeaderByteOrder(&net, preHeader);
    // Reference copies: the link's name below its client's name too.
    std::string refCopyName;
    if (unixCompanion && unixCompanion->IsRefCopyRestore() && setParams && setParams->destDir &&
        setParams->destDir[0] &&
        unixCompanion->TranslateRefCopyName(factory, raw.c_str(), setParams->restoreOptions, refCopyName)) {
        std::snprintf(preHeader->linkName, sizeof preHeader->linkName, "%s", refCopyName.c_str());
        raw = preHeader->linkName;
    }
    FSR_LOG(2, "link name [%s]", preHeader->linkName);

    const uint64_t options = factory ? factory->getOptions() : 0;
    const uint32_t flags = preHeader->flags;
    if (options & RESTORE_OPT_SYNTHETIC_FULL)
        return 1;
    std::string photo;
    bool deep = false;
    if (unixCompanion && unixCompanion->IsIphotoSmartContent(raw, photo, deep)) {
        iPhotoLink(raw, photo, flags);
        return 1;
    }
    if (flags & PREHDR_FLAG_STUB_WITHOUT_DATA) {
        g_bStubWithNoData = true;
        FSR_LOG(5, "Found a stub with no data");
        return 1;
    }

    FSR_LOG(3, "Received link name in preheader %s flag:0x%x", preHeader->linkName, flags);
    std::string linkName = raw;
    if (!linkName.empty() && linkName.back() == '/')
        linkName.pop_back();
    const bool link = flags & PREHDR_FLAG_HLINK;
    const bool stubData = flags & PREHDR_FLAG_STUB_WITH_DATA;
    if ((flags & PREHDR_FLAG_HLINK_FIRST) && (link || stubData)) {
        hlGroupStart(linkName, flags);
        return 1;
    }
    if (!link && !stubData)
        return 1;
    if (!stubData) {
        hlSecondaryLink(linkName);
        return 1;
    }
    hlStubCopy(linkName);
    return 1;
}

void FclRestore::hlStubCopy(const std::string& linkName)
{
    FSR_LOG(3, "A copy '%s' of stub '%s' receieved", linkName.c_str(), previousName.c_str());
    std::string reported = linkName;
    int code = 0;
    std::string stubPath;
    if (unixCompanion == nullptr || factory == nullptr) {
        code = static_cast<int>(FCL_ERR_TRANSLATE_PATH);
    } else if ((code = unixCompanion->TranslatePath(factory, previousName, false, stubPath)) != 0) {
        FSR_LOG(2, "Failed to translate %s to a destination path, reason_code=%d", previousName.c_str(), code);
    } else {
        std::string linkPath;
        code = unixCompanion->TranslatePath(factory, linkName, false, linkPath);
        if (code != 0) {
            FSR_LOG(2, "Failed to translate %s to destination path, reason_code=%d", linkName.c_str(), code);
        } else {
            reported = linkPath;
            // The stub the copy is made from is never restored here (its item is refused), so
            // there is nothing of this job's to copy: the copy fails rather than copying whatever
            // the host has at that name.
            FsrLogNotAvailable(kStubs);
            code = static_cast<int>(FCL_ERR_STUB_NOT_RESTORABLE);
        }
    }
    HandleRestoreFileUpdate(reported.c_str(), code, nullptr, " DATA");
}

void FclRestore::iPhotoLink(const std::string& raw, const std::string& photo, uint32_t flags)
{
    FSR_LOG(7, "Iphoto preHeader %s, modified linkname %s", raw.c_str(), photo.c_str());
    if (!setParams || !(setParams->restoreOptions & RESTORE_OPT_OUT_OF_PLACE)) {
        FSR_LOG(7, "Ignore Iphoto PreHeader for inplace restore");
        return;
    }
    if (flags & PREHDR_FLAG_HLINK_FIRST) {
        // The image itself follows as the next item.
        unixCompanion->SetIphotoFileRestore(true);
        unixCompanion->m_iphotoCurrentLinkName = photo;
        return;
    }
    unixCompanion->m_iphotoPreviousLinkName = unixCompanion->m_iphotoCurrentLinkName;
    unixCompanion->m_iphotoCurrentLinkName = photo;
    // A further link is a copy of the last image restored, under a free name of the destination.
    std::string destination;
    int code = 0;
    const CYvError err = TranslateIphotoPath(destination, photo, setParams->destDir ? setParams->destDir : "");
    if (err.IsError()) {
        FSR_LOG(0, "TranslateIphotoPath failed %s", err.AsString(2).c_str());
        code = -1;
        destination = photo;
    } else {
        code = copyIphotoImage(unixCompanion->m_iphotoPreviousImagePath, destination);
    }
    unixCompanion->SetIphotoFileRestore(false);
    HandleRestoreFileUpdate(destination.c_str(), code, nullptr, " DATA");
}
