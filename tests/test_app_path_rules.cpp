// Path rules of IBM i, Gluster and iPhoto restores: tables of paths in and answers out, hostile
// link names included; then iPhoto images and their further links through the pre-header and
// item header handlers onto a real destination.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "controller_test_support.h"
#include "platform/error_codes.h"
#include "platform/events.h"
#include "platform/item_header.h"
#include "restore/codec/format.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/controller/statistics.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/unix/companion.h"

namespace {

// The cases build their photo paths on this prefix, and the bare folder, which has no album or
// marker after it, is itself a case that must not count as a photo.
const std::string kSmart = "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/SmartContent";

// A file that cannot be opened gives an empty string instead of an error, so comparing the result
// with non-empty text fails for a missing file as well as for a wrong one.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class AppPathRules : public fsrtest::ControllerTestBase {
protected:
    // GoogleTest builds a new fixture for each test, so link names and flags that one test sets
    // here do not reach the next.
    FclRestore ctl_;
};

// The two checks are independent, so each path is put to both: "/QSYS.LIB" passes only the first,
// "/QSYS.LIB/QSYS.LIB" only the second, and "/IASP1/QSYS.LIB" passes both.
TEST_F(AppPathRules, LibrarySystemPaths)
{
    // The rows fix how deep a path may go. A library may hold a file with a member, but nothing
    // below the member; OBJ.PGM may be followed by one element, not two; a library inside a
    // library is refused in lower or mixed case too. The system library must match as a whole
    // element after a leading slash, so "/home/QSYS.LIBX" and "QSYS.LIB" both fail.
    struct Case {
        const char* path;
        bool qsys;
        bool iasp;
    } cases[] = {
        {"/QSYS.LIB", true, false},
        {"/IASP1/QSYS.LIB", true, true},
        {"/QSYS.LIB/QSYS.LIB", false, true},
        {"/IASP1/QSYS.LIB/QSYS.LIB", false, true},
        {"/QSYS.LIB/IASP1/QSYS.LIB", false, false},
        {"/QSYS.LIB/MYLIB.LIB/MYFILE.FILE/MBR.MBR", true, false},
        {"/QSYS.LIB/MYLIB.LIB/MYFILE.FILE/MBR.MBR/X", false, false},
        {"/QSYS.LIB/A.LIB/B.LIB", false, false},
        {"/QSYS.LIB/a.lib/b.Lib", false, false},
        {"/QSYS.LIB/OBJ.PGM", true, false},
        {"/QSYS.LIB/OBJ.PGM/X", true, false},
        {"/QSYS.LIB/OBJ.PGM/X/Y", false, false},
        {"/IASP1/QSYS.LIB/A.LIB", true, true},
        {"/QSYS.LIB/A.LIB", true, false},
        {"/home/QSYS.LIBX", false, false},
        {"", false, false},
        {"QSYS.LIB", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ctl_.isValidQSYSPath(c.path), c.qsys);
        EXPECT_EQ(ctl_.isValidIASPPath(c.path), c.iasp);
    }
}

// Whatever stands before the first slash goes even at level 0: "/a/b/c" loses only an empty
// element and gives "a/b/c", while "a/b" loses its "a" and gives "b". Level 1 drops one more,
// leaving "b/c". Doubled and trailing slashes vanish, a level beyond the depth gives an empty
// string, and -1 acts like 0.
TEST_F(AppPathRules, StripPathLevelKeepsTheElementsAfterTheLevel)
{
    struct Case {
        const char* path;
        int level;
        const char* out;
    } cases[] = {
        {"/a/b/c", 0, "a/b/c"}, {"/a/b/c", 1, "b/c"}, {"/a/b/c", 3, ""}, {"/a/b/c", 9, ""},
        {"/a//b/", 0, "a/b"},   {"a/b", 0, "b"},      {"", 0, ""},       {"/a/b", -1, "a/b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " level " + std::to_string(c.level));
        EXPECT_EQ(ctl_.stripPathLevlel(c.path, c.level), c.out);
    }
}

TEST_F(AppPathRules, GlusterDestinationsFromTheMountTable)
{
    const std::string table = dir_ + "/mounts";
    // Only the type column decides: /mnt/nfs has a source of the same shape but type nfs4, so it
    // must not count. Mount tables write a space as \040, which has to be decoded before
    // "/mnt/with space/d" can match. The temporary stream closes at the end of the statement, so
    // the table is complete before it is read.
    std::ofstream(table) << "/dev/sda1 / ext4 rw 0 0\n"
                            "srv:/gv0 /mnt/gv fuse.glusterfs rw 0 0\n"
                            "srv:/other /mnt/nfs nfs4 rw 0 0\n"
                            "srv:/gv1 /mnt/with\\040space fuse.glusterfs rw 0 0\n";
    // A mount point matches itself and paths below it, but only at an element boundary: "/mnt/gvx"
    // begins with the text "/mnt/gv" and is still no match.
    struct Case {
        const char* destination;
        bool gluster;
    } cases[] = {
        {"/mnt/gv", true}, {"/mnt/gv/data/x", true},    {"/mnt/gvx", false}, {"/mnt/nfs/a", false}, {"/home/u", false},
        {"", false},       {"/mnt/with space/d", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination);
        // The flag stays set once a destination has matched, so each case needs a companion of its
        // own; a shared one would answer true for each row after the first.
        FclRestoreUNIX companion(nullptr);
        companion.CheckIfDestinationIsGluster(c.destination, table.c_str());
        EXPECT_EQ(companion.IsDestinationGluster(), c.gluster);
    }
    // A later destination elsewhere does not clear the flag; an unreadable table sets nothing.
    FclRestoreUNIX companion(nullptr);
    companion.CheckIfDestinationIsGluster("/mnt/gv/a", table.c_str());
    companion.CheckIfDestinationIsGluster("/home", table.c_str());
    EXPECT_TRUE(companion.IsDestinationGluster());
    // The companion above already has its flag set and could not show that an unreadable table
    // leaves it clear.
    FclRestoreUNIX unread(nullptr);
    unread.CheckIfDestinationIsGluster("/mnt/gv", (dir_ + "/no-such-table").c_str());
    EXPECT_FALSE(unread.IsDestinationGluster());
}

// The marker element counts only after an album: "/Album/%Photo%/img.jpg" is a photo,
// "/%Photo%/Album/img.jpg" is not.
TEST_F(AppPathRules, SmartContentPhotos)
{
    struct Case {
        std::string path;
        bool photo;
        // The path with the folder prefix and the marker element taken out and doubled slashes
        // joined; it is compared only when photo is true.
        std::string stripped;
        // True in the rows with two folders between the marker and the file, as in "a/b/img.jpg";
        // a single folder, as in "a/img.jpg", leaves it false.
        bool deep;
    } cases[] = {
        {kSmart + "/Album/%Photo%/img.jpg", true, "/Album/img.jpg", false},
        {kSmart + "/Album/%Photo%/a/b/img.jpg", true, "/Album/a/b/img.jpg", true},
        {kSmart + "/Album/%Photo%/a/img.jpg", true, "/Album/a/img.jpg", false},
        {kSmart + "//Album//%Photo%//a/b/img.jpg", true, "/Album/a/b/img.jpg", true},
        {kSmart + "/%Photo%/Album/img.jpg", false, "", false},
        {kSmart + "/Album/img.jpg", false, "", false},
        {kSmart, false, "", false},
        {"/photos/Album/%Photo%/img.jpg", false, "", false},
        {"", false, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Both outputs start with values that reveal whether the call wrote them: no row expects
        // "untouched" as a stripped path, and a photo row that expects deep to be false passes
        // only if the call cleared it.
        std::string stripped = "untouched";
        bool deep = true;
        EXPECT_EQ(ctl_.unixCompanion->IsIphotoSmartContent(c.path, stripped, deep), c.photo);
        // A path inside the folder that is no photo gets neither branch, so what the outputs hold
        // then is left open. The empty path takes the second branch, since compare at position 0
        // is valid on an empty string and finds a difference.
        if (c.photo) {
            EXPECT_EQ(stripped, c.stripped);
            EXPECT_EQ(deep, c.deep);
        } else if (c.path.compare(0, kSmart.size(), kSmart) != 0) {
            EXPECT_EQ(stripped, "untouched") << "a path outside the folder leaves the outputs alone";
            EXPECT_TRUE(deep);
        }
    }
}

TEST_F(AppPathRules, PhotoLinksGetAFreeNameInTheDestination)
{
    const std::string dest = dir_ + "/dest";
    // The files listed in a row are made with ofstream, which creates no folders, so Album has to
    // exist first.
    std::filesystem::create_directories(dest + "/Album");
    struct Case {
        const char* what;
        // The input that decides the result. It is handed over through the companion's current
        // link name, not as an argument, and the "/from" passed to the call appears in none of the
        // expected paths.
        std::string link;
        std::vector<std::string> present;  // names below the destination that exist already
        // The number goes before the extension, or at the end of a name without one. With
        // "img.jpg" and "img (1).jpg" present the result is "img (2).jpg". The first hostile link
        // goes down one folder and up three, which would end two levels above the destination.
        std::string out;                   // "" = the translation fails
    } cases[] = {
        {"free at once", "/Album/img.jpg", {}, dest + "/Album/img.jpg"},
        {"first numbered name", "/Album/img.jpg", {"Album/img.jpg"}, dest + "/Album/img (1).jpg"},
        {"next numbered name", "/Album/img.jpg", {"Album/img.jpg", "Album/img (1).jpg"}, dest + "/Album/img (2).jpg"},
        {"name without extension", "/Album/raw", {"Album/raw"}, dest + "/Album/raw (1)"},
        {"no link name", "", {}, ""},
        {"hostile: link climbs out of the destination", "/Album/../../../etc/cron.d/x", {}, ""},
        {"hostile: link is a parent reference", "/..", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : c.present)
            std::ofstream(dest + "/" + name) << "x";
        ctl_.unixCompanion->m_iphotoCurrentLinkName = c.link;
        // A failed translation must leave the caller's string as it was, which this value makes
        // visible.
        std::string to = "untouched";
        const CYvError err = ctl_.TranslateIphotoPath(to, "/from", dest);
        if (c.out.empty()) {
            EXPECT_TRUE(err.IsError());
            EXPECT_EQ(to, "untouched");
        } else {
            EXPECT_FALSE(err.IsError()) << err.AsString(2);
            EXPECT_EQ(to, c.out);
        }
        // The rows share one destination, so each clears away its own files and the next depends
        // only on its own list, whatever order the rows stand in.
        for (const std::string& name : c.present)
            std::filesystem::remove(dest + "/" + name);
    }
}

// A destination that already holds every numbered name gives an error, not an endless search.
TEST_F(AppPathRules, PhotoLinkCollisionsAreBounded)
{
    const std::string dest = dir_ + "/dest";
    std::filesystem::create_directories(dest);
    std::ofstream(dest + "/p.jpg") << "x";
    // With "p.jpg" and the numbers 1 to 10000 taken, the search must give up.
    for (int n = 1; n <= 10000; ++n)
        std::ofstream(dest + "/p (" + std::to_string(n) + ").jpg");
    ctl_.unixCompanion->m_iphotoCurrentLinkName = "/p.jpg";
    std::string to;
    EXPECT_TRUE(ctl_.TranslateIphotoPath(to, "/from", dest).IsError());
    // Freeing only the highest number makes the same call succeed. Together with the failure
    // above, this fixes the limit from both sides: 10000 is still tried, and nothing after it.
    std::filesystem::remove(dest + "/p (10000).jpg");
    EXPECT_FALSE(ctl_.TranslateIphotoPath(to, "/from", dest).IsError());
    EXPECT_EQ(to, dest + "/p (10000).jpg");
}

// The image arrives after its first link and is restored under the link's name; each further link
// is a copy of it under a free name; a hostile link copies nothing and fails.
TEST_F(AppPathRules, PhotoImagesAndTheirLinksThroughTheHandlers)
{
    // Not const, so that dest.data() below yields a char* for the factory.
    std::string dest = dir_ + "/dest";
    std::filesystem::create_directories(dest);
    ctl_.initData = new FSRInitData();
    ctl_.initData->appType = 29;
    ctl_.initData->jobId = 88;
    ctl_.setParams = new FSRSetParams();
    // The out-of-place option and the destination are given twice, here and to the factory, and
    // the two have to agree.
    ctl_.setParams->restoreOptions = RESTORE_OPT_OUT_OF_PLACE;
    ctl_.setParams->destDir = strdup(dest.c_str());
    ctl_.event = new EvEvent(88);
    ctl_.statistics = new FsRestoreStatistics(10);
    auto* paths = new FSRSrcPath[1];
    paths[0].path = strdup("/");
    ctl_.factory = new FsRestoreUnixObjectsFactory(nullptr, paths, 1, dest.data(), RESTORE_OPT_OUT_OF_PLACE, &ctl_);

    // Both lambdas share these by reference: preHeader fills pre, and imageItem passes it on with
    // header, which then goes to the end-of-file handler. An image must therefore follow the
    // pre-header it belongs to.
    FSRPreHeader pre;
    RZFileHeader header;
    auto preHeader = [&](uint32_t flags, const std::string& name) {
        // Cleared before each pre-header, so that no flag or name from the one before is left in
        // it.
        std::memset(static_cast<void*>(&pre), 0, sizeof pre);
        std::vector<unsigned char> payload = EncodePreHeaderPayload(flags, 0, name);
        std::vector<unsigned char> buffer = BuildPipelineBuffer(PL_FS_PREHDR, payload.data(), payload.size());
        ctl_.OnBufferPlFsPreHdr(buffer.data(), &pre);
    };
    const std::string image = "photo bytes";
    // Plays one whole item in stream order: header, data, end of file. The name given here is the
    // image's own path, which the restore is expected to replace with the link's.
    auto imageItem = [&](const std::string& name) {
        RZFileHeader h;
        std::memset(static_cast<void*>(&h), 0, sizeof h);
        h.h_version = 2;
        h.h_mode = 0100644;
        h.h_nlink = 1;
        // A process without root rights cannot give a file to another owner, so it uses its own
        // ids; root uses ids other than its own.
        h.h_uid = getuid() == 0 ? 1234 : getuid();
        h.h_gid = getgid() == 0 ? 4321 : getgid();
        h.h_size = image.size();
        h.h_mtime = h.h_ctime = h.h_atime = 1600000000;
        h.h_platform = RZ_PLATFORM_UNIX;
        std::memcpy(h.h_filename, name.data(), name.size());
        // The length counts the terminating zero, which the memset above has already put after the
        // copied name: "/Masters/2020/img.jpg" has 21 characters and gives 22.
        h.h_namelen = static_cast<uint32_t>(name.size() + 1);
        std::vector<unsigned char> payload = EncodeFileHeaderPayload(h);
        std::vector<unsigned char> buffer = BuildPipelineBuffer(PL_FS_HDR, payload.data(), payload.size());
        ctl_.OnBufferPlFsHdr(buffer.data(), &header, &pre);
        std::vector<unsigned char> data = BuildPipelineBuffer(PL_DATA, image.data(), image.size());
        ctl_.OnBufferPlData(data.data(), static_cast<int>(image.size()));
        ctl_.OnBufferPlFsEof(nullptr, &header);
        // The checks read the restored file straight after this lambda, so pending item work has
        // to finish first.
        ctl_.drainItemWorkers();
    };

    // The first link only announces the image: it turns the photo state on, and the item that
    // follows supplies the bytes.
    preHeader(PREHDR_FLAG_HLINK | PREHDR_FLAG_HLINK_FIRST, kSmart + "/Album/%Photo%/img.jpg");
    EXPECT_TRUE(ctl_.IsIphotoFileRestore());
    imageItem("/Masters/2020/img.jpg");
    EXPECT_EQ(readFile(dest + "/Album/img.jpg"), image);
    // The path is remembered because later links carry no data and need this file as the source of
    // their copies.
    EXPECT_EQ(ctl_.unixCompanion->m_iphotoPreviousImagePath, dest + "/Album/img.jpg");
    EXPECT_FALSE(ctl_.IsIphotoFileRestore());

    // No item follows these two; the pre-header alone makes the copy. "img.jpg" is taken by now,
    // so the first becomes "img (1).jpg", and the second shows that missing folders such as
    // Other/sub are created.
    preHeader(PREHDR_FLAG_HLINK, kSmart + "/Album/%Photo%/img.jpg");
    preHeader(PREHDR_FLAG_HLINK, kSmart + "/Other/%Photo%/sub/img.jpg");
    EXPECT_EQ(readFile(dest + "/Album/img (1).jpg"), image);
    EXPECT_EQ(readFile(dest + "/Other/sub/img.jpg"), image);

    preHeader(PREHDR_FLAG_HLINK, kSmart + "/Album/%Photo%/../../../escaped.jpg");
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/escaped.jpg"));
    EXPECT_FALSE(std::filesystem::exists(dest + "/escaped.jpg"));

    // Three successes are the image and its two further links; the one failure is the link with
    // the parent steps.
    EXPECT_EQ(ctl_.statistics->getNumFilesSucceeded(), 3u);
    EXPECT_EQ(ctl_.statistics->getNumFilesFailed(), 1u);
}

}  // namespace
