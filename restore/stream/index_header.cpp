// The index header (PL_FS_INDEX_HDR): index metadata of the current item. Complete metadata
// finishes the open that the item header delayed (long paths, cache-database and
// content-indexing items), replays the option header kept for it, and gives container files
// their extent counts and Hadoop items their owner. Layout: restore/codec/index_metadata.h.
//
// Pipeline thread only.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/error_codes.h"
#include "platform/item_header.h"
#include "platform/log.h"
#include "restore/codec/index_metadata.h"
#include "restore/controller/exception.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/not_available.h"
#include "restore/factory/factory.h"
#include "restore/factory/path_rules.h"
#include "restore/objects/unix_object.h"
#include "restore/unix/companion.h"

namespace {

// A path taken from the stream names the item itself: it must be absolute and may not climb.
bool streamPathRefused(const std::string& path)
{
    return path.empty() || path[0] != '/' || fsrPathHasParentComponent(path);
}

std::string joinPath(const std::string& dir, const std::string& relative)
{
    size_t from = relative.find_first_not_of('/');
    const std::string rest = from == std::string::npos ? std::string() : relative.substr(from);
    if (dir.empty())
        return "/" + rest;
    return dir.back() == '/' ? dir + rest : dir + "/" + rest;
}

}  // namespace

void FclRestore::failDelayedItem(uint32_t code)
{
    if (factory && (factory->getErrCode() == 0 || factory->getErrCode() == NoResultErrCode))
        factory->setErrCode(code);
    delete _ro;
    _ro = nullptr;
}

bool FclRestore::resetDelayedItemPath(const std::string& path)
{
    if (streamPathRefused(path)) {
        FSR_LOG(-1, "Refusing the path [%s] of the index header: it is not absolute or climbs with \"..\"",
                path.c_str());
        failDelayedItem(FCL_ERR_DESTINATION_PATH);
        return false;
    }
    try {
        _ro->resetFilePath(path, &savedFileHeader, static_cast<int>(delayedOpenValue));
    } catch (const ClExceptError& e) {
        FSR_LOG(-1, "No destination for the path [%s] of the index header (error 0x%x)", path.c_str(),
                static_cast<unsigned>(e.getErrCode()));
        failDelayedItem(static_cast<uint32_t>(e.getErrCode()));
        return false;
    }
    return true;
}

void FclRestore::openDelayedItem()
{
    if (_ro->openObject() == 0) {
        FSR_LOG(-1, "openObject() failed for '%s'", _ro->getTranslatedPathname().c_str());
        if (factory && factory->getErrCode() == FCL_ERR_DISK_FULL)
            processDiskFullError();
        // The end of item records the failure under the header's name.
        failDelayedItem(FCL_ERR_CREATE);
        return;
    }
    delayedOpenDone = true;
    if (factory && factory->getErrCode() != 0)
        return;  // skipped or failed at the open: the kept option header stays unused
    if (savedOptHeader == nullptr) {
        FSR_LOG(-1, "No saved info found for OptHeader.");
        return;
    }
    _ro->writeOptHeader(savedOptHeader, static_cast<int>(savedOptHeaderSize));
    free(savedOptHeader);
    savedOptHeader = nullptr;
    savedOptHeaderSize = 0;
}

int FclRestore::OnBufferPlFsIndexHdr(void* buffer, int length)
{
    if (_ro == nullptr || unixCompanion == nullptr)
        return 1;
    IdxMetadata::IdxMetaData metadata;
    ParseBufferParams params;
    params.item = itemHeaderSerial;
    // A delayed item whose metadata cannot be read stays unopened and fails at its end.
    if (unixCompanion->CollateIdxMetadataIfRequired(buffer, length, params, metadata) != 0)
        return 1;

    const bool delayed = bOpenDelayed && !delayedOpenDone;
    if (!IsContentIndexingRestore()) {
        if (delayed && metadata.longPath) {
            std::string path = *metadata.longPath;
            std::string refCopyPath;
            if (unixCompanion->IsRefCopyRestore() && factory && factory->getDestDir() && *factory->getDestDir() &&
                unixCompanion->TranslateRefCopyName(factory, path.c_str(), factory->getOptions(), refCopyPath)) {
                FSR_LOG(4, "Long path mapped to filepath '%s' [%ld] long.", path.c_str(),
                        static_cast<long>(path.size()));
                path = refCopyPath;
            }
            if (!resetDelayedItemPath(path))
                return 1;
            unixCompanion->setEBLongRealPath(path);
            if (savedFileHeader.h_flags & RZ_FLAG_EXTENT) {
                // Containers come with their extents inside their own item (PL_FS_EXTENTS);
                // an extent sent as an item of its own has no container here to be checked against.
                FsrLogNotAvailable("Restoring extents sent as items of their own");
                failDelayedItem(FCL_ERR_CREATE);
                return 1;
            }
            openDelayedItem();
        } else if (bOpenDelayed && metadata.longPath) {
            FSR_LOG(1, "The item [%s] is open already; a later index header does not move it",
                    _ro->getTranslatedPathname().c_str());
        }
    } else if (const std::string* relative = metadata.entry(FSR_IDX_ENTRY_CI_PATH); relative && delayed) {
        const std::string destDir = factory && factory->getDestDir() ? factory->getDestDir() : "";
        if (relative->empty() || fsrPathHasParentComponent(*relative)) {
            FSR_LOG(-1, "Refusing the content-indexing path [%s]: it is empty or climbs with \"..\"",
                    relative->c_str());
            failDelayedItem(FCL_ERR_DESTINATION_PATH);
            return 1;
        }
        if (!resetDelayedItemPath(joinPath(destDir, *relative)))
            return 1;
        // Nothing else opens the item: without the open here its data would have nowhere to go.
        openDelayedItem();
    }
    if (_ro == nullptr)
        return 1;

    auto* unixObject = dynamic_cast<FsRestoreUnixObject*>(_ro);
    if ((savedFileHeader.h_flags & RZ_FLAG_CONTAINER) && unixObject) {
        bool found = false;
        uint64_t extents = 0;
        for (const auto& [id, value] : metadata.entries) {
            if (id == FSR_IDX_ENTRY_NUM_EXTENTS) {
                extents = std::strtoull(value.c_str(), nullptr, 10);
                found = true;
            } else if (id == FSR_IDX_ENTRY_EXTENT_SIZE) {
                unixObject->setExtentSize(std::strtoull(value.c_str(), nullptr, 10));
                found = true;
            }
        }
        if (found) {
            unixObject->setNumExtents(extents);
            unixCompanion->SetContainerFileLastExtent(true);
        }
    }

    if (metadata.hadoopOwner && IsHadoopRestore() && unixObject) {
        const std::string path = _ro->getTranslatedPathname();
        const IdxMetadata::HadoopOwner& owner = *metadata.hadoopOwner;
        FSR_LOG(4, "Chown(%s, %s, %s)", path.c_str(), owner.user.c_str(), owner.group.c_str());
        if (unixObject->ChownFile(path, owner.user, owner.group) < 0)
            FSR_LOG(-1, "chwon(%s, %s, %s) failed, error='%s'", path.c_str(), owner.user.c_str(), owner.group.c_str(),
                    strerror(errno));
    }
    return 1;
}
