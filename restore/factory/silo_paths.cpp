// Silo restores read their media through the media-management library, which this host does not
// have: a silo media path has no mount to translate to, so the item fails with a clear error
// instead of being restored under a wrong name.
#include <string>

#include "platform/log.h"
#include "restore/controller/not_available.h"
#include "restore/factory/factory.h"

bool FsRestoreUnixObjectsFactory::translateSiloPathname(std::string&, const std::string& from)
{
    FsrLogNotAvailable("The media-management library of silo restores");
    FSR_LOG(-1, "Silo path translation is not available for [%s]", from.c_str());
    return false;
}
