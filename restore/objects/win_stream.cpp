// The Windows backup stream parser and its handlers (see win_stream.h).
#include "restore/objects/win_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "platform/log.h"

namespace {

// Turns stream bytes arriving in pieces of any size into records, then writes, collects or logs
// their payload. parse alternates between parseHeader and dispatch, with blockSize_ as the switch:
// 0 means a header is due, anything else means payload is still owed. An unfinished header, name
// or payload stays in the parser's fields, so calls must follow stream order. parseZeros sends a
// run of zeros down the same path and marks it through zeroInput_, which put reads to choose
// between zeroAt and writeAt. Handlers answer negative to stop the parse, and no call resumes
// cleanly after that.
constexpr uint64_t kMaxFileOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
// Zeros of a hole go through the parser this many at a time.
constexpr uint32_t kZeroPiece = 65536;
// Real memory rather than a null pointer with a flag, because headers, names, sparse block offsets
// and collected stub data are all copied out of the piece, even inside a hole.
const char kZeroBytes[kZeroPiece] = {};

// Gives the diagnostics a value that matches %lX. Where unsigned long is narrower than a pointer
// the high bits are lost, so the result is for printing only.
unsigned long addressOf(const void* p)
{
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

}  // namespace

// ---- WinStreamParser ----

WinStreamParser::WinStreamParser(const char* prefix) : prefix_(prefix) {}

void WinStreamParser::debug(int level, const char* format, ...)
{
    // Formatted only for a log that takes the level: a line a record would cost more than the
    // record.
    if (level > g_fsrLogCeiling.load(std::memory_order_relaxed) || !fsrLogWriterFor(level))
        return;
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Measured with strlen because vsnprintf returns the length the full text would have had,
    // which can exceed the buffer when the line is cut at 1023 characters.
    size_t n = std::strlen(text);
    // Callers may end their format with a newline or not; the log line comes out the same.
    while (n > 0 && text[n - 1] == '\n')
        text[--n] = '\0';
    FSR_LOG(level, "%s: %s", prefix_, text);
}

// Built byte by byte, so neither the host's byte order nor the alignment of p matters. Each byte
// is widened to unsigned first, since shifting a promoted int left by 24 would run into the sign
// bit for bytes of 0x80 and up. The bytes 14 00 00 00 give 20.
uint32_t WinStreamParser::parse_ulong(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The low half comes first: the bytes at p + 4 become bits 32 to 63.
uint64_t WinStreamParser::parse_ulonglong(const unsigned char* p)
{
    return static_cast<uint64_t>(parse_ulong(p)) | static_cast<uint64_t>(parse_ulong(p + 4)) << 32;
}

// The bytes 34 12 give 0x1234; two bytes fit in the promoted int, so no widening is needed before
// the shift.
uint16_t WinStreamParser::parse_ushort(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Clears the parser's own position only. What WinStreamRestore has gathered (dataOffset_, end_,
// stubData_, the write error) stays as it is. The stub stream id that survives may be the one
// parse switched to BACKUP_SPARSE_BLOCK, not the one the caller set.
void WinStreamParser::reset()
{
    const int32_t stubId = stubdataStreamId_;
    hdrStreamId_ = hdrAttributes_ = hdrNameSize_ = 0;
    hdrSize_ = 0;
    std::memset(name_, 0, sizeof name_);
    std::memset(savedHeader_, 0, sizeof savedHeader_);
    std::memset(savedName_, 0, sizeof savedName_);
    savedHeaderBytes_ = savedNameBytes_ = 0;
    headerPending_ = namePending_ = false;
    streamId_ = -1;
    blockSize_ = offsetInBlock_ = consumed_ = 0;
    zeroInput_ = false;
    stubdataStreamId_ = stubId;
}

// Passes the piece on unchanged, so the handler sees the same blockSize for each piece of a record
// while offset grows. Ids outside the enum fail like a failed handler.
int WinStreamParser::dispatch(uint32_t id, const char* piece, uint32_t length, uint64_t blockSize, uint64_t offset)
{
    switch (id) {
    case BACKUP_INVALID:
        return handleInvalid(piece, length, blockSize, offset);
    case BACKUP_DATA:
        return handleData(piece, length, blockSize, offset);
    case BACKUP_EA_DATA:
        return handleEaData(piece, length, blockSize, offset);
    case BACKUP_SECURITY_DATA:
        return handleSecurityData(piece, length, blockSize, offset);
    case BACKUP_ALTERNATE_DATA:
        return handleAlternateData(piece, length, blockSize, offset);
    case BACKUP_LINK:
        return handleLink(piece, length, blockSize, offset);
    case BACKUP_PROPERTY_DATA:
        return handlePropertyData(piece, length, blockSize, offset);
    case BACKUP_OBJECT_ID:
        return handleObjectId(piece, length, blockSize, offset);
    case BACKUP_REPARSE_DATA:
        return handleReparseData(piece, length, blockSize, offset);
    case BACKUP_SPARSE_BLOCK:
        return handleSparseBlock(piece, length, blockSize, offset);
    default:
        return -1;
    }
}

// Each round takes a header if one is due, then at most one payload piece. A record may span many
// calls: with 100 payload bytes due and 30 in the buffer, the handler gets 30 at offset 0 now and
// the other 70 at offset 30 from the next buffer.
int WinStreamParser::parse(const char* data, uint32_t length)
{
    const char* cur = data;
    uint32_t remaining = length;
    while (remaining > 0) {
        if (blockSize_ == 0) {
            // A header or name that runs out of bytes counts as success: parseHeader saves the
            // part, reports everything as used and leaves streamId_ at -1 and blockSize_ at 0, so
            // the next call comes back here.
            const int used = parseHeader(cur, remaining);
            if (used < 1 || static_cast<uint32_t>(used) > remaining) {
                debug(1, "%s: parseHeader failed, ret=%d, length=%lu, remaining=%d, data=0x%lX, curData=0x%lX\n",
                      "parse", used, static_cast<unsigned long>(length), static_cast<int>(remaining), addressOf(data),
                      addressOf(cur));
                return -1;
            }
            cur += used;
            remaining -= static_cast<uint32_t>(used);
            // A stub whose data stream is empty carries its data in sparse blocks.
            if (streamId_ == BACKUP_DATA && blockSize_ == 0 && stubdataStreamId_ == BACKUP_DATA)
                stubdataStreamId_ = BACKUP_SPARSE_BLOCK;
            // Must come before the payload step: with nothing left, a handler would be given an
            // empty piece for a record whose payload starts in the next buffer.
            if (remaining == 0)
                return 0;
            if (blockSize_ == 0)
                continue;  // an empty stream: the next header follows
        }
        // Keeps the subtraction below from wrapping to a huge remainder.
        if (blockSize_ <= offsetInBlock_) {
            debug(1,
                  "%s: size error, offsetInBlock %llu, blockSize %llu, length=%lu, remaining=%d, data=0x%lX, "
                  "curData=0x%lX\n",
                  "parse", static_cast<unsigned long long>(offsetInBlock_), static_cast<unsigned long long>(blockSize_),
                  static_cast<unsigned long>(length), static_cast<int>(remaining), addressOf(data), addressOf(cur));
            return -1;
        }
        const uint64_t left = blockSize_ - offsetInBlock_;
        // Compared in 64 bits before narrowing, because a payload can be larger than a uint32_t
        // holds; the smaller value always fits.
        const uint32_t piece = left < remaining ? static_cast<uint32_t>(left) : remaining;
        // streamId_ is a signed 64-bit value so that -1, meaning no complete header, differs from
        // any 32-bit id. parseHeader refuses ids above BACKUP_SPARSE_BLOCK already; this test
        // guards the cast that follows.
        if (streamId_ < 0 || streamId_ > BACKUP_SPARSE_BLOCK) {
            debug(1, "%s: invalid block type %lu, length=%lu, remaining=%d, data=0x%lX, curData=0x%lX\n", "parse",
                  static_cast<unsigned long>(streamId_), static_cast<unsigned long>(length),
                  static_cast<int>(remaining), addressOf(data), addressOf(cur));
            return -1;
        }
        const int rc = dispatch(static_cast<uint32_t>(streamId_), cur, piece, blockSize_, offsetInBlock_);
        if (rc < 0) {
            debug(
                1,
                "%s: handler failed for type %lu, length=%lu, remaining=%d, dataSize=%lu, data=0x%lX, curData=0x%lX\n",
                "parse", static_cast<unsigned long>(streamId_), static_cast<unsigned long>(length),
                static_cast<int>(remaining), static_cast<unsigned long>(piece), addressOf(data), addressOf(cur));
            return -1;
        }
        // The position moves only after the handler has accepted the piece, so consumed_ leaves
        // out a piece that failed.
        cur += piece;
        remaining -= piece;
        offsetInBlock_ += piece;
        consumed_ += piece;
        if (offsetInBlock_ == blockSize_)
            blockSize_ = 0;
    }
    return 0;
}

// Zeros may fall in a payload, a name or a header, and only the header case can be shortened. With
// 5 zero header bytes saved and 100 zeros to come, 15 finish that header, 20 make one more empty
// record, 60 are skipped and 5 are saved as the start of the next header, just as if all 100 had
// been parsed.
int WinStreamParser::parseZeros(uint64_t length, bool hole)
{
    // Set for the whole run, so that handlers called from parse below can tell a hole from zeros
    // that must be written as data.
    zeroInput_ = hole;
    int rc = 0;
    while (length > 0 && rc == 0) {
        // Zeros where a header is due are empty records of stream id 0, a header's length each.
        // After the first, the others change nothing: a run of gigabytes (a hole that a damaged
        // stream puts there) is not parsed header by header.
        // A header begun with zeros: the zeros that end it make an empty record too.
        if (headerPending_ && !namePending_ && length >= 3 * kHeaderSize &&
            std::all_of(savedHeader_, savedHeader_ + savedHeaderBytes_, [](unsigned char b) { return b == 0; })) {
            // At least one header byte is saved here, so needed is 19 at most and 41 or more zeros
            // remain, enough for the shortcut at a record boundary on the next round.
            const uint32_t needed = kHeaderSize - savedHeaderBytes_;
            rc = parse(kZeroBytes, needed);
            length -= needed;
            continue;
        }
        if (atRecordBoundary() && length >= 2 * kHeaderSize) {
            // One zero header is really parsed so that the current header fields and name_ end up
            // as the whole run would leave them. The skipped ones have no payload, so no handler
            // would run and consumed_ would not change.
            rc = parse(kZeroBytes, kHeaderSize);
            length -= kHeaderSize;
            // Integer division drops whole headers: 65 zeros left become 5, which the next round
            // saves as a partial header.
            length -= length / kHeaderSize * kHeaderSize;
            continue;
        }
        const uint32_t piece = length < kZeroPiece ? static_cast<uint32_t>(length) : kZeroPiece;
        rc = parse(kZeroBytes, piece);
        length -= piece;
    }
    zeroInput_ = false;
    return rc;
}

// Works in two stages, header then name, and either may stop for lack of bytes. The return value
// counts bytes taken from this call's data only, not those saved earlier. Once a name is pending,
// the header stage is skipped and the hdr fields from the previous call, already checked, are used
// again.
int WinStreamParser::parseHeader(const char* data, uint32_t length)
{
    // Cleared first so that an early return never leaves the previous record's id or size visible
    // to parse.
    streamId_ = -1;
    blockSize_ = 0;
    offsetInBlock_ = 0;
    // At most one part can be pending: a split header is completed and its flag dropped before its
    // name is looked at.
    if (headerPending_ && namePending_) {
        debug(1, "%s: both residual name %lu and residual stream id %lu (len=%lu, sid=0x%lX, attr=0x%lX, size=%llu\n",
              "parseHeader", static_cast<unsigned long>(savedNameBytes_), static_cast<unsigned long>(savedHeaderBytes_),
              static_cast<unsigned long>(length), static_cast<unsigned long>(hdrStreamId_),
              static_cast<unsigned long>(hdrAttributes_), static_cast<unsigned long long>(hdrSize_));
        return -1;
    }
    uint32_t used = 0;
    if (!namePending_) {
        const unsigned char* header = nullptr;
        if (!headerPending_) {
            if (length < kHeaderSize) {
                std::memcpy(savedHeader_, data, length);
                savedHeaderBytes_ = length;
                headerPending_ = true;
                return static_cast<int>(length);
            }
            header = reinterpret_cast<const unsigned char*>(data);
            used = kHeaderSize;
        } else {
            // With 12 bytes saved, 8 are needed; used becomes 8, and the name or payload starts
            // right after them in data.
            const uint32_t needed = kHeaderSize - savedHeaderBytes_;
            if (length < needed) {
                debug(1, "%s: internal error, remaining %lu < numBytesNeeded %d (stream id)\n", "parseHeader",
                      static_cast<unsigned long>(length), static_cast<int>(needed));
                return -1;
            }
            std::memcpy(savedHeader_ + savedHeaderBytes_, data, needed);
            headerPending_ = false;
            savedHeaderBytes_ = 0;
            header = savedHeader_;
            used = needed;
        }
        hdrStreamId_ = parse_ulong(header);
        hdrAttributes_ = parse_ulong(header + 4);
        hdrSize_ = parse_ulonglong(header + 8);
        hdrNameSize_ = parse_ulong(header + 16);
        // Without this, a record that has no name would still show the name of the one before.
        name_[0] = '\0';
        debug(5, "dwStreamId:%lu dwStreamAttributes:%lX Size:%llu dwStreamNameSize:%u: remaining:%u",
              static_cast<unsigned long>(hdrStreamId_), static_cast<unsigned long>(hdrAttributes_),
              static_cast<unsigned long long>(hdrSize_), hdrNameSize_, length - used);
        if (hdrStreamId_ > BACKUP_SPARSE_BLOCK) {
            debug(1, "%s: invalid dwStreamId field %lu\n", "parseHeader", static_cast<unsigned long>(hdrStreamId_));
            return -1;
        }
        // Bounds the copies below: a name of exactly kMaxNameSize bytes still leaves one byte of
        // name_ for the terminator.
        if (hdrNameSize_ > kMaxNameSize) {
            debug(1, "%s: stream name is too long at %lu (len=%lu, sid=0x%lX, attr=0x%lX, size=%llu\n", "parseHeader",
                  static_cast<unsigned long>(hdrNameSize_), static_cast<unsigned long>(length),
                  static_cast<unsigned long>(hdrStreamId_), static_cast<unsigned long>(hdrAttributes_),
                  static_cast<unsigned long long>(hdrSize_));
            return -1;
        }
    }
    if (hdrNameSize_ != 0) {
        const uint32_t left = length - used;
        if (!namePending_) {
            // left may be 0, when the buffer ends exactly after the header. The name is then
            // pending with no bytes saved, and the next call supplies all of it.
            if (left < hdrNameSize_) {
                std::memcpy(savedName_, data + used, left);
                savedNameBytes_ = left;
                namePending_ = true;
                debug(5, "left with %lu bytes. required %lu", static_cast<unsigned long>(left),
                      static_cast<unsigned long>(hdrNameSize_));
                return static_cast<int>(length);
            }
            std::memcpy(name_, data + used, hdrNameSize_);
            used += hdrNameSize_;
        } else {
            if (savedNameBytes_ >= hdrNameSize_) {
                debug(1, "%s: internal error, residual name %lu >= name size %lu\n", "parseHeader",
                      static_cast<unsigned long>(savedNameBytes_), static_cast<unsigned long>(hdrNameSize_));
                return -1;
            }
            const uint32_t needed = hdrNameSize_ - savedNameBytes_;
            if (left < needed) {
                debug(1, "%s: internal error, remaining %lu < numBytesNeeded %lu (name)\n", "parseHeader",
                      static_cast<unsigned long>(left), static_cast<unsigned long>(needed));
                return -1;
            }
            // The two parts are joined in order: for a 12-byte name with 5 saved, 7 come from data
            // and land at index 5.
            std::memcpy(name_, savedName_, savedNameBytes_);
            std::memcpy(name_ + savedNameBytes_, data + used, needed);
            used += needed;
            namePending_ = false;
            savedNameBytes_ = 0;
        }
        name_[hdrNameSize_] = '\0';
    }
    // Published last, once header and name are both complete; a nonzero blockSize_ is what makes
    // parse start handing out payload.
    streamId_ = hdrStreamId_;
    blockSize_ = hdrSize_;
    offsetInBlock_ = 0;
    return static_cast<int>(used);
}

// ---- WinStreamRestore ----

int WinStreamRestore::collect(const char* piece, uint32_t length)
{
    // Tested before anything is appended, so a piece that does not fit leaves the collected bytes
    // untouched. With 16777210 bytes held, 6 more are taken and 7 are refused.
    if (length > kMaxStubData - stubData_.size()) {
        debug(1, "stub data would exceed %zu bytes\n", kMaxStubData);
        // Limit and memory failures are reported like a failed write, so callers find them through
        // didWriteFail and getLastError.
        writeFailed_ = true;
        lastError_ = EFBIG;
        return -1;
    }
    try {
        stubData_.insert(stubData_.end(), piece, piece + length);
    } catch (const std::bad_alloc&) {
        writeFailed_ = true;
        lastError_ = ENOMEM;
        return -1;
    }
    return 0;
}

int WinStreamRestore::put(uint64_t offset, const char* piece, uint32_t length)
{
    // Returns 0, not -1: the parse goes on and keeps its place in the stream, and the caller
    // learns of the missing file only from didWriteFail and the error -1.
    if (descriptor_ < 0 || output_ == nullptr) {
        writeFailed_ = true;
        lastError_ = -1;
        debug(1, "unable to write - no handle\n");
        return 0;
    }
    // Written as a subtraction because offset + length could wrap for an offset near the top of 64
    // bits and pass the test.
    if (offset > kMaxFileOffset - length) {
        writeFailed_ = true;
        lastError_ = EFBIG;
        debug(1, "data at offset %llu lies beyond the largest file\n", static_cast<unsigned long long>(offset));
        return -1;
    }
    ssize_t n;
    // zeroAt answers 0 for success, so it is mapped to the full length and one test below covers
    // both calls.
    if (zeroInput())
        n = output_->zeroAt(descriptor_, offset, length) == 0 ? static_cast<ssize_t>(length) : -1;
    else
        n = output_->writeAt(descriptor_, offset, piece, length);
    if (n != static_cast<ssize_t>(length)) {
        writeFailed_ = true;
        // A short count does not set errno, so EIO stands in for it. The value is taken before the
        // log call, which could change errno.
        lastError_ = n < 0 ? errno : EIO;
        debug(1, "data write of %d bytes failed, returns %d, error code %d\n", static_cast<int>(length),
              static_cast<int>(n), lastError_);
        return -1;
    }
    writeFailed_ = false;
    lastError_ = 0;
    // Keeps the maximum, since sparse blocks may arrive in any order: a block ending at 4096 after
    // one ending at 8192 leaves end_ at 8192.
    if (offset + length > end_)
        end_ = offset + length;
    return 0;
}

// The record's own offset is ignored in favour of dataOffset_: after a first record of 100 bytes,
// the first byte of a second one goes to file offset 100.
int WinStreamRestore::handleData(const char* piece, uint32_t length, uint64_t, uint64_t)
{
    if (stubdataStreamId_ == BACKUP_DATA)
        return collect(piece, length);
    // The data stream is one run from the file's start, over as many records as it takes.
    const int rc = put(dataOffset_, piece, length);
    // Advances whatever put returned, so that when the parse continues without a file, later bytes
    // still get their proper offsets.
    dataOffset_ += length;
    return rc;
}

// Collected whatever stubdataStreamId_ says, into the same buffer as a stub's stream and in order
// of arrival.
int WinStreamRestore::handleReparseData(const char* piece, uint32_t length, uint64_t, uint64_t)
{
    return collect(piece, length);
}

// For a stub, the blocks are collected or ignored; otherwise each is written at the offset in its
// first 8 bytes. Those bytes may be split over pieces, so sparseHead_ gathers them and
// sparseOffset_ holds the result for the rest of the block.
int WinStreamRestore::handleSparseBlock(const char* piece, uint32_t length, uint64_t blockSize, uint64_t offset)
{
    if (stubdataStreamId_ == BACKUP_SPARSE_BLOCK) {
        if (length == 0)
            return 0;
        // The first block collected gives its bytes without the block's offset, even when the
        // offset is split over two pieces.
        if (offset == 0)
            dropSparseHead_ = stubData_.empty();
        // For a first block arriving as 3 and then 17 bytes, 3 and then 5 are skipped and 12
        // collected. Later blocks are collected whole, their 8 offset bytes included.
        uint32_t skip = 0;
        if (dropSparseHead_ && offset < sizeof sparseHead_)
            skip = static_cast<uint32_t>(std::min<uint64_t>(sizeof sparseHead_ - offset, length));
        return collect(piece + skip, length - skip);
    }
    // The other streams of a stub carry nothing for the file.
    if (stubdataStreamId_ != -1)
        return 0;
    // A block is its 8-byte file offset followed by the bytes that lie there.
    if (blockSize < sizeof sparseHead_) {
        // Past this point the block is known to hold a full offset, so blockSize minus 8 cannot
        // wrap.
        debug(1, "sparse block of %llu bytes has no offset\n", static_cast<unsigned long long>(blockSize));
        return -1;
    }
    uint32_t skip = 0;
    if (offset < sizeof sparseHead_) {
        skip = static_cast<uint32_t>(std::min<uint64_t>(sizeof sparseHead_ - offset, length));
        // Stored at the piece's own offset in the block, so a head that comes in several parts
        // lands in the right order.
        std::memcpy(sparseHead_ + offset, piece, skip);
        if (offset + skip < sizeof sparseHead_)
            return 0;
        sparseOffset_ = parse_ulonglong(sparseHead_);
        const uint64_t bytes = blockSize - sizeof sparseHead_;
        // Tested as soon as the offset is complete, so a block refused here has written none of
        // its bytes.
        if (sparseOffset_ > kMaxFileOffset - bytes) {
            debug(1, "sparse block at offset %llu lies beyond the largest file\n",
                  static_cast<unsigned long long>(sparseOffset_));
            writeFailed_ = true;
            lastError_ = EFBIG;
            return -1;
        }
        // A block without bytes marks where the file ends.
        if (bytes == 0 && sparseOffset_ > end_)
            end_ = sparseOffset_;
    }
    // The piece ended with the offset itself, so there is nothing to write yet, or nothing at all
    // for a block without bytes.
    if (skip == length)
        return 0;
    // The 8 offset bytes do not count as file contents. For offset 4096 and a 108-byte block in
    // pieces of 30 and 78, the first writes 22 bytes at 4096 and the second, with skip 0, writes
    // 78 at 4118.
    return put(sparseOffset_ + (offset + skip - sizeof sparseHead_), piece + skip, length - skip);
}

// ---- WinStreamRestoreFSDM ----

int WinStreamRestoreFSDM::handleData(const char* piece, uint32_t length, uint64_t, uint64_t)
{
    try {
        backupData_.insert(backupData_.end(), piece, piece + length);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

// Continues from wherever the parser stands: a record cut off by the end of one call is finished
// by the next. Call reset before starting on another stream. When the parse fails, out is left as
// it was.
int WinStreamRestoreFSDM::getBackupData(const char* data, uint32_t length, std::vector<char>& out)
{
    backupData_.clear();
    if (parse(data, length) < 0)
        return -1;
    // Hands the bytes over without copying; the clear that follows drops whatever out held before.
    out.swap(backupData_);
    backupData_.clear();
    return 0;
}

// ---- WinStreamLogger ----

int WinStreamLogger::log(const char* kind, const char* piece, uint32_t length, uint64_t blockSize, uint64_t offset)
{
    char line[160];
    int n = snprintf(line, sizeof line, "%s, thisSize %u, totSize %llu, offset %llu", kind, length,
                     static_cast<unsigned long long>(blockSize), static_cast<unsigned long long>(offset));
    // snprintf returns the length it wanted, not the length it wrote, so n is checked before it is
    // used as a position in line; the loop repeats the check for the same reason.
    if (length > 0 && n > 0 && static_cast<size_t>(n) < sizeof line) {
        n += snprintf(line + n, sizeof line - static_cast<size_t>(n), ",");
        for (uint32_t i = 0; i < length && i < 8 && static_cast<size_t>(n) < sizeof line; ++i)
            n += snprintf(line + n, sizeof line - static_cast<size_t>(n), " %lX",
                          static_cast<unsigned long>(static_cast<unsigned char>(piece[i])));
    }
    debug(1, "%s", line);
    return 0;
}

void WinStreamLogger::logName(const char* name)
{
    // The newline at the end is stripped by debug.
    debug(1, "*** Name '%s' ***\n", name);
}

// This handler and the ones below differ only in the label they give to log; a record split over
// buffers yields one line per piece, told apart by the offset.
int WinStreamLogger::handleInvalid(const char* p, uint32_t l, uint64_t s, uint64_t o)
{
    return log("Invalid", p, l, s, o);
}
int WinStreamLogger::handleData(const char* p, uint32_t l, uint64_t s, uint64_t o)
{
    return log("Data", p, l, s, o);
}
int WinStreamLogger::handleEaData(const char* p, uint32_t l, uint64_t s, uint64_t o)
{
    return log("EaData", p, l, s, o);
}
int WinStreamLogger::handleSecurityData(const char* p, uint32_t l, uint64_t s, uint64_t o)
{
    return log("SecurityData", p, l, s, o);
}
int WinStreamLogger::handleAlternateData(const char* p, uint32_t l, uint64_t s, uint64_t o)
{
    return log("AlternateData", p, l, s, o);
}
int WinStreamLogger::handleLink(const char* p, uint32_t l, uint64_t s, uint64_t o)
{
    return log("Link", p, l, s, o);
}
int WinStreamLogger::handlePropertyData(const char* p, uint32_t l, uint64_t s, uint64_t o)
{
    return log("PropertyData", p, l, s, o);
}
int WinStreamLogger::handleObjectId(const char* p, uint32_t l, uint64_t s, uint64_t o)
{
    return log("ObjectId", p, l, s, o);
}
int WinStreamLogger::handleReparseData(const char* p, uint32_t l, uint64_t s, uint64_t o)
{
    return log("ReparseData", p, l, s, o);
}
// When the first piece has at least 8 bytes, those shown are the block's file offset, low byte
// first: 4096 appears as 0 10 0 0 0 0 0 0.
int WinStreamLogger::handleSparseBlock(const char* p, uint32_t l, uint64_t s, uint64_t o)
{
    return log("SparseBlock", p, l, s, o);
}
