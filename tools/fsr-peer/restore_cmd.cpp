#include "tools/fsr-peer/restore_cmd.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "platform/network.h"
#include "platform/wire.h"
#include "restore/controller/messages.h"
#include "tools/common/command_line.h"
#include "tools/common/data_mover.h"
#include "tools/common/peer_script.h"
#include "tools/fsr-peer/host_launcher.h"
#include "tools/fsr-peer/job_dir.h"
#include "tools/fsr-peer/job_report.h"
#include "tools/fsr-peer/peer_session.h"
#include "tools/fsr-peer/transcript.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Restore option bits of FSR_MSG_SET_PARAMS used for the defaults.
constexpr uint64_t kOptOutOfPlace = 0x8;
constexpr uint64_t kOptStripLevels = 0x10;
constexpr uint64_t kOptRecordResults = 0x20;
constexpr uint64_t kOptRestoreAcls = 0x80;
constexpr uint64_t kOptSyntheticFull = 0x200;
constexpr uint64_t kOptSparse = 0x2000000;
constexpr uint64_t kOptDmrTriggered = 0x80000000;
// What restoring under --dest D needs, whatever --options says, and the bits that would put the
// items somewhere else (at their own paths, or all at D itself).
constexpr uint64_t kOptUnderDest = kOptOutOfPlace | kOptStripLevels;
constexpr uint64_t kOptNotUnderDest = kOptSyntheticFull | kOptDmrTriggered;

constexpr milliseconds kConnectLimit(30000);
constexpr milliseconds kReplyLimit(60000);
constexpr milliseconds kHostEndLimit(60000);
constexpr size_t kMaxUnixPath = 100;
// Entries per FSR_MSG_SEEK_TO_OFFSET: few arrays, far below the seek window.
constexpr size_t kSeekBatch = 1024;
// While the host works on an archive: a large one takes as long as it takes.
constexpr std::chrono::hours kNoLimit(24 * 365);

const char kHelpFooter[] = R"(Defaults, without --options and --src:
  --dest D (not /): an out-of-place restore of the whole archive under D, each item at its
    path relative to the backed-up root (the deepest directory holding every item), results
    recorded: options 0x20000B8 (out of place 0x8, strip-level translation 0x10, results 0x20,
    ACLs 0x80, holes restored as holes 0x2000000) and one source path, the root, with a strip
    level of its number of components.
  --dest /: an in-place restore (every item back at its own path): options 0x20000A0 (results
    0x20, ACLs 0x80, holes as holes 0x2000000) and the root as source path with strip level 0.
  An item already at its destination is kept unless the backed-up copy is newer; add 0x4 to
  --options to overwrite unconditionally (--options 0x20000BC).
--options HEX replaces the defaults; with --dest D (not /) the bits D needs (0x8 and 0x10) are
always added, and bits that would restore elsewhere than under D (synthetic full 0x200, every item
at D itself 0x80000000) are refused. The bits are listed in docs/fsr-peer.md.
--src PATH without :STRIP takes as strip level PATH's number of components when option 0x8 is
set, else 0. --select PATH (as backed up, or relative to the root) restores PATH and everything
below it; without --select every item is restored. Several archive files in --archive are
restored one after the other, smallest archive id first.
Without --job-dir the job directory is a new one under $TMPDIR (or /tmp), removed after a
successful job unless --keep-job-dir is given; a failed job's is kept and named in the summary.
Exit status: 0 when the job succeeded (it ended in order, the host reported no failed item and
no partial success), 1 when it failed or partly failed (or the archive could not be read), 2 for
a bad command line (an unknown option, a bad value, a --select that matches no item).
)";

// Set by SIGINT and SIGTERM: the job is stopped the way FIR stops one.
volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int)
{
    g_interrupted = 1;
}

std::string HumanBytes(uint64_t bytes)
{
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    if (unit == 0)
        snprintf(text, sizeof text, "%" PRIu64 " B", bytes);
    else
        snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

size_t ComponentCount(const std::string& path)
{
    size_t count = 0;
    bool inName = false;
    for (char c : path) {
        if (c == '/') {
            inName = false;
        } else if (!inName) {
            inName = true;
            ++count;
        }
    }
    return count;
}

bool IsUnder(const std::string& path, const std::string& top)
{
    if (top == "/")
        return !path.empty() && path[0] == '/';
    return path == top ||
           (path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/');
}

std::string Parent(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return "/";
    return path.substr(0, slash);
}

// The deepest directory that holds every item (an item that is that directory included).
std::string BackedUpRoot(const FsrArchiveCatalog& catalog)
{
    std::string root;
    bool first = true;
    for (uint64_t id : catalog.ArchiveIds()) {
        for (const FsrIndexEntry& item : *catalog.Items(id)) {
            std::string here = (item.flags & FSR_INDEX_DIR) ? item.path : Parent(item.path);
            if (first) {
                root = here;
                first = false;
            }
            while (!IsUnder(here, root))
                root = Parent(root);
        }
    }
    if (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root.empty() ? "/" : root;
}

struct SourcePath {
    std::string path;
    uint64_t strip = 0;
};

class RestoreJob {
public:
    explicit RestoreJob(const RestoreCommandOptions& options) : options_(options) {}
    int Run();

private:
    // Checks what the command line says by itself: settings, the reserved text, option bits and
    // source paths. False with `error`: a refused command line.
    bool CheckCommandLine(std::string* error);
    // Reads the archive's indexes and chooses the items: the backed-up root, the default source
    // path, the selected items. `*badCommandLine` tells a --select that matches nothing from an
    // archive that cannot be read.
    bool LoadArchive(std::string* error, bool* badCommandLine);
    bool Converse(PeerSession& session, std::string* failure);
    // Receives until one of `codes` arrives (true, `*got` set) or the host is gone (false).
    bool WaitFor(PeerSession& session, std::initializer_list<unsigned long> codes, milliseconds limit,
                 unsigned long* got, std::string* failure);
    bool SendReplies(PeerSession& session, std::string* failure);
    void Observe(unsigned long code, const void* record, unsigned int length);
    void ShowProgress(bool force);
    // What the host told job control: partial success and pending causes (the job journal).
    void ReadJournal(const std::string& path);
    void PrintSummary(bool succeeded, const std::string& why, double seconds);

    const RestoreCommandOptions& options_;
    FsrArchiveCatalog catalog_;
    uint64_t restoreOptions_ = 0;
    std::vector<PeerSetting> settings_;
    std::vector<SourcePath> sources_;
    std::map<uint64_t, std::vector<const FsrIndexEntry*>> selected_;  // by archive id
    uint64_t selectedCount_ = 0;
    std::string root_;

    // What FIR was told.
    bool gotReport_ = false;
    uint64_t succeeded_ = 0, skipped_ = 0, failed_ = 0, bytes_ = 0;
    std::string currentItem_;
    uint64_t errorReports_ = 0;
    uint64_t archivesOpened_ = 0, archivesRefused_ = 0;
    uint64_t sought_ = 0;                             // items of the opened archives sent in seek arrays
    uint64_t soughtBytes_ = 0;                        // the archive-file bytes of their buffers
    std::deque<std::vector<uint64_t>> errorReplies_;  // FSRErrorReport records to answer
    std::deque<std::string> replyNames_;
    Clock::time_point lastShown_{};
    Clock::time_point started_ = Clock::now();
    uint64_t lastDone_ = 0, lastData_ = 0;  // what the last progress line showed
    FsrDataMover* mover_ = nullptr;         // its counters feed the progress line
    FsrDataMover::Stats dataSent_;          // at the job's end
    bool tty_ = isatty(STDOUT_FILENO) == 1;
    bool progressShown_ = false;
    bool partialSuccess_ = false;
    std::vector<std::string> pendingCauses_;
    std::string keptJobDir_;  // named in the summary
    std::vector<std::string> events_;
    bool endedInOrder_ = false;  // the conversation ran to the host's restore end
    ResultsFileReport results_;
    std::map<std::string, std::string> itemCodes_;  // failed item -> its code, from the journal
};

bool ParseSource(const std::string& text, bool outOfPlace, SourcePath* out, std::string* error)
{
    std::string path = text;
    std::optional<uint64_t> strip;
    size_t colon = text.find_last_of(':');
    if (colon != std::string::npos && colon + 1 < text.size() &&
        text.find_first_not_of("0123456789", colon + 1) == std::string::npos && colon + 1 + 9 >= text.size()) {
        path = text.substr(0, colon);
        strip = std::stoull(text.substr(colon + 1));
    }
    if (path.empty() || path[0] != '/') {
        *error = "--src " + ShortenLongWords(text) + ": the path must be absolute";
        return false;
    }
    out->path = path;
    out->strip = strip ? *strip : outOfPlace ? ComponentCount(path) : 0;
    return true;
}

// --options TEXT: hexadecimal, "0x" optional, at most 64 bits.
bool ParseOptionBits(const std::string& text, uint64_t* bits, std::string* error)
{
    std::string hex = text;
    if (hex.size() > 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X'))
        hex = hex.substr(2);
    if (text.empty()) {
        *error = "--options: empty; give the option bits in hexadecimal, or leave --options out for the defaults";
        return false;
    }
    if (hex.empty() || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        *error = "--options " + ShortenLongWords(text) + ": not a hexadecimal number";
        return false;
    }
    size_t first = hex.find_first_not_of('0');
    if (first != std::string::npos && hex.size() - first > 16) {
        *error = "--options " + ShortenLongWords(text) + ": more than 64 bits";
        return false;
    }
    *bits = std::stoull(hex, nullptr, 16);
    return true;
}

bool RestoreJob::CheckCommandLine(std::string* error)
{
    for (size_t at = 0; at + 2 < options_.settings.size(); at += 3) {
        PeerSetting setting;
        setting.section = options_.settings[at];
        setting.key = options_.settings[at + 1];
        setting.value = options_.settings[at + 2];
        if (!CheckPeerSetting(setting, error)) {
            *error = "--setting: " + *error;
            return false;
        }
        settings_.push_back(setting);
    }
    // Refused here rather than by the host's receive, which would end the job without a word.
    if (options_.reserved && !CheckPeerText(*options_.reserved, error)) {
        *error = "--reserved: " + *error;
        return false;
    }
    bool inPlaceDefault = options_.dest == "/";

    if (!options_.optionsGiven) {
        restoreOptions_ = kOptRecordResults | kOptRestoreAcls | kOptSparse;
        if (!inPlaceDefault)
            restoreOptions_ |= kOptUnderDest;
    } else {
        if (!ParseOptionBits(options_.optionsText, &restoreOptions_, error))
            return false;
        if (!inPlaceDefault) {
            if (uint64_t wrong = restoreOptions_ & kOptNotUnderDest) {
                char bits[24];
                snprintf(bits, sizeof bits, "0x%" PRIx64, wrong);
                *error = std::string("--options: ") + ((wrong & (wrong - 1)) ? "bits " : "bit ") + bits +
                         " restores the items elsewhere than under --dest " + options_.dest +
                         "; leave it out, or restore in place with --dest /";
                return false;
            }
            restoreOptions_ |= kOptUnderDest;
        }
    }
    bool outOfPlace = (restoreOptions_ & kOptOutOfPlace) != 0;
    for (const std::string& text : options_.sources) {
        SourcePath source;
        if (!ParseSource(text, outOfPlace, &source, error))
            return false;
        sources_.push_back(source);
    }
    return true;
}

bool RestoreJob::LoadArchive(std::string* error, bool* badCommandLine)
{
    *badCommandLine = false;
    if (!catalog_.Load(options_.archiveDir, error))
        return false;
    *badCommandLine = true;
    root_ = BackedUpRoot(catalog_);
    if (options_.sources.empty())
        sources_.push_back({root_, (restoreOptions_ & kOptOutOfPlace) ? ComponentCount(root_) : 0});

    std::vector<std::string> selects;
    for (const std::string& select : options_.selects) {
        std::string path = select;
        if (path.empty())
            continue;
        if (path[0] != '/')
            path = (root_ == "/" ? "" : root_) + "/" + path;
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        selects.push_back(path);
    }
    // Each item looks itself and the folders above it up among the selects (what IsUnder would
    // find), instead of every select being tried on every item: a few lookups an item however
    // many selects there are.
    std::unordered_map<std::string_view, bool> matched;  // select -> some item is under it
    for (const std::string& select : selects)
        matched.emplace(select, false);
    auto lookUp = [&](std::string_view candidate) {
        auto found = matched.find(candidate);
        if (found == matched.end())
            return false;
        found->second = true;
        return true;
    };
    // A path and every folder above it; each lookup is made (no short cut), so that every select
    // an item is under is marked.
    auto lookUpChain = [&](std::string_view path) {
        bool take = lookUp(path);
        if (!path.empty() && path[0] == '/')
            take = lookUp("/") || take;
        for (size_t slash = path.find('/', 1); slash != std::string_view::npos; slash = path.find('/', slash + 1))
            take = lookUp(path.substr(0, slash)) || take;
        return take;
    };
    // Items of one folder come together: the folders above them are looked up once for all.
    // (A parent here is never empty, so the empty view stands for none yet.)
    std::string_view lastParent;
    bool lastParentTaken = false;
    for (uint64_t id : catalog_.ArchiveIds()) {
        for (const FsrIndexEntry& item : *catalog_.Items(id)) {
            const std::string_view path = item.path;
            bool take = selects.empty();
            if (!take) {
                const size_t slash = path.rfind('/');
                if (slash == std::string_view::npos || slash == 0) {
                    take = lookUpChain(path);
                } else {
                    const std::string_view parent = path.substr(0, slash);
                    if (parent != lastParent) {
                        lastParent = parent;
                        lastParentTaken = lookUpChain(parent);
                    }
                    take = lookUp(path) || lastParentTaken;
                }
            }
            if (take) {
                selected_[id].push_back(&item);
                ++selectedCount_;
            }
        }
    }
    for (const std::string& select : selects) {
        if (!matched[select]) {
            *error = "--select " + select + ": no such item in " + options_.archiveDir;
            return false;
        }
    }
    return true;
}

void RestoreJob::Observe(unsigned long code, const void* record, unsigned int length)
{
    switch (code) {
    case FSR_MSG_PROGRESS_REPORT:
        if (length >= 16) {
            const char* name = WireGetText(record, 8);
            currentItem_ = name ? name : "";
        }
        break;
    case FSR_MSG_PROGRESS_REPORT_5_9:
    case FSR_MSG_PROGRESS_REPORT_11_14:
        if (length >= 72) {
            gotReport_ = true;
            succeeded_ = WireGetU64(record, 32);
            skipped_ = WireGetU64(record, 40);
            failed_ = WireGetU64(record, 48);
            bytes_ = WireGetU64(record, 64);
            ShowProgress(false);
        }
        break;
    case FSR_MSG_ERROR_REPORT:
        if (length >= sizeof(FSRErrorReport)) {
            // Answered with the name of the item whose read failed, as FIR would.
            ++errorReports_;
            std::vector<uint64_t> reply(sizeof(FSRErrorReport) / 8);
            std::memcpy(reply.data(), record, sizeof(FSRErrorReport));
            uint64_t archiveId = WireGetU64(record, 48), offset = WireGetU64(record, 56);
            std::string name = "unknown item";
            if (const std::vector<FsrIndexEntry>* items = catalog_.Items(archiveId))
                for (const FsrIndexEntry& item : *items)
                    if (offset >= item.offset && offset < item.end)
                        name = item.path;
            errorReplies_.push_back(std::move(reply));
            replyNames_.push_back(name);
            // Below the progress line, not over it.
            if (tty_ && progressShown_)
                printf("\n");
            fflush(stdout);
            fprintf(stderr, "fsr-peer: read error in archive %" PRIu64 " at offset %" PRIu64 " (%s)\n", archiveId,
                    offset, name.c_str());
        }
        break;
    default:
        break;
    }
}

void RestoreJob::ShowProgress(bool force)
{
    auto now = Clock::now();
    // In place on a terminal a few times a second; a plain line now and then for a log file.
    if (!force && now - lastShown_ < milliseconds(tty_ ? 250 : 2000))
        return;
    FsrDataMover::Stats sent = mover_ ? mover_->GetStats() : FsrDataMover::Stats{};
    uint64_t done = succeeded_ + skipped_ + failed_;
    if (!tty_ && !force && done == lastDone_ && sent.dataBytesSent == lastData_)
        return;
    lastShown_ = now;
    lastDone_ = done;
    lastData_ = sent.dataBytesSent;
    double seconds = std::chrono::duration<double>(now - started_).count();
    std::string line = "items " + std::to_string(done) + "/" + std::to_string(selectedCount_);
    if (failed_)
        line += " (" + std::to_string(failed_) + " failed)";
    line += ", data " + HumanBytes(sent.dataBytesSent);
    if (seconds > 0.5)
        line += " at " + HumanBytes(static_cast<uint64_t>(static_cast<double>(sent.dataBytesSent) / seconds)) + "/s";
    if (sent.holeBytesSent)
        line += ", holes " + HumanBytes(sent.holeBytesSent);
    std::string item = currentItem_;
    if (tty_) {
        // One line that never wraps, or the next update could not overwrite it.
        winsize size{};
        size_t width = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 20 ? size.ws_col : 80;
        size_t room = width > line.size() + 3 ? width - line.size() - 3 : 0;
        if (item.size() > room)
            item = room > 3 ? "..." + item.substr(item.size() - (room - 3)) : "";
        printf("\r\033[K%s%s", line.c_str(), item.empty() ? "" : ("  " + item).c_str());
    } else {
        printf("%s%s\n", line.c_str(), item.empty() ? "" : ("  " + item).c_str());
    }
    fflush(stdout);
    progressShown_ = true;
}

bool RestoreJob::SendReplies(PeerSession& session, std::string* failure)
{
    while (!errorReplies_.empty()) {
        std::vector<uint64_t>& reply = errorReplies_.front();
        WireSetPointer(reply.data(), 64, replyNames_.front().c_str());
        if (!session.SendRecord(FSR_MSG_ERROR_REPORT_7_0, reply.data(), sizeof(FSRErrorReport), failure))
            return false;
        errorReplies_.pop_front();
        replyNames_.pop_front();
    }
    return true;
}

bool RestoreJob::WaitFor(PeerSession& session, std::initializer_list<unsigned long> codes, milliseconds limit,
                         unsigned long* got, std::string* failure)
{
    auto deadline = Clock::now() + limit;
    for (;;) {
        if (g_interrupted) {
            // The host forwards the stop to the Restore Head and ends the job after the restore end.
            std::string ignored;
            session.SendRecord(FSR_MSG_STOP, nullptr, 0, &ignored);
            session.SendRecord(FSR_MSG_RESTORE_END, nullptr, 0, &ignored);
            *failure = "stopped by an interrupt";
            return false;
        }
        unsigned long code = 0;
        std::string why;
        bool received = session.Receive(milliseconds(tty_ ? 250 : 500), &code, &why);
        if (!SendReplies(session, failure))
            return false;
        ShowProgress(false);
        if (received) {
            if (std::find(codes.begin(), codes.end(), code) != codes.end()) {
                *got = code;
                return true;
            }
            continue;
        }
        if (session.Host().HasExited()) {
            session.Drain();
            *failure = "the host " + session.HostState() + " (" + why + ")";
            return false;
        }
        if (Clock::now() >= deadline) {
            *failure = why;
            return false;
        }
        // A closed connection answers at once: do not spin while the host finishes.
        session.Host().WaitFor(milliseconds(50));
    }
}

bool RestoreJob::Converse(PeerSession& session, std::string* failure)
{
    char hostName[256] = "localhost";
    gethostname(hostName, sizeof hostName - 1);
    std::string machine = hostName;
    std::string subclient = "default";

    FSRInitData init;
    init.backupDomainNumber = 1;
    init.appNumber = 1;
    init.appType = options_.appType;
    init.sequenceNumber = 1;
    init.jobId = static_cast<uint64_t>(time(nullptr));
    init.srcMachineName = machine.data();
    init.destMachineName = machine.data();
    init.subclientName = subclient.data();
    init.numItemsToRestore = selectedCount_;
    std::string reserved = options_.reserved.value_or("");
    if (options_.reserved)
        init.reservedOptions = reserved.data();
    if (!session.SendRecord(FSR_MSG_INIT_DATA, &init, sizeof init, failure))
        return false;
    unsigned long reply = 0;
    if (!WaitFor(session, {FSR_MSG_SUCCESS, FSR_MSG_FAILURE}, kReplyLimit, &reply, failure))
        return false;
    if (reply == FSR_MSG_FAILURE) {
        *failure = "the host refused the job at start-up";
        return false;
    }

    std::string dest = options_.dest;
    FSRSetParams params;
    params.destDir = dest.data();
    params.numSrcPaths = sources_.size();
    params.restoreOptions = restoreOptions_;
    if (!session.SendRecord(FSR_MSG_SET_PARAMS, &params, sizeof params, failure))
        return false;
    for (size_t i = 0; i < sources_.size(); ++i) {
        FSRSrcPath source;
        source.index = i;
        source.stripLevel = sources_[i].strip;
        source.path = sources_[i].path.data();
        if (!session.SendRecord(FSR_MSG_SRC_PATH, &source, sizeof source, failure))
            return false;
    }

    for (const auto& [archiveId, items] : selected_) {
        FSROpenArchive open;
        open.archFileWord = 2;
        open.archGroup = 1;
        open.archFileId = archiveId;
        if (!session.SendRecord(FSR_MSG_OPEN_ARCHIVE, &open, sizeof open, failure))
            return false;
        if (!WaitFor(session, {FSR_MSG_SUCCESS, FSR_MSG_FAILURE}, kReplyLimit, &reply, failure))
            return false;
        if (reply == FSR_MSG_FAILURE) {
            ++archivesRefused_;
            fprintf(stderr, "fsr-peer: archive %" PRIu64 " could not be opened\n", archiveId);
            continue;
        }
        ++archivesOpened_;
        for (size_t at = 0; at < items.size(); at += kSeekBatch) {
            std::vector<FsrSeekEntry> entries;
            uint64_t bytes = 0;
            for (size_t i = at; i < std::min(items.size(), at + kSeekBatch); ++i) {
                entries.push_back(FsrSeekEntryForItem(*items[i]));
                bytes += items[i]->end - items[i]->offset;
            }
            FsrSeekArrayRecord record(entries);
            if (!session.SendRecord(FSR_MSG_SEEK_TO_OFFSET, &record.array, sizeof record.array, failure))
                return false;
            sought_ += entries.size();
            soughtBytes_ += bytes;
            session.Drain();
        }
        if (!session.SendRecord(FSR_MSG_CLOSE_ARCHIVE, nullptr, 0, failure))
            return false;
        // Answered once the archive's data has been read through (and read errors answered).
        if (!session.SendRecord(FSR_MSG_WAIT_ARCHIVE_CLOSED, nullptr, 0, failure))
            return false;
        if (!WaitFor(session, {FSR_MSG_WAIT_ARCHIVE_CLOSED}, kNoLimit, &reply, failure))
            return false;
    }

    if (!session.SendRecord(FSR_MSG_RESTORE_END, nullptr, 0, failure))
        return false;
    if (!WaitFor(session, {FSR_MSG_RESTORE_END}, kNoLimit, &reply, failure)) {
        *failure = "the job did not end well: " + *failure;
        return false;
    }
    return true;
}

void RestoreJob::ReadJournal(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
        if (!entry.is_object())
            continue;
        std::string kind = entry.value("kind", "");
        if (kind == "job-complete" && entry.value("status", 0) == 3)
            partialSuccess_ = true;
        if (kind == "item-failed" && entry.contains("path") && entry["path"].is_string())
            itemCodes_.emplace(entry["path"].get<std::string>(), entry.value("code", ""));
        if (kind == "pending-cause" || kind == "event") {
            std::string code = entry.contains("code") ? entry["code"].dump() : "?";
            code.erase(std::remove(code.begin(), code.end(), '"'), code.end());
            std::string text = entry.value("text", "");
            // A code the catalogue has no text for comes back as "Event CODE": say what it means.
            const std::string kUntold = "Event 0x00000000";  // its length: arguments may follow
            if (text.empty() || text.rfind("Event 0x", 0) == 0) {
                std::string explained = JobCodeExplanation(static_cast<uint32_t>(strtoul(code.c_str(), nullptr, 0)));
                if (!explained.empty())
                    text = explained + (text.size() > kUntold.size() ? text.substr(kUntold.size()) : "");
            }
            std::string line = code + (text.empty() ? "" : " " + text);
            if (kind == "event")
                events_.push_back(entry.value("severity", "") + " " + line);
            else
                pendingCauses_.push_back(line);
        }
    }
}

void RestoreJob::PrintSummary(bool succeeded, const std::string& why, double seconds)
{
    if (progressShown_ && tty_)
        printf("\n");
    printf("fsr-peer restore: %s -> %s\n", options_.archiveDir.c_str(), options_.dest.c_str());
    printf("  items sought:   %" PRIu64 " in %" PRIu64 " archive file(s)%s\n", sought_, archivesOpened_,
           archivesRefused_ ? (", " + std::to_string(archivesRefused_) + " not opened").c_str() : "");
    // A host that ended early may have recorded items after its last report, or (killed) may have
    // lost the results it held: the fuller of the two is shown.
    const uint64_t reported = succeeded_ + skipped_ + failed_;
    const uint64_t recorded = results_.restored + results_.skipped + results_.failed;
    if (!endedInOrder_ && results_.found && (recorded > reported || !gotReport_)) {
        printf("  restored:       %" PRIu64 "   (from the results file: the host ended early)\n", results_.restored);
        printf("  skipped:        %" PRIu64 "\n", results_.skipped);
        printf("  failed:         %" PRIu64 "\n", results_.failed);
        if (gotReport_)
            printf("  bytes:          %" PRIu64 " (%s) by the last progress report\n", bytes_,
                   HumanBytes(bytes_).c_str());
    } else if (gotReport_) {
        printf("  restored:       %" PRIu64 "\n", succeeded_);
        printf("  skipped:        %" PRIu64 "\n", skipped_);
        printf("  failed:         %" PRIu64 "\n", failed_);
        printf("  bytes:          %" PRIu64 " (%s) of item sizes, holes included\n", bytes_,
               HumanBytes(bytes_).c_str());
    } else {
        printf("  restored, skipped, failed, bytes: not reported by the host\n");
    }
    for (const FailedItem& item : results_.failedItems) {
        auto code = itemCodes_.find(item.path);
        printf("    failed: %s: %s (%sstatus %d)%s\n", item.path.c_str(),
               item.reason.empty() ? "no reason given" : item.reason.c_str(),
               code == itemCodes_.end() ? "" : ("code " + code->second + ", ").c_str(), item.status,
               item.systemError.empty() ? "" : ("; " + item.systemError).c_str());
    }
    if (results_.failed > results_.failedItems.size())
        printf("    ... and %" PRIu64 " more failed item(s) in %s\n", results_.failed - results_.failedItems.size(),
               results_.path.c_str());
    if (!endedInOrder_ && sought_ > std::max(reported, recorded))
        printf("  not recorded:   %" PRIu64 " of the items sought\n", sought_ - std::max(reported, recorded));
    printf("  data sent:      %s of file contents, %s of holes\n", HumanBytes(dataSent_.dataBytesSent).c_str(),
           HumanBytes(dataSent_.holeBytesSent).c_str());
    printf("  archive bytes:  read %" PRIu64 ", sent %" PRIu64 ", sought %" PRIu64 "\n", dataSent_.bytesRead,
           dataSent_.fileBytesSent, soughtBytes_);
    if (errorReports_)
        printf("  read errors:    %" PRIu64 "\n", errorReports_);
    for (const std::string& cause : pendingCauses_)
        printf("  pending cause:  %s\n", cause.c_str());
    for (const std::string& event : events_)
        printf("  event:          %s\n", event.c_str());
    printf("  time:           %.1f s\n", seconds);
    printf("  job:            %s\n", succeeded ? "succeeded" : ("failed: " + why).c_str());
    if (!keptJobDir_.empty())
        printf("  job directory:  %s (transcript.txt, fsrestore.log, results/)\n", keptJobDir_.c_str());
    fflush(stdout);
}

int RestoreJob::Run()
{
    std::string error;
    bool badCommandLine = false;
    if (!CheckCommandLine(&error)) {
        fprintf(stderr, "fsr-peer: %s\n", error.c_str());
        return kExitBadCommandLine;
    }
    // A --select is checked against the archive before anything is made or started: a command line
    // it refuses leaves nothing behind. Without one, the indexes are read while the host starts;
    // an archive directory that is not there or holds no archive file is refused before.
    const bool archiveFirst = !options_.selects.empty();
    std::vector<uint64_t> archiveIds;
    if (archiveFirst ? !LoadArchive(&error, &badCommandLine)
                     : !FsrArchiveCatalog::ListArchiveFiles(options_.archiveDir, &archiveIds, &error)) {
        fprintf(stderr, "fsr-peer: %s\n", error.c_str());
        return badCommandLine ? kExitBadCommandLine : kExitFailed;
    }
    JobDir job;
    if (!job.Make(options_.jobDir, &error)) {
        fprintf(stderr, "fsr-peer: %s\n", error.c_str());
        return 1;
    }
    g_ptrLogWriter = std::make_shared<FileLogWriter>(job.PeerLogPath(), 0);

    // What the host reads before it connects: its settings (with the data mover's addresses and
    // the task-options file's path) and the control listener. Everything else is set up while the
    // host starts.
    bool longPath = job.Path().size() + 16 > kMaxUnixPath;
    Transcript transcript;  // before the data mover, whose lines go to it: it outlives the mover
    FsrDataMover mover;
    mover.SetDataRate(options_.dataRate);
    if (!mover.Listen(options_.archiveDir, longPath ? "127.0.0.1:0" : "unix:" + job.Path() + "/dm-data.sock",
                      longPath ? "127.0.0.1:0" : "unix:" + job.Path() + "/dm-head.sock", &error)) {
        fprintf(stderr, "fsr-peer: %s\n", error.c_str());
        return 1;
    }
    job.Set("Platform", "DataMover", mover.DataAddress());
    job.Set("Platform", "RestoreHead", mover.RestoreHeadAddress());
    // Progress every few seconds rather than every five minutes.
    job.Set("GlobalParams", "UpdateRecoverySec", "2");
    job.Set("Platform", "LogLevel", std::to_string(options_.logLevel));
    const std::string taskOptionsPath = job.Path() + "/task-options.ini";
    job.Set("Platform", "TaskOptionsFile", taskOptionsPath);
    for (const PeerSetting& setting : settings_)
        job.Set(setting.section, setting.key, setting.value);
    if (!job.WriteSettings(&error)) {
        fprintf(stderr, "fsr-peer: %s\n", error.c_str());
        return 1;
    }

    std::string address = longPath ? "127.0.0.1:0" : "unix:" + job.Path() + "/peer.sock";
    CYvError listenError;
    std::unique_ptr<CWqListener> listener = CWqListener::Listen(address, listenError);
    if (!listener) {
        fprintf(stderr, "fsr-peer: cannot listen on %s: %s\n", address.c_str(), listenError.AsString(1).c_str());
        return 1;
    }
    // In place before the host starts and before the first line, so that whoever sees the line may
    // interrupt the job.
    struct sigaction interrupt {};
    interrupt.sa_handler = OnInterrupt;
    sigemptyset(&interrupt.sa_mask);
    sigaction(SIGINT, &interrupt, nullptr);
    sigaction(SIGTERM, &interrupt, nullptr);

    auto started = Clock::now();
    started_ = started;
    HostLauncher launcher;
    std::string hostPath = options_.host.empty() ? DefaultHostPath() : options_.host;
    if (!launcher.Start(hostPath, listener->GetAddress(), job.SettingsPath(), &error)) {
        fprintf(stderr, "fsr-peer: %s\n", error.c_str());
        return 1;
    }

    bool ready = transcript.Open(job.TranscriptPath(), &error);
    if (ready) {
        transcript.SetEcho(false);
        transcript.FileOnly("# job directory " + job.Path());
        mover_ = &mover;
        mover.SetLineSink([&transcript](const std::string& line) { transcript.Line(line); });
        mover.Serve();
    }
    if (ready && !archiveFirst && !LoadArchive(&error, &badCommandLine))
        ready = false;
    // The restore walks every item's path down from the destination directory, which must be
    // there: FIR's destination is an existing directory of the client.
    std::error_code made;
    if (ready && (std::filesystem::create_directories(options_.dest, made), made)) {
        ready = false;
        error = "cannot create " + options_.dest + ": " + made.message();
    }
    // A job always comes with its options from the job manager; without any, the host leaves out
    // the set-up steps that read them (folder times among them). An empty set stands for them,
    // and the one answer every job has: it is no silo job. The host reads them after its start-up
    // message, which comes after this.
    if (ready && !(std::ofstream(taskOptionsPath) << "[rst]\nxml=<JobOption><f2></f2></JobOption>\n[7]\n63=0\n")) {
        ready = false;
        error = "cannot write " + taskOptionsPath;
    }
    if (!ready) {
        // The host runs already: it is stopped and reaped, and the job directory stays as a failed
        // job's does.
        listener.reset();
        launcher.Process().Kill();
        mover_ = nullptr;
        mover.Stop();
        transcript.FileOnly("!! " + error);
        fprintf(stderr, "fsr-peer: %s\nfsr-peer: job directory kept: %s\n", error.c_str(), job.Path().c_str());
        return kExitFailed;
    }
    printf("fsr-peer restore: %" PRIu64 " item(s) from %s to %s (options 0x%" PRIx64 ", job directory %s)\n",
           selectedCount_, options_.archiveDir.c_str(), options_.dest.c_str(), restoreOptions_, job.Path().c_str());
    fflush(stdout);

    PeerSession session(transcript, launcher.Process());
    session.SetReceiveObserver(
        [this](unsigned long code, const void* record, unsigned int length) { Observe(code, record, length); });
    std::string failure;
    bool held = session.AcceptHost(*listener, kConnectLimit, &failure);
    listener.reset();
    if (held)
        held = Converse(session, &failure);
    endedInOrder_ = held;
    if (held && !session.WaitHostExit(kHostEndLimit)) {
        held = false;
        failure = "the host did not exit after the job ended";
    }
    if (!held && g_interrupted)
        session.WaitHostExit(kHostEndLimit);
    session.Close();
    if (!launcher.Process().WaitFor(kHostEndLimit))
        launcher.Process().Kill();
    if (held && (launcher.Process().Signalled() || launcher.Process().ExitStatus() != 0)) {
        held = false;
        failure = "the host " + session.HostState();
    }
    ShowProgress(true);
    dataSent_ = mover.GetStats();
    mover_ = nullptr;
    mover.Stop();
    // A job that ended in order but did not restore everything is no success either.
    ReadJournal(job.ResultsDir() + "/job-events.jsonl");
    // After a clean end the host's last report is final; anything else is looked up in what the
    // host left (a large job's results file is not read for nothing).
    if (!held || !endedInOrder_ || failed_ > 0 || partialSuccess_) {
        results_ = ReadResultsFile(job.ResultsDir());
        if (!results_.failedItems.empty())
            MatchSystemErrors(ReadHostSystemErrors(job.LogPath()), root_, options_.dest, &results_.failedItems);
    }
    if (held && partialSuccess_) {
        held = false;
        failure = "partial success (reported to job control)";
    }
    if (held && failed_ > 0) {
        held = false;
        failure = std::to_string(failed_) + " item(s) failed";
    }
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (!held)
        transcript.FileOnly("!! " + failure);
    // A directory of our own making is clutter after a good job; a failed job's is its evidence.
    if (options_.jobDir.empty() && held && !options_.keepJobDir) {
        std::error_code ignored;
        std::filesystem::remove_all(job.Path(), ignored);
    } else {
        keptJobDir_ = job.Path();
    }
    PrintSummary(held, failure, seconds);
    return held ? 0 : 1;
}

}  // namespace

CLI::App* AddRestoreCommand(CLI::App& app, RestoreCommandOptions* options)
{
    CLI::App* command = app.add_subcommand("restore", "restore an archive directory with a new host");
    command->add_option("--archive", options->archiveDir, "archive directory (as fsr-mkstream writes it)")->required();
    command->add_option("--dest", options->dest, "destination directory (/ : in place)")->required();
    command->add_option("--options", options->optionsText, "restore option bits, hexadecimal")
        ->each([options](const std::string&) { options->optionsGiven = true; });
    command->add_option("--src", options->sources, "source path with its strip level, PATH[:STRIP]");
    command->add_option("--select", options->selects, "restore only this item and what lies below it");
    command->add_option("--app-type", options->appType, "application type of the job (default 29)")
        ->check(WholeNumberIn(0, UINT64_MAX));
    command->add_option("--job-dir", options->jobDir,
                        "job directory to use (made when missing; default: a new one under /tmp)");
    command->add_flag("--keep-job-dir", options->keepJobDir,
                      "keep the new job directory after a successful job (a failed job's is always kept)");
    command
        ->add_option("--data-rate", options->dataRate,
                     "bytes a second the data mover sends at most, as a slow medium would (default 0: no limit)")
        ->check(WholeNumberIn(0, UINT64_MAX));
    command->add_option("--host", options->host, "the host program (default: fsr-host beside fsr-peer)");
    command
        ->add_option("--log-level", options->logLevel,
                     "the host's log level, Platform/LogLevel (default 0; 10 logs every step)")
        ->check(WholeNumberIn(0, INT_MAX));
    command
        ->add_option("--setting", options->settings,
                     "a line of the host's settings file, repeatable; wins over the tool's own settings")
        ->type_size(3)
        ->allow_extra_args(false)
        ->type_name("SECTION KEY VALUE");
    command->add_option("--reserved", options->reserved,
                        "the initial data's reserved option string, as in ;#KEY=\"VALUE\";...");
    command->footer(kHelpFooter);
    return command;
}

int RunRestoreCommand(const RestoreCommandOptions& options)
{
    // The host resolves a relative path from its own working directory and walks the destination
    // from the root: it is given the destination as an absolute path.
    RestoreCommandOptions resolved = options;
    if (!resolved.dest.empty() && resolved.dest[0] != '/') {
        std::error_code failed;
        // Resolved, not joined: the host refuses a destination that climbs with "..".
        std::filesystem::path absolute = std::filesystem::absolute(resolved.dest, failed);
        if (!failed)
            absolute = std::filesystem::weakly_canonical(absolute, failed);
        if (failed) {
            fprintf(stderr, "fsr-peer: --dest %s: %s\n", resolved.dest.c_str(), failed.message().c_str());
            return 1;
        }
        resolved.dest = absolute.string();
    }
    RestoreJob job(resolved);
    return job.Run();
}
