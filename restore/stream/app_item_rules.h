// Item rewrites and skips of the database and big-data agents whose backups carry their own
// layout in the item names, and the name steps of Lanyx restores. The item header handler runs
// them on the converted header before the factory is asked for an object.
//
// Pipeline thread only. A rewritten name obeys the restore's name rules: it fits the header's
// name field with its terminator, has no ".." component, and a name with too few elements for
// its rule fails the item instead of being guessed at.
#pragma once

#include <cstdint>

class FclRestore;
struct RZFileHeader;

enum class FsAppItemVerdict {
    Restore,  // the item goes on, its name possibly rewritten
    Skip,     // the agent does not want the item: no object, nothing recorded (quiet code)
    Refuse,   // the item fails with `code`: no object
};

struct FsAppItemOutcome {
    FsAppItemVerdict verdict = FsAppItemVerdict::Restore;
    uint32_t code = 0;  // the item error code of a skip or a refusal
};

// The one rule chosen by the job's application type and restore kind. A failed MySQL index
// fetch stops the job (terminateOnFatalError) and refuses the item.
FsAppItemOutcome FsApplyAppItemRule(FclRestore& job, RZFileHeader& header);

// Lanyx sync restores: an item not newer than its file on disk is not restored, any other goes to
// the staging path; Lanyx download restores: the item takes the path its pre-header brought.
// Other jobs: Restore, nothing changed.
FsAppItemOutcome FsApplyLanyxItemRule(FclRestore& job, RZFileHeader& header);
