/*
 * Turns unusable command lines into short messages and exit statuses, and ends a tool's process. A
 * refusal from the WholeNumberIn validator reaches AnswerCommandLineError as the parse error's
 * text, so such a word passes ShortenLongWords twice.
 */
#include "tools/common/command_line.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "platform/log.h"

namespace {

constexpr size_t kLongWord = 40;
constexpr size_t kKeptOfLongWord = 20;

bool IsSpace(char c)
{
    return c == ' ' || c == '\n' || c == '\t';
}

}  // namespace

std::string ShortenLongWords(const std::string& text)
{
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        if (IsSpace(text[at])) {
            // Whitespace is copied one character at a time, so the message keeps its line breaks
            // and spacing.
            out += text[at++];
            continue;
        }
        size_t end = at;
        while (end < text.size() && !IsSpace(text[end]))
            ++end;
        size_t length = end - at;
        // A 300-digit word becomes its first 20 digits and "... (300 characters)". The longest
        // piece is then 23 characters, so a second pass changes nothing.
        if (length > kLongWord)
            out += text.substr(at, kKeptOfLongWord) + "... (" + std::to_string(length) + " characters)";
        else
            out += text.substr(at, length);
        at = end;
    }
    return out;
}

int AnswerCommandLineError(const CLI::App& app, const CLI::ParseError& error, const std::string& tool)
{
    // CLI11 reports a help request as a parse error too, with the exit code Success.
    if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
        app.exit(error);
        return kExitSuccess;
    }
    fprintf(stderr, "%s: %s\nRun with --help for the options.\n", tool.c_str(), ShortenLongWords(error.what()).c_str());
    return kExitBadCommandLine;
}

CLI::Validator WholeNumberIn(uint64_t min, uint64_t max)
{
    std::string range = "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
    return CLI::Validator(
        [min, max, range](std::string& text) -> std::string {
            uint64_t value = 0;
            const char* end = text.data() + text.size();
            auto [stop, fault] = std::from_chars(text.data(), end, value);
            // from_chars accepts no sign or leading space and faults on overflow; "12x" parses as
            // 12 but stops before the end.
            if (text.empty() || fault != std::errc() || stop != end || value < min || value > max)
                return ShortenLongWords(text) + " is not " + range;
            // An empty string tells CLI11 that the value is accepted.
            return "";
        },
        "NUMBER", "WholeNumberIn");
}

void EndToolProcess(int status)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    exit(status);
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    exit(status);
#endif
#endif
    // _exit flushes no stdio buffers, so both flushes must come before it.
    FsrLogFlush();
    fflush(nullptr);
    _exit(status);
}
