// The restore-as user and the owner of a destination directory.
//
// Running a job as another user is not built yet. Whether a job asks for it is read here, so that
// a job that does not ask goes on as before, and a job that does is refused at start-up through
// the impersonation failure path instead of restoring with the agent's own identity. The helpers
// that open the agent's directories to that user answer "not available" the same way.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "platform/errors.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/taskoptions.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/not_available.h"
#include "restore/unix/companion.h"
#include "restore/unix/restore_task.h"

namespace {

// Task options of the job.
constexpr uint32_t kOptionRestoreAsUser = 0x3dc4af91;
constexpr uint32_t kOptionRestoreUserName = 0x4322b07d;
constexpr uint32_t kOptionJobOwnerId = 120010;

const char* const kRestoreAsUser = "Restoring as another user";
const char* const kRestoreUserAccess = "Opening the agent's directories to the restore-as user";

}  // namespace

int FclRestore::CheckImpersonateUser(std::string& user)
{
    std::shared_ptr<EvRstTask> task = FsrRestoreTaskOrLog(unixCompanion, getJobID());
    if (!task)
        return -1;

    // The job's own choice of a restore-as user. Unset counts as not chosen.
    int64_t restoreAsUser = 0;
    if (task->getOptionInt(kOptionRestoreAsUser, restoreAsUser) == 0) {
        FSR_LOG(0, "restore as user [%d]", static_cast<int>(restoreAsUser));
        if (restoreAsUser != 0) {
            (void)task->getOptionString(kOptionRestoreUserName, user);
            FsrLogNotAvailable(kRestoreAsUser);
            return -1;
        }
    }

    // The domain may enforce the job owner's identity instead.
    std::string enforced;
    if (WQGlobalParam::getProperty("EnforceUnixUserPermissionsOnRestore", enforced) == 0 ||
        std::atoi(enforced.c_str()) != 1) {
        FSR_LOG(0, "impersonation is not enforced");
        return 0;
    }
    FSR_LOG(0, "global param is set to enforce impersonate user");
    std::string owner;
    if (task->getOptionString(kOptionJobOwnerId, owner) != 0 || owner.empty()) {
        FSR_LOG(0, "User ID is not set");
        return 0;
    }
    owner = owner.substr(0, owner.find(':'));
    FSR_LOG(0, "User ID [%s] is set", owner.c_str());
    user = owner;
    if (std::atoi(owner.c_str()) < 0)
        return 0;
    FsrLogNotAvailable(kRestoreAsUser);
    return -1;
}

void FclRestore::SetPermissionForOthers(const std::string& path, mode_t bits)
{
    if (path.empty())
        return;
    // As after a failed chmod: start-up goes on without the bits.
    FSR_LOG(4, "not setting permission [%o] for [%s]", static_cast<unsigned>(bits), path.c_str());
    FsrLogNotAvailable(kRestoreUserAccess);
}

CYvError FclRestore::FolderWalkerCallBack(const char*, const char*, bool, void*)
{
    // A walk never stops on an entry: the entry keeps its access.
    FsrLogNotAvailable(kRestoreUserAccess);
    return CYvError::Success();
}

void FclRestore::GetRestoreDestinationUIDGID(uint64_t& uid, uint64_t& gid)
{
    // Taken from the destination at start-up for the restores that give items its owner.
    uid = unixCompanion ? unixCompanion->m_destOwnerUid : 0;
    gid = unixCompanion ? unixCompanion->m_destOwnerGid : 0;
}

void FclRestore::GetUIDGIDForDestDir(const std::string& dir, uint64_t& uid, uint64_t& gid)
{
    // Asked for every item, by whichever thread restores it: each directory is read once.
    std::lock_guard<std::mutex> hold(destDirOwnersLock);
    auto known = destDirOwners.find(dir);
    if (known == destDirOwners.end()) {
        uint64_t u = 0, g = 0;
        PickUIDGIDFromDestDir(dir, u, g);
        known = destDirOwners.emplace(dir, std::make_pair(u, g)).first;
    }
    uid = known->second.first;
    gid = known->second.second;
}

void FclRestore::PickUIDGIDFromDestDir(const std::string& dir, uint64_t& uid, uint64_t& gid)
{
    // The owner of the directory itself; when it cannot be read the caller's ids stay.
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        uid = st.st_uid;
        gid = st.st_gid;
    }
}
