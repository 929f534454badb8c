#include "restore/unix/reserved_options.h"

#include <charconv>

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isKeyChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '.' || c == '-';
}

template <typename T>
bool parseDecimal(std::string_view text, T& out)
{
    if (text.empty() || text.front() == '+')
        return false;
    T value{};
    const char* end = text.data() + text.size();
    auto [at, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || at != end)
        return false;
    out = value;
    return true;
}

// One left-to-right reader over the text; every step moves forward, so the parse is linear.
class Reader {
public:
    Reader(std::string_view text, std::string& error) : text_(text), error_(error) {}

    bool run(std::vector<std::pair<std::string, std::string>>& out)
    {
        for (;;) {
            skipBlanks();
            if (at_ == text_.size())
                return true;
            if (text_[at_] == ';') {  // empty options (";;", a leading ';') are allowed
                ++at_;
                continue;
            }
            std::pair<std::string, std::string> option;
            if (!readOption(option))
                return false;
            for (const auto& seen : out)
                if (seen.first == option.first)
                    return fail("option [" + option.first + "] is given twice");
            if (out.size() == CReservedOptions::kMaxOptions)
                return fail("more than " + std::to_string(CReservedOptions::kMaxOptions) + " options");
            out.push_back(std::move(option));
        }
    }

private:
    bool readOption(std::pair<std::string, std::string>& option)
    {
        if (text_[at_] == '#')
            ++at_;
        const size_t keyStart = at_;
        while (at_ < text_.size() && isKeyChar(text_[at_]))
            ++at_;
        option.first.assign(text_.substr(keyStart, at_ - keyStart));
        if (option.first.empty())
            return fail("an option without a key");
        if (option.first.size() > CReservedOptions::kMaxKeyLength)
            return fail("a key longer than " + std::to_string(CReservedOptions::kMaxKeyLength) + " characters");
        skipBlanks();
        if (at_ == text_.size() || text_[at_] != '=')
            return fail("option [" + option.first + "] has no '=' after its key");
        ++at_;
        skipBlanks();
        if (at_ < text_.size() && text_[at_] == '"') {
            if (!readQuoted(option))
                return false;
            skipBlanks();
            if (at_ < text_.size() && text_[at_] != ';')
                return fail("option [" + option.first + "] has text after its closing quote");
        } else {
            const size_t valueStart = at_;
            while (at_ < text_.size() && text_[at_] != ';') {
                if (text_[at_] == '"')
                    return fail("option [" + option.first + "] has a quote inside an unquoted value");
                ++at_;
            }
            size_t valueEnd = at_;
            while (valueEnd > valueStart && isBlank(text_[valueEnd - 1]))
                --valueEnd;
            option.second.assign(text_.substr(valueStart, valueEnd - valueStart));
        }
        return true;
    }

    // A quoted value: \" and \\ stand for themselves, any other backslash is kept as it is.
    bool readQuoted(std::pair<std::string, std::string>& option)
    {
        ++at_;
        for (;;) {
            if (at_ == text_.size())
                return fail("option [" + option.first + "] has no closing quote");
            const char c = text_[at_++];
            if (c == '"')
                return true;
            if (c == '\\' && at_ < text_.size() && (text_[at_] == '"' || text_[at_] == '\\')) {
                option.second += text_[at_++];
                continue;
            }
            option.second += c;
        }
    }

    void skipBlanks()
    {
        while (at_ < text_.size() && isBlank(text_[at_]))
            ++at_;
    }

    bool fail(const std::string& why)
    {
        error_ = why + " (at byte " + std::to_string(at_) + ")";
        return false;
    }

    std::string_view text_;
    std::string& error_;
    size_t at_ = 0;
};

}  // namespace

bool CReservedOptions::parse(std::string_view text, std::string& error)
{
    options_.clear();
    if (text.size() > kMaxLength) {
        error = "the text is longer than " + std::to_string(kMaxLength) + " bytes";
        return false;
    }
    if (text.find('\0') != std::string_view::npos) {
        error = "the text holds a NUL byte";
        return false;
    }
    std::vector<std::pair<std::string, std::string>> read;
    if (!Reader(text, error).run(read))
        return false;
    options_ = std::move(read);
    return true;
}

const std::string* CReservedOptions::find(std::string_view key) const
{
    for (const auto& option : options_)
        if (option.first == key)
            return &option.second;
    return nullptr;
}

bool ParseReservedInt(std::string_view text, int32_t& out)
{
    return parseDecimal(text, out);
}

bool ParseReservedUInt(std::string_view text, uint32_t& out)
{
    if (!text.empty() && text.front() == '-')
        return false;
    return parseDecimal(text, out);
}
