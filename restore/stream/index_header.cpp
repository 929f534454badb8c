// The index header (PL_FS_INDEX_HDR): index metadata of the current item, which completes the
// open of an item whose open waits for it (long paths, cache-database and content-indexing
// items). Reading the metadata is not built yet. Such an item is failed as after a failed open
// instead of being left unopened until its end, where it could pass for restored.
//
// Pipeline thread only.
#include <string>

#include "platform/error_codes.h"
#include "platform/log.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/not_available.h"
#include "restore/factory/factory.h"
#include "restore/objects/restore_object.h"

int FclRestore::OnBufferPlFsIndexHdr(void*, int)
{
    if (_ro == nullptr)
        return 1;
    FsrLogNotAvailable("Reading the index metadata of items");
    if (!bOpenDelayed)
        return 1;
    // The end of item records the failure for the item's name, as it does for any item without
    // an object.
    FSR_LOG(-1, "openObject() failed for '%s'", _ro->getTranslatedPathname().c_str());
    if (factory && factory->getErrCode() == 0)
        factory->setErrCode(FCL_ERR_CREATE);
    delete _ro;
    _ro = nullptr;
    return 1;
}
