// The control messages a Unix file-system restore needs little or nothing for: restart
// information, destination path, archive id, NAS seeks, virtual-server restore information and
// end, VM replication, job start and end, the metadata-folder request, the distributed task id and
// archive files ending in a chunk. Message thread; the dispatcher does not use the results.
//
// Two of them answer FIR: the virtual-server restore information with FSR_MSG_SUCCESS, the
// metadata-folder request with its reply. The others answer nothing.
#include "platform/log.h"
#include "restore/controller/app_types.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/unix/companion.h"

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

bool FclRestore::OnMsgVSRestoreInfo(FSRVirtualServerRestoreInfo*)
{
    // Nothing of it applies to a file-system restore, but FIR waits for the answer.
    sendMsgToFIR(FSR_MSG_SUCCESS);
    return true;
}

bool FclRestore::OnMsgGetMetaDataFolder(FSRMetaDataFolder* msg)
{
    // The reply echoes the request's two words; this agent keeps no metadata folder. A request
    // without a body is still answered (with zero words), so that FIR does not wait for ever.
    FSRMetaDataFolder reply;
    if (msg) {
        reply.request0 = msg->request0;
        reply.request8 = msg->request8;
    } else {
        FSR_LOG(-1, "FSR_GET_META_DATA_FOLDER came without a body; answering with zero words");
    }
    char empty[] = "";
    reply.folder = empty;
    wqsDatabuf body(&reply, sizeof reply);
    return sendMsgToFIR(FSR_GET_META_DATA_FOLDER_REPLY, &body) != 0;
}

bool FclRestore::OnMsgDistributedTaskId(int* taskId)
{
    if (!taskId) {
        FSR_LOG(-1, "FSR_MSG_DISTRIBUTED_TASKID came without a task id");
        return false;
    }
    if (unixCompanion)
        unixCompanion->SetMultiNodeTaskId(*taskId);
    FSR_LOG(2, "Distributed task id is [%d]", *taskId);
    return true;
}
