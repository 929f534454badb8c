// Time stamps and intervals of the utility layer: signed 64-bit counts of 100-nanosecond ticks.
#pragma once

#include <cstdint>

class CTimeInterval {
public:
    static constexpr long long kTicksPerSecond = 10000000LL;
    static constexpr long long kTicksPerMillisecond = 10000LL;

    constexpr CTimeInterval() = default;
    constexpr explicit CTimeInterval(long long ticks) : ticks_(ticks) {}

    static constexpr CTimeInterval FromSeconds(long long seconds) { return CTimeInterval(seconds * kTicksPerSecond); }

    constexpr bool IsClear() const { return ticks_ == 0; }
    // Whole milliseconds; the remainder is cut off (1.9999 ms gives 1).
    constexpr long long AsMilliseconds() const { return ticks_ / kTicksPerMillisecond; }
    constexpr double AsSeconds() const { return static_cast<double>(ticks_) / 1e7; }
    constexpr long long Ticks() const { return ticks_; }

private:
    long long ticks_ = 0;
};

// 0 is the clear stamp, 0x7FFFFFFFFFFFFFFF the filled (infinite) one; anything else counts
// ticks since 1601-01-01 UTC.
class CTimeStamp {
public:
    static constexpr long long kFilled = 0x7FFFFFFFFFFFFFFFLL;
    // Ticks between 1601-01-01 and 1970-01-01.
    static constexpr long long kUnixEpochTicks = 116444736000000000LL;

    constexpr CTimeStamp() = default;
    constexpr explicit CTimeStamp(long long ticks) : ticks_(ticks) {}

    // A Unix time of 0 stands for "no time" and gives the clear stamp.
    static constexpr CTimeStamp FromUnixTime(long long unixTime)
    {
        return unixTime == 0 ? CTimeStamp() : CTimeStamp(unixTime * CTimeInterval::kTicksPerSecond + kUnixEpochTicks);
    }
    static constexpr CTimeStamp Filled() { return CTimeStamp(kFilled); }

    constexpr bool IsClear() const { return ticks_ == 0; }
    constexpr bool IsFilled() const { return ticks_ == kFilled; }
    constexpr long long AsUnixTime() const
    {
        if (IsClear())
            return 0;
        if (IsFilled())
            return kFilled;
        return (ticks_ - kUnixEpochTicks) / CTimeInterval::kTicksPerSecond;
    }
    constexpr long long Ticks() const { return ticks_; }

    constexpr bool operator==(const CTimeStamp&) const = default;

private:
    long long ticks_ = 0;
};
