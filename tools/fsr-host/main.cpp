// fsr-host: the host process of one restore job.
//
//   fsr-host --connect ADDR [--settings FILE]
//
// Connects to the job's control peer (ADDR is HOST:PORT or unix:PATH), runs the job through the
// restore controller and exits 0 when the job succeeded, 1 when it failed or could not be run (no
// connection, no controller), 2 for a bad command line.
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "platform/log.h"
#include "platform/network.h"
#include "platform/settings.h"
#include "restore/controller/fclrestore.h"
#include "tools/common/command_line.h"

namespace {

// The caller text the host hands to the controller, which passes it on to job control.
char kCallerText[] = "fsr-host";

int RunJob(CWqNetwork* fir)
{
    std::unique_ptr<FclRestore> restore;
    try {
        restore = std::make_unique<FclRestore>();
    } catch (const std::exception& e) {
        FSR_LOG(-1, "Cannot construct the restore controller: %s", e.what());
        fprintf(stderr, "fsr-host: cannot construct the restore controller: %s\n", e.what());
        return kExitFailed;
    } catch (...) {
        FSR_LOG(-1, "Cannot construct the restore controller");
        fprintf(stderr, "fsr-host: cannot construct the restore controller\n");
        return kExitFailed;
    }

    int ready = restore->initialize(fir, kCallerText, nullptr);
    if (ready == 1) {
        restore->receiveRestoreMsgs();
        restore->finalize();
    } else {
        // Start-up has answered FSR_MSG_FAILURE already. The queue and threads may not exist, and
        // finalisation would tell FIR the restore ended well: neither runs.
        FSR_LOG(0, "Job start-up failed; not running the receive loop");
    }
    // A stopped job did not restore what was asked, even when nothing failed.
    bool failed = ready != 1 || restore->jobFailed.load() != 0 || restore->stopReceived.load() != 0;
    std::string reason = restore->failureReason;
    if (reason.empty() && ready != 1)
        reason = "start-up failed";
    if (reason.empty() && restore->stopReceived.load() != 0)
        reason = "stopped by the control peer";
    // The job is over: the log's flusher thread ends while the controller is taken down, and the
    // last lines go out as they come, so the exit does not wait for that thread.
    FsrLogRetireFlusher();
    restore.reset();

    if (failed) {
        FSR_LOG(0, "Job failed%s%s", reason.empty() ? "" : ": ", reason.c_str());
        fprintf(stderr, "fsr-host: job failed%s%s\n", reason.empty() ? "" : ": ", reason.c_str());
        return kExitFailed;
    }
    FSR_LOG(0, "Job succeeded");
    return kExitSuccess;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"fsr-host: runs one restore job for the control peer at ADDR"};
    std::string address;
    std::string settings;
    app.add_option("--connect", address, "the control peer: HOST:PORT or unix:PATH")->required();
    app.add_option("--settings", settings, "settings file (sets FSR_SETTINGS)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return AnswerCommandLineError(app, e, "fsr-host");
    }

    // Before anything reads a setting: the settings are read once per process.
    if (!settings.empty() && setenv("FSR_SETTINGS", settings.c_str(), 1) != 0) {
        fprintf(stderr, "fsr-host: cannot set FSR_SETTINGS\n");
        return kExitFailed;
    }
    InitLogWriterFromSettings();
    // The log keeps lines in memory for a moment: a crash writes them out before it ends us.
    FsrLogFlushOnFatalSignals();

    CYvError error;
    std::unique_ptr<CWqNetwork> fir = CWqNetwork::Connect(address, error);
    if (!fir) {
        FSR_LOG(-1, "Cannot connect to %s: %s", address.c_str(), error.AsString(1).c_str());
        fprintf(stderr, "fsr-host: cannot connect to %s: %s\n", address.c_str(), error.AsString(1).c_str());
        return kExitFailed;
    }
    FSR_LOG(0, "Connected to %s", address.c_str());
    const int status = RunJob(fir.get());
    fir.reset();
    EndToolProcess(status);
}
