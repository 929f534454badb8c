#include "restore/codec/archive_file.h"

#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/log.h"

std::string FsrArchiveFilePath(const std::string& archiveDir, uint64_t archiveId)
{
    return archiveDir + "/" + std::to_string(archiveId) + ".afile";
}

std::string FsrArchiveIndexPath(const std::string& archiveDir, uint64_t archiveId)
{
    return archiveDir + "/" + std::to_string(archiveId) + ".index";
}

FsrBufferView FsrBuffer::view() const
{
    FsrBufferView v;
    v.header = header;
    v.buffer = bytes.data();
    v.length = bytes.size();
    return v;
}

namespace {

// Bytes of index text a parsing thread is worth: about 3,000 lines.
constexpr size_t kIndexPieceBytes = 512 << 10;

// work(0) .. work(count - 1), each on a thread of its own but the first, which runs on the caller's;
// one that gets no thread runs on the caller's as well.
template <typename Work>
void RunSideBySide(size_t count, const Work& work)
{
    std::vector<std::jthread> helpers;
    for (size_t i = 1; i < count; ++i) {
        try {
            helpers.emplace_back(work, i);
        } catch (const std::system_error&) {
            work(i);
        }
    }
    if (count > 0)
        work(0);
}

CYvError BadArchive(const char* text)
{
    return FXErrorUtil::ErrorErrNo(FX_LOCATION, EBADMSG, text);
}

bool IsUtf8(const std::string& text)
{
    size_t at = 0;
    while (at < text.size()) {
        const auto c = static_cast<unsigned char>(text[at]);
        size_t more = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 4;
        if (more == 4 || (more == 1 && c < 0xC2) || at + more >= text.size())
            return false;
        uint32_t code = more == 0 ? c : c & (0x3F >> more);
        for (size_t k = 1; k <= more; ++k) {
            const auto next = static_cast<unsigned char>(text[at + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = code << 6 | (next & 0x3F);
        }
        // No overlong forms, surrogates or values past U+10FFFF.
        if ((more == 2 && code < 0x800) || (more == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
            (code >= 0xD800 && code <= 0xDFFF))
            return false;
        at += more + 1;
    }
    return true;
}

const char kHexDigits[] = "0123456789abcdef";

// A name that is not UTF-8 as JSON can hold it: each byte that is not part of a UTF-8 character
// as the four characters \xHH (a backslash too, as \x5c). For people reading the index: the
// bytes themselves go as hex.
std::string ReadableName(const std::string& name)
{
    std::string out;
    for (size_t at = 0; at < name.size(); ++at) {
        const auto c = static_cast<unsigned char>(name[at]);
        if (c < 0x80 && c != '\\') {
            out += static_cast<char>(c);
            continue;
        }
        size_t length = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        if (length > 1 && at + length <= name.size() && IsUtf8(name.substr(at, length))) {
            out += name.substr(at, length);
            at += length - 1;
            continue;
        }
        out += "\\x";
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 0xF];
    }
    return out;
}

std::string HexOf(const std::string& bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 0xF];
    }
    return out;
}

bool BytesOfHex(const std::string& hex, std::string* bytes)
{
    if (hex.size() % 2 != 0)
        return false;
    bytes->clear();
    for (size_t at = 0; at < hex.size(); at += 2) {
        int value = 0;
        for (size_t k = 0; k < 2; ++k) {
            const char c = hex[at + k];
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0)
                return false;
            value = value * 16 + digit;
        }
        bytes->push_back(static_cast<char>(value));
    }
    return true;
}

nlohmann::json EntryToJson(const FsrIndexEntry& e)
{
    nlohmann::json line{{"item", e.item}, {"path", e.path}, {"offset", e.offset}, {"end", e.end},    {"mtime", e.mtime},
                        {"size", e.size}, {"mode", e.mode}, {"nlink", e.nlink},   {"flags", e.flags}};
    // JSON text is UTF-8: other names keep their bytes in "pathBytes", which a reader prefers.
    if (!IsUtf8(e.path)) {
        line["path"] = ReadableName(e.path);
        line["pathBytes"] = HexOf(e.path);
    }
    return line;
}

// Fills an index entry from one index line as nlohmann's SAX parser walks it, without building a
// document: a document of nine members costs several allocations an item, and the index of a
// large archive is read before anything else can start. Members other than the entry's own are
// skipped, whatever their value; a member repeated takes its last value.
class IndexLineParser {
public:
    explicit IndexLineParser(FsrIndexEntry* entry) : entry_(entry) {}

    // True when the line held one object with every required member well formed.
    bool Complete() const
    {
        return !bad_ && sawObject_ && (seen_ & kRequired) == kRequired && entry_->end >= entry_->offset;
    }

    bool null() { return Scalar(); }
    bool boolean(bool) { return Scalar(); }
    bool number_integer(nlohmann::json::number_integer_t value)
    {
        if (value < 0)
            return Scalar();
        return number_unsigned(static_cast<nlohmann::json::number_unsigned_t>(value));
    }
    bool number_unsigned(nlohmann::json::number_unsigned_t value)
    {
        if (depth_ != 1 || field_ == Field::Other)
            return true;
        switch (field_) {
        case Field::Item:
            return Narrow(value, &entry_->item);
        case Field::Offset:
            entry_->offset = value;
            break;
        case Field::End:
            entry_->end = value;
            break;
        case Field::Mtime:
            entry_->mtime = value;
            break;
        case Field::Size:
            entry_->size = value;
            break;
        case Field::Mode:
            entry_->mode = value;
            break;
        case Field::Nlink:
            return Narrow(value, &entry_->nlink);
        case Field::Flags:
            return Narrow(value, &entry_->flags);
        default:
            return Scalar();  // a number for the path
        }
        return Seen();
    }
    bool number_float(nlohmann::json::number_float_t, const std::string&) { return Scalar(); }
    bool string(std::string& value)
    {
        if (depth_ != 1 || field_ == Field::Other)
            return true;
        if (field_ == Field::PathBytes) {
            if (!BytesOfHex(value, &entry_->path))
                return Scalar();
            rawPath_ = true;
            return true;
        }
        if (field_ != Field::Path)
            return Scalar();
        // The readable form of a name that came as bytes as well.
        if (!rawPath_)
            entry_->path = std::move(value);
        return Seen();
    }
    bool binary(nlohmann::json::binary_t&) { return Scalar(); }
    bool start_object(std::size_t) { return Open(true); }
    bool end_object() { return Close(); }
    bool start_array(std::size_t) { return Open(false); }
    bool end_array() { return Close(); }
    bool key(std::string& name) { return key(std::string_view(name)); }
    bool key(std::string_view name)
    {
        if (depth_ == 1)
            field_ = FieldOf(name);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&)
    {
        bad_ = true;
        return false;
    }

private:
    enum class Field { Item, Path, Offset, End, Mtime, Size, Mode, Nlink, Flags, PathBytes, Other };
    static constexpr unsigned kRequired =
        1u << int(Field::Item) | 1u << int(Field::Path) | 1u << int(Field::Offset) | 1u << int(Field::End);

    static Field FieldOf(std::string_view name)
    {
        static constexpr std::pair<std::string_view, Field> kFields[] = {
            {"item", Field::Item},   {"path", Field::Path},          {"offset", Field::Offset}, {"end", Field::End},
            {"mtime", Field::Mtime}, {"size", Field::Size},          {"mode", Field::Mode},     {"nlink", Field::Nlink},
            {"flags", Field::Flags}, {"pathBytes", Field::PathBytes}};
        // Length and first letter before the bytes: a line has nine keys, and comparing each with
        // most of the names took a tenth of an index's parse.
        for (const auto& [text, field] : kFields)
            if (name.size() == text.size() && name[0] == text[0] && name == text)
                return field;
        return Field::Other;
    }
    // A value of the wrong kind for one of the entry's members damages the line.
    bool Scalar()
    {
        if (depth_ == 0 || (depth_ == 1 && field_ != Field::Other))
            bad_ = true;
        return !bad_;
    }
    bool Seen()
    {
        seen_ |= 1u << int(field_);
        return true;
    }
    template <typename T>
    bool Narrow(nlohmann::json::number_unsigned_t value, T* out)
    {
        if (value > std::numeric_limits<T>::max())
            return Scalar();
        *out = static_cast<T>(value);
        return Seen();
    }
    bool Open(bool object)
    {
        if (depth_ == 0) {
            if (!object)
                bad_ = true;
            sawObject_ = object;
        } else if (depth_ == 1 && field_ != Field::Other) {
            bad_ = true;
        }
        ++depth_;
        if (depth_ == 2)
            field_ = Field::Other;  // what is nested belongs to no member
        return !bad_;
    }
    bool Close()
    {
        --depth_;
        if (depth_ == 1)
            field_ = Field::Other;
        return true;
    }

    FsrIndexEntry* entry_;
    int depth_ = 0;
    Field field_ = Field::Other;
    unsigned seen_ = 0;
    bool sawObject_ = false;
    bool bad_ = false;
    bool rawPath_ = false;  // the path came from "pathBytes"
};

// The lines the writer makes: one flat object, every value an unsigned number or a plain string
// (no escape, nothing outside ASCII), nothing between the tokens. These are read here in one pass,
// several times faster than through the JSON lexer; whatever else a line holds it leaves to the
// JSON parser (`*handled` false), so both read every line the same. Returns what the JSON parser
// would.
bool PlainEntryFromLine(const char* p, const char* end, FsrIndexEntry* e, bool* handled)
{
    *handled = false;
    FsrIndexEntry entry;
    IndexLineParser fields(&entry);
    if (p == end || *p++ != '{')
        return false;
    fields.start_object(0);
    std::string text;
    std::string_view plain;
    // The rest of a string after its opening quote, when it has no escape, control or non-ASCII
    // byte (what the writer makes): into `plain` (where it lies), past the closing quote.
    auto plainString = [&]() {
        const char* start = p;
        while (p != end && *p != '"') {
            const auto c = static_cast<unsigned char>(*p);
            if (c == '\\' || c < 0x20 || c >= 0x80)
                return false;
            ++p;
        }
        if (p == end)
            return false;
        plain = std::string_view(start, static_cast<size_t>(p - start));
        ++p;
        return true;
    };
    for (;;) {
        // A key, then its value.
        if (p == end || *p++ != '"' || !plainString())
            return false;
        fields.key(plain);
        if (p == end || *p++ != ':' || p == end)
            return false;
        if (*p == '"') {
            ++p;
            if (!plainString())
                return false;
            text.assign(plain);
            if (!fields.string(text))
                return false;
        } else if (*p >= '0' && *p <= '9') {
            // No leading zero (not JSON) and at most 19 digits (no overflow of 64 bits).
            const char* digits = p;
            uint64_t value = 0;
            while (p != end && *p >= '0' && *p <= '9')
                value = value * 10 + static_cast<uint64_t>(*p++ - '0');
            if ((*digits == '0' && p - digits > 1) || p - digits > 19)
                return false;
            // A fraction or an exponent makes it another kind of number.
            if (p != end && (*p == '.' || *p == 'e' || *p == 'E'))
                return false;
            if (!fields.number_unsigned(value))
                return false;
        } else {
            return false;
        }
        if (p == end)
            return false;
        const char c = *p++;
        if (c == '}')
            break;
        if (c != ',')
            return false;
    }
    if (p != end)
        return false;
    fields.end_object();
    *handled = true;
    if (!fields.Complete())
        return false;
    *e = std::move(entry);
    return true;
}

// One index line (without its newline) into `e`; false when the line is damaged.
bool EntryFromLine(const char* begin, const char* end, FsrIndexEntry* e)
{
    bool handled = false;
    const bool plain = PlainEntryFromLine(begin, end, e, &handled);
    if (handled)
        return plain;
    *e = FsrIndexEntry();
    IndexLineParser parser(e);
    const bool parsed = nlohmann::json::sax_parse(begin, end, &parser);
    return parsed && parser.Complete();
}

}  // namespace

// ---- Writer ----

FsrArchiveFileWriter::~FsrArchiveFileWriter()
{
    if (fd_ >= 0)
        ::close(fd_);
}

CYvError FsrArchiveFileWriter::Open(const std::string& archiveDir, uint64_t archiveId)
{
    std::error_code ec;
    std::filesystem::create_directories(archiveDir, ec);
    if (ec)
        return FXErrorUtil::ErrorErrNo(FX_LOCATION, ec.value(), "cannot create the archive directory");
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (index_.is_open())
        index_.close();
    std::string afile = FsrArchiveFilePath(archiveDir, archiveId);
    fd_ = ::open(afile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0)
        return FXErrorUtil::ErrorErrNo(FX_LOCATION, errno, "cannot create the archive file");
    indexPath_ = FsrArchiveIndexPath(archiveDir, archiveId);
    index_.open(indexPath_, std::ios::out | std::ios::trunc);
    if (!index_)
        return FXErrorUtil::ErrorErrNo(FX_LOCATION, errno ? errno : EIO, "cannot create the index file");
    archiveId_ = static_cast<uint32_t>(archiveId);
    offset_ = 0;
    sequence_ = 0;
    itemCount_ = 0;
    inItem_ = false;
    return CYvError::Success();
}

CYvError FsrArchiveFileWriter::WriteAll(const void* bytes, size_t length)
{
    if (fd_ < 0)
        return FXErrorUtil::ErrorErrNo(FX_LOCATION, EBADF, "archive file not open");
    const auto* p = static_cast<const unsigned char*>(bytes);
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd_, p + done, length - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return FXErrorUtil::ErrorErrNo(FX_LOCATION, errno, "write to the archive file failed");
        }
        done += static_cast<size_t>(n);
    }
    offset_ += length;
    return CYvError::Success();
}

CYvError FsrArchiveFileWriter::BeginItem(const FsrIndexEntry& entry)
{
    if (inItem_) {
        CYvError err = EndItem();
        if (err.IsError())
            return err;
    }
    current_ = entry;
    current_.item = ++itemCount_;
    current_.offset = offset_;
    current_.end = offset_;
    inItem_ = true;
    itemStartPending_ = true;
    return CYvError::Success();
}

CYvError FsrArchiveFileWriter::AppendBuffer(uint32_t type, const void* payload, size_t length)
{
    if (length > FSR_MAX_PAYLOAD)
        return BadArchive("payload too large for one pipeline buffer");
    uint32_t flags = itemStartPending_ ? FSR_BUF_FLAG_ITEM_START : 0;
    std::vector<unsigned char> buf = BuildPipelineBuffer(type, payload, length, flags, inItem_ ? current_.item : 0);
    FsrSetBufferPosition(buf, sequence_, offset_, archiveId_);
    CYvError err = WriteAll(buf.data(), buf.size());
    if (err.IsError())
        return err;
    ++sequence_;
    itemStartPending_ = false;
    return CYvError::Success();
}

CYvError FsrArchiveFileWriter::AppendRaw(const void* bytes, size_t length)
{
    return WriteAll(bytes, length);
}

CYvError FsrArchiveFileWriter::EndItem(uint32_t extraFlags)
{
    if (!inItem_)
        return CYvError::Success();
    inItem_ = false;
    itemStartPending_ = false;
    current_.end = offset_;
    current_.flags |= extraFlags;
    std::string line = EntryToJson(current_).dump();
    index_ << line << '\n';
    if (!index_)
        return FXErrorUtil::ErrorErrNo(FX_LOCATION, EIO, "write to the index file failed");
    return CYvError::Success();
}

CYvError FsrArchiveFileWriter::Close(bool closeBuffer)
{
    CYvError err = EndItem();
    if (!err.IsError() && closeBuffer)
        err = AppendBuffer(PL_FS_CLOSE_AFILE, nullptr, 0);
    index_.flush();
    if (!err.IsError() && !index_)
        err = FXErrorUtil::ErrorErrNo(FX_LOCATION, EIO, "write to the index file failed");
    index_.close();
    if (fd_ >= 0) {
        if (::close(fd_) != 0 && !err.IsError())
            err = FXErrorUtil::ErrorErrNo(FX_LOCATION, errno, "closing the archive file failed");
        fd_ = -1;
    }
    return err;
}

// ---- Reader ----

FsrArchiveFileReader::~FsrArchiveFileReader()
{
    if (fd_ >= 0)
        ::close(fd_);
}

CYvError FsrArchiveFileReader::Open(const std::string& archiveDir, uint64_t archiveId)
{
    return OpenFiles(FsrArchiveFilePath(archiveDir, archiveId), FsrArchiveIndexPath(archiveDir, archiveId));
}

CYvError FsrArchiveFileReader::OpenFiles(const std::string& afilePath, const std::string& indexPath)
{
    if (fd_ >= 0)
        ::close(fd_);
    items_.clear();
    fd_ = ::open(afilePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
        return FXErrorUtil::ErrorErrNo(FX_LOCATION, errno, "cannot open the archive file");
    struct stat st;
    if (::fstat(fd_, &st) != 0)
        return FXErrorUtil::ErrorErrNo(FX_LOCATION, errno, "cannot stat the archive file");
    size_ = static_cast<uint64_t>(st.st_size);
    if (indexPath.empty())
        return CYvError::Success();
    return LoadIndex(indexPath);
}

CYvError FsrArchiveFileReader::LoadIndex(const std::string& indexPath)
{
    // Without its index nothing of the archive can be sought: that is an error, not an archive
    // of no items.
    const int fd = ::open(indexPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return FXErrorUtil::ErrorErrNo(FX_LOCATION, errno, "cannot open the index file");
    struct stat st;
    int failure = 0;
    if (::fstat(fd, &st) != 0)
        failure = errno;
    else if (!S_ISREG(st.st_mode))
        failure = EINVAL;
    // A large index is read and parsed in pieces side by side: a peer with tens of thousands of
    // items waits for its index before its first message. It is read into memory that is not
    // cleared first (a string's resize writes every byte before the read does), and not mapped: a
    // file cut short while mapped would kill the process.
    const size_t length = failure ? 0 : static_cast<size_t>(st.st_size);
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t count = std::clamp<size_t>(length / kIndexPieceBytes, 1, std::min<size_t>(cores, 8));
    std::unique_ptr<char[]> bytes(new char[length > 0 ? length : 1]);
    std::vector<int> readErrors(count, 0);
    std::vector<size_t> readTo(count, 0);  // where each range's read stopped
    auto rangeEnd = [&](size_t i) { return i + 1 == count ? length : length / count * (i + 1); };
    RunSideBySide(count, [&](size_t i) {
        const size_t end = rangeEnd(i);
        size_t at = i == 0 ? 0 : rangeEnd(i - 1);
        while (at < end) {
            const ssize_t n = ::pread(fd, bytes.get() + at, end - at, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                readErrors[i] = errno;
            if (n <= 0)
                break;  // an error, or the file cut short since the stat
            at += static_cast<size_t>(n);
        }
        readTo[i] = at;
    });
    ::close(fd);
    for (int error : readErrors)
        failure = failure ? failure : error;
    if (failure)
        return FXErrorUtil::ErrorErrNo(FX_LOCATION, failure, "cannot read the index file");
    // What was read up to the first range cut short: the file as it stood.
    size_t got = 0;
    for (size_t i = 0; i < count; ++i) {
        got = readTo[i];
        if (got < rangeEnd(i))
            break;
    }
    const std::string_view text(bytes.get(), got);
    struct Piece {
        const char* begin;
        const char* end;
        std::vector<FsrIndexEntry> items;
        size_t lines = 0;        // lines read, up to and with the damaged one
        bool damaged = false;
        size_t pastTheEnd = 0;
    };
    std::vector<Piece> pieces;
    pieces.reserve(count);
    const char* from = text.data();
    const char* const stop = from + text.size();
    for (size_t i = 0; i < count && from < stop; ++i) {
        const char* to = i + 1 == count ? stop : std::max(from, text.data() + text.size() / count * (i + 1));
        if (to < stop) {
            const auto* newline = static_cast<const char*>(std::memchr(to, '\n', static_cast<size_t>(stop - to)));
            to = newline ? newline + 1 : stop;
        }
        if (to > from)
            pieces.push_back(Piece{from, to, {}});
        from = to;
    }
    const uint64_t archiveSize = size_;
    auto parse = [archiveSize](Piece* piece) {
        // Lines counted with memchr, which takes the text a vector at a time (std::count, a byte).
        size_t lines = 1;
        for (const char* q = piece->begin;
             (q = static_cast<const char*>(std::memchr(q, '\n', static_cast<size_t>(piece->end - q)))) != nullptr; ++q)
            ++lines;
        piece->items.reserve(lines);
        for (const char* at = piece->begin; at < piece->end;) {
            const auto* newline = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(piece->end - at)));
            const char* lineEnd = newline ? newline : piece->end;
            ++piece->lines;
            if (lineEnd != at) {
                FsrIndexEntry e;
                if (!EntryFromLine(at, lineEnd, &e)) {
                    piece->damaged = true;
                    return;
                }
                // An item past the end of the archive file is kept: the file was cut short, and such
                // an item is one that cannot be read, not a reason to refuse the items before it.
                if (e.end > archiveSize)
                    ++piece->pastTheEnd;
                piece->items.push_back(std::move(e));
            }
            at = newline ? newline + 1 : piece->end;
        }
    };
    RunSideBySide(pieces.size(), [&](size_t i) { parse(&pieces[i]); });
    size_t lineNo = 0;
    size_t pastTheEnd = 0;
    size_t total = 0;
    for (const Piece& piece : pieces)
        total += piece.items.size();
    for (size_t i = 0; i < pieces.size(); ++i) {
        Piece& piece = pieces[i];
        lineNo += piece.lines;
        if (piece.damaged) {
            FSR_LOG(-1, "index line %zu of [%s] is damaged", lineNo, indexPath.c_str());
            items_.clear();
            return BadArchive("damaged index line");
        }
        pastTheEnd += piece.pastTheEnd;
        // The first piece's entries become the index as they are (an index of one piece, the
        // usual one, is not moved at all); the others are moved in after them.
        if (i == 0) {
            items_ = std::move(piece.items);
            items_.reserve(total);
        } else {
            std::move(piece.items.begin(), piece.items.end(), std::back_inserter(items_));
        }
    }
    if (pastTheEnd > 0)
        FSR_LOG(0, "the archive file ends at %llu, before the end of %zu item(s) of [%s]",
                static_cast<unsigned long long>(size_), pastTheEnd, indexPath.c_str());
    return CYvError::Success();
}

const FsrIndexEntry* FsrArchiveFileReader::FindItem(uint64_t offset) const
{
    for (const FsrIndexEntry& e : items_)
        if (e.offset == offset)
            return &e;
    return nullptr;
}

const FsrIndexEntry* FsrArchiveFileReader::ItemHolding(uint64_t offset) const
{
    for (const FsrIndexEntry& e : items_)
        if (e.offset <= offset && offset < e.end)
            return &e;
    return nullptr;
}

const FsrIndexEntry* FsrArchiveFileReader::ItemAfter(uint64_t offset) const
{
    const FsrIndexEntry* best = nullptr;
    for (const FsrIndexEntry& e : items_)
        if (e.offset > offset && (best == nullptr || e.offset < best->offset))
            best = &e;
    return best;
}

namespace {

void CopyBuffer(const FsrBufferView& view, uint64_t offset, FsrBuffer* out)
{
    out->offset = offset;
    out->header = view.header;
    out->bytes.assign(view.buffer, view.buffer + view.length);
}

}  // namespace

CYvError FsrArchiveFileReader::ReadBuffer(uint64_t offset, FsrBuffer* out) const
{
    // No read-ahead: one buffer is wanted, read into a window of its own size.
    FsrArchiveCursor cursor(*this, 0);
    cursor.Seek(offset);
    FsrBufferView view;
    CYvError err = cursor.Next(&view);
    if (err.IsError())
        return err;
    CopyBuffer(view, offset, out);
    return CYvError::Success();
}

FsrItemEdge FsrItemEdgeAt(const FsrBufferView& view, bool first)
{
    const uint32_t type = view.header.type;
    if (type == PL_FS_CLOSE_AFILE)
        return FsrItemEdge::Before;
    if (!first && (view.header.flags & FSR_BUF_FLAG_ITEM_START))
        return FsrItemEdge::Before;
    if (type == PL_FS_EOF || type == PL_FS_BAD_FILE)
        return FsrItemEdge::Last;
    // A read error sent in place of an item is the whole item.
    if (first && type == PL_FS_READ_ERR)
        return FsrItemEdge::Last;
    if (first && type == PL_FS_PREHDR && view.payloadLength() >= 4) {
        uint32_t flags;
        std::memcpy(&flags, view.payload(), sizeof flags);
        flags = be32toh(flags);
        if ((flags & (PREHDR_FLAG_HLINK | PREHDR_FLAG_HLINK_FIRST | PREHDR_FLAG_STUB_WITH_DATA)) == PREHDR_FLAG_HLINK)
            return FsrItemEdge::Last;
    }
    return FsrItemEdge::Inside;
}

CYvError FsrArchiveFileReader::ReadItem(uint64_t offset, std::vector<FsrBuffer>* out, uint64_t* next) const
{
    out->clear();
    FsrArchiveCursor cursor(*this);
    cursor.Seek(offset);
    uint64_t at = offset;
    while (at < size_) {
        FsrBufferView view;
        CYvError err = cursor.Next(&view);
        if (err.IsError())
            return err;
        const FsrItemEdge edge = FsrItemEdgeAt(view, out->empty());
        if (edge == FsrItemEdge::Before)
            break;
        out->emplace_back();
        CopyBuffer(view, at, &out->back());
        at += view.length;
        if (edge == FsrItemEdge::Last)
            break;
    }
    if (out->empty())
        return BadArchive("no item at this offset");
    if (next)
        *next = at;
    return CYvError::Success();
}

CYvError FsrArchiveFileReader::ForEachBuffer(uint64_t offset, const std::function<bool(const FsrBuffer&)>& visit) const
{
    FsrArchiveCursor cursor(*this);
    cursor.Seek(offset);
    while (cursor.offset() < size_) {
        uint64_t at = cursor.offset();
        FsrBufferView view;
        CYvError err = cursor.Next(&view);
        if (err.IsError())
            return err;
        FsrBuffer b;
        CopyBuffer(view, at, &b);
        if (!visit(b))
            break;
    }
    return CYvError::Success();
}

// ---- Cursor ----

bool FsrArchiveCursor::NextNeedsRead() const
{
    if (!InWindow(at_, FSR_PIPELINE_HEADER_SIZE))
        return true;
    FsrPipelineHeader h;
    // A damaged header is refused by Next without a read.
    if (DecodePipelineHeader(At(at_), FSR_PIPELINE_HEADER_SIZE, &h).IsError())
        return false;
    return !InWindow(at_, FSR_PIPELINE_HEADER_SIZE + uint64_t{h.payloadLength});
}

CYvError FsrArchiveFileReader::ReadAt(uint64_t offset, unsigned char* out, size_t want, size_t* got) const
{
    *got = 0;
    if (fd_ < 0)
        return FXErrorUtil::ErrorErrNo(FX_LOCATION, EBADF, "archive file not open");
    while (*got < want) {
        ssize_t n = ::pread(fd_, out + *got, want - *got, static_cast<off_t>(offset + *got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return FXErrorUtil::ErrorErrNo(FX_LOCATION, errno, "archive file read failed");
        if (n == 0)
            break;  // the file ends (it may have shrunk since it was opened)
        *got += static_cast<size_t>(n);
    }
    return CYvError::Success();
}

CYvError FsrCheckBufferAt(const unsigned char* bytes, size_t available, uint64_t at, uint64_t fileSize,
                          FsrBufferView* out, size_t* need)
{
    *need = 0;
    if (at >= fileSize || fileSize - at < FSR_PIPELINE_HEADER_SIZE)
        return BadArchive("no whole pipeline header at this offset");
    if (available < FSR_PIPELINE_HEADER_SIZE) {
        *need = FSR_PIPELINE_HEADER_SIZE;
        return CYvError::Success();
    }
    FsrPipelineHeader h;
    CYvError err = DecodePipelineHeader(bytes, FSR_PIPELINE_HEADER_SIZE, &h);
    if (err.IsError())
        return err;
    if (h.payloadLength > fileSize - at - FSR_PIPELINE_HEADER_SIZE)
        return BadArchive("pipeline payload runs past the end of the archive file");
    if (h.offset != at)
        return BadArchive("pipeline buffer not at the offset it records");
    const size_t length = FSR_PIPELINE_HEADER_SIZE + h.payloadLength;
    if (available < length) {
        *need = length;
        return CYvError::Success();
    }
    return ParsePipelineBuffer(bytes, length, out);
}

CYvError FsrArchiveCursor::Fill(uint64_t offset, size_t need)
{
    const uint64_t left = reader_.size_ - offset;  // callers checked offset < size
    const size_t want = static_cast<size_t>(std::min<uint64_t>(std::max(need, readAhead_), left));
    // Nothing of the old window is kept: every view into it ends here.
    windowStart_ = offset;
    windowLength_ = 0;
    if (window_.size() < want)
        window_.resize(want);
    CYvError err = reader_.ReadAt(offset, window_.data(), want, &windowLength_);
    if (err.IsError())
        return err;
    // The file shrank behind what is needed.
    if (windowLength_ < need)
        return FXErrorUtil::ErrorErrNo(FX_LOCATION, EIO, "archive file read failed");
    return CYvError::Success();
}

CYvError FsrArchiveCursor::Next(FsrBufferView* out)
{
    if (reader_.fd_ < 0)
        return FXErrorUtil::ErrorErrNo(FX_LOCATION, EBADF, "archive file not open");
    for (;;) {
        const size_t available = InWindow(at_, 0) ? windowLength_ - static_cast<size_t>(at_ - windowStart_) : 0;
        size_t need = 0;
        CYvError err = FsrCheckBufferAt(available ? At(at_) : nullptr, available, at_, reader_.size_, out, &need);
        if (err.IsError())
            return err;
        if (need == 0)
            break;
        // Each read brings at least `need` bytes, so this ends after two reads at most.
        err = Fill(at_, need);
        if (err.IsError())
            return err;
    }
    at_ += out->length;
    return CYvError::Success();
}

CYvError FsrArchiveFileReader::ReadAll(std::vector<FsrBuffer>* out) const
{
    out->clear();
    return ForEachBuffer(0, [out](const FsrBuffer& b) {
        out->push_back(b);
        return true;
    });
}
