// The 64-bit restore option word of the parameters message. The factory holds it for the job and
// every subsystem tests it; bits not listed here are tested nowhere.
#pragma once

#include <cstdint>

// The restart file is created or read when the source paths arrive.
constexpr uint64_t RESTORE_OPT_RESTART = 0x1;
// Seeks are ignored while the current file number is below the restart file number.
constexpr uint64_t RESTORE_OPT_SKIP_TO_RESTART_POINT = 0x2;
// Existing items are overwritten whatever their times.
constexpr uint64_t RESTORE_OPT_UNCONDITIONAL_OVERWRITE = 0x4;
// A destination directory is given: item paths are translated.
constexpr uint64_t RESTORE_OPT_OUT_OF_PLACE = 0x8;
// Destinations drop the matching source path's strip level of leading components.
constexpr uint64_t RESTORE_OPT_STRIP_LEVEL_TRANSLATION = 0x10;
// Per-item results lines and progress are recorded.
constexpr uint64_t RESTORE_OPT_RECORD_RESULTS = 0x20;
// With RESTORE_OPT_INDEX_CACHE: destination directory plus the item path's last two components.
constexpr uint64_t RESTORE_OPT_COMPONENT_INDEXING = 0x40;
constexpr uint64_t RESTORE_OPT_RESTORE_ACLS = 0x80;
// Index-cache restore: no results file, no sync mapper, no folder time stamps.
constexpr uint64_t RESTORE_OPT_INDEX_CACHE = 0x100;
// Synthetic-full job: item paths are used as they are, pre-headers ignored.
constexpr uint64_t RESTORE_OPT_SYNTHETIC_FULL = 0x200;
// No current-item message and no percent-done update.
constexpr uint64_t RESTORE_OPT_NO_PERCENT_PROGRESS = 0x800;
// Backup type of application type 106 (0, 1, 2); nothing in the restore tests them.
constexpr uint64_t RESTORE_OPT_BKP_TYPE_0 = 0x2000;
constexpr uint64_t RESTORE_OPT_BKP_TYPE_1 = 0x4000;
constexpr uint64_t RESTORE_OPT_BKP_TYPE_2 = 0x8000;
// The first source path's strip level serves every item.
constexpr uint64_t RESTORE_OPT_FIRST_STRIP_LEVEL = 0x20000;
constexpr uint64_t RESTORE_OPT_NDMP = 0x100000;
// With application type 125: PostgreSQL log restore.
constexpr uint64_t RESTORE_OPT_PG_LOG_RESTORE = 0x1000000;
// Holes are always made as holes.
constexpr uint64_t RESTORE_OPT_SPARSE = 0x2000000;
// Index-database restore ("%IDXDB%" item paths).
constexpr uint64_t RESTORE_OPT_INDEX_RECONSTRUCTION = 0x4000000;
constexpr uint64_t RESTORE_OPT_ACL_ONLY = 0x8000000;
// Triggered by the storage-management stub driver: every destination is the destination path.
constexpr uint64_t RESTORE_OPT_DMR_TRIGGERED = 0x80000000;
