// Runs a parsed script against a peer session: one function per verb.
#pragma once

#include <string>

#include "tools/common/peer_script.h"
#include "tools/fsr-peer/peer_session.h"

// Runs the steps of `script` in order. False at the first step that does not hold, with `failure`
// naming its line and what was expected and seen.
bool RunPeerScript(PeerSession& session, const PeerScript& script, std::string* failure);
