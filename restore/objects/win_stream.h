// The Windows backup stream carried as the data of a file backed up from Windows: a sequence of
// records, each a 20-byte little-endian header (stream id, attributes, payload size, name length),
// the stream's name and its payload. The parser cuts the bytes of the item's data buffers into
// records, whatever the buffer boundaries, and hands each payload piece to the handler of its
// stream id; the restoring parser writes the unnamed data stream and the sparse blocks into the
// destination file and collects what a storage-management stub carries.
//
// Holes of the item are zeros of the stream: parseZeros runs them through the same records, so a
// hole never makes the parser lose its place; the restoring handlers leave such zeros unwritten
// where the file has nothing yet.
//
// Threads: one parser per item, used by the thread that restores the item (the pipeline thread).
// No state is shared between parsers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

class WinStreamParser {
public:
    // The stream ids, in the order of the handlers.
    enum StreamId : uint32_t {
        BACKUP_INVALID = 0,
        BACKUP_DATA = 1,
        BACKUP_EA_DATA = 2,
        BACKUP_SECURITY_DATA = 3,
        BACKUP_ALTERNATE_DATA = 4,
        BACKUP_LINK = 5,
        BACKUP_PROPERTY_DATA = 6,
        BACKUP_OBJECT_ID = 7,
        BACKUP_REPARSE_DATA = 8,
        BACKUP_SPARSE_BLOCK = 9,
    };
    static constexpr uint32_t kHeaderSize = 20;
    // Longest stream name taken; a longer one is a damaged stream.
    static constexpr uint32_t kMaxNameSize = 256;

    explicit WinStreamParser(const char* prefix = "WINSTREAMPARSER");
    virtual ~WinStreamParser() = default;
    WinStreamParser(const WinStreamParser&) = delete;
    WinStreamParser& operator=(const WinStreamParser&) = delete;

    // Diagnostic line of the parser at `level`, printf-style, with the parser's prefix.
    virtual void debug(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // The handlers, one per stream id: the piece, its length, the record's payload size and the
    // piece's offset in that payload. A negative result fails the parse.
    virtual int handleInvalid(const char* piece, uint32_t length, uint64_t blockSize, uint64_t offset) = 0;
    virtual int handleData(const char* piece, uint32_t length, uint64_t blockSize, uint64_t offset) = 0;
    virtual int handleEaData(const char* piece, uint32_t length, uint64_t blockSize, uint64_t offset) = 0;
    virtual int handleSecurityData(const char* piece, uint32_t length, uint64_t blockSize, uint64_t offset) = 0;
    virtual int handleAlternateData(const char* piece, uint32_t length, uint64_t blockSize, uint64_t offset) = 0;
    virtual int handleLink(const char* piece, uint32_t length, uint64_t blockSize, uint64_t offset) = 0;
    virtual int handlePropertyData(const char* piece, uint32_t length, uint64_t blockSize, uint64_t offset) = 0;
    virtual int handleObjectId(const char* piece, uint32_t length, uint64_t blockSize, uint64_t offset) = 0;
    virtual int handleReparseData(const char* piece, uint32_t length, uint64_t blockSize, uint64_t offset) = 0;
    virtual int handleSparseBlock(const char* piece, uint32_t length, uint64_t blockSize, uint64_t offset) = 0;

    // The next `length` bytes of the stream: 0 when all were taken, -1 on a damaged record or a
    // failed handler (the parser is then of no further use).
    int parse(const char* data, uint32_t length);
    // The next `length` bytes of the stream are zeros (a hole of the item); as parse. `hole`
    // false: the zeros are written as data where a payload takes them (a restore without holes).
    int parseZeros(uint64_t length, bool hole = true);
    // The header (and name) of the next record from `data`: bytes taken (> 0), or -1. A header
    // or a name may be split over two calls, not more.
    int parseHeader(const char* data, uint32_t length);

    // Little-endian values of 4, 8 and 2 bytes.
    static uint32_t parse_ulong(const unsigned char* p);
    static uint64_t parse_ulonglong(const unsigned char* p);
    static uint16_t parse_ushort(const unsigned char* p);

    // The stream that carries a stub's data (-1 none); kept by reset.
    void setStubdataStreamId(uint32_t id) { stubdataStreamId_ = static_cast<int32_t>(id); }
    int32_t getStubdataStreamId() const { return stubdataStreamId_; }
    // Back to the start of a stream.
    void reset();
    // Whether the bytes given so far end where a record ends (or nothing came): a stream that
    // stops anywhere else was cut.
    bool atRecordBoundary() const { return blockSize_ == 0 && !headerPending_ && !namePending_; }
    // Bytes of payload handed to the handlers so far.
    uint64_t consumed() const { return consumed_; }
    // The name of the current record (NUL-terminated).
    const char* streamName() const { return name_; }

protected:
    // While the handlers run: whether the piece is zeros of a hole rather than bytes that came.
    bool zeroInput() const { return zeroInput_; }
    int32_t stubdataStreamId_ = -1;

private:
    int dispatch(uint32_t id, const char* piece, uint32_t length, uint64_t blockSize, uint64_t offset);

    const char* prefix_;
    // The current header.
    uint32_t hdrStreamId_ = 0;
    uint32_t hdrAttributes_ = 0;
    uint64_t hdrSize_ = 0;
    uint32_t hdrNameSize_ = 0;
    char name_[kMaxNameSize + 1] = {};
    // The saved part of a split header or name.
    unsigned char savedHeader_[kHeaderSize] = {};
    uint32_t savedHeaderBytes_ = 0;
    char savedName_[kMaxNameSize + 1] = {};
    uint32_t savedNameBytes_ = 0;
    bool headerPending_ = false;
    bool namePending_ = false;
    int64_t streamId_ = -1;
    // 0: a header is due next.
    uint64_t blockSize_ = 0;
    uint64_t offsetInBlock_ = 0;
    uint64_t consumed_ = 0;
    bool zeroInput_ = false;
};

// Takes every record and does nothing with it.
class WinStreamNoOp : public WinStreamParser {
public:
    explicit WinStreamNoOp(const char* prefix = "WINSTREAMNOOP") : WinStreamParser(prefix) {}
    int handleInvalid(const char*, uint32_t, uint64_t, uint64_t) override { return 0; }
    int handleData(const char*, uint32_t, uint64_t, uint64_t) override { return 0; }
    int handleEaData(const char*, uint32_t, uint64_t, uint64_t) override { return 0; }
    int handleSecurityData(const char*, uint32_t, uint64_t, uint64_t) override { return 0; }
    int handleAlternateData(const char*, uint32_t, uint64_t, uint64_t) override { return 0; }
    int handleLink(const char*, uint32_t, uint64_t, uint64_t) override { return 0; }
    int handlePropertyData(const char*, uint32_t, uint64_t, uint64_t) override { return 0; }
    int handleObjectId(const char*, uint32_t, uint64_t, uint64_t) override { return 0; }
    int handleReparseData(const char*, uint32_t, uint64_t, uint64_t) override { return 0; }
    int handleSparseBlock(const char*, uint32_t, uint64_t, uint64_t) override { return 0; }
};

// Restores the file: the unnamed data stream from offset 0 on, each sparse block at its own
// offset (its first 8 bytes), and, for a stub, collects the stream that carries the stub's data.
// Every other stream (security, attributes, alternate data streams, ...) is taken without effect.
class WinStreamRestore : public WinStreamNoOp {
public:
    // Where the bytes go: positional writes into the file at `fd`.
    class Output {
    public:
        virtual ~Output() = default;
        // Writes all `length` bytes at `offset`: the count written (short only on failure), or -1
        // with errno.
        virtual ssize_t writeAt(int fd, uint64_t offset, const char* data, size_t length) = 0;
        // Leaves `length` bytes at `offset` reading as zeros: 0, or -1 with errno.
        virtual int zeroAt(int fd, uint64_t offset, uint64_t length) = 0;
    };
    // Most bytes of stub data held in memory: a stub carries a little metadata, not contents.
    static constexpr size_t kMaxStubData = 16u << 20;

    WinStreamRestore() : WinStreamNoOp("WINSTREAMRESTORE") {}
    int handleData(const char* piece, uint32_t length, uint64_t blockSize, uint64_t offset) override;
    int handleReparseData(const char* piece, uint32_t length, uint64_t blockSize, uint64_t offset) override;
    int handleSparseBlock(const char* piece, uint32_t length, uint64_t blockSize, uint64_t offset) override;

    // The file's descriptor (-1 none) and the writes on it; the output is the caller's.
    void setHandle(int descriptor) { descriptor_ = descriptor; }
    void setOutput(Output* output) { output_ = output; }
    bool didWriteFail() const { return writeFailed_; }
    // errno of the failed write, -1 when there was no file to write.
    int getLastError() const { return lastError_; }
    std::vector<char>& getStubData() { return stubData_; }
    // The length the file needs: the end of the last data or sparse block (a sparse block
    // without data names the file's end).
    uint64_t endOfData() const { return end_; }

protected:
    // Appends to the stub data, within kMaxStubData; -1 beyond it.
    int collect(const char* piece, uint32_t length);

private:
    int put(uint64_t offset, const char* piece, uint32_t length);

    int descriptor_ = -1;
    Output* output_ = nullptr;
    bool writeFailed_ = false;
    int lastError_ = 0;
    std::vector<char> stubData_;
    // Where the next byte of the unnamed data stream goes.
    uint64_t dataOffset_ = 0;
    uint64_t end_ = 0;
    // The offset at the head of the current sparse block, as it comes in.
    unsigned char sparseHead_[8] = {};
    uint64_t sparseOffset_ = 0;
    // The stub's first collected sparse block loses its offset.
    bool dropSparseHead_ = false;
};

// Collects the unnamed data stream in memory, for callers that want the contents of a stream.
class WinStreamRestoreFSDM : public WinStreamRestore {
public:
    int handleData(const char* piece, uint32_t length, uint64_t blockSize, uint64_t offset) override;
    // Parses `data` and hands back the data stream's bytes found in it: 0, or -1 when the parse
    // failed.
    int getBackupData(const char* data, uint32_t length, std::vector<char>& out);

private:
    std::vector<char> backupData_;
};

// Logs each piece with its stream kind and first bytes, for looking into a stream.
class WinStreamLogger : public WinStreamParser {
public:
    WinStreamLogger() : WinStreamParser("WINSTREAMLOGGER") {}
    int handleInvalid(const char* piece, uint32_t length, uint64_t blockSize, uint64_t offset) override;
    int handleData(const char* piece, uint32_t length, uint64_t blockSize, uint64_t offset) override;
    int handleEaData(const char* piece, uint32_t length, uint64_t blockSize, uint64_t offset) override;
    int handleSecurityData(const char* piece, uint32_t length, uint64_t blockSize, uint64_t offset) override;
    int handleAlternateData(const char* piece, uint32_t length, uint64_t blockSize, uint64_t offset) override;
    int handleLink(const char* piece, uint32_t length, uint64_t blockSize, uint64_t offset) override;
    int handlePropertyData(const char* piece, uint32_t length, uint64_t blockSize, uint64_t offset) override;
    int handleObjectId(const char* piece, uint32_t length, uint64_t blockSize, uint64_t offset) override;
    int handleReparseData(const char* piece, uint32_t length, uint64_t blockSize, uint64_t offset) override;
    int handleSparseBlock(const char* piece, uint32_t length, uint64_t blockSize, uint64_t offset) override;
    void logName(const char* name);

private:
    int log(const char* kind, const char* piece, uint32_t length, uint64_t blockSize, uint64_t offset);
};
