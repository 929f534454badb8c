// Shared equipment of the restore-object tests: a temporary destination tree, a factory whose
// current item path a test sets, item headers and a capturing log.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "platform/error_codes.h"
#include "platform/item_header.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "restore/factory/factory.h"
#include "restore/objects/file_object.h"
#include "restore/objects/inode_table.h"
#include "restore/objects/restore_job.h"
#include "temp_dir.h"

namespace fsr_objects_test {

// A job with plain answers (a file-system job of id 7 without companion or storage layer); tests
// override what they vary.
class PlainJob : public FsRestoreJob {
public:
    int64_t getJobID() const override { return 7; }
    uint64_t getAppType() override { return 29; }
    bool GetSiloJobFlag() override { return false; }
    bool isRunningOnPersonalWorstationClient() const override { return false; }
    const char* sourceMachineName() const override { return nullptr; }
    std::string getDestPath() override { return ""; }
    FclRestoreUNIX* companion() const override { return nullptr; }
    bool IsLustreCopyToolEnabled() override { return false; }
    bool usesStorageContext() const override { return false; }
    RZHSMLowLevelCtx* storageContext() const override { return nullptr; }
    RZHSMLowLevel* storageFile() const override { return nullptr; }
    bool isStubRestoreSupported(const std::string&) override { return false; }
    void PickUIDGIDFromDestDir(const std::string&, uint64_t&, uint64_t&) override {}
    void reportPartialSuccess() override {}
};

// The job's factory with the item destination set by the test instead of the path translation.
class TestFactory : public FsRestoreUnixObjectsFactory {
public:
    TestFactory(const std::string& destDir, uint64_t options, FclRestore* owner = nullptr)
        : FsRestoreUnixObjectsFactory(nullptr, nullptr, 0,
                                      destDir.empty() ? nullptr : const_cast<char*>(destDir.c_str()), options, owner)
    {
    }
    void setItem(const std::string& path)
    {
        destPath_ = path;
        physPath_ = path;
        setErrCode(0);
    }
    void setOwnerPlaces(std::vector<std::string> topLevel, bool mapped)
    {
        topLevelDestinations_ = std::move(topLevel);
        currentItemMapped_ = mapped ? 1 : 0;
    }
    void setJobOptions(bool stubsOnly, bool onlyIfExists, bool doNotOverwrite)
    {
        overwriteStubsOnly_ = stubsOnly;
        restoreOnlyIfExists_ = onlyIfExists;
        doNotOverwrite_ = doNotOverwrite;
    }
};

inline RZFileHeader makeHeader(uint64_t mode, uint64_t mtime = 1000, uint64_t ctime = 1000, uint64_t size = 0,
                               uint32_t nlink = 1, uint64_t inode = 0, uint32_t dev = 0)
{
    RZFileHeader h;
    h.h_mode = mode;
    h.h_uid = getuid();
    h.h_gid = getgid();
    h.h_mtime = mtime;
    h.h_ctime = ctime;
    h.h_atime = static_cast<uint32_t>(mtime);
    h.h_size = size;
    h.h_nlink = nlink;
    h.h_dev = dev;
    h.setInode(inode);
    return h;
}

struct ItemResult {
    int open = -1;
    int write = -1;
    int close = -1;
    unsigned long code = 0;
};

class ObjectsFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/fsr-objects-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        savedLog_ = g_ptrLogWriter;
        g_ptrLogWriter = log_;
        unsetenv("FSR_SETTINGS");
        WQPlatformInfo::ReloadForTests();
        FsRestoreUnixObject::ResetProcessStateForTests();
    }
    void TearDown() override
    {
        FsOps::SetForTests(nullptr);
        g_ptrLogWriter = savedLog_;
        unsetenv("FSR_SETTINGS");
        WQPlatformInfo::ReloadForTests();
        FsRestoreUnixObject::ResetProcessStateForTests();
        fsrtest::RemoveTree(root_);
    }

    void writeSettings(const std::string& text)
    {
        const std::string path = root_ + "/settings.ini";
        std::ofstream(path) << text;
        setenv("FSR_SETTINGS", path.c_str(), 1);
        WQPlatformInfo::ReloadForTests();
    }

    static void writeFile(const std::string& path, const std::string& data)
    {
        std::ofstream(path, std::ios::binary) << data;
    }
    static std::string readFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static bool exists(const std::string& path)
    {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0;
    }
    static void setMtime(const std::string& path, time_t mtime)
    {
        struct utimbuf t {
            mtime, mtime
        };
        utime(path.c_str(), &t);
    }

    // One regular-file item through open, data and close, as the stream handlers drive it.
    ItemResult restoreFile(TestFactory& factory, RZFileHeader hdr, const std::string& path, const std::string& data)
    {
        factory.setItem(path);
        FsRestoreFile object(&hdr, &factory);
        ItemResult r;
        r.open = object.openObject();
        if (r.open) {
            r.write = object.writeData(const_cast<char*>(data.data()), static_cast<int>(data.size()));
            if (r.write)
                r.close = object.closeObject();
        }
        r.code = static_cast<unsigned long>(factory.getErrCode());
        return r;
    }

    std::string root_;
    std::shared_ptr<fsrtest::CapturingLog> log_ = std::make_shared<fsrtest::CapturingLog>();
    std::shared_ptr<CLogWriterInterface> savedLog_;
};

// A destination below the scratch directory, and a directory outside it that no item may reach.
class DestinationFixture : public ObjectsFixture {
protected:
    void SetUp() override
    {
        ObjectsFixture::SetUp();
        dest_ = root_ + "/dest";
        outside_ = root_ + "/outside";
        ASSERT_EQ(mkdir(dest_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(outside_.c_str(), 0755), 0);
    }
    std::string dest_, outside_;
};

// Objects whose system calls go through a test's own operations `Ops`, with no byte range.
template <class Ops>
class OpsFixture : public ObjectsFixture {
protected:
    void SetUp() override
    {
        ObjectsFixture::SetUp();
        FsOps::SetForTests(&ops_);
        fileRange = fileRange_t();
    }
    void TearDown() override
    {
        fileRange = fileRange_t();
        ObjectsFixture::TearDown();  // the real operations again
    }
    Ops ops_;
};

// Fails every owner change with EPERM, so that a test can run the failure paths as any user.
class ChownFails : public FsOps {
public:
    int fchown(int, uid_t, gid_t) override
    {
        errno = EPERM;
        return -1;
    }
    int lchownAt(int, const char*, uid_t, gid_t) override
    {
        errno = EPERM;
        return -1;
    }
};

// A file object of kind `File` whose file is opened without truncation, as an extent of a
// container is.
template <class File>
class KeepingOpen : public File {
public:
    using File::File;
    bool OpenRestoreFile(const std::string& path, int& descriptor) override
    {
        descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
        return descriptor >= 0;
    }
};
using KeepingFile = KeepingOpen<FsRestoreFile>;

}  // namespace fsr_objects_test
