// Test equipment of the result, progress and job-end tests: a receive that keeps the body, and a
// controller wired to FIR and the Restore Head with statistics, a factory and a results store, as
// the job has them once its source paths came.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "controller_test_support.h"
#include "platform/results.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/controller/statistics.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"

namespace jobendtest {

// One message received by a peer, its body copied out of the receive buffer (texts not kept).
struct Received {
    unsigned long code = 0;
    std::vector<char> body;
    std::string text;  // the first text field, when the caller names its offset
    template <class T>
    T as() const
    {
        T record;
        std::memcpy(static_cast<void*>(&record), body.data(), std::min(sizeof(T), body.size()));
        return record;
    }
};

// The next message within `seconds`; code 0 when none. `textOffset` >= 0 copies the text whose
// pointer sits at that offset of the record.
inline Received ReceiveWithBody(CWqNetwork& peer, int seconds, int textOffset = -1)
{
    Received out;
    std::vector<char> space(8192);
    wqsDatabuf_v2 buf;
    buf.setExternalBuffer(space.data(), static_cast<unsigned>(space.size()));
    bool timedOut = false;
    CYvError err = peer.ReceiveXDRMessage(out.code, &buf, nullptr, 0, seconds, timedOut);
    if (err.IsError()) {
        out.code = 0;
        return out;
    }
    out.body.assign(space.data(), space.data() + buf.getValidLen());
    if (textOffset >= 0 && static_cast<size_t>(textOffset) + sizeof(char*) <= out.body.size()) {
        char* text = nullptr;
        std::memcpy(&text, out.body.data() + textOffset, sizeof text);
        if (text)
            out.text = text;
    }
    peer.FreeReceivedMessage(out.code, &buf);
    return out;
}

// A controller as the job has it after its parameters and source paths: FIR and the Restore Head
// on real sockets, statistics, a factory with `options`, a results store in the job's folder.
class JobFixture : public fsrtest::ControllerTestBase {
protected:
    void SetUp() override
    {
        ControllerTestBase::SetUp();
        fir_ = fsrtest::MakeLink(dir_ + "/fir.sock");
        head_ = fsrtest::MakeLink(dir_ + "/head.sock");
        ASSERT_TRUE(fir_.peer && head_.peer);
        ctl_ = std::make_unique<FclRestore>();
        ctl_->firConnection = fir_.controller.get();
        ctl_->restoreHeadConnection = head_.controller.get();
        ctl_->statistics = new FsRestoreStatistics(10);
        ctl_->initData = new FSRInitData();
        ctl_->initData->backupDomainNumber = 2;
        ctl_->initData->jobId = 77;
        ctl_->initData->sequenceNumber = 5;
        ctl_->initData->numItemsToRestore = 10;
        ctl_->initData->subclientName = strdup("subA");
    }
    void TearDown() override
    {
        ctl_.reset();
        ControllerTestBase::TearDown();
    }
    void MakeFactory(uint64_t options)
    {
        delete ctl_->factory;
        ctl_->factory = new FsRestoreUnixObjectsFactory(nullptr, nullptr, 0, dir_.data(), options, ctl_.get());
    }
    // The indexed results file of the job (RestoreResults.txt), opened as the parameters open it.
    void OpenIndexedResults()
    {
        ctl_->resultsStore = new StoreResults(2, 77, true, nullptr);
        ASSERT_FALSE(ctl_->resultsStore->openFile(StoreResults::kRestoreResults, true, false));
    }
    std::string IndexedResultsPath()
    {
        return StoreResults::JobFolder(dir_, 2, 77) + "/" + StoreResults::FileName(StoreResults::kRestoreResults);
    }
    // Raw results, as database restores have them.
    void OpenRawResults()
    {
        ctl_->resultsStore = new StoreResults(2, 77, true, nullptr);
        rawPath_ = dir_ + "/raw-results.txt";
        ctl_->rawResultsFile = std::fopen(rawPath_.c_str(), "w+");
        ASSERT_NE(ctl_->rawResultsFile, nullptr);
        ctl_->rawResultsMode = 1;
    }
    static std::string ReadFile(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string RawResults()
    {
        if (ctl_->rawResultsFile)
            std::fflush(ctl_->rawResultsFile);
        return ReadFile(rawPath_);
    }

    fsrtest::Link fir_;
    fsrtest::Link head_;
    std::unique_ptr<FclRestore> ctl_;
    std::string rawPath_;
};

}  // namespace jobendtest
