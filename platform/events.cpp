#include "platform/events.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/journal.h"
#include "platform/log.h"

namespace {

EvArgument numberArgument(int type, uint64_t bits)
{
    EvArgument a;
    a.type = type;
    a.number = bits;
    return a;
}

nlohmann::json argumentsToJson(const std::vector<EvArgument>& args)
{
    nlohmann::json list = nlohmann::json::array();
    for (const EvArgument& a : args) {
        nlohmann::json item;
        item["type"] = a.type;
        if (a.type == 5)
            item["value"] = static_cast<int32_t>(static_cast<uint32_t>(a.number));
        else if (a.type == 10)
            item["value"] = a.number;
        else
            item["value"] = a.text;
        list.push_back(item);
    }
    return list;
}

std::string argumentText(const EvArgument& a)
{
    if (a.type == 5)
        return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(a.number)));
    if (a.type == 10)
        return std::to_string(a.number);
    return a.text;
}

struct CatalogueEntry {
    uint32_t code;
    const char* text;
};

// Our own texts for the codes that reach results lines and the operator.
const CatalogueEntry kCatalogue[] = {
    {0x1700000a, "Reading the backup data failed"},
    {0x1700000b, "Insufficient memory"},
    {0x1700000f, "Unknown file type"},
    {0x17000012, "Writing data failed"},
    {0x17000014, "Setting owner, mode or times failed"},
    {0x17000017, "Creating or opening the item failed"},
    {0x17000028, "Cannot create a semaphore"},
    {0x17000029, "Unexpected control message at job start"},
    {0x1700002a, "Cannot create a thread"},
    {0x1700002d, "Cannot compute the destination path"},
    {0x1700002e, "Path translation failed"},
    {0x17000036, "Cannot obtain the file-system agent directory"},
    {0x17000039, "Path is shorter than the strip level"},
    {0x1700003b, "Cannot switch back to the restore user"},
    {0x1700003e, "Restore of the item failed"},
    {0x1700003f, "Restored"},
    {0x17000040, "A copy on disk was left in place"},
    {0x17000046, "Destination is full"},
    {0x1700004c, "Destination is a running program"},
    {0x1700005b, "Item is not in the mapping"},
    {0x1700005c, "Mapping gives an empty destination"},
    {0x1700005e, "Item is unreadable on the media"},
    {0x1700005f, "Access-control lists are not supported at the destination"},
    {0x17000060, "Applying the access-control lists failed"},
    {0x17000065, "Destination is missing, item not restored"},
    {0x17000070, "Reason:"},
    {0x17000071, "Path is already a conflict copy"},
    {0x17000072, "Stub cannot be restored here"},
    {0x17000073, "Cannot impersonate the user"},
    {0x17000076, "Delete entry handled"},
    {0x17000077, "Deleted by the delete replay"},
    {0x1700008a, "Cloud connection error"},
    {0x1700008c, "Destination exists and is not overwritten"},
    {0x17000094, "Extent not restored (validate only)"},
    {0x170000a7, "Access-control list passthrough condition not met"},
    {0x170000ad, "Restore user may not read the item"},
    {0x170000b5, "Cannot mount the share"},
    {0x1c000082, "Insufficient memory"},
    {0x13000359, "Cannot prepare the staging path"},
};

}  // namespace

EvEvent& EvEvent::operator<<(int value)
{
    add(numberArgument(5, static_cast<uint32_t>(value)));
    return *this;
}
EvEvent& EvEvent::operator<<(unsigned int value)
{
    add(numberArgument(5, value));
    return *this;
}
EvEvent& EvEvent::operator<<(unsigned long value)
{
    add(numberArgument(10, value));
    return *this;
}
EvEvent& EvEvent::operator<<(unsigned long long value)
{
    add(numberArgument(10, value));
    return *this;
}
EvEvent& EvEvent::operator<<(long value)
{
    add(numberArgument(10, static_cast<uint64_t>(value)));
    return *this;
}
EvEvent& EvEvent::operator<<(long long value)
{
    add(numberArgument(10, static_cast<uint64_t>(value)));
    return *this;
}
EvEvent& EvEvent::operator<<(const char* text)
{
    EvArgument a;
    a.type = 11;
    a.text = text ? text : "";
    add(std::move(a));
    return *this;
}
EvEvent& EvEvent::operator<<(const std::string& text)
{
    return *this << text.c_str();
}

void EvEvent::add(EvArgument argument)
{
    std::lock_guard<std::mutex> guard(lock_);
    args_.push_back(std::move(argument));
}

std::vector<EvArgument> EvEvent::pendingArguments() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return args_;
}

int EvEvent::raise(const char* severity, uint32_t code)
{
    std::vector<EvArgument> args;
    {
        std::lock_guard<std::mutex> guard(lock_);
        args.swap(args_);
    }
    char hex[16];
    snprintf(hex, sizeof hex, "0x%08x", code);
    std::string text = FsrFormatEventText(code, args);
    FSR_LOG(1, "Event %s %s: %s", severity, hex, text.c_str());
    nlohmann::json line;
    line["kind"] = "event";
    line["severity"] = severity;
    line["code"] = hex;
    line["args"] = argumentsToJson(args);
    line["job"] = jobId_.load();
    line["text"] = text;
    FsrJournal::Append(std::move(line));
    return 0;
}

int EvEvent::CriticalEvent(uint32_t code, int, int) { return raise("critical", code); }
int EvEvent::MajorEvent(uint32_t code, int, int) { return raise("major", code); }
int EvEvent::MinorEvent(uint32_t code, int, int) { return raise("minor", code); }

int EvEvent::evPrintf(uint32_t code, char* buffer, size_t size, int)
{
    if (!buffer || size == 0)
        return 0;
    std::string text = FsrFormatEventText(code, pendingArguments());
    size_t n = std::min(text.size(), size - 1);
    memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

std::string FsrCatalogueText(uint32_t code)
{
    for (const CatalogueEntry& e : kCatalogue)
        if (e.code == code)
            return e.text;
    char text[32];
    snprintf(text, sizeof text, "Event 0x%08x", code);
    return text;
}

std::string FsrFormatEventText(uint32_t code, const std::vector<EvArgument>& args)
{
    std::string text = FsrCatalogueText(code);
    if (args.empty())
        return text;
    text += " [";
    for (size_t i = 0; i < args.size(); ++i) {
        if (i)
            text += ", ";
        text += argumentText(args[i]);
    }
    text += "]";
    return text;
}

std::string FsrArgumentsJson(const std::vector<EvArgument>& args)
{
    return argumentsToJson(args).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int EvDebugFileInstance::initialize(int64_t job)
{
    jobId = job;
    return 0;
}

void EvDebug::Debug(const char* function, const char* format, ...)
{
    // Nothing is formatted for a level that is not written.
    std::shared_ptr<CLogWriterInterface> writer = fsrLogWriterFor(kLevel);
    if (!writer)
        return;
    va_list args;
    va_start(args, format);
    writer->WriteV(kLevel, function ? function : "", 0, 0, format, args);
    va_end(args);
}

void EvDebug::DebugJob(const char* function, const char* format, ...)
{
    std::shared_ptr<CLogWriterInterface> writer = fsrLogWriterFor(kLevel);
    if (!writer)
        return;
    uint64_t job = instance_ && instance_->jobId != -1 ? static_cast<uint64_t>(instance_->jobId) : 0;
    va_list args;
    va_start(args, format);
    writer->WriteV(kLevel, function ? function : "", 0, job, format, args);
    va_end(args);
}
