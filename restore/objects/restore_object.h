// The interface through which the stream handlers drive the restore of one item: open, optional
// headers, data, holes and close, plus the destination path and the result text.
//
// Every base form is a harmless default, so an item kind overrides only what it needs. Results of
// the item operations: 1 = done or nothing to do (skipped, hard link, stub without data), 0 =
// failure with the item error code already stored on the factory. An object is used by one thread
// at a time (the pipeline thread, or the item worker its item was handed to) and is never copied.
//
// The order of the virtual operations is a shared interface: keep the slots in exactly this order.
#pragma once

#include <cstdint>
#include <string>

struct RZFileHeader;

class FsRestoreObject {
public:
    FsRestoreObject() = default;
    FsRestoreObject(const FsRestoreObject&) = delete;
    FsRestoreObject& operator=(const FsRestoreObject&) = delete;

    virtual ~FsRestoreObject() = default;
    virtual int openObject() { return 1; }
    virtual int writeData(void* /*buffer*/, int /*length*/) { return 1; }
    // 64-bit: a hole of 2 GiB or more stays positive.
    virtual int makeHole(int64_t /*length*/) { return 1; }
    virtual int writeOptHeader(void* /*payload*/, int /*length*/) { return 1; }
    virtual int writeOptHeader2(void* /*payload*/, int /*length*/) { return 1; }
    virtual int writeOptHeader3(void* /*payload*/, int /*length*/) { return 1; }
    virtual int writeOptHeaderHLs(void* /*payload*/, int /*length*/) { return 1; }
    virtual int writeOptHeaderSparseAllocRanges(void* /*payload*/, int /*length*/) { return 1; }
    virtual int closeObject() { return 1; }
    // Destination path of the item, for logs, results and hard-link groups.
    virtual std::string getTranslatedPathname() { return std::string(); }
    virtual char* getOrigPathname() { return nullptr; }
    // A non-null path is sent to FIR as a source path at the end of the item.
    virtual char* getDependantPath() { return nullptr; }
    virtual int setFileTimes(unsigned long long /*a*/, unsigned long long /*b*/) { return 0; }
    virtual void setArchFileAppType(unsigned long /*appType*/) {}
    virtual void setDocRestore(bool /*on*/) {}
    virtual bool isFileProcessed() { return true; }
    // Text appended to the item's results line.
    virtual std::string GetRestoredItemType() { return std::string(); }
    virtual void resetFilePath(const std::string& /*path*/, RZFileHeader* /*hdr*/, int /*unused*/) {}
    virtual void SetLongPathRestore() {}
    virtual void ResetLongPathRestore() {}
    virtual void SetCreationDispositionOption(unsigned int /*option*/) {}
};
