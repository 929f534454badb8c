// Operations of the Unix factory and of the companion's path helpers that the object choice, the
// path translation and the item destination provide. Until they are in place each answers as
// "not available": the item fails with a clear error code instead of being restored wrongly.
#include <cstring>

#include "platform/log.h"
#include "restore/controller/exception.h"
#include "restore/factory/factory.h"
#include "restore/unix/companion.h"

bool FsRestoreUnixObjectsFactory::translateSiloPathname(std::string&, const std::string& from)
{
    FSR_LOG(-1, "Silo path translation is not available for [%s]", from.c_str());
    return false;
}

void FsRestoreUnixObjectsFactory::calculateMkdirLevel()
{
}

