// The exit-status convention the tools share, and how they answer a command line they cannot use.
#pragma once

#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>

// 0: the work succeeded; 1: the job (or the backup) failed or partly failed; 2: a bad command line.
constexpr int kExitSuccess = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadCommandLine = 2;

// Answers a parse error of `app`: --help prints and gives kExitSuccess; anything else prints
// "TOOL: MESSAGE" (long words of the message shortened) and a pointer to --help on standard error,
// and gives kExitBadCommandLine.
int AnswerCommandLineError(const CLI::App& app, const CLI::ParseError& error, const std::string& tool);

// `text` with every word longer than 40 characters cut to its first 20 and its length, so that a
// 300-digit number typed by mistake is not echoed whole.
std::string ShortenLongWords(const std::string& text);

// Accepts a decimal whole number from `min` to `max` and nothing else: no sign, no fraction, no
// value that only fits by being cut down to the largest number.
CLI::Validator WholeNumberIn(uint64_t min, uint64_t max);

// Ends a tool's process with `status` once its work is over and its files are written: standard
// output and the log are written out, static destructors are not run (they would only free memory
// and close descriptors, which the exit does anyway, and cost about a tenth of a one-file job).
// Sanitiser builds exit normally, so that their checks at exit run.
[[noreturn]] void EndToolProcess(int status);
