/*
 * Implements the text helpers on two layers: overloads taking C strings turn null into an empty
 * view and pass it on, while the view overloads do the work. The trimming, removing and replacing
 * functions change the caller's string in place, and most return it for chaining. Case-insensitive
 * compares go through the C library, so they stop at an embedded NUL.
 */
#include "platform/strings.h"

#include <cstring>

namespace {

std::string_view view(const char* s)
{
    return s ? std::string_view(s) : std::string_view();
}

bool equalNoCase(std::string_view a, std::string_view b)
{
    // The sizes are compared first, so one length bounds both sides; the empty test keeps a view's
    // null data pointer away from strncasecmp.
    return a.size() == b.size() && (a.empty() || strncasecmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace

int32_t StringCbCopyA(char* dst, size_t size, const char* src)
{
    if (size == 0 || size > 0x7FFFFFFFu || !dst)
        return STRSAFE_E_INVALID_PARAMETER;
    std::string_view text = view(src);
    // One byte is kept for the terminator: with size 4, "abc" fits whole, while "abcd" gives n = 3
    // and is reported as cut.
    size_t n = text.size() < size ? text.size() : size - 1;
    memcpy(dst, text.data(), n);
    dst[n] = '\0';
    return n == text.size() ? STRSAFE_S_OK : STRSAFE_E_INSUFFICIENT_BUFFER;
}

int Safe_strcmp(const char* a, const char* b)
{
    return strcmp(a ? a : "", b ? b : "");
}

std::string& TrimRight(std::string& text, const char* chars)
{
    size_t end = text.find_last_not_of(chars ? chars : "");
    // No character to keep means the whole text goes, so "///" trimmed of "/" becomes empty. An
    // empty set of characters removes nothing.
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

std::string& TrimRightSegment(std::string& path, const char* separator)
{
    std::string_view sep = view(separator);
    size_t at = sep.empty() ? std::string::npos : path.rfind(sep);
    // A trailing separator counts as the last one, so "/a/b/" becomes "/a/b". An empty separator
    // clears the path.
    path.erase(at == std::string::npos ? 0 : at);
    return path;
}

int FXString::CompareLeft(std::string_view s, std::string_view prefix)
{
    // A text shorter than the prefix compares unequal: "ab" against "abc" is negative.
    return s.substr(0, prefix.size()).compare(prefix);
}

int FXString::CompareLeft(const char* s, const char* prefix)
{
    return CompareLeft(view(s), view(prefix));
}

int FXString::CompareLeftNoCase(std::string_view s, std::string_view prefix)
{
    // Bounded copies so that neither side needs a terminator.
    std::string a(s.substr(0, prefix.size())), b(prefix);
    return _strnicmp(a.c_str(), b.c_str(), b.size());
}

int FXString::CompareLeftNoCase(const char* s, const char* prefix)
{
    return CompareLeftNoCase(view(s), view(prefix));
}

bool FXString::MatchRight(std::string_view s, std::string_view suffix)
{
    // The size test must come first, since the unsigned subtraction would wrap and substr would
    // throw. An empty suffix matches any text.
    return suffix.size() <= s.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool FXString::MatchRight(const char* s, const char* suffix)
{
    return MatchRight(view(s), view(suffix));
}

bool FXString::MatchRightNoCase(std::string_view s, std::string_view suffix)
{
    return suffix.size() <= s.size() && equalNoCase(s.substr(s.size() - suffix.size()), suffix);
}

bool FXString::MatchRightNoCase(const char* s, const char* suffix)
{
    return MatchRightNoCase(view(s), view(suffix));
}

int FXString::CompareNoCase(std::string_view a, std::string_view b)
{
    return _stricmp(std::string(a).c_str(), std::string(b).c_str());
}

int FXString::CompareNoCase(const char* a, const char* b)
{
    return _stricmp(a ? a : "", b ? b : "");
}

size_t FXString::Split(std::string_view text, std::string_view separator, std::vector<std::string>& out, int option)
{
    out.clear();
    auto add = [&](std::string_view part) {
        if (!part.empty() || option == 1)
            out.emplace_back(part);
    };
    // Searching for an empty separator would match without advancing, so the text is taken as a
    // single element.
    if (separator.empty()) {
        add(text);
        return out.size();
    }
    // Paths are split for every item: count first, so the vector grows once.
    size_t parts = 1;
    for (size_t at = 0; (at = text.find(separator, at)) != std::string_view::npos; at += separator.size())
        ++parts;
    // An upper bound under option 0, where empty parts are dropped: "/a/b" counts 3 but yields 2.
    out.reserve(parts);
    size_t start = 0;
    for (size_t at; (at = text.find(separator, start)) != std::string_view::npos; start = at + separator.size())
        add(text.substr(start, at - start));
    add(text.substr(start));
    return out.size();
}

int FXString::ReplaceAll(std::string& text, std::string_view from, std::string_view to, int)
{
    if (from.empty())
        return 0;
    int count = 0;
    std::string out;
    size_t start = 0;
    // The search resumes after the match in the source and does not look at inserted text, so
    // replacing "a" by "ab" in "aa" ends with "abab".
    for (size_t at; (at = text.find(from, start)) != std::string::npos; start = at + from.size()) {
        out.append(text, start, at - start);
        out.append(to);
        ++count;
    }
    // The text is left untouched until this swap, so from and to may be views into it.
    if (count) {
        out.append(text, start, std::string::npos);
        text.swap(out);
    }
    return count;
}

std::string FXString::CopyAndReplaceAll(std::string_view text, std::string_view from, std::string_view to)
{
    std::string copy(text);
    ReplaceAll(copy, from, to);
    return copy;
}

std::string& FXString::TrimRight(std::string& text, const char* chars)
{
    // The leading :: selects the free function; without it this would call itself forever.
    return ::TrimRight(text, chars);
}

std::string& FXString::RemoveLeft(std::string& text, std::string_view part)
{
    // An empty part would match at the same position endlessly.
    if (part.empty())
        return text;
    size_t start = 0;
    while (text.compare(start, part.size(), part) == 0)
        start += part.size();
    // Erasing once after the scan moves the remaining text a single time; "aaab" without "aa"
    // gives "ab".
    text.erase(0, start);
    return text;
}

std::string& FXString::RemoveRight(std::string& text, std::string_view part)
{
    if (part.empty())
        return text;
    // The end is tested again after each cut, so part must not be a view into text, which changes
    // inside the loop.
    while (MatchRight(std::string_view(text), part))
        text.erase(text.size() - part.size());
    return text;
}
