// Translation of item paths into restore paths: strip levels, the other destination rules,
// Windows paths, the source-path comparators and the companion's path helpers.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "platform/item_header.h"
#include "platform/log.h"
#include "restore/controller/exception.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/factory/path_rules.h"
#include "restore/unix/companion.h"

namespace {

using TranslationLog = fsrtest::CapturingLog;

struct Src {
    const char* path;
    uint64_t level;
};

std::unique_ptr<FsRestoreUnixObjectsFactory> makeFactory(const std::vector<Src>& paths, const char* dest,
                                                         uint64_t options)
{
    FSRSrcPath* array = paths.empty() ? nullptr : new FSRSrcPath[paths.size()];
    for (size_t i = 0; i < paths.size(); ++i) {
        array[i].index = i;
        array[i].stripLevel = paths[i].level;
        array[i].path = strdup(paths[i].path);
    }
    return std::make_unique<FsRestoreUnixObjectsFactory>(nullptr, array, static_cast<int>(paths.size()),
                                                         const_cast<char*>(dest), options, nullptr);
}

// The translated path, or "error 0x..." for a thrown code.
std::string translate(FsRestoreUnixObjectsFactory& f, const std::string& from, bool isDir)
{
    std::string to;
    try {
        f.translatePathname(to, from, nullptr, isDir ? 0x4000 : 0x8000);
    } catch (const ClExceptError& e) {
        char text[32];
        snprintf(text, sizeof text, "error 0x%x", static_cast<unsigned>(e.getErrCode()));
        return text;
    }
    return to;
}

class PathTranslationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_ = std::make_shared<TranslationLog>();
        savedLog_ = g_ptrLogWriter;
        g_ptrLogWriter = log_;
    }
    void TearDown() override { g_ptrLogWriter = savedLog_; }

    std::shared_ptr<TranslationLog> log_;
    std::shared_ptr<CLogWriterInterface> savedLog_;
};

constexpr uint64_t kStrip = RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_STRIP_LEVEL_TRANSLATION;

struct TranslateCase {
    const char* name;
    std::vector<Src> srcPaths;
    const char* dest;
    uint64_t options;
    const char* item;
    bool isDir;
    const char* expected;  // path, "" or "error 0x..."
};

TEST_F(PathTranslationTest, DestinationRules)
{
    const TranslateCase cases[] = {
        {"strip level 2", {{"/a", 2}}, "/r", kStrip, "/a/b/c/f", false, "/r/c/f"},
        {"destination with trailing slash joins once", {{"/a", 2}}, "/r/", kStrip, "/a/b/c/f", false, "/r/c/f"},
        {"strip level 0 keeps the whole path", {{"/a", 0}}, "/r", kStrip, "/a/b/c/f", false, "/r/a/b/c/f"},
        {"level past the depth keeps the last component", {{"/a", 9}}, "/r", kStrip, "/a/b/f", false, "/r/f"},
        {"directory past the depth keeps its name", {{"/a", 5}}, "/r", kStrip, "/a/b/d", true, "/r/d"},
        {"directory keeps its trailing slash", {{"/a", 1}}, "/r", kStrip, "/a/b/d", true, "/r/b/d/"},
        {"no source path holds the item", {{"/x", 1}}, "/r", kStrip, "/a/b", false, "error 0x1700002e"},
        {"whole components only", {{"/data/a", 1}}, "/r", kStrip, "/data/ab/f", false, "error 0x1700002e"},
        // Sorted /a, /a/a: a binary search with the prefix comparator misses /a for /a/b/x.
        {"nested source paths still find the outer one",
         {{"/a/a", 2}, {"/a", 1}},
         "/r",
         kStrip,
         "/a/b/x",
         false,
         "/r/b/x"},
        {"the deepest source path decides", {{"/a", 1}, {"/a/b", 2}}, "/r", kStrip, "/a/b/c/f", false, "/r/c/f"},
        {"first strip level serves every item",
         {{"/x", 1}},
         "/r",
         RESTORE_OPT_OUT_OF_PLACE | RESTORE_OPT_FIRST_STRIP_LEVEL,
         "/a/b/c",
         false,
         "/r/b/c"},
        {"basename rule", {{"/a", 1}}, "/r", RESTORE_OPT_OUT_OF_PLACE, "/a/b/f", false, "/r/f"},
        {"root item gets no destination", {{"/a", 1}}, "/r", kStrip, "/", true, ""},
        {"component indexing keeps two components",
         {{"/x", 0}},
         "/r",
         RESTORE_OPT_COMPONENT_INDEXING | RESTORE_OPT_INDEX_CACHE,
         "/x/y/z",
         false,
         "/r/y/z"},
        {"component indexing of a top-level item",
         {{"/x", 0}},
         "/r",
         RESTORE_OPT_COMPONENT_INDEXING | RESTORE_OPT_INDEX_CACHE,
         "/z",
         false,
         ""},
        {"index database",
         {{"%IDXDB%/a", 1}},
         "/r",
         RESTORE_OPT_INDEX_RECONSTRUCTION,
         "%IDXDB%/a/b/c",
         false,
         "/r/b/c"},
        {"synthetic full keeps the item path",
         {{"/a", 1}},
         "/r",
         RESTORE_OPT_SYNTHETIC_FULL | kStrip,
         "/a/b",
         false,
         "/a/b"},
        // Hostile names: nothing may climb out of the destination.
        {"dot-dot after stripping is refused", {{"/a", 1}}, "/r", kStrip, "/a/../../etc/x", false, "error 0x1700002d"},
        {"dot-dot kept whole is refused", {{"/a", 0}}, "/r", kStrip, "/a/../../etc/x", false, "error 0x1700002d"},
        {"dot-dot as the basename is refused",
         {{"/a", 1}},
         "/r",
         RESTORE_OPT_OUT_OF_PLACE,
         "/a/..",
         false,
         "error 0x1700002d"},
        {"dot-dot in place is refused",
         {{"/a", 1}},
         "/r",
         RESTORE_OPT_SYNTHETIC_FULL,
         "/a/../etc/x",
         false,
         "error 0x1700002d"},
        {"dot-dot in a component-indexing name is refused",
         {{"/x", 0}},
         "/r",
         RESTORE_OPT_COMPONENT_INDEXING | RESTORE_OPT_INDEX_CACHE,
         "/x/../..",
         false,
         "error 0x1700002d"},
        {"dots inside a name are honest", {{"/a", 1}}, "/r", kStrip, "/a/b/..c/f..", false, "/r/b/..c/f.."},
    };
    for (const auto& c : cases) {
        auto f = makeFactory(c.srcPaths, c.dest, c.options);
        EXPECT_EQ(translate(*f, c.item, c.isDir), c.expected) << c.name;
    }
}

// The search for the source path that holds an item: the deepest one by whole segments, of equal
// ones the first sent, whatever else sorts between them and the item.
TEST_F(PathTranslationTest, SourcePathSearch)
{
    std::string deepItem, deepSource;
    for (int i = 0; i < 20; ++i) {
        deepItem += "/s" + std::to_string(i);
        if (i < 18)
            deepSource = deepItem;
    }
    const std::string deepSibling = deepSource + "x/y";
    struct Case {
        const char* name;
        std::vector<Src> srcPaths;
        bool caseInsensitive;
        std::string item;
        const char* expected;
    };
    const Case cases[] = {
        {"a deeper sibling sorts between the holder and the item",
         {{"/a", 1}, {"/a/b/c", 3}},
         false,
         "/a/b/x",
         "/r/b/x"},
        {"several siblings between", {{"/a", 1}, {"/a/b/c", 3}, {"/a/b/d", 3}}, false, "/a/b/c2/x", "/r/b/c2/x"},
        {"three nested holders: the deepest", {{"/a", 1}, {"/a/b", 2}, {"/a/b/c", 3}}, false, "/a/b/c/d/e", "/r/d/e"},
        {"a longer name is not a holder", {{"/a", 1}, {"/ab", 3}, {"/a/b", 2}}, false, "/ab/c/d", "/r/d"},
        {"only unrelated paths", {{"/b", 1}, {"/a/z", 1}, {"/a/b", 2}}, false, "/a/c/x", "error 0x1700002e"},
        {"equal without case: the first sent (1)", {{"/A", 1}, {"/a", 2}}, true, "/a/b/f", "/r/b/f"},
        {"equal without case: the first sent (2)", {{"/a", 2}, {"/A", 1}}, true, "/a/b/f", "/r/f"},
        {"with case only the exact one", {{"/A", 1}, {"/a", 2}}, false, "/a/b/f", "/r/f"},
        {"the root holds nothing by segments", {{"/", 0}}, false, "/a/b", "error 0x1700002e"},
        {"repeated and trailing slashes of a source path", {{"/a//b/", 1}}, false, "/a/b/f", "/r/b/f"},
        {"repeated slashes of the item are kept", {{"/a/b", 1}}, false, "/a//b//f", "/r//b//f"},
        {"a source path that begins with // has an empty first segment",
         {{"//a", 1}},
         false,
         "/a/f",
         "error 0x1700002e"},
        {"and holds items that begin with //", {{"//a", 1}}, false, "//a/f", "/r/a/f"},
        {"deeper than the segments kept on the stack", {{deepSource.c_str(), 18}}, false, deepItem, "/r/s18/s19"},
        {"deep sibling, outer holder",
         {{"/s0", 1}, {deepSource.c_str(), 18}},
         false,
         deepSibling,
         "/r/s1/s2/s3/s4/s5/s6/s7/s8/s9/s10/s11/s12/s13/s14/s15/s16/s17x/y"},
    };
    for (const auto& c : cases) {
        auto f = makeFactory(c.srcPaths, "/r", kStrip);
        if (c.caseInsensitive) {
            EXPECT_TRUE(f->isWindowsCrossRestore(2));
        }
        EXPECT_EQ(translate(*f, c.item, false), c.expected) << c.name;
    }
}

TEST_F(PathTranslationTest, RefusalsAndFailuresAreLogged)
{
    auto f = makeFactory({{"/a", 1}}, "/r", kStrip);
    EXPECT_EQ(translate(*f, "/a/../../etc/x", false), "error 0x1700002d");
    EXPECT_TRUE(log_->has("Refusing destination [/r/../../etc/x] of item [/a/../../etc/x]"));
    EXPECT_EQ(translate(*f, "/b/x", false), "error 0x1700002e");
    EXPECT_TRUE(log_->has("Could not find a prefix for [/b/x] in the source paths list"));
    auto ci = makeFactory({{"/x", 0}}, "/r", RESTORE_OPT_COMPONENT_INDEXING | RESTORE_OPT_INDEX_CACHE);
    EXPECT_EQ(translate(*ci, "/z", false), "");
    EXPECT_TRUE(log_->has("(CIR1) path in the file header is invalid [/z]"));
}

TEST_F(PathTranslationTest, WindowsSourcesSearchCaseInsensitively)
{
    auto f = makeFactory({{"/Data/Docs", 1}}, "/r", kStrip);
    EXPECT_EQ(translate(*f, "/data/docs/f", false), "error 0x1700002e");
    EXPECT_TRUE(f->isWindowsCrossRestore(2));
    EXPECT_EQ(translate(*f, "/data/docs/f", false), "/r/docs/f");
    EXPECT_FALSE(f->isWindowsCrossRestore(1));
    EXPECT_EQ(translate(*f, "/data/docs/f", false), "error 0x1700002e");
    EXPECT_TRUE(f->isNovellCrossRestore(41));
    EXPECT_FALSE(f->isNovellCrossRestore(14));
}

TEST_F(PathTranslationTest, WindowsPathConversion)
{
    auto f = makeFactory({{"/a", 1}}, "/r", 0);
    std::string out;
    f->convertWindowsPathToUnixPath("C:\\dir\\f.txt", out);
    EXPECT_EQ(out, "/C:/dir/f.txt");

    const std::string fits = "\\" + std::string(1023, 'x');
    f->convertWindowsPathToUnixPath(fits.c_str(), out);
    EXPECT_EQ(out.size(), 1024u);
    EXPECT_EQ(out[0], '/');

    const std::string tooLong = "\\" + std::string(1024, 'x');
    try {
        f->convertWindowsPathToUnixPath(tooLong.c_str(), out);
        ADD_FAILURE() << "a 1025-character path converted";
    } catch (const ClExceptError& e) {
        EXPECT_EQ(e.getErrCode(), 0x1700002E);
    }
    EXPECT_TRUE(log_->has("path too long at 1025 bytes"));

    EXPECT_TRUE(f->windowsPathToUnixPath("a\\b", out, RESTORE_OPT_SYNTHETIC_FULL));
    EXPECT_EQ(out, "a\\b");
}

TEST(SourcePathComparator, SegmentPrefixMatches)
{
    struct Case {
        const char* key;
        const char* element;
        int sign;
    };
    const Case cases[] = {
        {"/a/b/c", "/a/b", 0}, {"/a", "/a/b", -1},   {"/a//b/", "/a/b/", 0},     {"/a/b", "/a/b", 0},
        {"/a/c", "/a/b", 1},   {"/a/b", "/a/c", -1}, {"/data/ab", "/data/a", 1}, {"//a", "/a", -1},
    };
    for (const auto& c : cases) {
        FSRSrcPath key, element;
        key.path = const_cast<char*>(c.key);
        element.path = const_cast<char*>(c.element);
        const int r = FsRestoreUnixObjectsFactory::cmpFunc(&key, &element);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.key << " vs " << c.element;
    }
    FSRSrcPath key, element;
    key.path = const_cast<char*>("/A/b/c");
    element.path = const_cast<char*>("/a/B");
    EXPECT_EQ(FsRestoreUnixObjectsFactory::cmpFuncCase(&key, &element), 0);
    EXPECT_NE(FsRestoreUnixObjectsFactory::cmpFunc(&key, &element), 0);

    // Very long source paths are compared by their parent directory.
    const std::string longDir = "/" + std::string(980, 'd');
    const std::string longPath = longDir + "/leaf";
    const std::string item = longDir + "/other";
    key.path = const_cast<char*>(item.c_str());
    element.path = const_cast<char*>(longPath.c_str());
    EXPECT_EQ(FsRestoreUnixObjectsFactory::cmpFunc(&key, &element), 0);
}

TEST(PathRules, ContainmentIsByWholeComponents)
{
    EXPECT_TRUE(fsrPathLiesUnder("/r/a", "/r"));
    EXPECT_TRUE(fsrPathLiesUnder("/r", "/r/"));
    EXPECT_FALSE(fsrPathLiesUnder("/rab", "/r"));
    EXPECT_TRUE(fsrPathHasParentComponent(".."));
    EXPECT_TRUE(fsrPathHasParentComponent("/a/../b"));
    EXPECT_FALSE(fsrPathHasParentComponent("/a/..b/c.."));
    EXPECT_TRUE(fsrMappedDestinationRefused("relative/x"));
    EXPECT_FALSE(fsrMappedDestinationRefused("/r/x"));

    struct Case {
        const char* path;
        bool climbs;
    };
    const Case cases[] = {
        {"..", true},        {"../", true},    {"/..", true},  {"a/..", true},       {"./..", true},
        {"a/../b", true},    {"//..//", true}, {"...", false}, {"..a", false},       {"a..", false},
        {"/a/.../b", false}, {"", false},      {"/", false},   {"a/..b/..c", false}, {"a/..b/..", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fsrPathHasParentComponent(c.path), c.climbs) << "[" << c.path << "]";
}

TEST_F(PathTranslationTest, NoBrowseKeysGetThePrefixOnce)
{
    FclRestore controller;
    if (!controller.initData)
        controller.initData = new FSRInitData();
    controller.initData->appType = 104;
    auto* paths = new FSRSrcPath[1];
    paths[0].stripLevel = 2;
    paths[0].path = strdup("/+NOBROWSE+/a");
    FsRestoreUnixObjectsFactory f(nullptr, paths, 1, const_cast<char*>("/r"), kStrip, &controller);
    EXPECT_EQ(translate(f, "/a/b/f", false), "/r/b/f");
    EXPECT_EQ(translate(f, "/+NOBROWSE+/a/b/f", false), "/r/b/f");
    EXPECT_EQ(translate(f, "/a/../../../etc/f", false), "error 0x1700002d");
}

// The rules that the controller's job kind chooses, each with a job that is otherwise a plain
// strip-level (or basename) restore into /r.
TEST_F(PathTranslationTest, JobKindsChooseTheirRule)
{
    using Setup = void (*)(FclRestore&);
    struct Case {
        const char* name;
        Setup setup;
        std::vector<Src> srcPaths;
        uint64_t options;
        const char* item;
        bool isDir;
        const char* expected;
    };
    const Case cases[] = {
        {"content indexing keeps the item path",
         [](FclRestore& c) { c.unixCompanion->m_bContentIndexingRestore = true; },
         {{"/a", 1}},
         kStrip,
         "/a/b/f",
         false,
         "/a/b/f"},
        {"content indexing refuses dot-dot",
         [](FclRestore& c) { c.unixCompanion->m_bContentIndexingRestore = true; },
         {{"/a", 1}},
         kStrip,
         "/a/../../f",
         false,
         "error 0x1700002d"},
        {"iPhoto items without their link name get no destination",
         [](FclRestore& c) { c.unixCompanion->SetIphotoFileRestore(true); },
         {{"/a", 1}},
         kStrip,
         "/a/b/f",
         false,
         ""},
        {"silo path with the store token goes on with '/' separators",
         [](FclRestore& c) { c.siloJob = true; },
         {{"/x/WQ_SIDB", 1}},
         kStrip,
         "/x\\WQ_SIDB\\c\\f",
         false,
         "/r/WQ_SIDB/c/f"},
        {"silo path with the store token, basename rule",
         [](FclRestore& c) { c.siloJob = true; },
         {{"/x", 1}},
         RESTORE_OPT_OUT_OF_PLACE,
         "/x/WQ_SIDB/c\\f",
         false,
         "/r/f"},
        {"silo media path without a mount",
         [](FclRestore& c) { c.siloJob = true; },
         {{"/a", 1}},
         kStrip,
         "/a/b/f",
         false,
         ""},
        {"HBase incremental keeps what follows the marker",
         [](FclRestore& c) { c.unixCompanion->m_bHBaseRestore = true; },
         {{"/x", 1}},
         kStrip,
         "/h/~INCREMENTAL~/t/f",
         false,
         "/t/f"},
        {"HBase without the marker strips",
         [](FclRestore& c) { c.unixCompanion->m_bHBaseRestore = true; },
         {{"/a", 1}},
         kStrip,
         "/a/b/f",
         false,
         "/r/b/f"},
        {"Greenplum restores into the destination itself",
         [](FclRestore& c) { c.unixCompanion->m_greenplumRestoreOption = 1; },
         {{"/a", 1}},
         kStrip,
         "/a/b/f",
         false,
         "/r"},
        {"Spanner strips nothing",
         [](FclRestore& c) { c.unixCompanion->m_cloudInstanceType = 37; },
         {{"/x", 3}},
         kStrip,
         "/a/b/f",
         false,
         "/r/a/b/f"},
        {"Salesforce strips nothing",
         [](FclRestore& c) { c.unixCompanion->m_destAppType = 134; },
         {{"/x", 3}},
         kStrip,
         "/a/b/f",
         false,
         "/r/a/b/f"},
        {"Salesforce in the cloud searches as usual",
         [](FclRestore& c) {
             c.unixCompanion->m_destAppType = 134;
             c.unixCompanion->m_bCloudRestore = true;
         },
         {{"/x", 3}},
         kStrip,
         "/a/b/f",
         false,
         "error 0x1700002e"},
        {"cache database counts by the name",
         [](FclRestore& c) { c.unixCompanion->m_bCacheDBRestore = true; },
         {{"/a", 1}},
         kStrip,
         "/a/b/c/d/f",
         false,
         "/r/d/f"},
        {"cache database without a holder takes the first source path",
         [](FclRestore& c) { c.unixCompanion->m_bCacheDBRestore = true; },
         {{"/x", 5}},
         kStrip,
         "/a/b/c/d/f",
         false,
         "/r/f"},
        {"FBR source path with its volume group",
         [](FclRestore& c) { c.initData->appType = 106; },
         {{"/vg/mnt", 2}},
         kStrip,
         "/vg/mnt/a/f",
         false,
         "/r/mnt/a/f"},
        {"FBR source path matched without its volume group",
         [](FclRestore& c) { c.initData->appType = 106; },
         {{"/vg/mnt", 2}},
         kStrip,
         "/mnt/a/f",
         false,
         "/r/a/f"},
        {"FBR item of another volume group: one level more",
         [](FclRestore& c) { c.initData->appType = 106; },
         {{"/vg/mnt", 1}},
         kStrip,
         "/vg2/mnt/a/f",
         false,
         "/r/mnt/a/f"},
        {"FBR without a holder strips nothing",
         [](FclRestore& c) { c.initData->appType = 106; },
         {{"/vg/mnt", 2}},
         kStrip,
         "/x/f",
         false,
         "/r//x/f"},
        {"FBR basename takes a backslash too",
         [](FclRestore& c) { c.initData->appType = 106; },
         {{"/a", 1}},
         RESTORE_OPT_OUT_OF_PLACE,
         "/a/b\\f",
         false,
         "/r/f"},
    };
    for (const Case& c : cases) {
        FclRestore controller;
        if (!controller.initData)
            controller.initData = new FSRInitData();
        c.setup(controller);
        auto* paths = new FSRSrcPath[c.srcPaths.size()];
        for (size_t i = 0; i < c.srcPaths.size(); ++i) {
            paths[i].stripLevel = c.srcPaths[i].level;
            paths[i].path = strdup(c.srcPaths[i].path);
        }
        FsRestoreUnixObjectsFactory f(nullptr, paths, static_cast<int>(c.srcPaths.size()), const_cast<char*>("/r"),
                                      c.options, &controller);
        EXPECT_EQ(translate(f, c.item, c.isDir), c.expected) << c.name;
    }
}

TEST_F(PathTranslationTest, CompanionTranslatesWithoutMappingTable)
{
    FclRestoreUNIX companion(nullptr);
    std::string out;
    EXPECT_EQ(companion.TranslatePath(nullptr, "/a/b", false, out), 0x1700002D);

    auto f = makeFactory({{"/a", 1}}, "/r", kStrip);
    EXPECT_EQ(companion.TranslatePath(f.get(), "/a/b/f", false, out), 0);
    EXPECT_EQ(out, "/r/b/f");
    EXPECT_EQ(companion.ComputeRestorePath(f.get(), "/a/b/d", true, out), 0);
    EXPECT_EQ(out, "/r/b/d/");
    EXPECT_EQ(companion.ComputeRestorePath(f.get(), "/x/f", false, out), 0x1700002E);
    EXPECT_TRUE(log_->has("Exception while translating path /x/f"));
    EXPECT_EQ(companion.ComputeRestorePath(f.get(), "/a/../../etc/x", false, out), 0x1700002E);

    auto inPlace = makeFactory({{"/a", 1}}, "/r", 0);
    EXPECT_EQ(companion.ComputeRestorePath(inPlace.get(), "/a/f", false, out), 0);
    EXPECT_EQ(out, "/a/f");
    EXPECT_EQ(companion.ComputeRestorePath(inPlace.get(), "/a/../etc/f", false, out), 0x1700002D);
}

}  // namespace
