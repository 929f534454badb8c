// fsr-peer: plays the job's control peer against a real host process.
//
//   fsr-peer script FILE [--job-dir DIR] [--host PATH]
//   fsr-peer restore --archive DIR --dest DIR [--options HEX] [--src PATH[:STRIP]]...
//                    [--select PATH]... [--app-type N] [--job-dir DIR] [--host PATH]
//                    [--log-level N] [--setting SECTION KEY VALUE]... [--keep-job-dir]
//
// Exit status (both commands): 0 success, 1 a failed step or job (or one that could not be set
// up), 2 a bad command line.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <CLI/CLI.hpp>

#include "platform/log.h"
#include "platform/network.h"
#include "tools/common/command_line.h"
#include "tools/common/data_mover.h"
#include "tools/common/peer_script.h"
#include "tools/fsr-peer/host_launcher.h"
#include "tools/fsr-peer/job_dir.h"
#include "tools/fsr-peer/peer_session.h"
#include "tools/fsr-peer/restore_cmd.h"
#include "tools/fsr-peer/script_runner.h"
#include "tools/fsr-peer/transcript.h"

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kConnectLimit(30000);
constexpr milliseconds kHostEndLimit(30000);
// sun_path holds 108 bytes; longer job directories listen on loopback TCP instead.
constexpr size_t kMaxUnixPath = 100;

int Fail(const std::string& message)
{
    fprintf(stderr, "fsr-peer: %s\n", message.c_str());
    return 1;
}

// The task-options file of the platform layer: [CATEGORY] sections with NUMBER=VALUE lines.
bool WriteTaskOptions(const std::string& path, const std::vector<PeerTaskOption>& options, std::string* error)
{
    std::vector<uint64_t> order;
    for (const PeerTaskOption& option : options)
        if (std::find(order.begin(), order.end(), option.category) == order.end())
            order.push_back(option.category);
    std::ofstream out(path, std::ios::trunc);
    for (uint64_t category : order) {
        out << '[' << category << "]\n";
        for (const PeerTaskOption& option : options)
            if (option.category == category)
                out << option.number << '=' << option.value << '\n';
        out << '\n';
    }
    out.close();
    if (!out) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

// Stops the data mover before the transcript its lines go to is gone.
struct DataMoverStop {
    FsrDataMover& mover;
    ~DataMoverStop() { mover.Stop(); }
};

struct ScriptOptions {
    std::string file;
    std::string jobDir;
    std::string host;
};

int RunScriptCommand(const ScriptOptions& options)
{
    // Parse everything first: a bad line is reported before a host is started.
    PeerScript script;
    PeerScriptError parseError;
    if (!ParsePeerScriptFile(options.file, DefaultPeerMessageLookup(), &script, &parseError))
        return Fail(options.file + ": " + parseError.ToString());

    JobDir job;
    std::string error;
    if (!job.Make(options.jobDir, &error))
        return Fail(error);
    // The connection layer's own lines (a host that hung up, say) go beside the host's log.
    g_ptrLogWriter = std::make_shared<FileLogWriter>(job.PeerLogPath(), 0);
    // The data mover listens before the host starts: its addresses go into the host's settings
    // (a script's own setting lines still win).
    FsrArchiveCatalog catalog;
    FsrDataMover mover;
    if (!script.archiveDir.empty()) {
        if (!catalog.Load(script.archiveDir, &error))
            return Fail(options.file + ": line " + std::to_string(script.archiveLine) + ": " + error);
        if (!CheckPeerArchiveSteps(script, catalog, &error))
            return Fail(options.file + ": " + error);
        bool tcp = job.Path().size() + 16 > kMaxUnixPath;
        if (!mover.Start(script.archiveDir, tcp ? "127.0.0.1:0" : "unix:" + job.Path() + "/dm-data.sock",
                         tcp ? "127.0.0.1:0" : "unix:" + job.Path() + "/dm-head.sock", &error))
            return Fail(error);
        job.Set("Platform", "DataMover", mover.DataAddress());
        job.Set("Platform", "RestoreHead", mover.RestoreHeadAddress());
    }
    if (!script.taskOptions.empty()) {
        std::string taskOptionsPath = job.Path() + "/task-options.ini";
        if (!WriteTaskOptions(taskOptionsPath, script.taskOptions, &error))
            return Fail(error);
        job.Set("Platform", "TaskOptionsFile", taskOptionsPath);
    }
    for (const PeerSetting& setting : script.settings)
        job.Set(setting.section, setting.key, setting.value);
    if (!job.WriteSettings(&error))
        return Fail(error);

    Transcript transcript;
    if (!transcript.Open(job.TranscriptPath(), &error))
        return Fail(error);
    transcript.FileOnly("# job directory " + job.Path());
    mover.SetLineSink([&transcript](const std::string& line) { transcript.Line(line); });
    DataMoverStop stopMover{mover};
    if (options.jobDir.empty())
        fprintf(stderr, "fsr-peer: job directory %s\n", job.Path().c_str());

    std::string address = "unix:" + job.Path() + "/peer.sock";
    if (address.size() - 5 > kMaxUnixPath)
        address = "127.0.0.1:0";
    CYvError listenError;
    std::unique_ptr<CWqListener> listener = CWqListener::Listen(address, listenError);
    if (!listener)
        return Fail("cannot listen on " + address + ": " + listenError.AsString(1));

    HostLauncher launcher;
    std::string hostPath = options.host.empty() ? DefaultHostPath() : options.host;
    if (!launcher.Start(hostPath, listener->GetAddress(), job.SettingsPath(), &error))
        return Fail(error);

    PeerSession session(transcript, launcher.Process());
    std::string failure;
    bool held = session.AcceptHost(*listener, kConnectLimit, &failure);
    listener.reset();
    PeerArchiveContext archiveContext;
    if (!script.archiveDir.empty())
        archiveContext = {&mover, &catalog};
    if (held)
        held = RunPeerScript(session, script, &failure, archiveContext);

    // The end of the script: the host sees its peer gone and must end the job on its own.
    session.Drain();
    session.Close();
    if (!launcher.Process().WaitFor(kHostEndLimit)) {
        launcher.Process().Kill();
        if (held) {
            held = false;
            failure = "the host was still running " + PeerSecondsText(kHostEndLimit.count() / 1000.0) +
                      " s after the script ended and was killed";
        }
    }
    transcript.FileOnly("# the host " + session.HostState());
    if (!held) {
        transcript.FileOnly("!! " + failure);
        return Fail(failure);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // A host that goes away mid-send must show as a failed step, not end the peer.
    signal(SIGPIPE, SIG_IGN);

    CLI::App app{"fsr-peer: plays the control peer of a restore job against fsr-host"};
    app.require_subcommand(1);

    ScriptOptions scriptOptions;
    CLI::App* scriptCommand = app.add_subcommand("script", "run a script of messages against a new host");
    scriptCommand->add_option("FILE", scriptOptions.file, "the script")->required();
    scriptCommand->add_option("--job-dir", scriptOptions.jobDir,
                              "job directory to use (made when missing; default: a new one under /tmp)");
    scriptCommand->add_option("--host", scriptOptions.host, "the host program (default: fsr-host beside fsr-peer)");

    RestoreCommandOptions restoreOptions;
    CLI::App* restoreCommand = AddRestoreCommand(app, &restoreOptions);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return AnswerCommandLineError(app, e, "fsr-peer");
    }
    if (scriptCommand->parsed())
        EndToolProcess(RunScriptCommand(scriptOptions));
    if (restoreCommand->parsed())
        EndToolProcess(RunRestoreCommand(restoreOptions));
    return kExitBadCommandLine;
}
