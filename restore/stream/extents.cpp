// Containers restored from their extents. A container item (item flag RZ_FLAG_CONTAINER) brings
// its extent table (PL_FS_EXTENTS) and then the extents' bytes (PL_FS_EXTENT_DATA); the file takes
// the container's size at the table, so what no extent covers stays a hole. The companion's
// container map counts the extents; at the end of the item a container that is not complete
// fails. Also the controller's public operations over the map and the result handling of hosts
// that restore containers as extent items. Layout: restore/codec/extent_format.h.
//
// The buffer handlers and the end of the container run on the pipeline thread; the public
// operations on the host's thread (the map takes its own lock).
#include <utime.h>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/error_codes.h"
#include "platform/extent_names.h"
#include "platform/log.h"
#include "platform/pipeline_wire.h"
#include "platform/strings.h"
#include "restore/codec/extent_format.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/statistics.h"
#include "restore/factory/factory.h"
#include "restore/objects/unix_object.h"
#include "restore/stream/container_item.h"
#include "restore/unix/companion.h"
#include "restore/unix/container_config.h"

namespace {

// The handlers receive the buffer with the pipeline header in front and a size that is passed on
// for the payload alone, so the decoders get this pointer together with the unreduced size.
const unsigned char* payloadOf(void* buffer)
{
    return static_cast<const unsigned char*>(buffer) + FSR_PIPELINE_HEADER_SIZE;
}

// Whether an extent buffer belongs to an item being restored; logs (`what` first) why not. An item
// that is not restored (refused, skipped, never opened) has its result already or gets it at its
// end; its extents have nowhere to go.
bool extentsHaveAnItem(const FclRestore& c, const char* what, int level)
{
    if (!c.itemInStream) {
        FSR_LOG(1, "%s outside an item: ignored", what);
        return false;
    }
    // An object whose delayed open has not happened has no file to write to yet, and without the
    // companion there is no map to count extents in. Both handlers rely on this check and then use
    // _ro and unixCompanion without testing them again.
    if (c._ro == nullptr || (c.bOpenDelayed && !c.delayedOpenDone) || c.unixCompanion == nullptr) {
        FSR_LOG(level, "%s of an item that is not restored: dropped", what);
        return false;
    }
    return true;
}

}  // namespace

// Fails the current item without stopping the stream: callers return 1 afterwards and the
// following buffers are still consumed. Before the table is accepted only the factory's code is
// set; once containerItem belongs to this item, its map entry is marked as well, which makes the
// data handler drop what follows.
void FclRestore::failContainerItem(const char* what)
{
    const std::string name = _ro ? _ro->getTranslatedPathname() : std::string();
    FSR_LOG(-1, "ExtentRestore: [%s] fails: %s", name.c_str(), what);
    // The first error stays; a later complaint about the same item does not replace its code.
    if (factory && factory->getErrCode() == 0)
        factory->setErrCode(FCL_ERR_FAILED);
    if (containerItem && containerItem->itemSerial == itemHeaderSerial && unixCompanion)
        unixCompanion->HandleRestoreContainerUpdate(containerItem->container, static_cast<int>(FCL_ERR_FAILED));
}

// Accepts the table in steps: check the item, decode, check against the container's size, enter
// the container in the map, and only then set the file's size. A table refused on the way leaves
// containerItem unset, so the extent data after it are refused too.
int FclRestore::OnBufferPlFsExtents(void* buffer, int size)
{
    if (!extentsHaveAnItem(*this, "An extent table", 3))
        return 1;
    auto* object = dynamic_cast<FsRestoreUnixObject*>(_ro);
    if (object == nullptr || !object->IsItemContainer()) {
        failContainerItem("an extent table arrived for an item that is no container");
        return 1;
    }
    // The serial tells this item's container from one left by an earlier item. A second table
    // would reset the written counters while bytes of the first are already in the file.
    if (containerItem && containerItem->itemSerial == itemHeaderSerial) {
        failContainerItem("a second extent table arrived for the container");
        return 1;
    }
    if (containerItem)
        finishContainerItem();  // of an item that ended without its end of item
    auto item = std::make_shared<FsContainerItem>();
    // A negative size is passed as 0, since the cast to size_t would turn it into a huge length.
    CYvError err = DecodeExtentTablePayload(payloadOf(buffer), size > 0 ? static_cast<size_t>(size) : 0, &item->table);
    std::string why;
    if (err.IsError()) {
        failContainerItem(err.AsString(1).c_str());
        return 1;
    }
    // The range check in the data handler needs this: with every extent inside the container, its
    // offset plus the bytes written cannot overflow.
    if (!FsrExtentTableFits(item->table, savedFileHeader.h_size, &why)) {
        failContainerItem(why.c_str());
        return 1;
    }
    item->itemSerial = itemHeaderSerial;
    // This path is the key for the whole life of the container: the map record and the extent
    // names are built from it, so the trailing slash has to go before either is made.
    item->container = unixCompanion->getEBLongRealPath();
    TrimRight(item->container, "/");
    // Bytes written so far, one counter per extent of the table.
    item->written.assign(item->table.extents.size(), 0);

    // The record takes its times and sizes from the item header and its mapped path from the
    // object, but is filed under the container path. The extent count is then entered through the
    // name of extent 0, which serves here only to lead to the container.
    CContainerConfig record(savedFileHeader, _ro->getTranslatedPathname());
    record.m_headerPath = item->container;
    unixCompanion->AddContainerItem(record);
    const uint64_t count = item->table.extents.size();
    unixCompanion->UpdateContainerItemWithIdxMeta(ExtentNameConverter::MakeExtentName(item->container, 0), count,
                                                  item->table.extentSize);
    object->setNumExtents(count);
    object->setExtentSize(item->table.extentSize);
    // Set after the map entry exists, because from here on failContainerItem and
    // finishContainerItem address that entry.
    containerItem = item;
    FSR_LOG(3, "Container [%s]: %llu extents in %llu bytes", item->container.c_str(),
            static_cast<unsigned long long>(count), static_cast<unsigned long long>(savedFileHeader.h_size));

    // 0 means failure. The container stays open but marked as failed, so its data are dropped and
    // the end of the item still removes its map entry.
    if (object->setContainerSize(savedFileHeader.h_size) == 0) {
        unixCompanion->HandleRestoreContainerUpdate(item->container, static_cast<int>(object->getErrCode()));
        if (factory && factory->getErrCode() == FCL_ERR_DISK_FULL)
            processDiskFullError();
    }
    return 1;
}

// Writes one piece of an extent. The pieces of an extent must arrive in order and without gaps;
// different extents may be interleaved, as each has its own counter.
int FclRestore::OnBufferPlFsExtentData(void* buffer, int size)
{
    if (!extentsHaveAnItem(*this, "Extent data", 5))
        return 1;
    auto* object = dynamic_cast<FsRestoreUnixObject*>(_ro);
    // A container of another item counts as none, so these bytes cannot be checked against the
    // wrong table.
    FsContainerItem* item =
        containerItem && containerItem->itemSerial == itemHeaderSerial ? containerItem.get() : nullptr;
    if (object == nullptr || item == nullptr) {
        failContainerItem("extent data arrived for no open container");
        return 1;
    }
    FsrExtentPiece piece;
    CYvError err = DecodeExtentDataPayload(payloadOf(buffer), size > 0 ? static_cast<size_t>(size) : 0, &piece);
    if (err.IsError()) {
        failContainerItem(err.AsString(1).c_str());
        return 1;
    }
    const std::string extentName = ExtentNameConverter::MakeExtentName(item->container, piece.extent);
    // Asked before the range checks, so a container that has failed does not log a new failure for
    // each remaining piece.
    if (!unixCompanion->ShouldRestoreCurrFileExtent(extentName))
        return 1;  // the container has failed: the rest of it is not written
    // The index comes from the stream and must be checked before it is used on the table and the
    // counters.
    if (piece.extent >= item->table.extents.size()) {
        failContainerItem("extent data name an extent the table does not have");
        return 1;
    }
    // With an extent at offset 8192 of length 4096 and 1024 bytes written, the next piece must
    // start at 9216 and hold at most 3072 bytes. The subtraction cannot wrap, because written
    // never exceeds the extent's length.
    const FsrExtent& extent = item->table.extents[piece.extent];
    uint64_t& written = item->written[piece.extent];
    // The table fits the container, so the extent's own end cannot wrap; each piece follows the
    // one before it and stays inside its extent.
    if (piece.offset != extent.offset + written || piece.length > extent.length - written) {
        failContainerItem("extent data lie outside their extent or out of order");
        return 1;
    }
    if (object->writeExtentData(piece.offset, piece.data, piece.length) == 0) {
        unixCompanion->HandleRestoreExtentUpdate(extentName, static_cast<int>(object->getErrCode()));
        written = extent.length;  // counted once, as failed
        if (factory && factory->getErrCode() == FCL_ERR_DISK_FULL)
            processDiskFullError();
        return 1;
    }
    // Reached only after a successful write, so neither the extent's counter nor the item's size
    // includes bytes that failed.
    written += piece.length;
    currentItemSize += piece.length;
    storeCurrentItemSizes(currentItemSize, currentItemCompSize);
    if (written == extent.length)
        unixCompanion->HandleRestoreExtentUpdate(extentName, 0);
    return 1;
}

// Runs at the end of the item, before the object is closed, and when a new table finds an older
// container still open. Without a container it does nothing, so ordinary items pass through.
void FclRestore::finishContainerItem()
{
    if (!containerItem)
        return;
    // Taken out of the member first, so that a repeated call finds nothing to finish.
    const std::shared_ptr<FsContainerItem> item = std::move(containerItem);
    containerItem.reset();
    if (unixCompanion == nullptr)
        return;
    // Completeness matters only for the current item and only while it has no error: an older
    // container must not change this item's code, and an existing code must not be overwritten.
    if (item->itemSerial == itemHeaderSerial && factory && factory->getErrCode() == 0) {
        // A container of 1000000 bytes whose extents hold 300000 is recorded with 1000000, not
        // with the bytes counted by the data handler.
        if (unixCompanion->AreAllExtentsRestoredForContainerFile(item->container)) {
            // Its size holes included, as a sparse file's item counts them.
            currentItemSize = savedFileHeader.h_size;
            storeCurrentItemSizes(currentItemSize, currentItemCompSize);
        } else {
            FSR_LOG(-1, "ExtentRestore: Error: All the extents were not restored for container file=(%s)",
                    item->container.c_str());
            factory->setErrCode(FCL_ERR_FAILED);
        }
    }
    // The count has to be read before the entry is removed below. It goes into the totals for
    // failed containers as well.
    uint64_t processed = 0;
    bool failed = false;
    if (unixCompanion->GetProcessedExtentsForExtentPath(ExtentNameConverter::MakeExtentName(item->container, 0),
                                                        processed, failed))
        unixCompanion->UpdateTotalProcExtents(processed);
    CYvError err = unixCompanion->RemoveContainerFileEntry(item->container);
    if (err.IsError())
        FSR_LOG(-1, "%s", err.AsString(2).c_str());
}

// ---- Public operations ----

bool FclRestore::ShouldRestoreCurrFileExtent(const std::string& extentPath)
{
    // Without the companion no extent is wanted.
    return unixCompanion ? unixCompanion->ShouldRestoreCurrFileExtent(extentPath) : false;
}

bool FclRestore::GetMappedPathForHdrPath(const std::string& path, std::string& out)
{
    return unixCompanion ? unixCompanion->GetMappedPathForHdrPath(path, out) : false;
}

void FclRestore::UpdateTotalProcExtents(uint64_t count)
{
    if (unixCompanion)
        unixCompanion->UpdateTotalProcExtents(count);
}

// Sets the times kept in the container's map record on its mapped path. Without a Unix object or
// companion there is nothing to set, which counts as success; a container missing from the map is
// an error.
CYvError FclRestore::UpdateFileTimes(const std::string& containerPath)
{
    auto* object = dynamic_cast<FsRestoreUnixObject*>(_ro);
    if (object == nullptr || unixCompanion == nullptr)
        return CYvError::Success();
    CContainerConfig record;
    CYvError err = unixCompanion->GetFileExtentContainerConfigs()->Query(containerPath, record);
    if (err.IsError())
        return err.Push(FX_LOCATION);
    std::string mapped;
    record.GetMappedPath(mapped);
    struct utimbuf times {};
    times.actime = static_cast<time_t>(record.GetATime());
    times.modtime = static_cast<time_t>(record.GetMTime());
    if (object->SetFileExtentUtime(mapped, &times) < 0) {
        // Saved at once, since building the text and logging may change errno.
        const int error = errno;
        const std::string text =
            std::string("Error=") + strerror(error) + " while updating file times for item=" + mapped;
        FSR_LOG(-1, "%s", text.c_str());
        return FXErrorUtil::ErrorErrNo(FX_LOCATION, error, text.c_str());
    }
    return CYvError::Success();
}

// Turns the result of an extent item into one for its container. The caller gets two answers back:
// account, which stays true for items that are neither container nor extent, and code, which can
// change from 0 to a failure when the last extent finds the container incomplete.
void FclRestore::HandleRestoreFileUpdateForExtentBasedRestore(const char* /*path*/, int& code,
                                                              const std::string& /*reason*/,
                                                              FsRestoreObject* /*object*/,
                                                              const std::string& /*itemType*/, RZFileHeader* header,
                                                              bool& account)
{
    account = true;
    if (unixCompanion == nullptr || header == nullptr)
        return;
    const std::string extentPath = unixCompanion->getEBLongRealPath();
    // A container's own success is not entered in the map, as its extents are still to decide it;
    // only a failure is.
    if (header->h_flags & RZ_FLAG_CONTAINER) {
        if (code != 0 && !unixCompanion->HandleRestoreContainerUpdate(extentPath, code))
            FSR_LOG(-1, "ExtentRestore: Failed to handle extent restore update for container file=%s",
                    extentPath.c_str());
        account = false;
    }
    if (!(header->h_flags & RZ_FLAG_EXTENT))
        return;
    extentResultFlag = false;
    // Read before this extent's own result is entered, so failedBefore describes the container as
    // earlier extents left it.
    uint64_t processed = 0;
    bool failedBefore = false;
    if (!unixCompanion->GetProcessedExtentsForExtentPath(extentPath, processed, failedBefore)) {
        account = true;
        return;
    }
    if (!unixCompanion->HandleRestoreExtentUpdate(extentPath, code)) {
        FSR_LOG(-1, "ExtentRestore: Failed to handle Extent item restore update, item=%s", extentPath.c_str());
        account = false;
    }
    // A good extent that is not the last one settles nothing for the container. Past this point
    // the extent either failed or was the last.
    if (code == 0 && !unixCompanion->IsContainerFileLastExtent())
        return;
    extentResultFlag = true;
    uint64_t containerSize = 0;
    if (!unixCompanion->GetContainerFileSizeForExtentPath(extentPath, containerSize))
        FSR_LOG(-1, "ExtentRestore: Failed to fetch container fileSize for extent=%s", extentPath.c_str());
    if (code == 0) {
        std::string container;
        uint64_t number = 0;
        // A path that does not split into container and number is used whole as the container's
        // name.
        if (ExtentNameConverter::GetFileNameAndExtentNumber(extentPath, container, number).IsError())
            container = extentPath;
        TrimRight(container, "/");
        if (statistics)
            statistics->setCurrFileSize(containerSize);
        unixCompanion->UpdateTotalProcExtents(processed);
        if (!unixCompanion->AreAllExtentsRestoredForContainerFile(container)) {
            FSR_LOG(-1, "ExtentRestore: Error: All the extents were not restored for container file=(%s)",
                    container.c_str());
            code = static_cast<int>(FCL_ERR_FAILED);
        }
    } else if (failedBefore) {
        // The first failure adds the count read above to the totals, and each later failure adds
        // just itself: with 5 read at the first failure, two more failing extents bring the sum to
        // 7.
        unixCompanion->UpdateTotalProcExtents(1);
        account = true;
        return;
    } else {
        unixCompanion->UpdateTotalProcExtents(processed);
    }
    account = false;
}
