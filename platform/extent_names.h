// Names of the extents of a container file. An extent of the container C is named
// "C/<extent number>", the number in decimal; the restore turns such a name back into its
// container and number.
#pragma once

#include <cstdint>
#include <string>

#include "platform/errors.h"

class ExtentNameConverter {
public:
    // Splits `extentName` at its last "/": `container` gets what is before it (unchanged, so a
    // name with "//" leaves a trailing "/" for the caller to trim) and `number` the decimal
    // number after it. Fails, leaving both outputs untouched, when there is no "/", the last
    // component is not 1 to 20 decimal digits, or the number exceeds 64 bits.
    static CYvError GetFileNameAndExtentNumber(const std::string& extentName, std::string& container, uint64_t& number);
    // The name of extent `number` of `container` (trailing "/" of the container removed).
    static std::string MakeExtentName(const std::string& container, uint64_t number);
};
