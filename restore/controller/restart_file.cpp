// The restart file of restartable jobs (the record of how far a job got) is not built yet: no
// job makes a restart keeper, so a job run again starts from its first item.
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/controller/not_available.h"
#include "restore/factory/option_bits.h"

void FclRestore::deleteRestartKeeper()
{
    // There is no keeper to delete; a job that asked for one is told it had none.
    if (setParams && (setParams->restoreOptions & RESTORE_OPT_RESTART))
        FsrLogNotAvailable("The restart file");
}
