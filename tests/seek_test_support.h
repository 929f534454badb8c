// Test equipment for seek forwarding: the Restore Head's echo of a marker as the data stream
// delivers it, and a controller whose item results are recorded. The test data mover's Restore
// Head records what the controller sends (seek arrays with their entries, seek markers).
#pragma once

#include <gtest/gtest.h>

#include <endian.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "controller_test_support.h"
#include "data_mover_test_support.h"
#include "platform/network.h"
#include "restore/codec/format.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"

namespace fsrtest {

// The Restore Head's echo of a marker as the pipeline delivers it: a pipeline header followed by
// token and flags, both big-endian.
inline void DeliverProbeReply(FclRestore& controller, uint64_t token, uint64_t flags)
{
    std::vector<unsigned char> buffer(FSR_PIPELINE_HEADER_SIZE + 16, 0);
    const uint64_t t = htobe64(token);
    const uint64_t f = htobe64(flags);
    std::memcpy(buffer.data() + FSR_PIPELINE_HEADER_SIZE, &t, 8);
    std::memcpy(buffer.data() + FSR_PIPELINE_HEADER_SIZE + 8, &f, 8);
    controller.OnBufferPlFSProbeReply(buffer.data(), 16);
}

// One item result recorded by the controller.
struct RecordedResult {
    std::string name;
    int code = 0;
    std::string itemType;
};

// A controller whose item results are kept for the test instead of going to the results code.
class RecordingRestore : public FclRestore {
public:
    int HandleRestoreFileUpdate(const char* name, int code, FsRestoreObject* object, const std::string& text) override
    {
        return HandleRestoreFileUpdate(name, code, std::string(), object, text);
    }
    int HandleRestoreFileUpdate(const char* name, int code, const std::string&, FsRestoreObject*,
                                const std::string& itemType) override
    {
        std::lock_guard<std::mutex> hold(resultsLock_);
        results_.push_back({name ? name : "", code, itemType});
        return 1;
    }
    std::vector<RecordedResult> results()
    {
        std::lock_guard<std::mutex> hold(resultsLock_);
        return results_;
    }

private:
    std::mutex resultsLock_;
    std::vector<RecordedResult> results_;
};

}  // namespace fsrtest
