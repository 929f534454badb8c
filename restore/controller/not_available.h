// Parts of the restore that are not built yet are stood in for by ordinary definitions that
// answer the way the missing service's own "not installed" path does. Each of them says so in
// the log through this helper, so that a job that needed the service shows why it went as it did.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

// Logs "<service> is not available on this host" at level 0, once per process and service
// (`service` names it: "Restoring as another user"). Any thread.
void FsrLogNotAvailable(const char* service);

// Tests: forget which services were reported, so that the next call logs again.
void FsrNotAvailableResetForTests();

// Where the job gets one service of a product that is absent here: from the maker a test put in
// place, else from `fallback` (the stand-in). Any thread.
template <class Service, class... Args>
class FsrServiceSlot {
public:
    using Maker = std::function<std::unique_ptr<Service>(Args...)>;

    void set(Maker maker)
    {
        std::lock_guard<std::mutex> hold(lock_);
        maker_ = std::move(maker);
    }
    template <class Fallback>
    std::unique_ptr<Service> make(Fallback fallback, Args... args)
    {
        Maker maker;
        {
            std::lock_guard<std::mutex> hold(lock_);
            maker = maker_;
        }
        return maker ? maker(args...) : fallback(args...);
    }

private:
    std::mutex lock_;
    Maker maker_;
};
