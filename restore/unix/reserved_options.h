// The syntax of the initial data's reserved option string (docs/settings.md, "Reserved option
// string"): options separated by ';', each `#KEY="VALUE"` (the '#' and the quotes may be left out).
// CReservedOptions only reads the text; what the keys mean is read into the companion by
// FclRestoreUNIX::ParseInitDataReservedString, which is defined beside it in reserved_options.cpp.
//
// Bounded: the text, the number of options and the length of a key have fixed limits, and one pass
// over the text reads it. Error texts name a key and a byte offset, never a value, because values
// may carry credentials.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class CReservedOptions {
public:
    static constexpr size_t kMaxLength = 1024 * 1024;  // larger than any mount description we expect
    static constexpr size_t kMaxOptions = 1024;
    static constexpr size_t kMaxKeyLength = 64;

    // Reads `text`. False when it is malformed: `error` then says where and why, and no option is kept.
    bool parse(std::string_view text, std::string& error);

    // The options in the order written; each key appears once.
    const std::vector<std::pair<std::string, std::string>>& options() const { return options_; }
    // The value of `key`, null when it is absent.
    const std::string* find(std::string_view key) const;

private:
    std::vector<std::pair<std::string, std::string>> options_;
};

// Decimal numbers of the option values: digits with an optional '-' (signed form only), nothing
// around them, within the type's range.
bool ParseReservedInt(std::string_view text, int32_t& out);
bool ParseReservedUInt(std::string_view text, uint32_t& out);
