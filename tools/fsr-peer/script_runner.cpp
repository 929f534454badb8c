/*
 * Replays a parsed script against one host session, step by step in script order, and stops at the
 * first step that fails. Send, expect, wait-exit and sleep are stateless functions with one shared
 * signature, picked through a function pointer. The seek and expect-rh steps go through one
 * ArchiveSteps object, which carries the current archive and the Restore Head position from step
 * to step. A helper reports only its reason; the run loop puts the script line and verb in front
 * of it. The separate catalog check needs no session, so it can reject unknown paths before a run.
 */
#include "tools/fsr-peer/script_runner.h"

#include <algorithm>
#include <thread>

using std::chrono::milliseconds;

namespace {

// Truncates toward zero: 0.0015 s gives 1 ms, and anything below 0.001 s gives 0 ms.
milliseconds Millis(double seconds)
{
    return milliseconds(static_cast<int64_t>(seconds * 1000));
}

bool DoSend(PeerSession& session, const PeerStep& step, std::string* failure)
{
    return session.Send(step.layout, step.fields, failure);
}

// Fails in three distinct ways: Receive reports failure, a message with another code arrives, or a
// field differs. Each has its own text, so the script's reader can tell them apart.
bool DoExpect(PeerSession& session, const PeerStep& step, std::string* failure)
{
    double within = step.within.value_or(kPeerExpectSeconds);
    unsigned long code = 0;
    std::string why;
    std::vector<PeerField> got;
    if (!session.Receive(Millis(within), &code, &why, step.layout.code, &step.fields, &got)) {
        *failure = "expected " + step.name + " within " + PeerSecondsText(within) + " s: " + why;
        return false;
    }
    if (code != step.layout.code) {
        *failure = "expected " + step.name + ", received " + PeerMessageName(code);
        return false;
    }
    // Fields are paired by position, so `got` has to follow the order of step.fields. Absence is
    // tested first because an absent field must fail even when its number and text happen to equal
    // the wanted ones.
    for (size_t i = 0; i < step.fields.size() && i < got.size(); ++i) {
        const PeerField& want = step.fields[i];
        const PeerField& have = got[i];
        if (have.absent || have.number != want.number || have.text != want.text) {
            *failure = "expected " + step.name + " with " + PeerFieldText(want) + ", received " + PeerFieldText(have);
            return false;
        }
    }
    return true;
}

bool DoWaitExit(PeerSession& session, const PeerStep& step, std::string* failure)
{
    double within = step.within.value_or(kPeerWaitExitSeconds);
    if (!session.WaitHostExit(Millis(within))) {
        *failure = "expected the host to exit within " + PeerSecondsText(within) + " s; it is still running";
        return false;
    }
    ChildProcess& host = session.Host();
    // Without a status in the script, any end of the host passes, a signal included. With one, a
    // signalled host fails before ExitStatus() is looked at.
    if (step.status && (host.Signalled() || host.ExitStatus() != *step.status)) {
        *failure =
            "expected the host to exit with status " + std::to_string(*step.status) + "; it " + session.HostState();
        return false;
    }
    return true;
}

bool DoSleep(PeerSession& session, const PeerStep& step, std::string*)
{
    (void)session;
    std::this_thread::sleep_for(Millis(step.seconds));
    return true;
}

// The state the archive steps share over one run.
struct ArchiveSteps {
    // Held by reference, so the context must outlive this object.
    const PeerArchiveContext& context;
    uint64_t archiveId = 0;  // where seeks go
    size_t headCursor = 0;   // expect-rh: received messages already passed

    bool SendArray(PeerSession& session, const std::vector<FsrSeekEntry>& entries, std::string* failure)
    {
        FsrSeekArrayRecord record(entries);
        return session.SendRecord(FSR_MSG_SEEK_TO_OFFSET, &record.array, sizeof record.array, failure);
    }

    // Resolves every path before sending, so one unknown path means nothing is sent. The entries
    // keep the script's path order and go out in a single array. The catalog must not be null;
    // RunPeerScript checks that first.
    bool Seek(PeerSession& session, const PeerStep& step, std::string* failure)
    {
        std::vector<FsrSeekEntry> entries;
        for (const std::string& path : step.paths) {
            // Looks only in the current archive. A path that CheckPeerArchiveSteps accepted
            // because another archive has it still fails here.
            const FsrIndexEntry* item = context.catalog->Find(archiveId, path);
            if (!item) {
                *failure = "archive " + std::to_string(archiveId) + " has no item " + path;
                return false;
            }
            entries.push_back(FsrSeekEntryForItem(*item));
        }
        return SendArray(session, entries, failure);
    }

    // Sends the current archive's items in catalog order, `batch` to an array. With 5 items and a
    // batch of 2, `at` goes 0, 2, 4 and the arrays hold 2, 2 and 1 entries; a batch of 0 puts all
    // 5 in one. If a send fails, the earlier arrays have already gone out.
    bool SeekAll(PeerSession& session, const PeerStep& step, std::string* failure)
    {
        const std::vector<FsrIndexEntry>* items = context.catalog->Items(archiveId);
        if (!items) {
            *failure = "the archive directory has no archive " + std::to_string(archiveId);
            return false;
        }
        // An archive without items still gets its one (empty) array.
        size_t batch = step.batch ? step.batch : std::max<size_t>(items->size(), 1);
        size_t at = 0;
        // The test comes last so that the body runs once even with no items, which is what sends
        // the empty array.
        do {
            std::vector<FsrSeekEntry> entries;
            for (size_t i = at; i < std::min(items->size(), at + batch); ++i)
                entries.push_back(FsrSeekEntryForItem((*items)[i]));
            if (!SendArray(session, entries, failure))
                return false;
            at += batch;
        } while (at < items->size());
        return true;
    }

    // Waits on the mover's side, not on the host session, and matches by message code. The cursor
    // is passed by pointer and kept between steps, so a later expect-rh continues from where it
    // was left.
    bool ExpectRh(const PeerStep& step, std::string* failure)
    {
        double within = step.within.value_or(kPeerExpectSeconds);
        if (!context.mover->WaitForRestoreHead(step.layout.code, Millis(within), &headCursor)) {
            *failure = "the Restore Head did not receive " + step.name + " within " + PeerSecondsText(within) + " s";
            return false;
        }
        return true;
    }

    // An FSR_MSG_OPEN_ARCHIVE the script sends names the archive later seeks go to.
    void Sent(const PeerStep& step)
    {
        if (step.layout.code != FSR_MSG_OPEN_ARCHIVE)
            return;
        // If the step gives no such field, the previous archive stays current.
        for (const PeerField& field : step.fields)
            if (field.offset == 80 && field.kind == PeerFieldKind::U64)
                archiveId = field.number;
    }
};

const char* VerbName(PeerVerb verb)
{
    switch (verb) {
    case PeerVerb::Send:
        return "send";
    case PeerVerb::Expect:
        return "expect";
    case PeerVerb::WaitExit:
        return "wait-exit";
    case PeerVerb::Sleep:
        return "sleep";
    case PeerVerb::Seek:
        return "seek";
    case PeerVerb::SeekAll:
        return "seek-all";
    case PeerVerb::ExpectRh:
        return "expect-rh";
    }
    return "?";
}

}  // namespace

// Accepts a path that any archive has, since the current archive depends on the messages sent
// during the run. With no archives at all, the first path fails.
bool CheckPeerArchiveSteps(const PeerScript& script, const FsrArchiveCatalog& catalog, std::string* error)
{
    std::vector<uint64_t> ids = catalog.ArchiveIds();
    for (const PeerStep& step : script.steps) {
        for (const std::string& path : step.paths) {
            bool found = false;
            for (uint64_t id : ids)
                found = found || catalog.Find(id, path) != nullptr;
            if (!found) {
                *error = "line " + std::to_string(step.line) + ": no archive in " + script.archiveDir +
                         " has an item " + path;
                return false;
            }
        }
    }
    return true;
}

bool RunPeerScript(PeerSession& session, const PeerScript& script, std::string* failure,
                   const PeerArchiveContext& archive)
{
    using Verb = bool (*)(PeerSession&, const PeerStep&, std::string*);
    ArchiveSteps archiveSteps{archive};
    // Seeks before any open-archive message go to the first archive listed. The catalog may be
    // null for a script without archive steps, and front() needs a non-empty list.
    if (archive.catalog && !archive.catalog->ArchiveIds().empty())
        archiveSteps.archiveId = archive.catalog->ArchiveIds().front();
    for (const PeerStep& step : script.steps) {
        if (step.verb == PeerVerb::Seek || step.verb == PeerVerb::SeekAll || step.verb == PeerVerb::ExpectRh) {
            std::string why;
            bool held = false;
            // Both are required for all three verbs, though seeks use only the catalog and
            // expect-rh only the mover.
            if (!archive.mover || !archive.catalog) {
                why = "no archive is served";
            } else if (step.verb == PeerVerb::Seek) {
                held = archiveSteps.Seek(session, step, &why);
            } else if (step.verb == PeerVerb::SeekAll) {
                held = archiveSteps.SeekAll(session, step, &why);
            } else {
                held = archiveSteps.ExpectRh(step, &why);
            }
            if (!held) {
                *failure = "step at line " + std::to_string(step.line) + " (" + VerbName(step.verb) +
                           (step.verb == PeerVerb::ExpectRh ? " " + step.name : "") + ") failed: " + why;
                return false;
            }
            continue;
        }
        // Noted before the send itself; a failed send ends the run, so no later seek can use the
        // new id.
        if (step.verb == PeerVerb::Send)
            archiveSteps.Sent(step);
        // Stays null only for the archive verbs, which never get this far. A new verb needs a case
        // here or a branch above, or the call below goes through a null pointer.
        Verb run = nullptr;
        switch (step.verb) {
        case PeerVerb::Send:
            run = DoSend;
            break;
        case PeerVerb::Expect:
            run = DoExpect;
            break;
        case PeerVerb::WaitExit:
            run = DoWaitExit;
            break;
        case PeerVerb::Sleep:
            run = DoSleep;
            break;
        case PeerVerb::Seek:
        case PeerVerb::SeekAll:
        case PeerVerb::ExpectRh:
            break;  // run above
        }
        std::string why;
        if (!run(session, step, &why)) {
            std::string what = std::string(VerbName(step.verb)) + (step.name.empty() ? "" : " " + step.name);
            *failure = "step at line " + std::to_string(step.line) + " (" + what + ") failed: " + why;
            return false;
        }
    }
    return true;
}
