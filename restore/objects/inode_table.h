// Per-job tables of the restore objects: the inode table of multiply-linked items (first restored
// name of each inode), the symbolic links this job created and the directories of the stream that
// did not get a directory of their own. Any thread; one lock guards the tables (the pipeline
// thread records while item workers' walks look links up).
#pragma once

#include <cstdint>
#include <string>

// The recorded path of the key, or null. The pointer stays valid until the tables are reset.
char* find_inode_file(uint64_t inode, uint32_t device, int64_t mtime, uint64_t size);
// 0 recorded, -1 memory exhausted.
int add_inode(uint64_t inode, const char* path, uint32_t device, int64_t mtime, uint64_t size);

// Symbolic links made by this job: an in-place walk never passes through one of them.
void FsRestoreRecordRestoredSymlink(const std::string& path);
bool FsRestoreIsRestoredSymlink(const std::string& path);

// Directory items of the stream that failed or were skipped: a link standing at such a name is
// not the directory the stream means, so an in-place walk never passes through it either.
void FsRestoreRecordUnmadeDirectory(const std::string& path);
// True for a name of either record above: an in-place walk refuses a link found there.
bool FsRestoreWalkRefusesLinkAt(const std::string& path);

// Directories this job gave a default ACL from the backup (compared as normalised paths). An item
// the job creates in one of them inherits that ACL, which the backup did not give it: the item
// sheds it.
void FsRestoreRecordDefaultAclDirectory(const std::string& path);
// Whether the directory holding `name` is one of them.
bool FsRestoreParentHasRestoredDefaultAcl(const std::string& name);

// Starts the tables afresh, so that no job links to another job's files. Called when the first
// object of a job is made (a new factory or job id); callers may also call it at job start.
void FsRestoreResetJobTables();
// Resets the tables when `jobKey` differs from the last job seen.
void FsRestoreEnterJob(const void* factory, int64_t jobId);

// Tests: number of slots of the inode table (0 before the first record).
int FsRestoreInodeTableSize();
