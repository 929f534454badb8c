// Item rewrites and skips of the application agents: for each rule a table of item names in and
// names out, skips or refusals, hostile names included; then the Lanyx name steps, and items of
// such jobs through the item header handler on a real destination.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controller_test_support.h"
#include "platform/error_codes.h"
#include "platform/events.h"
#include "platform/item_header.h"
#include "restore/codec/format.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/controller/not_available.h"
#include "restore/controller/statistics.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/objects/restore_object.h"
#include "restore/stream/app_item_rules.h"
#include "restore/unix/companion.h"

namespace {

using V = FsAppItemVerdict;

// Passes item headers to the rename and skip rules of application restores and checks the verdict,
// the code and the name left in the header. Most tests give a table to Run, which builds a fresh
// job for each row from an application type and optional settings; the static MySQL index flag is
// shared across jobs, and TearDown clears it. Tests that need other times, a failing job or the
// Lanyx entry point set up their job by hand. The last one sends encoded headers through the item
// handler and looks at the destination and the statistics.
constexpr uint64_t kFile = 0100644;
// Carries permission bits, which sets it apart from the bare 0x4000 (octal 040000) of a fake
// directory.
constexpr uint64_t kDir = 040755;

RZFileHeader Item(uint64_t mode, const std::string& name)
{
    RZFileHeader h;
    std::memset(static_cast<void*>(&h), 0, sizeof h);
    h.h_version = 2;
    h.h_mode = mode;
    h.h_nlink = 1;
    h.h_uid = geteuid();  // the runner's own: restorable without root
    h.h_gid = getegid();
    // The three times differ by a second each, so a header from here does not pass for a fake
    // directory until a test makes them equal.
    h.h_mtime = 1600000000;
    h.h_ctime = 1600000001;
    h.h_atime = 1600000002;
    h.h_platform = RZ_PLATFORM_UNIX;
    // Copies at most one byte less than the field holds; the zeros from memset then end the
    // string. A longer name would be cut.
    std::memcpy(h.h_filename, name.data(), std::min(name.size(), sizeof h.h_filename - 1));
    // Counts the ending zero, so "/base/1" gives 8. It is taken from the whole name, even where
    // the copy above was cut.
    h.h_namelen = static_cast<uint32_t>(name.size() + 1);
    return h;
}

// One item and what its rule should make of it. An empty `out` means the name stays as it came.
// For a refused item `out` is not consulted, because Run then compares with `in`.
struct RuleCase {
    const char* what;
    // Several agents share type 29; there the flags set by `setUp` choose the rule.
    uint64_t appType;
    std::function<void(FclRestore&)> setUp;  // restore kinds, maps, options (may be empty)
    uint64_t mode;
    std::string in;
    // In the tables Restore goes with code 0, Skip with NoResultErrCode and Refuse with one of the
    // FCL_ERR_ codes.
    V verdict;
    std::string out;     // the header name afterwards ("" = as it came)
    uint32_t code;       // the code of a skip or refusal
    bool lengthFollows;  // whether the length field matches the new name
};

class AppItemRules : public fsrtest::ControllerTestBase {
protected:
    void SetUp() override
    {
        ControllerTestBase::SetUp();
        FsrNotAvailableResetForTests();
    }
    void TearDown() override
    {
        // The flag is static and outlives the jobs. Left true, it would keep a later test from
        // reaching the index fetch.
        FclRestore::m_mysqlIndexFetched = false;
        ControllerTestBase::TearDown();
    }

    // Applies the rule to one header per row, each with a job of its own, so settings made by one
    // row's `setUp` cannot reach the next through the job's members.
    void Run(const std::vector<RuleCase>& cases)
    {
        for (const RuleCase& c : cases) {
            SCOPED_TRACE(c.what);
            FclRestore ctl;
            ctl.initData = new FSRInitData();
            ctl.initData->appType = c.appType;
            ctl.setParams = new FSRSetParams();
            // Rows without settings pass nullptr, and calling an empty std::function would throw.
            if (c.setUp)
                c.setUp(ctl);
            RZFileHeader header = Item(c.mode, c.in);
            // Taken before the call because the rule changes the header in place.
            const uint32_t lengthBefore = header.h_namelen;
            const FsAppItemOutcome outcome = FsApplyAppItemRule(ctl, header);
            EXPECT_EQ(outcome.verdict, c.verdict);
            EXPECT_EQ(outcome.code, c.code);
            const std::string expected = c.out.empty() ? c.in : c.out;
            // A skipped item may carry a rewritten name, so Skip is compared with `out` just like
            // Restore; only a refusal must leave the name alone.
            if (c.verdict != V::Refuse)
                EXPECT_STREQ(header.h_filename, expected.c_str());
            else
                EXPECT_STREQ(header.h_filename, c.in.c_str()) << "a refused name is left as it came";
            if (c.verdict == V::Restore) {
                // Some rules update the length with the name: "/data/base/1" to "/base/1" takes it
                // from 13 to 8. Others rewrite the name alone: "/db/coll/x" to "/coll/x" keeps 11.
                // The expectation pins down which kind a rule is.
                if (c.lengthFollows)
                    EXPECT_EQ(header.h_namelen, expected.size() + 1);
                else
                    EXPECT_EQ(header.h_namelen, lengthBefore);
            }
        }
    }
};

// The prefix goes only as a whole component, so "/database/x" is kept. Rewriting comes before the
// pid-file check, which is why the skipped name is "/postmaster.pid"; that check also matches
// "postmaster.pid.old". The refused name is judged after the cut, as "/../etc/shadow".
TEST_F(AppItemRules, PostgreSqlDropsTheDataPrefixAndSkipsThePidFile)
{
    auto liveRestore = [](FclRestore& c) { c.unixCompanion->m_bBlockLevelLiveRestore = true; };
    // With a WAL directory set, only names that lie below it once the prefix is gone are
    // rewritten: "/data/pg_wal/x" is, "/data/base/1" is not.
    auto walDir = [](FclRestore& c) { c.unixCompanion->m_pgSrcWalDir = "/pg_wal"; };
    Run({
        {"data prefix removed", 125, nullptr, kFile, "/data/base/1", V::Restore, "/base/1", 0, true},
        {"kept in a block-level live restore", 125, liveRestore, kFile, "/data/base/1", V::Restore, "", 0, true},
        {"kept when reading a snap archive", 125, [](FclRestore& c) { c.unixCompanion->m_bSnapArchive = true; }, kFile,
         "/data/base/1", V::Restore, "", 0, true},
        {"log path below the WAL directory", 125, walDir, kFile, "/data/pg_wal/x", V::Restore, "/pg_wal/x", 0, true},
        {"with a WAL directory other paths keep it", 125, walDir, kFile, "/data/base/1", V::Restore, "", 0, true},
        {"no prefix", 125, nullptr, kFile, "/database/x", V::Restore, "", 0, true},
        {"pid file rewritten, then skipped", 125, nullptr, kFile, "/data/postmaster.pid", V::Skip, "/postmaster.pid",
         NoResultErrCode, true},
        {"pid file skipped anywhere", 125, liveRestore, kFile, "/x/postmaster.pid.old", V::Skip, "", NoResultErrCode,
         true},
        {"hostile: climbs after the prefix", 125, nullptr, kFile, "/data/../etc/shadow", V::Refuse, "",
         FCL_ERR_DESTINATION_PATH, true},
    });
}

// The cut falls at the third slash: "/a/b/c/d" becomes "/c/d", while "/a/b" has only two slashes
// and is kept. "/a/b/../../etc" would leave "/../../etc", which is refused. A restore to another
// place keeps the full name.
TEST_F(AppItemRules, DocumentumInPlaceLosesTwoComponents)
{
    auto outOfPlace = [](FclRestore& c) { c.setParams->restoreOptions = RESTORE_OPT_OUT_OF_PLACE; };
    Run({
        {"two components stripped", 128, nullptr, kFile, "/a/b/c/d", V::Restore, "/c/d", 0, true},
        {"to the last component", 128, nullptr, kFile, "/a/b/c", V::Restore, "/c", 0, true},
        {"too few slashes: unchanged", 128, nullptr, kFile, "/a/b", V::Restore, "", 0, true},
        {"with a destination: unchanged", 128, outOfPlace, kFile, "/a/b/c", V::Restore, "", 0, true},
        {"hostile: what is left climbs", 128, nullptr, kFile, "/a/b/../../etc", V::Refuse, "", FCL_ERR_DESTINATION_PATH,
         true},
    });
}

TEST_F(AppItemRules, MySqlDropsTheNoBrowseMarker)
{
    // Marks the index metadata as already fetched, since a fetch cannot succeed here and would
    // refuse the item before its name was looked at. The flag is static, hence the unused
    // argument.
    auto fetched = [](FclRestore&) { FclRestore::m_mysqlIndexFetched = true; };
    Run({
        {"marker and what precedes it removed", 104, fetched, kFile, "/a/+NOBROWSE+/db/t.ibd", V::Restore, "/db/t.ibd",
         0, true},
        {"no marker: unchanged", 104, fetched, kFile, "/db/t.ibd", V::Restore, "", 0, true},
        {"hostile: climbs after the marker", 104, fetched, kFile, "/a/+NOBROWSE+/../../etc/passwd", V::Refuse, "",
         FCL_ERR_DESTINATION_PATH, true},
    });
}

// The index metadata cannot be fetched (no restore task here): the job stops and the item is not
// restored.
TEST_F(AppItemRules, MySqlIndexFetchFailureStopsTheJob)
{
    FclRestore ctl;
    ctl.initData = new FSRInitData();
    ctl.initData->appType = 104;
    RZFileHeader header = Item(kFile, "/db/t.ibd");
    const FsAppItemOutcome outcome = FsApplyAppItemRule(ctl, header);
    EXPECT_EQ(outcome.verdict, V::Refuse);
    EXPECT_EQ(outcome.code, FCL_ERR_FAILED);
    // The refusal reaches beyond the item: the whole job is marked as failed.
    EXPECT_EQ(ctl.jobFailed.load(), 1);
    // Stays false after the failure, so the metadata does not count as fetched.
    EXPECT_FALSE(FclRestore::m_mysqlIndexFetched);
    EXPECT_TRUE(log_->has("FetchMySqlIndexMetadata failed.i Fatal error"));
}

// Behind the marker each tilde stands for a slash, so "~dev~sdb" becomes "/dev/sdb"; the
// separators around the marker may be slashes or backslashes. With nothing behind the marker there
// is nothing to decode and the name stays. The decoded name is checked as well, so
// "~..~..~etc~shadow" is refused, and so is a bare "..".
TEST_F(AppItemRules, SybaseDeviceListNamesDecodeToTheirDevice)
{
    Run({
        {"device decoded", 5, nullptr, kFile, "/~WQ_SYB_DEVICES~/~dev~sdb", V::Restore, "/dev/sdb", 0, true},
        {"backslash separator", 5, nullptr, kFile, "\\~WQ_SYB_DEVICES~\\~dev~sdc", V::Restore, "/dev/sdc", 0, true},
        {"marked name ending in a separator: unchanged", 5, nullptr, kFile, "/~WQ_SYB_DEVICES~/", V::Restore, "", 0,
         true},
        {"unmarked name: unchanged", 5, nullptr, kFile, "/dir/~dev~sdb", V::Restore, "", 0, true},
        {"hostile: decodes to a climbing path", 5, nullptr, kFile, "/~WQ_SYB_DEVICES~/~..~..~etc~shadow", V::Refuse, "",
         FCL_ERR_DESTINATION_PATH, true},
        {"hostile: decodes to a parent reference alone", 5, nullptr, kFile, "/~WQ_SYB_DEVICES~/..", V::Refuse, "",
         FCL_ERR_DESTINATION_PATH, true},
    });
}

// The folder is recognised inside the path, not only at its end, so a file below it is skipped
// too. The name is left as it came.
TEST_F(AppItemRules, SmartContentIsNotRestored)
{
    Run({
        {"smart-content folder skipped", 22, nullptr, kFile, "/x/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/f", V::Skip, "",
         NoResultErrCode, true},
        {"other names unchanged", 22, nullptr, kFile, "/x/f", V::Restore, "", 0, true},
    });
}

// Option 2 keeps the name from the last dump folder on: "/seg/db_dumps/old/db_dumps/2020/f"
// becomes "/db_dumps/2020/f". The length field keeps its old value. Option 1 changes nothing.
TEST_F(AppItemRules, GreenplumKeepsItsDumpFolder)
{
    auto option = [](int value) {
        // The value is captured by copy, because the returned function runs after option() has
        // ended.
        return [value](FclRestore& c) {
            c.unixCompanion->m_greenplumRestoreOption = value;
            c.unixCompanion->m_bCassandraRestore = true;  // the Greenplum option comes first
            c.unixCompanion->m_bMongoDbRestore = true;
        };
    };
    Run({
        {"option 1 only logs", 64, option(1), kFile, "/seg/x/f", V::Restore, "", 0, true},
        {"from the last dump folder on", 64, option(2), kFile, "/seg/db_dumps/old/db_dumps/2020/f", V::Restore,
         "/db_dumps/2020/f", 0, false},
        {"without a dump folder: unchanged", 64, option(2), kFile, "/seg/x/f", V::Restore, "", 0, true},
        {"hostile: climbs after the dump folder", 64, option(2), kFile, "/seg/db_dumps/../../../etc", V::Refuse, "",
         FCL_ERR_DESTINATION_PATH, false},
    });
}

// The fourth element names the node, the fifth and sixth the keyspace and table, and the last one
// the file. "/c/d/e/n1/ks/tb/snap/f.db" looks up "n1" and "ks:tb" and joins both results with
// "f.db", dropping "snap". With only five elements a directory is skipped but a file fails.
// Entries absent from the maps add nothing, which leaves the relative name "f.db".
TEST_F(AppItemRules, CassandraItemsGoToTheirTableDirectory)
{
    auto maps = [](FclRestore& c) {
        c.unixCompanion->m_bCassandraRestore = true;
        c.unixCompanion->m_cassandraDataDirs = {{"n1", "/var/lib/cassandra/data"}};
        c.unixCompanion->m_cassandraTableDirs = {{"ks:tb", "ks/tb-1234"}};
    };
    // The data directory alone has 1021 characters; with "/ks/tb-1234" and "/f.db" the joined name
    // comes to 1037, which the rule must refuse rather than cut.
    auto longDataDir = [](FclRestore& c) {
        c.unixCompanion->m_bCassandraRestore = true;
        c.unixCompanion->m_cassandraDataDirs = {{"n1", "/" + std::string(1020, 'd')}};
        c.unixCompanion->m_cassandraTableDirs = {{"ks:tb", "ks/tb-1234"}};
    };
    Run({
        {"file joined to its table directory", 29, maps, kFile, "/c/d/e/n1/ks/tb/snap/f.db", V::Restore,
         "/var/lib/cassandra/data/ks/tb-1234/f.db", 0, false},
        {"missing map entries give empty parts", 29, maps, kFile, "/c/d/e/n9/ks/other/f.db", V::Restore, "f.db", 0,
         false},
        {"directory above the table level skipped", 29, maps, kDir, "/c/d/e/n1/ks", V::Skip, "", NoResultErrCode,
         false},
        {"directory at the table level goes on", 29, maps, kDir, "/c/d/e/n1/ks/tb", V::Restore,
         "/var/lib/cassandra/data/ks/tb-1234/tb", 0, false},
        {"too few elements fail the item", 29, maps, kFile, "/c/d/e/n1/f.db", V::Refuse, "", FCL_ERR_TRANSLATE_PATH,
         false},
        {"no elements at all fail the item", 29, maps, kFile, "/", V::Refuse, "", FCL_ERR_TRANSLATE_PATH, false},
        {"hostile: a parent reference for a name", 29, maps, kFile, "/c/d/e/n1/ks/tb/..", V::Refuse, "",
         FCL_ERR_DESTINATION_PATH, false},
        {"joined name too long for its field", 29, longDataDir, kFile, "/c/d/e/n1/ks/tb/f.db", V::Refuse, "",
         FCL_ERR_TRANSLATE_PATH, false},
    });
}

// The whole original path is put below the node's staging directory, except for commit logs, which
// keep only their file name under "#COMMITLOG#". Directories are skipped at any depth. In
// "/c/../../n1/etc/cron.d/x" the fourth element is still n1, so a staging directory is found, but
// "/stage/c/../../n1" leads out of it and the item is refused.
TEST_F(AppItemRules, CassandraStagedItemsStayInTheirStagingDirectory)
{
    auto staging = [](FclRestore& c) {
        c.unixCompanion->m_bCassandraStagedRestore = true;
        c.unixCompanion->m_cassandraStagingLocs = {{"n1", "/stage"}};
    };
    Run({
        {"file below the node's staging directory", 29, staging, kFile, "/c/d/e/n1/ks/tb/f", V::Restore,
         "/stage/c/d/e/n1/ks/tb/f", 0, false},
        {"commit log to its own folder", 29, staging, kFile, "/c/d/e/n1/#COMMITLOG#/x/CommitLog-1.log", V::Restore,
         "/stage/#COMMITLOG#/CommitLog-1.log", 0, false},
        {"every directory skipped", 29, staging, kDir, "/c/d/e/n1/ks/tb", V::Skip, "", NoResultErrCode, false},
        {"too few elements fail the item", 29, staging, kFile, "/c/d", V::Refuse, "", FCL_ERR_TRANSLATE_PATH, false},
        {"hostile: escapes the staging directory", 29, staging, kFile, "/c/../../n1/etc/cron.d/x", V::Refuse, "",
         FCL_ERR_DESTINATION_PATH, false},
    });
}

// The first level goes: "/db/coll/x" becomes "/coll/x", and the directory "/a" shrinks to "/" and
// is skipped. A log restore instead takes only the last element and puts it below "local" in the
// log path, so "/db/.." is refused for its last element and "/" fails for having none.
TEST_F(AppItemRules, MongoDbDropsTheDatabaseLevel)
{
    auto mongo = [](FclRestore& c) { c.unixCompanion->m_bMongoDbRestore = true; };
    auto logRestore = [](FclRestore& c) {
        c.unixCompanion->m_bMongoDbRestore = true;
        // A path set here is what turns the plain MongoDB rule into the log restore.
        c.unixCompanion->m_mongoDbLogRestorePath = "/mlog";
    };
    Run({
        {"database level dropped", 29, mongo, kFile, "/db/coll/x", V::Restore, "/coll/x", 0, false},
        {"a database directory is skipped as /", 29, mongo, kDir, "/a", V::Skip, "/", NoResultErrCode, false},
        {"no slash: unchanged", 29, mongo, kFile, "a", V::Restore, "", 0, false},
        {"a snap archive is not rewritten", 29,
         [](FclRestore& c) {
             c.unixCompanion->m_bMongoDbRestore = true;
             c.unixCompanion->m_bSnapArchive = true;
         },
         kFile, "/db/coll/x", V::Restore, "", 0, false},
        {"log restore to the oplog folder", 29, logRestore, kFile, "/db/oplog.rs/f1", V::Restore, "/mlog/local/f1", 0,
         false},
        {"log restore without a file name fails the item", 29, logRestore, kFile, "/", V::Refuse, "",
         FCL_ERR_TRANSLATE_PATH, false},
        {"hostile: log name climbs out of the log folder", 29, logRestore, kFile, "/db/..", V::Refuse, "",
         FCL_ERR_DESTINATION_PATH, false},
        {"hostile: climbs after the database level", 29, mongo, kFile, "/db/../../etc", V::Refuse, "",
         FCL_ERR_DESTINATION_PATH, false},
    });
}

// Two levels go here: "/idx/db/bucket/f" becomes "/bucket/f". The directory "/idx/db" has nothing
// left but "/" and is skipped, while "/idx" is too short to be cut and stays.
TEST_F(AppItemRules, SplunkDropsTheIndexLevels)
{
    auto splunk = [](FclRestore& c) { c.unixCompanion->m_bSplunkRestore = true; };
    Run({
        {"index and database dropped", 29, splunk, kFile, "/idx/db/bucket/f", V::Restore, "/bucket/f", 0, false},
        {"a database directory is skipped as /", 29, splunk, kDir, "/idx/db", V::Skip, "/", NoResultErrCode, false},
        {"fewer slashes: unchanged", 29, splunk, kFile, "/idx", V::Restore, "", 0, false},
        {"hostile: climbs after the index levels", 29, splunk, kFile, "/idx/db/../../../etc", V::Refuse, "",
         FCL_ERR_DESTINATION_PATH, false},
    });
}

// An item counts as a fake directory when everything fits at once: a file-system job, a mode of
// exactly 0x4000, one link and three equal times. Each of the other cases breaks one of these
// conditions and is restored.
TEST_F(AppItemRules, UnixFakeDirectoriesAreSkipped)
{
    auto equalTimes = [](FclRestore&) {};
    std::vector<RuleCase> cases = {
        {"mode exactly 0x4000, one link, equal times", 29, equalTimes, 0x4000, "/fake", V::Skip, "", NoResultErrCode,
         true},
        {"a directory with a permission bit is real", 29, equalTimes, 040700, "/real", V::Restore, "", 0, true},
        {"not a file-system job", 80, equalTimes, 0x4000, "/fake", V::Restore, "", 0, true},
    };
    // Run is not used here because its headers have three different times. This loop sets them
    // equal itself, does not call `setUp` and checks only the verdict.
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.what);
        FclRestore ctl;
        ctl.initData = new FSRInitData();
        ctl.initData->appType = c.appType;
        RZFileHeader header = Item(c.mode, c.in);
        header.h_ctime = header.h_mtime;
        // The access time is narrowed because its field takes 32 bits, while the modification time
        // is wider.
        header.h_atime = static_cast<uint32_t>(header.h_mtime);
        EXPECT_EQ(FsApplyAppItemRule(ctl, header).verdict, c.verdict);
    }
    // The same fake directory with times that differ, or two links, is restored.
    FclRestore ctl;
    ctl.initData = new FSRInitData();
    ctl.initData->appType = 29;
    RZFileHeader header = Item(0x4000, "/fake");
    // The times are still those from Item, so they alone make this directory real.
    EXPECT_EQ(FsApplyAppItemRule(ctl, header).verdict, V::Restore);
    header.h_ctime = header.h_mtime;
    header.h_atime = static_cast<uint32_t>(header.h_mtime);
    // The times are equal by now, so the second link is the only thing that differs from a fake
    // directory.
    header.h_nlink = 2;
    EXPECT_EQ(FsApplyAppItemRule(ctl, header).verdict, V::Restore);
}

// A sync item is first compared with the file at its sync path: an equal time counts as not newer
// and gives FCL_ERR_NOT_OVERWRITTEN. Ten seconds newer, or no file there, gets past that check and
// then fails for want of a staging path. A download item takes the sync path as its name, unless
// that path climbs.
TEST_F(AppItemRules, LanyxItemsTakeTheirSyncPath)
{
    const std::string onDisk = dir_ + "/doc.txt";
    std::ofstream(onDisk) << "x";
    struct stat st {};
    // The file's real time is read back, so the rows can place the item's time relative to it.
    ASSERT_EQ(stat(onDisk.c_str(), &st), 0);
    struct Case {
        const char* what;
        bool sync;
        std::string path;
        int64_t mtimeAfterDisk;  // the item's time relative to the file on disk
        V verdict;
        uint32_t code;
        std::string out;
    } cases[] = {
        {"sync item not newer than the disk", true, onDisk, 0, V::Refuse, FCL_ERR_NOT_OVERWRITTEN, ""},
        {"sync item newer: no staging path without the sync service", true, onDisk, 10, V::Refuse,
         FCL_ERR_TRANSLATE_PATH, ""},
        {"sync item not on disk: no staging path either", true, dir_ + "/missing", 0, V::Refuse, FCL_ERR_TRANSLATE_PATH,
         ""},
        {"download item takes its path", false, "/home/u/doc.txt", 0, V::Restore, 0, "/home/u/doc.txt"},
        {"hostile: download path climbs", false, "/home/../../etc/x", 0, V::Refuse, FCL_ERR_DESTINATION_PATH, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FclRestore ctl;
        (c.sync ? ctl.unixCompanion->m_bLanyxSyncRestore : ctl.unixCompanion->m_bLanyxDownloadRestore) = true;
        // The new name comes from the job and not from the header, so "/item/as/sent" survives
        // only where the rule refuses.
        ctl.unixCompanion->m_lanyxSyncPath = c.path;
        RZFileHeader header = Item(kFile, "/item/as/sent");
        header.h_mtime = static_cast<uint64_t>(st.st_mtime + c.mtimeAfterDisk);
        const FsAppItemOutcome outcome = FsApplyLanyxItemRule(ctl, header);
        EXPECT_EQ(outcome.verdict, c.verdict);
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_STREQ(header.h_filename, c.out.empty() ? "/item/as/sent" : c.out.c_str());
    }
    // An ordinary job is not touched.
    FclRestore ctl;
    // With neither Lanyx flag set, the rule must restore the item under its own name.
    RZFileHeader header = Item(kFile, "/item");
    EXPECT_EQ(FsApplyLanyxItemRule(ctl, header).verdict, V::Restore);
    EXPECT_STREQ(header.h_filename, "/item");
}

// Items of a PostgreSQL job through the item header handler: the rewritten item is restored
// under its new name, the pid file is neither written nor recorded, a hostile name fails.
TEST_F(AppItemRules, HandlerRestoresRewrittenItemsAndRecordsOnlyTheRestoredAndFailed)
{
    // Not const, because the factory takes the destination as a writable char pointer from data().
    std::string dest = dir_ + "/dest";
    std::filesystem::create_directories(dest);
    FclRestore ctl;
    ctl.initData = new FSRInitData();
    ctl.initData->appType = 125;
    ctl.initData->jobId = 77;
    ctl.setParams = new FSRSetParams();
    ctl.setParams->restoreOptions = RESTORE_OPT_OUT_OF_PLACE;
    ctl.event = new EvEvent(77);
    ctl.statistics = new FsRestoreStatistics(10);
    auto* paths = new FSRSrcPath[1];
    paths[0].path = strdup("/");
    // With "/" as the source path and no levels stripped, the rewritten name should land whole
    // below the destination.
    paths[0].stripLevel = 0;
    ctl.factory = new FsRestoreUnixObjectsFactory(nullptr, paths, 1, dest.data(), RESTORE_OPT_OUT_OF_PLACE, &ctl);

    FSRPreHeader pre;
    RZFileHeader header;
    // Sends one item as the pipeline would: the header is encoded, wrapped in a PL_FS_HDR buffer
    // and handed over, then the end of the item follows. `header` and `pre` are shared by the
    // calls; the first handler gets both, and the second is given `header`.
    auto item = [&](uint64_t mode, const std::string& name) {
        std::memset(static_cast<void*>(&pre), 0, sizeof pre);
        std::vector<unsigned char> payload = EncodeFileHeaderPayload(Item(mode, name));
        std::vector<unsigned char> buffer = BuildPipelineBuffer(PL_FS_HDR, payload.data(), payload.size());
        ctl.OnBufferPlFsHdr(buffer.data(), &header, &pre);
        ctl.OnBufferPlFsEof(nullptr, &header);
        // Waits for the item workers, so that the disk and the counters are settled before the
        // next item and before the checks.
        ctl.drainItemWorkers();
    };
    item(kDir, "/data/base");
    item(kFile, "/data/postmaster.pid");
    item(kFile, "/data/../outside");

    EXPECT_TRUE(std::filesystem::is_directory(dest + "/base"));
    // Nothing may appear under the old name; "/data/base" is expected only as "base".
    EXPECT_FALSE(std::filesystem::exists(dest + "/data"));
    EXPECT_FALSE(std::filesystem::exists(dest + "/postmaster.pid"));
    // Without its prefix the last name is "/../outside", which from the destination leads to this
    // place in the parent directory.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/outside"));
    // Three items give one success (the directory) and one failure (the refused name).
    EXPECT_EQ(ctl.statistics->getNumFilesSucceeded(), 1u);
    EXPECT_EQ(ctl.statistics->getNumFilesFailed(), 1u);
    // An item skipped by an application rule is not counted as skipped either, so the pid file
    // leaves no trace in the statistics.
    EXPECT_EQ(ctl.statistics->getNumFilesSkipped(), 0u);
}

}  // namespace
