// The base seek decision: restores every item, replays deletes of synchronising restores.
#include "restore/seek/seek_decision.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/error_codes.h"
#include "platform/events.h"
#include "platform/fileutil.h"
#include "platform/log.h"
#include "restore/controller/app_types.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/seek/seek_decision_unix.h"

namespace {

// The walker's refusal of an entry newer than the last backup; recognised by its code and text.
constexpr int kNewerError = FXErrorUtil::kWin32Newer;
constexpr char kNewerText[] = "NEWER";

// Whether an error says that the file or a folder on its path does not exist.
bool isNotFound(const CYvError& err)
{
    // The not-found answer can come as a Unix errno or as Win32 code 2 (file not found) or 3 (path
    // not found), so both families are tested.
    return FXErrorUtil::IsErrNo(err, ENOENT) || FXErrorUtil::IsWin32(err, 2) || FXErrorUtil::IsWin32(err, 3);
}

}  // namespace

SeekDecisionBase::~SeekDecisionBase() = default;

int SeekDecisionBase::init(FsRestoreObjectsFactory* f, FclRestore* c, EvEvent* e, bool replay, CTimeStamp* lastBackup)
{
    factory = f;
    controller = c;
    event = e;
    replayDeletes = replay ? 1 : 0;
    // Stays null when the caller gives no time; the delete replay then compares no modification
    // times. The copy frees the caller from keeping its object alive.
    if (lastBackup)
        lastBackupTime = std::make_unique<CTimeStamp>(*lastBackup);
    // debugLine writes nothing without an event, so the pointer checks are made only when there is
    // one. A null factory or controller is just reported: init still returns 1.
    if (event) {
        if (!factory)
            debugLine("WARNING: FsRestoreObjectsFactory * pointer is NULL");
        if (!controller)
            debugLine("WARNING: FclRestore * pointer is NULL");
    }
    if (replayDeletes) {
        if (lastBackupTime)
            FSR_LOG(0,
                    "This restore will replay deletes, using '%lld' as backup time to find out modified files on "
                    "destination",
                    lastBackupTime->AsUnixTime());
        else
            FSR_LOG(0, "This restore will replay deletes");
    }
    return 1;
}

int SeekDecisionBase::shouldFileBeRestored(const char*, unsigned long, uint64_t)
{
    // Leaves skipReason alone, so GetSkipReason still gives the code of the last delete after this
    // call.
    return 1;
}

int SeekDecisionBase::shouldFileBeRestored(const char*, unsigned long, uint64_t, unsigned long)
{
    return 1;
}

int SeekDecisionBase::shouldFileBeRestored(const char*, unsigned long, uint64_t, unsigned long, unsigned long)
{
    return 1;
}

uint32_t SeekDecisionBase::GetSkipReason()
{
    return skipReason;
}

void SeekDecisionBase::GetRestoredPath(std::string& out)
{
    out.clear();
}

void SeekDecisionBase::SetRestoredPath(const std::string&) {}

void SeekDecisionBase::printStats() {}

bool SeekDecisionBase::isSeekOptimizationAvailable()
{
    // On false the controller keeps this object but leaves statistics in their present thread
    // mode.
    return false;
}

void SeekDecisionBase::printPerfCounter() {}

bool SeekDecisionBase::computeRestoredPath(const char*, bool, std::string*)
{
    return false;
}

bool SeekDecisionBase::computeRestoredPath(const char*, bool, std::string*, unsigned long)
{
    return false;
}

int SeekDecisionBase::computeMappedPath(const char*, std::string*)
{
    // Answers "mapped" while leaving the output empty, so a delete entry replayed through this
    // base version stops at the empty-path check in ProcessDelete and removes nothing.
    return 0;
}

void SeekDecisionBase::enableTracingIfNecessary(const char*) {}

void SeekDecisionBase::debugLine(const char* format, ...)
{
    if (!event)
        return;
    // A longer line is cut to 2047 characters and stays terminated.
    char line[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // The finished text goes in as an argument, not as the format: a percent sign in a path would
    // otherwise be read as a conversion.
    EvDebug::Debug(__func__, "%s", line);
}

int SeekDecisionBase::ProcessDelete(const char* path, uint64_t flags)
{
    // Set before any early return, so an entry dropped below reports "not mapped" unless a later
    // step or an override stores a more exact reason.
    skipReason = FCL_ERR_NOT_MAPPED;
    // Must come before the isTraced() tests, which depend on the tracedPath an override may set
    // here.
    enableTracingIfNecessary(path);
    // Hard links and long paths need the data mover's view of the item.
    if (flags & (SEEK_ARCHIVE_HLINK_FLAG | SEEK_ARCHIVE_LONGPATH_FLAG)) {
        if (isTraced())
            debugLine("SEEK msg for [%s] goes to the MA for %s", path ? path : "",
                      (flags & SEEK_ARCHIVE_HLINK_FLAG) ? "HLINK" : "Long path");
        return 0;
    }
    const bool isDir = (flags & SEEK_ARCHIVE_DIRECTORY_FLAG) != 0;
    std::string mapped;
    const int r = computeMappedPath(path, &mapped);
    if (r == 2) {
        if (isTraced())
            debugLine("Discarding delete for [%s] according to the restore map file", path ? path : "");
        return 0;
    }
    // Mapping off (1) and no mapping for the item (3) both fall back to the ordinary restore
    // destination. Result 0 skips this and uses the mapped path as it came.
    if (r == 1 || r == 3) {
        if (!computeRestoredPath(path, isDir, &mapped, 0)) {
            if (isTraced())
                debugLine("Discarding delete for [%s] according to the restore map file", path ? path : "");
            return 0;
        }
    }
    // Nothing to act on: deleting "" would name the working directory.
    if (mapped.empty())
        return 0;
    return removeMapped(path, mapped, isDir);
}

int SeekDecisionBase::removeMapped(const char*, const std::string& mapped, bool isDir)
{
    // The std::string argument selects the overload that does the removal, not the virtual entry
    // point that led here.
    return ProcessDelete(mapped, isDir);
}

int SeekDecisionBase::ProcessDelete(const std::string& path, bool isDir)
{
    CYvError err;
    if (!isDir) {
        // Without a last backup time the file is removed with no look at its times.
        if (lastBackupTime) {
            CTimeStamp written;
            CYvError timesErr = FXFile::GetFileTimes(path, nullptr, &written, nullptr);
            if (timesErr.IsError()) {
                // A file already gone counts as skipped. Any other failure to read the times ends
                // as failed with no delete tried, since the file could be a newer copy that must
                // stay.
                if (isNotFound(timesErr)) {
                    skipReason = FCL_ERR_NOT_PRESENT;
                    return 0;
                }
                skipReason = FCL_ERR_FAILED;
                return 3;
            }
            // Changed on the destination after the last backup: the user's newer copy stays.
            if (written.AsUnixTime() > lastBackupTime->AsUnixTime()) {
                // With a last backup at 1000, a file written at 1001 is kept and reported as not
                // overwritten; one written at 1000 goes on to the removal.
                FSR_LOG(0, "Skipped deleting %s current mtime [%lld] > last backuptime [%lld]", path.c_str(),
                        written.AsUnixTime(), lastBackupTime->AsUnixTime());
                skipReason = FCL_ERR_NOT_OVERWRITTEN;
                return 0;
            }
        }
        FSR_LOG(3, "Deleting file %s", path.c_str());
        err = FXFile::RemoveFile(path);
    } else {
        FSR_LOG(3, "Deleting folder %s", path.c_str());
        auto context = std::make_shared<CallbackContext>();
        // Borrowed from the member, which outlives the walk. Null makes the walker accept every
        // entry.
        context->lastBackupTime = lastBackupTime.get();
        err = FXFile::RemoveFolder(path, context.get(), &SeekDecisionBase::RemoveDirectoryWalker, 0x71);
    }

    if (!err.IsError()) {
        skipReason = FCL_ERR_DELETED;
        // Counts successful calls, not files: a folder removed with 50 files in it adds one.
        ++deletedCount;
        return 2;
    }
    // A missing target is a normal outcome of a replay, so it is skipped and logged at level 3
    // rather than 0.
    if (isNotFound(err)) {
        FSR_LOG(3, "Delete(%s) failed, error=%s", path.c_str(), err.AsString(2).c_str());
        skipReason = FCL_ERR_NOT_PRESENT;
        return 0;
    }
    FSR_LOG(0, "Delete(%s) failed, error=%s", path.c_str(), err.AsString(2).c_str());
    // Code and text must both match, so that another error with the same number is not taken for
    // the walker's refusal. Details() is tested first because it can be null. A refusal counts as
    // skipped, not failed.
    if (isDir && FXErrorUtil::IsWin32(err, kNewerError) && err.Details() && err.Details()->text == kNewerText) {
        skipReason = FCL_ERR_NOT_OVERWRITTEN;
        return 0;
    }
    skipReason = FCL_ERR_FAILED;
    return 3;
}

// Static, since it is passed as a plain callback: all it knows of the decision comes through the
// context pointer.
CYvError SeekDecisionBase::RemoveDirectoryWalker(const char* folder, const char* name, bool isDirectory, void* context)
{
    auto* ctx = static_cast<CallbackContext*>(context);
    // Folders are accepted whatever their own time; only the files in them are checked against the
    // backup time.
    if (isDirectory || !ctx || !ctx->lastBackupTime)
        return CYvError::Success();
    FXFile::CFileData data(folder ? folder : "", name ? name : "");
    const long long written = data.getLastWriteTime().AsUnixTime();
    if (written < ctx->lastBackupTime->AsUnixTime())
        return CYvError::Success();
    FSR_LOG(0, "Skipped deleting [%s] current mtime [%lld] > last backuptime [%lld]", data.path().c_str(), written,
            ctx->lastBackupTime->AsUnixTime());
    // ProcessDelete recognises this pair of code and text, so a change here must be matched there,
    // or a kept folder would be reported as a failed delete.
    return FXErrorUtil::ErrorWin32(FX_LOCATION, kNewerError, kNewerText);
}

// ---- Choice of the decision kind ----

SeekDecisionBase* SeekDecisionFactoryObj::allocateObj(int kind)
{
    // The nothrow form turns lack of memory into null, the same answer as for an unknown kind such
    // as 1.
    if (kind == 7)
        return new (std::nothrow) SeekDecisionUnixFS();
    if (kind == 0 || (kind >= 2 && kind <= 6))
        return new (std::nothrow) SeekDecisionBase();
    return nullptr;
}

// The order of the tests decides when several options are set: NDMP with the index cache gives 3,
// not 4. Kinds 3, 4 and 5 all become base objects, so these jobs restore every item even when the
// application type is a Unix file system.
int SeekDecisionFactoryObj::chooseKind(FsRestoreObjectsFactory* factory, FclRestore* controller)
{
    // Kind 0 still yields an object, so missing pointers lead to restoring everything rather than
    // to a null decision.
    if (!factory || !controller)
        return 0;
    const uint64_t options = factory->getOptions();
    if (options & RESTORE_OPT_NDMP)
        return 3;
    if (options & RESTORE_OPT_INDEX_CACHE)
        return 4;
    if (options & RESTORE_OPT_SYNTHETIC_FULL)
        return 5;
    if (!isUnixFileSystemAppType(controller->getAppType()))
        return 0;
    return 7;
}

SeekDecisionBase* SeekDecisionFactoryObj::allocateObj(FsRestoreObjectsFactory* factory, FclRestore* controller)
{
    // chooseKind returns 0, 3, 4, 5 or 7, each of which has a class, so null from here means that
    // memory ran out, as the controller's warning says.
    return allocateObj(chooseKind(factory, controller));
}
