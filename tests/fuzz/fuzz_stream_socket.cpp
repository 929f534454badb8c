// Fuzz target of the stream handlers over the whole way a job takes: per input a test data mover
// serves the buffers on Unix sockets, a controller starts over a FIR socketpair, opens the archive
// and runs its pipeline thread's body (readPipeline, fed by the archive reader) restoring out of
// place into a temporary destination, then goes. Slow (about 80 inputs a second), but it reaches
// the archive reader's receive loop and the socket path that fuzz_stream leaves out. Input format
// and checks: stream_fuzz.h.
// The controller's destructor is not virtual by design; the host deletes what it built.
#pragma clang diagnostic ignored "-Wdelete-non-abstract-non-virtual-dtor"

#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "platform/network.h"
#include "restore/controller/archive_front.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "stream_fuzz.h"

using namespace streamfuzz;

namespace {

// One job: start-up over a FIR socketpair, job parameters, archive open, the pipeline thread's body
// on this thread, teardown.
void RunJob(std::vector<fsrtest::Buffer> buffers)
{
    fsrtest::MoverScript script;
    script.buffers = std::move(buffers);
    fsrtest::TestDataMover mover(g.work + "/mover", std::move(script));

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        abort();
    int big = 4 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    CWqNetwork fir(fds[0]);
    auto controllerEnd = std::make_unique<CWqNetwork>(fds[1]);

    SendInitData(fir);

    FclRestore::suddenExitFlag = false;
    FclRestore* ctl = new FclRestore();
    char text[] = "fuzz-job";
    fsrfuzz::Check(ctl->initialize(controllerEnd.get(), text, nullptr) == 1, "start-up failed");

    // Job parameters: one source path, an out-of-place destination.
    FSRSetParams params;
    params.destDir = g.dest.data();
    params.numSrcPaths = 1;
    params.restoreOptions = RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_RECORD_RESULTS;
    ctl->OnMsgSetParams(&params);
    FSRSrcPath src;
    src.index = 0;
    src.stripLevel = 0;
    src.path = const_cast<char*>("/");
    ctl->OnMsgSrcPath(&src);
    fsrfuzz::Check(ctl->factory != nullptr, "the job parameters made no factory");

    OpenArgs_t args;
    args.archFileId = 5;
    args.archGroup = 1;
    args.archFileWord = 2;
    args.jobId = 4711;
    OpenRet_t ret;
    std::memset(static_cast<void*>(&ret), 0, sizeof ret);
    fsrfuzz::Check(ctl->archive && ctl->archive->open(&args, &ret) == 0, "the archive did not open");
    ctl->restoreHeadSendLock.lock();
    ctl->restoreHeadConnection = ret.restoreHeadSession;
    ctl->restoreHeadSendLock.unlock();

    ctl->enableReadPipelineThread();
    ctl->readPipeline();

    // The message thread is idle: wake it to see its terminate flag.
    ctl->terminateProcessMsgsThread();
    if (ctl->queuedMsgs)
        ctl->queuedMsgs->release(1);
    delete ctl;
    controllerEnd.reset();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Begin();
    atexit([] {
        std::error_code ec;
        fs::remove_all(g.work, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    RunJob(Frame(data, size));
    CheckAndShow();
    ClearDirectory(g.dest);
    ClearDirectory(g.work + "/jobs");
    return 0;
}
