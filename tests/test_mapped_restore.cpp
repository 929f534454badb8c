// Item destinations of mapped restores: the mapping file, the table lookup, byte ranges and the
// refusal of mapped destinations that climb out of their mapping.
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
#include "restore/controller/exception.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/unix/companion.h"

namespace {

using MappingLog = fsrtest::CapturingLog;

// The last line has no line feed on purpose: it must still be read.
const char* const kMappingFile =
    "\"/data/a\",\"/restore/a\"\n"
    "\"/data\",\"/r1\"\n"
    "\"/data/b/\",\"/r2/\"\n"
    "\"/data/b\",\"/other\"\n"
    "\"/data/tmp\",\"\"\n"
    "\"data/f\",\"/x\"\n"
    "\"/data/rel\",\"relative/dest\"\n"
    "no quotes on this line\n"
    "\"/data/part\",\"/p\",100,50\n"
    "\"/data/start\",\"/s\",100\n"
    "\"/data/span\",\"/sp\",10,20\n"
    "\"/data/dots\",\"/d/../../etc\"\n"
    "\"/data/last\",\"/l\"";

// Each test works in its own temporary directory with a private settings file, task options file
// and mapping file, and reads the product's log through a capturing writer. The code under test
// also keeps process-wide state: the log writer, the cached settings and task options, `fileRange`
// and `fileRangeMap`. SetUp and TearDown both reset it, because a value left over from one test
// would change the lookups of the next.
class MappedRestoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/fsr-mapped-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        log_ = std::make_shared<MappingLog>();
        // Must be kept before the global is replaced, or TearDown would have nothing to put back.
        savedLog_ = g_ptrLogWriter;
        g_ptrLogWriter = log_;
        const std::string settings = dir_ + "/settings.ini";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the reload below reads it. The task.ini it names is written later, by
        // makeFactory.
        std::ofstream(settings) << "[Platform]\nTaskOptionsFile=" << dir_ << "/task.ini\n";
        setenv("FSR_SETTINGS", settings.c_str(), 1);
        WQPlatformInfo::ReloadForTests();
        std::ofstream(dir_ + "/map.txt") << kMappingFile;
        fileRangeMap.clear();
    }
    void TearDown() override
    {
        g_ptrLogWriter = savedLog_;
        // The variable has to go before the reload; otherwise the settings would be read again
        // from the directory that is about to be removed.
        unsetenv("FSR_SETTINGS");
        WQPlatformInfo::ReloadForTests();
        FsrTaskOptionsReloadForTests();
        fileRangeMap.clear();
        fileRange = fileRange_t();
        std::filesystem::remove_all(dir_);
    }

    // A factory of an out-of-place job into /t with source path /other (strip level 1) whose
    // mapping comes from `mapFile` ("" = none).
    std::unique_ptr<FsRestoreUnixObjectsFactory> makeFactory(const std::string& mapFile, bool restoreUnmapped,
                                                             uint64_t options = RESTORE_OPT_OUT_OF_PLACE |
                                                                                RESTORE_OPT_STRIP_LEVEL_TRANSLATION)
    {
        // An empty `mapFile` still truncates task.ini, so a second factory in the same test does
        // not inherit the mapping of the first.
        std::string task;
        if (!mapFile.empty())
            task = "[1]\n0=" + mapFile + "\n[2]\n0=" + (restoreUnmapped ? "1" : "0") + "\n";
        std::ofstream(dir_ + "/task.ini") << task;
        // Has to come after the file is written and before the factory exists, or the job would
        // run with the task options of an earlier call.
        FsrTaskOptionsReloadForTests();
        auto* paths = new FSRSrcPath[1];
        paths[0].index = 0;
        // One leading component is dropped before the destination is prefixed: /other/x/f loses
        // "other" and becomes /t/x/f.
        paths[0].stripLevel = 1;
        paths[0].path = strdup("/other");
        return std::make_unique<FsRestoreUnixObjectsFactory>(nullptr, paths, 1, const_cast<char*>("/t"), options,
                                                             nullptr);
    }

    // The item's destination, or "error 0x..." for a thrown code.
    static std::string destination(FsRestoreUnixObjectsFactory& f, const char* name)
    {
        // Turns the three outcomes (a path, a false return, a thrown code) into one string, so
        // that a table of cases can hold paths and errors side by side.
        std::string dest, phys;
        try {
            if (!f.preapreFileName(name, dest, phys, nullptr))
                return "(none)";
        } catch (const ClExceptError& e) {
            char text[32];
            // %x prints lower-case digits, so code 0x1700002D has to be written "error 0x1700002d"
            // in the expectations.
            snprintf(text, sizeof text, "error 0x%x", static_cast<unsigned>(e.getErrCode()));
            return text;
        }
        // Without an item header both outputs must name the same path. EXPECT is required here,
        // since the ASSERT macros only work in functions returning void.
        EXPECT_EQ(dest, phys);
        return phys;
    }

    std::string dir_;
    std::shared_ptr<MappingLog> log_;
    std::shared_ptr<CLogWriterInterface> savedLog_;
};

TEST_F(MappedRestoreTest, ItemsTakeTheLongestWholeComponentMapping)
{
    auto f = makeFactory(dir_ + "/map.txt", false);
    // Loads the table from the mapping file; skipped lines do not make it fail, as the 0 shows
    // although the file contains several.
    ASSERT_EQ(f->InitializeForMappedRestores(1), 0);
    ASSERT_TRUE(f->isFileMappingEnabled());

    // The rest of the item name after the matched source is appended to the destination:
    // /data/a/x/y matches /data/a, leaves /x/y and gives /restore/a/x/y. /data/ab shares only
    // characters with /data/a, not a whole component, so it falls back to /data and gives /r1/ab.
    // The check for ".." covers the joined path, so it catches dots from the item as well as dots
    // from the mapping line.
    const struct {
        const char* item;
        const char* expected;
    } cases[] = {
        {"/data/a/x/y", "/restore/a/x/y"},
        {"/data/a", "/restore/a"},
        {"/data/ab", "/r1/ab"},  // not below /data/a
        {"/data/b/f", "/r2/f"},  // first line for a source wins, trailing '/' dropped
        {"/data/f", "/r1/f"},
        {"/data/tmp/f", "error 0x1700005c"},  // excluded
        {"/data/rel/f", "/r1/rel/f"},         // the relative destination's line was skipped
        {"/data/last/f", "/l/f"},             // last line without a line feed
        {"/elsewhere/f", "error 0x1700005b"},
        // Hostile names and entries.
        {"/data/a/../../etc/x", "error 0x1700002d"},
        {"/data/dots/f", "error 0x1700002d"},
        {"/data/a/..", "error 0x1700002d"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(destination(*f, c.item), c.expected) << c.item;

    // This skipped line is also why /data/f above resolves through /data to /r1/f and not to /x.
    EXPECT_TRUE(log_->has("Specify absolute path for source.Ignoring line \"data/f\",\"/x\""));
    EXPECT_TRUE(log_->has("Specify absolute path for destination.Ignoring line \"/data/rel\",\"relative/dest\""));
    EXPECT_TRUE(log_->has("srcTemp = /data/tmp and destTemp is empty, will not restore the src path"));
    // The log shows the joined path as it stands, with its dots unresolved.
    EXPECT_TRUE(log_->has("Refusing mapped destination [/restore/a/../../etc/x] of item [/data/a/../../etc/x]"));
}

TEST_F(MappedRestoreTest, ByteRangesFollowTheMappingAndResetPerItem)
{
    auto f = makeFactory(dir_ + "/map.txt", false);
    ASSERT_EQ(f->InitializeForMappedRestores(1), 0);
    // The line says 100,50. The start is kept and the end becomes -1, the same value a line
    // without an end gets, so /data/part/f is expected as 100 to -1 below.
    EXPECT_TRUE(log_->has("Start position 100 ahead of end 50 for source [/data/part]. Reseting to end of file."));

    // A range belongs to the mapping line and not to one file: /data/span/f takes 10 to 20 from
    // the line for /data/span. An item without a range gets 0 to -1, the whole file.
    const struct {
        const char* item;
        int64_t start, end;
    } cases[] = {
        {"/data/span/f", 10, 20}, {"/data/a/f", 0, -1},    {"/data/part/f", 100, -1},
        {"/data/start", 100, -1}, {"/elsewhere/f", 0, -1},
    };
    for (const auto& c : cases) {
        // Seeds values that no case expects, so a lookup that leaves the old range alone fails the
        // test. This matters most for /elsewhere/f, whose lookup ends in an error and must still
        // reset the range.
        fileRange = fileRange_t(7, 7);
        fileRange.current = 5;
        // The returned path is ignored; only the effect on the global `fileRange` is of interest.
        destination(*f, c.item);
        EXPECT_EQ(fileRange.start, c.start) << c.item;
        EXPECT_EQ(fileRange.end, c.end) << c.item;
        EXPECT_EQ(fileRange.current, 0) << c.item;
    }
}

TEST_F(MappedRestoreTest, UnmappedItemsFollowTheJobOption)
{
    auto on = makeFactory(dir_ + "/map.txt", true);
    ASSERT_EQ(on->InitializeForMappedRestores(1), 0);
    // No mapping line covers /other, so the item takes the ordinary strip-level translation into
    // /t.
    EXPECT_EQ(destination(*on, "/other/x/f"), "/t/x/f");
    // The fallback path gets the same check as a mapped one: the translated name would climb out
    // of /t.
    EXPECT_EQ(destination(*on, "/other/../../etc/f"), "error 0x1700002d");

    // A mapping file that cannot be read ends the job unless unmapped items may be restored.
    auto missing = makeFactory(dir_ + "/nothing.txt", false);
    EXPECT_EQ(missing->InitializeForMappedRestores(1), -1);
    EXPECT_TRUE(log_->has("does not exists"));
    auto missingButUnmapped = makeFactory(dir_ + "/nothing.txt", true);
    EXPECT_EQ(missingButUnmapped->InitializeForMappedRestores(1), 0);
    EXPECT_EQ(destination(*missingButUnmapped, "/other/x/f"), "/t/x/f");

    // A directory exists, so this gets past a plain existence check but still cannot be read as a
    // mapping file.
    auto notAFile = makeFactory(dir_, false);
    EXPECT_EQ(notAFile->InitializeForMappedRestores(1), -1);
}

TEST_F(MappedRestoreTest, DestinationsWithoutMapping)
{
    auto none = makeFactory("", false);
    // Having no mapping file is not an error; the table just stays disabled.
    ASSERT_EQ(none->InitializeForMappedRestores(1), 0);
    EXPECT_FALSE(none->isFileMappingEnabled());
    EXPECT_EQ(destination(*none, "/other/x/f"), "/t/x/f");
    // Outside the source path /other there is nothing to strip. The code differs from 0x1700005b,
    // which means that a table exists and has no line for the item.
    EXPECT_EQ(destination(*none, "/nowhere/f"), "error 0x1700002e");

    auto inPlace = makeFactory("", false, 0);
    // With no out-of-place option the item keeps its own path, and it need not lie below the
    // source path /other.
    EXPECT_EQ(destination(*inPlace, "/data/f"), "/data/f");
    EXPECT_EQ(destination(*inPlace, "/data/../etc/shadow"), "error 0x1700002d");

    auto dmr = makeFactory("", false, RESTORE_OPT_DMR_TRIGGERED | RESTORE_OPT_OUT_OF_PLACE);
    // With this option the destination directory itself is the result; no part of the item name is
    // appended.
    EXPECT_EQ(destination(*dmr, "/data/f"), "/t");
}

TEST_F(MappedRestoreTest, CompanionAnswersFromTheTable)
{
    FclRestoreUNIX companion(nullptr);
    std::string out;
    // The companion reports through return values where the factory throws. A null factory gives
    // the same code as a refused path.
    EXPECT_EQ(companion.ComputeMappedPath(nullptr, "/data/a/f", out), 0x1700002D);

    auto none = makeFactory("", false);
    ASSERT_EQ(none->InitializeForMappedRestores(1), 0);
    // -1 tells the caller that there is no table to ask, as opposed to a table that refuses the
    // item or does not know it.
    EXPECT_EQ(companion.ComputeMappedPath(none.get(), "/data/a/f", out), -1);

    auto f = makeFactory(dir_ + "/map.txt", false);
    ASSERT_EQ(f->InitializeForMappedRestores(1), 0);
    EXPECT_EQ(companion.ComputeMappedPath(f.get(), "/data/a/f", out), 0);
    EXPECT_EQ(out, "/restore/a/f");
    EXPECT_EQ(companion.ComputeMappedPath(f.get(), "/elsewhere/f", out), 0x1700005B);
    EXPECT_EQ(companion.ComputeMappedPath(f.get(), "/data/tmp/f", out), 0x1700005C);
    EXPECT_EQ(companion.ComputeMappedPath(f.get(), "/data/dots/f", out), 0x1700002D);
    // With a table the companion never translates.
    EXPECT_EQ(companion.TranslatePath(f.get(), "/other/x/f", false, out), 0x1700005B);
}

TEST_F(MappedRestoreTest, ExtensionVersionAndDatabasePathsNeedTheController)
{
    // Declared before the factory that gets its address, so it is destroyed after it.
    FclRestore controller;
    if (!controller.initData)
        controller.initData = new FSRInitData();
    ASSERT_NE(controller.unixCompanion, nullptr);
    auto* paths = new FSRSrcPath[1];
    paths[0].path = strdup("/data");
    FsRestoreUnixObjectsFactory f(nullptr, paths, 1, const_cast<char*>("/t"), 0, &controller);

    RZFileHeader hdr;
    // In the usual Unix encoding this is a regular file with permissions 0644.
    hdr.h_mode = 0x81A4;
    // Works on the shared `hdr` by reference: mode changes made between calls take effect, and
    // changes the factory makes to the header can be checked afterwards.
    auto restored = [&](const char* name, uint32_t platform) {
        hdr.h_platform = platform;
        std::snprintf(hdr.h_filename, sizeof hdr.h_filename, "%s", name);
        std::string dest, phys;
        f.preapreFileName(name, dest, phys, &hdr);
        return phys;
    };

    controller.initData->appType = 1;
    f.setVersion(3);
    // For this application type a non-zero version is appended after a comma.
    EXPECT_EQ(restored("/data/f", 1), "/data/f,3");
    f.setVersion(2);
    // On this platform value the name already ends in ";1", so the version goes in front of the
    // semicolon and not at the end.
    EXPECT_EQ(restored("/r/f.txt;1", 49), "/r/f.txt,2;1");
    controller.initData->appType = 103;
    // The version is still 2 here; the application type alone turns the suffix off.
    EXPECT_EQ(restored("/data/f", 1), "/data/f");
    f.setVersion(0);

    // The tag text selects the option and the value carries the extension. Both are allocated with
    // strdup because they are released with free below.
    controller.initData->optionTag = strdup("for clrestore file extension");
    controller.initData->optionValue = strdup(".old");
    EXPECT_EQ(restored("/data/f", 1), "/data/f.old");
    hdr.h_mode = 0x41ED;  // directories keep their names
    EXPECT_EQ(restored("/data/d", 1), "/data/d");
    hdr.h_mode = 0x81A4;
    free(controller.initData->optionValue);
    controller.initData->optionValue = strdup("/../../x");  // an extension may not climb either
    // Appended to the name this gives /data/f/../../x, so the check must run after the extension
    // is added.
    EXPECT_THROW(restored("/data/f", 1), ClExceptError);
    free(controller.initData->optionTag);
    // Leaves no pointer to the freed tag behind for the calls that follow.
    controller.initData->optionTag = nullptr;

    // A multiplexed database backup restores its items to the job's paths, in order.
    controller.unixCompanion->setDBRestoreFromMultiplexedBackup(true);
    controller.unixCompanion->getDBPathRestoreList() = {"/db/one", "/db/two"};
    // The item's own name plays no part: the first call takes the first path and the next call the
    // second.
    EXPECT_EQ(restored("/data/x", 1), "/db/one");
    EXPECT_STREQ(hdr.h_filename, "/db/one");
    // The mode went in as 0x81A4, so the bits 0x49, execute permission for owner, group and
    // others, must have been added.
    EXPECT_EQ(hdr.h_mode & 0x81ED, 0x81EDu);
    EXPECT_EQ(restored("/data/y", 1), "/db/two");
    // Both paths are used up by now. The try block is needed to check the error code, which
    // EXPECT_THROW would not do.
    try {
        restored("/data/z", 1);
        ADD_FAILURE() << "an item past the list got a path";
    } catch (const ClExceptError& e) {
        EXPECT_EQ(e.getErrCode(), 0x1700002D);
    }
}

}  // namespace
