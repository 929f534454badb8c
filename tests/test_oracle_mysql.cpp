// Application handlers of database restores: Oracle items renamed by their decoded element and
// their data passed through unchanged; MySQL index metadata fetched from the index (a test double
// of the service) and pruned to the newest backup job's pair of files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "controller_test_support.h"
#include "platform/error_codes.h"
#include "platform/item_header.h"
#include "restore/controller/exception.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/controller/not_available.h"
#include "restore/factory/factory.h"
#include "restore/objects/restore_object.h"
#include "restore/unix/companion.h"
#include "restore/unix/mysql_index.h"
#include "restore/unix/oracle_handler.h"
#include "test_objects_support.h"

namespace {

// Decodes "ORA:<file>" names; anything else is not an Oracle element.
class TestOraDBInfo : public OraDBInfo {
public:
    OraElement createOraElement(const std::string& itemName, int, int, int) override
    {
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test. An empty element is the answer for a name that does not decode.
        if (itemName.rfind("ORA:", 0) != 0)
            return {};
        // Drops the four characters of the prefix: "ORA:/u01/a.dbf" becomes "/u01/a.dbf".
        return {itemName.substr(4)};
    }
};

class OracleItems : public fsrtest::ControllerTestBase {
protected:
    void SetUp() override
    {
        ControllerTestBase::SetUp();
        dest_ = dir_ + "/dest";
        std::filesystem::create_directories(dest_);
        FsrNotAvailableResetForTests();
        FsrSetOraDBInfoMaker([] { return std::make_unique<TestOraDBInfo>(); });
        // The array comes from new[] and its path from strdup, so releasing them takes delete[]
        // and free. The fixture passes both to the factory and does not release them itself.
        auto* paths = new FSRSrcPath[1];
        paths[0].path = strdup("/");
        factory_ = std::make_unique<FsRestoreUnixObjectsFactory>(nullptr, paths, 1, dest_.data(),
                                                                 RESTORE_OPT_OUT_OF_PLACE, &ctl_);
    }
    void TearDown() override
    {
        // The maker is set through a free function and would otherwise outlast this fixture, so it
        // is cleared for the tests that follow.
        FsrSetOraDBInfoMaker(nullptr);
        factory_.reset();
        ControllerTestBase::TearDown();
    }

    static RZFileHeader oracleHeader(const std::string& name)
    {
        // The runner's own: restorable without root.
        RZFileHeader h = fsr_objects_test::makeHeader(0100600);
        h.h_version = 2;
        h.h_platform = RZ_PLATFORM_UNIX;
        h.h_optflags = RZ_OPT_ORACLE_ITEM;
        std::snprintf(h.h_filename, sizeof h.h_filename, "%s", name.c_str());
        // The length counts the terminating zero, so "ORA:x" gives 6. It is taken from the whole
        // name, not from what snprintf stored, so a name passed in has to fit the header's field.
        h.h_namelen = static_cast<uint32_t>(name.size() + 1);
        return h;
    }

    // The code the factory throws for the header, 0 when it makes an object.
    uint32_t thrownFor(RZFileHeader& hdr)
    {
        // An object that is made is destroyed at once, since just the outcome matters here. An
        // exception of another type passes through and fails the test instead of being taken for a
        // code.
        try {
            std::unique_ptr<FsRestoreObject> object(factory_->createRestoreObject(&hdr, 0));
        } catch (const ClExceptError& e) {
            return e.getErrCode();
        }
        return 0;
    }

    // The factory is given pointers to dest_ and ctl_. Both are declared before factory_ and so
    // are destroyed after it; keep that order.
    std::string dest_;
    FclRestore ctl_;
    std::unique_ptr<FsRestoreUnixObjectsFactory> factory_;
};

TEST_F(OracleItems, TheItemIsRestoredUnderItsElementsFileWithItsDataUnchanged)
{
    RZFileHeader hdr = oracleHeader("ORA:/u01/oradata/users01.dbf");
    // The header is passed by address because the decoded name is written back into it, which the
    // check of h_filename below relies on.
    std::unique_ptr<FsRestoreObject> object(factory_->createRestoreObject(&hdr, 0));
    ASSERT_NE(object, nullptr);
    EXPECT_STREQ(hdr.h_filename, "/u01/oradata/users01.dbf");
    EXPECT_TRUE(log_->has("Actual Filename is /u01/oradata/users01.dbf"));
    const std::string restoredPath = object->getTranslatedPathname();
    EXPECT_EQ(restoredPath.rfind(dest_ + "/", 0), 0u) << restoredPath;
    EXPECT_NE(restoredPath.find("users01.dbf"), std::string::npos) << restoredPath;

    // The handler passes every byte on as it came, and the end of the item as it was.
    std::string data(70000, '\0');
    // 131 is odd, so each run of 256 positions holds all 256 byte values, zero and line breaks
    // among them: the first three bytes are 7, 138 and 13 (269 - 256). A handler that treated the
    // data as text would be noticed.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 131 + 7);
    void* buffer = data.data();
    long long length = static_cast<long long>(data.size());
    // The handler gets the address of the buffer pointer and could put another buffer in its
    // place. Both the returned length and the unchanged pointer are therefore checked.
    EXPECT_EQ(factory_->writeToDataHandler(3, &buffer, length), length);
    EXPECT_EQ(buffer, data.data());
    // Zero means that the handler has no bytes of its own to add at the end. finalizeFile then
    // gives back the flag it was passed, true as well as false.
    EXPECT_EQ(factory_->finalizeData(3, &buffer, length), 0);
    EXPECT_TRUE(factory_->finalizeFile(true));
    EXPECT_FALSE(factory_->finalizeFile(false));

    // The object writes from the same buffer after the handler has seen it, so the comparison with
    // the file covers both. Each step is asserted because the next one needs it to have worked.
    ASSERT_TRUE(object->openObject());
    ASSERT_NE(object->writeData(buffer, static_cast<int>(length)), 0);
    ASSERT_NE(object->closeObject(), 0);
    std::ifstream in(restoredPath, std::ios::binary);
    std::stringstream restored;
    restored << in.rdbuf();
    EXPECT_EQ(restored.str(), data);

    // A plain item after it has no handler: the forwarding answers as without one.
    RZFileHeader plain = oracleHeader("/u01/plain");
    // Clearing the flags is what makes this a plain item; the version, platform and mode stay
    // those of an Oracle header.
    plain.h_optflags = 0;
    std::unique_ptr<FsRestoreObject> next(factory_->createRestoreObject(&plain, 0));
    // The answer is 0 here, not the length as with a handler, so a handler left over from the
    // first item would show.
    EXPECT_EQ(factory_->writeToDataHandler(3, &buffer, length), 0);
    EXPECT_FALSE(factory_->finalizeFile(false));
}

TEST_F(OracleItems, NamesThatDoNotDecodeToAFileFailTheItem)
{
    // The name lacks the "ORA:" prefix, so the test decoder returns an empty element and the
    // factory has no file to restore to.
    RZFileHeader undecodable = oracleHeader("/not/an/element");
    EXPECT_EQ(thrownFor(undecodable), FCL_ERR_TRANSLATE_PATH);
    EXPECT_TRUE(log_->hasError("does not decode to a file name"));

    class LongNames : public OraDBInfo {
        OraElement createOraElement(const std::string&, int, int, int) override
        {
            // The slash makes this one character longer than RZ_FILE_HEADER_NAME_SIZE, even before
            // a terminating zero. The name in the header is short, so it is the decoded name that
            // fails the item.
            return {"/" + std::string(RZ_FILE_HEADER_NAME_SIZE, 'x')};
        }
    };
    // The factory was built in SetUp with the earlier maker in place, so the test also relies on
    // the maker being looked up when an item is created.
    FsrSetOraDBInfoMaker([] { return std::make_unique<LongNames>(); });
    RZFileHeader tooLong = oracleHeader("ORA:x");
    EXPECT_EQ(thrownFor(tooLong), FCL_ERR_TRANSLATE_PATH);

    // Without the Oracle agent's information layer nothing decodes.
    FsrSetOraDBInfoMaker(nullptr);
    // This name would decode with TestOraDBInfo, so the failure comes from the absent layer and
    // not from the name.
    RZFileHeader any = oracleHeader("ORA:/u01/a.dbf");
    EXPECT_EQ(thrownFor(any), FCL_ERR_TRANSLATE_PATH);
    EXPECT_TRUE(log_->has("The Oracle database-information layer is not available"));
}

// Answers as the index would: one MySQL instance whose default subclient's directory is given,
// and the files of `jobs` written into the directory asked for.
class TestMySqlIndex : public FsrMySqlIndexService {
public:
    // Carries the test's instructions in (subclientDir, jobs, failFiles) and the questions asked
    // of the index out. The -1 defaults tell "never asked" from a real 0, which is the index kind
    // expected of log restores.
    struct Record {
        std::string subclientDir;
        std::vector<int> jobs;
        bool failFiles = false;
        std::string host;
        int64_t pointInTime = -1;
        int indexKind = -1;
        bool applicationsAsked = false;
    };
    // Holds a reference because the service object belongs to the code under test, while the test
    // reads the record after the fetch.
    explicit TestMySqlIndex(Record& record) : r_(record) {}

    int getApplications(std::vector<std::string>& apps, uint64_t, uint64_t, uint64_t) override
    {
        r_.applicationsAsked = true;
        apps = {"mysql-instance"};
        return 0;
    }
    bool getBackupSet(const std::string&, uint64_t& id, int&, std::string&) override
    {
        id = 40;
        return true;
    }
    int getSubclientList(std::vector<uint64_t>& ids, std::vector<std::string>& names, uint64_t) override
    {
        // The two lists run in parallel: id 6 is "default", and isDefaultSubclient agrees with
        // that.
        ids = {5, 6};
        names = {"other", "default"};
        return 0;
    }
    int isDefaultSubclient(uint64_t id, bool& isDefault) override
    {
        isDefault = id == 6;
        return 0;
    }
    int getSubclientDir(uint64_t, uint64_t, std::string& dir) override
    {
        dir = r_.subclientDir;
        return 0;
    }
    int demangleHostName(const std::string& mangled, std::string& plain) override
    {
        plain = "plain-" + mangled;
        return 0;
    }
    int getIndexFiles(const std::string& host, uint64_t, uint64_t, int64_t pointInTime, int indexKind,
                      const std::string& directory, const std::vector<std::string>&) override
    {
        // The arguments are recorded before the failure branch, so a failing call leaves its trace
        // too.
        r_.host = host;
        r_.pointInTime = pointInTime;
        r_.indexKind = indexKind;
        if (r_.failFiles)
            return -1;
        for (int job : r_.jobs) {
            // An ofstream does not create directories, so the caller must have made this one. Both
            // files contain the word "password", which lets a test search the log for leaked
            // contents.
            std::ofstream(directory + "/wq_master_" + std::to_string(job) + ".info") << "master-password-" << job;
            std::ofstream(directory + "/wq_my_" + std::to_string(job) + ".cnf") << "[client]\npassword=p" << job;
        }
        return 0;
    }

private:
    Record& r_;
};

class MySqlIndexMetadata : public fsrtest::ControllerTestBase {
protected:
    void SetUp() override
    {
        ControllerTestBase::SetUp();
        FsrNotAvailableResetForTests();
        // Each service made shares record_ through the captured this, so the maker must be cleared
        // before the fixture goes away, as TearDown does.
        FsrSetMySqlIndexServiceMaker([this] { return std::make_unique<TestMySqlIndex>(record_); });
        record_.subclientDir = dir_ + "/index/sub";
        if (!ctl_.initData)
            ctl_.initData = new FSRInitData();
        ctl_.initData->jobId = 77;
    }
    void TearDown() override
    {
        FsrSetMySqlIndexServiceMaker(nullptr);
        ControllerTestBase::TearDown();
    }
    void taskOptions(const std::string& rst)
    {
        // Every call replaces the whole file, so a test lists all the properties it needs each
        // time and nothing carries over from an earlier call.
        const std::string path = dir_ + "/task.ini";
        std::ofstream(path) << "[rst]\n" << rst;
        WriteSettings("", "TaskOptionsFile=" + path);
    }
    std::set<std::string> filesIn(const std::string& dir)
    {
        std::set<std::string> names;
        // With an error code the iterator of a missing directory is simply at its end, so the
        // result is an empty set instead of an exception.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec))
            names.insert(e.path().filename().string());
        return names;
    }

    TestMySqlIndex::Record record_;
    FclRestore ctl_;
};

TEST_F(MySqlIndexMetadata, TheNewestJobsPairIsKeptAndReadWithoutLoggingItsContents)
{
    // The hexadecimal constant becomes a decimal key in the file: 0x127c15c8 is written as
    // 310121928.
    taskOptions("ToTime=0\nDestinationInstanceId=3\n" + std::to_string(0x127c15c8) + "=0\n");
    // The newest job is neither first nor last, and as text "7" would sort after "12", so only a
    // numeric comparison picks 12.
    record_.jobs = {7, 12, 3};
    std::filesystem::create_directories(record_.subclientDir);
    std::ofstream(record_.subclientDir + "/wq_master_x.info") << "no digits";  // job 0: kept, not newest
    // Taken before the fetch, so that it is a lower bound for the time the fetch uses.
    const time_t before = time(nullptr);
    ASSERT_EQ(ctl_.FetchMySqlIndexMetadata(true), 0);

    EXPECT_EQ(filesIn(record_.subclientDir),
              (std::set<std::string>{"wq_master_12.info", "wq_my_12.cnf", "wq_master_x.info"}));
    EXPECT_EQ(ctl_.unixCompanion->m_newestMySqlIndexJobId, 12u);
    EXPECT_GE(record_.pointInTime, before);  // 0 means now
    EXPECT_EQ(record_.indexKind, 2);
    EXPECT_TRUE(record_.applicationsAsked);
    EXPECT_TRUE(log_->has("defult subclientDir = [" + record_.subclientDir + "]"));
    // Finding no "password" proves something only because the files were read; the masterInfo line
    // checked next shows that they were.
    EXPECT_EQ(log_->count("password"), 0);
    EXPECT_TRUE(log_->has("**** masterInfo = ["));
}

TEST_F(MySqlIndexMetadata, LogRestoresUseTheirOwnDirectoryAndFailuresAreFatal)
{
    const std::string logDir = dir_ + "/logs/idx";
    taskOptions("ToTime=500\nDestinationInstanceId=3\n" + std::to_string(0x127c15c8) + "=1\n" +
                std::to_string(0x86f6b98) + "=" + logDir + "\n");
    record_.jobs = {4};
    ASSERT_EQ(ctl_.FetchMySqlIndexMetadata(false), 0);
    // The directory comes from the task options here, so the walk from application to default
    // subclient is not made. A nonzero ToTime reaches the index unchanged.
    EXPECT_FALSE(record_.applicationsAsked);
    EXPECT_EQ(record_.pointInTime, 500);
    EXPECT_EQ(record_.indexKind, 0);
    EXPECT_EQ(filesIn(logDir), (std::set<std::string>{"wq_master_4.info", "wq_my_4.cnf"}));

    // The index writes nothing: the pair read does not exist.
    record_.jobs.clear();
    // A fresh directory, because the pair of job 4 still lies in the first one.
    const std::string emptyDir = dir_ + "/logs/empty";
    taskOptions("ToTime=500\nDestinationInstanceId=3\n" + std::to_string(0x127c15c8) + "=1\n" +
                std::to_string(0x86f6b98) + "=" + emptyDir + "\n");
    // The successful fetch above left a job number behind. With 0 the file name has no number,
    // hence "wq_master_.info", and opening it gives error 2, no such file.
    ctl_.unixCompanion->m_newestMySqlIndexJobId = 0;
    EXPECT_EQ(ctl_.FetchMySqlIndexMetadata(false), -1);
    EXPECT_TRUE(log_->has("opening [" + emptyDir + "/wq_master_.info] file got error:2"));

    // The double now fails before it writes a file, so the fetch ends at the index call and logs a
    // different message.
    record_.failFiles = true;
    EXPECT_EQ(ctl_.FetchMySqlIndexMetadata(false), -1);
    EXPECT_TRUE(log_->has("Failed to fetch optional Files from index"));

    // Without the index service (the host's own) the fetch fails.
    FsrSetMySqlIndexServiceMaker(nullptr);
    taskOptions("ToTime=500\nDestinationInstanceId=3\n" + std::to_string(0x127c15c8) + "=0\n");
    // failFiles is still set, but without a service nothing consults it; the message checked next
    // tells this cause from the earlier one.
    EXPECT_EQ(ctl_.FetchMySqlIndexMetadata(true), -1);
    EXPECT_TRUE(log_->has("The MySQL index service is not available"));
}

}  // namespace
