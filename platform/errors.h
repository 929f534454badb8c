// Error values of the utility library: a signed 32-bit code (negative = error) with shared details.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct FXCodeLocation {
    FXCodeLocation(const char* file, const char* function, int line) : file(file), function(function), line(line) {}
    const char* file;
    const char* function;
    int line;
};

#define FX_LOCATION FXCodeLocation(__FILE__, __func__, __LINE__)

// What an error carries besides its code. Shared between copies of one error.
struct FXErrorPrivate {
    enum Kind { None, Win32, ErrNo, EventMessage };
    Kind kind = None;
    int64_t value = 0;  // the Win32 code, errno value or event code
    std::string text;
    std::vector<std::string> trail;  // locations pushed on the way up
};

class CYvError {
public:
    CYvError() = default;
    CYvError(int32_t code, std::shared_ptr<FXErrorPrivate> details) : code_(code), details_(std::move(details)) {}

    static CYvError Success() { return CYvError(); }

    bool IsError() const { return code_ < 0; }
    int32_t GetCode() const { return code_; }
    const FXErrorPrivate* Details() const { return details_.get(); }

    // Adds the caller's location (and an optional note) before the error is passed up.
    CYvError& Push(const FXCodeLocation& where);
    CYvError& Push(const FXCodeLocation& where, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // Format 1: the text alone; format 2: code, text and the trail of locations.
    std::string AsString(int format = 2) const;

private:
    int32_t code_ = 0;
    std::shared_ptr<FXErrorPrivate> details_;
};

namespace FXErrorUtil {
// Windows-style codes used by the restore.
constexpr int32_t kWin32OutOfMemory = 14;
constexpr int32_t kWin32FunctionFailed = 1627;
constexpr int32_t kWin32NotFound = 1168;
constexpr int32_t kWin32Newer = 774;

CYvError ErrorWin32(const FXCodeLocation& where, int32_t win32Code, const char* text);
CYvError ErrorErrNo(const FXCodeLocation& where, int err, const char* text);
CYvError ErrorEventMessage(const FXCodeLocation& where, uint32_t eventCode, const char* text);
// The event code an error carries, 0 when it carries none.
uint32_t GetEventMessage(const CYvError& error);
bool IsWin32(const CYvError& error, int32_t win32Code);
bool IsErrNo(const CYvError& error, int err);
}  // namespace FXErrorUtil
