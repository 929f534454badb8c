// Test equipment for seek forwarding: a stand-in Restore Head on a real socket that records every
// message the controller sends it (seek arrays with their entries, seek markers) and can echo each
// marker back as the data stream would, and a controller whose item results are recorded.
#pragma once

#include <gtest/gtest.h>

#include <endian.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controller_test_support.h"
#include "platform/network.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/codec/format.h"

namespace fsrtest {

// One entry of a forwarded seek array as the Restore Head decoded it.
struct SeenSeek {
    uint64_t offset = 0;
    uint64_t word1 = 0;
    uint64_t version = 0;
    std::optional<std::string> path;  // nullopt: the entry carried no text
    uint64_t flags = 0;
};

// One message the Restore Head received.
struct SeenMessage {
    unsigned long code = 0;
    std::vector<SeenSeek> seeks;  // FSR_MSG_SEEK_TO_OFFSET
    uint64_t token = 0;           // FSR_MSG_PROBE_RST_HEAD
    uint64_t markerFlags = 0;
};

// The Restore Head side of a connection: a thread receives and records until destroyed. With an
// echo set, every seek marker is answered through `echo` (called on the recorder's thread, as the
// pipeline thread would deliver the reply).
class RestoreHeadRecorder {
public:
    using Echo = std::function<void(uint64_t token, uint64_t flags)>;

    explicit RestoreHeadRecorder(const std::string& socketPath)
    {
        link_ = MakeLink(socketPath);
    }
    ~RestoreHeadRecorder() { Stop(); }

    CWqNetwork* controllerEnd() const { return link_.controller.get(); }
    void SetEcho(Echo echo)
    {
        std::lock_guard<std::mutex> hold(lock_);
        echo_ = std::move(echo);
    }
    void Start()
    {
        thread_ = std::thread([this] { run(); });
    }
    void Stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

    std::vector<SeenMessage> messages()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return messages_;
    }
    // Messages of `code` so far.
    std::vector<SeenMessage> messages(unsigned long code)
    {
        std::vector<SeenMessage> out;
        for (auto& m : messages())
            if (m.code == code)
                out.push_back(m);
        return out;
    }
    size_t count(unsigned long code) { return messages(code).size(); }

private:
    void run()
    {
        std::vector<char> space(4096);
        while (!stop_) {
            wqsDatabuf_v2 buf;
            buf.setExternalBuffer(space.data(), static_cast<unsigned>(space.size()));
            unsigned long code = 0;
            bool timedOut = false;
            CYvError err = link_.peer->ReceiveXDRMessage(code, &buf, nullptr, 0, 1, timedOut);
            if (timedOut)
                continue;
            if (err.IsError())
                return;
            SeenMessage seen;
            seen.code = code;
            if (code == FSR_MSG_SEEK_TO_OFFSET) {
                auto* array = static_cast<FSRSeekArchiveArray*>(buf.getDataBuffer());
                for (uint32_t i = 0; array && i < array->count; ++i) {
                    const FSRSeekArchive& e = array->entries[i];
                    SeenSeek s;
                    s.offset = e.offset;
                    s.word1 = e.word1;
                    s.version = e.version;
                    if (e.path)
                        s.path = e.path;
                    s.flags = e.flags;
                    seen.seeks.push_back(s);
                }
            } else if (code == FSR_MSG_PROBE_RST_HEAD) {
                auto* marker = static_cast<FSRProbeRstHead*>(buf.getDataBuffer());
                seen.token = marker->token;
                seen.markerFlags = marker->flags;
            }
            link_.peer->FreeReceivedMessage(code, &buf);
            Echo echo;
            {
                std::lock_guard<std::mutex> hold(lock_);
                messages_.push_back(seen);
                echo = echo_;
            }
            if (echo && code == FSR_MSG_PROBE_RST_HEAD)
                echo(seen.token, seen.markerFlags);
        }
    }

    Link link_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<SeenMessage> messages_;
    Echo echo_;
};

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
