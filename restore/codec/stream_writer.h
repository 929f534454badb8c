// Writes the backup stream of a real directory tree into an archive file, the way the backup side
// of the product would send it to the restore.
//
// Per item, in walk order (the root first, then each directory's entries sorted by name, a
// directory before its contents):
//   [PL_FS_PREHDR]  only for hard-link groups (FsrStreamWriterOptions::hardLinkGroups)
//   PL_FS_HDR       RZFileHeader from lstat, network order, name = absolute path as backed up
//   [PL_FS_OPT_HDR] ACLs that say more than the mode bits, and extended attributes
//   [PL_FS_INDEX_HDR] the real path of an item whose name does not fit the header (which then
//                   carries RZ_FLAG_LONG_PATH and the name's first bytes)
//   PL_DATA*        file contents (at most 65536 bytes each) or a symbolic link's target
//   PL_HOLE*        holes of sparse files, in place among the data buffers
//   PL_FS_EOF       or PL_FS_BAD_FILE when the contents could not be read whole
// A file named in FsrStreamWriterOptions::extentFiles goes out as a container in extents: its
// header carries RZ_FLAG_CONTAINER, and PL_FS_EXTENTS (the extent table) and PL_FS_EXTENT_DATA*
// take the place of its PL_DATA and PL_HOLE buffers.
// In the carrier form of hard links (FsrStreamWriterOptions::hardLinkCarriers) a multiply-linked
// file is one item instead:
//   PL_FS_HDR       named FSR_HARDLINK_STAGING_PREFIX + "<dev>-<inode>"
//   PL_FS_OPT_HDR2* one per name of the file in the tree, its bytes without terminator
//   PL_DATA*, PL_HOLE*, PL_FS_EOF as above (no option header: the names carry none)
// The archive file ends with PL_FS_CLOSE_AFILE (written by FsrArchiveFileWriter::Close).
//
// One thread per writer.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/item_header.h"
#include "restore/codec/archive_file.h"
#include "restore/codec/extent_format.h"
#include "restore/codec/format.h"
#include "restore/codec/index_metadata.h"

struct FsrStreamWriterOptions {
    // Later names of a multiply-linked file go out right after its first name as pre-headers
    // (PREHDR_FLAG_HLINK) instead of full items; the first name carries
    // PREHDR_FLAG_HLINK | PREHDR_FLAG_HLINK_FIRST. Off: every name is a full item with its data,
    // and the restore links names by inode, device, mtime and size.
    bool hardLinkGroups = false;
    // Multiply-linked files go out once, as a carrier item whose names follow in PL_FS_OPT_HDR2
    // buffers (the carrier form). Takes precedence over hardLinkGroups.
    bool hardLinkCarriers = false;
    bool writeAcls = true;
    bool writeXattrs = true;
    // Holes found with SEEK_HOLE/SEEK_DATA go out as PL_HOLE; off: holes are read as zeros.
    bool writeHoles = true;
    // Absolute names of items that go out as one PL_FS_READ_ERR in place of the item, as a data
    // mover sends it for an item it cannot read from the media.
    std::set<std::string> readErrors;
    // Absolute names of regular files that go out as containers in extents: the item carries
    // RZ_FLAG_CONTAINER, its extent table (PL_FS_EXTENTS) and the extents' bytes
    // (PL_FS_EXTENT_DATA) in place of PL_DATA and PL_HOLE. Each data segment of the file (the
    // whole file with writeHoles off) becomes extents of at most extentSize bytes; holes are
    // what no extent covers. An empty file goes out as an ordinary item.
    std::set<std::string> extentFiles;
    uint64_t extentSize = 1024 * 1024;
};

struct FsrStreamStats {
    uint64_t items = 0;       // items written (secondary link names included)
    uint64_t dataBytes = 0;   // PL_DATA payload bytes
    uint64_t holeBytes = 0;   // bytes covered by PL_HOLE
    uint64_t skipped = 0;     // entries that could not be backed up (listed in the log)
    uint64_t badFiles = 0;    // items ended with PL_FS_BAD_FILE
    uint64_t longNames = 0;   // items whose name went in an index header
    uint64_t readErrors = 0;  // items sent as PL_FS_READ_ERR (FsrStreamWriterOptions::readErrors)
};

// Fills a host-order header from an lstat result. False when `name` does not fit the 1028-byte
// name field with its terminator.
bool FsrFileHeaderFromStat(const struct stat& st, const std::string& name, RZFileHeader* out);

class FsrStreamWriter {
public:
    FsrStreamWriter(FsrArchiveFileWriter& out, FsrStreamWriterOptions options = {});

    // Writes `root` and everything below it. Entries that vanish or cannot be read are skipped
    // with a log line and counted; only archive-file write failures are returned as errors.
    CYvError WriteTree(const std::string& root);

    const FsrStreamStats& stats() const { return stats_; }

    // ---- Low-level pieces, for streams written by hand (tests of hostile input) ----
    // They append to the current item of the archive writer; BeginItem/EndItem frame an item.
    CYvError BeginItem(const std::string& indexPath, const RZFileHeader& host, uint32_t indexFlags = 0);
    CYvError EndItem(uint32_t extraFlags = 0) { return out_.EndItem(extraFlags); }
    CYvError WritePreHeader(uint32_t flags, uint32_t value, const std::string& linkName);
    // One name of a hard-link carrier (PL_FS_OPT_HDR2), its bytes as they are.
    CYvError WriteLinkName(const std::string& name);
    CYvError WriteFileHeader(const RZFileHeader& host);
    CYvError WriteOptHeader(const FsrOptHeader& opt);
    // The item's index metadata, in as many PL_FS_INDEX_HDR buffers as `maxPiece` bytes each take.
    CYvError WriteIndexHeader(const IdxMetadata::IdxMetaData& metadata, size_t maxPiece = FSR_MAX_PAYLOAD - 12);
    // A read error at the current offset of the archive file, for the inode `inode`.
    CYvError WriteReadError(uint64_t inode);
    // Splits `data` into PL_DATA buffers of at most FSR_MAX_DATA_PAYLOAD bytes.
    CYvError WriteData(const void* data, size_t length);
    // Splits a hole into PL_HOLE buffers of at most FSR_MAX_HOLE_LENGTH bytes.
    CYvError WriteHole(uint64_t offset, uint64_t length);
    // A container's extent table, and bytes of its extent `extent` from container offset
    // `offset` on (split into buffers of at most FSR_MAX_DATA_PAYLOAD bytes).
    CYvError WriteExtentTable(const FsrExtentTable& table);
    CYvError WriteExtentData(uint64_t extent, uint64_t offset, const void* data, size_t length);
    CYvError WriteEof();
    CYvError WriteBadFile();

    FsrArchiveFileWriter& archive() { return out_; }

private:
    struct Entry {
        std::string path;
        struct stat st;
    };
    void Collect(const std::string& path, std::vector<Entry>* entries);
    CYvError WriteEntry(const Entry& e, bool groupPrimary);
    CYvError WriteSecondaryLink(const Entry& e);
    CYvError WriteCarrier(const std::vector<Entry>& entries, const std::vector<size_t>& names);
    // Contents of a regular file: data and holes. Returns true when read whole.
    CYvError WriteFileContents(const Entry& e, bool* whole, bool* sparse);
    CYvError WriteSymlinkTarget(const Entry& e, bool* whole);
    // Contents of a container file as its extent table and extents.
    CYvError WriteContainerExtents(const Entry& e, bool* whole, bool* sparse);
    FsrOptHeader ReadOptions(const Entry& e);

    FsrArchiveFileWriter& out_;
    FsrStreamWriterOptions options_;
    FsrStreamStats stats_;
};
