// Fuzz target of the stream handlers: a sequence of pipeline buffers of any types and contents goes
// through a real controller's pipeline thread body (readPipeline, dispatching by the buffer-type
// table) restoring out of place into a temporary destination. Input format and checks:
// stream_fuzz.h.
//
// Fast form: one controller per process, started once over a FIR socketpair, serves every input.
// The buffers reach readPipeline in memory (its one read overridden), so no data mover, archive
// open or socket is made per input; each input gets a new factory through the job parameters
// and a fresh destination directory, and the one before is moved aside and removed in batches. A
// controller that an input left failed, or holding part of an item the stream never ended, is
// replaced before the next input. Items are restored on the pipeline thread unless the input asks
// for item workers (stream_fuzz.h).
// fuzz_stream_socket keeps the whole way through the data mover and the archive reader.
// The controller's destructor is not virtual by design; the host deletes what it built.
#pragma clang diagnostic ignored "-Wdelete-non-abstract-non-virtual-dtor"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "platform/network.h"
#include "platform/pipeline_wire.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/objects/inode_table.h"
#include "restore/unix/companion.h"
#include "stream_fuzz.h"

using namespace streamfuzz;

namespace {

// A controller whose pipeline reads the buffers of the current input; past the last one (which
// ends the archive file) it ends the pipeline as a closed archive would.
class InMemoryController final : public FclRestore {
public:
    int readOneBuffer(void** buffer, size_t* length, unsigned long* type) override
    {
        if (!buffers || next >= buffers->size()) {
            terminateReadPipelineThread();
            *buffer = nullptr;
            *length = 0;
            *type = 0;
            return 1;
        }
        fsrtest::Buffer& b = (*buffers)[next++];
        *buffer = b.data();
        *length = b.size() - FSR_PIPELINE_HEADER_SIZE;
        uint32_t t;
        std::memcpy(&t, b.data() + FSR_PIPELINE_AT_TYPE, sizeof t);
        *type = ntohl(t);
        return 1;
    }

    std::vector<fsrtest::Buffer>* buffers = nullptr;
    size_t next = 0;
};

// The controller's two peers: FIR and the Restore Head, each a socketpair whose far end this
// thread empties after every input (nobody answers, as the scripted data mover did not).
struct Controller {
    std::unique_ptr<InMemoryController> ctl;
    std::unique_ptr<CWqNetwork> firEnd, headEnd;  // the controller's ends
    int firPeer = -1, headPeer = -1;
};
Controller c;

// A socketpair: the controller's end as a connection, the far end (returned) for this thread.
int Pair(std::unique_ptr<CWqNetwork>& controllerEnd)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        abort();
    int big = 4 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    controllerEnd = std::make_unique<CWqNetwork>(fds[1]);
    return fds[0];
}

void Drain(int fd)
{
    char sink[65536];
    while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

void StopController()
{
    if (!c.ctl)
        return;
    // The message thread is idle: wake it to see its terminate flag.
    c.ctl->terminateProcessMsgsThread();
    if (c.ctl->queuedMsgs)
        c.ctl->queuedMsgs->release(1);
    c.ctl->restoreHeadConnection = nullptr;
    c.ctl.reset();
    c.firEnd.reset();
    c.headEnd.reset();
    close(c.firPeer);
    close(c.headPeer);
}

void StartController()
{
    c.firPeer = Pair(c.firEnd);
    c.headPeer = Pair(c.headEnd);
    {
        CWqNetwork fir(::dup(c.firPeer));
        SendInitData(fir);
    }

    FclRestore::suddenExitFlag = false;
    c.ctl = std::make_unique<InMemoryController>();
    char text[] = "fuzz-job";
    fsrfuzz::Check(c.ctl->initialize(c.firEnd.get(), text, nullptr) == 1, "start-up failed");
    c.ctl->restoreHeadSendLock.lock();
    c.ctl->restoreHeadConnection = c.headEnd.get();
    c.ctl->restoreHeadSendLock.unlock();
}

// Item workers of an input that asks for them (WantsItemWorkers): two, so that jobs run side by
// side and finish out of order. Every other input restores each item on the pipeline thread:
// starting, feeding and joining the workers costs an input two to three times its restore.
constexpr int kFuzzItemWorkers = 2;

// One job's stream: new job parameters (a new factory on the fresh destination), the pipeline
// thread's body on this thread over the input's buffers.
void RunStream(std::vector<fsrtest::Buffer>& buffers, bool workers)
{
    InMemoryController& ctl = *c.ctl;
    FSRSetParams params;
    params.destDir = g.dest.data();
    params.numSrcPaths = 1;
    params.restoreOptions = RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_RECORD_RESULTS;
    ctl.OnMsgSetParams(&params);
    FSRSrcPath src;
    src.index = 0;
    src.stripLevel = 0;
    src.path = const_cast<char*>("/");
    ctl.OnMsgSrcPath(&src);
    fsrfuzz::Check(ctl.factory != nullptr, "the job parameters made no factory");

    ctl.itemWorkerThreads = workers ? kFuzzItemWorkers : 0;
    ctl.buffers = &buffers;
    ctl.next = 0;
    ctl.enableReadPipelineThread();
    ctl.readPipeline();
    ctl.buffers = nullptr;
    Drain(c.firPeer);
    Drain(c.headPeer);
}

// A controller whose job an input ended, or that keeps a part of an item the stream never ended
// (a held hard-link carrier, a delayed open, an exchange), is not the same controller for the
// next input: what it kept would act on that input's items, and a finding would not replay from
// its own input.
bool Spent(const InMemoryController& ctl)
{
    return ctl.jobFailed.load() != 0 || ctl.terminateProcessMsgs.load() != 0 || ctl.terminateReceiveMsgs.load() != 0 ||
           (ctl.unixCompanion && ctl.unixCompanion->IsStopMsgSent()) || ctl.bDelayOpenObject ||
           ctl.hlRestoreObject != nullptr || ctl.bHLExchange || ctl.bOpenDelayed || ctl._ro != nullptr;
}

unsigned long g_restarts = 0;      // controllers replaced, shown with FSR_FUZZ_SHOW
unsigned long g_workerInputs = 0;  // inputs that asked for item workers, likewise

// The destination of this input goes aside under a new name; the next one starts empty. Every
// 64th input removes the batch set aside (and empties the job events file). Not on a thread
// beside the inputs: libFuzzer counts the allocations of every thread during an input, and an
// input that ends with more than it began with is run a second time to look for a leak.
void FreshDestination()
{
    static unsigned long serial = 0;
    std::string aside = g.trash + "/" + std::to_string(serial++);
    if (rename(g.dest.c_str(), aside.c_str()) != 0 || mkdir(g.dest.c_str(), 0755) != 0)
        abort();
    if (serial % 64 == 0) {
        ClearDirectory(g.trash);
        // The job events of every input go to one file, which a long run would grow without end.
        truncate((g.work + "/jobs/job-events.jsonl").c_str(), 0);
    }
}

// What the job made for itself goes with it, within the input that made it (see FreshDestination
// for why): the factory, with the source paths it took over, the job's hard-link and
// symbolic-link records, and a hard-link group the stream left open. The next input's parameters
// make them anew, as they did before. An open group kept would be closed by the next input's
// first group, which reports its members and may remove its base file in that input's
// destination; its names, freed here, are also what made libFuzzer run such an input again.
void EndJob(InMemoryController& ctl)
{
    if (ctl.factory) {
        if (ctl.factory->getSrcPaths() == ctl.srcPaths)
            ctl.srcPaths = nullptr;
        delete ctl.factory;
        ctl.factory = nullptr;
    }
    FsRestoreResetJobTables();
    ctl.realLinkPathsMap.clear();
    std::string().swap(ctl.previousName);
    std::string().swap(ctl.translatedPrimaryName);
    ctl.hlPrimaryPending = false;
}

// A new controller makes its results file and archive library at its first job. An empty job
// makes them before the first input: every input then meets a controller that has them, and the
// input after a replaced controller does not end with more allocations than it began with
// (which libFuzzer answers by running it again under the leak check).
void PrimeController()
{
    std::vector<fsrtest::Buffer> none = Frame(nullptr, 0);
    RunStream(none, false);
    FreshDestination();
    fsrfuzz::Check(!Spent(*c.ctl), "an empty job left the controller spent");
    EndJob(*c.ctl);
}

// Flags the target adds to its command line unless that sets a flag of the same name itself.
//
// libFuzzer's entropic schedule counts, for every feature of every input, how often it was seen,
// and looks each feature seen fewer than the threshold times up in its list of rare features. On
// this target the default threshold (255) lets that list grow to thousands: the look-ups then cost
// more than the input itself. A threshold of 16 keeps the list near its 100 rarest.
//
// -reload (default 1) reads the corpus folder back every second for inputs that other processes
// put there; a lone process only reads back, and hashes again, what it wrote itself. Left as it
// is where processes share the folder: under -jobs or -workers, and in the processes those start
// (kSharedCorpus in their environment).
struct DefaultFlag {
    const char* name;
    const char* flag;
};
constexpr DefaultFlag kDefaultFlags[] = {{"-entropic", "-entropic_feature_frequency_threshold=16"},
                                         {"-reload", "-reload=0"}};
const char kSharedCorpus[] = "FSR_FUZZ_SHARED_CORPUS";

bool HasFlag(int argc, char** argv, const char* name)
{
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], name, std::strlen(name)) == 0)
            return true;
    return false;
}

void DefaultFuzzerFlags(int* argc, char*** argv)
{
    const bool shared = HasFlag(*argc, *argv, "-jobs") || HasFlag(*argc, *argv, "-workers") || getenv(kSharedCorpus);
    if (shared)
        setenv(kSharedCorpus, "1", 1);
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    for (const DefaultFlag& d : kDefaultFlags)
        if (!HasFlag(*argc, *argv, d.name) && !(shared && std::strcmp(d.name, "-reload") == 0))
            args.push_back(const_cast<char*>(d.flag));
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
}

}  // namespace

// AddressSanitizer keeps freed memory out of use in its quarantine so that a use after free is
// reported. An input frees about 350 KB on average: 32 MB keeps what the input freed and what the
// tens of inputs before it freed, and a short run faults in far fewer fresh pages than under the
// default of 256 MB. ASAN_OPTIONS overrides it.
extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=32";
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    DefaultFuzzerFlags(argc, argv);
    Begin();
    StartController();
    PrimeController();
    atexit([] {
        if (getenv("FSR_FUZZ_SHOW"))
            fprintf(stderr, "controllers replaced: %lu, inputs with item workers: %lu\n", g_restarts, g_workerInputs);
        StopController();
        std::error_code ec;
        fs::remove_all(g.work, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<fsrtest::Buffer> buffers = Frame(data, size);
    const bool workers = WantsItemWorkers(data, size);
    g_workerInputs += workers ? 1 : 0;
    RunStream(buffers, workers);
    CheckAndShow();

    FreshDestination();
    if (Spent(*c.ctl)) {
        StopController();
        StartController();
        PrimeController();
        ++g_restarts;
    } else {
        EndJob(*c.ctl);
    }
    return 0;
}
