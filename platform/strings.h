// String helpers of the utility library: bounded copies, case-insensitive compares, FXString,
// CYvString, owned character buffers and trimming.
#pragma once

#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Result codes of StringCbCopyA (in the manner of HRESULTs).
constexpr int32_t STRSAFE_S_OK = 0;
constexpr int32_t STRSAFE_E_INVALID_PARAMETER = static_cast<int32_t>(0x80070057u);
constexpr int32_t STRSAFE_E_INSUFFICIENT_BUFFER = static_cast<int32_t>(0x8007007Au);

// Copies at most size - 1 characters and always terminates. 0 when all of src fitted,
// STRSAFE_E_INSUFFICIENT_BUFFER when it was cut, STRSAFE_E_INVALID_PARAMETER (nothing copied)
// for a size of 0 or above 0x7FFFFFFF or a null dst. A null src copies "".
int32_t StringCbCopyA(char* dst, size_t size, const char* src);

inline int _stricmp(const char* a, const char* b)
{
    return strcasecmp(a, b);
}
inline int _strnicmp(const char* a, const char* b, size_t n)
{
    return strncasecmp(a, b, n);
}

// strcmp with null taken as "".
int Safe_strcmp(const char* a, const char* b);

// Removes trailing characters found in `chars` (TrimRight(path, "/")).
std::string& TrimRight(std::string& text, const char* chars);
// Removes the last `separator`-separated segment together with its separator: "/a/b" gives
// "/a", "/a" gives "" (the caller reads that as "/"), a text without separator gives "".
std::string& TrimRightSegment(std::string& path, const char* separator);

class FXString {
public:
    // 0 when the first length(prefix) characters of s equal prefix. Null is taken as "".
    static int CompareLeft(std::string_view s, std::string_view prefix);
    static int CompareLeft(const char* s, const char* prefix);
    static int CompareLeftNoCase(std::string_view s, std::string_view prefix);
    static int CompareLeftNoCase(const char* s, const char* prefix);
    // true when s ends with suffix; false when suffix is longer than s.
    static bool MatchRight(std::string_view s, std::string_view suffix);
    static bool MatchRight(const char* s, const char* suffix);
    static bool MatchRightNoCase(std::string_view s, std::string_view suffix);
    static bool MatchRightNoCase(const char* s, const char* suffix);
    static int CompareNoCase(std::string_view a, std::string_view b);
    static int CompareNoCase(const char* a, const char* b);
    static std::string ToString(const char* s) { return s ? std::string(s) : std::string(); }
    static std::string ToString(std::string_view s) { return std::string(s); }

    // Splits at every `separator`. Option 0 leaves out empty elements; option 1 keeps them, so
    // "/a/b" gives "", "a", "b". Returns the number of elements.
    static size_t Split(std::string_view text, std::string_view separator, std::vector<std::string>& out,
                        int option = 0);
    // One pass, left to right; returns the number of replacements (0 for an empty `from`).
    // `options` is reserved (0).
    static int ReplaceAll(std::string& text, std::string_view from, std::string_view to, int options = 0);
    static std::string CopyAndReplaceAll(std::string_view text, std::string_view from, std::string_view to);
    // Removes trailing characters of `chars` (white space by default).
    static std::string& TrimRight(std::string& text, const char* chars = " \t\r\n");
    // Remove every leading / trailing repetition of `part`.
    static std::string& RemoveLeft(std::string& text, std::string_view part);
    static std::string& RemoveRight(std::string& text, std::string_view part);
};

// The utility library's string.
class CYvString {
public:
    CYvString() = default;
    CYvString(const char* text) : text_(text ? text : "") {}  // NOLINT: converts like a text
    CYvString(std::string text) : text_(std::move(text)) {}   // NOLINT
    CYvString& operator+=(const char* text)
    {
        if (text)
            text_ += text;
        return *this;
    }
    CYvString& operator+=(const CYvString& other)
    {
        text_ += other.text_;
        return *this;
    }
    CYvString operator+(const CYvString& other) const { return CYvString(text_ + other.text_); }
    CYvString operator+(const char* text) const { return text ? CYvString(text_ + text) : *this; }
    const char* c_str() const { return text_.empty() ? "" : text_.c_str(); }
    operator const char*() const { return c_str(); }  // NOLINT
    size_t Length() const { return text_.size(); }
    const std::string& str() const { return text_; }
    bool operator<(const CYvString& other) const { return Safe_strcmp(c_str(), other.c_str()) < 0; }
    bool operator==(const CYvString& other) const { return text_ == other.text_; }
    // Compares the texts (not the pointers) and keeps `s == "x"` unambiguous.
    bool operator==(const char* other) const { return text_ == (other ? other : ""); }

private:
    std::string text_;
};

// An owned (or borrowed) array.
template <typename T>
class CAutoMemory {
public:
    CAutoMemory() = default;
    explicit CAutoMemory(size_t size) : ptr_(size ? new T[size]() : nullptr), size_(size), owned_(size != 0) {}
    // Borrows `ptr`; the destructor leaves it alone unless `owned` is true.
    CAutoMemory(T* ptr, size_t size, bool owned) : ptr_(ptr), size_(size), owned_(owned) {}
    ~CAutoMemory()
    {
        if (owned_)
            Release();
    }
    CAutoMemory(const CAutoMemory&) = delete;
    CAutoMemory& operator=(const CAutoMemory&) = delete;

    T* Ptr() { return size_ ? ptr_ : nullptr; }
    const T* Ptr_const() const { return size_ ? ptr_ : nullptr; }
    size_t Size() const { return size_; }
    // Frees the buffer and zeroes pointer and size.
    void Release()
    {
        delete[] ptr_;
        ptr_ = nullptr;
        size_ = 0;
        owned_ = false;
    }

private:
    T* ptr_ = nullptr;
    size_t size_ = 0;
    bool owned_ = false;
};

namespace wqcast {
template <typename T>
constexpr unsigned long lu(T value)
{
    return static_cast<unsigned long>(value);
}
template <typename T>
constexpr unsigned long long llu(T value)
{
    return static_cast<unsigned long long>(value);
}
}  // namespace wqcast
