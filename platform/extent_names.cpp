/*
 * Splits an extent name into container and number by checking the digits by hand, and builds such
 * a name from its two parts.
 */
#include "platform/extent_names.h"

#include <cerrno>

#include "platform/strings.h"

CYvError ExtentNameConverter::GetFileNameAndExtentNumber(const std::string& extentName, std::string& container,
                                                         uint64_t& number)
{
    const size_t slash = extentName.rfind('/');
    if (slash == std::string::npos)
        return FXErrorUtil::ErrorErrNo(FX_LOCATION, EINVAL, "An extent name has no container part");
    const std::string digits = extentName.substr(slash + 1);
    // 20 digits hold every 64-bit number; the sum below is checked against wrapping.
    if (digits.empty() || digits.size() > 20)
        return FXErrorUtil::ErrorErrNo(FX_LOCATION, EINVAL, "An extent name does not end in an extent number");
    uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return FXErrorUtil::ErrorErrNo(FX_LOCATION, EINVAL, "An extent name does not end in an extent number");
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests the next step before taking it, since unsigned arithmetic wraps silently. After
        // 1844674407370955161 a 5 still fits and gives UINT64_MAX, while for a 6 the limit drops
        // to 1844674407370955160 and the name is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return FXErrorUtil::ErrorErrNo(FX_LOCATION, ERANGE, "The extent number of an extent name is too large");
        value = value * 10 + digit;
    }
    // The outputs are set only after the last check, which is what leaves them untouched on
    // failure.
    container = extentName.substr(0, slash);
    number = value;
    return CYvError::Success();
}

std::string ExtentNameConverter::MakeExtentName(const std::string& container, uint64_t number)
{
    std::string name = container;
    TrimRight(name, "/");
    return name + "/" + std::to_string(number);
}
