// fsr-mkstream SRC_DIR ARCHIVE_DIR [--archive-id N] [--hardlink-groups | --hardlink-carriers] [--no-holes]
//              [--no-acls] [--read-error PATH]... [--extents PATH]... [--extent-size BYTES]
// Backs up a directory tree into ARCHIVE_DIR/<id>.afile and its index ARCHIVE_DIR/<id>.index, the
// archive file the test data mover serves to the restore. Exit status 0 when every entry was backed
// up, 1 when the archive could not be written or entries were left out, 2 for a bad command line.
// --extents sends the regular file PATH as a container file in extents (its data segments cut
// into extents of at most --extent-size bytes, 1 MiB by default; its holes between them).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "restore/codec/archive_file.h"
#include "restore/codec/stream_writer.h"
#include "tools/common/command_line.h"

int main(int argc, char** argv)
{
    CLI::App app{"Write the backup stream of a directory tree into an archive file"};
    std::string src;
    std::string archiveDir;
    uint64_t archiveId = 1;
    bool hardLinkGroups = false;
    bool hardLinkCarriers = false;
    bool noHoles = false;
    bool noAcls = false;
    std::vector<std::string> readErrors;
    std::vector<std::string> extentFiles;
    uint64_t extentSize = FsrStreamWriterOptions().extentSize;
    app.add_option("SRC_DIR", src, "directory tree to back up")->required();
    app.add_option("ARCHIVE_DIR", archiveDir, "directory of the archive files")->required();
    app.add_option("--archive-id", archiveId, "archive id (names the files)")->check(WholeNumberIn(1, UINT64_MAX));
    app.add_flag("--hardlink-groups", hardLinkGroups, "send later names of hard-linked files as link pre-headers");
    app.add_flag("--hardlink-carriers", hardLinkCarriers,
                 "send each hard-linked file once, as a carrier followed by its names")
        ->excludes("--hardlink-groups");
    app.add_flag("--no-holes", noHoles, "send holes of sparse files as zero data");
    app.add_flag("--no-acls", noAcls, "leave ACLs and extended attributes out");
    app.add_option("--read-error", readErrors, "send the item PATH as a read error of the media (repeatable)");
    app.add_option("--extents", extentFiles, "send the regular file PATH as a container file in extents (repeatable)");
    app.add_option("--extent-size", extentSize, "longest extent of a container file, in bytes")
        ->check(WholeNumberIn(1, UINT64_MAX));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return AnswerCommandLineError(app, e, "fsr-mkstream");
    }

    FsrArchiveFileWriter archive;
    CYvError err = archive.Open(archiveDir, archiveId);
    if (err.IsError()) {
        std::fprintf(stderr, "fsr-mkstream: %s\n", err.AsString(1).c_str());
        return kExitFailed;
    }
    FsrStreamWriterOptions options;
    options.hardLinkGroups = hardLinkGroups;
    options.hardLinkCarriers = hardLinkCarriers;
    options.writeHoles = !noHoles;
    options.writeAcls = !noAcls;
    options.writeXattrs = !noAcls;
    // Items are named by their absolute, normalised path.
    const auto itemName = [](const std::string& path) {
        std::string name = std::filesystem::absolute(path).lexically_normal().string();
        while (name.size() > 1 && name.back() == '/')
            name.pop_back();
        return name;
    };
    for (const std::string& path : readErrors)
        options.readErrors.insert(itemName(path));
    for (const std::string& path : extentFiles)
        options.extentFiles.insert(itemName(path));
    options.extentSize = extentSize;
    FsrStreamWriter writer(archive, options);
    err = writer.WriteTree(src);
    CYvError closeErr = archive.Close();
    if (err.IsError() || closeErr.IsError()) {
        std::fprintf(stderr, "fsr-mkstream: %s\n", (err.IsError() ? err : closeErr).AsString(1).c_str());
        return kExitFailed;
    }
    const FsrStreamStats& s = writer.stats();
    std::printf(
        "fsr-mkstream: archive %llu: %llu items, %llu data bytes, %llu hole bytes, %llu archive bytes, "
        "%llu skipped, %llu unreadable%s\n",
        static_cast<unsigned long long>(archiveId), static_cast<unsigned long long>(s.items),
        static_cast<unsigned long long>(s.dataBytes), static_cast<unsigned long long>(s.holeBytes),
        static_cast<unsigned long long>(archive.offset()), static_cast<unsigned long long>(s.skipped),
        static_cast<unsigned long long>(s.badFiles),
        s.readErrors > 0 ? (", " + std::to_string(s.readErrors) + " read errors").c_str() : "");
    // Entries left out: the archive is valid, the backup partly failed.
    return s.skipped > 0 || s.badFiles > 0 ? kExitFailed : kExitSuccess;
}
