/*
 * Turns the text a finished job left behind into counts and named failures. ReadResultsFile parses
 * the item lines and sorts them by status, while ReadHostSystemErrors builds a map from path to
 * error text out of the log. MatchSystemErrors then joins the two by path. Both readers pass over
 * lines that do not parse, and a file that cannot be opened gives an empty result, not an error.
 */
#include "tools/fsr-peer/job_report.h"

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/error_codes.h"

namespace fs = std::filesystem;

namespace {

// Statuses of the results line (the results table): 3, 10 and 12 are failures; 4, 7 and 8 skips.
bool IsFailedStatus(int status)
{
    return status == 3 || status == 10 || status == 12;
}

bool IsSkippedStatus(int status)
{
    return status == 4 || status == 7 || status == 8;
}

std::string WithoutTrailingSlash(std::string path)
{
    // Log paths, item paths and the destination all go through here, so that a final slash does
    // not keep equal paths from matching. A lone "/" stays.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// One item line: "PATH[ TYPE] [ [ LABEL  REASON  ] ] STATUS".
bool ParseResultsLine(const std::string& line, FailedItem* item)
{
    // The line is read from its right end because a path may itself hold spaces. "/d/a b DATA [
    // Reason:  No space  ] 10" gives status 10, reason "No space" and path "/d/a b".
    size_t end = line.find_last_not_of(' ');
    if (end == std::string::npos)
        return false;
    size_t start = line.find_last_of(' ', end);
    std::string number = line.substr(start == std::string::npos ? 0 : start + 1, end - start);
    // A line that is only a number has no path and is refused. The limit of four digits keeps
    // std::stoi below from throwing on a number out of range.
    if (start == std::string::npos || number.empty() || number.find_first_not_of("0123456789") != std::string::npos ||
        number.size() > 4)
        return false;
    item->status = std::stoi(number);
    std::string head = line.substr(0, start);
    // The first opening and the last closing bracket are taken, so brackets within the reason text
    // stay part of it.
    size_t open = head.find(" [ ");
    size_t close = head.rfind(" ]");
    if (open != std::string::npos && close != std::string::npos && close > open) {
        std::string inside = head.substr(open + 3, close - open - 3);
        // The label ("Reason:") and the text are set apart by two spaces.
        size_t gap = inside.find("  ");
        item->reason = gap == std::string::npos ? inside : inside.substr(gap + 2);
        while (!item->reason.empty() && item->reason.back() == ' ')
            item->reason.pop_back();
        head = head.substr(0, open);
    }
    while (!head.empty() && head.back() == ' ')
        head.pop_back();
    for (const char* type : {" DATA", " STUB"}) {
        size_t length = strlen(type);
        // The size test keeps a type word from using up the whole head, and the break takes off
        // one type at most.
        if (head.size() > length && head.compare(head.size() - length, length, type) == 0) {
            head.erase(head.size() - length);
            break;
        }
    }
    while (!head.empty() && head.back() == ' ')
        head.pop_back();
    item->path = head;
    return !head.empty();
}

}  // namespace

ResultsFileReport ReadResultsFile(const std::string& resultsDir)
{
    ResultsFileReport report;
    std::error_code ec;
    // With an error code the iterator does not throw: a missing directory sets ec, the loop is not
    // entered and the report comes back with found false. An error further on ends the walk in the
    // same way.
    fs::recursive_directory_iterator walk(fs::path(resultsDir) / "WQ_JobResults", ec), done;
    for (; !ec && walk != done; walk.increment(ec)) {
        std::string name = walk->path().filename().string();
        if (name == "RestoreResults.txt" || name == "RestoreResults.raw") {
            report.path = walk->path().string();
            break;
        }
    }
    if (report.path.empty())
        return report;
    std::ifstream in(report.path);
    if (!in)
        return report;
    report.found = true;
    std::string line;
    while (std::getline(in, line)) {
        FailedItem item;
        if (!ParseResultsLine(line, &item))
            continue;
        if (IsFailedStatus(item.status)) {
            // The count goes on past kMaxNamedFailures; only the list of named items stops
            // growing.
            ++report.failed;
            if (report.failedItems.size() < kMaxNamedFailures)
                report.failedItems.push_back(item);
        } else if (IsSkippedStatus(item.status)) {
            ++report.skipped;
        } else {
            // Any status that is neither a failure nor a skip counts as restored.
            ++report.restored;
        }
    }
    return report;
}

std::map<std::string, std::string> ReadHostSystemErrors(const std::string& logPath)
{
    std::map<std::string, std::string> errors;
    std::ifstream in(logPath);
    std::string line;
    while (std::getline(in, line)) {
        // "Error [N] while ACTION [PATH]" (or "after ACTION").
        size_t at = line.find("Error [");
        if (at == std::string::npos)
            continue;
        // The number starts 7 characters on, after "Error [". It must be one to five digits
        // running right up to the bracket, which also keeps std::stoi in range.
        size_t digits = at + 7, close = line.find(']', digits);
        if (close == std::string::npos || close == digits || close - digits > 5 ||
            line.find_first_not_of("0123456789", digits) != close)
            continue;
        std::string number = line.substr(digits, close - digits);
        size_t action = close + 1;
        // When neither word follows, action stays at close + 1, and the test further down drops
        // the line.
        for (const char* word : {" while ", " after "})
            if (line.compare(action, strlen(word), word) == 0)
                action += strlen(word);
        // "Error [20] while opening [/d/x]" leaves "opening" between action and open, and "/d/x"
        // between the brackets; the entry for "/d/x" becomes "opening: Not a directory (errno
        // 20)".
        size_t open = line.find(" [", action), end = open == std::string::npos ? open : line.find(']', open + 2);
        if (action == close + 1 || open == std::string::npos || end == std::string::npos)
            continue;
        std::string path = WithoutTrailingSlash(line.substr(open + 2, end - open - 2));
        // The first error of a path is the one that failed it.
        errors.emplace(
            path, line.substr(action, open - action) + ": " + strerror(std::stoi(number)) + " (errno " + number + ")");
    }
    return errors;
}

void MatchSystemErrors(const std::map<std::string, std::string>& errors, const std::string& root,
                       const std::string& dest, std::vector<FailedItem>* items)
{
    for (FailedItem& item : *items) {
        std::string path = WithoutTrailingSlash(item.path);
        // The item's own path is tried first, then its place below dest if it has one.
        std::vector<std::string> places = {path};
        // The root "/" needs its own case, since its slash is already the first character of the
        // path: with dest "/out", "/data/x" becomes "/out/data/x". For root "/data" the same item
        // becomes "/out/x", while "/database" is kept out by the test for a slash right after the
        // root. That test expects root without a trailing slash.
        if (root == "/")
            places.push_back(WithoutTrailingSlash(dest) + path);
        else if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/')
            places.push_back(WithoutTrailingSlash(dest) + path.substr(root.size()));
        for (const std::string& place : places) {
            auto found = errors.find(place);
            if (found != errors.end()) {
                item.systemError = found->second;
                break;
            }
        }
    }
}

std::string JobCodeExplanation(uint32_t code)
{
    switch (code) {
    case FCL_ERR_EMPTY_APP_RESTORE:
        return "nothing was restored and something failed";
    case FCL_ERR_NO_SNAPSHOT:
        return "a revert restore found no snapshot to revert to";
    case FCL_ERR_UNKNOWN_MESSAGE:
        return "a control message without a handler";
    case FCL_ERR_THREAD:
        return "a thread of the job could not be started";
    case FCL_ERR_NO_PRIVILEGES:
        return "the restore-as user may not write the destination";
    case FCL_ERR_NOTHING_MAPPED:
        return "a mapped restore without its map file";
    case FCL_ERR_IMPERSONATE_USER:
        return "start-up could not take on the restore-as user";
    case FCL_ERR_NO_MEMORY_JOB:
        return "no memory for the job's own objects";
    case UFSDUMP_LEFT_EVENT:
        return "a ufsdump image was left on disk as it is";
    case FCL_EVENT_ARCHIVE_SKIPPED:
        return "an archive file was skipped";
    default:
        return "";
    }
}
