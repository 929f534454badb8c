/*
 * Walks a source tree and writes it as a stream of typed buffers grouped into items. The walk
 * first gathers paths and their lstat results in memory, then groups names that share an inode if
 * asked to, and only then writes, so contents are read later than the attributes. The low-level
 * methods append the buffers and keep the counters, while the entry, carrier and link methods
 * decide the order of buffers within an item. A file whose contents cannot be read marks its item
 * as bad and the run goes on, whereas a failed append ends it.
 */
#include "restore/codec/stream_writer.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "platform/log.h"

namespace {

// Header version of the layout this writer produces (1 is the older layout with a 32-bit word at 120).
constexpr uint32_t kHeaderVersion = 2;

std::string ChildPath(const std::string& dir, const char* name)
{
    return dir == "/" ? "/" + std::string(name) : dir + "/" + name;
}

// Tidies the text of the path without resolving symbolic links: `/data/./x/../y/` becomes
// `/data/y`. The length test keeps `/` itself from being stripped to nothing.
std::string AbsoluteName(const std::string& root)
{
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(root, ec);
    if (ec)
        p = root;
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

// ACL entries of `path` of `type`, empty when the file has none beyond its mode bits.
std::vector<FsrAclEntry> ReadAcl(const std::string& path, acl_type_t type)
{
    std::vector<FsrAclEntry> out;
    acl_t acl = acl_get_file(path.c_str(), type);
    if (acl == nullptr)
        return out;  // ENOTSUP and the like: nothing to carry
    if (type == ACL_TYPE_ACCESS && acl_equiv_mode(acl, nullptr) == 0) {
        acl_free(acl);
        return out;
    }
    acl_entry_t entry;
    for (int r = acl_get_entry(acl, ACL_FIRST_ENTRY, &entry); r == 1; r = acl_get_entry(acl, ACL_NEXT_ENTRY, &entry)) {
        acl_tag_t tag;
        acl_permset_t perms;
        if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &perms) != 0)
            continue;
        FsrAclEntry e;
        e.tag = static_cast<uint16_t>(tag);
        // Packs the permissions like one rwx digit of a mode: read and execute without write give
        // 4 + 1 = 5.
        e.perm = static_cast<uint16_t>((acl_get_perm(perms, ACL_READ) == 1 ? 4 : 0) |
                                       (acl_get_perm(perms, ACL_WRITE) == 1 ? 2 : 0) |
                                       (acl_get_perm(perms, ACL_EXECUTE) == 1 ? 1 : 0));
        if (tag == ACL_USER || tag == ACL_GROUP) {
            void* q = acl_get_qualifier(entry);
            if (q != nullptr) {
                e.qualifier = tag == ACL_USER ? *static_cast<uid_t*>(q) : *static_cast<gid_t*>(q);
                acl_free(q);
            }
        }
        out.push_back(e);
    }
    acl_free(acl);
    return out;
}

// Asks for each size first, then for the data. An attribute that vanishes or grows between the two
// calls is left out. Sorting by name makes the result independent of the order the file system
// lists.
std::vector<FsrXattr> ReadXattrs(const std::string& path)
{
    std::vector<FsrXattr> out;
    ssize_t size = llistxattr(path.c_str(), nullptr, 0);
    if (size <= 0)
        return out;
    std::vector<char> names(static_cast<size_t>(size));
    size = llistxattr(path.c_str(), names.data(), names.size());
    if (size <= 0)
        return out;
    // The list is names back to back, each closed by a NUL: for `user.a` and `user.bc` the loop
    // reads at 0 and 7 and stops at 15.
    for (size_t at = 0; at < static_cast<size_t>(size);) {
        std::string name(names.data() + at);
        at += name.size() + 1;
        // The ACLs travel in their own records.
        if (name.empty() || name == "system.posix_acl_access" || name == "system.posix_acl_default")
            continue;
        ssize_t len = lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
        if (len < 0)
            continue;
        FsrXattr x;
        x.name = name;
        x.value.resize(static_cast<size_t>(len));
        // A buffer size of 0 would turn the second call into another size query, so empty values
        // skip it.
        if (len > 0) {
            len = lgetxattr(path.c_str(), name.c_str(), x.value.data(), x.value.size());
            if (len < 0)
                continue;
            x.value.resize(static_cast<size_t>(len));
        }
        out.push_back(std::move(x));
    }
    std::sort(out.begin(), out.end(), [](const FsrXattr& a, const FsrXattr& b) { return a.name < b.name; });
    return out;
}

// The file at `path` for reading, when it still is the one `st` describes; -1 (logged) otherwise.
int OpenSameFile(const std::string& path, const struct stat& st)
{
    // O_NOFOLLOW refuses a symbolic link put in the file's place, and the device and inode test
    // catches another file under the same name. Changed contents of the same file are not noticed
    // here.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    struct stat now;
    if (fd < 0 || ::fstat(fd, &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
        FSR_LOG(0, "cannot read [%s], errno %d", path.c_str(), errno);
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// Copies the header out only on success, so `out` is untouched when the name is too long, and
// WriteEntry takes that result as the sign for the long-name form. The name must leave room for
// its NUL, which the stored length counts: `/a` has length 3.
bool FsrFileHeaderFromStat(const struct stat& st, const std::string& name, RZFileHeader* out)
{
    if (name.size() >= RZ_FILE_HEADER_NAME_SIZE)
        return false;
    RZFileHeader h;
    h.h_version = kHeaderVersion;
    h.h_nlink = static_cast<uint32_t>(st.st_nlink);
    h.h_namelen = static_cast<uint32_t>(name.size() + 1);
    h.h_mode = st.st_mode;
    h.h_uid = st.st_uid;
    h.h_gid = st.st_gid;
    h.h_dev = static_cast<uint32_t>(st.st_dev);
    h.h_size = static_cast<uint64_t>(st.st_size);
    h.h_mtime = static_cast<uint64_t>(st.st_mtime);
    h.h_ctime = static_cast<uint64_t>(st.st_ctime);
    h.setInode(st.st_ino);
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        h.h_rdev = static_cast<uint32_t>(st.st_rdev);
    h.h_atime = static_cast<uint32_t>(st.st_atime);
    h.h_platform = RZ_PLATFORM_UNIX;
    std::memset(h.h_filename, 0, sizeof h.h_filename);
    std::memcpy(h.h_filename, name.data(), name.size());
    *out = h;
    return true;
}

FsrStreamWriter::FsrStreamWriter(FsrArchiveFileWriter& out, FsrStreamWriterOptions options)
    : out_(out), options_(options)
{
}

// ---- Low-level pieces ----

CYvError FsrStreamWriter::BeginItem(const std::string& indexPath, const RZFileHeader& host, uint32_t indexFlags)
{
    // The path is passed apart from the header because the two names can differ: a long name is
    // cut in the header, and a carrier's header holds a staging name.
    FsrIndexEntry e;
    e.path = indexPath;
    e.mtime = host.h_mtime;
    e.size = host.h_size;
    e.mode = host.h_mode;
    e.nlink = host.h_nlink;
    e.flags = indexFlags;
    // A directory often has a link count above 1 because of its subdirectories, so it must be kept
    // out of the hard-link test.
    if (host.fileType() == RZ_MODE_DIR)
        e.flags |= FSR_INDEX_DIR;
    else if (host.h_nlink > 1)
        e.flags |= FSR_INDEX_HARDLINK;
    ++stats_.items;
    return out_.BeginItem(e);
}

CYvError FsrStreamWriter::WritePreHeader(uint32_t flags, uint32_t value, const std::string& linkName)
{
    return out_.AppendBuffer(PL_FS_PREHDR, EncodePreHeaderPayload(flags, value, linkName));
}

CYvError FsrStreamWriter::WriteLinkName(const std::string& name)
{
    return out_.AppendBuffer(PL_FS_OPT_HDR2, name.data(), name.size());
}

CYvError FsrStreamWriter::WriteFileHeader(const RZFileHeader& host)
{
    return out_.AppendBuffer(PL_FS_HDR, EncodeFileHeaderPayload(host));
}

CYvError FsrStreamWriter::WriteOptHeader(const FsrOptHeader& opt)
{
    return out_.AppendBuffer(PL_FS_OPT_HDR, EncodeOptHeaderPayload(opt));
}

CYvError FsrStreamWriter::WriteIndexHeader(const IdxMetadata::IdxMetaData& metadata, size_t maxPiece)
{
    for (const std::vector<unsigned char>& payload : EncodeIndexMetadataPayloads(metadata, maxPiece)) {
        CYvError err = out_.AppendBuffer(PL_FS_INDEX_HDR, payload);
        if (err.IsError())
            return err;
    }
    return CYvError::Success();
}

// Splits the 64-bit inode over two words: 0x100000002 puts 2 in word 0 and 1 in word 9. The
// archive offset is read before this buffer is appended.
CYvError FsrStreamWriter::WriteReadError(uint64_t inode)
{
    uint64_t words[FSR_READ_ERR_WORDS] = {};
    words[0] = inode & 0xFFFFFFFFu;
    words[9] = inode >> 32;
    words[6] = out_.archiveId();
    words[7] = out_.offset();
    ++stats_.readErrors;
    return out_.AppendBuffer(PL_FS_READ_ERR, EncodeReadErrPayload(words));
}

CYvError FsrStreamWriter::WriteData(const void* data, size_t length)
{
    const auto* p = static_cast<const unsigned char*>(data);
    while (length > 0) {
        size_t chunk = std::min<size_t>(length, FSR_MAX_DATA_PAYLOAD);
        CYvError err = out_.AppendBuffer(PL_DATA, p, chunk);
        if (err.IsError())
            return err;
        stats_.dataBytes += chunk;
        p += chunk;
        length -= chunk;
    }
    return CYvError::Success();
}

// Splits a long hole into consecutive buffers. The minimum is taken in 64 bits before the cast, as
// casting 5 GiB to 32 bits first would leave 1 GiB.
CYvError FsrStreamWriter::WriteHole(uint64_t offset, uint64_t length)
{
    while (length > 0) {
        FsrHole h;
        h.length = static_cast<uint32_t>(std::min<uint64_t>(length, FSR_MAX_HOLE_LENGTH));
        h.offset = offset;
        CYvError err = out_.AppendBuffer(PL_HOLE, EncodeHolePayload(h));
        if (err.IsError())
            return err;
        stats_.holeBytes += h.length;
        offset += h.length;
        length -= h.length;
    }
    return CYvError::Success();
}

CYvError FsrStreamWriter::WriteExtentTable(const FsrExtentTable& table)
{
    return out_.AppendBuffer(PL_FS_EXTENTS, EncodeExtentTablePayload(table));
}

// `offset` is a position in the file, not within the extent, and moves on with each chunk, while
// `extent` is the index into the table and stays the same.
CYvError FsrStreamWriter::WriteExtentData(uint64_t extent, uint64_t offset, const void* data, size_t length)
{
    const auto* p = static_cast<const unsigned char*>(data);
    while (length > 0) {
        const size_t chunk = std::min<size_t>(length, FSR_MAX_DATA_PAYLOAD);
        CYvError err = out_.AppendBuffer(PL_FS_EXTENT_DATA, EncodeExtentDataPayload(extent, offset, p, chunk));
        if (err.IsError())
            return err;
        stats_.dataBytes += chunk;
        p += chunk;
        offset += chunk;
        length -= chunk;
    }
    return CYvError::Success();
}

CYvError FsrStreamWriter::WriteEof()
{
    return out_.AppendBuffer(PL_FS_EOF, nullptr, 0);
}

CYvError FsrStreamWriter::WriteBadFile()
{
    ++stats_.badFiles;
    return out_.AppendBuffer(PL_FS_BAD_FILE, nullptr, 0);
}

// ---- The tree ----

void FsrStreamWriter::Collect(const std::string& path, std::vector<Entry>* entries)
{
    Entry e;
    e.path = path;
    // lstat describes a symbolic link itself, so a link to a directory is stored as a link and not
    // descended into.
    if (::lstat(path.c_str(), &e.st) != 0) {
        FSR_LOG(0, "skipping [%s]: lstat failed, errno %d", path.c_str(), errno);
        ++stats_.skipped;
        return;
    }
    bool isDir = S_ISDIR(e.st.st_mode);
    // Added before its children, so a directory's item comes ahead of what it contains. It stays
    // in the list even when it cannot be listed below.
    entries->push_back(e);
    if (!isDir)
        return;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        FSR_LOG(0, "cannot list [%s], errno %d; its contents are skipped", path.c_str(), errno);
        ++stats_.skipped;
        return;
    }
    // The names are read and the handle closed before the recursion, so a deep tree does not hold
    // one open directory per level. Sorting makes the item order independent of readdir.
    std::vector<std::string> names;
    while (struct dirent* d = ::readdir(dir)) {
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0)
            continue;
        names.emplace_back(d->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names)
        Collect(ChildPath(path, n.c_str()), entries);
}

CYvError FsrStreamWriter::WriteTree(const std::string& root)
{
    const std::string top = AbsoluteName(root);
    struct stat st;
    if (::lstat(top.c_str(), &st) != 0)
        return FXErrorUtil::ErrorErrNo(FX_LOCATION, errno, "cannot stat the source tree");
    std::vector<Entry> entries;
    Collect(top, &entries);

    // Names of each multiply-linked inode in walk order, for the group form.
    std::map<std::pair<dev_t, ino_t>, std::vector<size_t>> links;
    const bool linked = options_.hardLinkGroups || options_.hardLinkCarriers;
    if (linked) {
        // The device is part of the key because the walk does not stop at mount points, and inode
        // numbers are unique only within one file system.
        for (size_t i = 0; i < entries.size(); ++i) {
            const struct stat& st = entries[i].st;
            if (!S_ISDIR(st.st_mode) && st.st_nlink > 1)
                links[{st.st_dev, st.st_ino}].push_back(i);
        }
    }

    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const std::vector<size_t>* group = nullptr;
        if (linked && !S_ISDIR(e.st.st_mode) && e.st.st_nlink > 1) {
            const std::vector<size_t>& names = links[{e.st.st_dev, e.st.st_ino}];
            // A file with three links but just one name inside the tree makes no group and is
            // written as an ordinary item. With names at positions 2, 5 and 9 the group is written
            // at 2, and the loop passes over 5 and 9.
            if (names.size() > 1) {
                if (names.front() != i)
                    continue;  // written with its group's first name
                group = &names;
            }
        }
        // Carriers win when both options are set. The carrier lists the group's names itself, so
        // no secondary items follow it.
        if (group && options_.hardLinkCarriers) {
            CYvError err = WriteCarrier(entries, *group);
            if (err.IsError())
                return err;
            continue;
        }
        CYvError err = WriteEntry(e, group != nullptr);
        if (err.IsError())
            return err;
        if (group) {
            for (size_t k = 1; k < group->size(); ++k) {
                err = WriteSecondaryLink(entries[(*group)[k]]);
                if (err.IsError())
                    return err;
            }
        }
    }
    return CYvError::Success();
}

FsrOptHeader FsrStreamWriter::ReadOptions(const Entry& e)
{
    FsrOptHeader opt;
    // acl_get_file follows symbolic links, and the restore ignores a link's option headers.
    if (S_ISLNK(e.st.st_mode))
        return opt;
    if (options_.writeAcls && (S_ISREG(e.st.st_mode) || S_ISDIR(e.st.st_mode))) {
        opt.accessAcl = ReadAcl(e.path, ACL_TYPE_ACCESS);
        if (S_ISDIR(e.st.st_mode))
            opt.defaultAcl = ReadAcl(e.path, ACL_TYPE_DEFAULT);
    }
    if (options_.writeXattrs)
        opt.xattrs = ReadXattrs(e.path);
    return opt;
}

// Writes the buffers in a fixed order: pre-header for a group's first name, file header, option
// header, index header for a long name, contents, and last an end or bad-file buffer. Two kinds of
// failure are kept apart: `err` means an append failed and ends the run, while `whole` going false
// means the source could not be read and only marks this item.
CYvError FsrStreamWriter::WriteEntry(const Entry& e, bool groupPrimary)
{
    RZFileHeader h;
    const bool longName = !FsrFileHeaderFromStat(e.st, e.path, &h);
    // The paths in `extentFiles` must match the form the walk produces, which starts from the
    // normalized root. An empty file is not treated as a container, as it has no extents to list.
    const bool container = S_ISREG(e.st.st_mode) && e.st.st_size > 0 && options_.extentFiles.count(e.path) != 0;
    if (container)
        h.h_flags |= RZ_FLAG_CONTAINER;
    if (longName) {
        // The header gets what fits of the name; the whole name follows in the index header.
        FsrFileHeaderFromStat(e.st, e.path.substr(0, RZ_FILE_HEADER_NAME_SIZE - 1), &h);
        // The container flag is set again because the second call, with the shortened name, has
        // replaced the whole header.
        h.h_flags |= RZ_FLAG_LONG_PATH | (container ? RZ_FLAG_CONTAINER : 0);
        ++stats_.longNames;
    }
    // Such an item holds a read-error buffer alone: no file header, contents or end buffer is
    // written for it.
    if (options_.readErrors.count(e.path) != 0) {
        CYvError err = BeginItem(e.path, h);
        if (!err.IsError())
            err = WriteReadError(e.st.st_ino);
        if (err.IsError())
            return err;
        return EndItem(FSR_INDEX_READ_ERR);
    }
    FsrOptHeader opt = ReadOptions(e);
    if (!opt.empty() && EncodeOptHeaderPayload(opt).size() > FSR_MAX_PAYLOAD) {
        // One option header is one buffer; an item whose attributes cannot fit goes without them.
        FSR_LOG(0, "[%s]: ACLs and attributes exceed one option header; they are left out", e.path.c_str());
        opt = FsrOptHeader();
    }
    // The flag is decided after an oversized option header has been dropped, so the index entry
    // agrees with what is written.
    CYvError err = BeginItem(e.path, h, opt.empty() ? 0 : FSR_INDEX_OPT_HDR);
    if (!err.IsError() && groupPrimary)
        err = WritePreHeader(PREHDR_FLAG_HLINK | PREHDR_FLAG_HLINK_FIRST, 0, e.path);
    if (!err.IsError())
        err = WriteFileHeader(h);
    if (!err.IsError() && !opt.empty())
        err = WriteOptHeader(opt);
    if (!err.IsError() && longName) {
        IdxMetadata::IdxMetaData metadata;
        metadata.longPath = e.path;
        err = WriteIndexHeader(metadata);
    }
    if (err.IsError())
        return err;

    bool whole = true;
    bool sparse = false;
    if (container)
        err = WriteContainerExtents(e, &whole, &sparse);
    else if (S_ISREG(e.st.st_mode))
        err = WriteFileContents(e, &whole, &sparse);
    else if (S_ISLNK(e.st.st_mode))
        err = WriteSymlinkTarget(e, &whole);
    // Directories, devices, FIFOs and sockets carry no data: a FIFO is never opened.
    if (err.IsError())
        return err;

    err = whole ? WriteEof() : WriteBadFile();
    if (err.IsError())
        return err;
    // Whether the item is sparse or bad is known only after its contents were read, so these flags
    // are passed at the end and not to BeginItem.
    return EndItem((sparse ? FSR_INDEX_SPARSE : 0) | (whole ? 0 : FSR_INDEX_BAD_FILE));
}

// The item is a pre-header only, as the contents belong to the group's first name, written before
// it. The file header built here is not sent and only feeds the index entry. Returning success for
// a skipped name lets the remaining links go on.
CYvError FsrStreamWriter::WriteSecondaryLink(const Entry& e)
{
    if (e.path.size() >= FSR_PRE_HEADER_NAME_SIZE) {
        FSR_LOG(0, "skipping link [%s]: name does not fit the pre-header", e.path.c_str());
        ++stats_.skipped;
        return CYvError::Success();
    }
    RZFileHeader h;
    FsrFileHeaderFromStat(e.st, e.path, &h);
    CYvError err = BeginItem(e.path, h, FSR_INDEX_HL_SECONDARY);
    if (!err.IsError())
        err = WritePreHeader(PREHDR_FLAG_HLINK, 0, e.path);
    if (err.IsError())
        return err;
    return EndItem();
}

// Writes one header, then the names, then the contents once. Device and inode tell the staging
// names of different groups apart: device 2049 and inode 77 give the prefix followed by `2049-77`.
// Since the header holds that name, the list of real names includes the first one too.
CYvError FsrStreamWriter::WriteCarrier(const std::vector<Entry>& entries, const std::vector<size_t>& names)
{
    const Entry& e = entries[names.front()];
    const std::string staging =
        std::string(FSR_HARDLINK_STAGING_PREFIX) + std::to_string(e.st.st_dev) + "-" + std::to_string(e.st.st_ino);
    RZFileHeader h;
    FsrFileHeaderFromStat(e.st, staging, &h);
    CYvError err = BeginItem(e.path, h, FSR_INDEX_HL_CARRIER);
    if (!err.IsError())
        err = WriteFileHeader(h);
    for (size_t k = 0; k < names.size() && !err.IsError(); ++k) {
        const std::string& name = entries[names[k]].path;
        if (name.size() >= RZ_FILE_HEADER_NAME_SIZE) {
            // The restore takes a carrier's names into the header's name field.
            FSR_LOG(0, "skipping link [%s]: name does not fit the item header", name.c_str());
            ++stats_.skipped;
            continue;
        }
        err = WriteLinkName(name);
    }
    if (err.IsError())
        return err;
    bool whole = true;
    bool sparse = false;
    err = WriteFileContents(e, &whole, &sparse);
    if (!err.IsError())
        err = whole ? WriteEof() : WriteBadFile();
    if (err.IsError())
        return err;
    return EndItem((sparse ? FSR_INDEX_SPARSE : 0) | (whole ? 0 : FSR_INDEX_BAD_FILE));
}

CYvError FsrStreamWriter::WriteSymlinkTarget(const Entry& e, bool* whole)
{
    // Some file systems report 0 as a link's size; then the longest possible target is allowed.
    size_t room = e.st.st_size > 0 ? static_cast<size_t>(e.st.st_size) : PATH_MAX;
    // The extra byte shows whether the target was cut, since readlink does not report it. A link
    // of size 5 gets 6 bytes: a result of 5 is whole, while 6 fills the buffer and counts as a
    // failure.
    std::vector<char> target(room + 1);
    ssize_t n = ::readlink(e.path.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) {
        // Gone or changed since lstat: the item cannot be read whole.
        FSR_LOG(0, "cannot read the link [%s], errno %d", e.path.c_str(), n < 0 ? errno : 0);
        *whole = false;
        return CYvError::Success();
    }
    return WriteData(target.data(), static_cast<size_t>(n));
}

// For 12288 bytes with a hole from 4096 to 8192, the first pass reads up to 4096, the second finds
// data at 8192 and writes the hole, and the third reads the rest. `size` comes from the walk's
// lstat, so bytes added later are not read and a file that has shrunk ends as not whole.
CYvError FsrStreamWriter::WriteFileContents(const Entry& e, bool* whole, bool* sparse)
{
    const int fd = OpenSameFile(e.path, e.st);
    if (fd < 0) {
        *whole = false;
        return CYvError::Success();
    }
    const uint64_t size = static_cast<uint64_t>(e.st.st_size);
    std::vector<unsigned char> chunk(FSR_MAX_DATA_PAYLOAD);
    CYvError err;
    uint64_t pos = 0;
    bool holes = options_.writeHoles;
    while (pos < size && !err.IsError()) {
        uint64_t dataEnd = size;
        if (holes) {
            off_t d = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
            if (d < 0 && errno == ENXIO) {
                d = static_cast<off_t>(size);  // nothing but a hole up to the end
            } else if (d < 0) {
                holes = false;  // the file system cannot say: read it all
                continue;
            }
            uint64_t dataStart = std::min<uint64_t>(static_cast<uint64_t>(d), size);
            if (dataStart > pos) {
                err = WriteHole(pos, dataStart - pos);
                *sparse = true;
                pos = dataStart;
                continue;
            }
            off_t hole = ::lseek(fd, static_cast<off_t>(pos), SEEK_HOLE);
            if (hole >= 0)
                dataEnd = std::min<uint64_t>(static_cast<uint64_t>(hole), size);
            // An end at or before `pos` would leave the inner loop nothing to read and the outer
            // one without progress, so the rest is read as data.
            if (dataEnd <= pos)
                dataEnd = size;
        }
        while (pos < dataEnd && !err.IsError()) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(dataEnd - pos, chunk.size()));
            ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(pos));
            if (n < 0 && errno == EINTR)
                continue;
            // Zero means the file ended before its recorded size. The function still returns
            // success, and the caller sees `whole` and writes the bad-file buffer.
            if (n <= 0) {
                FSR_LOG(0, "[%s] could not be read whole (offset %llu of %llu), errno %d", e.path.c_str(),
                        static_cast<unsigned long long>(pos), static_cast<unsigned long long>(size), n < 0 ? errno : 0);
                *whole = false;
                ::close(fd);
                return CYvError::Success();
            }
            err = WriteData(chunk.data(), static_cast<size_t>(n));
            pos += static_cast<uint64_t>(n);
        }
    }
    ::close(fd);
    return err;
}

// Finds the data segments, cuts them into extents, then writes the table and the data. With
// segments 0 to 10 and 20 to 25 in a file of 25 bytes and an extent size of 4, the extents start
// at 0, 4, 8, 20 and 24 with lengths 4, 4, 2, 4 and 1. They cover 15 bytes, so 10 count as hole
// and the item is sparse.
CYvError FsrStreamWriter::WriteContainerExtents(const Entry& e, bool* whole, bool* sparse)
{
    const int fd = OpenSameFile(e.path, e.st);
    if (fd < 0) {
        *whole = false;
        return CYvError::Success();
    }
    const uint64_t size = static_cast<uint64_t>(e.st.st_size);
    // The data segments: [start, end) runs the file system reports as data.
    std::vector<FsrExtent> segments;
    for (uint64_t pos = 0; options_.writeHoles && pos < size;) {
        const off_t d = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
        if (d < 0 && errno == ENXIO)
            break;  // a hole up to the end
        if (d < 0) {
            segments.clear();  // the file system cannot say: all of it is data
            break;
        }
        const uint64_t start = std::min<uint64_t>(static_cast<uint64_t>(d), size);
        const off_t h = ::lseek(fd, static_cast<off_t>(start), SEEK_HOLE);
        uint64_t end = h < 0 ? size : std::min<uint64_t>(static_cast<uint64_t>(h), size);
        if (end <= start)
            end = size;
        if (start < end)
            segments.push_back({start, end - start});
        pos = end;
    }
    // One segment over the whole file is the fallback when holes are not wanted, the file system
    // cannot report them, the file is nothing but a hole, or there are too many segments. Holes
    // are then read as zeros and stored as data.
    if (!options_.writeHoles || segments.empty() || segments.size() > FSR_MAX_EXTENTS)
        segments = {{0, size}};
    // An extent size of 0 would divide by zero in the count and never advance the loop that cuts
    // the segments.
    uint64_t piece = std::max<uint64_t>(options_.extentSize, 1);
    // Rounds up per segment: 10 bytes in extents of 4 need 3. The doubling below comes to an end
    // because a long enough extent leaves one per segment, and there are at most FSR_MAX_EXTENTS
    // segments by now.
    const auto countWith = [&segments](uint64_t length) {
        uint64_t n = 0;
        for (const FsrExtent& s : segments)
            n += (s.length + length - 1) / length;
        return n;
    };
    // Longer extents when the table would grow past its limit.
    while (countWith(piece) > FSR_MAX_EXTENTS)
        piece *= 2;
    FsrExtentTable table;
    for (const FsrExtent& s : segments) {
        for (uint64_t at = 0; at < s.length; at += piece) {
            const uint64_t length = std::min(piece, s.length - at);
            table.extents.push_back({s.offset + at, length});
            // Records the longest extent actually made, so a file of 3 bytes gets 3 even if the
            // configured size is larger.
            table.extentSize = std::max(table.extentSize, length);
        }
    }
    uint64_t covered = 0;
    for (const FsrExtent& x : table.extents)
        covered += x.length;
    *sparse = covered < size;
    // No hole buffers are written for a container, so its gaps are counted here and not in
    // WriteHole.
    stats_.holeBytes += size - covered;

    // The table goes first because the data buffers refer to extents by their index in it.
    CYvError err = WriteExtentTable(table);
    std::vector<unsigned char> chunk(FSR_MAX_DATA_PAYLOAD);
    for (size_t i = 0; i < table.extents.size() && !err.IsError(); ++i) {
        const FsrExtent& x = table.extents[i];
        for (uint64_t done = 0; done < x.length && !err.IsError();) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(x.length - done, chunk.size()));
            const ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(x.offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                FSR_LOG(0, "[%s] could not be read whole (offset %llu of %llu), errno %d", e.path.c_str(),
                        static_cast<unsigned long long>(x.offset + done), static_cast<unsigned long long>(size),
                        n < 0 ? errno : 0);
                *whole = false;
                ::close(fd);
                return CYvError::Success();
            }
            err = WriteExtentData(i, x.offset + done, chunk.data(), static_cast<size_t>(n));
            done += static_cast<uint64_t>(n);
        }
    }
    ::close(fd);
    return err;
}
