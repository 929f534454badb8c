// Settings and switches of the restore objects that are decided once per process, on first use,
// and kept for the life of the process. Gathered here so that tests can start from a clean process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct FsObjectProcessState {
    // Owner and mode (read on the first owner change of the process).
    bool checkRegistry = true;
    bool ignoreEINVAL = false;
    bool ignoreAnyChownErrors = false;
    bool bUseSyncItemUserGroup = true;
    bool restoreOnlyUserData = false;
    bool ibrixEnabled = false;
    bool groupListAllocated = false;
    std::vector<gid_t> gid_list;
    int nochown = 0;
    // Overwrite rules.
    bool bChecked = false;
    bool bGetSrcMachineName = false;
    std::string sSrcMachineName;
    // Regular files.
    bool notResettingLogged = false;
    // Special files: the socket policy (-1 not read yet, 0 sockets skipped).
    long restoreSockets = -1;
    // ACLs and attributes (pipeline thread only: an option header brings its item back there).
    bool aclDisabledLogged = false;
    bool aclLabelOptionSet = false;
    bool aclIncompatibleHeaderRaised = false;
    bool aclSetFailureRaised = false;
    bool aclUnsupportedRaised = false;
};

FsObjectProcessState& fsObjectProcessState();
