// The control messages a Unix file-system restore needs little or nothing for: restart
// information, destination path, archive id, NAS seeks, the end of a virtual-server restore, VM
// replication, job start and end, and archive files ending in a chunk. Message thread; the
// dispatcher does not use the results.
//
// Three of them are not built yet and say so: the virtual-server restore information (answered
// with FSR_MSG_SUCCESS once built), the metadata-folder request (answered with its reply) and the
// distributed task id (kept by the companion). Until then FIR gets no answer to the first two.
#include "platform/log.h"
#include "restore/controller/app_types.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/controller/not_available.h"

bool FclRestore::OnMsgRestartInfo()
{
    return true;
}

bool FclRestore::OnMsgDestPath(FSRDestPath*)
{
    FSR_LOG(2, "Receiving FSR_MSG_DEST_PATH which is not processed.");
    return true;
}

bool FclRestore::OnMsgArchiveId(FSRArchiveId*)
{
    return true;
}

bool FclRestore::OnMsgNasSeekArchive(FSRNasSeekArchiveArray*)
{
    return true;
}

bool FclRestore::OnMsgVSRestoreEnd(FSRVirtualServerRestoreEnd*)
{
    return true;
}

bool FclRestore::OnMsgStartVMReplication()
{
    return true;
}

bool FclRestore::OnMsgArchFilesEndingInChunk(FSRArchFileIdArray*)
{
    FSR_LOG(0, "Error: We shouldn't be in this method");
    return false;
}

// MySQL restores come here without a buffer too, from the block-level
// live restore's pre-open and from the restore end.
bool FclRestore::OnMsgJobStart(wqsDatabuf_v2*)
{
    if (getAppType() != kAppTypeMySql)
        FSR_LOG(2, "nothing to be done here.");
    return false;
}

bool FclRestore::OnMsgJobEnd(wqsDatabuf_v2*)
{
    if (getAppType() != kAppTypeMySql)
        FSR_LOG(2, "nothing to be done here.");
    return true;
}

// ---- Not built yet ----

bool FclRestore::OnMsgVSRestoreInfo(FSRVirtualServerRestoreInfo*)
{
    FsrLogNotAvailable("Handling virtual-server restore information");
    return true;
}

bool FclRestore::OnMsgGetMetaDataFolder(FSRMetaDataFolder*)
{
    FsrLogNotAvailable("Answering metadata-folder requests");
    return true;
}

bool FclRestore::OnMsgDistributedTaskId(int*)
{
    FsrLogNotAvailable("Keeping the task id of distributed restores");
    return true;
}
