/*
 * Supplies the failing defaults of the per-path storage object and the lookups around it. A
 * context asks the process-wide provider for an object when a path is first requested, then keeps
 * that object in its own map. The mount lookup and the record of migrated trees compare path text,
 * so symbolic links and ".." are not resolved. Recorded trees are shared across the process by
 * client name, so two instances with one name see the same entries.
 */
#include "platform/storage.h"

#include <mntent.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
std::atomic<bool> g_useCache{false};
std::atomic<RZHSMProvider*> g_provider{nullptr};

// Queries need this lock too: operator[] inserts an empty set for an unknown client, so even a
// lookup can change the map.
std::mutex g_treesLock;
std::map<std::string, std::set<std::string>>& migratedTrees()
{
    static std::map<std::string, std::set<std::string>> trees;
    return trees;
}

std::string withoutTrailingSlash(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Whether `path` is `dir` or lies below it.
bool isAtOrBelow(const std::string& path, const std::string& dir)
{
    // The root already ends in the separator; the general test would want a second slash at index
    // 1 of "/a" and miss it.
    if (dir == "/")
        return !path.empty() && path[0] == '/';
    // The character after the prefix must be a slash: "/data/x" is below "/data", but "/database"
    // has 'b' at index 5 and is not.
    return path == dir ||
           (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}
}  // namespace

void RZHSMServiceHelper::setUseCache(bool on)
{
    g_useCache = on;
}
bool RZHSMServiceHelper::getUseCache()
{
    return g_useCache;
}

int RZHSMLowLevel::fail(int err, const char* text)
{
    lastErrno_ = err;
    lastError_ = text;
    return -1;
}

int RZHSMLowLevel::openTransparent(const char*, int, mode_t)
{
    return fail();
}
ssize_t RZHSMLowLevel::write(const void*, size_t)
{
    return fail();
}
int64_t RZHSMLowLevel::seek(int64_t, int)
{
    return fail();
}
int RZHSMLowLevel::reStub(const char*, bool, const std::vector<uint64_t>&)
{
    return fail();
}
int RZHSMLowLevel::readStubData(const char*, std::vector<char>&)
{
    return fail();
}
int RZHSMLowLevel::setTimes(const char*, int64_t, int64_t, int64_t)
{
    return fail();
}
int RZHSMLowLevel::isDMRFSforInPlaceRestore(const char*)
{
    return 0;
}

int RZHSMLowLevel::getNonXATTRmountPoints(std::vector<std::string>& out)
{
    out.clear();
    return 0;
}

std::optional<RZHSMMntTab::Entry> RZHSMMntTab::find(const char* directory)
{
    if (!directory || directory[0] != '/')
        return std::nullopt;
    std::string dir = withoutTrailingSlash(directory);
    FILE* f = setmntent("/proc/self/mounts", "re");
    if (!f)
        return std::nullopt;
    std::optional<Entry> best;
    mntent entry;
    // The strings in entry point into this buffer, which the next read overwrites, so best holds
    // copies.
    char buffer[4096];
    while (getmntent_r(f, &entry, buffer, sizeof buffer)) {
        std::string mountDir = entry.mnt_dir;
        if (!isAtOrBelow(dir, mountDir))
            continue;
        // Later lines over the same directory hide earlier ones, so ">=" keeps the last.
        if (!best || mountDir.size() >= best->directory.size())
            best = Entry{entry.mnt_fsname, mountDir, entry.mnt_type, entry.mnt_opts};
    }
    endmntent(f);
    return best;
}

void RZHSMLowLevelCtx::SetProviderForTests(RZHSMProvider* provider)
{
    g_provider.store(provider);
}

bool RZHSMLowLevelCtx::isAvailable() const
{
    return g_provider.load() != nullptr;
}

RZHSMLowLevel* RZHSMLowLevelCtx::getByFileName(const char* path)
{
    if (!path)
        return nullptr;
    RZHSMProvider* provider = g_provider.load();
    // Tested before the map, so without a provider even a path already held yields null.
    if (!provider)
        return nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    auto found = files_.find(path);
    if (found != files_.end())
        return found->second.get();
    // Runs with lock_ held: a provider must not call getByFileName on this same context from
    // create. A null result is not stored, so the next request asks again.
    std::unique_ptr<RZHSMLowLevel> object = provider->create(path, mode_);
    if (!object)
        return nullptr;
    RZHSMLowLevel* raw = object.get();
    // The map keeps the object until the context is destroyed, which is how long the raw pointer
    // stays valid.
    files_[path] = std::move(object);
    return raw;
}

RZHSMMigratedDirTrees::RZHSMMigratedDirTrees(bool, const char* clientName) : client_(clientName ? clientName : "") {}

int RZHSMMigratedDirTrees::wasDirMigrated(const char* directory, bool& out)
{
    if (!directory)
        return -1;
    std::string dir = withoutTrailingSlash(directory);
    std::lock_guard<std::mutex> guard(g_treesLock);
    out = false;
    for (const std::string& tree : migratedTrees()[client_])
        if (isAtOrBelow(dir, tree))
            out = true;
    return 0;
}

bool RZHSMMigratedDirTrees::wasAnySubDirMigrated(const char* directory)
{
    if (!directory)
        return false;
    std::string dir = withoutTrailingSlash(directory);
    std::lock_guard<std::mutex> guard(g_treesLock);
    for (const std::string& tree : migratedTrees()[client_])
        if (tree != dir && isAtOrBelow(tree, dir))
            return true;
    return false;
}

int RZHSMMigratedDirTrees::addTree(const char* directory)
{
    if (!directory || !*directory)
        return -1;
    std::lock_guard<std::mutex> guard(g_treesLock);
    migratedTrees()[client_].insert(withoutTrailingSlash(directory));
    return 0;
}
