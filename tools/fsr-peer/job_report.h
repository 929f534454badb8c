// What a finished job left in its job directory, read back for the summary of fsr-peer restore:
// the results file (every item's line) and the host's log (the system errors behind failed items).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct FailedItem {
    std::string path;         // as backed up
    std::string reason;       // the reason text of the results line
    int status = 0;           // the number ending the results line
    std::string systemError;  // "opening: Not a directory (errno 20)" when the host's log names one
};

struct ResultsFileReport {
    bool found = false;
    std::string path;
    uint64_t restored = 0, skipped = 0, failed = 0;
    std::vector<FailedItem> failedItems;  // the first kMaxNamedFailures, in results order
};

constexpr size_t kMaxNamedFailures = 10;

// Reads the results file below `resultsDir` (RestoreResults.txt or, in raw mode, RestoreResults.raw).
ResultsFileReport ReadResultsFile(const std::string& resultsDir);

// The host's "Error [N] while ACTION [PATH]" lines, by PATH without a trailing '/': "ACTION: TEXT
// (errno N)".
std::map<std::string, std::string> ReadHostSystemErrors(const std::string& logPath);

// Gives each failed item the system error of its destination: the logged path that is the item's
// own path, or `dest` followed by its path below `root` (its place in an out-of-place restore).
void MatchSystemErrors(const std::map<std::string, std::string>& errors, const std::string& root,
                       const std::string& dest, std::vector<FailedItem>* items);

// A short text for a job-level code that the message catalogue has no text for; empty when unknown.
std::string JobCodeExplanation(uint32_t code);
