// Files backed up from Windows: their data are a Windows backup stream, cut into its records by
// the item's parser (restore/objects/win_stream.h), which writes the file through this object's
// operations.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/error_codes.h"
#include "platform/item_header.h"
#include "platform/log.h"
#include "restore/objects/file_object.h"
#include "restore/objects/restore_job.h"
#include "restore/unix/companion.h"

namespace {

// In the header's word at byte 44 an item from Windows carries its Windows file attributes (the
// device number of the Unix sources has no meaning there); this one marks a reparse point, whose
// stub data come in the reparse stream.
constexpr uint32_t kWindowsReparsePointAttribute = 0x400;

}  // namespace

FsRestoreWindowsFile::FsRestoreWindowsFile(RZFileHeader* header, FsRestoreUnixObjectsFactory* factory)
    : FsRestoreFile(header, factory)
{
    _uid = 0;
    _gid = 0;
    FsRestoreJob* owner = job();
    const uint32_t bits = owner != nullptr && owner->isRunningOnPersonalWorstationClient() ? 0777 : 0700;
    mode_ = (mode_ & ~0777u) | bits;
    if (!stub_)
        return;
    FclRestoreUNIX* companion = owner != nullptr ? owner->companion() : nullptr;
    const _StubType type = companion != nullptr ? companion->GetSourceStubType() : STUB_TYPE_NONE;
    switch (type) {
    case STUB_TYPE_CELERRA:
    case STUB_TYPE_NAS:
        stream_.setStubdataStreamId(WinStreamParser::BACKUP_DATA);
        break;
    case STUB_TYPE_WINDOWS:
    case STUB_TYPE_WINDOWS_ALT:
        if (header != nullptr && (header->h_dev & kWindowsReparsePointAttribute) != 0) {
            stream_.setStubdataStreamId(WinStreamParser::BACKUP_REPARSE_DATA);
            companion->SetSourceStubType(STUB_TYPE_WINDOWS);
        } else {
            stream_.setStubdataStreamId(WinStreamParser::BACKUP_DATA);
            companion->SetSourceStubType(STUB_TYPE_WINDOWS_ALT);
        }
        break;
    default:
        break;
    }
}

FsRestoreWindowsFile::~FsRestoreWindowsFile() = default;

int FsRestoreWindowsFile::openObject()
{
    if (!FsRestoreFile::openObject())
        return 0;
    stream_.setHandle(descriptor_);
    stream_.setOutput(this);
    return 1;
}

bool FsRestoreWindowsFile::parsesStream() const
{
    return !_dontRestore && !_hardLink && !_dontRestoreStubWithGUID && !IsItemExtent();
}

int FsRestoreWindowsFile::failStream()
{
    FSR_LOG(-1, "WinStreamParser::parse fail for file '%s'", _filename.c_str());
    streamFailed_ = true;
    handleError(stream_.didWriteFail() ? static_cast<unsigned long>(stream_.getLastError())
                                       : static_cast<unsigned long>(-1));
    return 0;
}

int FsRestoreWindowsFile::writeData(void* buffer, int length)
{
    if (_dontRestore || _hardLink || _dontRestoreStubWithGUID)
        return 1;
    if (IsItemExtent())
        return FsRestoreUnixObject::writeData(buffer, length);
    if (streamFailed_)
        return 0;
    if (length <= 0)
        return 1;
    if (stream_.parse(static_cast<const char*>(buffer), static_cast<uint32_t>(length)) < 0 || stream_.didWriteFail())
        return failStream();
    return 1;
}

int FsRestoreWindowsFile::makeHole(int64_t length)
{
    if (!parsesStream())
        return FsRestoreUnixObject::makeHole(length);
    // Seeking the descriptor here would leave the parser where it was: the zeros are the
    // stream's own bytes, in records like any others.
    return parseZeroRun(length, true);
}

int FsRestoreWindowsFile::writeZeros(int64_t length)
{
    if (_dontRestore || _hardLink || _dontRestoreStubWithGUID || length <= 0)
        return 1;
    return parseZeroRun(length, false);
}

int FsRestoreWindowsFile::parseZeroRun(int64_t length, bool hole)
{
    if (streamFailed_)
        return 0;
    if (length <= 0)
        return 1;
    if (stream_.parseZeros(static_cast<uint64_t>(length), hole) < 0 || stream_.didWriteFail())
        return failStream();
    return 1;
}

ssize_t FsRestoreWindowsFile::writeAt(int fd, uint64_t offset, const char* data, size_t length)
{
    if (ops_->lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return -1;
    const ssize_t n = writeAll(fd, data, length);
    if (n > 0)
        dataWritten_ = true;
    return n;
}

int FsRestoreWindowsFile::zeroAt(int fd, uint64_t offset, uint64_t length)
{
    if (ops_->lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return -1;
    // Old bytes of a file written where it is are punched out or overwritten; past its end the
    // zeros are a hole.
    return skipHole(fd, static_cast<int64_t>(length));
}

bool FsRestoreWindowsFile::extendToEndOfData()
{
    const uint64_t end = stream_.endOfData();
    struct stat st {};
    if (descriptor_ < 0 || end == 0 || ops_->fstat(descriptor_, &st) != 0 || static_cast<uint64_t>(st.st_size) >= end)
        return true;
    if (ops_->ftruncate(descriptor_, static_cast<off_t>(end)) == 0)
        return true;
    const int err = errno;
    FSR_LOG(-1, "Could not give [%s] its length of %llu bytes: %s", _filename.c_str(),
            static_cast<unsigned long long>(end), strerror(err));
    handleError(static_cast<unsigned long>(err));
    return false;
}

int FsRestoreWindowsFile::closeObject()
{
    if (parsesStream() && !streamFailed_ && !itemFailed()) {
        if (!stream_.atRecordBoundary()) {
            // The stream ended inside a record: what the file got is not all of it.
            FSR_LOG(-1, "The Windows backup stream of '%s' ends inside a record (%llu payload bytes read)",
                    _filename.c_str(), static_cast<unsigned long long>(stream_.consumed()));
            streamFailed_ = true;
            setErrCode(FCL_ERR_WRITE);
        } else {
            extendToEndOfData();
        }
    }
    std::vector<char>& stubData = stream_.getStubData();
    if (!stubData.empty())
        stubData_.swap(stubData);
    return FsRestoreFile::closeObject();
}
