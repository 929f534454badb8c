// Runs a parsed script against a peer session: one function per verb.
#pragma once

#include <string>

#include "tools/common/data_mover.h"
#include "tools/common/peer_script.h"
#include "tools/fsr-peer/peer_session.h"

// What the archive steps (seek, seek-all, expect-rh) use; both null when the script has no archive.
struct PeerArchiveContext {
    FsrDataMover* mover = nullptr;
    const FsrArchiveCatalog* catalog = nullptr;
};

// Checks, before the host starts, that every path of the seek steps is an item of the archive.
bool CheckPeerArchiveSteps(const PeerScript& script, const FsrArchiveCatalog& catalog, std::string* error);

// Runs the steps of `script` in order. False at the first step that does not hold, with `failure`
// naming its line and what was expected and seen. Seeks go to the archive of the last
// FSR_MSG_OPEN_ARCHIVE the script sent (its archive file id at 80), else the smallest archive id.
bool RunPeerScript(PeerSession& session, const PeerScript& script, std::string* failure,
                   const PeerArchiveContext& archive = {});
