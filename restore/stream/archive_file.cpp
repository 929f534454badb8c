/*
 * Writes and reads an archive made of two files: pipeline buffers laid end to end, and an index
 * with one JSON object per line giving each item's byte range. On the writing side one running
 * offset feeds both the position stamped into a buffer and the ranges in the index, so Open comes
 * first, items are opened and ended around their buffers, and Close ends the last one. On the
 * reading side all buffer reads go through the cursor, which checks each buffer against the file
 * size and its own recorded offset. The cursor hands out views into a reusable window, and the
 * reader copies them into buffers that own their bytes.
 */
#include "restore/stream/archive_file.h"

#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/log.h"

std::string FsrArchiveFilePath(const std::string& archiveDir, uint64_t archiveId) {
    return archiveDir + "/" + std::to_string(archiveId) + ".afile";
}

std::string FsrArchiveIndexPath(const std::string& archiveDir, uint64_t archiveId) {
    return archiveDir + "/" + std::to_string(archiveId) + ".index";
}

// The view borrows the bytes of this buffer, so it ends when the buffer is changed or destroyed.
FsrBufferView FsrBuffer::view() const {
    FsrBufferView v;
    v.header = header;
    v.buffer = bytes.data();
    v.length = bytes.size();
    return v;
}

namespace {

CYvError BadArchive(const char* text) { return FXErrorUtil::ErrorErrNo(FX_LOCATION, EBADMSG, text); }

nlohmann::json EntryToJson(const FsrIndexEntry& e) {
    return nlohmann::json{{"item", e.item},   {"path", e.path}, {"offset", e.offset},
                          {"end", e.end},     {"mtime", e.mtime}, {"size", e.size},
                          {"mode", e.mode},   {"nlink", e.nlink}, {"flags", e.flags}};
}

// The first four keys must be present; the others fall back to 0 when absent, though a value of
// the wrong type still fails the entry. On false, the target may be partly filled.
bool EntryFromJson(const nlohmann::json& j, FsrIndexEntry* e) {
    if (!j.is_object()) return false;
    try {
        e->item = j.at("item").get<uint32_t>();
        e->path = j.at("path").get<std::string>();
        e->offset = j.at("offset").get<uint64_t>();
        e->end = j.at("end").get<uint64_t>();
        e->mtime = j.value("mtime", uint64_t{0});
        e->size = j.value("size", uint64_t{0});
        e->mode = j.value("mode", uint64_t{0});
        e->nlink = j.value("nlink", uint32_t{0});
        e->flags = j.value("flags", uint32_t{0});
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    // Equal ends are accepted: an item begun and ended with nothing written between has an empty
    // range.
    return e->end >= e->offset;
}

}  // namespace

// ---- Writer ----

FsrArchiveFileWriter::~FsrArchiveFileWriter() {
    if (fd_ >= 0) ::close(fd_);
}

// Starts the archive from nothing, truncating both files of the same id. An item still in progress
// from an earlier Open gets no index line here, so Close has to come before a reuse.
CYvError FsrArchiveFileWriter::Open(const std::string& archiveDir, uint64_t archiveId) {
    std::error_code ec;
    std::filesystem::create_directories(archiveDir, ec);
    if (ec) return FXErrorUtil::ErrorErrNo(FX_LOCATION, ec.value(), "cannot create the archive directory");
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (index_.is_open()) index_.close();
    std::string afile = FsrArchiveFilePath(archiveDir, archiveId);
    fd_ = ::open(afile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return FXErrorUtil::ErrorErrNo(FX_LOCATION, errno, "cannot create the archive file");
    indexPath_ = FsrArchiveIndexPath(archiveDir, archiveId);
    index_.open(indexPath_, std::ios::out | std::ios::trunc);
    // Streams need not set errno, so EIO stands in when it is 0.
    if (!index_) return FXErrorUtil::ErrorErrNo(FX_LOCATION, errno ? errno : EIO, "cannot create the index file");
    archiveId_ = static_cast<uint32_t>(archiveId);
    offset_ = 0;
    sequence_ = 0;
    itemCount_ = 0;
    inItem_ = false;
    return CYvError::Success();
}

// Goes on after short writes: of 100 bytes with 60 taken, the next call offers the remaining 40.
// The running offset moves only once the whole length is written.
CYvError FsrArchiveFileWriter::WriteAll(const void* bytes, size_t length) {
    if (fd_ < 0) return FXErrorUtil::ErrorErrNo(FX_LOCATION, EBADF, "archive file not open");
    const auto* p = static_cast<const unsigned char*>(bytes);
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd_, p + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return FXErrorUtil::ErrorErrNo(FX_LOCATION, errno, "write to the archive file failed");
        }
        done += static_cast<size_t>(n);
    }
    offset_ += length;
    return CYvError::Success();
}

// Ends an item still open, so callers may begin items back to back. The number and range in the
// caller's entry are overwritten; numbers start at 1, which leaves 0 for buffers outside an item.
CYvError FsrArchiveFileWriter::BeginItem(const FsrIndexEntry& entry) {
    if (inItem_) {
        CYvError err = EndItem();
        if (err.IsError()) return err;
    }
    current_ = entry;
    current_.item = ++itemCount_;
    current_.offset = offset_;
    current_.end = offset_;
    inItem_ = true;
    itemStartPending_ = true;
    return CYvError::Success();
}

// The first buffer after BeginItem carries the item start flag, by which FsrItemEdgeAt finds where
// the previous item stops. The flag stays pending until a write succeeds.
CYvError FsrArchiveFileWriter::AppendBuffer(uint32_t type, const void* payload, size_t length) {
    if (length > FSR_MAX_PAYLOAD) return BadArchive("payload too large for one pipeline buffer");
    uint32_t flags = itemStartPending_ ? FSR_BUF_FLAG_ITEM_START : 0;
    std::vector<unsigned char> buf =
        BuildPipelineBuffer(type, payload, length, flags, inItem_ ? current_.item : 0);
    // The position must be stamped before the write, because the cursor refuses a buffer whose
    // recorded offset differs from where it lies.
    FsrSetBufferPosition(buf, sequence_, offset_, archiveId_);
    CYvError err = WriteAll(buf.data(), buf.size());
    if (err.IsError()) return err;
    ++sequence_;
    itemStartPending_ = false;
    return CYvError::Success();
}

// The bytes go out as given, with no header added and no sequence number used up. The running
// offset still advances, so buffers appended later record their true place.
CYvError FsrArchiveFileWriter::AppendRaw(const void* bytes, size_t length) { return WriteAll(bytes, length); }

// Does nothing without an open item, which lets BeginItem and Close call it unconditionally. The
// extra flags are added to those given at the start.
CYvError FsrArchiveFileWriter::EndItem(uint32_t extraFlags) {
    if (!inItem_) return CYvError::Success();
    inItem_ = false;
    itemStartPending_ = false;
    current_.end = offset_;
    current_.flags |= extraFlags;
    index_ << EntryToJson(current_).dump() << '\n';
    if (!index_) return FXErrorUtil::ErrorErrNo(FX_LOCATION, EIO, "write to the index file failed");
    return CYvError::Success();
}

CYvError FsrArchiveFileWriter::Close(bool closeBuffer) {
    // The item ends before the close buffer is written, so that buffer lies outside the item's
    // range and carries item number 0. The first error is the one returned, but both files are
    // closed whatever happens.
    CYvError err = EndItem();
    if (!err.IsError() && closeBuffer) err = AppendBuffer(PL_FS_CLOSE_AFILE, nullptr, 0);
    index_.flush();
    if (!err.IsError() && !index_) err = FXErrorUtil::ErrorErrNo(FX_LOCATION, EIO, "write to the index file failed");
    index_.close();
    if (fd_ >= 0) {
        // Checked because a delayed write failure may be reported only by close.
        if (::close(fd_) != 0 && !err.IsError())
            err = FXErrorUtil::ErrorErrNo(FX_LOCATION, errno, "closing the archive file failed");
        fd_ = -1;
    }
    return err;
}

// ---- Reader ----

FsrArchiveFileReader::~FsrArchiveFileReader() {
    if (fd_ >= 0) ::close(fd_);
}

CYvError FsrArchiveFileReader::Open(const std::string& archiveDir, uint64_t archiveId) {
    return OpenFiles(FsrArchiveFilePath(archiveDir, archiveId), FsrArchiveIndexPath(archiveDir, archiveId));
}

CYvError FsrArchiveFileReader::OpenFiles(const std::string& afilePath, const std::string& indexPath) {
    if (fd_ >= 0) ::close(fd_);
    items_.clear();
    fd_ = ::open(afilePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return FXErrorUtil::ErrorErrNo(FX_LOCATION, errno, "cannot open the archive file");
    struct stat st;
    if (::fstat(fd_, &st) != 0) return FXErrorUtil::ErrorErrNo(FX_LOCATION, errno, "cannot stat the archive file");
    // Taken once: later bounds checks use this size even if the file changes afterwards.
    size_ = static_cast<uint64_t>(st.st_size);
    if (indexPath.empty()) return CYvError::Success();
    return LoadIndex(indexPath);
}

// A missing index is no error and leaves the item list empty. One damaged line, or a range past
// the end of the archive file, drops all entries, so a partial list is not left behind.
CYvError FsrArchiveFileReader::LoadIndex(const std::string& indexPath) {
    std::error_code ec;
    if (!std::filesystem::exists(indexPath, ec)) return CYvError::Success();  // an archive file without index
    std::ifstream in(indexPath);
    if (!in) return FXErrorUtil::ErrorErrNo(FX_LOCATION, errno ? errno : EIO, "cannot open the index file");
    std::string line;
    size_t lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (line.empty()) continue;
        // With exceptions turned off, a syntax error gives a discarded value, tested below.
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        FsrIndexEntry e;
        if (j.is_discarded() || !EntryFromJson(j, &e) || e.end > size_) {
            FSR_LOG(-1, "index line %zu of [%s] is damaged", lineNo, indexPath.c_str());
            items_.clear();
            return BadArchive("damaged index line");
        }
        items_.push_back(std::move(e));
    }
    return CYvError::Success();
}

// Matches only the exact start of an item, not an offset inside it. An empty item shares its
// offset with the one after it, and the earlier entry is returned. The pointer leads into the item
// list and ends with the next OpenFiles.
const FsrIndexEntry* FsrArchiveFileReader::FindItem(uint64_t offset) const {
    for (const FsrIndexEntry& e : items_)
        if (e.offset == offset) return &e;
    return nullptr;
}

namespace {

void CopyBuffer(const FsrBufferView& view, uint64_t offset, FsrBuffer* out) {
    out->offset = offset;
    out->header = view.header;
    out->bytes.assign(view.buffer, view.buffer + view.length);
}

}  // namespace

CYvError FsrArchiveFileReader::ReadBuffer(uint64_t offset, FsrBuffer* out) const {
    // No read-ahead: one buffer is wanted, read into a window of its own size.
    FsrArchiveCursor cursor(*this, 0);
    cursor.Seek(offset);
    FsrBufferView view;
    CYvError err = cursor.Next(&view);
    if (err.IsError()) return err;
    CopyBuffer(view, offset, out);
    return CYvError::Success();
}

// Before means the buffer is not part of the item, Last that it is its final one. The start flag
// counts only on later buffers, since the item's own first buffer carries it too.
FsrItemEdge FsrItemEdgeAt(const FsrBufferView& view, bool first) {
    const uint32_t type = view.header.type;
    if (type == PL_FS_CLOSE_AFILE) return FsrItemEdge::Before;
    if (!first && (view.header.flags & FSR_BUF_FLAG_ITEM_START)) return FsrItemEdge::Before;
    if (type == PL_FS_EOF || type == PL_FS_BAD_FILE) return FsrItemEdge::Last;
    if (first && type == PL_FS_PREHDR && view.payloadLength() >= 4) {
        uint32_t flags;
        // Copied out because the payload need not be aligned for a 32-bit read.
        std::memcpy(&flags, view.payload(), sizeof flags);
        flags = be32toh(flags);
        // A plain hard link ends with its pre-header. With PREHDR_FLAG_HLINK_FIRST or
        // PREHDR_FLAG_STUB_WITH_DATA also set, the masked value differs from PREHDR_FLAG_HLINK
        // alone, and the item goes on.
        if ((flags & (PREHDR_FLAG_HLINK | PREHDR_FLAG_HLINK_FIRST | PREHDR_FLAG_STUB_WITH_DATA)) == PREHDR_FLAG_HLINK)
            return FsrItemEdge::Last;
    }
    return FsrItemEdge::Inside;
}

// Collects buffers until an edge or the end of the file, and gives the offset just after the last
// one taken. An offset at the archive's close buffer yields an error, as nothing was collected.
// After a read error, the output keeps the buffers read so far.
CYvError FsrArchiveFileReader::ReadItem(uint64_t offset, std::vector<FsrBuffer>* out, uint64_t* next) const {
    out->clear();
    FsrArchiveCursor cursor(*this);
    cursor.Seek(offset);
    uint64_t at = offset;
    while (at < size_) {
        FsrBufferView view;
        CYvError err = cursor.Next(&view);
        if (err.IsError()) return err;
        const FsrItemEdge edge = FsrItemEdgeAt(view, out->empty());
        if (edge == FsrItemEdge::Before) break;
        out->emplace_back();
        CopyBuffer(view, at, &out->back());
        at += view.length;
        if (edge == FsrItemEdge::Last) break;
    }
    if (out->empty()) return BadArchive("no item at this offset");
    if (next) *next = at;
    return CYvError::Success();
}

// A visitor returning false stops the walk, which still counts as success. An offset at or past
// the end visits nothing and succeeds as well.
CYvError FsrArchiveFileReader::ForEachBuffer(uint64_t offset, const std::function<bool(const FsrBuffer&)>& visit) const {
    FsrArchiveCursor cursor(*this);
    cursor.Seek(offset);
    while (cursor.offset() < size_) {
        // Kept before Next, which moves the cursor past the buffer.
        uint64_t at = cursor.offset();
        FsrBufferView view;
        CYvError err = cursor.Next(&view);
        if (err.IsError()) return err;
        FsrBuffer b;
        CopyBuffer(view, at, &b);
        if (!visit(b)) break;
    }
    return CYvError::Success();
}

// ---- Cursor ----

bool FsrArchiveCursor::NextNeedsRead() const {
    // Follows the two fills in Next: one when the header is not in the window, one when the whole
    // buffer is not.
    if (!InWindow(at_, FSR_PIPELINE_HEADER_SIZE)) return true;
    FsrPipelineHeader h;
    // A damaged header is refused by Next without a read.
    if (DecodePipelineHeader(At(at_), FSR_PIPELINE_HEADER_SIZE, &h).IsError()) return false;
    return !InWindow(at_, FSR_PIPELINE_HEADER_SIZE + uint64_t{h.payloadLength});
}

CYvError FsrArchiveCursor::Fill(uint64_t offset, size_t need) {
    const uint64_t left = reader_.size_ - offset;  // callers checked offset < size
    // With 100 bytes needed, a read-ahead of 1000 and 300 left in the file, 300 are read. Next has
    // checked that the need fits in what is left, so the cap never cuts below it.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(std::max(need, readAhead_), left));
    // Nothing of the old window is kept: every view into it ends here.
    windowStart_ = offset;
    windowLength_ = 0;
    if (window_.size() < want) window_.resize(want);
    while (windowLength_ < want) {
        ssize_t n = ::pread(reader_.fd_, window_.data() + windowLength_, want - windowLength_,
                            static_cast<off_t>(offset + windowLength_));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A failed or empty read is passed over when only read-ahead is missing; the window
            // length counts just the bytes that arrived.
            if (windowLength_ >= need) break;  // the file shrank behind what is needed
            return FXErrorUtil::ErrorErrNo(FX_LOCATION, n < 0 ? errno : EIO, "archive file read failed");
        }
        windowLength_ += static_cast<size_t>(n);
    }
    return CYvError::Success();
}

// The cursor moves only after every check has passed, so a failed call leaves it on the same
// buffer.
CYvError FsrArchiveCursor::Next(FsrBufferView* out) {
    const uint64_t size = reader_.size_;
    if (reader_.fd_ < 0) return FXErrorUtil::ErrorErrNo(FX_LOCATION, EBADF, "archive file not open");
    // The first test keeps the unsigned subtraction in the second from wrapping.
    if (at_ >= size || size - at_ < FSR_PIPELINE_HEADER_SIZE)
        return BadArchive("no whole pipeline header at this offset");
    if (!InWindow(at_, FSR_PIPELINE_HEADER_SIZE)) {
        CYvError err = Fill(at_, FSR_PIPELINE_HEADER_SIZE);
        if (err.IsError()) return err;
    }
    FsrPipelineHeader h;
    CYvError err = DecodePipelineHeader(At(at_), FSR_PIPELINE_HEADER_SIZE, &h);
    if (err.IsError()) return err;
    // Subtracting from the size, rather than adding to the payload length, avoids overflow; the
    // check above guarantees room for the header.
    if (h.payloadLength > size - at_ - FSR_PIPELINE_HEADER_SIZE)
        return BadArchive("pipeline payload runs past the end of the archive file");
    if (h.offset != at_) return BadArchive("pipeline buffer not at the offset it records");
    const size_t length = FSR_PIPELINE_HEADER_SIZE + h.payloadLength;
    if (!InWindow(at_, length)) {
        // Refills from the header on, not just the missing tail, because the parser needs header
        // and payload in one contiguous run.
        err = Fill(at_, length);
        if (err.IsError()) return err;
    }
    err = ParsePipelineBuffer(At(at_), length, out);
    if (err.IsError()) return err;
    at_ += length;
    return CYvError::Success();
}

// Holds the whole archive in memory. On an error, the buffers before the damaged one remain in the
// output.
CYvError FsrArchiveFileReader::ReadAll(std::vector<FsrBuffer>* out) const {
    out->clear();
    return ForEachBuffer(0, [out](const FsrBuffer& b) {
        out->push_back(b);
        return true;
    });
}
