// fsr-peer restore: a whole restore job as a user runs it. Plays FIR (the job's control peer), the
// Restore Head and the data mover against a new fsr-host, shows progress and prints a summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

struct RestoreCommandOptions {
    std::string archiveDir;
    std::string dest;
    std::string optionsText;  // --options HEX
    bool optionsGiven = false;
    std::vector<std::string> sources;  // --src PATH[:STRIP]
    std::vector<std::string> selects;  // --select PATH
    uint64_t appType = 29;
    std::string jobDir;
    bool keepJobDir = false;  // a new job directory is removed after a successful job unless set
    uint64_t dataRate = 0;    // --data-rate: bytes a second the data mover sends at most; 0: no limit
    std::string host;
    // Platform/LogLevel of the host's settings: a product host runs at 0; 10 logs every step.
    int logLevel = 0;
    // --setting SECTION KEY VALUE, three words an occurrence, written to the host's settings after
    // the tool's own (so that they win), in command-line order.
    std::vector<std::string> settings;
    // --reserved TEXT: the initial data's reserved option string; unset: none is sent.
    std::optional<std::string> reserved;
};

// Adds the `restore` subcommand to `app`, filling `options`.
CLI::App* AddRestoreCommand(CLI::App& app, RestoreCommandOptions* options);

// Runs the job. 0 when the job succeeded, 1 when it failed (or could not be set up).
int RunRestoreCommand(const RestoreCommandOptions& options);
