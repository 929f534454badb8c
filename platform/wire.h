// The control protocol as the network layer knows it: message codes, their printable names and, per
// code, the layout of the body record by byte offset. Encoding and decoding walk these layouts, so any
// record can be built in a raw buffer (numbers at offsets, text pointers to strings the caller keeps)
// and sent through the same path the library uses. The typed records live with the controller; its
// header ties them to these layouts with static_asserts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

// ---- Message codes (class 0x18) ------------------------------------------------------------------
constexpr unsigned long FSR_MSG_INIT_DATA = 0x18000001;
constexpr unsigned long FSR_MSG_OPEN_ARCHIVE = 0x18000002;
constexpr unsigned long FSR_MSG_CLOSE_ARCHIVE = 0x18000004;
constexpr unsigned long FSR_MSG_RESTORE_END = 0x18000005;
constexpr unsigned long FSR_MSG_SUCCESS = 0x18000006;
constexpr unsigned long FSR_MSG_RESTART_INFO = 0x18000007;
constexpr unsigned long FSR_MSG_FAILURE = 0x18000008;
constexpr unsigned long FSR_MSG_READ_ALL = 0x1800000c;
constexpr unsigned long FSR_MSG_SRC_PATH = 0x1800000d;
constexpr unsigned long FSR_MSG_SET_PARAMS = 0x1800000e;
constexpr unsigned long FSR_MSG_WAIT_ARCHIVE_CLOSED = 0x1800000f;
constexpr unsigned long FSR_MSG_PROGRESS_REPORT = 0x18000013;
constexpr unsigned long FSR_MSG_RESTORE_END_REBOOT = 0x18000014;
constexpr unsigned long FSR_MSG_HI_WATER_MARK = 0x18000015;
constexpr unsigned long FSR_MSG_LO_WATER_MARK = 0x18000016;
constexpr unsigned long FSR_MSG_STOP = 0x18000017;
constexpr unsigned long FSR_MSG_DEST_PATH = 0x18000022;
constexpr unsigned long FSR_MSG_KEEPALIVE = 0x18000031;
constexpr unsigned long FSR_MSG_ARCHIVE_ID = 0x18000036;
constexpr unsigned long FSR_MSG_OPEN_CHUNK = 0x18000045;
constexpr unsigned long FSR_MSG_PROGRESS_REPORT_5_9 = 0x18000046;
constexpr unsigned long FSR_MSG_ARCHFILES_ENDING_IN_CHUNK = 0x1800004c;
constexpr unsigned long FSR_MSG_ERROR_REPORT_7_0 = 0x1800004d;
constexpr unsigned long FSR_MSG_PROGRESS_REPORT_11_14 = 0x18000059;
constexpr unsigned long FSR_MSG_FATAL_ERROR = 0x18000078;
constexpr unsigned long FSR_GET_META_DATA_FOLDER = 0x18000079;
constexpr unsigned long FSR_GET_META_DATA_FOLDER_REPLY = 0x1800007a;
constexpr unsigned long FSR_JOB_START = 0x1800007b;
constexpr unsigned long FSR_JOB_END = 0x1800007c;
constexpr unsigned long FSR_MSG_PRE_OPEN_ARCHIVE = 0x1800007d;
constexpr unsigned long FSR_MSG_SNAP_SRC_PATH = 0x1800007f;
constexpr unsigned long FSR_MSG_SNAP_SRC_PATH_ARRAY = 0x18000081;
constexpr unsigned long FSR_MSG_RESTORE_VSRESTORE_END = 0x1800008b;
constexpr unsigned long FSR_MSG_RESTORE_VSRESTOREINFO2 = 0x1800008f;
constexpr unsigned long FSR_MSG_NAS_SEEK_ARCHIVE = 0x18000094;
constexpr unsigned long FSR_MSG_SEEK_TO_OFFSET = 0x18000095;
constexpr unsigned long FSR_MSG_ERROR_REPORT = 0x18000096;
constexpr unsigned long FSR_MSG_INIT_DATA_VER2 = 0x18000098;
constexpr unsigned long FSR_MSG_SEEK_TO_OFFSET_10 = 0x18000099;
constexpr unsigned long FSR_MSG_START_VM_REPLICATION = 0x1800009e;
constexpr unsigned long FSR_MSG_PROBE_RST_HEAD = 0x1800009f;
constexpr unsigned long FSR_MSG_DISTRIBUTED_TASKID = 0x180000a0;
constexpr unsigned long FSR_MSG_SEEK_TO_OFFSET_10_V2 = 0x180000a2;

// Printable name of a code for log lines ("FSR_MSG_INIT_DATA"); an unknown code gives its hex text
// ("0x18000077"). The pointer stays valid until the next call on the same thread.
const char* WQS_FileSystemRestore_PM_STRING(unsigned long code);
const char* WQS_PRIM_STRING(unsigned long code);

// ---- Body layouts ----------------------------------------------------------------------------------
// On the wire a record is its fields in order, each as XDR (RFC 4506): U64 an unsigned hyper; U32
// and I32 an (unsigned) int; Text a bool "present" and, when present, a string (length, bytes, zero
// padding to 4); Array its entries one after the other (the count travels in its own field);
// Trailing fixed-length opaque data of the length field's size. A raw body is its bytes as they are,
// up to the end of the frame.
enum class WireKind : uint8_t {
    U64,       // unsigned 64-bit word
    U32,       // unsigned 32-bit word
    I32,       // signed 32-bit word
    Text,      // char*: NUL-terminated string carried by value, or null
    Array,     // pointer to `count` elements of `element`; count = the u32 at `countOffset`
    Trailing,  // bytes that follow the record inline; length = the u32 at `countOffset`
};

struct WireRecord;

struct WireField {
    uint32_t offset;
    WireKind kind;
    const char* name;
    uint32_t countOffset = 0;             // Array, Trailing
    const WireRecord* element = nullptr;  // Array
};

// One record: its size in memory and its fields in increasing offset order (bytes not named are
// padding: zero after a decode, not sent). A count field always precedes what it counts.
struct WireRecord {
    const char* name;
    uint32_t size;
    std::span<const WireField> fields;
};

enum class WireBody : uint8_t {
    None,    // bodiless
    Record,  // a record of `record`'s layout
    Raw,     // bytes passed as they are (the whole buffer object of FSR_JOB_START / FSR_JOB_END)
};

struct WireMessage {
    unsigned long code;
    const char* name;
    WireBody body;
    const WireRecord* record;  // WireBody::Record only
};

// Every known code, in code order.
std::span<const WireMessage> WireMessages();
// The entry of a code, or null for an unknown code (an unknown code is carried with a raw body).
constexpr const WireMessage* WireFindMessage(unsigned long code);
// Code of a printable name ("FSR_MSG_STOP"), or of a number text ("0x18000017", "402653207").
std::optional<unsigned long> WireCodeFromName(std::string_view name);
// The field of a record at an offset, or null.
constexpr const WireField* WireFieldAt(const WireRecord& record, uint32_t offset)
{
    for (const WireField& f : record.fields)
        if (f.offset == offset)
            return &f;
    return nullptr;
}
// A record layout by its name ("FSRSeekArchive"), or null.
const WireRecord* WireFindRecord(std::string_view name);

// ---- The layouts, one per record kind ------------------------------------------------------------
namespace wire_layouts {

constexpr WireField u64(uint32_t o, const char* n)
{
    return {o, WireKind::U64, n};
}
constexpr WireField u32(uint32_t o, const char* n)
{
    return {o, WireKind::U32, n};
}
constexpr WireField i32(uint32_t o, const char* n)
{
    return {o, WireKind::I32, n};
}
constexpr WireField text(uint32_t o, const char* n)
{
    return {o, WireKind::Text, n};
}
constexpr WireField array(uint32_t o, const char* n, uint32_t countAt, const WireRecord* element)
{
    return {o, WireKind::Array, n, countAt, element};
}
constexpr WireField trailing(uint32_t o, const char* n, uint32_t lengthAt)
{
    return {o, WireKind::Trailing, n, lengthAt};
}

inline constexpr WireField kInitDataFields[] = {
    u64(0, "backupDomainNumber"), u64(8, "appNumber"),         u64(16, "appType"),
    u64(24, "copyPrecedence"),    u64(32, "kept32"),           u64(40, "notRead40"),
    u64(48, "notRead48"),         u64(56, "sequenceNumber"),   u64(64, "jobId"),
    text(72, "srcMachineName"),   text(80, "destMachineName"), text(88, "subclientName"),
    u64(96, "numItemsToRestore"), text(104, "kept104"),        text(112, "kept112"),
    text(120, "optionTag"),       text(128, "optionValue"),    u64(136, "notRead136"),
    u64(144, "notRead144"),       u64(152, "notRead152"),      u64(160, "notRead160"),
    text(168, "reservedOptions")};
inline constexpr WireRecord kInitData{"FSRInitData", 176, kInitDataFields};

inline constexpr WireField kInitDataVer2Fields[] = {
    u64(0, "srcClientId"), u64(8, "destClientId"), u64(16, "notRead16"),       u64(24, "kept24"),
    u64(32, "backupType"), u64(40, "restoreType"), u64(48, "snapshotRestore"), u64(56, "notRead56")};
inline constexpr WireRecord kInitDataVer2{"FSRInitDataVer2", 64, kInitDataVer2Fields};

inline constexpr WireField kSetParamsFields[] = {text(0, "destDir"), u64(8, "numSrcPaths"), u64(16, "restoreOptions"),
                                                 u64(24, "notRead24")};
inline constexpr WireRecord kSetParams{"FSRSetParams", 32, kSetParamsFields};

inline constexpr WireField kSrcPathFields[] = {u64(0, "index"), u64(8, "stripLevel"), text(16, "path")};
inline constexpr WireRecord kSrcPath{"FSRSrcPath", 24, kSrcPathFields};

inline constexpr WireField kOpenArchiveFields[] = {u64(0, "notRead0"),   u64(8, "notRead8"),   u64(16, "notRead16"),
                                                   u64(24, "notRead24"), u64(32, "copyId"),    u64(40, "notRead40"),
                                                   u64(48, "notRead48"), u64(56, "notRead56"), u64(64, "archFileWord"),
                                                   u64(72, "archGroup"), u64(80, "archFileId")};
inline constexpr WireRecord kOpenArchive{"FSROpenArchive", 88, kOpenArchiveFields};

inline constexpr WireField kPreOpenArchiveFields[] = {i32(0, "archFileType"), text(8, "reservedOptions"),
                                                      u64(16, "passThrough16"), u64(24, "passThrough24")};
inline constexpr WireRecord kPreOpenArchive{"FSRPreOpenArchive", 32, kPreOpenArchiveFields};

inline constexpr WireField kOpenChunkFields[] = {
    u64(0, "word0"),        u64(8, "word8"),   u64(16, "word16"),           u64(24, "word24"), u64(32, "chunkId"),
    u64(40, "word40"),      u64(48, "word48"), u64(56, "word56"),           u64(64, "word64"), u64(72, "word72"),
    u32(80, "trailingLen"), u64(88, "word88"), trailing(96, "trailing", 80)};
inline constexpr WireRecord kOpenChunk{"FSROpenChunk", 96, kOpenChunkFields};

inline constexpr WireField kSeekArchiveFields[] = {u64(0, "offset"), u64(8, "word1"), u64(16, "version"),
                                                   text(24, "path"), u64(32, "flags")};
inline constexpr WireRecord kSeekArchive{"FSRSeekArchive", 40, kSeekArchiveFields};

inline constexpr WireField kSeekArchiveArrayFields[] = {u32(0, "count"), array(8, "entries", 0, &kSeekArchive)};
inline constexpr WireRecord kSeekArchiveArray{"FSRSeekArchiveArray", 16, kSeekArchiveArrayFields};

inline constexpr WireField kSeekArchive10Fields[] = {
    u64(0, "offset"), u64(8, "word1"),  u64(16, "version"), text(24, "linkName"), u64(32, "flags"),
    text(40, "path"), u64(48, "mtime"), u64(56, "size"),    u64(64, "notRead64"), u64(72, "notRead72")};
inline constexpr WireRecord kSeekArchive10{"FSRSeekArchive_10", 80, kSeekArchive10Fields};

inline constexpr WireField kSeekArchiveArray10Fields[] = {u32(0, "count"), array(8, "entries", 0, &kSeekArchive10)};
inline constexpr WireRecord kSeekArchiveArray10{"FSRSeekArchiveArray_10", 16, kSeekArchiveArray10Fields};

inline constexpr WireField kSeekArchive10V2Fields[] = {
    u64(0, "offset"), u64(8, "word1"),    u64(16, "version"), text(24, "linkName"), u64(32, "flags"),
    text(40, "path"), u64(48, "mtime"),   u64(56, "size"),    u64(64, "notRead64"), u64(72, "notRead72"),
    u64(80, "ctime"), u64(88, "extra88"), u64(96, "extra96")};
inline constexpr WireRecord kSeekArchive10V2{"FSRSeekArchive_10_V2", 104, kSeekArchive10V2Fields};

inline constexpr WireField kSeekArchiveArray10V2Fields[] = {u32(0, "count"), array(8, "entries", 0, &kSeekArchive10V2)};
inline constexpr WireRecord kSeekArchiveArray10V2{"FSRSeekArchiveArray_10_V2", 16, kSeekArchiveArray10V2Fields};

inline constexpr WireField kSnapSrcPathFields[] = {
    u64(0, "word0"),         u64(8, "flag"),    u64(16, "word16"), u64(24, "word24"), u64(32, "word32"),
    text(40, "snapSrcPath"), u64(48, "word48"), u64(56, "word56"), u64(64, "word64"), u64(72, "word72")};
inline constexpr WireRecord kSnapSrcPath{"FSRSnapSrcPath", 80, kSnapSrcPathFields};

inline constexpr WireField kSnapSrcPathArrayFields[] = {u64(0, "word0"), u64(8, "word8"), u32(16, "count"),
                                                        u64(24, "word24")};
inline constexpr WireRecord kSnapSrcPathArray{"FSRSnapSrcPathArray", 32, kSnapSrcPathArrayFields};

inline constexpr WireField kRestoreItemFields[] = {u64(0, "isDirectory"), text(8, "name"),  u64(16, "time"),
                                                   u64(24, "size"),       u64(32, "state"), u64(40, "errorCode"),
                                                   u64(48, "zero48")};
inline constexpr WireRecord kRestoreItem{"FSRRestoreItem", 56, kRestoreItemFields};

inline constexpr WireField kProgressReport59Fields[] = {
    u64(0, "sequenceNumber"), u64(8, "jobId"),      text(16, "subclientName"), u64(24, "numItemsToRestore"),
    u64(32, "succeeded"),     u64(40, "skipped"),   u64(48, "failed"),         u64(56, "compressedBytes"),
    u64(64, "bytes"),         i32(72, "reportKind")};
inline constexpr WireRecord kProgressReport59{"FSRProgressReport_5_9", 80, kProgressReport59Fields};

inline constexpr WireField kProgressReport1114Fields[] = {
    u64(0, "sequenceNumber"), u64(8, "jobId"),       text(16, "subclientName"),   u64(24, "numItemsToRestore"),
    u64(32, "succeeded"),     u64(40, "skipped"),    u64(48, "failed"),           u64(56, "compressedBytes"),
    u64(64, "bytes"),         i32(72, "reportKind"), u64(80, "objectsProcessed"), u64(88, "numItemsToRestore2"),
    u64(96, "zero96"),        u64(104, "zero104"),   u64(112, "zero112")};
inline constexpr WireRecord kProgressReport1114{"FSRProgressReport_11_14", 120, kProgressReport1114Fields};

inline constexpr WireField kErrorReportFields[] = {u64(0, "nodeNumLow"),
                                                   u64(8, "nodeWord8"),
                                                   u64(16, "archFileId.zero0"),
                                                   u64(24, "archFileId.zero8"),
                                                   u64(32, "archFileId.ident16"),
                                                   u64(40, "archFileId.ident24"),
                                                   u64(48, "archFileId.archiveId"),
                                                   u64(56, "offset"),
                                                   u64(64, "zero64"),
                                                   u64(72, "nodeNumHigh")};
inline constexpr WireRecord kErrorReport{"FSRErrorReport", 80, kErrorReportFields};

// The reply of FSR_MSG_ERROR_REPORT_7_0: the same layout, the item name at 64.
inline constexpr WireField kErrorReplyFields[] = {u64(0, "nodeNumLow"),
                                                  u64(8, "nodeWord8"),
                                                  u64(16, "archFileId.zero0"),
                                                  u64(24, "archFileId.zero8"),
                                                  u64(32, "archFileId.ident16"),
                                                  u64(40, "archFileId.ident24"),
                                                  u64(48, "archFileId.archiveId"),
                                                  u64(56, "offset"),
                                                  text(64, "itemName"),
                                                  u64(72, "nodeNumHigh")};
inline constexpr WireRecord kErrorReply{"FSRErrorReport_7_0", 80, kErrorReplyFields};

inline constexpr WireField kMetaDataFolderFields[] = {u64(0, "request0"), u64(8, "request8"), text(16, "folder")};
inline constexpr WireRecord kMetaDataFolder{"FSRMetaDataFolder", 24, kMetaDataFolderFields};

inline constexpr WireField kProbeRstHeadFields[] = {u64(0, "token"),   u64(8, "flags"),   u64(16, "zero16"),
                                                    u64(24, "zero24"), u64(32, "zero32"), u64(40, "zero40")};
inline constexpr WireRecord kProbeRstHead{"FSRProbeRstHead", 48, kProbeRstHeadFields};

inline constexpr WireField kTaskIdFields[] = {i32(0, "taskId")};
inline constexpr WireRecord kTaskId{"DistributedTaskId", 4, kTaskIdFields};

// Bodies received but not read: four words passed as they are.
inline constexpr WireField kOpaqueFields[] = {u64(0, "word0"), u64(8, "word8"), u64(16, "word16"), u64(24, "word24")};
inline constexpr WireRecord kOpaque{"FSROpaqueRecord", 32, kOpaqueFields};

constexpr WireMessage none(unsigned long c, const char* n)
{
    return {c, n, WireBody::None, nullptr};
}
constexpr WireMessage raw(unsigned long c, const char* n)
{
    return {c, n, WireBody::Raw, nullptr};
}
constexpr WireMessage rec(unsigned long c, const char* n, const WireRecord& r)
{
    return {c, n, WireBody::Record, &r};
}

#define FSR_WIRE_NAME(code) code, #code
inline constexpr WireMessage kMessages[] = {
    rec(FSR_WIRE_NAME(FSR_MSG_INIT_DATA), kInitData),
    rec(FSR_WIRE_NAME(FSR_MSG_OPEN_ARCHIVE), kOpenArchive),
    none(FSR_WIRE_NAME(FSR_MSG_CLOSE_ARCHIVE)),
    none(FSR_WIRE_NAME(FSR_MSG_RESTORE_END)),
    none(FSR_WIRE_NAME(FSR_MSG_SUCCESS)),
    raw(FSR_WIRE_NAME(FSR_MSG_RESTART_INFO)),
    none(FSR_WIRE_NAME(FSR_MSG_FAILURE)),
    none(FSR_WIRE_NAME(FSR_MSG_READ_ALL)),
    rec(FSR_WIRE_NAME(FSR_MSG_SRC_PATH), kSrcPath),
    rec(FSR_WIRE_NAME(FSR_MSG_SET_PARAMS), kSetParams),
    none(FSR_WIRE_NAME(FSR_MSG_WAIT_ARCHIVE_CLOSED)),
    rec(FSR_WIRE_NAME(FSR_MSG_PROGRESS_REPORT), kRestoreItem),
    none(FSR_WIRE_NAME(FSR_MSG_RESTORE_END_REBOOT)),
    none(FSR_WIRE_NAME(FSR_MSG_HI_WATER_MARK)),
    none(FSR_WIRE_NAME(FSR_MSG_LO_WATER_MARK)),
    none(FSR_WIRE_NAME(FSR_MSG_STOP)),
    rec(FSR_WIRE_NAME(FSR_MSG_DEST_PATH), kOpaque),
    none(FSR_WIRE_NAME(FSR_MSG_KEEPALIVE)),
    rec(FSR_WIRE_NAME(FSR_MSG_ARCHIVE_ID), kOpaque),
    rec(FSR_WIRE_NAME(FSR_MSG_OPEN_CHUNK), kOpenChunk),
    rec(FSR_WIRE_NAME(FSR_MSG_PROGRESS_REPORT_5_9), kProgressReport59),
    rec(FSR_WIRE_NAME(FSR_MSG_ARCHFILES_ENDING_IN_CHUNK), kOpaque),
    rec(FSR_WIRE_NAME(FSR_MSG_ERROR_REPORT_7_0), kErrorReply),
    rec(FSR_WIRE_NAME(FSR_MSG_PROGRESS_REPORT_11_14), kProgressReport1114),
    none(FSR_WIRE_NAME(FSR_MSG_FATAL_ERROR)),
    rec(FSR_WIRE_NAME(FSR_GET_META_DATA_FOLDER), kMetaDataFolder),
    rec(FSR_WIRE_NAME(FSR_GET_META_DATA_FOLDER_REPLY), kMetaDataFolder),
    raw(FSR_WIRE_NAME(FSR_JOB_START)),
    raw(FSR_WIRE_NAME(FSR_JOB_END)),
    rec(FSR_WIRE_NAME(FSR_MSG_PRE_OPEN_ARCHIVE), kPreOpenArchive),
    rec(FSR_WIRE_NAME(FSR_MSG_SNAP_SRC_PATH), kSnapSrcPath),
    rec(FSR_WIRE_NAME(FSR_MSG_SNAP_SRC_PATH_ARRAY), kSnapSrcPathArray),
    rec(FSR_WIRE_NAME(FSR_MSG_RESTORE_VSRESTORE_END), kOpaque),
    rec(FSR_WIRE_NAME(FSR_MSG_RESTORE_VSRESTOREINFO2), kOpaque),
    rec(FSR_WIRE_NAME(FSR_MSG_NAS_SEEK_ARCHIVE), kOpaque),
    rec(FSR_WIRE_NAME(FSR_MSG_SEEK_TO_OFFSET), kSeekArchiveArray),
    rec(FSR_WIRE_NAME(FSR_MSG_ERROR_REPORT), kErrorReport),
    rec(FSR_WIRE_NAME(FSR_MSG_INIT_DATA_VER2), kInitDataVer2),
    rec(FSR_WIRE_NAME(FSR_MSG_SEEK_TO_OFFSET_10), kSeekArchiveArray10),
    raw(FSR_WIRE_NAME(FSR_MSG_START_VM_REPLICATION)),
    rec(FSR_WIRE_NAME(FSR_MSG_PROBE_RST_HEAD), kProbeRstHead),
    rec(FSR_WIRE_NAME(FSR_MSG_DISTRIBUTED_TASKID), kTaskId),
    rec(FSR_WIRE_NAME(FSR_MSG_SEEK_TO_OFFSET_10_V2), kSeekArchiveArray10V2),
};
#undef FSR_WIRE_NAME

// Every record layout, for lookups by name.
inline constexpr const WireRecord* kRecords[] = {&kInitData,
                                                 &kInitDataVer2,
                                                 &kSetParams,
                                                 &kSrcPath,
                                                 &kOpenArchive,
                                                 &kPreOpenArchive,
                                                 &kOpenChunk,
                                                 &kSeekArchive,
                                                 &kSeekArchiveArray,
                                                 &kSeekArchive10,
                                                 &kSeekArchiveArray10,
                                                 &kSeekArchive10V2,
                                                 &kSeekArchiveArray10V2,
                                                 &kSnapSrcPath,
                                                 &kSnapSrcPathArray,
                                                 &kRestoreItem,
                                                 &kProgressReport59,
                                                 &kProgressReport1114,
                                                 &kErrorReport,
                                                 &kErrorReply,
                                                 &kMetaDataFolder,
                                                 &kProbeRstHead,
                                                 &kTaskId,
                                                 &kOpaque};

}  // namespace wire_layouts

constexpr const WireMessage* WireFindMessage(unsigned long code)
{
    for (const WireMessage& m : wire_layouts::kMessages)
        if (m.code == code)
            return &m;
    return nullptr;
}

// Compile-time checks of the records against these layouts (used by the records' header). They
// work on references: a code or offset without a layout fails to compile.
constexpr const WireRecord& WireLayoutOf(unsigned long code)
{
    for (const WireMessage& m : wire_layouts::kMessages)
        if (m.code == code && m.body == WireBody::Record)
            return *m.record;
    throw "no record layout for this code";
}
// The element layout of the array at `offset` of `r`.
constexpr const WireRecord& WireElementLayout(const WireRecord& r, size_t offset)
{
    for (const WireField& f : r.fields)
        if (f.offset == offset && f.kind == WireKind::Array)
            return *f.element;
    throw "no array at this offset";
}
constexpr bool WireFieldIs(const WireRecord& r, size_t offset, WireKind kind)
{
    for (const WireField& f : r.fields)
        if (f.offset == offset)
            return f.kind == kind;
    return false;
}

// Limits of a decode; anything beyond them is a receive error, never an allocation or an overrun.
constexpr size_t kWireMaxText = 64 * 1024;           // bytes of one text, without its NUL
constexpr uint32_t kWireMaxArrayEntries = 1u << 20;  // entries of one array
constexpr size_t kWireMaxFrame = 64 * 1024 * 1024;   // bytes of one frame after its length word

// Texts and arrays made by a decode, chained so that one call frees them all. The head pointer is
// plain data: whoever holds a bytewise copy of it owns the chain.
void* WireArenaAlloc(void** head, size_t bytes);  // zeroed, 16-byte aligned; null when out of memory
void WireArenaFree(void** head);
// The bytes the chain holds (headers included, the allocator's own overhead not).
size_t WireArenaBytes(const void* head);

// Appends the XDR encoding of the body of `code` read from `record` (`length` bytes valid there; a
// record code needs at least the record's size, FSR_MSG_OPEN_CHUNK the head plus its trailing data)
// to `out`. Null `record` = bodiless.
CYvError WireEncodeBody(unsigned long code, const void* record, size_t length, std::vector<char>& out);

// Decodes the XDR body of `code` (`data`, `size` bytes, exactly one body) into `dest` (`destSize`
// bytes; the record is zeroed first). Texts and arrays go to the arena at `*arena`; on failure the
// arena's new allocations are freed. `validLen` = the bytes of `dest` the record occupies (0 for an
// empty body).
CYvError WireDecodeBody(unsigned long code, const char* data, size_t size, void* dest, size_t destSize,
                        size_t& validLen, void** arena);

// Raw record access by byte offset (for test peers building records without the typed structures).
inline uint64_t WireGetU64(const void* rec, size_t off)
{
    uint64_t v;
    std::memcpy(&v, static_cast<const char*>(rec) + off, 8);
    return v;
}
inline uint32_t WireGetU32(const void* rec, size_t off)
{
    uint32_t v;
    std::memcpy(&v, static_cast<const char*>(rec) + off, 4);
    return v;
}
inline const char* WireGetText(const void* rec, size_t off)
{
    const char* v;
    std::memcpy(&v, static_cast<const char*>(rec) + off, sizeof v);
    return v;
}
inline void WireSetU64(void* rec, size_t off, uint64_t v)
{
    std::memcpy(static_cast<char*>(rec) + off, &v, 8);
}
inline void WireSetU32(void* rec, size_t off, uint32_t v)
{
    std::memcpy(static_cast<char*>(rec) + off, &v, 4);
}
inline void WireSetI32(void* rec, size_t off, int32_t v)
{
    std::memcpy(static_cast<char*>(rec) + off, &v, 4);
}
inline void WireSetPointer(void* rec, size_t off, const void* p)
{
    std::memcpy(static_cast<char*>(rec) + off, &p, sizeof p);
}
