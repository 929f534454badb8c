#include "tools/fsr-peer/script_runner.h"

#include <thread>

using std::chrono::milliseconds;

namespace {

milliseconds Millis(double seconds) { return milliseconds(static_cast<int64_t>(seconds * 1000)); }

bool DoSend(PeerSession& session, const PeerStep& step, std::string* failure) {
    return session.Send(step.layout, step.fields, failure);
}

bool DoExpect(PeerSession& session, const PeerStep& step, std::string* failure) {
    double within = step.within.value_or(kPeerExpectSeconds);
    unsigned long code = 0;
    std::string why;
    if (!session.Receive(Millis(within), &code, &why)) {
        *failure = "expected " + step.name + " within " + PeerSecondsText(within) + " s: " + why;
        return false;
    }
    if (code != step.layout.code) {
        *failure = "expected " + step.name + ", received " + PeerMessageName(code);
        return false;
    }
    return true;
}

bool DoWaitExit(PeerSession& session, const PeerStep& step, std::string* failure) {
    double within = step.within.value_or(kPeerWaitExitSeconds);
    if (!session.WaitHostExit(Millis(within))) {
        *failure = "expected the host to exit within " + PeerSecondsText(within) + " s; it is still running";
        return false;
    }
    ChildProcess& host = session.Host();
    if (step.status && (host.Signalled() || host.ExitStatus() != *step.status)) {
        *failure = "expected the host to exit with status " + std::to_string(*step.status) +
                   "; it " + session.HostState();
        return false;
    }
    return true;
}

bool DoSleep(PeerSession& session, const PeerStep& step, std::string*) {
    (void)session;
    std::this_thread::sleep_for(Millis(step.seconds));
    return true;
}

const char* VerbName(PeerVerb verb) {
    switch (verb) {
    case PeerVerb::Send:
        return "send";
    case PeerVerb::Expect:
        return "expect";
    case PeerVerb::WaitExit:
        return "wait-exit";
    case PeerVerb::Sleep:
        return "sleep";
    }
    return "?";
}

}  // namespace

bool RunPeerScript(PeerSession& session, const PeerScript& script, std::string* failure) {
    using Verb = bool (*)(PeerSession&, const PeerStep&, std::string*);
    for (const PeerStep& step : script.steps) {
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
        }
        std::string why;
        if (!run(session, step, &why)) {
            std::string what = std::string(VerbName(step.verb)) +
                               (step.name.empty() ? "" : " " + step.name);
            *failure = "step at line " + std::to_string(step.line) + " (" + what + ") failed: " + why;
            return false;
        }
    }
    return true;
}
