// The Unix file-system seek decision: restore-or-skip rules and the scoped delete replay.
#include "restore/seek/seek_decision_unix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/error_codes.h"
#include "platform/fileutil.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/shares.h"
#include "platform/storage.h"
#include "restore/controller/exception.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/objects/dir_walk.h"
#include "restore/objects/fs_ops.h"
#include "restore/unix/companion.h"

namespace {

// Answers 1 (request the item) or 0 (skip it) for a backup entry by working out its destination
// path and comparing what is on disk there with the entry's times and the job's overwrite options.
// init() has to run first, because it loads the settings, trace list and job flags that later
// calls read. The shouldFileBeRestored() overloads funnel into one private decision that stops at
// the first rule with an answer, and skipReason holds the cause of a skip. Deletes take a separate
// path: removeMapped() finds the directory a delete must stay under, opens the parent from there
// and removes the entry through descriptors, with removeBelow() recursing into folders.
constexpr char kSection[] = "FileSystemAgent";
// Compared in full with the job's option tag in updatePathBasedOnRestoreSuffix(); any other text
// there means no suffix is added.
constexpr char kSuffixTag[] = "for clrestore file extension";

const char* yesNo(bool v)
{
    return v ? "Yes" : "No";
}

bool hasDotDot(const std::string& path)
{
    // The views point into `path`, so they are valid only while it lives. Whole components are
    // compared: "/a/../b" is caught, while "/a/..b" is an ordinary name and passes.
    std::vector<std::string_view> parts;
    SplitPathComponents(path, parts);
    for (std::string_view part : parts)
        if (part == "..")
            return true;
    return false;
}

// `path` without trailing slashes ("/" stays "/").
std::string trimmed(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Whether `path` lies strictly below the directory `root`.
bool strictlyBelow(const std::string& path, const std::string& root)
{
    // The general test below expects a slash right after the root, which "/" already contains, so
    // the root directory needs its own rule.
    if (root == "/")
        return path.size() > 1 && path[0] == '/';
    // The slash after the root keeps siblings with a common prefix out: with root "/data",
    // "/data/x" is below it but "/data2/x" is not, since its character at index 5 is "2". The root
    // itself fails the size test, as does "/data/".
    return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// Outcome of a removal below a no-follow descriptor.
struct Removal {
    bool keptNewer = false;  // an entry written at or after the last backup stays
    int error = 0;           // errno of the first failure
};

// Removes `name` below `dirFd` (a directory with everything in it, never through a link): a
// link or any other non-directory is unlinked itself. With a last backup time, files written at
// or after it stay, and so does every folder on their way.
void removeBelow(FsOps* ops, int dirFd, const std::string& where, const char* name, const CTimeStamp* lastBackup,
                 Removal& out)
{
    struct stat st;
    if (ops->lstatAt(dirFd, name, &st) != 0) {
        // Only the first errno is kept, here and below. A child that cannot be removed also makes
        // the later removal of its folder fail, and that follow-on error must not hide the cause.
        if (out.error == 0)
            out.error = errno;
        return;
    }
    const std::string path = where + "/" + name;
    if (!S_ISDIR(st.st_mode)) {
        // A null `lastBackup` turns the age rule off and everything is removed. The rule looks at
        // non-directories only; a folder's own time is not consulted, just what remains inside it.
        if (lastBackup && static_cast<int64_t>(st.st_mtime) >= lastBackup->AsUnixTime()) {
            FSR_LOG(0, "Skipped deleting [%s] current mtime [%lld] > last backuptime [%lld]", path.c_str(),
                    static_cast<long long>(st.st_mtime), lastBackup->AsUnixTime());
            out.keptNewer = true;
            return;
        }
        if (ops->unlinkAt(dirFd, name, 0) != 0 && out.error == 0)
            out.error = errno;
        return;
    }
    // O_NOFOLLOW makes the open fail if the name has become a link since the lstat above, so the
    // recursion cannot be led into another tree.
    const int fd = ops->openAt(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
        if (out.error == 0)
            out.error = errno;
        return;
    }
    DIR* dir = fdopendir(fd);
    if (!dir) {
        if (out.error == 0)
            out.error = errno;
        // A failed fdopendir() leaves the descriptor with the caller, so it is closed here, after
        // errno has been saved. On success the DIR owns it and closedir() releases it.
        ops->close(fd);
        return;
    }
    // All names are collected before the first removal, because readdir() gives no firm promise
    // about entries that are removed while the stream is being read.
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    // The flag is cleared for the children so that it tells about this folder alone. Without that,
    // a newer file in an earlier sibling folder would keep this one as well.
    const bool keptBefore = out.keptNewer;
    out.keptNewer = false;
    for (const std::string& child : names)
        removeBelow(ops, dirfd(dir), path, child.c_str(), lastBackup, out);
    // The children were removed relative to dirfd(dir), so the stream has to stay open until the
    // loop is done.
    closedir(dir);
    if (out.keptNewer)
        return;  // a newer file inside: the folder stays
    // Nothing newer was found inside, so the result of the siblings handled before is put back;
    // the top-level caller still learns that something was kept elsewhere.
    out.keptNewer = keptBefore;
    if (ops->unlinkAt(dirFd, name, AT_REMOVEDIR) != 0 && out.error == 0)
        out.error = errno;
}

}  // namespace

SeekDecisionUnixFS::~SeekDecisionUnixFS() = default;

int SeekDecisionUnixFS::init(FsRestoreObjectsFactory* f, FclRestore* c, EvEvent* e, bool replay, CTimeStamp* lastBackup)
{
    // The base init comes before the loaders, which use the `event` and `factory` members. Its
    // failure is reported as 0, like a missing factory or controller.
    if (!f || !c || !SeekDecisionBase::init(f, c, e, replay, lastBackup))
        return 0;
    readRegistryHook();
    loadFilesToTraceList();
    loadJobOptions();
    return 1;
}

int SeekDecisionUnixFS::readRegistryHook()
{
    // Returns -1 without an event and leaves seekAvailable as it was. Otherwise the optimization
    // is on unless the setting exists with a non-zero value.
    if (!event)
        return -1;
    seekAvailable = true;
    uint64_t disabled = 0;
    WQPlatformInfo settings;
    if (settings.getNumber(kSection, "bDisableSeekOptimization", &disabled) && disabled != 0) {
        seekAvailable = false;
        debugLine("Seek optimization is disabled as per the registry settings");
    }
    return 1;
}

void SeekDecisionUnixFS::loadFilesToTraceList()
{
    if (!event)
        return;
    std::string file;
    WQPlatformInfo settings;
    if (!settings.getString(kSection, "SeekOptiTraceListFileName", file) || file.empty())
        return;
    // One backup path per line, blank lines dropped. A file that cannot be opened yields no lines,
    // so the list stays empty and tracing stays off.
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            traceList.push_back(line);
}

void SeekDecisionUnixFS::loadJobOptions()
{
    // The flags are copied once per init(); an option changed in the factory afterwards has no
    // effect on the flags kept here.
    m_bOverwriteStubsOnly = factory->getOverwriteStubsOnlyOption();
    m_bRestoreOnlyIfExists = factory->getRestoreOnlyIfExistsOption();
    m_bIndexCacheRestore = (factory->getOptions() & RESTORE_OPT_INDEX_CACHE) != 0;
    m_bDonotOverwrite = factory->getDoNotOverwriteOption();
    m_bUnconditionalOverwrite = (factory->getOptions() & RESTORE_OPT_UNCONDITIONAL_OVERWRITE) != 0;
}

void SeekDecisionUnixFS::enableTracingIfNecessary(const char* path)
{
    // Cleared for each item, so an item that is not on the list does not inherit tracing from the
    // one before it.
    tracedPath.clear();
    if (traceList.empty() || !path || !*path)
        return;
    // "*" traces every path, but only as the first entry of the list. Other entries must equal the
    // backup path exactly; there is no prefix or pattern match.
    bool traced = traceList.front() == "*";
    for (auto it = traceList.begin(); !traced && it != traceList.end(); ++it)
        traced = *it == path;
    if (!traced)
        return;
    tracedPath = path;
    debugLine("Tracing backup file [%s]", path);
}

int SeekDecisionUnixFS::shouldFileBeRestored(const char* path, unsigned long mtime, uint64_t flags)
{
    // The shorter overloads fill in 0 for what the caller does not have. A version of 0 adds no
    // version suffix, and a change time of 0 means the entry is never judged as newer on disk.
    return shouldFileBeRestored(path, mtime, flags, 0);
}

int SeekDecisionUnixFS::shouldFileBeRestored(const char* path, unsigned long mtime, uint64_t flags,
                                             unsigned long version)
{
    return shouldFileBeRestored(path, mtime, flags, version, 0);
}

int SeekDecisionUnixFS::shouldFileBeRestored(const char* path, unsigned long mtime, uint64_t flags,
                                             unsigned long version, unsigned long ctime)
{
    const int r = shouldFileBeRestoredPrivate(path, mtime, flags, version, ctime);
    // Counted here only, at the end of the overload chain, so a skip is counted once whichever
    // overload was called.
    if (r == 0)
        ++skippedCount;
    return r;
}

int SeekDecisionUnixFS::shouldFileBeRestoredPrivate(const char* path, unsigned long mtime, uint64_t flags,
                                                    unsigned long version, unsigned long ctime)
{
    // Default reason, set before any rule runs so that no reason from an earlier item remains.
    // Rules that skip for another cause overwrite it.
    skipReason = FCL_ERR_NOT_OVERWRITTEN;
    if (!path || !*path)
        return 1;
    enableTracingIfNecessary(path);
    if (!seekAvailable) {
        if (isTraced())
            debugLine("SEEK msg for [%s] goes to the MA as optimization is disabled", path);
        return 1;
    }
    // Entries with either flag are requested before any path is computed, so none of the skip
    // rules below can apply to them.
    if (flags & (SEEK_ARCHIVE_HLINK_FLAG | SEEK_ARCHIVE_LONGPATH_FLAG)) {
        if (isTraced())
            debugLine("SEEK msg for [%s] goes to the MA for %s", path,
                      (flags & SEEK_ARCHIVE_HLINK_FLAG) ? "HLINK" : "Long path");
        return 1;
    }
    if (isTraced())
        debugLine("[%s] bHlink [%s] bLongPath [%s]", path, yesNo(false), yesNo(false));

    const bool isDir = (flags & SEEK_ARCHIVE_DIRECTORY_FLAG) != 0;
    std::string mapped;
    // Results of the mapping: 0 gives a finished path, 1 means mapping is off, 2 that it raised an
    // error and the item is dropped, 3 that no mapping was found. For 1 and 3 the path is computed
    // from the job's options instead; a mapped path gets neither version nor restore suffix.
    const int r = computeMappedPath(path, &mapped);
    if (r == 2) {
        if (isTraced())
            debugLine("Discarding SEEK msg for [%s] according to the restore map file", path);
        return 0;
    }
    // When no destination can be computed there is nothing to compare with, so the item is
    // requested rather than skipped.
    if ((r == 1 || r == 3) && !computeRestoredPath(path, isDir, &mapped, version))
        return 1;
    SetRestoredPath(mapped);
    // The order settles conflicts: a "never" answer wins over the options that switch the
    // optimization off, and those win over "always". Both hooks are virtual and answer false here,
    // which leaves the decision to the job options.
    if (shouldFileNeverBeRestored(mapped.c_str(), isDir))
        return 0;
    if (disableSeekOptimizationBasedOnRestoreOptions(path))
        return 1;
    if (shouldFileAlwaysBeRestored(mapped.c_str(), isDir))
        return 1;
    return shouldFileBeRestoredBasedOnJobOptions(mapped, mtime, isDir, ctime);
}

bool SeekDecisionUnixFS::disableSeekOptimizationBasedOnRestoreOptions(const char* path)
{
    // A live sync restore leaves before the two option checks, so neither of them can force its
    // items to be requested.
    if (controller->IsLiveSyncRestore())
        return false;
    if (factory->getRestoreDataNotStubOption()) {
        if (isTraced())
            debugLine("SEEK msg for [%s] goes to the MA as optimization for no stub restore option is not available",
                      path);
        return true;
    }
    if (factory->getOptions() & RESTORE_OPT_ACL_ONLY) {
        if (isTraced())
            debugLine("SEEK msg for [%s] goes to the MA as the option to restore just ACLs has been selected", path);
        return true;
    }
    return false;
}

bool SeekDecisionUnixFS::shouldFileNeverBeRestored(const char*, bool)
{
    return false;
}

bool SeekDecisionUnixFS::shouldFileAlwaysBeRestored(const char*, bool)
{
    return false;
}

int SeekDecisionUnixFS::shouldFileBeRestoredBasedOnJobOptions(const std::string& path, unsigned long mtime, bool isDir,
                                                              unsigned long ctime)
{
    // The destination as the restore objects see it: lstat, never through a link.
    struct stat st;
    // `st` is filled only when `present` is true, so each later read of it must be guarded by
    // `present`. For a Hadoop restore the local lstat is not made and the item counts as absent.
    const bool present = !controller->IsHadoopRestore() && lstat(path.c_str(), &st) == 0;
    // Newer (or unchanged) on disk, judged the way the objects' overwrite rule judges it: both
    // times signed, and only when the entry brings its change time; without one, or with a link
    // in the way, the objects must see the item to decide.
    bool newer = false;
    if (present && ctime != 0 && !S_ISLNK(st.st_mode))
        newer = static_cast<int64_t>(mtime) <= static_cast<int64_t>(st.st_mtime) &&
                static_cast<int64_t>(ctime) <= static_cast<int64_t>(st.st_ctime);

    // Stubs-only: each file gets its own answer; one the storage layer does not know keeps the
    // job's own overwrite option.
    bool unconditional = m_bUnconditionalOverwrite;
    if (m_bOverwriteStubsOnly && controller->hsmContext) {
        // The answer works both ways: a stub is overwritten even without the job's unconditional
        // option, and a known file that is no stub loses that option.
        if (RZHSMLowLevel* hsm = controller->hsmContext->getByFileName(path))
            unconditional = hsm->isStub() == 1;
    }

    // Applies to directories as well as files, unlike the do-not-overwrite rule below, which lets
    // directories through. Index cache restores are exempt, and stubs-only switches off both
    // rules.
    if (m_bRestoreOnlyIfExists && !m_bOverwriteStubsOnly && !present && !m_bIndexCacheRestore) {
        if (isTraced())
            debugLine(
                "Discarding SEEK msg for [%s] as it is not present and the option to restore only existing "
                "files has been selected",
                path.c_str());
        skipReason = FCL_ERR_NOT_PRESENT;
        return 0;
    }
    if (m_bDonotOverwrite && !m_bOverwriteStubsOnly && !isDir && present) {
        if (isTraced())
            debugLine("Discarding SEEK msg for [%s] as it is present and the option to overwrite is disabled",
                      path.c_str());
        skipReason = FCL_ERR_NOT_OVERWRITTEN;
        return 0;
    }
    // Directories are requested once they get this far. With stubs-only, a file needs
    // `unconditional` and its times play no part; without it, a file not newer on disk is enough.
    if (isDir || unconditional || (!m_bOverwriteStubsOnly && !newer)) {
        if (isTraced()) {
            debugLine(
                "m_bOverwriteStubsOnly : %d m_bRestoreOnlyIfExists : %d m_bIndexCacheRestore : %d "
                "m_bDonotOverwrite : %d isFilePresent : %d m_bUnconditionalOverwrite : %d isFileOnDiskNew : %d",
                m_bOverwriteStubsOnly, m_bRestoreOnlyIfExists, m_bIndexCacheRestore, m_bDonotOverwrite, present,
                unconditional, newer);
            debugLine("SEEK msg for [%s] goes to the MA", path.c_str());
        }
        return 1;
    }
    if (isTraced())
        debugLine(
            "Discarding SEEK msg for [%s] as disk version is newerand the option to restore only existing files "
            "has been selected",
            path.c_str());
    skipReason = FCL_ERR_NOT_OVERWRITTEN;
    return 0;
}

int SeekDecisionUnixFS::computeMappedPath(const char* path, std::string* out)
{
    if (!path || !*path)
        return 3;
    if (!factory->isFileMappingEnabled())
        return 1;
    try {
        std::string converted;
        factory->convertWindowsPathToUnixPath(path, converted);
        std::string to;
        if (!factory->getMappingPath(to, converted))
            return 3;
        *out = to;
        // `out` is written on this path alone; the other results leave it as the caller passed it.
        return 0;
    } catch (const ClExceptError& e) {
        // The error's own code becomes the skip reason, replacing the default set at the start of
        // the decision.
        skipReason = static_cast<uint32_t>(e.getErrCode());
        return 2;
    }
}

bool SeekDecisionUnixFS::computeRestoredPath(const char* path, bool isDir, std::string* out, unsigned long version)
{
    if (!out)
        return false;
    out->clear();
    if (!factory || !path)
        return false;
    const uint64_t options = factory->getOptions();
    FclRestoreUNIX* companion = controller->unixCompanion;
    const bool autoMount = companion && companion->ShouldAutoMountShare();
    // The path is translated for out-of-place, silo and auto-mount jobs. A synthetic full takes
    // the backup path unchanged even if one of those also holds.
    if (!(options & RESTORE_OPT_SYNTHETIC_FULL) &&
        ((options & RESTORE_OPT_OUT_OF_PLACE) || controller->GetSiloJobFlag() || autoMount)) {
        try {
            std::string converted;
            factory->convertWindowsPathToUnixPath(path, converted);
            std::string result;
            if (autoMount) {
                FileShareAutoMountManager* manager = companion->GetAutoMountManager();
                // A translation that returns its input unchanged counts as a failure, so the item
                // is requested instead of being compared with a path that was not translated.
                if (!manager || manager->translatePath(result, converted).IsError() || result == converted)
                    result.clear();
            } else {
                factory->translatePathname(result, converted, nullptr, isDir ? 0x4000 : 0x8000);
            }
            if (result.empty()) {
                if (isTraced())
                    debugLine("SEEK msg for file [%s] goes to the MA as the restore path cannot be computed(1)", path);
                return false;
            }
            *out = result;
        } catch (const ClExceptError&) {
            if (isTraced())
                debugLine("SEEK msg for file [%s] goes to the MA as the restore path cannot be computed(2)", path);
            return false;
        }
    } else {
        *out = path;
    }
    // The version goes on before the suffix: "/a/b" with version 3 and suffix ".old" becomes
    // "/a/b,3.old". Directories keep their name.
    if (!isDir) {
        updatePathBasedOnFileVersion(version, *out);
        updatePathBasedOnRestoreSuffix(*out);
    }
    return true;
}

void SeekDecisionUnixFS::updatePathBasedOnFileVersion(unsigned long version, std::string& path)
{
    if (path.empty() || version == 0)
        return;
    const uint64_t app = controller->getAppType();
    if (app == 128 || app == 103 || app == 37 || app == 62)
        return;
    path += "," + std::to_string(version);
    FSR_LOG(4, "New Restore path after adjust for version: %s", path.c_str());
}

void SeekDecisionUnixFS::updatePathBasedOnRestoreSuffix(std::string& path)
{
    const FSRInitData* init = controller->getInitData();
    if (!init || !init->optionTag || std::strcmp(init->optionTag, kSuffixTag) != 0 || !init->optionValue)
        return;
    path += init->optionValue;
    FSR_LOG(4, "New Restore path after adjust for restore suffix: %s", path.c_str());
}

void SeekDecisionUnixFS::GetRestoredPath(std::string& out)
{
    out = restoredPath;
}

void SeekDecisionUnixFS::SetRestoredPath(const std::string& path)
{
    restoredPath = path;
}

void SeekDecisionUnixFS::printStats()
{
    if (!event)
        return;
    debugLine("Number of files skipped by SEEK optimization=[%llu]", static_cast<unsigned long long>(skippedCount));
    if (replayDeletes)
        debugLine("Number of files deleted by SEEK optimization=[%llu]", static_cast<unsigned long long>(deletedCount));
}

bool SeekDecisionUnixFS::isSeekOptimizationAvailable()
{
    return seekAvailable;
}

// ---- Delete replay ----

std::string SeekDecisionUnixFS::deleteScopeOf(const std::string& path)
{
    const uint64_t options = factory->getOptions();
    const char* dest = factory->getDestDir();
    // With a destination directory the scope is that directory alone, and the directory itself
    // cannot be deleted because the path must lie strictly below it. Without one, the source paths
    // are searched and the first match wins.
    if ((options & RESTORE_OPT_OUT_OF_PLACE) && dest && *dest) {
        const std::string root = trimmed(dest);
        return strictlyBelow(path, root) ? root : std::string();
    }
    FSRSrcPath* sources = factory->getSrcPaths();
    for (int i = 0; sources && i < factory->getNumSrcPaths(); ++i) {
        if (!sources[i].path || !*sources[i].path)
            continue;
        const std::string root = trimmed(sources[i].path);
        if (root == path || strictlyBelow(path, root)) {
            // The source path itself is removed from its parent, which must then be the scope.
            if (root == path) {
                // For the source "/home/a/", deleting "/home/a" gives the scope "/home", while
                // deleting "/home/a/x" gives "/home/a". A source directly under the root gives
                // "/".
                const size_t slash = root.rfind('/');
                return slash == 0 ? std::string("/") : root.substr(0, slash);
            }
            return root;
        }
    }
    return std::string();
}

int SeekDecisionUnixFS::removeMapped(const char* entryPath, const std::string& mapped, bool isDir)
{
    const std::string path = trimmed(mapped);
    // Empty and relative paths, "/" and paths with a ".." component are turned away before the
    // scope is looked up, since the prefix test compares text and would accept "/dest/../etc" as
    // below "/dest". The entry's own path is checked for ".." too.
    const std::string root =
        path.empty() || path[0] != '/' || path == "/" || hasDotDot(path) || (entryPath && hasDotDot(entryPath))
            ? std::string()
            : deleteScopeOf(path);
    if (root.empty()) {
        FSR_LOG(0, "Refused to delete [%s]: it is outside the restore's scope", mapped.c_str());
        skipReason = FCL_ERR_NOT_MAPPED;
        return 0;
    }

    // The parent is reached from the scope's root with every link on the way refused; the entry
    // itself is removed from that descriptor, so a link there is removed, never followed.
    const size_t slash = path.rfind('/');
    const std::string parentPath = slash == 0 ? std::string("/") : path.substr(0, slash);
    const std::string leaf = path.substr(slash + 1);
    FsOps* ops = FsOps::Current();
    std::shared_ptr<DirHandle> parent = SafeDirWalk::walk(nullptr, ops, root, parentPath, false, true);
    if (!parent) {
        // Saved at once, because the logging calls that follow may change errno.
        const int err = errno;
        // A missing parent means the entry is already gone, so this is a skip (0), not a failure
        // (3).
        if (err == ENOENT) {
            FSR_LOG(3, "Delete(%s) failed, error=%s", path.c_str(), std::strerror(err));
            skipReason = FCL_ERR_NOT_PRESENT;
            return 0;
        }
        FSR_LOG(0, "Delete(%s) failed, error=%s", path.c_str(), std::strerror(err));
        skipReason = FCL_ERR_FAILED;
        return 3;
    }

    struct stat st;
    if (ops->lstatAt(parent->fd(), leaf.c_str(), &st) != 0) {
        FSR_LOG(3, "Delete(%s) failed, error=%s", path.c_str(), std::strerror(errno));
        skipReason = errno == ENOENT ? FCL_ERR_NOT_PRESENT : FCL_ERR_FAILED;
        return skipReason == FCL_ERR_NOT_PRESENT ? 0 : 3;
    }
    // A file changed after the last backup stays (same second: deleted, as the folder rule keeps it).
    if (!S_ISDIR(st.st_mode) && lastBackupTime && static_cast<int64_t>(st.st_mtime) > lastBackupTime->AsUnixTime()) {
        FSR_LOG(0, "Skipped deleting %s current mtime [%lld] > last backuptime [%lld]", path.c_str(),
                static_cast<long long>(st.st_mtime), lastBackupTime->AsUnixTime());
        skipReason = FCL_ERR_NOT_OVERWRITTEN;
        return 0;
    }
    FSR_LOG(3, isDir ? "Deleting folder %s" : "Deleting file %s", path.c_str());
    Removal removal;
    // The type found on disk chooses the removal, not `isDir`, which only picks the log text. A
    // file that now stands where the backup had a folder is therefore unlinked.
    if (S_ISDIR(st.st_mode)) {
        removeBelow(ops, parent->fd(), parentPath, leaf.c_str(), lastBackupTime.get(), removal);
    } else if (ops->unlinkAt(parent->fd(), leaf.c_str(), 0) != 0) {
        removal.error = errno;
    }
    // Called even after an error or a kept file, because part of the tree may already be gone by
    // then.
    fileutilNoteTreeChange();
    // Checked before the error, so a removal that kept a newer file and also failed somewhere is
    // reported as a skip.
    if (removal.keptNewer) {
        skipReason = FCL_ERR_NOT_OVERWRITTEN;
        return 0;
    }
    if (removal.error != 0) {
        FSR_LOG(0, "Delete(%s) failed, error=%s", path.c_str(), std::strerror(removal.error));
        skipReason = FCL_ERR_FAILED;
        return 3;
    }
    skipReason = FCL_ERR_DELETED;
    // A folder counts as one deletion, however many entries were inside it.
    ++deletedCount;
    return 2;
}
