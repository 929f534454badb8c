/*
 * Resolves a path to an open parent directory and a last component, then runs one system operation
 * relative to that directory's descriptor, so the kernel never resolves the full path again. The
 * lstat, unlink, link and parent-making calls go through parentOf, which checks the name, picks
 * the walk root and walks down to the parent. The returned handle must stay in scope while its
 * descriptor is used. Walks share the factory's kept walk unless the process acts as another user,
 * so a removal must also be told to it.
 */
#include "restore/objects/link_beneath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "restore/controller/restore_user.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/objects/dir_walk.h"
#include "restore/objects/fs_ops.h"
#include "restore/objects/unix_object.h"

namespace {

// The option bit alone is not enough: with a null or empty destination the job counts as in place,
// so walkRoot can use getDestDir() without testing it again.
bool outOfPlace(FsRestoreUnixObjectsFactory* factory)
{
    const char* dest = factory->getDestDir();
    return (factory->getOptions() & RESTORE_OPT_OUT_OF_PLACE) != 0 && dest != nullptr && dest[0] != '\0';
}

std::string walkRoot(FsRestoreUnixObjectsFactory* factory, const std::string& path)
{
    if (outOfPlace(factory)) {
        std::string root = factory->getDestDir();
        while (root.size() > 1 && root.back() == '/')
            root.pop_back();
        return root;
    }
    return path.empty() || path[0] != '/' ? std::string(".") : std::string("/");
}

// The parent of `path`, walked, and its last component; null with errno.
std::shared_ptr<DirHandle> parentOf(FsRestoreUnixObjectsFactory* factory, const std::string& path, bool create,
                                    std::string& name)
{
    if (factory == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    if (FsNameRefusedBeneath(factory, path) != nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // Trailing slashes do not count: "/a/b/" gives length 4 and slash 2, hence dir "/a" and name
    // "b". The refusal check above has excluded an empty path, so length - 1 cannot wrap.
    size_t length = path.size();
    while (length > 1 && path[length - 1] == '/')
        --length;
    const size_t slash = path.rfind('/', length - 1);
    std::string dir;
    if (slash == std::string::npos) {
        dir.assign(1, '.');
        name.assign(path, 0, length);
    } else {
        dir = slash == 0 ? std::string("/") : path.substr(0, slash);
        name.assign(path, slash + 1, length - slash - 1);
    }
    // The path "/" ends here with an empty name, as it has no entry inside a parent.
    if (name.empty() || name == "." || name == "..") {
        errno = EINVAL;
        return nullptr;
    }
    const std::string root = walkRoot(factory, path);
    // The destination directory itself passes the name check, but its parent lies above the root:
    // with root "/dst", the path "/dst" gives dir "/" and is refused.
    if (root != "/" && root != "." && !FsPathAtOrBelow(root.c_str(), dir.c_str())) {
        errno = EXDEV;
        return nullptr;
    }
    // A process that restores as another user walks from the root every time, under its identity.
    SafeDirWalk* cache = (g_impersonated || !uName.empty()) ? nullptr : factory->getDirWalk();
    return SafeDirWalk::walk(cache, FsOps::Current(), root, dir, create, outOfPlace(factory));
}

}  // namespace

const char* FsNameRefusedBeneath(FsRestoreUnixObjectsFactory* factory, const std::string& path)
{
    if (path.empty() || path.find('\0') != std::string::npos)
        return "the name is empty";
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        // Only a whole component of two dots is refused; "a..b" and "..." pass.
        if (end - start == 2 && path.compare(start, 2, "..") == 0)
            return "the name has a \"..\" component";
        start = end + 1;
    }
    if (factory != nullptr && outOfPlace(factory) && !FsPathAtOrBelow(factory->getDestDir(), path.c_str()))
        return "the name does not lie under the destination directory";
    return nullptr;
}

int FsLstatBeneath(FsRestoreUnixObjectsFactory* factory, const std::string& path, struct stat* st)
{
    std::string name;
    const std::shared_ptr<DirHandle> dir = parentOf(factory, path, false, name);
    if (!dir)
        return -1;
    return FsOps::Current()->lstatAt(dir->fd(), name.c_str(), st);
}

int FsUnlinkBeneath(FsRestoreUnixObjectsFactory* factory, const std::string& path)
{
    std::string name;
    const std::shared_ptr<DirHandle> dir = parentOf(factory, path, false, name);
    if (!dir)
        return -1;
    const int rc = FsOps::Current()->unlinkAt(dir->fd(), name.c_str(), 0);
    // Done only after a successful unlink, so that later walks do not reuse a kept handle at or
    // below the removed name.
    if (rc == 0)
        factory->getDirWalk()->dropAtOrBelow(path);
    return rc;
}

int FsLinkBeneath(FsRestoreUnixObjectsFactory* factory, const std::string& target, const std::string& linkPath)
{
    std::string targetName;
    const std::shared_ptr<DirHandle> targetDir = parentOf(factory, target, false, targetName);
    if (!targetDir)
        return -1;
    std::string linkName;
    const std::shared_ptr<DirHandle> linkDir = parentOf(factory, linkPath, false, linkName);
    if (!linkDir)
        return -1;
    // Flags 0: a symbolic link at the target is linked itself, never followed.
    return ::linkat(targetDir->fd(), targetName.c_str(), linkDir->fd(), linkName.c_str(), 0);
}

int FsCreateParentsBeneath(FsRestoreUnixObjectsFactory* factory, const std::string& path)
{
    std::string name;
    return parentOf(factory, path, true, name) ? 0 : -1;
}
