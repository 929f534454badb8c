// End to end over real sockets: an archive damaged in one of three ways is restored out of place,
// in place over good copies and with unconditional overwrite. The intact items come back, each
// damaged item fails by name, a good copy on disk stays as it was, and the job exits non-zero;
// the archive repaired restores everything.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "restore/codec/archive_file.h"
#include "tests/e2e_test_support.h"

namespace fs = std::filesystem;

namespace {

using fsrtest::Pattern;
using fsrtest::ReadText;
using fsrtest::RemoveTree;
using fsrtest::WriteAt;

constexpr time_t kBackupTime = 1500000000;
constexpr time_t kOlderCopy = 1000000000;  // kept only unless the backup is newer
constexpr time_t kNewerCopy = 2000000000;  // replaced only by the unconditional overwrite

// Relative names in walk order; "sub/big" spans several data buffers.
const std::vector<std::string>& FileNames()
{
    static const std::vector<std::string> names = {"a.txt", "sub/big", "sub/hdr.txt", "z.txt"};
    return names;
}

enum class Damage { DataBuffer, ItemHeader, CutInTheMiddle };

struct Mode {
    const char* what;
    bool inPlace;
    std::vector<std::string> options;
    time_t goodCopies;  // 0: no copy on disk before the job
};

class EndToEndDamaged : public fsrtest::EndToEndFixture {
protected:
    fs::path Afile() const { return dir_ / "archive" / "1.afile"; }

    // The archive's buffers of the item `name` (relative to the source).
    std::vector<FsrBuffer> ItemBuffers(const std::string& name)
    {
        FsrArchiveFileReader reader;
        EXPECT_FALSE(reader.Open((dir_ / "archive").string(), 1).IsError());
        std::vector<FsrBuffer> buffers;
        for (const FsrIndexEntry& item : reader.items()) {
            if (item.path == (src_ / name).string()) {
                EXPECT_FALSE(reader.ReadItem(item.offset, &buffers).IsError());
            }
        }
        EXPECT_FALSE(buffers.empty()) << name;
        return buffers;
    }

    // Damages the archive file; the names of the items that cannot come back.
    std::set<std::string> Apply(Damage damage)
    {
        std::string bytes = ReadText(Afile());
        std::set<std::string> lost;
        switch (damage) {
        case Damage::DataBuffer: {
            const std::vector<FsrBuffer> big = ItemBuffers("sub/big");
            EXPECT_GE(big.size(), 4u);
            EXPECT_EQ(big[2].type(), PL_DATA);
            bytes[big[2].offset + FSR_PIPELINE_HEADER_SIZE + 100] ^= 0x08;
            lost = {"sub/big"};
            break;
        }
        case Damage::ItemHeader: {
            const std::vector<FsrBuffer> item = ItemBuffers("sub/hdr.txt");
            EXPECT_EQ(item.front().type(), PL_FS_HDR);
            bytes[item.front().offset + FSR_PIPELINE_HEADER_SIZE + 140] ^= 0x01;  // in the name
            lost = {"sub/hdr.txt"};
            break;
        }
        case Damage::CutInTheMiddle: {
            const std::vector<FsrBuffer> big = ItemBuffers("sub/big");
            bytes.resize(big[1].offset + 5000);
            lost = {"sub/big", "sub/hdr.txt", "z.txt"};
            break;
        }
        }
        std::ofstream(Afile(), std::ios::binary | std::ios::trunc) << bytes;
        return lost;
    }

    // Where the restore puts the file `name`.
    fs::path Target(const Mode& mode, const std::string& name) const { return (mode.inPlace ? src_ : dest_) / name; }

    // A copy of every file at its destination, other than the backup's, with time `when`.
    void PlaceGoodCopies(const Mode& mode)
    {
        for (const std::string& name : FileNames()) {
            const fs::path path = Target(mode, name);
            fs::create_directories(path.parent_path());
            std::ofstream(path, std::ios::trunc) << "good copy of " << name;
            struct utimbuf times {
                mode.goodCopies, mode.goodCopies
            };
            ASSERT_EQ(utime(path.c_str(), &times), 0);
        }
    }

    int Restore(const Mode& mode)
    {
        RemoveTree(dir_ / "job");
        return RestoreTo(mode.inPlace ? fs::path("/") : dest_, mode.options);
    }

    std::string Results()
    {
        for (const auto& e : fs::recursive_directory_iterator(dir_ / "job" / "results"))
            if (e.path().filename() == "RestoreResults.txt")
                return ReadText(e.path());
        return {};
    }
};

TEST_F(EndToEndDamaged, IntactItemsComeBackDamagedOnesFailByNameAndGoodCopiesStay)
{
    std::map<std::string, std::string> contents;
    for (size_t i = 0; i < FileNames().size(); ++i) {
        const std::string& name = FileNames()[i];
        contents[name] = Pattern(name == "sub/big" ? 300000 : 100, static_cast<unsigned>(i + 1));
        WriteAt(src_ / name, 0, contents[name]);
        struct utimbuf times {
            kBackupTime, kBackupTime
        };
        ASSERT_EQ(utime((src_ / name).c_str(), &times), 0);
    }
    BackUp();
    ASSERT_FALSE(HasFatalFailure());
    const std::string pristine = ReadText(Afile());

    const Mode modes[] = {
        {"out of place", false, {}, 0},
        {"in place over good copies", true, {}, kOlderCopy},
        {"unconditional overwrite over good copies", false, {"--options", "20000bc"}, kNewerCopy},
    };
    const std::pair<const char*, Damage> damages[] = {{"a damaged data buffer", Damage::DataBuffer},
                                                      {"a damaged item header", Damage::ItemHeader},
                                                      {"an archive cut in the middle", Damage::CutInTheMiddle}};
    for (const Mode& mode : modes) {
        for (const auto& [what, damage] : damages) {
            SCOPED_TRACE(std::string(what) + ", " + mode.what);
            RemoveTree(dest_);
            std::ofstream(Afile(), std::ios::binary | std::ios::trunc) << pristine;
            const std::set<std::string> lost = Apply(damage);
            if (mode.goodCopies != 0)
                PlaceGoodCopies(mode);

            EXPECT_NE(Restore(mode), 0) << output_;
            const std::string results = Results();
            for (const std::string& name : FileNames()) {
                SCOPED_TRACE(name);
                const fs::path path = Target(mode, name);
                struct stat st {};
                const bool exists = lstat(path.c_str(), &st) == 0;
                if (!lost.count(name)) {
                    ASSERT_TRUE(exists) << output_;
                    EXPECT_EQ(ReadText(path), contents[name]);
                    EXPECT_EQ(st.st_mtime, kBackupTime);
                    continue;
                }
                // Failed by name, in one result line of its own.
                std::vector<std::string> lines;
                std::istringstream in(results);
                for (std::string line; std::getline(in, line);)
                    if (line.find("/" + name + " ") != std::string::npos)
                        lines.push_back(line);
                ASSERT_EQ(lines.size(), 1u) << results;
                EXPECT_NE(lines[0].find("Reason"), std::string::npos) << results;
                if (mode.goodCopies != 0) {
                    ASSERT_TRUE(exists);
                    EXPECT_EQ(ReadText(path), "good copy of " + name);
                    EXPECT_EQ(st.st_mtime, mode.goodCopies);
                } else {
                    EXPECT_FALSE(exists) << "a damaged item left a file";
                }
            }
            // No temporary or partial file beside them.
            std::set<std::string> onDisk;
            const fs::path root = mode.inPlace ? src_ : dest_;
            for (const auto& e : fs::recursive_directory_iterator(root))
                if (!e.is_directory())
                    onDisk.insert(fs::relative(e.path(), root).string());
            for (const std::string& name : onDisk)
                EXPECT_TRUE(std::count(FileNames().begin(), FileNames().end(), name)) << name;

            // Repaired, the same archive restores the damaged items too.
            std::ofstream(Afile(), std::ios::binary | std::ios::trunc) << pristine;
            EXPECT_EQ(Restore(mode), 0) << output_;
            for (const std::string& name : FileNames()) {
                EXPECT_EQ(ReadText(Target(mode, name)), contents[name]) << name;
                struct stat st {};
                ASSERT_EQ(lstat(Target(mode, name).c_str(), &st), 0) << name;
                EXPECT_EQ(st.st_mtime, kBackupTime) << name;
            }
        }
    }
}

}  // namespace
