/*
 * Answers option lookups from one cached INI file and decodes XML messages into numbered fields. A
 * lookup goes through firstTaskOption, which locks the cache, rereads the file if its path, time
 * or size changed, and copies the text out for parseBool or parseInt to convert.
 * SchedularInterfaceNet picks the section by category and records an error code; EvTask and its
 * subclasses use "rst" and return -1. CNMessageBase shares only the parsers with that path and
 * keeps its fields in its own tree.
 */
#include "platform/taskoptions.h"

#include <strings.h>
#include <sys/stat.h>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <sstream>

#include "platform/log.h"
#include "platform/settings.h"

namespace pt = boost::property_tree;

namespace {

struct TaskOptionsCache {
    std::mutex lock;
    std::string path;
    timespec mtime{};
    off_t size = -1;
    pt::ptree tree;
};

TaskOptionsCache& cache()
{
    static TaskOptionsCache c;
    return c;
}

// Rereads the file at `path` when it changed; false (and an empty tree) when no file is set or
// there. The caller holds c.lock.
bool refreshTaskOptions(TaskOptionsCache& c, const std::string& path)
{
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0) {
        // Forgetting the path forces a reread when the file returns, even with its old time and
        // size.
        c.tree.clear();
        c.path.clear();
        return false;
    }
    if (path != c.path || st.st_mtim.tv_sec != c.mtime.tv_sec || st.st_mtim.tv_nsec != c.mtime.tv_nsec ||
        st.st_size != c.size) {
        c.tree.clear();
        try {
            pt::read_ini(path, c.tree);
        } catch (const pt::ini_parser_error& e) {
            FSR_LOG(-1, "Cannot read task options file [%s]: %s", path.c_str(), e.what());
            c.tree.clear();
        }
        // Stored after a failed parse too, so a malformed file is logged once and reads as unset
        // until it changes.
        c.path = path;
        c.mtime = st.st_mtim;
        c.size = st.st_size;
    }
    return true;
}

std::optional<std::string> findTaskOption(const TaskOptionsCache& c, const std::string& section, const std::string& key)
{
    auto sec = c.tree.find(section);
    if (sec == c.tree.not_found())
        return std::nullopt;
    // find() takes the key literally; ptree's get() would split a list key such as "7.1" at the
    // dot.
    auto item = sec->second.find(key);
    if (item == sec->second.not_found())
        return std::nullopt;
    return item->second.data();
}

// The raw text of [section] at the first of `keys` it holds, from one look at the file (reread
// when it changed).
std::optional<std::string> firstTaskOption(const std::string& section, std::initializer_list<std::string> keys)
{
    std::string path = FsrPlatformSetting("TaskOptionsFile");
    TaskOptionsCache& c = cache();
    // Held over the refresh and the search, so the keys are tried against the same contents.
    std::lock_guard<std::mutex> guard(c.lock);
    if (!refreshTaskOptions(c, path))
        return std::nullopt;
    for (const std::string& key : keys)
        if (auto v = findTaskOption(c, section, key))
            return v;
    return std::nullopt;
}

std::optional<std::string> taskOption(const std::string& section, const std::string& key)
{
    return firstTaskOption(section, {key});
}

// An option by number: decimal key first, then the hex forms.
std::optional<std::string> taskOptionById(const std::string& section, uint64_t id)
{
    char lower[24];
    char upper[24];
    snprintf(lower, sizeof lower, "0x%llx", static_cast<unsigned long long>(id));
    snprintf(upper, sizeof upper, "0x%llX", static_cast<unsigned long long>(id));
    // Tree keys are case-sensitive, so both hex spellings are tried: id 171 looks for "171",
    // "0xab", then "0xAB".
    return firstTaskOption(section, {std::to_string(id), lower, upper});
}

// Empty or unknown text gives nullopt rather than false, so callers can tell a bad value from a
// no.
std::optional<bool> parseBool(const std::string& text)
{
    static const char* const yes[] = {"1", "y", "yes", "true", "on"};
    static const char* const no[] = {"0", "n", "no", "false", "off"};
    for (const char* y : yes)
        if (strcasecmp(text.c_str(), y) == 0)
            return true;
    for (const char* n : no)
        if (strcasecmp(text.c_str(), n) == 0)
            return false;
    return std::nullopt;
}

// Hex goes through strtoull so that a full 64-bit pattern fits: "0xFFFFFFFFFFFFFFFF" becomes -1,
// and a cast to uint64_t restores it. Decimal text must lie in the int64_t range; beyond it the
// result is nullopt.
std::optional<int64_t> parseInt(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    // The strto functions set errno on overflow but never reset it, so a stale value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    int64_t value = hex ? static_cast<int64_t>(strtoull(text.c_str(), &end, 16)) : strtoll(text.c_str(), &end, 10);
    // Leftover text rejects the value: "12x" stops at the x.
    if (errno != 0 || *end != '\0')
        return std::nullopt;
    return value;
}

}  // namespace

// The emptied cached path differs from the next non-empty one, so the file is reread even if
// unchanged.
void FsrTaskOptionsReloadForTests()
{
    TaskOptionsCache& c = cache();
    std::lock_guard<std::mutex> guard(c.lock);
    c.path.clear();
    c.tree.clear();
    c.size = -1;
}

// ENOENT means unset, EINVAL means set but not a boolean. Success does not reset an earlier error,
// so call clearErrors() before relying on the code.
bool SchedularInterfaceNet::GetTaskOptionBoolean(int64_t, int category, bool& out, int number)
{
    auto text = taskOption(std::to_string(category), std::to_string(number));
    if (!text) {
        errorCode_ = ENOENT;
        errorText_ = "task option not set";
        return false;
    }
    auto value = parseBool(*text);
    if (!value) {
        errorCode_ = EINVAL;
        errorText_ = "task option is not a boolean";
        return false;
    }
    out = *value;
    return true;
}

// An option set to empty text returns true with an empty buffer, so check the return value to tell
// it from an unset one.
bool SchedularInterfaceNet::GetTaskOptionString(int64_t, int category, char* buffer, size_t size, int number)
{
    if (!buffer || size == 0)
        return false;
    buffer[0] = '\0';
    auto text = taskOption(std::to_string(category), std::to_string(number));
    if (!text) {
        errorCode_ = ENOENT;
        errorText_ = "task option not set";
        return false;
    }
    // One byte is kept for the terminator: with size 4, "abcdef" gives n = min(6, 3) = 3 and the
    // buffer holds "abc".
    size_t n = std::min(text->size(), size - 1);
    memcpy(buffer, text->data(), n);
    buffer[n] = '\0';
    return true;
}

// Only the job id is kept, and lookups do not use it: tasks of different jobs read the same "rst"
// section.
EvTask::EvTask(int64_t jobId, int, void*, bool, bool) : jobId_(jobId) {}

bool EvTask::lookup(const std::string& key, std::string& out) const
{
    auto v = taskOption("rst", key);
    if (!v)
        return false;
    out = *v;
    return true;
}

bool EvTask::lookupId(uint32_t propertyId, std::string& out) const
{
    auto v = taskOptionById("rst", propertyId);
    if (!v)
        return false;
    out = *v;
    return true;
}

int EvTask::getOptionBool(uint32_t propertyId, bool& out, void*)
{
    std::string text;
    if (!lookupId(propertyId, text))
        return -1;
    auto value = parseBool(text);
    if (!value)
        return -1;
    out = *value;
    return 0;
}

int EvTask::getOptionInt(uint32_t propertyId, int64_t& out, void*)
{
    std::string text;
    if (!lookupId(propertyId, text))
        return -1;
    auto value = parseInt(text);
    if (!value)
        return -1;
    out = *value;
    return 0;
}

int EvTask::getOptionInt(uint32_t propertyId, int& out, void*)
{
    int64_t value = 0;
    if (getOptionInt(propertyId, value, nullptr) != 0)
        return -1;
    out = static_cast<int>(value);
    return 0;
}

int EvTask::getOptionString(uint32_t propertyId, std::string& out, void*)
{
    std::string text;
    if (!lookupId(propertyId, text))
        return -1;
    out = text;
    return 0;
}

// Collects the base key and then its numbered followers up to the first gap: with "7", "7.1" and
// "7.3" set, property 7 yields two entries. Without the base key the followers are not looked at.
// Followers use the spelling, decimal or hex, that found the base.
int EvTask::getOptionString(uint32_t propertyId, std::vector<std::string>& out, void*)
{
    std::string first;
    if (!lookup(std::to_string(propertyId), first)) {
        char hex[24];
        snprintf(hex, sizeof hex, "0x%x", propertyId);
        if (!lookup(hex, first))
            return -1;
        out.clear();
        out.push_back(first);
        for (int i = 1;; ++i) {
            std::string more;
            if (!lookup(std::string(hex) + "." + std::to_string(i), more))
                break;
            out.push_back(more);
        }
        return 0;
    }
    out.clear();
    out.push_back(first);
    for (int i = 1;; ++i) {
        std::string more;
        if (!lookup(std::to_string(propertyId) + "." + std::to_string(i), more))
            break;
        out.push_back(more);
    }
    return 0;
}

int EvTask::getOptionString(uint32_t propertyId, std::list<std::string>& out, void*)
{
    std::vector<std::string> list;
    if (getOptionString(propertyId, list, nullptr) != 0)
        return -1;
    out.assign(list.begin(), list.end());
    return 0;
}

int EvTask::getXMLOptions(std::string& out)
{
    return lookup("xml", out) ? 0 : -1;
}

bool EvTask::lookupNumber(const std::string& key, int64_t& out) const
{
    std::string text;
    if (!lookup(key, text))
        return false;
    auto v = parseInt(text);
    if (!v)
        return false;
    out = *v;
    return true;
}

// The cast brings back ids above the int64_t range, which parseInt accepts in hex and returns as
// negative numbers.
int EvRstTask::getAppTypeId(uint64_t& out, void*)
{
    int64_t v;
    if (!lookupNumber("AppTypeId", v))
        return -1;
    out = static_cast<uint64_t>(v);
    return 0;
}

int EvRstTask::getSourceClientId(uint64_t& out, void*)
{
    int64_t v;
    if (!lookupNumber("SourceClientId", v))
        return -1;
    out = static_cast<uint64_t>(v);
    return 0;
}

int EvRstTask::getToTime(int64_t& out, void*)
{
    return lookupNumber("ToTime", out) ? 0 : -1;
}

int EvRstTask::getDestinationInstanceId(uint64_t& out, void*)
{
    std::string text;
    if (!lookup("DestinationInstanceId", text))
        return -1;
    auto v = parseInt(text);
    if (!v)
        return -1;
    out = static_cast<uint64_t>(*v);
    return 0;
}

// ---- XML messages ----

struct CNMessageBase::Impl {
    pt::ptree fields;  // children of the root element
};

CNMessageBase::CNMessageBase() : impl_(std::make_unique<Impl>()) {}
CNMessageBase::~CNMessageBase() = default;
// Copies the whole tree, so the two messages share no fields. Declaring the copy operations also
// suppresses moves, which keeps impl_ non-null.
CNMessageBase::CNMessageBase(const CNMessageBase& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
CNMessageBase& CNMessageBase::operator=(const CNMessageBase& other)
{
    if (this != &other)
        *impl_ = *other.impl_;
    return *this;
}

// Parses into a local tree and replaces the fields only after the root check, so a failed decode
// leaves the previous content intact.
int CNMessageBase::unserialize(const std::string& xml)
{
    pt::ptree doc;
    try {
        std::istringstream in(xml);
        pt::read_xml(in, doc, pt::xml_parser::trim_whitespace);
    } catch (const pt::xml_parser_error&) {
        return -1;
    }
    // Exactly one root element (comments aside).
    const pt::ptree* root = nullptr;
    for (const auto& [name, child] : doc) {
        if (name == "<xmlcomment>")
            continue;
        if (root)
            return -1;
        root = &child;
    }
    if (!root)
        return -1;
    impl_->fields.clear();
    // Drops attributes and comments, which the tree also stores as children. A name like "foo"
    // passes but no lookup matches it.
    for (const auto& [name, child] : *root)
        if (name.size() > 1 && name[0] == 'f')
            impl_->fields.push_back(std::make_pair(name, child));
    return 0;
}

bool CNMessageBase::has(int field) const
{
    return impl_->fields.find("f" + std::to_string(field)) != impl_->fields.not_found();
}

int CNMessageBase::getstring(int field, std::string& out) const
{
    auto it = impl_->fields.find("f" + std::to_string(field));
    if (it == impl_->fields.not_found())
        return -1;
    out = it->second.data();
    return 0;
}

int CNMessageBase::getint(int field, int64_t& out) const
{
    std::string text;
    if (getstring(field, text) != 0)
        return -1;
    auto v = parseInt(text);
    if (!v)
        return -1;
    out = *v;
    return 0;
}

// Goes through the signed reader, so "-1" and "0xFFFFFFFFFFFFFFFF" both give 18446744073709551615,
// while that number in decimal fails.
int CNMessageBase::getuint(int field, uint64_t& out) const
{
    int64_t value = 0;
    if (getint(field, value) != 0)
        return -1;
    out = static_cast<uint64_t>(value);
    return 0;
}

int CNMessageBase::getbool(int field, bool& out) const
{
    std::string text;
    if (getstring(field, text) != 0)
        return -1;
    auto v = parseBool(text);
    if (!v)
        return -1;
    out = *v;
    return 0;
}

// A field that holds plain text is found too: it has no children, so out becomes empty and the
// result is 0.
int CNMessageBase::getmessage(int field, CNMessageBase& out) const
{
    auto it = impl_->fields.find("f" + std::to_string(field));
    if (it == impl_->fields.not_found())
        return -1;
    out.impl_->fields.clear();
    for (const auto& [name, child] : it->second)
        if (name.size() > 1 && name[0] == 'f')
            out.impl_->fields.push_back(std::make_pair(name, child));
    return 0;
}

// Walks the children in document order, so repeats keep their order. Unlike the other getters, it
// empties out even when it returns -1.
int CNMessageBase::getstringlist(int field, std::vector<std::string>& out) const
{
    std::string key = "f" + std::to_string(field);
    out.clear();
    for (const auto& [name, child] : impl_->fields)
        if (name == key)
            out.push_back(child.data());
    return out.empty() ? -1 : 0;
}

int XMLDecoder::unSerialize(CNMessageBase& message, const std::string& xml, void*)
{
    return message.unserialize(xml);
}
