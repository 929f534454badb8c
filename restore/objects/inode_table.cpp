// Inode table of multiply-linked items, and the records of the symbolic links a job made and of
// the directory items that left no directory of their own.
//
// The table is an array with open addressing (home slot = inode modulo size, linear probing) that
// grows to size * 2 + 3 when it is full, so a look-up is a direct index plus a short probe.
// Records are never removed during a job; the whole table is dropped when the next job starts,
// so that a later job never links to a file of an earlier one.
#include "restore/objects/inode_table.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string_view>

#include "platform/log.h"
#include "restore/objects/dir_walk.h"

namespace {

// Guards both tables and the job key: item workers walk (and look up restored links) while the
// pipeline thread records links and inodes.
std::mutex g_tablesLock;

struct inode_val {
    uint64_t inode;
    uint32_t device;
    int64_t mtime;
    uint64_t size;
    char* path;
};

inode_val** hash_table = nullptr;
int hash_size = 22;
int hash_num = 0;

std::set<std::string> g_restoredLinks;
std::set<std::string> g_unmadeDirs;
std::set<std::string, std::less<>> g_defaultAclDirs;
// Whether g_defaultAclDirs holds anything: the item workers look without the lock in the usual
// job, which gives no directory a default ACL.
std::atomic<bool> g_anyDefaultAclDir{false};
const void* g_lastFactory = nullptr;
int64_t g_lastJobId = 0;
bool g_jobSeen = false;

void hash_insert(inode_val* rec)
{
    int slot = static_cast<int>(rec->inode % static_cast<uint64_t>(hash_size));
    while (hash_table[slot] != nullptr)
        slot = (slot + 1) % hash_size;
    hash_table[slot] = rec;
}

bool grow()
{
    const int newSize = hash_size * 2 + 3;
    auto** fresh = static_cast<inode_val**>(calloc(static_cast<size_t>(newSize), sizeof(inode_val*)));
    if (fresh == nullptr)
        return false;
    inode_val** old = hash_table;
    const int oldSize = hash_size;
    hash_table = fresh;
    hash_size = newSize;
    if (old != nullptr) {
        for (int i = 0; i < oldSize; ++i)
            if (old[i] != nullptr)
                hash_insert(old[i]);
        free(old);
    }
    return true;
}

}  // namespace

char* find_inode_file(uint64_t inode, uint32_t device, int64_t mtime, uint64_t size)
{
    FSR_LOG(7, "Finding linked file with parameters => Inode : %llu  , Dev_num : %d , M-Time : %lld , FileSize : %llu",
            static_cast<unsigned long long>(inode), static_cast<int>(device), static_cast<long long>(mtime),
            static_cast<unsigned long long>(size));
    std::lock_guard<std::mutex> hold(g_tablesLock);
    if (hash_table == nullptr)
        return nullptr;
    const int home = static_cast<int>(inode % static_cast<uint64_t>(hash_size));
    int slot = home;
    do {
        inode_val* rec = hash_table[slot];
        if (rec == nullptr)
            return nullptr;
        if (rec->inode == inode && rec->device == device && rec->mtime == mtime && rec->size == size)
            return rec->path;
        slot = (slot + 1) % hash_size;
    } while (slot != home);
    return nullptr;
}

int add_inode(uint64_t inode, const char* path, uint32_t device, int64_t mtime, uint64_t size)
{
    FSR_LOG(7, "Adding inode value [ %llu ] to table for file : %s", static_cast<unsigned long long>(inode),
            path ? path : "");
    auto* rec = new (std::nothrow) inode_val{inode, device, mtime, size, strdup(path ? path : "")};
    if (rec == nullptr)
        return -1;
    if (rec->path == nullptr) {
        delete rec;
        return -1;
    }
    std::lock_guard<std::mutex> hold(g_tablesLock);
    if (hash_table == nullptr || hash_num == hash_size) {
        if (!grow()) {
            free(rec->path);
            delete rec;
            return -1;
        }
    }
    hash_insert(rec);
    ++hash_num;
    return 0;
}

void FsRestoreRecordRestoredSymlink(const std::string& path)
{
    std::lock_guard<std::mutex> hold(g_tablesLock);
    g_restoredLinks.insert(path);
}

bool FsRestoreIsRestoredSymlink(const std::string& path)
{
    std::lock_guard<std::mutex> hold(g_tablesLock);
    return g_restoredLinks.count(path) != 0;
}

void FsRestoreRecordUnmadeDirectory(const std::string& path)
{
    std::lock_guard<std::mutex> hold(g_tablesLock);
    g_unmadeDirs.insert(path);
}

void FsRestoreRecordDefaultAclDirectory(const std::string& path)
{
    std::string normalised = NormalisedPath(path);
    std::lock_guard<std::mutex> hold(g_tablesLock);
    g_defaultAclDirs.insert(std::move(normalised));
    g_anyDefaultAclDir.store(true, std::memory_order_release);
}

bool FsRestoreParentHasRestoredDefaultAcl(const std::string& name)
{
    // Every created item asks: the name is normalised only in a job that gave a default ACL.
    if (!g_anyDefaultAclDir.load(std::memory_order_acquire))
        return false;
    const std::string path = NormalisedPath(name);
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return false;
    const std::string_view parent(path.data(), slash == 0 ? 1 : slash);
    std::lock_guard<std::mutex> hold(g_tablesLock);
    return g_defaultAclDirs.find(parent) != g_defaultAclDirs.end();
}

bool FsRestoreWalkRefusesLinkAt(const std::string& path)
{
    std::lock_guard<std::mutex> hold(g_tablesLock);
    return g_restoredLinks.count(path) != 0 || g_unmadeDirs.count(path) != 0;
}

namespace {
void resetTablesLocked()
{
    if (hash_table != nullptr) {
        for (int i = 0; i < hash_size; ++i) {
            if (hash_table[i] != nullptr) {
                free(hash_table[i]->path);
                delete hash_table[i];
            }
        }
        free(hash_table);
    }
    hash_table = nullptr;
    hash_size = 22;
    hash_num = 0;
    g_restoredLinks.clear();
    g_unmadeDirs.clear();
    g_defaultAclDirs.clear();
    g_anyDefaultAclDir.store(false, std::memory_order_release);
}
}  // namespace

void FsRestoreResetJobTables()
{
    std::lock_guard<std::mutex> hold(g_tablesLock);
    resetTablesLocked();
}

void FsRestoreEnterJob(const void* factory, int64_t jobId)
{
    std::lock_guard<std::mutex> hold(g_tablesLock);
    if (g_jobSeen && factory == g_lastFactory && jobId == g_lastJobId)
        return;
    if (g_jobSeen)
        FSR_LOG(5, "New restore job: hard-link and symbolic-link records of the previous job dropped");
    resetTablesLocked();
    g_jobSeen = true;
    g_lastFactory = factory;
    g_lastJobId = jobId;
}

int FsRestoreInodeTableSize()
{
    std::lock_guard<std::mutex> hold(g_tablesLock);
    return hash_table == nullptr ? 0 : hash_size;
}
