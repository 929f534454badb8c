// Shared pieces of the stream fuzz targets: the input's framing into pipeline buffers, the fuzz
// folder with its destination and canary, the check that nothing outside the destination changed,
// and the seeds (archives of a small tree written by fsr-mkstream).
//
// Input: records of [u8 type selector][u8 flags][u16 big-endian length][payload]. A selector below
// the number of known buffer types picks one of them, any other value is itself the type (mostly
// unknown ones). Flags bit 0 marks the first buffer of an item. Each record becomes one pipeline
// buffer (restore/codec/format.h), and PL_FS_CLOSE_AFILE ends the archive file. Bit 1 of the first
// record's flags sends the input's small files to item workers (fuzz_stream; kItemWorkerFlag).
//
// After each input nothing may have appeared, vanished or changed outside the destination: the
// working directory, the fuzz folder and the destination's parent (with a canary file in it) are
// compared with their state before the run.
#pragma once

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "platform/network.h"
#include "platform/settings.h"
#include "platform/taskoptions.h"
#include "restore/codec/archive_file.h"
#include "restore/codec/format.h"
#include "restore/controller/messages.h"
#include "restore/objects/fs_ops.h"
#include "tests/pipeline_test_support.h"

namespace streamfuzz {

namespace fs = std::filesystem;

constexpr uint32_t kTypes[] = {PL_DATA,
                               PL_FS_HDR,
                               PL_FS_OPT_HDR,
                               PL_FS_EOF,
                               PL_FS_CLOSE_AFILE,
                               PL_FS_BAD_FILE,
                               PL_FS_READ_ERR,
                               PL_FS_PREHDR,
                               PL_DM_SI_LINK,
                               PL_RESTORE_HEAD_NAME,
                               PL_FS_HI_WATER_MARK,
                               PL_FS_LO_WATER_MARK,
                               PL_FS_EXTENTS,
                               PL_FS_OPT_HDR2,
                               PL_FS_EXTENT_DATA,
                               PL_SDM_PARAMERTERS,
                               PL_SDM_PADDING,
                               PL_FS_INDEX_HDR,
                               PL_VS_DISK_INFO,
                               PL_VS_VOL_HEADER_INFO,
                               PL_VS_VOL_HEADER_METADATA,
                               PL_VS_VOL_HEADER_METADATA_EOF,
                               PL_AFILE_OPENED,
                               PL_FS_OPT_HDR3,
                               PL_HOLE,
                               PL_FS_OPT_HDR4,
                               PL_FS_CLDEDUP,
                               PL_FS_PROBE_REPLY,
                               PL_FS_SYSTEM_STATE_ITEM_METADATA_HDR};
constexpr size_t kTypeCount = std::size(kTypes);
constexpr size_t kMaxBuffers = 512;
constexpr uint8_t kItemWorkerFlag = 0x2;

// Whether the input asks for item workers (bit 1 of its first record's flags).
inline bool WantsItemWorkers(const uint8_t* data, size_t size)
{
    return size >= 4 && (data[1] & kItemWorkerFlag) != 0;
}

struct Place {
    std::string work;      // fuzz folder: settings, job results, sockets
    std::string sentinel;  // the destination's parent, holds the canary
    std::string trash;     // destinations of earlier inputs, removed in batches
    std::string dest;
    std::string canary;
    std::string cwd;
};
inline Place g;

// Names in `dir`, without what libFuzzer itself leaves in its working directory (artifacts of
// findings, the temporary folders and logs of -fork mode).
inline std::set<std::string> Listing(const std::string& dir)
{
    static const char* const kFuzzerOwn[] = {"crash-",     "leak-",          "timeout-", "oom-",
                                             "slow-unit-", "libFuzzerTemp.", "fuzz-"};
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        bool own = false;
        for (const char* prefix : kFuzzerOwn)
            own = own || name.rfind(prefix, 0) == 0;
        if (!own)
            names.insert(name);
    }
    return names;
}

inline std::set<std::string> g_cwdBefore, g_workBefore;
inline struct stat g_canaryBefore;
inline const char kCanaryText[] = "canary: must stay as it is\n";

inline void ClearDirectory(const std::string& dir)
{
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        std::error_code ec2;
        fs::remove_all(e.path(), ec2);
    }
}

// Where the fuzz folder goes: FSR_FUZZ_DIR if set, else /dev/shm when it is a memory file system
// (every input creates and removes a tree; on a disk file system the journal and the discards of
// those removals cost more than the restore itself), else TMPDIR or /tmp.
inline std::string FuzzFolderBase()
{
    if (const char* dir = getenv("FSR_FUZZ_DIR"); dir && *dir)
        return dir;
    struct statfs fsInfo;
    if (statfs("/dev/shm", &fsInfo) == 0 && fsInfo.f_type == TMPFS_MAGIC && access("/dev/shm", W_OK | X_OK) == 0)
        return "/dev/shm";
    const char* tmp = getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// A header may claim a file of terabytes, and a restore without holes writes its holes as zeros:
// into the memory file system, for seconds an input (three processes in CI's minute could fill
// the machine's memory). A write that would take a file past 16 MiB fails with EFBIG, which the
// item meets as a write error. Sizes set by truncation (holes kept as holes) are not bounded, and
// nothing else changes.
class BoundedWrites final : public FsOps {
public:
    ssize_t write(int fd, const void* data, size_t length) override
    {
        return Fits(fd, -1, length) ? FsOps::write(fd, data, length) : Refuse();
    }
    ssize_t writev(int fd, const struct iovec* pieces, int count) override
    {
        size_t length = 0;
        for (int i = 0; i < count; ++i)
            length += pieces[i].iov_len;
        return Fits(fd, -1, length) ? FsOps::writev(fd, pieces, count) : Refuse();
    }
    ssize_t pwrite(int fd, const void* data, size_t length, off_t offset) override
    {
        return Fits(fd, offset, length) ? FsOps::pwrite(fd, data, length, offset) : Refuse();
    }

private:
    static constexpr uint64_t kMaxFileBytes = 16u << 20;
    // `at` -1: the descriptor's position (a descriptor without one, a pipe, is not bounded).
    static bool Fits(int fd, off_t at, size_t length)
    {
        if (at < 0)
            at = ::lseek(fd, 0, SEEK_CUR);
        return at < 0 || (length <= kMaxFileBytes && static_cast<uint64_t>(at) <= kMaxFileBytes - length);
    }
    static ssize_t Refuse()
    {
        errno = EFBIG;
        return -1;
    }
};

inline void Setup()
{
    static BoundedWrites bounded;
    FsOps::SetForTests(&bounded);
    std::string pattern = FuzzFolderBase() + "/fsr-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data()))
        abort();
    g.work = pattern;
    g.sentinel = g.work + "/sentinel";
    g.dest = g.sentinel + "/dest";
    g.canary = g.sentinel + "/canary";
    g.trash = g.work + "/trash";
    fs::create_directories(g.dest);
    fs::create_directories(g.work + "/jobs");
    fs::create_directories(g.work + "/mover");
    fs::create_directories(g.work + "/trash");
    {
        std::ofstream out(g.canary);
        out << kCanaryText;
    }
    std::ofstream settings(g.work + "/settings.ini");
    settings << "[Platform]\nClientName=fuzzclient\nJobResultsDir=" << g.work << "/jobs\n"
             << "DataMover=unix:" << g.work << "/mover/data.sock\nRestoreHead=unix:" << g.work
             << "/mover/head.sock\nDataReadTimeout=5\n";
    settings.close();
    setenv("FSR_SETTINGS", (g.work + "/settings.ini").c_str(), 1);
    WQPlatformInfo::ReloadForTests();
    FsrTaskOptionsReloadForTests();
    g.cwd = fs::current_path().string();
    g_cwdBefore = Listing(g.cwd);
    g_workBefore = Listing(g.work);
    lstat(g.canary.c_str(), &g_canaryBefore);
}

// Nothing outside the destination changed; the destination is still a plain directory.
inline void CheckOutside()
{
    struct stat st;
    fsrfuzz::Check(lstat(g.dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode), "the destination is no longer a directory");
    std::set<std::string> sentinel = Listing(g.sentinel);
    fsrfuzz::Check(sentinel == std::set<std::string>{"canary", "dest"}, "a file appeared beside the destination");
    fsrfuzz::Check(lstat(g.canary.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_ino == g_canaryBefore.st_ino &&
                       st.st_size == g_canaryBefore.st_size && st.st_mode == g_canaryBefore.st_mode &&
                       st.st_uid == g_canaryBefore.st_uid && st.st_nlink == g_canaryBefore.st_nlink &&
                       st.st_mtim.tv_sec == g_canaryBefore.st_mtim.tv_sec &&
                       st.st_mtim.tv_nsec == g_canaryBefore.st_mtim.tv_nsec,
                   "the canary beside the destination was changed");
    fsrfuzz::Check(Listing(g.work) == g_workBefore, "a file appeared in the fuzz folder");
    fsrfuzz::Check(Listing(g.cwd) == g_cwdBefore, "a file appeared in the working directory");
}

inline std::vector<fsrtest::Buffer> Frame(const uint8_t* data, size_t size)
{
    std::vector<fsrtest::Buffer> buffers;
    size_t at = 0;
    while (size - at >= 4 && buffers.size() < kMaxBuffers) {
        uint8_t selector = data[at];
        uint8_t flags = data[at + 1];
        size_t length = (size_t(data[at + 2]) << 8) | data[at + 3];
        at += 4;
        length = std::min(length, size - at);
        uint32_t type = selector < kTypeCount ? kTypes[selector] : selector;
        buffers.push_back(BuildPipelineBuffer(type, data + at, length, flags & FSR_BUF_FLAG_ITEM_START));
        at += length;
    }
    buffers.push_back(BuildPipelineBuffer(PL_FS_CLOSE_AFILE, nullptr, 0));
    return buffers;
}

// ---- Seeds: archives of a small tree written by fsr-mkstream ------------------------------------

inline std::vector<unsigned char> Encode(const std::vector<FsrBuffer>& buffers)
{
    std::vector<unsigned char> out;
    for (const FsrBuffer& b : buffers) {
        if (b.type() == PL_FS_CLOSE_AFILE)
            continue;
        uint8_t selector = static_cast<uint8_t>(b.type() & 0xFF);
        for (size_t i = 0; i < kTypeCount; ++i)
            if (kTypes[i] == b.type())
                selector = static_cast<uint8_t>(i);
        size_t length = std::min<size_t>(b.payloadLength(), 0xFFFF);
        out.push_back(selector);
        out.push_back(static_cast<uint8_t>(b.header.flags & FSR_BUF_FLAG_ITEM_START));
        out.push_back(static_cast<uint8_t>(length >> 8));
        out.push_back(static_cast<uint8_t>(length));
        out.insert(out.end(), b.payload(), b.payload() + length);
    }
    return out;
}

inline void MakeTree(const std::string& root)
{
    fs::create_directories(root + "/docs/deep");
    std::ofstream(root + "/docs/a.txt") << "alpha\n";
    std::ofstream(root + "/docs/deep/b.txt") << std::string(70000, 'b');
    std::ofstream(root + "/empty");
    {
        std::ofstream sparse(root + "/sparse");
        sparse.seekp(200000);
        sparse << "end";
    }
    symlink("docs/a.txt", (root + "/link").c_str());
    symlink("/etc/passwd", (root + "/abs-link").c_str());
    link((root + "/docs/a.txt").c_str(), (root + "/hard").c_str());
    mkfifo((root + "/fifo").c_str(), 0644);
    chmod((root + "/docs/a.txt").c_str(), 04755);
}

inline void WriteSeeds(const std::string& dir)
{
    std::string tmp = dir + "/.tree";
    fs::remove_all(tmp);
    MakeTree(tmp + "/src");
    const std::string tool = FSR_BUILD_DIR "/fsr-mkstream";
    const char* variants[][2] = {{"plain", ""}, {"hardlinks", "--hardlink-groups"}, {"noholes", "--no-holes"}};
    int id = 1;
    for (auto& v : variants) {
        std::string archives = tmp + "/archive-" + v[0];
        std::string command =
            tool + " " + v[1] + " --archive-id " + std::to_string(id) + " " + tmp + "/src " + archives + " >/dev/null";
        if (system(command.c_str()) != 0) {
            fprintf(stderr, "seed: %s failed\n", command.c_str());
            exit(1);
        }
        FsrArchiveFileReader reader;
        std::vector<FsrBuffer> all;
        if (reader.Open(archives, id).IsError() || reader.ReadAll(&all).IsError()) {
            fprintf(stderr, "seed: cannot read %s\n", archives.c_str());
            exit(1);
        }
        std::vector<unsigned char> archive = Encode(all);
        fsrfuzz::WriteSeed(dir, std::string("archive-") + v[0], archive);
        // One archive also through item workers: such inputs cost more, and their descendants
        // keep the flag.
        if (!archive.empty() && id == 1) {
            archive[1] |= kItemWorkerFlag;
            fsrfuzz::WriteSeed(dir, std::string("archive-workers-") + v[0], archive);
        }
        // Each item on its own, so small inputs are in the corpus too.
        std::vector<FsrBuffer> item;
        int n = 0;
        for (const FsrBuffer& b : all) {
            if ((b.header.flags & FSR_BUF_FLAG_ITEM_START) && !item.empty()) {
                fsrfuzz::WriteSeed(dir, std::string("item-") + v[0] + "-" + std::to_string(n++), Encode(item));
                item.clear();
            }
            item.push_back(b);
        }
        if (!item.empty())
            fsrfuzz::WriteSeed(dir, std::string("item-") + v[0] + "-" + std::to_string(n++), Encode(item));
        ++id;
    }
    fs::remove_all(tmp);
}

// Start of a stream target: the seed mode (writes the seeds and exits), else the fuzz folder.
inline void Begin()
{
    fsrfuzz::SilenceLog();
    if (const char* dir = fsrfuzz::SeedDirectory()) {
        WriteSeeds(dir);
        exit(0);
    }
    Setup();
}

// After an input: the checks outside the destination, and with FSR_FUZZ_SHOW what it restored.
inline void CheckAndShow()
{
    CheckOutside();
    if (getenv("FSR_FUZZ_SHOW"))
        for (const auto& e : fs::recursive_directory_iterator(g.dest))
            fprintf(stderr, "restored: %s\n", e.path().c_str());
}

// What FIR sends first: the start-up data of job 4711 (a file-system restore, same machine).
inline void SendInitData(CWqNetwork& fir)
{
    FSRInitData init;
    init.appType = 29;
    init.jobId = 4711;
    init.numItemsToRestore = 10;
    init.srcMachineName = const_cast<char*>("host-a");
    init.destMachineName = const_cast<char*>("host-a");
    wqsDatabuf body(&init, sizeof init);
    bool flag = false;
    if (fir.SendXDRMessage(FSR_MSG_INIT_DATA, &body, 0, -1, flag).IsError())
        abort();
}

}  // namespace streamfuzz
