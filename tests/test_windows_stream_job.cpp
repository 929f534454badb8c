// Files backed up from Windows through a running job: the data mover's buffers of Windows items
// (their backup stream cut over data buffers and a hole) come out as the files' data streams with
// their sparse blocks in place, and the items whose stream is cut or damaged fail, the others not.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pipeline_test_support.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/statistics.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "tests/win_stream_writer.h"

namespace {

using fsrtest::Buffer;
using fsrtest::MoverScript;
using fsrtest::TestDataMover;
using fsrtest::WinStreamWriter;

// Plays a data mover's scripted buffers through a controller loop and then reads the restored
// files from disk. The test builds backup streams in memory and cuts them into header, data, hole
// and end buffers; StartJob gives that script to the mover, starts the controller and sets its
// factory. The loop runs on its own thread, so files, log and statistics are read after the wait
// for the pipeline to stop. Closing the archive and ending the restore then let the thread finish
// and be joined.
class WindowsStreamJob : public fsrtest::DataMoverJobTest {
protected:
    void SetUp() override
    {
        fsrtest::DataMoverJobTest::SetUp();
        // A skip inside SetUp keeps googletest from running the test body, so no job is started
        // without root.
        if (geteuid() != 0)
            GTEST_SKIP() << "files from Windows are given to root: the test needs root";
    }
    // The order matters: the settings are taken from the mover, and the factory is given the
    // started controller. A fatal failure in the start returns at once, before the factory is set.
    void StartJob(MoverScript script)
    {
        mover_ = std::make_unique<TestDataMover>(dir_, std::move(script));
        WriteSettings("", mover_->platformSettings(20));
        ASSERT_NO_FATAL_FAILURE(fsrtest::StartController(link_, ctl_));
        std::string dest = dir_ + "/restored";
        ctl_->factory =
            new FsRestoreUnixObjectsFactory(nullptr, nullptr, 0, dest.data(), RESTORE_OPT_OUT_OF_PLACE, ctl_.get());
        ctl_->minHoleSize = 4096;
    }
    // A file that can't be opened gives an empty string, so a missing file shows up as a failed
    // comparison and not as an exception.
    static std::string ReadFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static Buffer WindowsHeaderBuffer(const std::string& name, uint64_t size)
    {
        return fsrtest::HeaderBuffer(name, size, fsrtest::kWindowsSourcePlatform);
    }
    static Buffer Data(const std::string& bytes) { return BuildPipelineBuffer(PL_DATA, bytes.data(), bytes.size()); }
    // The payload is the length alone, in network byte order: 32768 goes out as 00 00 80 00.
    static Buffer Hole(uint32_t length)
    {
        const uint32_t net = htonl(length);
        return BuildPipelineBuffer(PL_HOLE, &net, sizeof net);
    }
};

TEST_F(WindowsStreamJob, DataStreamsAndSparseBlocksAreRestoredAndDamagedStreamsFailTheirItems)
{
    const std::string text = "text of the file\n";
    const std::string zeros(32768, '\0');
    const std::string withZeros = "before" + zeros + "after";
    const std::string plain = WinStreamWriter()
                                  .record(WinStreamWriter::Security, std::string(60, 's'))
                                  .record(WinStreamWriter::AlternateData, "not restored", ":side:$DATA")
                                  .record(WinStreamWriter::Data, withZeros)
                                  .record(WinStreamWriter::Reparse, "reparse")
                                  .bytes();
    // Position of the first zero byte within the whole stream, headers and earlier records
    // included, not within the file, where it is 6.
    const size_t zerosAt = plain.find("before") + 6;
    const uint64_t far = 4u << 20;
    const std::string sparse = WinStreamWriter()
                                   .record(WinStreamWriter::Data, "", "", WinStreamWriter::kSparseAttribute)
                                   .sparse(0, text)
                                   .sparse(far, text)
                                   .sparse(far + 100, "")
                                   .bytes();
    const std::string cut = WinStreamWriter().record(WinStreamWriter::Data, text).bytes();
    const std::string longName =
        WinStreamWriter().record(WinStreamWriter::AlternateData, "x", std::string(257, 'n')).bytes();

    MoverScript script;
    const Buffer end = BuildPipelineBuffer(PL_FS_EOF, nullptr, 0);
    // The plain file: its first buffer ends inside the first header, a hole stands for its zeros.
    script.buffers.push_back(WindowsHeaderBuffer("C:\\docs\\plain.txt", plain.size()));
    script.buffers.push_back(Data(plain.substr(0, 9)));
    script.buffers.push_back(Data(plain.substr(9, zerosAt - 9)));
    // The hole takes the place of exactly the zeros, and the next buffer resumes right behind
    // them, so the pieces still add up to the size given in the header.
    script.buffers.push_back(Hole(static_cast<uint32_t>(zeros.size())));
    script.buffers.push_back(Data(plain.substr(zerosAt + zeros.size())));
    script.buffers.push_back(end);
    script.buffers.push_back(WindowsHeaderBuffer("C:\\docs\\sparse.bin", sparse.size()));
    script.buffers.push_back(Data(sparse));
    script.buffers.push_back(end);
    script.buffers.push_back(WindowsHeaderBuffer("C:\\docs\\cut.txt", cut.size()));
    // Three bytes are held back while the header still announces the full size, so the end arrives
    // inside the data record.
    script.buffers.push_back(Data(cut.substr(0, cut.size() - 3)));
    script.buffers.push_back(end);
    script.buffers.push_back(WindowsHeaderBuffer("C:\\docs\\long-name.txt", longName.size()));
    script.buffers.push_back(Data(longName));
    script.buffers.push_back(end);
    script.buffers.push_back(BuildPipelineBuffer(PL_FS_CLOSE_AFILE, nullptr, 0));
    StartJob(std::move(script));
    std::filesystem::create_directories(dir_ + "/restored");
    // The loop gets its own thread because this one goes on to play the peer on the other end of
    // the link.
    loop_ = std::thread([this] { ctl_->receiveRestoreMsgs(); });
    fsrtest::PeerOpenArchive(*link_.peer);
    // Checked without stopping the test: the job is ended at the end in every case.
    EXPECT_TRUE(fsrtest::PeerReceivesCode(*link_.peer, FSR_MSG_SUCCESS, 20));
    EXPECT_TRUE(fsrtest::WaitFor([this] { return ctl_->readPipelineRunning == 0; }));

    // Without source paths and strip levels the items land by their last names.
    const std::string docs = dir_ + "/restored";
    const std::string restoredPlain = ReadFile(docs + "/plain.txt");
    // Compared as a boolean so that a failure prints the size and not 32 KB of content.
    EXPECT_TRUE(restoredPlain == withZeros) << restoredPlain.size() << " bytes";
    const std::string restoredSparse = ReadFile(docs + "/sparse.bin");
    EXPECT_EQ(restoredSparse.size(), far + 100);
    // substr throws when its start lies past the end, so the contents are looked at only when the
    // size is right.
    if (restoredSparse.size() == far + 100) {
        EXPECT_EQ(restoredSparse.substr(0, text.size()), text);
        EXPECT_EQ(restoredSparse.substr(far, text.size()), text);
        // The first byte that isn't zero after the 17 bytes of text must be at far, so the whole
        // gap reads as zeros.
        EXPECT_EQ(restoredSparse.find_first_not_of('\0', text.size()), far);
    }
    EXPECT_FALSE(std::filesystem::exists(docs + "/cut.txt"));
    EXPECT_FALSE(std::filesystem::exists(docs + "/long-name.txt"));
    EXPECT_TRUE(log_->has("ends inside a record"));
    EXPECT_TRUE(log_->has("stream name is too long at 257"));
    EXPECT_NE(ctl_->statistics, nullptr);
    if (ctl_->statistics != nullptr) {
        EXPECT_EQ(ctl_->statistics->getNumFilesSucceeded(), 2u);
        EXPECT_EQ(ctl_->statistics->getNumFilesFailed(), 2u);
    }

    fsrtest::PeerSend(*link_.peer, FSR_MSG_CLOSE_ARCHIVE);
    fsrtest::PeerSend(*link_.peer, FSR_MSG_RESTORE_END);
    // Waiting for the flag first turns a loop that never ends into a failed assertion instead of a
    // join that blocks.
    ASSERT_TRUE(fsrtest::WaitFor([this] { return ctl_->terminateReceiveMsgs.load() != 0; }, 20000));
    loop_.join();
}

}  // namespace
