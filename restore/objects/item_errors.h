// Item error codes set by the restore objects (statuses and counts are decided at end of item).
#pragma once

#include <cstdint>

constexpr uint32_t FCL_ERR_WRITE = 0x17000012;
constexpr uint32_t FCL_ERR_ATTRIBUTE = 0x17000014;
constexpr uint32_t FCL_ERR_CREATE = 0x17000017;
constexpr uint32_t FCL_ERR_DESTINATION_PATH = 0x1700002d;
constexpr uint32_t FCL_ERR_IMPERSONATION = 0x1700003b;
constexpr uint32_t FCL_ERR_NOT_OVERWRITTEN = 0x17000040;
constexpr uint32_t FCL_ERR_DISK_FULL = 0x17000046;
constexpr uint32_t FCL_ERR_TEXT_FILE_BUSY = 0x1700004c;
constexpr uint32_t FCL_ERR_NOT_PRESENT = 0x17000065;
constexpr uint32_t FCL_ERR_CONFLICT_DONE = 0x17000071;
constexpr uint32_t FCL_ERR_STUB_NOT_RESTORABLE = 0x17000072;
constexpr uint32_t FCL_ERR_DO_NOT_OVERWRITE = 0x1700008c;
constexpr uint32_t FCL_ERR_NO_READ_PERMISSION = 0x170000ad;
// Quiet skips: no result line.
constexpr uint32_t NoResultErrCode = 99999;
constexpr uint32_t NoResultErrCode2 = 99998;
