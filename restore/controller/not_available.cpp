/*
 * Remembers the reported names in one process-wide set behind a mutex, so a repeated name stays
 * out of the log until the test reset empties the set.
 */
#include "restore/controller/not_available.h"

#include <mutex>
#include <set>
#include <string>

#include "platform/log.h"

namespace {

struct Reported {
    std::mutex lock;
    std::set<std::string> services;
};

Reported& reported()
{
    static Reported instance;
    return instance;
}

}  // namespace

void FsrLogNotAvailable(const char* service)
{
    const std::string name = service ? service : "A service";
    Reported& r = reported();
    {
        std::lock_guard<std::mutex> hold(r.lock);
        // A repeated name leaves here; a new one is logged after the block has released the lock.
        if (!r.services.insert(name).second)
            return;
    }
    FSR_LOG(0, "%s is not available on this host", name.c_str());
}

void FsrNotAvailableResetForTests()
{
    Reported& r = reported();
    std::lock_guard<std::mutex> hold(r.lock);
    r.services.clear();
}
