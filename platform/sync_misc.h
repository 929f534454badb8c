// Services of the client's sync agent that a synchronising restore consults: the name of the
// sync subclient's scan mutex and the well-known folder service that resolves user monikers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class SXSyncMisc {
public:
    // The cross-process mutex that the sync scan of this client holds while it runs; one name per
    // client ("fsr-sync-subclient-" + the focus client name). The argument is not used.
    static std::string syncSubClientMutexName(int reserved);
};

// The well-known folder service (user folders such as a user's Desktop, named by moniker). The sync
// agent that provides it is not installed with this library: Create() answers null (logged once)
// unless a test handed in its own service.
class WellKnownFolderImpl {
public:
    virtual ~WellKnownFolderImpl() = default;
    // Whether `moniker` names a folder the service knows.
    virtual bool IsKnownMoniker(const std::string& moniker) = 0;
    // Lists the user folders of this client; must succeed before the mapping is generated.
    virtual bool ListUserFolders() = 0;
    // One entry per user folder: a leading character, user "/" moniker "|" absolute path, and two
    // trailing characters.
    virtual bool GenerateUserMonikerToActualMapping(std::vector<std::string>& out) = 0;

    // A new service, null when it cannot be made.
    static std::unique_ptr<WellKnownFolderImpl> Create();
    // Tests: `maker` makes the services that Create() hands out (empty: the default again).
    static void SetMakerForTests(std::function<std::unique_ptr<WellKnownFolderImpl>()> maker);
};
