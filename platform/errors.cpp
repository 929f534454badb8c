/*
 * Builds error values from a 32-bit code plus shared details and passes them up. The three
 * factories funnel through make(), which packs a facility and the low bits of the value into the
 * code and keeps the full value in the details; the queries at the end read the details, not the
 * code. On the way up Push adds locations to the trail, which AsString prints oldest first.
 */
#include "platform/errors.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Codes in the manner of Windows result codes: severity bit set, a facility per kind.
constexpr uint32_t kSeverityError = 0x80000000u;
constexpr uint32_t kFacilityWin32 = 7u << 16;
constexpr uint32_t kFacilityErrNo = 0x0A00u << 16;
constexpr uint32_t kFacilityEvent = 0x0B00u << 16;

// Only the low 16 bits of the value fit into the code: Win32 14 gives 0x8007000E, errno 2 gives
// 0x8A000002. The event codes 0x170000b6 and 0x3e0000b6 both give 0x8B0000B6, so events are told
// apart by GetEventMessage. The severity bit makes the signed code negative, which is what IsError
// tests, even for a value of 0.
CYvError make(uint32_t facility, FXErrorPrivate::Kind kind, int64_t value, const FXCodeLocation& where,
              const char* text)
{
    auto details = std::make_shared<FXErrorPrivate>();
    details->kind = kind;
    details->value = value;
    details->text = text ? text : "";
    char loc[512];
    snprintf(loc, sizeof loc, "%s:%d %s", where.file, where.line, where.function);
    details->trail.emplace_back(loc);
    int32_t code = static_cast<int32_t>(kSeverityError | facility | (static_cast<uint32_t>(value) & 0xFFFFu));
    return CYvError(code, std::move(details));
}

}  // namespace

CYvError& CYvError::Push(const FXCodeLocation& where)
{
    // A success has no details yet; it gets them here while its code stays 0. Copies of an error
    // share one trail, so a step pushed on one shows in the others.
    if (!details_)
        details_ = std::make_shared<FXErrorPrivate>();
    char loc[512];
    snprintf(loc, sizeof loc, "%s:%d %s", where.file, where.line, where.function);
    details_->trail.emplace_back(loc);
    return *this;
}

CYvError& CYvError::Push(const FXCodeLocation& where, const char* format, ...)
{
    Push(where);
    char note[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(note, sizeof note, format, args);
    va_end(args);
    // The plain Push has just added the last entry, so the note joins its own location, as in
    // "a.cpp:12 f: note".
    details_->trail.back() += std::string(": ") + note;
    return *this;
}

std::string CYvError::AsString(int format) const
{
    std::string text = details_ ? details_->text : std::string();
    // The system's text stands in only when the factory was given a null or empty one.
    if (details_ && details_->kind == FXErrorPrivate::ErrNo && text.empty())
        text = strerror(static_cast<int>(details_->value));
    if (format == 1)
        return text;
    char head[64];
    snprintf(head, sizeof head, "0x%08X", static_cast<uint32_t>(code_));
    std::string out = std::string(head) + (text.empty() ? "" : ": " + text);
    if (details_)
        for (const auto& step : details_->trail)
            out += " [" + step + "]";
    return out;
}

namespace FXErrorUtil {

CYvError ErrorWin32(const FXCodeLocation& where, int32_t win32Code, const char* text)
{
    return make(kFacilityWin32, FXErrorPrivate::Win32, win32Code, where, text);
}

CYvError ErrorErrNo(const FXCodeLocation& where, int err, const char* text)
{
    return make(kFacilityErrNo, FXErrorPrivate::ErrNo, err, where, text);
}

CYvError ErrorEventMessage(const FXCodeLocation& where, uint32_t eventCode, const char* text)
{
    return make(kFacilityEvent, FXErrorPrivate::EventMessage, eventCode, where, text);
}

uint32_t GetEventMessage(const CYvError& error)
{
    const FXErrorPrivate* d = error.Details();
    return d && d->kind == FXErrorPrivate::EventMessage ? static_cast<uint32_t>(d->value) : 0;
}

bool IsWin32(const CYvError& error, int32_t win32Code)
{
    const FXErrorPrivate* d = error.Details();
    return error.IsError() && d && d->kind == FXErrorPrivate::Win32 && d->value == win32Code;
}

bool IsErrNo(const CYvError& error, int err)
{
    const FXErrorPrivate* d = error.Details();
    return error.IsError() && d && d->kind == FXErrorPrivate::ErrNo && d->value == err;
}

}  // namespace FXErrorUtil
