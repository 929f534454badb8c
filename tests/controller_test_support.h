// Test equipment for the controller tests: a temporary job folder with its own settings file, a
// log that the test reads, and a peer connected to the controller over a real Unix socket.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "platform/events.h"
#include "platform/log.h"
#include "platform/network.h"
#include "platform/settings.h"
#include "platform/taskoptions.h"
#include "restore/controller/archive_front.h"
#include "restore/controller/fclrestore.h"
#include "tests/temp_dir.h"
#include "tests/wait_for.h"

namespace fsrtest {

// Two connected ends: `peer` plays FIR or the Restore Head, `controller` goes to the controller.
struct Link {
    std::unique_ptr<CWqNetwork> peer;
    std::unique_ptr<CWqNetwork> controller;
};

inline Link MakeLink(const std::string& socketPath)
{
    Link link;
    CYvError err;
    auto listener = CWqListener::Listen("unix:" + socketPath, err);
    EXPECT_TRUE(listener) << err.AsString(2);
    if (!listener)
        return link;
    link.peer = CWqNetwork::Connect(listener->GetAddress(), err, 5);
    bool timedOut = false;
    link.controller = listener->Accept(5, err, timedOut);
    EXPECT_TRUE(link.peer && link.controller) << err.AsString(2);
    return link;
}

// Sends a message from the peer; `record` null = bodiless.
inline void PeerSend(CWqNetwork& peer, unsigned long code, void* record = nullptr, unsigned long length = 0)
{
    wqsDatabuf body(record, length);
    bool flag = false;
    CYvError err = peer.SendXDRMessage(code, record ? &body : nullptr, 0, -1, flag);
    ASSERT_FALSE(err.IsError()) << err.AsString(2);
}

// The code of the next message the peer receives, 0 when none comes within `seconds`.
inline unsigned long PeerReceive(CWqNetwork& peer, int seconds)
{
    std::vector<char> space(4096);
    wqsDatabuf_v2 buf;
    buf.setExternalBuffer(space.data(), static_cast<unsigned>(space.size()));
    unsigned long code = 0;
    bool timedOut = false;
    CYvError err = peer.ReceiveXDRMessage(code, &buf, nullptr, 0, seconds, timedOut);
    if (err.IsError())
        return 0;
    peer.FreeReceivedMessage(code, &buf);
    return code;
}

// Sends `init` from the peer and initialises a controller on `link`, which answers success.
inline void StartController(Link& link, std::unique_ptr<FclRestore>& ctl, FSRInitData& init)
{
    PeerSend(*link.peer, FSR_MSG_INIT_DATA, &init, sizeof init);
    ctl = std::make_unique<FclRestore>();
    char text[] = "test-job";
    ASSERT_EQ(ctl->initialize(link.controller.get(), text, nullptr), 1);
    ASSERT_EQ(PeerReceive(*link.peer, 5), FSR_MSG_SUCCESS);
}

// The same with the initial data of job 4711 (application type 29, source and destination
// "host-a").
inline void StartController(Link& link, std::unique_ptr<FclRestore>& ctl)
{
    FSRInitData init;
    init.appType = 29;
    init.jobId = 4711;
    init.srcMachineName = const_cast<char*>("host-a");
    init.destMachineName = const_cast<char*>("host-a");
    StartController(link, ctl, init);
}

// Asks the controller to open archive file 5 (group 1, copy 2).
inline void PeerOpenArchive(CWqNetwork& peer)
{
    FSROpenArchive open;
    open.archFileId = 5;
    open.archGroup = 1;
    open.archFileWord = 2;
    PeerSend(peer, FSR_MSG_OPEN_ARCHIVE, &open, sizeof open);
}

// Receives until `code` comes (true) or nothing more comes within `seconds`.
inline bool PeerReceivesCode(CWqNetwork& peer, unsigned long code, int seconds)
{
    for (;;) {
        const unsigned long got = PeerReceive(peer, seconds);
        if (got == 0)
            return false;
        if (got == code)
            return true;
    }
}

// A controller as start-up leaves it before the parameters of a file-system job arrive, talking
// to `fir`.
inline std::unique_ptr<FclRestore> NewParamsController(uint64_t domain, uint64_t jobId, CWqNetwork* fir)
{
    auto ctl = std::make_unique<FclRestore>();
    ctl->initData = new FSRInitData();
    ctl->initData->backupDomainNumber = domain;
    ctl->initData->appType = 29;
    ctl->initData->jobId = jobId;
    ctl->initData->destMachineName = strdup("dst-host");
    ctl->setParams = new FSRSetParams();
    ctl->event = new EvEvent(jobId);
    ctl->archive = new FsRestoreArchive(nullptr, nullptr, "");
    ctl->firConnection = fir;
    return ctl;
}

// A job folder of its own, a settings file pointing the job results there, and a captured log.
class ControllerTestBase : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fsrtest::MakeTempDir("fsr-ctl");
        ASSERT_FALSE(dir_.empty());
        log_ = std::make_shared<CapturingLog>();
        savedLog_ = g_ptrLogWriter;
        g_ptrLogWriter = log_;
        FclRestore::suddenExitFlag = false;
        FclRestore::AllowRestartHookFileForTests();
        WriteSettings("");
    }
    void TearDown() override
    {
        g_ptrLogWriter = savedLog_;
        unsetenv("FSR_SETTINGS");
        WQPlatformInfo::ReloadForTests();
        FsrTaskOptionsReloadForTests();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // The [Platform] section of every test, followed by `extra` (further sections).
    void WriteSettings(const std::string& extra, const std::string& platformExtra = "")
    {
        std::string path = dir_ + "/settings.ini";
        std::ofstream out(path);
        out << "[Platform]\nClientName=testclient\nJobResultsDir=" << dir_ << "\n"
            << platformExtra << "\n"
            << extra << "\n";
        out.close();
        setenv("FSR_SETTINGS", path.c_str(), 1);
        WQPlatformInfo::ReloadForTests();
        FsrTaskOptionsReloadForTests();
    }
    // Whether a line of the job journal carries `code`.
    bool JournalHasCode(uint32_t code)
    {
        std::ifstream in(dir_ + "/job-events.jsonl");
        std::string line;
        while (std::getline(in, line)) {
            nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
            if (!entry.is_object() || !entry.contains("code"))
                continue;
            const nlohmann::json& value = entry["code"];
            if (value.is_number_unsigned() && value.get<uint64_t>() == code)
                return true;
            if (value.is_string() && strtoul(value.get<std::string>().c_str(), nullptr, 0) == code)
                return true;
        }
        return false;
    }

    std::string dir_;
    std::shared_ptr<CapturingLog> log_;
    std::shared_ptr<CLogWriterInterface> savedLog_;
};

}  // namespace fsrtest
