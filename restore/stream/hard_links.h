// The hard-link family: the overwrite decision of a group member, the link itself, and the
// destination of a link name. Each name is made with the restore objects' rules
// (restore/objects/link_beneath.h). Pipeline thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/item_header.h"
#include "restore/codec/format.h"

class EvEvent;
class FsRestoreObjectsFactory;

// Header names of hard-link carriers begin with this, compared over its whole length.
constexpr const char* HardLinkStagingPrefix = FSR_HARDLINK_STAGING_PREFIX;
constexpr size_t kHardLinkStagingPrefixLength = sizeof FSR_HARDLINK_STAGING_PREFIX - 1;

// Whether `path` is to be (over)written for a member whose archive time is `archiveMtime`. In a
// restore-only-if-exists job a missing primary (`isPrimary`) sets `baseFileFlag`.
bool IfHLToBeOverWritten(std::string& path, uint64_t archiveMtime, FsRestoreObjectsFactory* factory, EvEvent* event,
                         bool& baseFileFlag, bool isPrimary);
// Makes `linkPath` a hard link to `target`, creating missing parents and replacing an older
// entry; sets the item error code (0, FCL_ERR_NOT_OVERWRITTEN or FCL_ERR_CREATE). False when no
// link was made; a refused name leaves the code to the caller.
bool CreateHLDirTree(std::string& target, std::string& linkPath, uint64_t archiveMtime,
                     FsRestoreObjectsFactory* factory, EvEvent* event);
// The destination of link name `name`, "" when it is not to be restored.
std::string HLTranslatePathNameUsingRestoreObjFacotry(std::string& name, RZFileHeader* header,
                                                      FsRestoreObjectsFactory* factory, EvEvent* event);
// A Windows link name in Unix form, appended to `out`. Throws ClExceptError(FCL_ERR_TRANSLATE_PATH)
// for a name longer than 1024 bytes.
void HLConvertWindowsPathToUnixPath(const char* path, std::string& out, FsRestoreObjectsFactory* factory,
                                    EvEvent* event);
