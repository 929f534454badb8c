// The body records of the control messages, as the program builds and receives them. Every record is
// plain data of naturally aligned fields in host order; the connection encodes each one by its code
// (platform/wire.h), and the static_asserts below keep the two descriptions of each layout in step.
// A received record and its texts belong to the connection until CWqNetwork::FreeReceivedMessage; a
// handler that keeps a text copies it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/network.h"
#include "platform/wire.h"

// ---- Seek flags (the flags word of every seek entry) --------------------------------------------
constexpr uint64_t SEEK_ARCHIVE_DELETED_FLAG = 0x1;
constexpr uint64_t SEEK_ARCHIVE_STUBLINK_FLAG = 0x2;
constexpr uint64_t SEEK_ARCHIVE_DIRECTORY_FLAG = 0x4;
constexpr uint64_t SEEK_ARCHIVE_HLINK_FLAG = 0x8;
constexpr uint64_t SEEK_ARCHIVE_LONGPATH_FLAG = 0x10;
constexpr uint64_t SEEK_ARCHIVE_STUB_WITHOUT_DATA_FLAG = 0x20;
constexpr uint64_t SEEK_ARCHIVE_LANYX_RESTORE_FILE = 0x40;
constexpr uint64_t SEEK_ARCHIVE_LANYX_RESTORE_LAST_FILE = 0x80;
constexpr uint64_t SEEK_ARCHIVE_PRE_HDR_HOLD = 0x100;
constexpr uint64_t SEEK_ARCHIVE_DELETED_ITEM = 0x200;
constexpr uint64_t SEEK_ARCHIVE_STUB_ITEM = 0x400;
constexpr uint64_t SEEK_ARCHIVE_EXTENT_ITEM = 0x800;
constexpr uint64_t SEEK_ARCHIVE_HAS_EXTENTS = 0x1000;
constexpr uint64_t SEEK_ARCHIVE_EXCH_METADATA_IN_LINK = 0x2000;
constexpr uint64_t SEEK_ARCHIVE_REGULAR_FILE_AS_EXTENT_ITEM = 0x4000;
constexpr uint64_t SEEK_ARCHIVE_LIVE_BROWSE_CACHE = 0x8000;
constexpr uint64_t SEEK_ARCHIVE_NAS_LOGICAL_OFFSET = 0x10000;
constexpr uint64_t SEEK_ARCHIVE_METADATA_CLUSTERS = 0x20000;

// Every record below is zeroed by its constructor.
#define FSR_ZEROING_CONSTRUCTOR(T)                           \
    T()                                                      \
    {                                                        \
        std::memset(static_cast<void*>(this), 0, sizeof(T)); \
    }

// Body of FSR_MSG_INIT_DATA (176 bytes).
struct FSRInitData {
    FSR_ZEROING_CONSTRUCTOR(FSRInitData)
    uint64_t backupDomainNumber;  // 0
    uint64_t appNumber;           // 8
    uint64_t appType;             // 16: the restore kind of the job
    uint64_t copyPrecedence;      // 24
    uint64_t kept32;              // 32
    uint64_t notRead40;           // 40
    uint64_t notRead48;           // 48
    uint64_t sequenceNumber;      // 56
    uint64_t jobId;               // 64
    char* srcMachineName;         // 72
    char* destMachineName;        // 80
    char* subclientName;          // 88
    uint64_t numItemsToRestore;   // 96
    char* kept104;                // 104
    char* kept112;                // 112
    char* optionTag;              // 120: "for clrestore file extension" names optionValue's role
    char* optionValue;            // 128
    uint64_t notRead136[4];       // 136 .. 160
    char* reservedOptions;        // 168: the reserved option string
};

// Body of FSR_MSG_INIT_DATA_VER2 (64 bytes).
struct FSRInitDataVer2 {
    FSR_ZEROING_CONSTRUCTOR(FSRInitDataVer2)
    uint64_t srcClientId;      // 0
    uint64_t destClientId;     // 8
    uint64_t notRead16;        // 16
    uint64_t kept24;           // 24
    uint64_t backupType;       // 32
    uint64_t restoreType;      // 40
    uint64_t snapshotRestore;  // 48: non-zero = restore from a snapshot
    uint64_t notRead56;        // 56
};

// Body of FSR_MSG_SET_PARAMS (32 bytes).
struct FSRSetParams {
    FSR_ZEROING_CONSTRUCTOR(FSRSetParams)
    char* destDir;            // 0
    uint64_t numSrcPaths;     // 8
    uint64_t restoreOptions;  // 16: restore option bits
    uint64_t notRead24;       // 24
};

// Body of FSR_MSG_SRC_PATH and element of the job's source-path array (24 bytes).
struct FSRSrcPath {
    FSR_ZEROING_CONSTRUCTOR(FSRSrcPath)
    uint64_t index;       // 0: used as a 32-bit number
    uint64_t stripLevel;  // 8: leading path components dropped
    char* path;           // 16
};

// Body of FSR_MSG_OPEN_ARCHIVE (88 bytes).
struct FSROpenArchive {
    FSR_ZEROING_CONSTRUCTOR(FSROpenArchive)
    uint64_t notRead0[4];   // 0 .. 24
    uint64_t copyId;        // 32: replaced by the copy id the open returns before forwarding
    uint64_t notRead40[3];  // 40 .. 56
    uint64_t archFileWord;  // 64: passed to the open as a 32-bit value
    uint64_t archGroup;     // 72
    uint64_t archFileId;    // 80
};

// Body of FSR_MSG_PRE_OPEN_ARCHIVE (32 bytes).
struct FSRPreOpenArchive {
    FSR_ZEROING_CONSTRUCTOR(FSRPreOpenArchive)
    int32_t archFileType;    // 0: 0 normal, 1 snapshot, 2..5 and 8 virtual-machine snapshot
    char* reservedOptions;   // 8
    uint64_t passThrough16;  // 16
    uint64_t passThrough24;  // 24
};

// Head of the body of FSR_MSG_OPEN_CHUNK (96 bytes); trailingLen bytes of trailing data follow it
// in the same buffer, and the body is forwarded with length 96 + trailingLen.
constexpr unsigned int FSR_OPEN_CHUNK_HEAD_SIZE = 96;
struct FSROpenChunk {
    FSR_ZEROING_CONSTRUCTOR(FSROpenChunk)
    uint64_t word0[4];     // 0 .. 24
    uint64_t chunkId;      // 32
    uint64_t word40[5];    // 40 .. 72
    uint32_t trailingLen;  // 80
    uint32_t pad84;        // 84
    uint64_t word88;       // 88
    char* trailing() { return reinterpret_cast<char*>(this) + FSR_OPEN_CHUNK_HEAD_SIZE; }
};

// Version-1 seek entry (40 bytes).
struct FSRSeekArchive {
    FSR_ZEROING_CONSTRUCTOR(FSRSeekArchive)
    uint64_t offset;   // 0
    uint64_t word1;    // 8: passed through
    uint64_t version;  // 16
    char* path;        // 24: path or link name; printed "unavailable" when null
    uint64_t flags;    // 32: SEEK_ARCHIVE_* bits
};

// Body of FSR_MSG_SEEK_TO_OFFSET (16 bytes).
struct FSRSeekArchiveArray {
    FSR_ZEROING_CONSTRUCTOR(FSRSeekArchiveArray)
    uint32_t count;           // 0
    FSRSeekArchive* entries;  // 8
};

// Version-10 seek entry (80 bytes).
struct FSRSeekArchive_10 {
    FSR_ZEROING_CONSTRUCTOR(FSRSeekArchive_10)
    uint64_t offset;     // 0
    uint64_t word1;      // 8
    uint64_t version;    // 16
    char* linkName;      // 24
    uint64_t flags;      // 32
    char* path;          // 40
    uint64_t mtime;      // 48: the item's modification time
    uint64_t size;       // 56: counted for a skipped item
    uint64_t notRead64;  // 64
    uint64_t notRead72;  // 72
};

// Version-10 V2 seek entry (104 bytes): the version-10 words and three words of extra seek facts.
struct FSRSeekArchive_10_V2 {
    FSR_ZEROING_CONSTRUCTOR(FSRSeekArchive_10_V2)
    uint64_t offset;     // 0
    uint64_t word1;      // 8
    uint64_t version;    // 16
    char* linkName;      // 24
    uint64_t flags;      // 32
    char* path;          // 40
    uint64_t mtime;      // 48
    uint64_t size;       // 56
    uint64_t notRead64;  // 64
    uint64_t notRead72;  // 72
    uint64_t ctime;      // 80: the item's change time
    uint64_t extra88;    // 88: only logged
    uint64_t extra96;    // 96: only logged
};

// Body of FSR_MSG_SEEK_TO_OFFSET_10 (16 bytes).
struct FSRSeekArchiveArray_10 {
    FSR_ZEROING_CONSTRUCTOR(FSRSeekArchiveArray_10)
    uint32_t count;              // 0
    FSRSeekArchive_10* entries;  // 8
};

// Body of FSR_MSG_SEEK_TO_OFFSET_10_V2 (16 bytes).
struct FSRSeekArchiveArray_10_V2 {
    FSR_ZEROING_CONSTRUCTOR(FSRSeekArchiveArray_10_V2)
    uint32_t count;                 // 0
    FSRSeekArchive_10_V2* entries;  // 8
};

// Body of FSR_MSG_SNAP_SRC_PATH (80 bytes).
struct FSRSnapSrcPath {
    FSR_ZEROING_CONSTRUCTOR(FSRSnapSrcPath)
    uint64_t word0;      // 0
    uint64_t flag;       // 8: set to 1 before forwarding
    uint64_t word16[3];  // 16 .. 32
    char* snapSrcPath;   // 40
    uint64_t word48[4];  // 48 .. 72
};

// Body of FSR_MSG_SNAP_SRC_PATH_ARRAY (32 bytes).
struct FSRSnapSrcPathArray {
    FSR_ZEROING_CONSTRUCTOR(FSRSnapSrcPathArray)
    uint64_t word0;   // 0
    uint64_t word8;   // 8
    uint32_t count;   // 16: number of paths
    uint32_t pad20;   // 20
    uint64_t word24;  // 24
};

// The item in progress, body of FSR_MSG_PROGRESS_REPORT (56 bytes).
struct FSRRestoreItem {
    FSR_ZEROING_CONSTRUCTOR(FSRRestoreItem)
    uint64_t isDirectory;  // 0: the item's mode & 0x4000
    char* name;            // 8: a 1024-byte buffer owned by the controller
    uint64_t time;         // 16: the header's time word at byte 64
    uint64_t size;         // 24
    uint64_t state;        // 32: 1 once the header has been taken
    uint64_t errorCode;    // 40
    uint64_t zero48;       // 48
};

// Body of FSR_MSG_PROGRESS_REPORT_5_9 (80 bytes).
struct FSRProgressReport_5_9 {
    FSR_ZEROING_CONSTRUCTOR(FSRProgressReport_5_9)
    uint64_t sequenceNumber;     // 0: or the reader's resource-consumer id in a distributed restore
    uint64_t jobId;              // 8
    char* subclientName;         // 16
    uint64_t numItemsToRestore;  // 24: first report only
    uint64_t succeeded;          // 32
    uint64_t skipped;            // 40
    uint64_t failed;             // 48
    uint64_t compressedBytes;    // 56
    uint64_t bytes;              // 64
    int32_t reportKind;          // 72
    int32_t pad76;               // 76
};

// Body of FSR_MSG_PROGRESS_REPORT_11_14 (120 bytes).
struct FSRProgressReport_11_14 {
    FSR_ZEROING_CONSTRUCTOR(FSRProgressReport_11_14)
    FSRProgressReport_5_9 report;  // 0
    uint64_t objectsProcessed;     // 80
    uint64_t numItemsToRestore;    // 88
    uint64_t zero96[3];            // 96 .. 112
};

// Archive file identification inside an error report (40 bytes).
struct FSRArchiveFileId {
    FSR_ZEROING_CONSTRUCTOR(FSRArchiveFileId)
    uint64_t zero0;      // 0
    uint64_t zero8;      // 8
    uint64_t ident16;    // 16
    uint64_t ident24;    // 24
    uint64_t archiveId;  // 32
};

// Body of FSR_MSG_ERROR_REPORT and, with the item name at 64, of FSR_MSG_ERROR_REPORT_7_0 (80 bytes).
struct FSRErrorReport {
    FSR_ZEROING_CONSTRUCTOR(FSRErrorReport)
    uint64_t nodeNumLow;          // 0
    uint64_t nodeWord8;           // 8
    FSRArchiveFileId archFileId;  // 16
    uint64_t offset;              // 56: offset of the failed read
    union {
        uint64_t zero64;  // 64: zero in the report
        char* itemName;   // 64: the item name in the reply
    };
    uint64_t nodeNumHigh;  // 72
};

// Body of FSR_GET_META_DATA_FOLDER and of its reply (24 bytes).
struct FSRMetaDataFolder {
    FSR_ZEROING_CONSTRUCTOR(FSRMetaDataFolder)
    uint64_t request0;  // 0: echoed in the reply
    uint64_t request8;  // 8: echoed in the reply
    char* folder;       // 16
};

// Body of FSR_MSG_PROBE_RST_HEAD, the seek marker (48 bytes).
struct FSRProbeRstHead {
    FSR_ZEROING_CONSTRUCTOR(FSRProbeRstHead)
    uint64_t token;    // 0: the number of seek arrays forwarded so far
    uint64_t flags;    // 8: 1
    uint64_t zero[4];  // 16 .. 40
};

// Bodies that are received but not read: small opaque records of four words.
#define FSR_OPAQUE_RECORD(T)       \
    struct T {                     \
        FSR_ZEROING_CONSTRUCTOR(T) \
        uint64_t words[4];         \
    };
FSR_OPAQUE_RECORD(FSRDestPath)
FSR_OPAQUE_RECORD(FSRArchiveId)
FSR_OPAQUE_RECORD(FSRArchFileIdArray)
FSR_OPAQUE_RECORD(FSRNasSeekArchiveArray)
FSR_OPAQUE_RECORD(FSRVirtualServerRestoreEnd)
FSR_OPAQUE_RECORD(FSRVirtualServerRestoreInfo)
#undef FSR_OPAQUE_RECORD

// One queue entry: the code and the received buffer object that holds the body (null for an entry
// the controller queues itself).
struct FclRestoreMsg {
    FclRestoreMsg() = default;
    explicit FclRestoreMsg(unsigned long code) : code(code) {}
    unsigned long code = 0;
    wqsDatabuf_v2* buf = nullptr;
    // What it took of the queue's byte budget; given back when it leaves the queue.
    long long queuedBytes = 0;
};

// The open arguments handed to the archive front (OpenArgs_t) belong to the archive reader:
// platform/archive.h.

// Request records for the index metadata of a database restore.
struct subclientFiles {
    subclientFiles() { std::memset(static_cast<void*>(this), 0, sizeof(subclientFiles)); }
    uint64_t word0;
    uint64_t word1;
    char dir[1025];  // the subclient's directory
    char files[10][1024];
};

struct _GetIndexSubclientInfo {
    uint32_t word0 = 0;
    uint64_t word1 = 0;
};

#undef FSR_ZEROING_CONSTRUCTOR

// ---- The layouts the connection encodes must be these records ---------------------------------------
// Size and field count of the layout, then one line per field it names.
#define FSR_WIRE_RECORD(layout, T, fieldCount)                                          \
    static_assert((layout).size == sizeof(T), #T " size differs from its wire layout"); \
    static_assert((layout).fields.size() == (fieldCount), #T " wire layout has unchecked fields")
#define FSR_WIRE_FIELD(layout, T, field, kind)                               \
    static_assert(WireFieldIs((layout), offsetof(T, field), WireKind::kind), \
                  #T "." #field " differs from its wire layout")

namespace fsr_wire_check {
inline constexpr const WireRecord& initData = WireLayoutOf(FSR_MSG_INIT_DATA);
FSR_WIRE_RECORD(initData, FSRInitData, 22);
FSR_WIRE_FIELD(initData, FSRInitData, backupDomainNumber, U64);
FSR_WIRE_FIELD(initData, FSRInitData, appNumber, U64);
FSR_WIRE_FIELD(initData, FSRInitData, appType, U64);
FSR_WIRE_FIELD(initData, FSRInitData, copyPrecedence, U64);
FSR_WIRE_FIELD(initData, FSRInitData, kept32, U64);
FSR_WIRE_FIELD(initData, FSRInitData, notRead40, U64);
FSR_WIRE_FIELD(initData, FSRInitData, notRead48, U64);
FSR_WIRE_FIELD(initData, FSRInitData, sequenceNumber, U64);
FSR_WIRE_FIELD(initData, FSRInitData, jobId, U64);
FSR_WIRE_FIELD(initData, FSRInitData, srcMachineName, Text);
FSR_WIRE_FIELD(initData, FSRInitData, destMachineName, Text);
FSR_WIRE_FIELD(initData, FSRInitData, subclientName, Text);
FSR_WIRE_FIELD(initData, FSRInitData, numItemsToRestore, U64);
FSR_WIRE_FIELD(initData, FSRInitData, kept104, Text);
FSR_WIRE_FIELD(initData, FSRInitData, kept112, Text);
FSR_WIRE_FIELD(initData, FSRInitData, optionTag, Text);
FSR_WIRE_FIELD(initData, FSRInitData, optionValue, Text);
FSR_WIRE_FIELD(initData, FSRInitData, notRead136[0], U64);
FSR_WIRE_FIELD(initData, FSRInitData, notRead136[1], U64);
FSR_WIRE_FIELD(initData, FSRInitData, notRead136[2], U64);
FSR_WIRE_FIELD(initData, FSRInitData, notRead136[3], U64);
FSR_WIRE_FIELD(initData, FSRInitData, reservedOptions, Text);

inline constexpr const WireRecord& initData2 = WireLayoutOf(FSR_MSG_INIT_DATA_VER2);
FSR_WIRE_RECORD(initData2, FSRInitDataVer2, 8);
FSR_WIRE_FIELD(initData2, FSRInitDataVer2, srcClientId, U64);
FSR_WIRE_FIELD(initData2, FSRInitDataVer2, destClientId, U64);
FSR_WIRE_FIELD(initData2, FSRInitDataVer2, notRead16, U64);
FSR_WIRE_FIELD(initData2, FSRInitDataVer2, kept24, U64);
FSR_WIRE_FIELD(initData2, FSRInitDataVer2, backupType, U64);
FSR_WIRE_FIELD(initData2, FSRInitDataVer2, restoreType, U64);
FSR_WIRE_FIELD(initData2, FSRInitDataVer2, snapshotRestore, U64);
FSR_WIRE_FIELD(initData2, FSRInitDataVer2, notRead56, U64);

inline constexpr const WireRecord& setParams = WireLayoutOf(FSR_MSG_SET_PARAMS);
FSR_WIRE_RECORD(setParams, FSRSetParams, 4);
FSR_WIRE_FIELD(setParams, FSRSetParams, destDir, Text);
FSR_WIRE_FIELD(setParams, FSRSetParams, numSrcPaths, U64);
FSR_WIRE_FIELD(setParams, FSRSetParams, restoreOptions, U64);
FSR_WIRE_FIELD(setParams, FSRSetParams, notRead24, U64);

inline constexpr const WireRecord& srcPath = WireLayoutOf(FSR_MSG_SRC_PATH);
FSR_WIRE_RECORD(srcPath, FSRSrcPath, 3);
FSR_WIRE_FIELD(srcPath, FSRSrcPath, index, U64);
FSR_WIRE_FIELD(srcPath, FSRSrcPath, stripLevel, U64);
FSR_WIRE_FIELD(srcPath, FSRSrcPath, path, Text);

inline constexpr const WireRecord& openArchive = WireLayoutOf(FSR_MSG_OPEN_ARCHIVE);
FSR_WIRE_RECORD(openArchive, FSROpenArchive, 11);
FSR_WIRE_FIELD(openArchive, FSROpenArchive, notRead0[0], U64);
FSR_WIRE_FIELD(openArchive, FSROpenArchive, notRead0[1], U64);
FSR_WIRE_FIELD(openArchive, FSROpenArchive, notRead0[2], U64);
FSR_WIRE_FIELD(openArchive, FSROpenArchive, notRead0[3], U64);
FSR_WIRE_FIELD(openArchive, FSROpenArchive, copyId, U64);
FSR_WIRE_FIELD(openArchive, FSROpenArchive, notRead40[0], U64);
FSR_WIRE_FIELD(openArchive, FSROpenArchive, notRead40[1], U64);
FSR_WIRE_FIELD(openArchive, FSROpenArchive, notRead40[2], U64);
FSR_WIRE_FIELD(openArchive, FSROpenArchive, archFileWord, U64);
FSR_WIRE_FIELD(openArchive, FSROpenArchive, archGroup, U64);
FSR_WIRE_FIELD(openArchive, FSROpenArchive, archFileId, U64);

inline constexpr const WireRecord& preOpen = WireLayoutOf(FSR_MSG_PRE_OPEN_ARCHIVE);
FSR_WIRE_RECORD(preOpen, FSRPreOpenArchive, 4);
FSR_WIRE_FIELD(preOpen, FSRPreOpenArchive, archFileType, I32);
FSR_WIRE_FIELD(preOpen, FSRPreOpenArchive, reservedOptions, Text);
FSR_WIRE_FIELD(preOpen, FSRPreOpenArchive, passThrough16, U64);
FSR_WIRE_FIELD(preOpen, FSRPreOpenArchive, passThrough24, U64);

inline constexpr const WireRecord& openChunk = WireLayoutOf(FSR_MSG_OPEN_CHUNK);
FSR_WIRE_RECORD(openChunk, FSROpenChunk, 13);
FSR_WIRE_FIELD(openChunk, FSROpenChunk, word0[0], U64);
FSR_WIRE_FIELD(openChunk, FSROpenChunk, word0[1], U64);
FSR_WIRE_FIELD(openChunk, FSROpenChunk, word0[2], U64);
FSR_WIRE_FIELD(openChunk, FSROpenChunk, word0[3], U64);
FSR_WIRE_FIELD(openChunk, FSROpenChunk, chunkId, U64);
FSR_WIRE_FIELD(openChunk, FSROpenChunk, word40[0], U64);
FSR_WIRE_FIELD(openChunk, FSROpenChunk, word40[1], U64);
FSR_WIRE_FIELD(openChunk, FSROpenChunk, word40[2], U64);
FSR_WIRE_FIELD(openChunk, FSROpenChunk, word40[3], U64);
FSR_WIRE_FIELD(openChunk, FSROpenChunk, word40[4], U64);
FSR_WIRE_FIELD(openChunk, FSROpenChunk, trailingLen, U32);
FSR_WIRE_FIELD(openChunk, FSROpenChunk, word88, U64);
static_assert(WireFieldIs(openChunk, FSR_OPEN_CHUNK_HEAD_SIZE, WireKind::Trailing));

inline constexpr const WireRecord& seekArray = WireLayoutOf(FSR_MSG_SEEK_TO_OFFSET);
FSR_WIRE_RECORD(seekArray, FSRSeekArchiveArray, 2);
FSR_WIRE_FIELD(seekArray, FSRSeekArchiveArray, count, U32);
FSR_WIRE_FIELD(seekArray, FSRSeekArchiveArray, entries, Array);
inline constexpr const WireRecord& seek = WireElementLayout(seekArray, offsetof(FSRSeekArchiveArray, entries));
FSR_WIRE_RECORD(seek, FSRSeekArchive, 5);
FSR_WIRE_FIELD(seek, FSRSeekArchive, offset, U64);
FSR_WIRE_FIELD(seek, FSRSeekArchive, word1, U64);
FSR_WIRE_FIELD(seek, FSRSeekArchive, version, U64);
FSR_WIRE_FIELD(seek, FSRSeekArchive, path, Text);
FSR_WIRE_FIELD(seek, FSRSeekArchive, flags, U64);

inline constexpr const WireRecord& seekArray10 = WireLayoutOf(FSR_MSG_SEEK_TO_OFFSET_10);
FSR_WIRE_RECORD(seekArray10, FSRSeekArchiveArray_10, 2);
FSR_WIRE_FIELD(seekArray10, FSRSeekArchiveArray_10, count, U32);
FSR_WIRE_FIELD(seekArray10, FSRSeekArchiveArray_10, entries, Array);
inline constexpr const WireRecord& seek10 = WireElementLayout(seekArray10, offsetof(FSRSeekArchiveArray_10, entries));
FSR_WIRE_RECORD(seek10, FSRSeekArchive_10, 10);
FSR_WIRE_FIELD(seek10, FSRSeekArchive_10, offset, U64);
FSR_WIRE_FIELD(seek10, FSRSeekArchive_10, word1, U64);
FSR_WIRE_FIELD(seek10, FSRSeekArchive_10, version, U64);
FSR_WIRE_FIELD(seek10, FSRSeekArchive_10, linkName, Text);
FSR_WIRE_FIELD(seek10, FSRSeekArchive_10, flags, U64);
FSR_WIRE_FIELD(seek10, FSRSeekArchive_10, path, Text);
FSR_WIRE_FIELD(seek10, FSRSeekArchive_10, mtime, U64);
FSR_WIRE_FIELD(seek10, FSRSeekArchive_10, size, U64);
FSR_WIRE_FIELD(seek10, FSRSeekArchive_10, notRead64, U64);
FSR_WIRE_FIELD(seek10, FSRSeekArchive_10, notRead72, U64);

inline constexpr const WireRecord& seekArray10V2 = WireLayoutOf(FSR_MSG_SEEK_TO_OFFSET_10_V2);
FSR_WIRE_RECORD(seekArray10V2, FSRSeekArchiveArray_10_V2, 2);
FSR_WIRE_FIELD(seekArray10V2, FSRSeekArchiveArray_10_V2, count, U32);
FSR_WIRE_FIELD(seekArray10V2, FSRSeekArchiveArray_10_V2, entries, Array);
inline constexpr const WireRecord& seek10V2 =
    WireElementLayout(seekArray10V2, offsetof(FSRSeekArchiveArray_10_V2, entries));
FSR_WIRE_RECORD(seek10V2, FSRSeekArchive_10_V2, 13);
FSR_WIRE_FIELD(seek10V2, FSRSeekArchive_10_V2, offset, U64);
FSR_WIRE_FIELD(seek10V2, FSRSeekArchive_10_V2, word1, U64);
FSR_WIRE_FIELD(seek10V2, FSRSeekArchive_10_V2, version, U64);
FSR_WIRE_FIELD(seek10V2, FSRSeekArchive_10_V2, linkName, Text);
FSR_WIRE_FIELD(seek10V2, FSRSeekArchive_10_V2, flags, U64);
FSR_WIRE_FIELD(seek10V2, FSRSeekArchive_10_V2, path, Text);
FSR_WIRE_FIELD(seek10V2, FSRSeekArchive_10_V2, mtime, U64);
FSR_WIRE_FIELD(seek10V2, FSRSeekArchive_10_V2, size, U64);
FSR_WIRE_FIELD(seek10V2, FSRSeekArchive_10_V2, notRead64, U64);
FSR_WIRE_FIELD(seek10V2, FSRSeekArchive_10_V2, notRead72, U64);
FSR_WIRE_FIELD(seek10V2, FSRSeekArchive_10_V2, ctime, U64);
FSR_WIRE_FIELD(seek10V2, FSRSeekArchive_10_V2, extra88, U64);
FSR_WIRE_FIELD(seek10V2, FSRSeekArchive_10_V2, extra96, U64);

inline constexpr const WireRecord& snapSrc = WireLayoutOf(FSR_MSG_SNAP_SRC_PATH);
FSR_WIRE_RECORD(snapSrc, FSRSnapSrcPath, 10);
FSR_WIRE_FIELD(snapSrc, FSRSnapSrcPath, word0, U64);
FSR_WIRE_FIELD(snapSrc, FSRSnapSrcPath, flag, U64);
FSR_WIRE_FIELD(snapSrc, FSRSnapSrcPath, word16[0], U64);
FSR_WIRE_FIELD(snapSrc, FSRSnapSrcPath, word16[1], U64);
FSR_WIRE_FIELD(snapSrc, FSRSnapSrcPath, word16[2], U64);
FSR_WIRE_FIELD(snapSrc, FSRSnapSrcPath, snapSrcPath, Text);
FSR_WIRE_FIELD(snapSrc, FSRSnapSrcPath, word48[0], U64);
FSR_WIRE_FIELD(snapSrc, FSRSnapSrcPath, word48[1], U64);
FSR_WIRE_FIELD(snapSrc, FSRSnapSrcPath, word48[2], U64);
FSR_WIRE_FIELD(snapSrc, FSRSnapSrcPath, word48[3], U64);

inline constexpr const WireRecord& snapSrcArray = WireLayoutOf(FSR_MSG_SNAP_SRC_PATH_ARRAY);
FSR_WIRE_RECORD(snapSrcArray, FSRSnapSrcPathArray, 4);
FSR_WIRE_FIELD(snapSrcArray, FSRSnapSrcPathArray, word0, U64);
FSR_WIRE_FIELD(snapSrcArray, FSRSnapSrcPathArray, word8, U64);
FSR_WIRE_FIELD(snapSrcArray, FSRSnapSrcPathArray, count, U32);
FSR_WIRE_FIELD(snapSrcArray, FSRSnapSrcPathArray, word24, U64);

inline constexpr const WireRecord& restoreItem = WireLayoutOf(FSR_MSG_PROGRESS_REPORT);
FSR_WIRE_RECORD(restoreItem, FSRRestoreItem, 7);
FSR_WIRE_FIELD(restoreItem, FSRRestoreItem, isDirectory, U64);
FSR_WIRE_FIELD(restoreItem, FSRRestoreItem, name, Text);
FSR_WIRE_FIELD(restoreItem, FSRRestoreItem, time, U64);
FSR_WIRE_FIELD(restoreItem, FSRRestoreItem, size, U64);
FSR_WIRE_FIELD(restoreItem, FSRRestoreItem, state, U64);
FSR_WIRE_FIELD(restoreItem, FSRRestoreItem, errorCode, U64);
FSR_WIRE_FIELD(restoreItem, FSRRestoreItem, zero48, U64);

#define FSR_WIRE_PROGRESS_5_9(layout, T, prefix)              \
    FSR_WIRE_FIELD(layout, T, prefix sequenceNumber, U64);    \
    FSR_WIRE_FIELD(layout, T, prefix jobId, U64);             \
    FSR_WIRE_FIELD(layout, T, prefix subclientName, Text);    \
    FSR_WIRE_FIELD(layout, T, prefix numItemsToRestore, U64); \
    FSR_WIRE_FIELD(layout, T, prefix succeeded, U64);         \
    FSR_WIRE_FIELD(layout, T, prefix skipped, U64);           \
    FSR_WIRE_FIELD(layout, T, prefix failed, U64);            \
    FSR_WIRE_FIELD(layout, T, prefix compressedBytes, U64);   \
    FSR_WIRE_FIELD(layout, T, prefix bytes, U64);             \
    FSR_WIRE_FIELD(layout, T, prefix reportKind, I32)
inline constexpr const WireRecord& progress59 = WireLayoutOf(FSR_MSG_PROGRESS_REPORT_5_9);
FSR_WIRE_RECORD(progress59, FSRProgressReport_5_9, 10);
FSR_WIRE_PROGRESS_5_9(progress59, FSRProgressReport_5_9, );
inline constexpr const WireRecord& progress1114 = WireLayoutOf(FSR_MSG_PROGRESS_REPORT_11_14);
FSR_WIRE_RECORD(progress1114, FSRProgressReport_11_14, 15);
FSR_WIRE_PROGRESS_5_9(progress1114, FSRProgressReport_11_14, report.);
FSR_WIRE_FIELD(progress1114, FSRProgressReport_11_14, objectsProcessed, U64);
FSR_WIRE_FIELD(progress1114, FSRProgressReport_11_14, numItemsToRestore, U64);
FSR_WIRE_FIELD(progress1114, FSRProgressReport_11_14, zero96[0], U64);
FSR_WIRE_FIELD(progress1114, FSRProgressReport_11_14, zero96[1], U64);
FSR_WIRE_FIELD(progress1114, FSRProgressReport_11_14, zero96[2], U64);
#undef FSR_WIRE_PROGRESS_5_9

#define FSR_WIRE_ERROR_REPORT(layout, nameKind)                        \
    FSR_WIRE_RECORD(layout, FSRErrorReport, 10);                       \
    FSR_WIRE_FIELD(layout, FSRErrorReport, nodeNumLow, U64);           \
    FSR_WIRE_FIELD(layout, FSRErrorReport, nodeWord8, U64);            \
    FSR_WIRE_FIELD(layout, FSRErrorReport, archFileId.zero0, U64);     \
    FSR_WIRE_FIELD(layout, FSRErrorReport, archFileId.zero8, U64);     \
    FSR_WIRE_FIELD(layout, FSRErrorReport, archFileId.ident16, U64);   \
    FSR_WIRE_FIELD(layout, FSRErrorReport, archFileId.ident24, U64);   \
    FSR_WIRE_FIELD(layout, FSRErrorReport, archFileId.archiveId, U64); \
    FSR_WIRE_FIELD(layout, FSRErrorReport, offset, U64);               \
    FSR_WIRE_FIELD(layout, FSRErrorReport, itemName, nameKind);        \
    FSR_WIRE_FIELD(layout, FSRErrorReport, nodeNumHigh, U64)
inline constexpr const WireRecord& errorReport = WireLayoutOf(FSR_MSG_ERROR_REPORT);
FSR_WIRE_ERROR_REPORT(errorReport, U64);
inline constexpr const WireRecord& errorReply = WireLayoutOf(FSR_MSG_ERROR_REPORT_7_0);
FSR_WIRE_ERROR_REPORT(errorReply, Text);
#undef FSR_WIRE_ERROR_REPORT

#define FSR_WIRE_META(code)                                               \
    FSR_WIRE_RECORD(WireLayoutOf(code), FSRMetaDataFolder, 3);            \
    FSR_WIRE_FIELD(WireLayoutOf(code), FSRMetaDataFolder, request0, U64); \
    FSR_WIRE_FIELD(WireLayoutOf(code), FSRMetaDataFolder, request8, U64); \
    FSR_WIRE_FIELD(WireLayoutOf(code), FSRMetaDataFolder, folder, Text)
FSR_WIRE_META(FSR_GET_META_DATA_FOLDER);
FSR_WIRE_META(FSR_GET_META_DATA_FOLDER_REPLY);
#undef FSR_WIRE_META

inline constexpr const WireRecord& probe = WireLayoutOf(FSR_MSG_PROBE_RST_HEAD);
FSR_WIRE_RECORD(probe, FSRProbeRstHead, 6);
FSR_WIRE_FIELD(probe, FSRProbeRstHead, token, U64);
FSR_WIRE_FIELD(probe, FSRProbeRstHead, flags, U64);
FSR_WIRE_FIELD(probe, FSRProbeRstHead, zero[0], U64);
FSR_WIRE_FIELD(probe, FSRProbeRstHead, zero[1], U64);
FSR_WIRE_FIELD(probe, FSRProbeRstHead, zero[2], U64);
FSR_WIRE_FIELD(probe, FSRProbeRstHead, zero[3], U64);

// The body of FSR_MSG_DISTRIBUTED_TASKID is one signed 32-bit task id.
static_assert(WireLayoutOf(FSR_MSG_DISTRIBUTED_TASKID).size == sizeof(int32_t));
static_assert(WireFieldIs(WireLayoutOf(FSR_MSG_DISTRIBUTED_TASKID), 0, WireKind::I32));

#define FSR_WIRE_OPAQUE(code, T)                          \
    FSR_WIRE_RECORD(WireLayoutOf(code), T, 4);            \
    FSR_WIRE_FIELD(WireLayoutOf(code), T, words[0], U64); \
    FSR_WIRE_FIELD(WireLayoutOf(code), T, words[1], U64); \
    FSR_WIRE_FIELD(WireLayoutOf(code), T, words[2], U64); \
    FSR_WIRE_FIELD(WireLayoutOf(code), T, words[3], U64)
FSR_WIRE_OPAQUE(FSR_MSG_DEST_PATH, FSRDestPath);
FSR_WIRE_OPAQUE(FSR_MSG_ARCHIVE_ID, FSRArchiveId);
FSR_WIRE_OPAQUE(FSR_MSG_ARCHFILES_ENDING_IN_CHUNK, FSRArchFileIdArray);
FSR_WIRE_OPAQUE(FSR_MSG_NAS_SEEK_ARCHIVE, FSRNasSeekArchiveArray);
FSR_WIRE_OPAQUE(FSR_MSG_RESTORE_VSRESTORE_END, FSRVirtualServerRestoreEnd);
FSR_WIRE_OPAQUE(FSR_MSG_RESTORE_VSRESTOREINFO2, FSRVirtualServerRestoreInfo);
#undef FSR_WIRE_OPAQUE

static_assert(sizeof(FSRArchiveFileId) == 40);
}  // namespace fsr_wire_check

#undef FSR_WIRE_FIELD
#undef FSR_WIRE_RECORD
