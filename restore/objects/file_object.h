// The item kinds: regular files and the files of cache-database restores; and the directory,
// symbolic-link, special-file and Windows-source file objects that the object choice builds.
#pragma once

#include <string>

#include "restore/objects/unix_object.h"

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

// A file backed up from Windows: its data are a Windows backup stream. Until the stream parser is
// in place the data are written as they come.
class FsRestoreWindowsFile : public FsRestoreFile {
public:
    FsRestoreWindowsFile(RZFileHeader* header, FsRestoreUnixObjectsFactory* factory);
    ~FsRestoreWindowsFile() override;
    int openObject() override;
    int writeData(void* buffer, int length) override;
    int closeObject() override;
};

class FsRestoreDirectory : public FsRestoreUnixObject {
public:
    FsRestoreDirectory(RZFileHeader* header, FsRestoreUnixObjectsFactory* factory);
    ~FsRestoreDirectory() override;
    int openObject() override;
    int closeObject() override;
};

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
    std::string target_;
    char* savedOptHeader_ = nullptr;
    int savedOptHeaderLength_ = 0;
    bool targetTooLong_ = false;  // more data than a link holds came: the item failed
};

// FIFOs, sockets and device nodes.
class FsRestoreSpecial : public FsRestoreUnixObject {
public:
    FsRestoreSpecial(RZFileHeader* header, FsRestoreUnixObjectsFactory* factory);
    ~FsRestoreSpecial() override;
    int openObject() override;
    int writeData(void* buffer, int length) override;
    int closeObject() override;
};
