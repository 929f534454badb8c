// fsr-peer: plays the job's control peer against a real host process.
//
//   fsr-peer script FILE [--job-dir DIR] [--host PATH]
//
// Exit status: 0 when every step of the script held, 1 when one did not (or the session could
// not be set up), 2 for a bad command line.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "platform/log.h"
#include "platform/network.h"
#include "tools/common/peer_script.h"
#include "tools/fsr-peer/host_launcher.h"
#include "tools/fsr-peer/job_dir.h"
#include "tools/fsr-peer/peer_session.h"
#include "tools/fsr-peer/script_runner.h"
#include "tools/fsr-peer/transcript.h"

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kConnectLimit(30000);
constexpr milliseconds kHostEndLimit(30000);
// sun_path holds 108 bytes; longer job directories listen on loopback TCP instead.
constexpr size_t kMaxUnixPath = 100;

int Fail(const std::string& message) {
    fprintf(stderr, "fsr-peer: %s\n", message.c_str());
    return 1;
}

struct ScriptOptions {
    std::string file;
    std::string jobDir;
    std::string host;
};

int RunScriptCommand(const ScriptOptions& options) {
    // Parse everything first: a bad line is reported before a host is started.
    PeerScript script;
    PeerScriptError parseError;
    if (!ParsePeerScriptFile(options.file, DefaultPeerMessageLookup(), &script, &parseError))
        return Fail(options.file + ": " + parseError.ToString());

    JobDir job;
    std::string error;
    if (!job.Make(options.jobDir, &error)) return Fail(error);
    // The connection layer's own lines (a host that hung up, say) go beside the host's log.
    g_ptrLogWriter = std::make_shared<FileLogWriter>(job.PeerLogPath(), 0);
    for (const PeerSetting& setting : script.settings) job.Set(setting.section, setting.key, setting.value);
    if (!job.WriteSettings(&error)) return Fail(error);

    Transcript transcript;
    if (!transcript.Open(job.TranscriptPath(), &error)) return Fail(error);
    transcript.FileOnly("# job directory " + job.Path());

    std::string address = "unix:" + job.Path() + "/peer.sock";
    if (address.size() - 5 > kMaxUnixPath) address = "127.0.0.1:0";
    CYvError listenError;
    std::unique_ptr<CWqListener> listener = CWqListener::Listen(address, listenError);
    if (!listener) return Fail("cannot listen on " + address + ": " + listenError.AsString(1));

    HostLauncher launcher;
    std::string hostPath = options.host.empty() ? DefaultHostPath() : options.host;
    if (!launcher.Start(hostPath, listener->GetAddress(), job.SettingsPath(), &error))
        return Fail(error);

    PeerSession session(transcript, launcher.Process());
    std::string failure;
    bool held = session.AcceptHost(*listener, kConnectLimit, &failure);
    listener.reset();
    if (held) held = RunPeerScript(session, script, &failure);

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
    if (!held) {
        transcript.FileOnly("!! " + failure);
        return Fail(failure);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A host that goes away mid-send must show as a failed step, not end the peer.
    signal(SIGPIPE, SIG_IGN);

    CLI::App app{"fsr-peer: plays the control peer of a restore job against fsr-host"};
    app.require_subcommand(1);

    ScriptOptions scriptOptions;
    CLI::App* scriptCommand = app.add_subcommand("script", "run a script of messages against a new host");
    scriptCommand->add_option("FILE", scriptOptions.file, "the script")->required();
    scriptCommand->add_option("--job-dir", scriptOptions.jobDir,
                              "job directory to use (made when missing; default: a new one under /tmp)");
    scriptCommand->add_option("--host", scriptOptions.host,
                              "the host program (default: fsr-host beside fsr-peer)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help prints and ends well; any other parse error is a bad command line.
        return app.exit(e) == 0 ? 0 : 2;
    }
    if (scriptCommand->parsed()) return RunScriptCommand(scriptOptions);
    return 2;
}
