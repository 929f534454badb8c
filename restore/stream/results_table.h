// The one table of item error codes: what each code means for the item's restore status, the
// reason printed on its results line and how the statistics count it.
#pragma once

#include <cstdint>

struct FsrItemResult {
    enum class Count { None, Succeeded, Skipped, Failed };
    int status;       // number ending the results line; 0 with Count::None
    uint32_t reason;  // catalogue code of the reason text (not printed for status 5)
    Count count;      // None: a quiet code, nothing is recorded
};

// Unlisted codes are generic failures (status 3, reason FCL_ERR_FAILED); the NoResultErrCode codes
// are quiet (platform/error_codes.h).
FsrItemResult FsrItemResultOf(int code);
