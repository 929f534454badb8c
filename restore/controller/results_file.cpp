// The job's results file: the begin line, written when the parameters arrive, and the sync-restore
// marker. Item lines are written by the per-item results code, the end line by the restore end.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/log.h"
#include "platform/results.h"
#include "restore/controller/app_types.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/factory/factory.h"
#include "restore/unix/companion.h"

namespace {

// "/a" and "/a/" both give "/a/name"; an empty directory gives "/name", a path at the root.
std::string joinDirectory(const std::string& directory, const char* name)
{
    std::string path = directory;
    if (path.empty() || path.back() != '/')
        path += '/';
    return path + name;
}

}  // namespace

// Turns line breaks into visible text so that a value stays on one line: "a", CR, LF, "b" becomes
// "a<CR><LF>b". Null gives an empty string. Text that already contains "<CR>" is not escaped, so
// the result cannot be reliably turned back.
std::string FclRestore::restoreOutTranslate(const char* text)
{
    std::string out;
    if (!text)
        return out;
    // One pass, in place of CR then LF: neither replacement can make the other's character.
    const size_t length = std::strlen(text);
    // A lower bound only: each replaced character adds three more.
    out.reserve(length);
    for (const char* p = text; *p; ++p) {
        if (*p == '\r')
            out += "<CR>";
        else if (*p == '\n')
            out += "<LF>";
        else
            out += *p;
    }
    return out;
}

// A store that cannot be opened is deleted and set to null, which is how later code, the restore
// end included, knows that there are no results to write. The return value says whether the store
// survived.
bool FclRestore::openResultsFile()
{
    char beginLine[64];
    std::snprintf(beginLine, sizeof beginLine, "BeginIndexedRestore pid:%d", static_cast<int>(getpid()));

    const bool rawDatabase = isDatabaseAppType(getAppType());
    // The database type takes precedence, so such a job keeps the "BeginIndexedRestore" text even
    // when it is distributed.
    const bool rawDistributed = !rawDatabase && unixCompanion && unixCompanion->isDistributedRestore();

    if (rawDatabase || rawDistributed) {
        if (rawDistributed)
            std::snprintf(beginLine, sizeof beginLine, "BeginDistributedRestore pid:%d", static_cast<int>(getpid()));
        std::string rawPath;
        if (!resultsStore || resultsStore->openRaw(StoreResults::kRestoreResults, rawPath)) {
            FSR_LOG(-1, "Could not open file for restore results");
            delete resultsStore;
            resultsStore = nullptr;
        }
        // An empty path counts as a failed open and drops the store below; deleting an already
        // null store does nothing.
        FILE* file = rawPath.empty() ? nullptr : std::fopen(rawPath.c_str(), "w+");
        if (file) {
            // A raw file still open from an earlier call is closed before its pointer is replaced.
            if (rawResultsFile)
                std::fclose(rawResultsFile);
            rawResultsFile = file;
            rawResultsMode = 1;
            FSR_LOG(3, "Setting rawMode to True");
        } else {
            FSR_LOG(-1, "Could not open file for restore results");
            delete resultsStore;
            resultsStore = nullptr;
        }
        // A raw file left without its store gets no begin line, and so no end line either.
        if (resultsStore && rawResultsFile) {
            std::fprintf(rawResultsFile, "%s\n", beginLine);
            // Pushes the begin line out of the stdio buffer now, since the stream stays open until
            // the restore end.
            std::fflush(rawResultsFile);
        }
    } else {
        if (!resultsStore || resultsStore->openFile(StoreResults::kRestoreResults, true, false)) {
            FSR_LOG(-1, "Could not open file for restore results");
            delete resultsStore;
            resultsStore = nullptr;
        }
        // A begin line that cannot be saved is only logged; the store stays in use.
        if (resultsStore && resultsStore->putLine(beginLine, true))
            FSR_LOG(-1, "Failed to save the restore result");
    }

    const uint64_t options = setParams ? setParams->restoreOptions : 0;
    // Without setParams the options count as 0, so the index cache bit does not hold the marker
    // back.
    if (!(options & RESTORE_OPT_INDEX_CACHE) && unixCompanion && unixCompanion->IsSyncRestore() && resultsStore) {
        const std::string marker = joinDirectory(resultsStore->getDirectory(), "syncrestore");
        ::unlink(marker.c_str());
        // The old entry was unlinked first, so this creates a new, empty file; its presence alone
        // is the signal. A failure here does not change the return value.
        FILE* file = std::fopen(marker.c_str(), "w");
        if (file)
            std::fclose(file);
        else
            FSR_LOG(-1, "Failed to create file '%s' to indicate SYNC_RESTORE", marker.c_str());
    }
    return resultsStore != nullptr;
}
