// The job journal: one JSON object per line in "job-events.jsonl" of the job-results directory.
// Job events, pending causes, job-control calls and progress all go through here, so a peer or a
// test reads one file in the order things happened.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace FsrJournal {
// Adds "time" (Unix seconds, fractional) when the line has none, then appends the line under a
// process-wide lock with one write. Never throws and never fails the caller: without a job-results
// directory, or when the file cannot be written, the line goes to the log at level 3 instead.
// Returns true when the line reached the journal file.
bool Append(nlohmann::json line);

// The journal file's path, empty when no job-results directory is configured.
std::string Path();
}  // namespace FsrJournal
