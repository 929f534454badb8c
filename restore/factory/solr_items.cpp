// Solr restores: item names are dummy paths that the Solr index database translates into the
// files to restore.
#include "restore/factory/solr_items.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/error_codes.h"
#include "platform/item_header.h"
#include "platform/log.h"
#include "restore/controller/exception.h"
#include "restore/controller/fclrestore.h"
#include "restore/factory/factory.h"
#include "restore/objects/unix_object.h"
#include "restore/unix/companion.h"
#include "restore/unix/solr_index.h"

namespace {

std::string itemName(const RZFileHeader& header)
{
    // The length is bounded by the array, since a name that fills h_filename has no NUL to stop
    // at.
    return std::string(header.h_filename, strnlen(header.h_filename, sizeof header.h_filename));
}

bool isTroubleshooting(const RZFileHeader& header)
{
    return (header.h_optflags & RZ_OPT_TROUBLESHOOTING) != 0;
}

CYvError noRestorePath()
{
    return FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32Newer, "Failed to get restore file path");
}

// "D:\a\b" -> "a/b"; empty when `name` is not a drive path or its rest could climb out.
std::string troubleshootingRest(const std::string& name)
{
    // The size test comes first so that the three index reads stay inside the string. The cast
    // matters because isalpha is undefined for a negative char, which a non-ASCII name can hold.
    if (name.size() < 3 || !isalpha(static_cast<unsigned char>(name[0])) || name[1] != ':' || name[2] != '\\')
        return {};
    std::string rest = name.substr(3);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    // Checked after the backslashes are turned, so that the parts of the path are separated by
    // '/'. A bare "D:\" also ends up empty, and the caller treats that as no usable path.
    if (FsPathHasDotDot(rest))
        return {};
    return rest;
}

std::string joinPath(const std::string& dir, const std::string& name)
{
    if (dir.empty())
        return name;
    if (name.empty())
        return dir;
    // Adds a slash only when neither side has one: "/r" and "a" give "/r/a". When both have one,
    // both are kept.
    return dir.back() == '/' || name.front() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

// The header is taken by value, so what the in-place path and preapreFileName change through their
// reference or pointer stays in this copy. Failures come back in two ways: as an error, or as a
// ClExceptError for an item that is excluded, kept or outside its destination.
CYvError FsRestoreUnixObjectsFactory::processSolrDBFileHeader(RZFileHeader header)
{
    CYvError err = (getOptions() & RESTORE_OPT_OUT_OF_PLACE) ? processSolrOutOfplaceRestore(header)
                                                             : processSolrInplaceRestore(header);
    if (err.IsError())
        err.Push(FX_LOCATION);
    return err;
}

CYvError FsRestoreUnixObjectsFactory::processSolrOutOfplaceRestore(RZFileHeader& header)
{
    if (owner_ == nullptr)
        return noRestorePath();
    // This return comes before the index is asked, so destPath_ and physPath_ keep the values they
    // had.
    if (owner_->unixCompanion && owner_->unixCompanion->IsSolrCloudRestore())
        return CYvError::Success();
    std::shared_ptr<IDBBackup> index = owner_->GetSolrIndexDB();
    if (!index)
        return noRestorePath();

    const std::string name = itemName(header);
    const std::string dest = getDestDir() ? getDestDir() : "";
    std::string path;
    bool excluded = false;
    CYvError err = index->GetOutOfPlaceRestorePath(name, dest, path, excluded);
    // A name the index cannot map is still restored if it is a drive path: with the destination
    // "/r", "D:\a\b" goes to "/r/Troubleshooting/a/b". The shape of the name decides here, not the
    // header's troubleshooting flag as in the in-place restore. The fallback path goes through the
    // same destination check below as a mapped one.
    if (err.IsError()) {
        const std::string rest = troubleshootingRest(name);
        if (rest.empty())
            return err.Push(FX_LOCATION);
        path = joinPath(joinPath(dest, "Troubleshooting"), rest);
    }
    if (excluded)
        throw ClExceptError(FCL_ERR_NOT_MAPPED);
    // The index places items below the destination; a path elsewhere is not restored there.
    if (FsPathHasDotDot(path) || !FsPathAtOrBelow(dest.c_str(), path.c_str())) {
        FSR_LOG(-1, "The Solr path [%s] of [%s] is outside the destination [%s]", path.c_str(), name.c_str(),
                dest.c_str());
        throw ClExceptError(FCL_ERR_DESTINATION_PATH);
    }
    destPath_ = path;
    physPath_ = path;
    return CYvError::Success();
}

CYvError FsRestoreUnixObjectsFactory::processSolrInplaceRestore(RZFileHeader& header)
{
    if (owner_ == nullptr)
        return noRestorePath();
    std::shared_ptr<IDBBackup> index = owner_->GetSolrIndexDB();
    if (!index)
        return noRestorePath();

    const std::string name = itemName(header);
    std::string path;
    bool excluded = false;
    CYvError err = index->GetInplaceRestorePath(name, path, excluded);
    if (err.IsError()) {
        // Without a mapping, only an item flagged as troubleshooting content goes on, placed by
        // its own name instead of a path from the index.
        if (isTroubleshooting(header)) {
            FSR_LOG(0, "The current file [%s] is a troubleshooting content", name.c_str());
            preapreFileName(name.c_str(), destPath_, physPath_, &header);
            return CYvError::Success();
        }
        FSR_LOG(-1, "Failed to parse the dummy path [%s]. Error [%s].", name.c_str(), err.AsString(2).c_str());
        return err;
    }
    FSR_LOG(7, "Actual Solr path : %s", path.c_str());
    const bool cloud = owner_->unixCompanion && owner_->unixCompanion->IsSolrCloudRestore();
    // Both handlers take path and excluded by reference, and the cloud one can change them. That
    // is why the excluded test and preapreFileName come after this call and not right after the
    // index lookup.
    err = cloud ? processSolrInplaceRestore_HandleSolrCloud(header, path, excluded)
                : processSolrInplaceRestore_HandleSolrIndex(header, path, excluded);
    if (err.IsError())
        return err.Push(FX_LOCATION);
    if (excluded)
        throw ClExceptError(FCL_ERR_NOT_MAPPED);
    preapreFileName(path.c_str(), destPath_, physPath_, &header);
    return CYvError::Success();
}

CYvError FsRestoreUnixObjectsFactory::processSolrInplaceRestore_HandleSolrCloud(RZFileHeader& header, std::string& path,
                                                                                bool& excluded)
{
    const std::string name = itemName(header);
    int kind = 0;
    // Parses the item's dummy name, while `path` already holds the real location the index gave;
    // the parse supplies the kind tested below and may mark the item excluded.
    CYvError err = FsrMakeSolrLibrary()->ParseCloudDummyFilePath(name, kind, excluded);
    if (err.IsError()) {
        if (isTroubleshooting(header)) {
            FSR_LOG(0, "The current file [%s] is a troubleshooting content", name.c_str());
            // Restored under its own name: the caller places the item at `path`.
            path = name;
            preapreFileName(name.c_str(), destPath_, physPath_, &header);
            return CYvError::Success();
        }
        FSR_LOG(-1, "Failed to parse the dummy path [%s]. Error [%s].", name.c_str(), err.AsString(2).c_str());
        return err;
    }
    // A newer index file on disk is kept unless the job overwrites unconditionally.
    if (kind == kSolrCloudIndexFileKind && (getOptions() & RESTORE_OPT_UNCONDITIONAL_OVERWRITE) == 0) {
        struct stat st;
        // A failed stat, as when no file is there yet, lets the restore go on. Equal times are
        // restored too: with 1000 on disk, a header time of 999 keeps the file and 1000 replaces
        // it.
        if (::stat(path.c_str(), &st) == 0 && header.modifyTime() < static_cast<int64_t>(st.st_mtime)) {
            FSR_LOG(0, "Newer version exists for Solr file %s", path.c_str());
            throw ClExceptError(FCL_ERR_NOT_OVERWRITTEN);
        }
    }
    return CYvError::Success();
}

CYvError FsRestoreUnixObjectsFactory::processSolrInplaceRestore_HandleSolrIndex(RZFileHeader&, std::string&, bool&)
{
    // A single-node index needs no further check here: the path and the excluded mark from
    // GetInplaceRestorePath stand as they are.
    return CYvError::Success();
}

FsRestoreUnixObject* FsRestoreUnixObjectsFactory::CreateSolrDBRestoreFileObject(RZFileHeader* header)
{
    // The nothrow form turns a failed allocation into the null tested below, so the caller sees
    // the restore's own no-memory error instead of std::bad_alloc.
    auto* object = new (std::nothrow) FSRestoreSolrDBFile(header, this);
    if (object == nullptr) {
        FSR_LOG(-1, "Failed to create restore object for the file [%s]", header->h_filename);
        throw ClExceptError(FCL_ERR_NO_MEMORY);
    }
    return object;
}

FSRestoreSolrDBFile::FSRestoreSolrDBFile(RZFileHeader* header, FsRestoreUnixObjectsFactory* factory)
    : FsRestoreFile(header, factory), header_(header)
{
}

// Returns 1 for success and 0 for failure. The base close has to succeed first, because the
// metadata update reads the finished file back from disk; a failed update then fails the item
// although its data were written.
int FSRestoreSolrDBFile::closeObject()
{
    if (_dontRestore)
        return 1;
    if (FsRestoreFile::closeObject() == 0)
        return 0;
    FclRestore* owner = factory_ ? factory_->getOwner() : nullptr;
    const bool outOfPlace = factory_ && (factory_->getOptions() & RESTORE_OPT_OUT_OF_PLACE) != 0;
    if (outOfPlace || (owner && owner->unixCompanion && owner->unixCompanion->IsSolrCloudRestore()))
        return 1;
    CYvError err = CheckAndUpdateMetadata();
    if (err.IsError()) {
        FSR_LOG(-1, "Failed to update the meta data. Error [%s]", err.AsString(2).c_str());
        return 0;
    }
    return 1;
}

// Does nothing for files other than index metadata, or for an out-of-place restore, and reports
// success for them.
CYvError FSRestoreSolrDBFile::CheckAndUpdateMetadata()
{
    const std::string name = itemName(*header_);
    int kind = 0;
    bool excluded = false;
    CYvError err = FsrMakeSolrLibrary()->ParseDummyFilePath(name, kind, excluded);
    if (err.IsError()) {
        if (isTroubleshooting(*header_)) {
            FSR_LOG(3, "The current file [%s] is a troubleshooting content", name.c_str());
            return CYvError::Success();
        }
        FSR_LOG(-1, "Failed to parse the dummy path [%s]. Error [%s].", name.c_str(), err.AsString(2).c_str());
        return err;
    }
    const bool inPlace = factory_ && (factory_->getOptions() & RESTORE_OPT_OUT_OF_PLACE) == 0;
    // Past this test factory_ is known to be set, since inPlace is false without it; the line
    // below relies on that.
    if (kind != kSolrMetadataFileKind || !inPlace)
        return CYvError::Success();
    FclRestore* owner = factory_->getOwner();
    // The cast gives null both when there is no index and when the index is of another type, so
    // one test covers the two.
    auto index = std::dynamic_pointer_cast<CSolrIndexApi>(owner ? owner->GetSolrIndexDB() : nullptr);
    if (!index)
        return FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32OutOfMemory,
                                       "The Solr index is not a single-node index");
    const std::string physical = getTranslatedPathname();
    FSR_LOG(3, "Updating the metadata from the file [%s]", physical.c_str());
    // The file is removed only after the index has accepted it; if the update fails, the return
    // below leaves it on disk.
    err = index->UpdateMetadataFromFile(physical, true);
    if (err.IsError())
        return err.Push(FX_LOCATION);
    // Left in place, the file would be applied again by the index's next start: the item fails.
    if (::unlink(physical.c_str()) != 0) {
        // Saved at once, because the logging that follows may change errno.
        const int err2 = errno;
        FSR_LOG(-1, "Failed to remove the metadata file [%s]. Error [%s]", physical.c_str(), strerror(err2));
        return FXErrorUtil::ErrorErrNo(FX_LOCATION, err2, "Failed to remove the metadata file");
    }
    return CYvError::Success();
}
