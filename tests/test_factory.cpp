/*
 * Drives the restore objects factory without running a restore: its job options, destination
 * rules, stored constructor values, frees and the validation check. The fixture points the
 * platform settings at a temporary directory whose settings file names a task options file, and
 * swaps the global log writer for a capturing one. A test that needs options rewrites that file,
 * builds a factory, calls InitializeJobOptions and then reads the getters and the captured log.
 * Settings and log writer are process-wide, so the teardown has to put them back.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "platform/item_header.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/taskoptions.h"
#include "restore/controller/messages.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"

namespace {

using FactoryLog = fsrtest::CapturingLog;

// A source-path array as the parameters handler allocates it, paths as heap copies.
FSRSrcPath* makeSrcPaths(const std::vector<std::string>& paths)
{
    // No paths gives a null array, which goes with the count of 0 that makeFactory takes from the
    // same vector.
    if (paths.empty())
        return nullptr;
    auto* array = new FSRSrcPath[paths.size()];
    for (size_t i = 0; i < paths.size(); ++i) {
        array[i].index = i;
        // The strings come from malloc and the array from new[], so whoever releases them needs
        // free for each path and delete[] for the array. The tests hand both to the factory and
        // release neither.
        array[i].path = strdup(paths[i].c_str());
    }
    return array;
}

class FactoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name into this buffer, so it has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/fsr-factory-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        log_ = std::make_shared<FactoryLog>();
        savedLog_ = g_ptrLogWriter;
        g_ptrLogWriter = log_;
        const std::string settings = dir_ + "/settings.ini";
        std::ofstream(settings) << "[Platform]\nTaskOptionsFile=" << dir_ << "/task.ini\n";
        // The variable must be set before the reload, and the settings file must already be
        // written, or the reload would not find the task options path of this test.
        setenv("FSR_SETTINGS", settings.c_str(), 1);
        WQPlatformInfo::ReloadForTests();
        writeTaskOptions("");
    }
    // The variable is cleared before the two reloads so that they no longer pick up this test's
    // files, and the directory goes last.
    void TearDown() override
    {
        g_ptrLogWriter = savedLog_;
        unsetenv("FSR_SETTINGS");
        WQPlatformInfo::ReloadForTests();
        FsrTaskOptionsReloadForTests();
        std::filesystem::remove_all(dir_);
    }
    // Replaces the whole file, so options of an earlier case do not linger. The temporary stream
    // is closed at the end of its statement, which puts the text on disk before the reload reads
    // it.
    void writeTaskOptions(const std::string& text)
    {
        std::ofstream(dir_ + "/task.ini") << text;
        FsrTaskOptionsReloadForTests();
    }
    // The array and its count come from the same vector, so they cannot disagree. The defaults
    // give one path and the destination "/dest", which SetDestDirRules relies on for the cases
    // that change nothing.
    std::unique_ptr<FsRestoreUnixObjectsFactory> makeFactory(uint64_t options,
                                                             const std::vector<std::string>& paths = {"/a"},
                                                             const char* dest = "/dest")
    {
        return std::make_unique<FsRestoreUnixObjectsFactory>(
            nullptr, makeSrcPaths(paths), static_cast<int>(paths.size()), const_cast<char*>(dest), options, nullptr);
    }

    std::string dir_;
    std::shared_ptr<FactoryLog> log_;
    std::shared_ptr<CLogWriterInterface> savedLog_;
};

// The rows fill these fields by position, so the order of the six flags has to match the columns
// of the table; swapping two of them would still compile.
struct JobOptionCase {
    const char* name;
    const char* taskOptions;
    bool stubsOnly, onlyIfExists, doNotOverwrite, skipForks, dataNotStub, validateOnly;
    const char* logged;  // one line the case must write, or null
};

TEST_F(FactoryTest, JobOptionsAreReadFromTheTaskOptions)
{
    // Option keys may be written in hex or decimal: 0x67D7F74F and 1742206799 are the same number.
    // With that key at 0 existing files are not overwritten, while a missing key only logs the
    // failed query and leaves the flag off. The last two rows differ just in 0x3C476952: with 3
    // the validate-only request is dropped, with 2 it stands.
    const JobOptionCase cases[] = {
        {"nothing set: every option off", "", false, false, false, false, false, false,
         "Failed to query if \"Overwrite Files\" option is selected"},
        {"overwrite stubs only", "[7]\n5=1\n", true, false, false, false, false, false,
         "Unconditionally overwrite stubs only is ON"},
        {"restore only if exists", "[7]\n49=true\n", false, true, false, false, false, false,
         "User selected option to restore only if file exists"},
        {"an unreadable boolean counts as off", "[7]\n49=maybe\n56=0\n", false, false, false, false, false, false,
         "Unconditionally overwrite stubs only is OFF"},
        {"overwrite files off means do not overwrite", "[rst]\n0x67D7F74F=0\n", false, false, true, false, false, false,
         "User selected option to skip existing files"},
        {"overwrite files on", "[rst]\n1742206799=1\n", false, false, false, false, false, false,
         "\"overwriteFiles\" set to true"},
        {"skip Apple forks", "[7]\n56=yes\n", false, false, false, true, false, false,
         "User selected option to skip Apple Resource Fork data."},
        {"restore data, not stub", "[7]\n84=1\n", false, false, false, false, true, false,
         "User selected option to restore actual data, not stub."},
        {"validate only", "[rst]\n0x3FFF6C45=1\n", false, false, false, false, false, true,
         "\"Validate Only\" option is set."},
        {"Salesforce restore kind 3 proceeds normally", "[rst]\nAppTypeId=134\n0x3C476952=3\n0x3FFF6C45=1\n", false,
         false, false, false, false, false, "requires FS restores to proceed normally"},
        {"Salesforce with another kind validates", "[rst]\nAppTypeId=134\n0x3C476952=2\n0x3FFF6C45=1\n", false, false,
         false, false, false, true, "\"Validate Only\" option is set."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is written before the factory initialises its options, and the log is cleared
        // so that a line left by the previous case cannot satisfy this one.
        writeTaskOptions(c.taskOptions);
        log_->clear();
        auto factory = makeFactory(0);
        factory->InitializeJobOptions(1234);
        EXPECT_EQ(factory->getOverwriteStubsOnlyOption(), c.stubsOnly);
        EXPECT_EQ(factory->getRestoreOnlyIfExistsOption(), c.onlyIfExists);
        EXPECT_EQ(factory->getDoNotOverwriteOption(), c.doNotOverwrite);
        EXPECT_EQ(factory->getSkipAppleForkOption(), c.skipForks);
        EXPECT_EQ(factory->getRestoreDataNotStubOption(), c.dataNotStub);
        EXPECT_EQ(factory->getValidateOnlyOption(), c.validateOnly);
        if (c.logged) {
            EXPECT_TRUE(log_->has(c.logged));
        }
    }
}

TEST_F(FactoryTest, UnconditionalOverwriteIsOnlyLogged)
{
    // The task options stay empty here, so the constructor's option bit is the sole difference
    // between the two rounds; it changes the logged line but not the do-not-overwrite flag.
    for (uint64_t options : {uint64_t{0}, RESTORE_OPT_UNCONDITIONAL_OVERWRITE}) {
        log_->clear();
        auto factory = makeFactory(options);
        factory->InitializeJobOptions(1);
        const bool on = options != 0;
        EXPECT_TRUE(log_->has(on ? "Unconditionally overwrite is ON" : "Unconditionally overwrite is OFF"));
        EXPECT_FALSE(factory->getDoNotOverwriteOption());
    }
}

TEST_F(FactoryTest, SetDestDirRules)
{
    // Just a single leading backslash is removed: "\dir\sub" becomes "dir\sub", while a pair at
    // the start survives whole. A lone backslash therefore ends as an empty destination, unlike an
    // empty text, which keeps "/dest".
    struct Case {
        const char* name;
        const char* given;  // null = null pointer
        const char* expected;
    } const cases[] = {
        {"two leading backslashes are kept whole", "\\\\server\\share", "\\\\server\\share"},
        {"one leading backslash is dropped", "\\dir\\sub", "dir\\sub"},
        {"a plain path is kept", "/restore/here", "/restore/here"},
        {"an empty text changes nothing", "", "/dest"},
        {"a null pointer changes nothing", nullptr, "/dest"},
        {"a lone backslash leaves an empty destination", "\\", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto factory = makeFactory(0);
        // setDestDir takes a writable char pointer, hence the local copy; the null case is passed
        // on as a real null, not as this empty string. The result is 0 in every row, even when the
        // destination stays unchanged.
        std::string given = c.given ? c.given : "";
        EXPECT_EQ(factory->setDestDir(c.given ? given.data() : nullptr), 0);
        EXPECT_STREQ(factory->getDestDir(), c.expected);
    }
}

TEST_F(FactoryTest, HoldsWhatItWasGiven)
{
    const uint64_t options =
        RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_RECORD_RESULTS | RESTORE_OPT_SPARSE | RESTORE_OPT_DMR_TRIGGERED;
    char dest[] = "/dest/dir";
    auto factory =
        std::make_unique<FsRestoreUnixObjectsFactory>(nullptr, makeSrcPaths({"/a", "/b/c"}), 2, dest, options, nullptr);
    dest[0] = 'X';  // the factory keeps its own copy
    EXPECT_EQ(factory->getOptions(), options);
    EXPECT_STREQ(factory->getDestDir(), "/dest/dir");
    ASSERT_EQ(factory->getNumSrcPaths(), 2);
    EXPECT_STREQ(factory->getSrcPaths()[1].path, "/b/c");
    EXPECT_EQ(factory->getErrCode(), 0u);
    EXPECT_EQ(factory->getVersion(), 0u);
    EXPECT_EQ(factory->isReboot(), 0);
    EXPECT_FALSE(factory->getOpenSpecialFileFlag());
    EXPECT_FALSE(factory->isFileMappingEnabled());
    EXPECT_EQ(factory->initializeThread(), 1);

    factory->setErrCode(0x17000046);
    factory->setVersion(7);
    EXPECT_EQ(factory->getErrCode(), 0x17000046u);
    EXPECT_EQ(factory->getVersion(), 7u);
}

TEST_F(FactoryTest, FactoryWithoutSourcePathsFreesOnlyItsOwnCopies)
{
    // Leak checks of the sanitizer builds guard the frees.
    auto factory = makeFactory(0, {}, "/d");
    EXPECT_EQ(factory->getNumSrcPaths(), 0);
    EXPECT_EQ(factory->getSrcPaths(), nullptr);
    // Destroys the factory here, so the release with a null array and a count of 0 is exercised
    // before the next one is built.
    factory.reset();

    // The entries are never given a path, yet the count is 2, so destruction has to cope with
    // them. The null destination must read back as an empty string, not as a null pointer.
    auto withNullPath =
        std::make_unique<FsRestoreUnixObjectsFactory>(nullptr, new FSRSrcPath[2], 2, nullptr, 0, nullptr);
    EXPECT_STREQ(withNullPath->getDestDir(), "");
}

TEST_F(FactoryTest, ValidationIsSkippedForExtentItems)
{
    // Either the container or the extent flag alone is enough to skip validation; the last row
    // sets two other bits, 0x21 together, to show that a nonzero value does not suffice.
    struct Case {
        uint32_t flags;
        bool skipped;
    } const cases[] = {{0, false}, {RZ_FLAG_CONTAINER, true}, {RZ_FLAG_EXTENT, true}, {0x1 | 0x20, false}};
    for (const auto& c : cases) {
        RZFileHeader hdr;
        hdr.h_flags = c.flags;
        EXPECT_EQ(FsRestoreObjectsFactory::IsValidationSkippedForFile(&hdr), c.skipped) << c.flags;
    }
    // A missing header counts as not skipped, so callers may pass null.
    EXPECT_FALSE(FsRestoreObjectsFactory::IsValidationSkippedForFile(nullptr));
}

}  // namespace
