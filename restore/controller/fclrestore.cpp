// The restore controller: construction, teardown, the host entry points and the getters.
#include "restore/controller/fclrestore.h"

#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "platform/events.h"
#include "platform/fileutil.h"
#include "platform/jobcontrol.h"
#include "platform/log.h"
#include "platform/network.h"
#include "platform/results.h"
#include "platform/storage.h"
#include "restore/controller/messages.h"
#include "restore/controller/statistics.h"
#include "restore/factory/factory.h"
#include "restore/objects/restore_object.h"
#include "restore/objects/unix_object.h"
#include "restore/unix/companion.h"

std::atomic<bool> FclRestore::suddenExitFlag{false};
// Static, so the state is shared by all controllers of the process and outlives each one; the
// constructor does not reset it.
bool FclRestore::m_ignoreMsgsForRevert = false;
bool FclRestore::m_mysqlIndexFetched = false;
std::string FclRestore::m_maHostName;

std::atomic<bool> g_bStubWithNoData{false};
std::string uName;
struct passwd uPwd = {};
int g_impersonated = 0;
// The process's own ids, for the switches back after running as the restore-as user.
uid_t uid_orig = ::getuid();
// Taken during static initialization, before main runs, so later identity switches cannot affect
// it.
gid_t gid_orig = ::getgid();
mode_t orig_mask = 0;

// The arbiter is given the addresses of the flags as plain words; the atomics must be laid out
// as one.
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);

// Leaves a controller whose threads may run but have not been started, with the companion made and
// the job data still to come. It throws WqException if the HSM context cannot be allocated.
FclRestore::FclRestore()
{
    enableReceiveMsgsThread();
    enableReadPipelineThread();
    enableProcessMsgsThread();

    RZHSMServiceHelper::setUseCache(true);
    // The mode is 2 only when neither the driver nor FSDM is present; either one alone is enough
    // for mode 1.
    int hsmMode = (!RZHSMServiceHelper::IsFSFDriverLoaded() && !RZHSMServiceHelper::IsFSDMInstalled()) ? 2 : 1;
    if (useHsmContext) {
        // The nothrow form returns null on exhausted memory, which the check below turns into the
        // exception type used here.
        hsmContext = new (std::nothrow) RZHSMLowLevelCtx(hsmMode);
        if (!hsmContext)
            throw WqException("FclRestore", "Failed to create DMR(RZHSMLowLevelCtx).", __FILE__, __LINE__, -1);
    }

    std::memset(static_cast<void*>(&savedFileHeader), 0, sizeof(savedFileHeader));
    std::memset(static_cast<void*>(&savedPreHeader), 0, sizeof(savedPreHeader));
    bRemoveFileOnError = true;

    // lockResults uses the companion without a null check, so it has to exist from here until the
    // end of the destructor.
    unixCompanion = new FclRestoreUNIX(this);
    g_bStubWithNoData = false;
    m_docRestore = false;
    multiStreamSynthFull = 0;
}

// Takes the pointer by reference and nulls it, so a repeated call frees null and does nothing.
// Only for text from the malloc family, not from new[].
static void freeText(char*& text)
{
    std::free(text);
    text = nullptr;
}

// The threads are waited for first, because they use the objects deleted below. Several steps then
// depend on their order: destDir is used before it is freed, setParams outlives the source-path
// loop that takes its count from it, and the factory is asked about the path array before it is
// deleted.
FclRestore::~FclRestore()
{
    // A thread that does not end in time is left to run; pthreads cannot suspend it.
    if (readPipelineThread && !waitForPLThreadToDie())
        readPipelineThread->suspendThread();
    if (processMsgsThread && !waitForPRThreadToDie())
        processMsgsThread->suspendThread();

    // Removes the destination directory of a restore to a VM object. It has to come before destDir
    // is freed, and the test for an empty string keeps an unset destination from being passed to
    // the removal.
    if (unixCompanion && unixCompanion->m_restoreToVMObject && setParams && setParams->destDir && setParams->destDir[0])
        (void)CYvDirectory::Remove(setParams->destDir, true, false);

    delete freeSlots;
    freeSlots = nullptr;
    delete queuedMsgs;
    queuedMsgs = nullptr;
    if (initData) {
        freeText(initData->subclientName);
        freeText(initData->kept104);
        freeText(initData->kept112);
        freeText(initData->srcMachineName);
        freeText(initData->destMachineName);
        freeText(initData->optionTag);
        freeText(initData->optionValue);
        freeText(initData->reservedOptions);
        delete initData;
        initData = nullptr;
    }
    freeText(clientName);
    freeText(jobResultsDir);
    // Only the text goes here; setParams itself is still needed for numSrcPaths.
    if (setParams)
        freeText(setParams->destDir);

    teardownCurrentObject();

    if (msgQueue) {
        // Entries left when the message thread ended are freed with the queue.
        for (FclRestoreMsg* entry : *msgQueue) {
            if (entry->buf) {
                // A received body goes back through the connection it came from. Without a
                // connection its data buffer is freed directly, and the wrapper is deleted in both
                // cases.
                if (firConnection)
                    firConnection->FreeReceivedMessage(entry->code, entry->buf);
                std::free(entry->buf->getDataBuffer());
                delete entry->buf;
            }
            delete entry;
        }
        delete msgQueue;
        msgQueue = nullptr;
    }
    delete statistics;
    statistics = nullptr;
    if (restoreItem) {
        delete[] restoreItem->name;
        delete restoreItem;
        restoreItem = nullptr;
    }
    delete resultsStore;
    resultsStore = nullptr;
    // An optional header kept for a delayed open that the job ended before.
    std::free(savedOptHeader);
    savedOptHeader = nullptr;
    savedOptHeaderSize = 0;
    // The source-path array is the controller's until a factory takes it over; a job that ends
    // before its factory is made (or whose factory works on a copy) still owns it here.
    if (srcPaths && !(factory && factory->getSrcPaths() == srcPaths)) {
        // The array does not carry its own length. Without setParams the count is 0, so no path
        // text is visited and only the array is deleted.
        const uint64_t count = setParams ? setParams->numSrcPaths : 0;
        for (uint64_t i = 0; i < count; ++i)
            std::free(srcPaths[i].path);
        delete[] srcPaths;
    }
    // Cleared in both cases; if the factory holds the array, deleting the factory next settles its
    // fate.
    srcPaths = nullptr;
    delete factory;
    factory = nullptr;
    delete archive;
    archive = nullptr;
    delete jobCtrlClient;
    jobCtrlClient = nullptr;
    deleteRestartKeeper();
    delete setParams;
    setParams = nullptr;
    delete initDataVer2;
    initDataVer2 = nullptr;
    delete event;
    event = nullptr;
    delete arbiter;
    arbiter = nullptr;
    delete processMsgsThread;
    processMsgsThread = nullptr;
    delete readPipelineThread;
    readPipelineThread = nullptr;
    delete jobClient;
    jobClient = nullptr;
    delete hsmContext;
    hsmContext = nullptr;

    WqLongPathHandler::ReleaseHandler();
    deleteSeekDecision();
    delete unixCompanion;
    unixCompanion = nullptr;
    if (rawResultsFile) {
        std::fflush(rawResultsFile);
        std::fclose(rawResultsFile);
        rawResultsFile = nullptr;
    }
}

// The host is sent the same result that the call returns: 0 for success, and 1 for every nonzero
// result of initialize2. The third argument is not used.
int FclRestore::initialize(CWqNetwork* fir, char* text, char* /*extra*/)
{
    if (initialize2(fir, text, nullptr) == 0) {
        sendInitResult(0);
        return 0;
    }
    sendInitResult(1);
    return 1;
}

void FclRestore::finalize()
{
    finalize2();
}

uint64_t FclRestore::getAppType()
{
    return initData ? initData->appType : 0;
}

auto_lock FclRestore::lockResults()
{
    // The caller must keep the returned lock in a variable for as long as it works on the results,
    // as flushResultsForExit does.
    return auto_lock(&unixCompanion->m_resultLock);
}

int64_t FclRestore::getJobID() const
{
    // Without init data the id is -1; OnMsgOpenArchive casts it to unsigned, which makes it
    // 18446744073709551615.
    return initData ? static_cast<int64_t>(initData->jobId) : -1;
}

std::string FclRestore::getDestPath()
{
    if (!setParams || !setParams->destDir)
        return "";
    return setParams->destDir;
}

bool FclRestore::isStubRestoreSupported(std::string path)
{
    return stubSupportMap[path];
}

WQRstJobClient* FclRestore::GetJobClient()
{
    // The client may exist before it is ready, so callers get null until both conditions hold.
    return jobClientReady ? jobClient : nullptr;
}

void FclRestore::ResetRestoreStatsCurFileSizeAndCompSize()
{
    if (statistics) {
        statistics->setCurrFileSize(0);
        statistics->setCurrFileCompSize(0);
    }
}

int FclRestore::OnBufferPlFSSystemStateItemMetadataHdr(void*, int)
{
    // The buffer needs no work, but having a handler keeps its type a known row in the buffer
    // table.
    return 1;
}

// Disposes of an item that was still being restored. It does nothing without a current object, so
// it may be called at any time and more than once.
void FclRestore::teardownCurrentObject()
{
    if (!_ro)
        return;
    // The name is copied first, because it is still needed for the removal after the item has been
    // closed.
    std::string name = _ro->getTranslatedPathname();
    (void)FsCloseFailedItem(_ro);
    if (bRemoveFileOnError && !name.empty()) {
        FSR_LOG(0, "removing file [%s] on error", name.c_str());
        (void)FsRemoveFailedItem(_ro, name);
    }
    delete _ro;
    _ro = nullptr;
}

void FclRestore::setFailureReason(const char* text)
{
    // Text too long for the buffer is cut and still terminated. Null empties the reason, and
    // terminateOnFatalError then logs none. The fixed format keeps percent signs in the text from
    // being interpreted.
    std::snprintf(failureReason, sizeof failureReason, "%s", text ? text : "");
}
