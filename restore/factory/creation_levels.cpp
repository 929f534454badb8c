// How many levels of an item's parents a restore creates, and with whose ownership, is computed
// from the source paths once per job. Until that computation is in, no level list is kept and
// every missing parent is created as the item's own walk finds it.
#include "restore/factory/factory.h"

void FsRestoreUnixObjectsFactory::calculateMkdirLevel() {}
