// Database and index restores: the snapshot revert of database jobs, the PostgreSQL log list, the
// Solr index database's set-up and the Solr items resolved through it (test doubles stand in for
// the snapshot client and the Solr agent's library).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "controller_test_support.h"
#include "platform/error_codes.h"
#include "platform/events.h"
#include "platform/item_header.h"
#include "platform/results.h"
#include "platform/wire.h"
#include "restore/controller/exception.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/controller/not_available.h"
#include "restore/controller/statistics.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/factory/solr_items.h"
#include "restore/unix/companion.h"
#include "restore/unix/snapshot_client.h"
#include "restore/unix/solr_index.h"
#include "test_objects_support.h"

namespace {

using fsrtest::PeerReceive;

// Binary mode keeps newlines as written, so comparisons cover them too. A file that cannot be
// opened gives an empty string, not an error; a test that must tell "missing" from "empty" has to
// check for the file itself.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The maker lambda builds a new client whenever one is asked for, so the answers live outside it:
// a test sets `found` and `reverted` beforehand and reads `asked` afterwards. The Answers object
// must outlive the client.
struct SnapDouble : WQSnapClientAPI {
    struct Answers {
        bool found = true;
        bool reverted = true;
        SMVolSnapInfo asked;
    };
    explicit SnapDouble(Answers& a) : a_(a) {}
    bool getVolumeSnaps(SMVolSnapInfo& info) override
    {
        a_.asked = info;
        return a_.found;
    }
    bool revertVolumeSnaps(SMVolSnapInfo&) override { return a_.reverted; }
    Answers& a_;
};

class RevertAndLogs : public fsrtest::ControllerTestBase {
protected:
    // The client maker is global and its lambda captures this fixture, and m_ignoreMsgsForRevert
    // is static, so both outlast a test. TearDown puts them back; otherwise a successful revert
    // would leave the flag true for the next test.
    void SetUp() override
    {
        ControllerTestBase::SetUp();
        link_ = fsrtest::MakeLink(dir_ + "/fir.sock");
        FsrSetSnapClientMaker([this] { return std::make_unique<SnapDouble>(answers_); });
        FclRestore::m_ignoreMsgsForRevert = false;
    }
    void TearDown() override
    {
        FsrSetSnapClientMaker(nullptr);
        FclRestore::m_ignoreMsgsForRevert = false;
        // The controller holds a raw pointer to link_'s controller end, so it is destroyed while
        // link_ is still alive and before the base class tears down.
        ctl_.reset();
        ControllerTestBase::TearDown();
    }
    // Writes the task file and the settings before it builds the controller, so the options are in
    // place whenever they are read. Empty `taskOptions` leave the [rst] section without the key. A
    // second call in one test destroys the earlier controller, so a reference from the first call
    // must not be used any more.
    FclRestore& controller(uint64_t appType, const std::string& taskOptions)
    {
        const std::string taskFile = dir_ + "/task.ini";
        std::ofstream(taskFile) << "[rst]\n" << taskOptions << "\n";
        WriteSettings("", "TaskOptionsFile=" + taskFile);
        ctl_ = std::make_unique<FclRestore>();
        ctl_->initData = new FSRInitData();
        ctl_->initData->appType = appType;
        ctl_->initData->jobId = 4711;
        ctl_->initData->copyPrecedence = 2;
        ctl_->initData->numItemsToRestore = 9;
        ctl_->event = new EvEvent(4711);
        ctl_->statistics = new FsRestoreStatistics(9);
        ctl_->firConnection = link_.controller.get();
        return *ctl_;
    }
    static FSROpenArchive openRecord()
    {
        FSROpenArchive open;
        open.archFileWord = 31;
        open.archGroup = 32;
        open.archFileId = 33;
        return open;
    }

    fsrtest::Link link_;
    SnapDouble::Answers answers_;
    std::unique_ptr<FclRestore> ctl_;
};

// One revert covers the whole job, so the success count rises by numItemsToRestore, 9. The
// snapshot request draws on two sources: job 4711 and copy 2 come from initData, while 31
// (archFileWord, sent as brolmId) and 33 come from the open record.
TEST_F(RevertAndLogs, ARevertThatSucceedsCountsTheItemsAndOpensNoArchive)
{
    FclRestore& c = controller(104, "0x8e66a87=1");
    FSROpenArchive open = openRecord();
    // Starts as the opposite of the expected value, so a call that leaves the flag untouched fails
    // the check. The other revert tests start with true for the same reason.
    bool reverted = false;
    ASSERT_EQ(c.CheckAndDoRevertForDB(&open, reverted), 0);
    EXPECT_TRUE(reverted);
    EXPECT_EQ(PeerReceive(*link_.peer, 5), FSR_MSG_SUCCESS);
    EXPECT_EQ(c.statistics->getNumFilesSucceeded(), 9u);
    EXPECT_TRUE(FclRestore::m_ignoreMsgsForRevert);
    EXPECT_EQ(answers_.asked.jobId, 4711u);
    EXPECT_EQ(answers_.asked.archFileId, 33u);
    EXPECT_EQ(answers_.asked.brolmId, 31u);
    EXPECT_EQ(answers_.asked.copy, 2u);
    EXPECT_EQ(answers_.asked.retrieveValidFlags, 0x1eu);
}

// The snapshot is found but the revert is refused. That must stay distinct from a revert that does
// not apply: here the call returns -1 and marks the job as failed, whereas a job that does not
// revert returns 0 and goes on.
TEST_F(RevertAndLogs, AFailedRevertFailsTheJobWithoutCountingItems)
{
    answers_.reverted = false;
    FclRestore& c = controller(104, "0x8e66a87=1");
    FSROpenArchive open = openRecord();
    bool reverted = true;
    EXPECT_EQ(c.CheckAndDoRevertForDB(&open, reverted), -1);
    EXPECT_FALSE(reverted);
    EXPECT_EQ(PeerReceive(*link_.peer, 5), FSR_MSG_FAILURE);
    EXPECT_EQ(c.statistics->getNumFilesSucceeded(), 0u);
    EXPECT_EQ(c.jobFailed.load(), 1);
    EXPECT_TRUE(log_->hasError("Failed to revert snapshot for ArchFile"));
    EXPECT_FALSE(FclRestore::m_ignoreMsgsForRevert);
}

// Not reverting is a normal outcome, so the call returns 0 with `reverted` false, even when the
// option is absent from the task file.
TEST_F(RevertAndLogs, JobsThatDoNotRevertRestoreFromTheArchive)
{
    struct Case {
        const char* what;
        uint64_t appType;
        const char* taskOptions;
    } cases[] = {
        {"no revert option", 104, "0x8e66a87=0"},
        {"the option cannot be read", 104, ""},
        {"not a database that reverts", 29, "0x8e66a87=1"},
        {"PostgreSQL without its factory", 125, "0x8e66a87=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FclRestore& ctl = controller(c.appType, c.taskOptions);
        FSROpenArchive open = openRecord();
        bool reverted = true;
        EXPECT_EQ(ctl.CheckAndDoRevertForDB(&open, reverted), 0);
        EXPECT_FALSE(reverted);
        EXPECT_EQ(ctl.statistics->getNumFilesSucceeded(), 0u);
    }
    // A PostgreSQL log restore never reverts, whatever the task says.
    FclRestore& ctl = controller(125, "0x8e66a87=1");
    // Unlike the last row of the table, this job has a factory, and its options carry
    // RESTORE_OPT_PG_LOG_RESTORE. Both give the same result, so the log text is what shows that
    // the log restore was recognised.
    auto* paths = new FSRSrcPath[1];
    paths[0].path = strdup("/");
    ctl.factory =
        new FsRestoreUnixObjectsFactory(nullptr, paths, 1, const_cast<char*>("/"), RESTORE_OPT_PG_LOG_RESTORE, &ctl);
    FSROpenArchive open = openRecord();
    bool reverted = true;
    EXPECT_EQ(ctl.CheckAndDoRevertForDB(&open, reverted), 0);
    EXPECT_FALSE(reverted);
    EXPECT_TRUE(log_->has("PostgreSQL Log Restore job"));
}

TEST_F(RevertAndLogs, RestoredPostgreSqlLogsAreListedOneALine)
{
    FclRestore& c = controller(125, "");
    const std::string folder = dir_ + "/WQ_JobResults/2/0/4711";
    // copyLogFilesList does not create the job's folder, so it has to exist beforehand; job 4712
    // below has none and gets -1.
    std::filesystem::create_directories(folder);
    c.unixCompanion->m_pgRestoredLogList = {"/pg/wal/0001", "/pg/wal/0002", "/pg/wal/0003"};
    ASSERT_EQ(c.unixCompanion->copyLogFilesList(4711), 0);
    EXPECT_EQ(readFile(folder + "/postgresLog_4711"), "/pg/wal/0001\n/pg/wal/0002\n/pg/wal/0003\n");

    // No folder to write into: the failure is reported, not passed for a written list.
    EXPECT_EQ(c.unixCompanion->copyLogFilesList(4712), -1);
    EXPECT_TRUE(log_->hasError("Failed to open file"));
}

// ---- Solr ----

// An index that knows the dummy paths of `places` (dummy path -> real path, "!" = excluded).
class IndexDouble : public CSolrIndexApi {
public:
    std::map<std::string, std::string> places;
    // Entries read "path=content". The content is taken during the update because the file is
    // removed after a successful one, and the test could not read it back.
    std::vector<std::string> updated;
    bool failUpdate = false;
    bool takeFile = false;  // the update takes the file away, so that removing it fails

    CYvError GetInplaceRestorePath(const std::string& dummy, std::string& path, bool& excluded) override
    {
        return lookup(dummy, path, excluded);
    }
    // An absolute path not yet below `dest` gets `dest` in front; others pass unchanged. The
    // comparison is on text alone: "/../../etc/passwd" becomes dest + "/../../etc/passwd", which
    // starts with `dest` yet climbs out of it, and it is left to the restore code to notice.
    CYvError GetOutOfPlaceRestorePath(const std::string& dummy, const std::string& dest, std::string& path,
                                      bool& excluded) override
    {
        CYvError err = lookup(dummy, path, excluded);
        if (!err.IsError() && !excluded)
            path = path.rfind("/", 0) == 0 && path.rfind(dest, 0) != 0 ? dest + path : path;
        return err;
    }
    CYvError UpdateMetadataFromFile(const std::string& path, bool) override
    {
        if (failUpdate)
            return FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32FunctionFailed, "update refused");
        updated.push_back(path + "=" + readFile(path));
        if (takeFile)
            std::filesystem::remove(path);
        return CYvError::Success();
    }

private:
    // An unknown dummy path is an error and leaves both outputs as they were. An excluded one is a
    // success with an empty path, so a caller must look at `excluded` before it uses `path`.
    CYvError lookup(const std::string& dummy, std::string& path, bool& excluded)
    {
        auto it = places.find(dummy);
        if (it == places.end())
            return FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32NotFound, "unknown dummy path");
        excluded = it->second == "!";
        path = excluded ? "" : it->second;
        return CYvError::Success();
    }
};

// Records the host name and the directories that the set-up passes in. Unlike IndexDouble it knows
// no "!" mark, and its out-of-place lookup returns an error, because the out-of-place cloud job in
// these tests ends after the set-up.
class CloudDouble : public CSolrCloudApi {
public:
    std::string host;
    std::vector<std::string> populated;
    std::map<std::string, std::string> places;
    void SetNodeHostName(const std::string& h) override { host = h; }
    CYvError PopulateCollectionsInfo(const std::string& dir) override
    {
        populated.push_back(dir);
        return CYvError::Success();
    }
    CYvError GetInplaceRestorePath(const std::string& dummy, std::string& path, bool& excluded) override
    {
        auto it = places.find(dummy);
        if (it == places.end())
            return FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32NotFound, "unknown dummy path");
        path = it->second;
        excluded = false;
        return CYvError::Success();
    }
    CYvError GetOutOfPlaceRestorePath(const std::string&, const std::string&, std::string&, bool&) override
    {
        return FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32NotFound, "not asked");
    }
};

// Dummy paths "<kind>:<anything>" parse to their kind; others do not parse.
class LibraryDouble : public FsrSolrLibrary {
public:
    // Kept by the fixture, since the maker builds a new LibraryDouble on each call. Handing out
    // the same shared objects lets a test fill `places` before or after the set-up and read the
    // records later.
    struct Made {
        std::shared_ptr<CloudDouble> cloud;
        std::shared_ptr<IndexDouble> index;
        int cloudsMade = 0;
    };
    explicit LibraryDouble(Made& m) : m_(m) {}
    std::shared_ptr<CSolrCloudApi> MakeCloudApi(uint64_t, WQJobCtrlClient*) override
    {
        ++m_.cloudsMade;
        return m_.cloud;
    }
    std::shared_ptr<CSolrIndexApi> MakeIndexApi(uint64_t, WQJobCtrlClient*) override { return m_.index; }
    CYvError ParseCloudDummyFilePath(const std::string& name, int& kind, bool& excluded) override
    {
        return parse(name, kind, excluded);
    }
    CYvError ParseDummyFilePath(const std::string& name, int& kind, bool& excluded) override
    {
        return parse(name, kind, excluded);
    }

private:
    // "3:meta" gives kind 3. "unknown" fails on its second character and "D:\a\b" on its first, so
    // a drive letter is not taken for a kind. The length is tested first to keep the indexing
    // within the name. Exclusion is reported by the index lookup, not here.
    static CYvError parse(const std::string& name, int& kind, bool& excluded)
    {
        if (name.size() < 2 || name[1] != ':' || name[0] < '0' || name[0] > '9')
            return FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32FunctionFailed, "not a dummy path");
        kind = name[0] - '0';
        excluded = false;
        return CYvError::Success();
    }
    Made& m_;
};

class SolrRestore : public fsrtest::ControllerTestBase {
protected:
    void SetUp() override
    {
        ControllerTestBase::SetUp();
        dest_ = dir_ + "/dest";
        std::filesystem::create_directories(dest_);
        made_.cloud = std::make_shared<CloudDouble>();
        made_.index = std::make_shared<IndexDouble>();
        FsrSetSolrLibraryMaker([this] { return std::make_unique<LibraryDouble>(made_); });
        ctl_.initData = ctl_.initData ? ctl_.initData : new FSRInitData();
        ctl_.initData->destMachineName = strdup("solr-node");
    }
    // The global maker captures this fixture and factory_ was given a pointer to ctl_, so both are
    // dropped first, while the fixture and its controller are still whole.
    void TearDown() override
    {
        FsrSetSolrLibraryMaker(nullptr);
        factory_.reset();
        ControllerTestBase::TearDown();
    }
    // Starts a new job on the same controller. InitializeSolrRestore keeps an index object it
    // already finds, so the old one is cleared first; otherwise the set-up would not run again.
    // `options` reach the factory alone, so the test of an out-of-place set-up also writes them to
    // setParams.
    void job(bool cloud, uint64_t options)
    {
        ctl_.unixCompanion->m_bSolrCloudRestore = cloud;
        ctl_.unixCompanion->m_bSolrDBRestore = !cloud;
        ctl_.unixCompanion->SetSolrIndexDB(nullptr);
        auto* paths = new FSRSrcPath[1];
        paths[0].path = strdup("/");
        factory_ = std::make_unique<FsRestoreUnixObjectsFactory>(nullptr, paths, 1, dest_.data(), options, &ctl_);
        ASSERT_FALSE(ctl_.InitializeSolrRestore().IsError());
    }
    // h_namelen counts the terminating null, so "1:seg" gives 6. Names must fit h_filename:
    // snprintf would cut a longer one while h_namelen still gave the full length.
    static RZFileHeader header(const std::string& name, int64_t mtime = 1000, uint64_t optflags = 0)
    {
        // The runner's own: restorable without root.
        RZFileHeader h = fsr_objects_test::makeHeader(0100644, static_cast<uint64_t>(mtime));
        h.h_version = 2;
        h.h_platform = RZ_PLATFORM_UNIX;
        h.h_optflags = optflags;
        std::snprintf(h.h_filename, sizeof h.h_filename, "%s", name.c_str());
        h.h_namelen = static_cast<uint32_t>(name.size() + 1);
        return h;
    }
    // Where the item goes: its destination, "code 0x..." for a thrown code, "failed" for no object.
    std::string place(RZFileHeader hdr)
    {
        // The item is created and asked for its destination but not opened here, so paths such as
        // /solr/core1/seg_1 need not exist. Turning a thrown code and a null result into text lets
        // one string comparison cover all three outcomes.
        try {
            std::unique_ptr<FsRestoreObject> object(factory_->createRestoreObject(&hdr, 0));
            return object ? object->getTranslatedPathname() : "failed";
        } catch (const ClExceptError& e) {
            char text[32];
            snprintf(text, sizeof text, "code 0x%x", static_cast<unsigned>(e.getErrCode()));
            return text;
        }
    }

    std::string dest_;
    LibraryDouble::Made made_;
    FclRestore ctl_;
    std::unique_ptr<FsRestoreUnixObjectsFactory> factory_;
};

// The results store is made before job() because its directory is what the in-place set-up hands
// to PopulateCollectionsInfo. The repeated InitializeSolrRestore succeeds with the object it
// finds, so cloudsMade stays at 1.
TEST_F(SolrRestore, SetUpMakesTheIndexObjectOnceAndReadsCollectionsOnlyInPlace)
{
    ctl_.resultsStore = new StoreResults(2, 77, true, nullptr);
    ASSERT_FALSE(ctl_.resultsStore->getDirectory().empty());
    job(true, 0);
    EXPECT_EQ(made_.cloud->host, "solr-node");
    EXPECT_EQ(made_.cloud->populated, std::vector<std::string>{ctl_.resultsStore->getDirectory()});
    EXPECT_FALSE(ctl_.InitializeSolrRestore().IsError());
    EXPECT_EQ(made_.cloudsMade, 1);

    ctl_.setParams = new FSRSetParams();
    ctl_.setParams->restoreOptions = RESTORE_OPT_OUT_OF_PLACE;
    made_.cloud->populated.clear();
    job(true, RESTORE_OPT_OUT_OF_PLACE);
    EXPECT_TRUE(made_.cloud->populated.empty());
    EXPECT_TRUE(log_->has("Not populating collections info because it is an out of place restore."));

    // Without the Solr agent the set-up fails; nothing is made in its place.
    FsrSetSolrLibraryMaker(nullptr);
    FsrNotAvailableResetForTests();
    // With an index object still in place the set-up would succeed without asking for the library,
    // and the failure would not show.
    ctl_.unixCompanion->SetSolrIndexDB(nullptr);
    EXPECT_TRUE(ctl_.InitializeSolrRestore().IsError());
    EXPECT_TRUE(log_->has("The Solr index library is not available"));
    EXPECT_EQ(ctl_.unixCompanion->GetSolrIndexDB(), nullptr);
}

// An excluded item throws 0x1700005b, while a name that does not parse gives no object. Out of
// place, a drive-letter name is the exception: "D:\a\b" loses its drive and lands in
// Troubleshooting/a/b below the destination, unless it climbs with "..". "1:escape" does parse,
// but its resolved path leaves the destination and is refused with 0x1700002d.
TEST_F(SolrRestore, ItemNamesResolveThroughTheIndex)
{
    made_.index->places = {{"3:meta", "/solr/core1/meta.json"},
                           {"1:seg", "/solr/core1/seg_1"},
                           {"1:gone", "!"},
                           {"1:escape", "/../../etc/passwd"}};
    struct Case {
        const char* name;
        uint64_t options;
        uint64_t optflags;
        std::string expected;
    };
    const std::string oop = dest_;
    const Case cases[] = {
        {"1:seg", 0, 0, "/solr/core1/seg_1"},
        {"1:gone", 0, 0, "code 0x1700005b"},
        {"unknown", 0, 0, "failed"},
        {"/trouble/log.txt", 0, RZ_OPT_TROUBLESHOOTING, "/trouble/log.txt"},
        {"1:seg", RESTORE_OPT_OUT_OF_PLACE, 0, oop + "/solr/core1/seg_1"},
        {"1:gone", RESTORE_OPT_OUT_OF_PLACE, 0, "code 0x1700005b"},
        {"D:\\a\\b", RESTORE_OPT_OUT_OF_PLACE, 0, oop + "/Troubleshooting/a/b"},
        {"D:\\..\\..\\etc", RESTORE_OPT_OUT_OF_PLACE, 0, "failed"},
        {"unknown", RESTORE_OPT_OUT_OF_PLACE, 0, "failed"},
        {"1:escape", RESTORE_OPT_OUT_OF_PLACE, 0, "code 0x1700002d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ((c.options & RESTORE_OPT_OUT_OF_PLACE) ? " out of place" : " in place"));
        job(false, c.options);
        EXPECT_EQ(place(header(c.name, 1000, c.optflags)), c.expected);
    }
}

// The file on disk has time 5000. For kind 4 a backup copy of 4000 is refused with 0x17000040 and
// one of 6000 goes ahead; kind 2 goes ahead even with 4000. The time 2^32 + 10 cut to 32 bits
// would be 10, which would look older than 5000.
TEST_F(SolrRestore, NewerCloudIndexFilesAreKeptUnlessOverwritingUnconditionally)
{
    const std::string onDisk = dir_ + "/core/index_1";
    std::filesystem::create_directories(dir_ + "/core");
    std::ofstream(onDisk) << "newer";
    struct utimbuf times {
        5000, 5000
    };
    // The temporary stream was closed at the end of its own statement, so no later write moves the
    // modification time away from 5000.
    utime(onDisk.c_str(), &times);
    made_.cloud->places = {{"4:idx", onDisk}, {"2:other", onDisk}};

    job(true, 0);
    EXPECT_EQ(place(header("4:idx", 4000)), "code 0x17000040");
    EXPECT_EQ(place(header("4:idx", 6000)), onDisk);
    EXPECT_EQ(place(header("2:other", 4000)), onDisk);  // not an index file
    // The full 64-bit time: a backup copy far in the future is not taken for an old one.
    EXPECT_EQ(place(header("4:idx", (int64_t{1} << 32) + 10)), onDisk);
    job(true, RESTORE_OPT_UNCONDITIONAL_OVERWRITE);
    EXPECT_EQ(place(header("4:idx", 4000)), onDisk);
    // A troubleshooting item whose dummy path does not parse keeps its own name.
    made_.cloud->places["/trouble/x"] = "/elsewhere/x";
    job(true, 0);
    // The entry in `places` is bait: a lookup of this name would have given /elsewhere/x.
    EXPECT_EQ(place(header("/trouble/x", 1000, RZ_OPT_TROUBLESHOOTING)), "/trouble/x");
}

TEST_F(SolrRestore, MetadataFilesInPlaceAreFedToTheIndexThenRemoved)
{
    const std::string meta = dir_ + "/core/meta.json";
    std::filesystem::create_directories(dir_ + "/core");
    made_.index->places = {{"3:meta", meta}};

    // Takes one metadata item from creation to close. The result is closeObject's, 1 or 0, so a
    // failed update or removal shows there; -1 means that no object was made.
    auto restore = [&](uint64_t options) {
        job(false, options);
        // The header stays with the item until its end, as the stream's does.
        RZFileHeader hdr = header("3:meta");
        std::unique_ptr<FsRestoreObject> object(factory_->createRestoreObject(&hdr, 0));
        if (!object)
            return -1;
        EXPECT_NE(object->openObject(), 0);
        std::string data = "{\"segments\":3}";
        EXPECT_NE(object->writeData(data.data(), static_cast<int>(data.size())), 0);
        return object->closeObject();
    };
    EXPECT_EQ(restore(0), 1);
    EXPECT_EQ(made_.index->updated, std::vector<std::string>{meta + "={\"segments\":3}"});
    EXPECT_FALSE(std::filesystem::exists(meta));

    made_.index->failUpdate = true;
    EXPECT_EQ(restore(0), 0);
    EXPECT_TRUE(log_->hasError("Failed to update the meta data"));
    EXPECT_TRUE(std::filesystem::exists(meta));

    // A metadata file that cannot be removed fails the item.
    made_.index->failUpdate = false;
    made_.index->takeFile = true;
    // The refused update left its file behind; the next run has to begin without it.
    std::filesystem::remove(meta);
    log_->clear();
    EXPECT_EQ(restore(0), 0);
    EXPECT_TRUE(log_->hasError("Failed to remove the metadata file"));

    // Out of place it stays an ordinary file.
    made_.index->takeFile = false;
    made_.index->updated.clear();
    // The double puts the destination in front of this path, so it is given without dir_ and ends
    // as dest_ + "/core/meta.json".
    made_.index->places = {{"3:meta", "/core/meta.json"}};
    EXPECT_EQ(restore(RESTORE_OPT_OUT_OF_PLACE), 1);
    EXPECT_TRUE(made_.index->updated.empty());
    EXPECT_TRUE(std::filesystem::exists(dest_ + "/core/meta.json"));
}

}  // namespace
