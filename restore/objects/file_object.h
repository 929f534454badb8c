// The item kinds: regular files and the files of cache-database restores; and the directory,
// symbolic-link, special-file and Windows-source file objects that the object choice builds.
#pragma once

#include <string>

#include "restore/objects/unix_object.h"
#include "restore/objects/win_stream.h"

class CTimestampData;

class FsRestoreFile : public FsRestoreUnixObject {
public:
    FsRestoreFile(RZFileHeader* header, FsRestoreUnixObjectsFactory* factory);
    ~FsRestoreFile() override;
    int openObject() override;
    int closeObject() override;
};

class FsRestoreUnixCacheFile : public FsRestoreFile {
public:
    FsRestoreUnixCacheFile(RZFileHeader* header, FsRestoreUnixObjectsFactory* factory);
    ~FsRestoreUnixCacheFile() override;
    int openObject() override;
    void resetFilePath(const std::string& path, RZFileHeader* hdr, int unused) override;

protected:
    std::string cachePath_;
};

// A file backed up from Windows: its data are a Windows backup stream (restore/objects/win_stream.h),
// of which the file gets the unnamed data stream and its sparse blocks; a stub keeps the stream
// that carries its data. Owned by root, mode 0700 (0777 on a personal workstation).
class FsRestoreWindowsFile : public FsRestoreFile, private WinStreamRestore::Output {
public:
    FsRestoreWindowsFile(RZFileHeader* header, FsRestoreUnixObjectsFactory* factory);
    ~FsRestoreWindowsFile() override;
    int openObject() override;
    // The buffer goes to the parser (an extent item is written as it comes); 0 when the stream
    // is damaged or a write failed, the item's code set, and nothing more is written.
    int writeData(void* buffer, int length) override;
    // A hole is zeros of the stream: parsed as such.
    int makeHole(int64_t length) override;
    // Zeros of the stream to be written as data where a payload takes them (a hole restored
    // without holes); as writeData.
    int writeZeros(int64_t length);
    // A stream that stops inside a record fails the item; else the file gets its full length.
    int closeObject() override;

    // Whether the item's data and holes go through the parser (not for an extent, nor for an item
    // that is not restored): a byte range of the file does not apply to them then.
    bool parsesStream() const;
    // Tests: the item's parser.
    const WinStreamRestore& streamParser() const { return stream_; }

private:
    ssize_t writeAt(int fd, uint64_t offset, const char* data, size_t length) override;
    int zeroAt(int fd, uint64_t offset, uint64_t length) override;
    // Fails the item after a parse failure; 0.
    int failStream();
    // `length` zeros of the stream through the parser: left as holes (`hole`) or written as data
    // where a payload takes them; as writeData.
    int parseZeroRun(int64_t length, bool hole);
    // Gives the file the length the stream says, when its last bytes were zeros left unwritten.
    bool extendToEndOfData();

    WinStreamRestore stream_;
    bool streamFailed_ = false;
};

class FsRestoreDirectory : public FsRestoreUnixObject {
public:
    FsRestoreDirectory(RZFileHeader* header, FsRestoreUnixObjectsFactory* factory);
    ~FsRestoreDirectory() override;
    int openObject() override;
    int closeObject() override;

protected:
    // Queues the directory's times and mode for the end of the job; false when nothing was queued.
    bool queueTimes();
    // The directories created above the item at `path` take its mode and owner when it is its
    // source path's own item; `physPath` is given for the items of a cache-database restore.
    void resetCreatedParents(const std::string& path, const char* physPath);

    // The directory's own mode, while it stays open for its owner until the end of the job so
    // that a read-only directory does not stop the restore of its children.
    uint32_t itemMode_ = 0;
    bool openedForOwner_ = false;
};

// Opens a directory queued by FsRestoreDirectory for the fix-up at the end of the job, walking as
// its item did (no planted link passed on the way, none followed at its name). A descriptor the
// caller owns, or -1 with errno.
int FsOpenQueuedDirectory(const CTimestampData& entry);

class FsRestoreUnixCacheDirectory : public FsRestoreDirectory {
public:
    FsRestoreUnixCacheDirectory(RZFileHeader* header, FsRestoreUnixObjectsFactory* factory);
    ~FsRestoreUnixCacheDirectory() override;
    int openObject() override;
    void resetFilePath(const std::string& path, RZFileHeader* hdr, int unused) override;

protected:
    std::string cachePath_;
};

// Created at close, once the whole target has arrived as item data.
class FsRestoreSymlink : public FsRestoreUnixObject {
public:
    FsRestoreSymlink(RZFileHeader* header, FsRestoreUnixObjectsFactory* factory);
    ~FsRestoreSymlink() override;
    int openObject() override;
    int writeData(void* buffer, int length) override;
    int writeOptHeader(void* payload, int length) override;
    int closeObject() override;

protected:
    // Makes the link, retrying once after its ancestors were made or the entry in its way
    // removed; false with FCL_ERR_CREATE set.
    bool createLink(const std::string& target);
    // Removes what stands at the link's name: any entry but a directory, and with the
    // unconditional overwrite an empty directory.
    bool removeEntryInTheWay();

    std::string target_;
    char* savedOptHeader_ = nullptr;
    int savedOptHeaderLength_ = 0;
    bool targetTooLong_ = false;  // more data than a link holds came: the item failed
    bool targetStarted_ = false;  // data came: only the first buffer may carry the device prefix
};

// FIFOs, sockets and device nodes.
class FsRestoreSpecial : public FsRestoreUnixObject {
public:
    FsRestoreSpecial(RZFileHeader* header, FsRestoreUnixObjectsFactory* factory);
    ~FsRestoreSpecial() override;
    // 1 = the node is ready (created, or an existing node of the item's type and device number)
    // or the item is skipped; 0 = failure with the item error code set.
    int openObject() override;
    // Only a device whose job restores data into devices takes data, in whole device blocks
    // through the block buffer; 1 = all bytes taken, 0 = a block write failed.
    int writeData(void* buffer, int length) override;
    // Writes what waits in the block buffer, then closes as any item.
    int closeObject() override;

protected:
    // Bytes of `data` copied into the block buffer (no more than it has room for), -1 without one.
    int addDataToBuffer(const char* data, int length);
    // Writes the whole blocks waiting (everything when `final`): the result of the write, 1 when
    // nothing was due, 0 without a buffer.
    int writeDataBuffer(bool final);
    int dataInBuffer() const { return used_; }

private:
    mode_t itemType() const;
    // Reads the socket policy once per process; false when sockets are skipped.
    static bool socketsRestored();
    // Whether `st` is a device node of the item's type and device number (the only node reused).
    bool isItemNode(const struct stat& st) const;
    // The node decision of the open: reuse, replace, create, or fail (code set).
    bool prepareNode();
    bool replaceEntry();
    bool createNode();
    bool failNode();

    // nCreateRawDeviceOnRestore: nodes may be created.
    bool createNodes_;
    std::unique_ptr<char[]> buffer_;
    int32_t capacity_ = 0;
    int32_t used_ = 0;
    int32_t blockSize_ = 0;
};
