/*
 * Collects typed arguments for job events, turns codes into readable texts and writes both to the
 * log and the journal. The stream operators append to a list under the object's lock; raise()
 * takes the whole list, formats it with the catalogue text and hands one JSON line to the journal.
 * evPrintf formats from a copy of the same list and consumes nothing. The debug output at the end
 * is separate and goes straight to the log writer.
 */
#include "platform/events.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/error_codes.h"
#include "platform/journal.h"
#include "platform/log.h"

namespace {

// Takes the raw bits, so the caller must already have narrowed a 32-bit value; the type decides
// later how the bits are read back.
EvArgument numberArgument(int type, uint64_t bits)
{
    EvArgument a;
    a.type = type;
    a.number = bits;
    return a;
}

// The type numbers are read here and in argumentText in the same way, so a new type has to be
// added to both. An empty list gives an empty array, not null.
nlohmann::json argumentsToJson(const std::vector<EvArgument>& args)
{
    nlohmann::json list = nlohmann::json::array();
    for (const EvArgument& a : args) {
        nlohmann::json item;
        item["type"] = a.type;
        // The detour through 32 unsigned bits restores the sign: the stored 0x00000000FFFFFFFF
        // comes out as -1.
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
    {FCL_ERR_PIPELINE_READ, "Reading the backup data failed"},
    {FCL_ERR_NO_MEMORY, "Insufficient memory"},
    {FCL_ERR_INVALID_MODE, "Unknown file type"},
    {FCL_ERR_WRITE, "Writing data failed"},
    {FCL_ERR_ATTRIBUTE, "Setting owner, mode or times failed"},
    {FCL_ERR_CREATE, "Creating or opening the item failed"},
    {FCL_ERR_SEMAPHORE, "Cannot create a semaphore"},
    {FCL_ERR_WRONG_FIRST_MESSAGE, "Unexpected control message at job start"},
    {FCL_ERR_THREAD, "Cannot create a thread"},
    {FCL_ERR_DESTINATION_PATH, "Cannot compute the destination path"},
    {FCL_ERR_TRANSLATE_PATH, "Path translation failed"},
    {FCL_ERR_RESTART_FILE, "Cannot keep the restart file of the job"},
    {FCL_ERR_AGENT_DIR, "Cannot obtain the file-system agent directory"},
    {FCL_ERR_STRIP_LEVEL, "Path is shorter than the strip level"},
    {FCL_ERR_IMPERSONATION, "Cannot switch back to the restore user"},
    {FCL_ERR_FAILED, "Restore of the item failed"},
    {FCL_ERR_RESTORED, "Restored"},
    {FCL_ERR_NOT_OVERWRITTEN, "A copy on disk was left in place"},
    {FCL_ERR_DISK_FULL, "Destination is full"},
    {FCL_ERR_TEXT_FILE_BUSY, "Destination is a running program"},
    {FCL_ERR_NOT_MAPPED, "Item is not in the mapping"},
    {FCL_ERR_MAPPED_EXCLUDED, "Mapping gives an empty destination"},
    {FCL_ERR_READ_FAILED, "Item is unreadable on the media"},
    {FCL_ERR_ACL_UNSUPPORTED, "Access-control lists are not supported at the destination"},
    {FCL_ERR_ACL_SET, "Applying the access-control lists failed"},
    {FCL_ERR_NOT_PRESENT, "Destination is missing, item not restored"},
    {FCL_ERR_REASON_LABEL, "Reason:"},
    {FCL_ERR_CONFLICT_DONE, "Path is already a conflict copy"},
    {FCL_ERR_STUB_NOT_RESTORABLE, "Stub cannot be restored here"},
    {FCL_ERR_IMPERSONATE_USER, "Cannot impersonate the user"},
    {FCL_ERR_DELETE_ENTRY, "Delete entry handled"},
    {FCL_ERR_DELETED, "Deleted by the delete replay"},
    {FCL_ERR_CLOUD_CONNECTION, "Cloud connection error"},
    {FCL_ERR_DO_NOT_OVERWRITE, "Destination exists and is not overwritten"},
    {FCL_ERR_EXTENT_SKIPPED, "Extent not restored (validate only)"},
    {FCL_ERR_ACL_PASSTHROUGH, "Access-control list passthrough condition not met"},
    {FCL_ERR_NO_READ_PERMISSION, "Restore user may not read the item"},
    {FCL_ERR_AUTOMOUNT_MGR, "Cannot mount the share"},
    {FCL_ERR_AUTOMOUNT_SOURCE, "Cannot mount a source share"},
    {FCL_ERR_NO_MEMORY_JOB, "Insufficient memory"},
    {FCL_ERR_SYNC_SCAN_BUSY, "Another sync operation is running"},
    {FCL_ERR_SPANNER, "Cannot prepare the staging path"},
};

}  // namespace

EvEvent& EvEvent::operator<<(int value)
{
    // Going through uint32_t keeps the upper half of the 64-bit field zero; widening a negative
    // int directly would fill it with ones.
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
    // The reader of type 10 is unsigned, so a long of -1 is shown as 18446744073709551615. An int
    // of -1 goes out as type 5 and keeps its sign.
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

// Common path of the three severities, which differ only in the word written to the log and the
// journal.
int EvEvent::raise(const char* severity, uint32_t code)
{
    std::vector<EvArgument> args;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Swapping empties the pending list in the same locked step that reads it, so an argument
        // goes out with one event only. The lock is released before logging and journalling, so a
        // slow write does not hold up threads that append.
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

// The two trailing integers are accepted for the signature and ignored.
int EvEvent::CriticalEvent(uint32_t code, int, int)
{
    return raise("critical", code);
}
int EvEvent::MajorEvent(uint32_t code, int, int)
{
    return raise("major", code);
}
int EvEvent::MinorEvent(uint32_t code, int, int)
{
    return raise("minor", code);
}

int EvEvent::evPrintf(uint32_t code, char* buffer, size_t size, int)
{
    if (!buffer || size == 0)
        return 0;
    std::string text = FsrFormatEventText(code, pendingArguments());
    // One byte is kept back for the terminator. With a size of 8 and a text of 20 characters, 7
    // are copied and 7 is returned: the length after cutting, unlike snprintf, which would report
    // 20.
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
    // A code outside the catalogue still gets a printable text: 5 becomes "Event 0x00000005".
    char text[32];
    snprintf(text, sizeof text, "Event 0x%08x", code);
    return text;
}

// With the arguments -1 and "/a", FCL_ERR_WRITE becomes "Writing data failed [-1, /a]". The
// arguments are appended in the order they were streamed; there are no placeholders in the
// catalogue texts.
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
    // File names are plain bytes and need not be valid UTF-8. The default handler would throw on
    // such a name; this one puts the replacement character in its place. The indent of -1 keeps
    // the output on one line.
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
    // The shared pointer obtained above also keeps the writer alive until the line is written,
    // even if another thread replaces it meanwhile.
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
    // Job 0 stands for no job: it is passed both without an instance and for one still at its
    // default of -1.
    uint64_t job = instance_ && instance_->jobId != -1 ? static_cast<uint64_t>(instance_->jobId) : 0;
    va_list args;
    va_start(args, format);
    writer->WriteV(kLevel, function ? function : "", 0, job, format, args);
    va_end(args);
}
