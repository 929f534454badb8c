// Platform services: settings, journal, job control, task options, results store, time stamps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/events.h"
#include "platform/jobcontrol.h"
#include "platform/journal.h"
#include "platform/log.h"
#include "platform/results.h"
#include "platform/settings.h"
#include "platform/storage.h"
#include "platform/taskoptions.h"
#include "platform/timestamps.h"
#include "tests/log_capture.h"

namespace fs = std::filesystem;

namespace {

// A temporary directory with a settings file that FSR_SETTINGS points at.
class PlatformServicesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the template must be a writable array,
        // and dir_ can only be taken from it afterwards.
        char tmpl[] = "/tmp/fsr-platsvc-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        results_ = dir_ + "/results";
        fs::create_directories(results_);
        // Runs after the results directory exists, so each test starts with settings that name a
        // directory already on disk.
        writeSettings("");
    }
    void TearDown() override
    {
        // The variable goes first and the reloads follow, so the settings and task options of this
        // test do not carry over to the next one. The error_code form of remove_all keeps a failed
        // cleanup from throwing.
        unsetenv("FSR_SETTINGS");
        WQPlatformInfo::ReloadForTests();
        FsrTaskOptionsReloadForTests();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Writes the settings file with [Platform] JobResultsDir and the extra text, and reloads.
    void writeSettings(const std::string& extra, bool withResultsDir = true)
    {
        // The extra text is written while [Platform] is still the current section. Lines before
        // its first section header therefore become [Platform] keys, which is how tests pass
        // ClientName, LogFile or GlobalParamsFile.
        std::ofstream out(dir_ + "/settings.ini");
        out << "[Platform]\n";
        if (withResultsDir)
            out << "JobResultsDir=" << results_ << "\n";
        out << "TaskOptionsFile=" << dir_ << "/task.ini\n";
        out << extra;
        // Closed by hand because the reload below reads the file, and text still in the stream's
        // buffer would be missing from it.
        out.close();
        setenv("FSR_SETTINGS", (dir_ + "/settings.ini").c_str(), 1);
        WQPlatformInfo::ReloadForTests();
    }
    void writeTaskOptions(const std::string& text)
    {
        // The unnamed stream is destroyed at the end of this statement, so the file is complete
        // before the reload.
        std::ofstream(dir_ + "/task.ini") << text;
        FsrTaskOptionsReloadForTests();
    }
    // Reads the journal below the current results_, so a test that changes results_ also changes
    // which file is read. A file that does not exist gives an empty vector, and a line that is not
    // valid JSON throws and fails the test.
    std::vector<nlohmann::json> journal() const
    {
        std::vector<nlohmann::json> lines;
        std::ifstream in(results_ + "/job-events.jsonl");
        std::string line;
        while (std::getline(in, line))
            lines.push_back(nlohmann::json::parse(line));
        return lines;
    }
    // A file that cannot be opened gives an empty string, so callers compare with the full
    // expected text.
    static std::string readFile(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string dir_;
    // Both the value written as JobResultsDir and the place where journal() looks, so call
    // writeSettings again after changing it.
    std::string results_;
};

TEST_F(PlatformServicesTest, SettingsLookupsAndDefaults)
{
    writeSettings(
        "[Ovkerel]\nOptimizeRunLengths=\n"
        "[Wqd]\nnKEEPALIVEINTERVAL=5\nbig=0x100000005\nhexkey=0x10\nnegative=-5\nbad=12abc\n"
        "[FileSystemAgent]\nisRestoreAsSparseFile=Yes\nRemoveBeforeOpen=1\n");
    WQPlatformInfo info;

    // Each row gives the exact return value and the value left in the output. The key "negative"
    // holds -5 and is stored wrapped in the unsigned type, as 18446744073709551611, and "hexkey"
    // holds 0x10 and is read as 16.
    struct NumberCase {
        const char* section;
        const char* key;
        int found;
        uint64_t value;
    } numbers[] = {
        {"Wqd", "nKEEPALIVEINTERVAL", 1, 5},
        {"Wqd", "hexkey", 1, 16},
        {"Wqd", "big", 1, 0x100000005ull},
        {"Wqd", "negative", 1, static_cast<uint64_t>(-5)},
        {"Wqd", "bad", 0, 77},  // not a number: default kept
        {"Wqd", "missing", 0, 77},
        {"NoSection", "nKEEPALIVEINTERVAL", 0, 77},
    };
    for (const NumberCase& c : numbers) {
        // Set again for each row, so that a lookup that finds nothing must leave 77 and cannot
        // pass on the result of the row before.
        uint64_t out = 77;
        EXPECT_EQ(info.getNumber(c.section, c.key, &out), c.found) << c.key;
        EXPECT_EQ(out, c.value) << c.key;
    }

    // The 32-bit overload cuts the 64-bit value and leaves `out` alone when missing.
    unsigned int small = 9;
    EXPECT_NE(info.getNumber("Wqd", "big", &small), 0);
    // 0x100000005 is 4294967296 + 5, and the low 32 bits keep only the 5.
    EXPECT_EQ(small, 5u);
    // Back to 9, since the 5 left by the lookup above would not show whether the next call wrote
    // anything.
    small = 9;
    EXPECT_EQ(info.getNumber("Wqd", "missing", &small), 0);
    EXPECT_EQ(small, 9u);

    // An empty value exists; a missing one does not.
    std::string text = "default";
    EXPECT_NE(info.getString("Ovkerel", "OptimizeRunLengths", text), 0);
    EXPECT_EQ(text, "");
    text = "default";
    EXPECT_EQ(info.getString("Ovkerel", "Missing", text), 0);
    EXPECT_EQ(text, "default");
    // Four bytes are just enough for "Yes" and its terminator.
    char buffer[4] = "xx";
    EXPECT_NE(info.getString("FileSystemAgent", "isRestoreAsSparseFile", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "Yes");

    // Starts as true because getBoolean writes false for a missing key, unlike getNumber and
    // getString, which keep the caller's value.
    bool flag = true;
    info.getBoolean("FileSystemAgent", "Missing", flag);
    EXPECT_FALSE(flag);
    EXPECT_TRUE(WQPI_FileSystemAgent::getRemoveBeforeOpen());
}

TEST_F(PlatformServicesTest, ClientFactsFollowPlatformSection)
{
    // ClientName falls into [Platform]. The client record beta can be reached by name, by Id 42
    // and by Guid g-1, and the [App:2:9] section points to it through Client.
    writeSettings(
        "ClientName=alpha\n[Client:beta]\nId=42\nNAS=yes\nGuid=g-1\nCeleraCIFSPath=/cifs\n"
        "[Hosts]\nbeta.example=beta\n[App:2:9]\nClient=beta\nSingleInstanceSilo=1\n[App:2:10]\nBackupSet=0\n");
    EXPECT_STREQ(WQPI_Focus::getFocusClientName(true), "alpha");
    ASSERT_NE(WQPI_CommClient::getJobResultsDirectory("alpha"), nullptr);
    EXPECT_EQ(std::string(WQPI_CommClient::getJobResultsDirectory("alpha")), results_);
    // The agent directory falls back to the job-results directory.
    ASSERT_NE(WQPI_ApplicationAgentBase::getAgentDirectory("alpha"), nullptr);
    EXPECT_EQ(std::string(WQPI_ApplicationAgentBase::getAgentDirectory("alpha")), results_);
    EXPECT_EQ(WQPI_ApplicationAgentBase::invalidApplicationAgentType("alpha"), 0);

    WQPlatformInfo info;
    std::string name;
    EXPECT_TRUE(info.getClientNameFromHostName("beta.example", name));
    EXPECT_EQ(name, "beta");
    EXPECT_FALSE(info.getClientNameFromHostName("nowhere.example", name));
    // alpha has no [Client:alpha] section; being the ClientName is enough for the focus to be
    // accepted, while a name found nowhere is refused.
    EXPECT_TRUE(info.setFocus("alpha"));
    EXPECT_FALSE(info.setFocus("unknown-client"));

    uint64_t id = 0;
    bool nas = false;
    // The WQClient getters return 0 for success, the opposite of the settings lookups, where
    // nonzero means found.
    EXPECT_EQ(WQClient("beta").getClientId(id), 0);
    EXPECT_EQ(id, 42u);
    // The ul suffix makes this a lookup by number, and the string "g-1" further down is matched
    // against Guid instead of the section name.
    EXPECT_EQ(WQClient(42ul).isNASClient(nas), 0);
    EXPECT_TRUE(nas);
    std::string shortName;
    EXPECT_EQ(WQClient("g-1").getShortName(shortName), 0);
    EXPECT_EQ(shortName, "beta");
    // An unlikely start value shows that the failed lookup leaves the output as it was.
    int os = -7;
    EXPECT_NE(WQClient("nobody").getOperatingSystemId(os), 0);
    EXPECT_EQ(os, -7);

    // Applications: their client and backup set; the Celerra path of a client record.
    ApplicationId app(2, 9);
    bool silo = false;
    ASSERT_NE(app.getBackupSet(), nullptr);
    EXPECT_EQ(app.getBackupSet()->hasSingleInstanceSilo(silo), 0);
    EXPECT_TRUE(silo);
    // id already holds 42 from the earlier lookup, so the return value is what shows that the
    // application led to its client.
    EXPECT_EQ(app.getClient().getClientId(id), 0);
    EXPECT_EQ(id, 42u);
    // BackupSet=0 in [App:2:10] takes the backup set away, whereas [App:2:9] has one without
    // setting that key.
    EXPECT_EQ(ApplicationId(2, 10).getBackupSet(), nullptr);
    std::string cifs;
    // There is no [App:42:33] section. The first argument is the client's Id, and the path comes
    // from the record of beta.
    EXPECT_EQ(ApplicationTypeFS(42, 33).getCeleraCIFSpath(cifs), 0);
    EXPECT_EQ(cifs, "/cifs");

    // Without a job-results directory there is none, and the agent directory fails too.
    writeSettings("ClientName=alpha\n", false);
    EXPECT_EQ(WQPI_CommClient::getJobResultsDirectory("alpha"), nullptr);
    EXPECT_EQ(WQPI_ApplicationAgentBase::getAgentDirectory("alpha"), nullptr);
    EXPECT_NE(WQPI_PlatformBase::getLastError(), 0u);
}

TEST_F(PlatformServicesTest, SetStringPersistsAndDeletes)
{
    WQPlatformInfo info;
    EXPECT_NE(info.setString("SyncMap", "last", "1234", 3), 0);
    // The reload drops what is held in memory, so the value read next has to come from the file.
    WQPlatformInfo::ReloadForTests();
    std::string value;
    EXPECT_NE(info.getString("SyncMap", "last", value), 0);
    EXPECT_EQ(value, "1234");
    // The rest of the file survives the rewrite.
    EXPECT_NE(info.getString("Platform", "JobResultsDir", value), 0);
    EXPECT_TRUE(info.delRegField("SyncMap", "last"));
    // The first call removed the key, so a second one has nothing to delete and reports false.
    EXPECT_FALSE(info.delRegField("SyncMap", "last"));
    // Reloaded once more to show that the deletion reached the file and not just the loaded copy.
    WQPlatformInfo::ReloadForTests();
    EXPECT_EQ(info.getString("SyncMap", "last", value), 0);
}

TEST_F(PlatformServicesTest, GlobalParamsRecoverySeconds)
{
    // The same key, UpdateRecoverySec_29, is given here as 60 and in the [GlobalParams] section as
    // 999, so the result tells which source was used.
    std::ofstream(dir_ + "/global.ini") << "[GlobalParams]\nUpdateRecoverySec_29=60\n";
    writeSettings("GlobalParamsFile=" + dir_ +
                  "/global.ini\n[GlobalParams]\nUpdateRecoverySec=120\nUpdateRecoverySec_29=999\nName=v\n");
    std::string out;
    EXPECT_EQ(WQGlobalParam::getUpdateRecoverySec(29, out), 0);
    EXPECT_EQ(out, "60");  // the file wins over the section
    // No key ends in _5, so the lookup falls back to the plain UpdateRecoverySec. That key stands
    // only in the settings section, so having a separate file does not switch the section off.
    EXPECT_EQ(WQGlobalParam::getUpdateRecoverySec(5, out), 0);
    EXPECT_EQ(out, "120");
    // getProperty returns nonzero when it finds the key, while getUpdateRecoverySec returns 0 for
    // success.
    EXPECT_NE(WQGlobalParam::getProperty("Name", out), 0);
    EXPECT_EQ(out, "v");

    // global.ini is still on disk, but the settings no longer name it and have no [GlobalParams]
    // section, so no value is left to find.
    writeSettings("");
    EXPECT_NE(WQGlobalParam::getUpdateRecoverySec(5, out), 0);
}

TEST_F(PlatformServicesTest, EventWithArgumentsIsJournalled)
{
    EvEvent event;
    event.setJobId(77);
    // The C++ type of each argument picks the type number in the journal: unsigned long gives 10,
    // int gives 5 and a string gives 11.
    event << 402653185ul << -3 << "text";
    char buffer[1024] = {};
    // Formatting neither uses up the arguments nor writes to the journal. The critical event below
    // still carries all three, and the journal ends with two lines, not three.
    event.evPrintf(0x12345678, buffer, sizeof buffer, 0);
    EXPECT_STREQ(buffer, "Event 0x12345678 [402653185, -3, text]");
    EXPECT_EQ(event.CriticalEvent(0x17000029, 0, 0), 0);
    event.MinorEvent(0x17000036);  // no arguments: those of the first event are gone

    auto lines = journal();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["kind"], "event");
    EXPECT_EQ(lines[0]["severity"], "critical");
    EXPECT_EQ(lines[0]["code"], "0x17000029");
    EXPECT_EQ(lines[0]["job"], 77);
    EXPECT_TRUE(lines[0].contains("time"));
    nlohmann::json expected =
        nlohmann::json::parse(R"([{"type":10,"value":402653185},{"type":5,"value":-3},{"type":11,"value":"text"}])");
    EXPECT_EQ(lines[0]["args"], expected);
    EXPECT_EQ(lines[1]["severity"], "minor");
    EXPECT_TRUE(lines[1]["args"].empty());
}

TEST_F(PlatformServicesTest, PendingCauseAndJobControlAreJournalled)
{
    WQJobCtrlClient ctrl(0);
    EXPECT_TRUE(ctrl.Init2(77, "caller", 4, 4, nullptr, nullptr));
    EXPECT_EQ(ctrl.GetJobID(), 77);
    WQRstJobClient client;
    ASSERT_TRUE(client.init("caller", 77, 4, false, nullptr));
    // Arguments collect in the client until a pending cause is set, which writes them to the
    // journal and clears them.
    client << "user1" << 12;
    client.setPendingCause(0x17000073, {}, false, 300, 0);
    client << " [boom]";
    client.setPendingCauseAndEvent(0x170000b5, 9, 0, false, 300);
    EXPECT_TRUE(client.addJobProgress(20));
    client.complete(3, 1, 0);
    EXPECT_TRUE(ctrl.finishedWorkWithoutExit(120000));

    auto lines = journal();
    // The journal keeps the order of the calls: two lines come before the first pending cause at
    // index 2, then the cause with an event, the progress, the completion with status 3 and the
    // finished work. GetJobID adds no line.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0]["kind"], "job-control");
    EXPECT_EQ(lines[0]["flags"], 4);
    EXPECT_EQ(lines[2]["kind"], "pending-cause");
    EXPECT_EQ(lines[2]["code"], "0x17000073");
    EXPECT_EQ(lines[2]["messageType"], 300);
    EXPECT_EQ(lines[2]["args"], nlohmann::json::parse(R"([{"type":11,"value":"user1"},{"type":5,"value":12}])"));
    EXPECT_EQ(lines[3]["event"], true);
    EXPECT_EQ(lines[3]["args"].size(), 1u);
    EXPECT_EQ(lines[4]["kind"], "progress");
    EXPECT_EQ(lines[5]["status"], 3);
    EXPECT_EQ(lines[6]["op"], "finished");
}

TEST_F(PlatformServicesTest, JobClientInitFailureIsInjectable)
{
    writeSettings("FailJobClientInit=1\n");
    WQRstJobClient failing;
    EXPECT_FALSE(failing.init("x", 1, 4, false, nullptr));
    EXPECT_FALSE(failing.isInitialized());

    // FailJobClientInit=1 is still in force here, so the successful init below shows that the
    // hook's answer comes before the setting.
    WQJobClient::SetInitHookForTests([] { return true; });
    WQRstJobClient hooked;
    EXPECT_TRUE(hooked.init("x", 1, 4, false, nullptr));
    // The hook is static and would outlive this test, so an empty function removes it.
    WQJobClient::SetInitHookForTests({});
}

TEST_F(PlatformServicesTest, JournalKeepsLinesWholeForBadNames)
{
    // Item names are bytes, not always UTF-8; the line must still be one valid JSON object.
    EvEvent event(3);
    // The byte 0xff never occurs in UTF-8, and a raw newline would split the entry in two for a
    // reader that goes line by line.
    event << "bad\xff\nname";
    event.MajorEvent(0x17000017);
    // journal() parses every line by itself, so one entry without an exception means that the
    // newline was escaped and the bad byte did not break the JSON.
    auto lines = journal();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["severity"], "major");
    EXPECT_EQ(lines[0]["args"][0]["type"], 11);
}

TEST_F(PlatformServicesTest, JournalFollowsARemovedFileAndAMovedDirectory)
{
    // The journal stays open between lines: a line after the file was removed, or after the
    // results directory changed, must still land in the file that the path names.
    WQRstJobClient client;
    client.init("x", 1, 4, false, nullptr);
    // Makes sure that the journal has been written, and so opened, before its file is taken away.
    ASSERT_FALSE(journal().empty());
    fs::remove(results_ + "/job-events.jsonl");
    EXPECT_EQ(client.setPendingCause(0x17000029), 0);
    auto lines = journal();
    // Just one line: the file was created anew and does not hold the entry that init wrote to the
    // removed one.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["kind"], "pending-cause");

    // Kept so that the first journal can be read again at the end, as journal() follows results_.
    const std::string first = results_;
    results_ = dir_ + "/results2";
    fs::create_directories(results_);
    // Writes the new results_ into the settings and reloads them. The client is not created again,
    // so its next line has to find the new directory by itself.
    writeSettings("");
    EXPECT_TRUE(client.addJobProgress(20));
    lines = journal();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["kind"], "progress");
    // Reading the first directory again shows its single line unchanged, so the progress line went
    // to the new place only.
    results_ = first;
    EXPECT_EQ(journal().size(), 1u);
}
TEST_F(PlatformServicesTest, LogWriterFromSettings)
{
    std::string logPath = dir_ + "/restore.log";
    writeSettings("LogFile=" + logPath + "\nLogLevel=2\n");
    // The log writer is global to the process. The one in use is kept here and put back below, so
    // that later tests do not write into this test's directory.
    auto saved = std::atomic_load(&g_ptrLogWriter);
    InitLogWriterFromSettings();
    // With LogLevel=2 a message at level 2 is written and one at level 3 is dropped.
    FSR_LOG(2, "level two %d", 2);
    FSR_LOG(3, "level three");
    EvDebug::Debug("InitializeJobOptions", "debug line %s", "x");
    // Put back before the file is searched, so nothing more is logged to it through the global
    // writer.
    std::atomic_store(&g_ptrLogWriter, saved);
    fsrtest::CapturingLog log(logPath);
    EXPECT_TRUE(log.has("level two 2"));
    EXPECT_FALSE(log.has("level three"));
    EXPECT_TRUE(log.has("InitializeJobOptions"));
    EXPECT_TRUE(log.has("debug line x"));
}

TEST_F(PlatformServicesTest, JournalWithoutDirectoryNeverFails)
{
    writeSettings("", false);
    // The journal has no path when JobResultsDir is not set, and the calls below still report
    // success although nothing is written.
    EXPECT_EQ(FsrJournal::Path(), "");
    EvEvent event;
    event << 1;
    EXPECT_EQ(event.CriticalEvent(0x17000029), 0);
    WQRstJobClient client;
    client.init("x", 1, 4, false, nullptr);
    EXPECT_EQ(client.setPendingCause(0x17000029), 0);
    EXPECT_TRUE(client.addJobProgress(20));
    // SetUp created results_ on disk, so the missing file shows that the journal follows the
    // settings and not a directory that happens to exist.
    EXPECT_FALSE(fs::exists(results_ + "/job-events.jsonl"));
}

TEST_F(PlatformServicesTest, ArbiterDispatchesByDefaultAndTakesTestRules)
{
    int failed = 0, stop = 0, terminate = 0;
    RestoreArbiter arbiter(&failed, &stop, &terminate);
    // Starts as true so that the false expected below must have been written by the handler.
    bool skip = true;
    EXPECT_EQ(arbiter.messageHandler(nullptr, nullptr, nullptr, nullptr, &skip), 0);
    EXPECT_FALSE(skip);

    // Rules get the skip flag by reference, while the arbiter's own handler takes a pointer. The
    // odd result -1 shows that their return value is passed on as it is.
    struct SkipAll : RestoreArbiterRules {
        int messageHandler(const void*, const void*, const void*, const void*, bool& s) override
        {
            s = true;
            return -1;
        }
    } rules;
    // The arbiter already exists at this point, so the rules are looked up at each call and not
    // fixed in its constructor.
    RestoreArbiter::SetRulesForTests(&rules);
    EXPECT_EQ(arbiter.messageHandler(nullptr, nullptr, nullptr, nullptr, &skip), -1);
    EXPECT_TRUE(skip);
    // The static pointer refers to a local object and has to be cleared before that object goes
    // out of scope.
    RestoreArbiter::SetRulesForTests(nullptr);
}

TEST_F(PlatformServicesTest, TaskOptionsFromFile)
{
    // Numbered sections serve the scheduler calls and [rst] serves the task classes. Option keys
    // may be decimal or hexadecimal: 1126346877 is 0x4322b07d, and 1586752120 is 0x5E93EA78. A
    // suffix such as .1 adds another value to the same option.
    writeTaskOptions(
        "[7]\n27=0\n63=maybe\n[1]\n0=/tmp/map.txt\n"
        "[rst]\n1126346877=oracle\n0x1438f83a=true\n1586752120=<a/>\n1586752120.1=<b/>\n"
        "AppTypeId=29\nxml=<JobOption><f2><f12>1</f12><f8>29</f8><f3>x</f3><f3>y</f3></f2></JobOption>\n");
    SchedularInterfaceNet scheduler;
    bool value = true;
    // The second argument picks the section and the last one the key, so this reads 27 in [7]. The
    // string form below is given no key and reads key 0.
    EXPECT_TRUE(scheduler.GetTaskOptionBoolean(5, 7, value, 27));
    EXPECT_FALSE(value);
    value = true;
    EXPECT_FALSE(scheduler.GetTaskOptionBoolean(5, 7, value, 63));  // not a boolean
    EXPECT_FALSE(scheduler.GetTaskOptionBoolean(5, 7, value, 99));
    EXPECT_TRUE(value);
    char buffer[1024] = "junk";
    EXPECT_TRUE(scheduler.GetTaskOptionString(5, 1, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "/tmp/map.txt");
    // A failed string lookup empties the buffer, which still held the map path, while a failed
    // boolean lookup leaves its output alone.
    EXPECT_FALSE(scheduler.GetTaskOptionString(5, 2, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "");

    EvRstTask task(5, 0, nullptr, false, false);
    std::string text;
    EXPECT_EQ(task.getOptionString(0x4322b07d, text), 0);
    EXPECT_EQ(text, "oracle");
    bool flag = false;
    EXPECT_EQ(task.getOptionBool(0x1438f83a, flag), 0);  // hex key
    EXPECT_TRUE(flag);
    EXPECT_NE(task.getOptionBool(0x63484843, flag), 0);
    std::vector<std::string> list;
    // The list form gathers the plain key first and the suffixed one after it. EvAdmTask reads the
    // same [rst] section as EvRstTask.
    EXPECT_EQ(EvAdmTask(5).getOptionString(0x5E93EA78, list), 0);
    EXPECT_EQ(list, (std::vector<std::string>{"<a/>", "<b/>"}));
    uint64_t appType = 0;
    EXPECT_EQ(task.getAppTypeId(appType), 0);
    EXPECT_EQ(appType, 29u);

    std::string xml;
    ASSERT_EQ(task.getXMLOptions(xml), 0);
    XMLDecoder decoder;
    ASSERT_EQ(decoder.initialize(), 0);
    TMMsg::JobOption message;
    ASSERT_EQ(decoder.unSerialize(message, xml), 0);
    CNMessageBase group;
    // Fields are addressed by number, and number n is the element named f followed by n. Group 2
    // is therefore the f2 element, and 12, 8 and 3 are looked up inside it.
    ASSERT_EQ(message.getmessage(2, group), 0);
    uint64_t destType = 0;
    EXPECT_TRUE(group.has(12));
    EXPECT_EQ(group.getuint(8, destType), 0);
    EXPECT_EQ(destType, 29u);
    // A repeated element gives one entry per occurrence, in document order. The list still held
    // two values from the task option, and they are replaced, not added to.
    EXPECT_EQ(group.getstringlist(3, list), 0);
    EXPECT_EQ(list, (std::vector<std::string>{"x", "y"}));
    EXPECT_NE(decoder.unSerialize(message, "<unclosed>"), 0);
}

TEST_F(PlatformServicesTest, ResultsStoreWritesJobFolderFiles)
{
    StoreResults store(2, 77, true, nullptr);
    std::string folder = results_ + "/WQ_JobResults/2/0/77";
    EXPECT_EQ(store.getDirectory(), folder);
    EXPECT_TRUE(fs::is_directory(folder));
    // StoreResults returns true for failure and false for success, so the expectations in this
    // test read the other way round from those on the settings.
    EXPECT_TRUE(store.putLine("before open", true));  // failure: nothing open
    ASSERT_FALSE(store.openFile(2, true, false));
    EXPECT_FALSE(store.putLine("BeginIndexedRestore pid:1", true));
    // The trailing space belongs to the object's name and is kept. With the separator before the
    // status, the line has two spaces ahead of the 5.
    EXPECT_FALSE(store.setRestoreStatusOnObject("/a/b file ", 5, false));
    EXPECT_FALSE(store.putLine("EndIndexedRestore pid:1", false));
    EXPECT_FALSE(store.closeFile());
    EXPECT_TRUE(store.closeFile());
    EXPECT_EQ(readFile(folder + "/RestoreResults.txt"),
              "BeginIndexedRestore pid:1\n/a/b file  5\nEndIndexedRestore pid:1\n");
    std::string raw;
    EXPECT_FALSE(store.openRaw(2, raw));
    EXPECT_EQ(raw, folder + "/RestoreResults.raw");
    EXPECT_TRUE(store.openFile(9, true, false));  // unknown kind
    // create_symlink throws if the name is taken, so getting past this line shows that the openRaw
    // above gave out the path without leaving a file there. The next openRaw removes the link.
    fs::create_symlink(dir_ + "/raw-elsewhere", raw);
    EXPECT_FALSE(store.openRaw(2, raw));
    EXPECT_FALSE(fs::is_symlink(raw));

    // A planted symbolic link is not written through.
    fs::remove(folder + "/RestoreResults.txt");
    fs::create_symlink(dir_ + "/elsewhere", folder + "/RestoreResults.txt");
    // Opening fails when the name is a link, whereas openRaw removes the link and succeeds.
    EXPECT_TRUE(store.openFile(2, true, false));
    EXPECT_FALSE(fs::exists(dir_ + "/elsewhere"));

    writeSettings("", false);
    StoreResults none(2, 77, true, nullptr);
    EXPECT_EQ(none.getDirectory(), "");
    EXPECT_TRUE(none.openFile(2, true, false));
    EXPECT_TRUE(none.openRaw(2, raw));
}

// Converts Unix seconds to Windows file time, which counts units of 100 nanoseconds from the year
// 1601. For 1000000000 this gives 10000000000000000 + 116444736000000000 = 126444736000000000.
long long ticksOf(time_t unixTime)
{
    return static_cast<long long>(unixTime) * 10000000LL + 116444736000000000LL;
}

TEST_F(PlatformServicesTest, TimestampHandlerAppliesDeepestFirst)
{
    std::string top = dir_ + "/tree";
    std::string sub = top + "/sub";
    fs::create_directories(sub);
    // A symbolic link may be made before its target exists; the next line creates the target.
    fs::create_symlink(dir_ + "/target", dir_ + "/link");
    std::ofstream(dir_ + "/target") << "x";
    struct stat before {};
    ASSERT_EQ(stat((dir_ + "/target").c_str(), &before), 0);

    StoreResults store(2, 5, true, nullptr);
    // The handler reports the outcome of each entry through this store, so the results file has to
    // be open before Apply runs.
    ASSERT_FALSE(store.openFile(2, true, false));
    CRestoreTimestampHandler handler(2, 5, nullptr, &store);
    CTimestampData parent, child, link, missing;
    parent.SetFileName(top);
    parent.SetModifiedTime(ticksOf(1000000000));
    parent.SetAccessTime(ticksOf(1000000001));
    child.SetFileName(sub);
    child.SetReportingFileName("//share/sub");
    child.SetModifiedTime(ticksOf(1100000000));  // no access time: left as it is
    link.SetFileName(dir_ + "/link");
    link.SetModifiedTime(ticksOf(1200000000));
    missing.SetFileName(dir_ + "/gone");
    missing.SetModifiedTime(ticksOf(1300000000));
    ASSERT_FALSE(handler.Add(parent).IsError());
    ASSERT_FALSE(handler.Add(&child, 3).IsError());
    ASSERT_FALSE(handler.AddLongpath(link, 3).IsError());
    ASSERT_FALSE(handler.Add(missing).IsError());
    // A child created after the entries were queued changes the parent's time; Apply fixes it.
    std::ofstream(top + "/late") << "y";

    EXPECT_TRUE(handler.Apply().IsError());  // the missing entry fails, the others are applied
    struct stat st {};
    ASSERT_EQ(stat(top.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(st.st_atime, 1000000001);
    ASSERT_EQ(stat(sub.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1100000000);
    // A link at an entry's name is neither followed nor given the directory's times.
    ASSERT_EQ(lstat((dir_ + "/link").c_str(), &st), 0);
    EXPECT_NE(st.st_mtime, 1200000000);
    ASSERT_EQ(stat((dir_ + "/target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, before.st_mtime);  // the link's target is untouched

    // Closed before the file is read back, so that the lines are complete.
    store.closeFile();
    std::string lines = readFile(store.getDirectory() + "/RestoreResults.txt");
    // An entry with a reporting name is listed under that name and not under its real path.
    // Applied entries get status 5, and both the missing path and the link get 3.
    EXPECT_NE(lines.find("//share/sub 5\n"), std::string::npos);
    EXPECT_NE(lines.find(top + " 5\n"), std::string::npos);
    EXPECT_NE(lines.find(dir_ + "/gone 3\n"), std::string::npos);
    EXPECT_NE(lines.find(dir_ + "/link 3\n"), std::string::npos);

    EXPECT_FALSE(handler.Close().IsError());
    // The same entry was accepted earlier, so it is the closed handler that refuses it.
    EXPECT_TRUE(handler.Add(parent).IsError());
}

TEST_F(PlatformServicesTest, StorageLayerIsNotAvailableUnlessATestProvides)
{
    EXPECT_FALSE(RZHSMServiceHelper::IsFSFDriverLoaded());
    RZHSMLowLevelCtx ctx(2);
    EXPECT_FALSE(ctx.isAvailable());
    EXPECT_EQ(ctx.getByFileName("/tmp"), nullptr);
    auto root = RZHSMMntTab::find(dir_.c_str());
    ASSERT_TRUE(root.has_value());
    EXPECT_FALSE(root->type.empty());

    struct Stubs : RZHSMProvider {
        // Makes a new object on each call, so the equal pointers below can only come from the
        // context keeping the first one.
        std::unique_ptr<RZHSMLowLevel> create(const char*, int) override
        {
            struct Stub : RZHSMLowLevel {
                int isStub() override { return 1; }
            };
            return std::make_unique<Stub>();
        }
    } provider;
    // Set after the context was built, and the context becomes available at once, so it asks for
    // the provider at the time of use.
    RZHSMLowLevelCtx::SetProviderForTests(&provider);
    EXPECT_TRUE(ctx.isAvailable());
    RZHSMLowLevel* object = ctx.getByFileName("/x");
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->isStub(), 1);
    EXPECT_EQ(ctx.getByFileName("/x"), object);  // kept per path
    // The provider is a local object, so the static pointer to it is cleared while it still
    // exists.
    RZHSMLowLevelCtx::SetProviderForTests(nullptr);

    RZHSMMigratedDirTrees trees(true, "alpha");
    trees.addTree("/data/a/b");
    // Starts as true because the return value only tells whether the question could be answered;
    // the answer itself is written here.
    bool migrated = true;
    EXPECT_EQ(trees.wasDirMigrated("/data/a", migrated), 0);
    EXPECT_FALSE(migrated);
    // /data/a lies above the tree /data/a/b, so it was not migrated itself but has a migrated
    // directory below it. /data/a/b/c lies inside the tree and counts as migrated.
    EXPECT_TRUE(trees.wasAnySubDirMigrated("/data/a"));
    EXPECT_EQ(trees.wasDirMigrated("/data/a/b/c", migrated), 0);
    EXPECT_TRUE(migrated);
    // /data/ab is a sibling of /data/a and has no tree below it, although the two names begin
    // alike.
    EXPECT_FALSE(trees.wasAnySubDirMigrated("/data/ab"));
}

}  // namespace
