// The codes of item errors, job events and pending causes, each under one name. The message
// catalogue (events.cpp) holds a text for every code that reaches a results line or the operator;
// what an item error means for the item's status and counts is the results table's
// (restore/stream/results_table.h).
#pragma once

#include <cstdint>

// Item error codes: the factory's code for the current item (0 = restored). Statuses and counts
// are decided at the end of the item.
constexpr uint32_t FCL_ERR_PIPELINE_READ = 0x1700000a;  // reading a buffer from the data mover failed
constexpr uint32_t FCL_ERR_NO_MEMORY = 0x1700000b;
constexpr uint32_t FCL_ERR_INVALID_MODE = 0x1700000f;  // a file mode of no known kind
constexpr uint32_t FCL_ERR_WRITE = 0x17000012;
constexpr uint32_t FCL_ERR_ATTRIBUTE = 0x17000014;  // owner, mode, close or times
constexpr uint32_t FCL_ERR_CREATE = 0x17000017;     // creating or opening the item
constexpr uint32_t FCL_ERR_DESTINATION_PATH = 0x1700002d;
constexpr uint32_t FCL_ERR_TRANSLATE_PATH = 0x1700002e;
constexpr uint32_t FCL_ERR_STRIP_LEVEL = 0x17000039;      // the path is shorter than the strip level
constexpr uint32_t FCL_ERR_IMPERSONATION = 0x1700003b;    // switching to or back from the restore-as user
constexpr uint32_t FCL_ERR_FAILED = 0x1700003e;           // also the reason of every failure without its own
constexpr uint32_t FCL_ERR_RESTORED = 0x1700003f;         // the reason of a success (never printed)
constexpr uint32_t FCL_ERR_NOT_OVERWRITTEN = 0x17000040;  // the copy on disk was left in place
constexpr uint32_t FCL_ERR_DISK_FULL = 0x17000046;
constexpr uint32_t FCL_ERR_TEXT_FILE_BUSY = 0x1700004c;
constexpr uint32_t FCL_ERR_NOT_MAPPED = 0x1700005b;
constexpr uint32_t FCL_ERR_MAPPED_EXCLUDED = 0x1700005c;  // the mapping gives an empty destination
constexpr uint32_t FCL_ERR_READ_FAILED = 0x1700005e;      // unreadable on the media
constexpr uint32_t FCL_ERR_ACL_UNSUPPORTED = 0x1700005f;
constexpr uint32_t FCL_ERR_ACL_SET = 0x17000060;
constexpr uint32_t FCL_ERR_NOT_PRESENT = 0x17000065;    // the destination is missing, nothing restored
constexpr uint32_t FCL_ERR_REASON_LABEL = 0x17000070;   // labels the reason on a results line
constexpr uint32_t FCL_ERR_CONFLICT_DONE = 0x17000071;  // the path already is a conflict copy
constexpr uint32_t FCL_ERR_STUB_NOT_RESTORABLE = 0x17000072;
constexpr uint32_t FCL_ERR_DELETE_ENTRY = 0x17000076;  // a delete entry or smart-content item handled
constexpr uint32_t FCL_ERR_DELETED = 0x17000077;       // removed by the delete replay
constexpr uint32_t FCL_ERR_CLOUD_CONNECTION = 0x1700008a;
constexpr uint32_t FCL_ERR_DO_NOT_OVERWRITE = 0x1700008c;
constexpr uint32_t FCL_ERR_EXTENT_SKIPPED = 0x17000094;  // an extent entry of a validate-only job
constexpr uint32_t FCL_ERR_ACL_PASSTHROUGH = 0x170000a7;
constexpr uint32_t FCL_ERR_NO_READ_PERMISSION = 0x170000ad;  // the restore-as user may not read the item
// Quiet skips: no result line, not counted.
constexpr uint32_t NoResultErrCode = 99999;
constexpr uint32_t NoResultErrCode2 = 99998;

// Job events and pending causes of the job as a whole.
constexpr uint32_t FCL_ERR_UNKNOWN_MESSAGE = 0x1700000e;  // a control message without a handler
constexpr uint32_t FCL_ERR_SEMAPHORE = 0x17000028;
constexpr uint32_t FCL_ERR_WRONG_FIRST_MESSAGE = 0x17000029;
constexpr uint32_t FCL_ERR_THREAD = 0x1700002a;  // a thread of the job could not be started
constexpr uint32_t FCL_ERR_RESTART_FILE = 0x17000035;  // the restart record of a restartable job cannot be kept
constexpr uint32_t FCL_ERR_AGENT_DIR = 0x17000036;
constexpr uint32_t FCL_ERR_NO_PRIVILEGES = 0x17000047;      // the restore-as user may not write the destination
constexpr uint32_t FCL_ERR_NOTHING_MAPPED = 0x1700005d;     // a mapped restore without its map file
constexpr uint32_t FCL_ERR_IMPERSONATE_USER = 0x17000073;   // start-up could not take on the restore-as user
constexpr uint32_t FCL_ERR_EMPTY_APP_RESTORE = 0x17000074;  // nothing restored and something failed
constexpr uint32_t FCL_ERR_NO_SNAPSHOT = 0x17000075;        // a revert restore found no snapshot to revert to
constexpr uint32_t FCL_ERR_DEST_NOT_EMPTY = 0x17000078;
constexpr uint32_t FCL_ERR_AUTOMOUNT_MGR = 0x170000b5;  // setting up the share auto-mount
constexpr uint32_t FCL_ERR_AUTOMOUNT_SOURCE = 0x170000b6;  // a source share that did not mount
constexpr uint32_t FCL_ERR_AUTOMOUNT = 0x170000b7;      // mounting a share
constexpr uint32_t FCL_ERR_FACTORY_EXCEPTION = 0x1c000080;
constexpr uint32_t FCL_ERR_NO_MEMORY_JOB = 0x1c000082;  // memory for the job's own objects
constexpr uint32_t FCL_ERR_SYNC_SCAN_BUSY = 0x3e0000b6;  // the sync scan's lock was not free in time
constexpr uint32_t FCL_ERR_ARCHIVE_OPEN = 0x1c0000dd;
constexpr uint32_t FCL_ERR_SPANNER = 0x13000359;            // the staging path could not be prepared
constexpr uint32_t UFSDUMP_LEFT_EVENT = 0x18000030;         // a ufsdump image was left on disk as it is
constexpr uint32_t FCL_EVENT_ARCHIVE_SKIPPED = 0x18000032;  // an archive file of an ordinary restore skipped
