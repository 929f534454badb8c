/*
 * Builds a mutex name from the focus client name, and hands out folder services from the maker
 * last stored, or null when that maker is empty.
 */
#include "platform/sync_misc.h"

#include <atomic>
#include <mutex>

#include "platform/log.h"
#include "platform/settings.h"

namespace {

std::mutex g_makerLock;
std::function<std::unique_ptr<WellKnownFolderImpl>()> g_maker;  // guarded by g_makerLock
std::atomic<bool> g_reported{false};

}  // namespace

std::string SXSyncMisc::syncSubClientMutexName(int)
{
    const char* client = WQPI_Focus::getFocusClientName(true);
    return std::string("fsr-sync-subclient-") + (client ? client : "");
}

std::unique_ptr<WellKnownFolderImpl> WellKnownFolderImpl::Create()
{
    {
        // The maker runs with this lock held and std::mutex is not recursive, so a maker must not
        // call Create() or SetMakerForTests().
        std::lock_guard<std::mutex> hold(g_makerLock);
        if (g_maker)
            return g_maker();
    }
    if (!g_reported.exchange(true))
        FSR_LOG(0, "The well-known folder service is not available on this host");
    return nullptr;
}

void WellKnownFolderImpl::SetMakerForTests(std::function<std::unique_ptr<WellKnownFolderImpl>()> maker)
{
    std::lock_guard<std::mutex> hold(g_makerLock);
    g_maker = std::move(maker);
}
