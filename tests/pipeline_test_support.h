// Test equipment for the archive reader and the pipeline thread: pipeline buffers for the test
// data mover's scripts, and a controller on a FIR link with a data mover of the test's own.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller_test_support.h"
#include "data_mover_test_support.h"
#include "platform/archive.h"
#include "platform/network.h"
#include "restore/codec/format.h"
#include "restore/objects/unix_object.h"
#include "wait_for.h"

namespace fsrtest {

// A buffer of `type` whose payload is `length` bytes of a pattern seeded by `seed`.
inline Buffer PatternBuffer(uint32_t type, size_t length, uint32_t seed)
{
    std::vector<unsigned char> payload(length);
    for (size_t i = 0; i < length; ++i)
        payload[i] = static_cast<unsigned char>((seed * 131 + i * 7) & 0xFF);
    return BuildPipelineBuffer(type, payload.data(), payload.size());
}

// An item header buffer for a regular file `name` of `size` bytes, from a `platform` client.
inline Buffer HeaderBuffer(const std::string& name, uint64_t size, uint32_t platform = RZ_PLATFORM_UNIX)
{
    RZFileHeader h;
    std::memset(static_cast<void*>(&h), 0, sizeof h);
    h.h_version = 2;
    h.h_mode = 0100644;
    h.h_size = size;
    h.h_nlink = 1;
    h.h_platform = platform;
    std::snprintf(h.h_filename, sizeof h.h_filename, "%s", name.c_str());
    h.h_namelen = static_cast<uint32_t>(name.size() + 1);
    std::vector<unsigned char> payload = EncodeFileHeaderPayload(h);
    return BuildPipelineBuffer(PL_FS_HDR, payload.data(), payload.size(), FSR_BUF_FLAG_ITEM_START);
}

// A controller on a FIR link, with a data mover of the test's own: the link is made before the
// test; after it the receive loop (when the test started one) is joined, then the controller and
// the data mover go.
class DataMoverJobTest : public ControllerTestBase {
protected:
    void SetUp() override
    {
        ControllerTestBase::SetUp();
        // The restore objects keep what a host process reads once (settings, the job's tables):
        // every job of the suite starts as the first of its process.
        FsRestoreUnixObject::ResetProcessStateForTests();
        link_ = MakeLink(dir_ + "/fir.sock");
        ASSERT_TRUE(link_.peer && link_.controller);
    }
    void TearDown() override
    {
        if (loop_.joinable())
            loop_.join();
        ctl_.reset();
        mover_.reset();
        ControllerTestBase::TearDown();
    }

    // The started job run to its end: the archive opened (FIR hears success), closed, the restore
    // ended and the controller finalised.
    void RunJobToItsEnd()
    {
        loop_ = std::thread([this] { ctl_->receiveRestoreMsgs(); });
        PeerOpenArchive(*link_.peer);
        ASSERT_TRUE(PeerReceivesCode(*link_.peer, FSR_MSG_SUCCESS, 20));
        PeerSend(*link_.peer, FSR_MSG_CLOSE_ARCHIVE);
        PeerSend(*link_.peer, FSR_MSG_RESTORE_END);
        ASSERT_TRUE(WaitFor([this] { return ctl_->terminateReceiveMsgs.load() != 0; }, 20000));
        loop_.join();
        ctl_->finalize();
    }

    Link link_;
    std::unique_ptr<TestDataMover> mover_;
    std::unique_ptr<FclRestore> ctl_;
    std::thread loop_;
};

}  // namespace fsrtest
