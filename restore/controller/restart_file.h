// The restart record of a restartable job: how far the restore got, kept on disk so that the job
// run again can leave out the items it already restored.
//
// One record per job, in <file-system agent directory>/RestoreRestart/<domain>/<job id>/RestartInfo
// (layout in docs/settings.md). The record is replaced whole: a new one is written to a temporary
// file in the same folder and renamed over the old, so a crash leaves the old record or the new,
// never a mix. A record that is not exactly one whole record of ours is ignored with a log line,
// and the job restores from its start.
//
// Owned by the controller (made when the last source path arrives, deleted by its destructor).
// Threads: init and the first read on the message thread before the archive opens; the updates
// from whichever thread records item results, under the controller's results lock. The keeper
// takes no lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class FsRestoreStatistics;

// The record as it lies on disk, in host byte order.
struct FsRestartRecord {
    static constexpr size_t kNameSize = 1024;
    uint64_t restartFileNum;  // 0: items counted when the record was written
    char name[kNameSize];     // 8: the item last counted, NUL-terminated inside the field, NUL-padded
    uint64_t reserved;        // 1032: 0
};
static_assert(sizeof(FsRestartRecord) == 1040, "the restart record is 1040 bytes on disk");

class FsRestoreRestart {
public:
    static constexpr const char* kFolder = "RestoreRestart";
    static constexpr const char* kFileName = "RestartInfo";
    // The record is rewritten after at least this many more bytes were restored: a write per
    // small item would cost more than the items.
    static constexpr uint64_t kBytesBetweenWrites = 0x100000;

    FsRestoreRestart();
    ~FsRestoreRestart();
    FsRestoreRestart(const FsRestoreRestart&) = delete;
    FsRestoreRestart& operator=(const FsRestoreRestart&) = delete;

    // Makes the job's folder and an empty record file when there is none. `statistics` is not
    // owned and may be null (then nothing is ever written). False, logged, when the agent
    // directory is unknown or the folder or file cannot be made.
    bool init(int64_t domainNumber, int64_t jobId, FsRestoreStatistics* statistics);

    // Reads the record once; true when a whole, sound record was read. An empty file (the job's
    // first run) and a damaged one both give false; a damaged one is logged.
    bool readContents();
    // The record's item count, 0 when there is no sound record.
    uint64_t getRestartFileNum();
    // The record's item name, null when there is no sound record. Owned by the keeper.
    const char* getRestartFileName();

    // The record written with `restartFileNum` (the statistics' current file number in the form
    // without it) once kBytesBetweenWrites more bytes were counted since the last write. The name
    // is cut to fit its field with its NUL. True when nothing needed writing or the record was
    // replaced.
    bool updateRestartInfo(const char* name);
    bool updateRestartInfo(const char* name, uint64_t restartFileNum);

    // Where the record lives (empty before a successful init).
    const std::string& path() const { return path_; }

private:
    // Why the bytes read are not a record of ours; null when they are one.
    static const char* damageOf(const FsRestartRecord& record);
    bool writeRecord();

    FsRestoreStatistics* statistics_ = nullptr;
    int folderFd_ = -1;  // the job's folder; the record is opened and renamed relative to it
    std::string folder_;
    std::string path_;
    FsRestartRecord record_{};
    uint64_t bytesAtLastWrite_ = 0;
    bool notReadYet_ = true;
};
