// Where the Unix item lies: its destination name checked, its parent directory resolved without
// following planted links (one call beneath the kept walk root, or the walk of one component at a
// time), the levels created on the way (recorded in g_dirMap while owners are kept, owned by the
// restore-as user) and the kept walk told of every removal. The by-name forms of StaticUtils that
// create a path's missing levels are here too.
#include "restore/objects/unix_object.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "platform/error_codes.h"
#include "platform/fileutil.h"
#include "platform/log.h"
#include "restore/controller/restore_user.h"
#include "restore/factory/factory.h"

std::map<std::string, bool> g_dirMap;
bool g_setACL = false;

namespace {
// Where the components of `path` go on past those of `ancestor` (the offset in `path` after the
// last matched one), or npos when `ancestor` does not lead `path`. Empty components are skipped;
// an empty text stands for "/"; both must be absolute or both relative.
size_t pastLeadingComponents(std::string_view ancestor, std::string_view path)
{
    if (ancestor.empty())
        ancestor = "/";
    if (path.empty())
        path = "/";
    if ((ancestor[0] == '/') != (path[0] == '/'))
        return std::string_view::npos;
    size_t a = 0, p = 0;
    for (;;) {
        while (a < ancestor.size() && ancestor[a] == '/')
            ++a;
        while (p < path.size() && path[p] == '/')
            ++p;
        if (a == ancestor.size())
            return p;
        if (p == path.size())
            return std::string_view::npos;
        const size_t aEnd = std::min(ancestor.find('/', a), ancestor.size());
        const size_t pEnd = std::min(path.find('/', p), path.size());
        if (ancestor.substr(a, aEnd - a) != path.substr(p, pEnd - p))
            return std::string_view::npos;
        a = aEnd;
        p = pEnd;
    }
}
}  // namespace

bool FsPathAtOrBelow(const char* ancestor, const char* path)
{
    // Each read up to its first NUL, as the path library and the kernel read them.
    return pastLeadingComponents(ancestor, path) != std::string_view::npos;
}

bool FsPathHasDotDot(std::string_view path)
{
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (path.substr(start, end - start) == "..")
            return true;
        start = end + 1;
    }
    return false;
}

bool FsRestoreUnixObject::isOutOfPlace() const
{
    if (factory_ == nullptr || (factory_->getOptions() & RESTORE_OPT_OUT_OF_PLACE) == 0)
        return false;
    const char* dest = factory_->getDestDir();
    return dest != nullptr && dest[0] != '\0';
}

std::string FsRestoreUnixObject::walkRoot() const
{
    if (isOutOfPlace()) {
        std::string root = factory_->getDestDir();
        while (root.size() > 1 && root.back() == '/')
            root.pop_back();
        return root;
    }
    return _filename.empty() || _filename[0] != '/' ? std::string(".") : std::string("/");
}

bool FsRestoreUnixObject::checkDestinationName()
{
    if (nameChecked_ != 0)
        return nameChecked_ > 0;
    const char* reason = nullptr;
    if (_filename.empty()) {
        reason = "the destination name is empty";
    } else {
        size_t start = 0;
        while (start <= _filename.size()) {
            size_t end = _filename.find('/', start);
            if (end == std::string::npos)
                end = _filename.size();
            if (_filename.compare(start, end - start, "..") == 0 && end - start == 2) {
                reason = "the name has a \"..\" component";
                break;
            }
            start = end + 1;
        }
        if (reason == nullptr && isOutOfPlace() && !FsPathAtOrBelow(factory_->getDestDir(), _filename.c_str()))
            reason = "the name does not lie under the destination directory";
    }
    if (reason != nullptr) {
        FSR_LOG(-1, "Refusing to restore [%s]: %s", _filename.c_str(), reason);
        setErrCode(FCL_ERR_DESTINATION_PATH);
        _dontRestore = 1;
        nameChecked_ = -1;
        errno = EINVAL;
        return false;
    }
    nameChecked_ = 1;
    return true;
}

void FsRestoreUnixObject::closeParent()
{
    // The descriptor belongs to parentDir_, which may share it with the kept walk.
    parentDir_.reset();
    parentFd_ = -1;
    parentPath_.clear();
    baseName_.clear();
}

SafeDirWalk* FsRestoreUnixObject::dirWalk() const
{
    if (factory_ == nullptr || g_impersonated || !uName.empty())
        return nullptr;
    return factory_->getDirWalk();
}

void FsRestoreUnixObject::entryRemoved(const std::string& path)
{
    if (factory_ != nullptr)
        factory_->getDirWalk()->dropAtOrBelow(path);
}

std::string FsRestoreUnixObject::normalizedFilename() const
{
    return NormalisedPath(_filename);
}

std::shared_ptr<DirHandle> FsOpenItemParent(SafeDirWalk* cache, FsOps* ops, const std::string& root,
                                            const std::string& dir, bool create, bool outOfPlace)
{
    if (root == "/" || root == "." || FsPathAtOrBelow(root.c_str(), dir.c_str()))
        return SafeDirWalk::walk(cache, ops, root, dir, create, outOfPlace);
    // The item is the destination directory itself: its parent is the host's. A parent the
    // restore-as user may pass through but not read still serves the item's *at calls.
    int fd = ops->openAt(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0 && errno == EACCES)
        fd = ops->openAt(AT_FDCWD, dir.c_str(), O_PATH | O_DIRECTORY, 0);
    if (fd < 0)
        return nullptr;
    return std::make_shared<DirHandle>(fd);
}

int FsRestoreUnixObject::resolveParent(bool create)
{
    if (parentFd_ >= 0 && parentPath_ == _filename)
        return parentFd_;
    closeParent();
    if (!checkDestinationName())
        return -1;
    size_t length = _filename.size();
    while (length > 1 && _filename[length - 1] == '/')
        --length;
    const size_t slash = _filename.rfind('/', length - 1);
    std::string dir;
    std::string name;
    if (slash == std::string::npos) {
        name.assign(_filename, 0, length);
        dir.assign(1, '.');
    } else {
        name.assign(_filename, slash + 1, length - slash - 1);
        dir = slash == 0 ? std::string("/") : _filename.substr(0, slash);
    }
    if (name.empty() && dir == "/") {
        // The root directory itself (the item of a whole-system backup): it is its own parent.
        const int fd = ops_->openAt(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY, 0);
        if (fd < 0)
            return -1;
        parentDir_ = std::make_shared<DirHandle>(fd);
        parentFd_ = fd;
        parentPath_ = _filename;
        baseName_.assign(1, '.');
        return fd;
    }
    if (name.empty() || name == ".") {
        errno = EINVAL;
        return -1;
    }
    const std::string root = walkRoot();
    std::shared_ptr<DirHandle> parent = FsOpenItemParent(dirWalk(), ops_, root, dir, create, isOutOfPlace());
    if (!parent)
        return -1;
    parentDir_ = std::move(parent);
    parentFd_ = parentDir_->fd();
    parentPath_ = _filename;
    baseName_ = std::move(name);
    return parentFd_;
}

const char* FsRestoreUnixObject::pathBelowRoot(const std::string& root) const
{
    // A NUL inside the name would cut it short for the kernel, not for the component walk.
    if (_filename.empty() || _filename.find('\0') != std::string::npos)
        return nullptr;
    size_t at;
    if (root == "/" || root == ".")
        at = (_filename[0] == '/') == (root == "/") ? 0 : std::string::npos;
    else
        at = pastLeadingComponents(root, _filename);
    if (at == std::string::npos)
        return nullptr;
    while (at < _filename.size() && _filename[at] == '/')
        ++at;
    // A last component to create: not empty (no trailing "/"), "." or "..", and no ".." before it.
    if (at == _filename.size() || _filename.back() == '/')
        return nullptr;
    for (size_t start = at; start <= _filename.size();) {
        size_t end = _filename.find('/', start);
        if (end == std::string::npos)
            end = _filename.size();
        const std::string_view comp(_filename.data() + start, end - start);
        if (comp == ".." || (end == _filename.size() && comp == "."))
            return nullptr;
        start = end + 1;
    }
    return _filename.c_str() + at;
}

int FsRestoreUnixObject::createFromRoot(int& descriptor)
{
    descriptor = -1;
    // The AppleDouble companion and its times go through the resolved parent.
    if (isFromHFS != 0 || !checkDestinationName())
        return -1;
    const std::string root = walkRoot();
    const char* below = pathBelowRoot(root);
    if (below == nullptr)
        return -1;
    // The kept root, held for the call whatever another thread does to the kept one meanwhile.
    // Not checked for removal here: a removed root answers ENOENT, and the walk below checks.
    const std::shared_ptr<DirHandle> rootDir = SafeDirWalk::unverifiedRoot(dirWalk(), ops_, root, isOutOfPlace());
    if (!rootDir)
        return -1;
    descriptor = ops_->createBeneath(rootDir->fd(), below, O_WRONLY | O_EXCL | O_NOCTTY | O_NOFOLLOW, createMode());
    if (descriptor >= 0)
        return 1;
    switch (errno) {
    case EEXIST:
        return 0;
    // What the walk through the parent does otherwise: creates a missing level, follows a link of
    // the host in place or refuses a link with its message, takes a name too long for one call,
    // or works without openat2.
    case ENOENT:
    case ELOOP:
    case ENOTDIR:
    case EXDEV:
    case ENAMETOOLONG:
    case ENOSYS:
    case EAGAIN:
    case EINVAL:
        return -1;
    default:
        // The create itself failed (no room, no permission, a read-only file system): the walk
        // through the parent would meet the same.
        return -2;
    }
}

bool FsRestoreUnixObject::locate(const std::string& path, int& dirFd, std::string& name, bool create)
{
    if (path == _filename) {
        if (resolveParent(create) < 0)
            return false;
        dirFd = parentFd_;
        name = baseName_;
        return true;
    }
    dirFd = AT_FDCWD;
    name = path;
    return true;
}

int FsRestoreUnixObject::makeItemDirectory()
{
    if (resolveParent(true) < 0)
        return -1;
    if (ops_->mkdirAt(parentFd_, baseName_.c_str(), 0700) == 0) {
        if (g_preserveOwnership)
            g_dirMap[_filename] = true;
        shedInheritedAcls(-1, 0700);
        return 0;
    }
    if (errno != EEXIST)
        return -1;
    struct stat st {};
    if (ops_->lstatAt(parentFd_, baseName_.c_str(), &st) != 0)
        return -1;
    if (S_ISDIR(st.st_mode))
        return 0;
    // A link at the name is not the directory the stream restores: only unconditional overwrite
    // puts the directory in its place (the link's target is left as it is), else the item fails.
    const bool replace = S_ISLNK(st.st_mode) && factory_ != nullptr &&
                         (factory_->getOptions() & RESTORE_OPT_UNCONDITIONAL_OVERWRITE) != 0;
    if (!replace) {
        errno = ENOTDIR;
        return -1;
    }
    if (ops_->unlinkAt(parentFd_, baseName_.c_str(), 0) != 0)
        return -1;
    entryRemoved(_filename);
    FSR_LOG(3, "Replaced symbolic link [%s] by the directory of the item", _filename.c_str());
    if (ops_->mkdirAt(parentFd_, baseName_.c_str(), 0700) != 0)
        return -1;
    if (g_preserveOwnership)
        g_dirMap[_filename] = true;
    shedInheritedAcls(-1, 0700);
    return 0;
}

bool FsRestoreUnixObject::CreateDirsIteratively(const std::string& path)
{
    std::string dir = path;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    const std::string root = walkRoot();
    if (root != "/" && root != "." && !FsPathAtOrBelow(root.c_str(), dir.c_str())) {
        errno = EXDEV;
        return false;
    }
    return SafeDirWalk::walk(dirWalk(), ops_, root, dir, true, isOutOfPlace()) != nullptr;
}

// ---- StaticUtils: the levels of a path opened by name ----

int StaticUtils::openCreatingParent(const char* path, int flags, int* descriptor)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        *descriptor = open_utf(path, flags, 0600);
        if (*descriptor >= 0)
            return 1;
        if (errno != ENOENT || attempt == 1)
            return 0;
        std::string parent = path;
        const size_t slash = parent.rfind('/');
        if (slash == std::string::npos)
            return 0;
        parent.resize(slash == 0 ? 1 : slash);
        if (!createDirsIteratively(parent.data()))
            return 0;
    }
    return 0;
}

int StaticUtils::openRestoreDirectory(char* path)
{
    return createDirsIteratively(path);
}

int StaticUtils::createDirsIteratively(char* path)
{
    if (path == nullptr || path[0] == '\0')
        return 0;
    std::string full = path;
    while (full.size() > 1 && full.back() == '/')
        full.pop_back();
    // Backward pass: the longest existing (or just created) ancestor.
    std::string cur = full;
    std::vector<std::string> missing;
    for (;;) {
        if (mkdir_utf(cur.c_str(), 0700) == 0) {
            if (g_preserveOwnership)
                g_dirMap[cur] = true;
            if (!uName.empty())
                lchown_utf(cur.c_str(), uPwd.pw_uid, uPwd.pw_gid);
            break;
        }
        const int err = errno;
        if (err == ENOENT) {
            const size_t slash = cur.rfind('/');
            if (slash == std::string::npos || slash == 0)
                return 0;
            missing.push_back(cur);
            cur.resize(slash);
            continue;
        }
        struct stat st {};
        if (stat_utf(cur.c_str(), &st) != 0)
            return 0;
        if (!S_ISDIR(st.st_mode))
            return 0;
        break;
    }
    // Forward pass.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (mkdir_utf(it->c_str(), 0700) == 0) {
            if (g_preserveOwnership)
                g_dirMap[*it] = true;
            if (!uName.empty())
                lchown_utf(it->c_str(), uPwd.pw_uid, uPwd.pw_gid);
        } else if (errno != EEXIST) {
            return 0;
        }
    }
    return 1;
}
