/*
 * Turns the text of a peer script into a PeerScript: the steps in script order, plus the settings,
 * task options and archive directory of the session. ParsePeerScript splits a line into words with
 * their quotes left in, finds the command in the Verbs table and lets its handler fill a fresh
 * PeerStep or the script itself. Message names go through the caller's lookup, and the record
 * layout it yields must be in the step before field words are checked against it. Parsing stops at
 * the first error, reported with its line number. PeerFieldText and PeerSecondsText turn parsed
 * values back into script notation.
 */
#include "tools/common/peer_script.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>

#include "platform/wire.h"

namespace {

using Handler = bool (*)(const std::vector<std::string>& words, const PeerMessageLookup& lookup, PeerStep* step,
                         PeerScript* script, std::string* error);

// Reads a whole word as an unsigned 64-bit number, decimal or with a 0x prefix. A leading zero
// does not mean octal: "010" is 10 and "0x10" is 16. `*value` is written only on success.
bool ParseNumber(const std::string& text, uint64_t* value)
{
    // strtoull accepts a sign and wraps a negative number, so "-1" would become the largest 64-bit
    // value if it got that far.
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoull reports overflow through errno and leaves it alone on success, so an old value must
    // be cleared first.
    errno = 0;
    unsigned long long v = strtoull(begin, &end, hex ? 16 : 10);
    // `*end` must be the terminator, or a word such as "12abc" would pass as 12.
    if (errno != 0 || end == begin || *end != '\0')
        return false;
    if (hex && text.size() == 2)
        return false;
    *value = v;
    return true;
}

// Beyond any sensible wait, and small enough to become milliseconds without overflow.
constexpr double kMaxSeconds = 1e6;

// Reads a whole word as a finite number of seconds from 0 to kMaxSeconds inclusive. Fractions and
// exponents are fine: "0.5" is half a second and "1e3" is 1000. `*value` is written only on
// success.
bool ParseSeconds(const std::string& text, double* value)
{
    if (text.empty())
        return false;
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    double v = strtod(begin, &end);
    if (errno != 0 || end == begin || *end != '\0' || !std::isfinite(v) || v < 0)
        return false;
    // strtod also takes hexadecimal floats such as "0x1p4", which is 16 and would pass the checks
    // above.
    if (text.find_first_of("xXpPnN") != std::string::npos)
        return false;  // no hex floats, inf, nan
    if (v > kMaxSeconds)
        return false;
    *value = v;
    return true;
}

// "key=value" options of expect and wait-exit.
bool SplitOption(const std::string& word, std::string* key, std::string* value)
{
    // The split is at the first equals sign, so the value may hold further ones or be empty; an
    // empty key is refused.
    size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0)
        return false;
    *key = word.substr(0, eq);
    *value = word.substr(eq + 1);
    return true;
}

// A quoted word without its quotes and escapes; false when it is not one whole quoted text.
bool Unquote(const std::string& word, std::string* text)
{
    if (word.size() < 2 || word.front() != '"' || word.back() != '"')
        return false;
    // The output is cleared before the word is read, so `word` and `text` must not be the same
    // string.
    text->clear();
    for (size_t i = 1; i + 1 < word.size(); ++i) {
        char c = word[i];
        if (c == '\\') {
            // The character after a backslash must come before the closing quote. In the five
            // characters "ab\" the backslash is at index 3, and 3 + 2 reaches the size, so the
            // last quote is escaped and the text has no end. Otherwise the escaped character
            // stands for itself: \n gives the letter n.
            if (i + 2 >= word.size())
                return false;
            c = word[++i];
        } else if (c == '"') {
            return false;
        }
        text->push_back(c);
    }
    return true;
}

// Fills `layout` through the caller's lookup. An empty lookup knows no names, so each name then
// fails here with an error instead of a call through an empty function.
bool LookupMessage(const std::string& name, const PeerMessageLookup& lookup, PeerRecordLayout* layout,
                   std::string* error)
{
    if (!lookup || !lookup(name, layout)) {
        *error = "unknown message name '" + name + "'";
        return false;
    }
    return true;
}

// One @OFFSET[:u32|:u64]=VALUE word, checked against the record it goes into.
bool ParseField(const std::string& word, const PeerRecordLayout& layout, PeerField* field, std::string* error)
{
    // The first equals sign ends the offset part, so a text value may hold more of them. For
    // @8:u32=5 this gives `where` "8:u32" and `value` "5"; the colon then splits `where` into
    // offset "8" and type "u32".
    size_t eq = word.find('=');
    if (word.size() < 2 || word[0] != '@' || eq == std::string::npos) {
        *error = "expected a field @OFFSET=VALUE, got '" + word + "'";
        return false;
    }
    std::string where = word.substr(1, eq - 1);
    std::string value = word.substr(eq + 1);
    std::string type;
    size_t colon = where.find(':');
    if (colon != std::string::npos) {
        type = where.substr(colon + 1);
        where = where.substr(0, colon);
    }
    uint64_t offset = 0;
    // The offset is stored in 32 bits, so a larger one must fail here; the cast below would cut it
    // down to some other, possibly valid, offset.
    if (!ParseNumber(where, &offset) || offset > 0xffffffffu) {
        *error = "bad field offset '" + where + "' in '" + word + "'";
        return false;
    }
    field->offset = static_cast<uint32_t>(offset);
    bool quoted = !value.empty() && value[0] == '"';
    if (quoted) {
        if (!type.empty()) {
            *error = "a text field takes no type: '" + word + "'";
            return false;
        }
        if (!Unquote(value, &field->text)) {
            *error = "bad text in '" + word + "'";
            return false;
        }
        if (!CheckPeerText(field->text, error)) {
            *error += " in the field at offset " + where;
            return false;
        }
        field->kind = PeerFieldKind::Text;
    } else {
        // A number without a type is 64 bits wide, so @8=5 and @8:u64=5 mean the same.
        if (type.empty() || type == "u64") {
            field->kind = PeerFieldKind::U64;
        } else if (type == "u32") {
            field->kind = PeerFieldKind::U32;
        } else {
            *error = "unknown field type '" + type + "' in '" + word + "' (u64 or u32)";
            return false;
        }
        if (!ParseNumber(value, &field->number)) {
            *error = "bad number '" + value + "' in '" + word + "'";
            return false;
        }
        // ParseNumber accepts the full 64-bit range, so the narrower limit of a u32 field is
        // checked separately.
        if (field->kind == PeerFieldKind::U32 && field->number > 0xffffffffu) {
            *error = "number does not fit 32 bits in '" + word + "'";
            return false;
        }
    }

    // The offset must be exactly where a slot starts; an offset inside a field finds no slot and
    // is refused. The error then tells apart a message without a body, an offset past the record
    // and a gap within it.
    const PeerSlot* slot = nullptr;
    for (const PeerSlot& candidate : layout.slots)
        if (candidate.offset == field->offset)
            slot = &candidate;
    if (!slot) {
        *error = layout.size == 0        ? "the message has no body: '" + word + "'"
                 : offset >= layout.size ? "offset " + std::to_string(offset) + " lies outside the " +
                                               std::to_string(layout.size) + "-byte record " + layout.record
                                         : "no field at offset " + std::to_string(offset) + " of " + layout.record;
        return false;
    }
    // The connection encodes each field by the record's layout, so the script must give what the
    // layout holds there: a pointer given a number would be followed by the encoder.
    static const char* const kSlotNames[] = {"a u64 (@N=)", "a u32 (@N:u32=)", "a text (@N=\"...\")",
                                             "an array pointer, which a script cannot set"};
    // No field kind pairs with an array pointer slot, so such a slot is refused whatever the
    // script gives. kSlotNames is indexed by the slot kind, so its order must follow the values of
    // PeerSlotKind.
    bool matches = (slot->kind == PeerSlotKind::U64 && field->kind == PeerFieldKind::U64) ||
                   (slot->kind == PeerSlotKind::U32 && field->kind == PeerFieldKind::U32) ||
                   (slot->kind == PeerSlotKind::Text && field->kind == PeerFieldKind::Text);
    if (!matches) {
        *error = "field at offset " + std::to_string(offset) + " of " + layout.record + " is " +
                 kSlotNames[static_cast<int>(slot->kind)];
        return false;
    }
    return true;
}

// Adds one field word to the step's fields, each offset at most once.
bool AddField(const std::string& word, PeerStep* step, std::string* error)
{
    // ParseField checks against step->layout, so the handler must have looked up the message
    // before it adds fields.
    PeerField field;
    if (!ParseField(word, step->layout, &field, error))
        return false;
    // Parsed offsets are compared, not their spelling, so @16=1 and @0x10=2 clash.
    for (const PeerField& other : step->fields)
        if (other.offset == field.offset) {
            *error = "field at offset " + std::to_string(field.offset) + " is given twice";
            return false;
        }
    step->fields.push_back(field);
    return true;
}

// Slots that the script leaves out are no error here; the step simply holds no field for them.
bool OnSend(const std::vector<std::string>& words, const PeerMessageLookup& lookup, PeerStep* step, PeerScript*,
            std::string* error)
{
    if (words.size() < 2) {
        *error = "send needs a message name";
        return false;
    }
    step->verb = PeerVerb::Send;
    step->name = words[1];
    if (!LookupMessage(step->name, lookup, &step->layout, error))
        return false;
    for (size_t i = 2; i < words.size(); ++i)
        if (!AddField(words[i], step, error))
            return false;
    return true;
}

// Field words and within= may be mixed in any order. When within= is repeated, the last one
// counts. OnExpectRh runs this handler too and then changes the verb.
bool OnExpect(const std::vector<std::string>& words, const PeerMessageLookup& lookup, PeerStep* step, PeerScript*,
              std::string* error)
{
    if (words.size() < 2) {
        *error = "expect needs a message name";
        return false;
    }
    step->verb = PeerVerb::Expect;
    step->name = words[1];
    if (!LookupMessage(step->name, lookup, &step->layout, error))
        return false;
    for (size_t i = 2; i < words.size(); ++i) {
        // Fields the received record must hold, written as for send.
        if (!words[i].empty() && words[i][0] == '@') {
            if (!AddField(words[i], step, error))
                return false;
            continue;
        }
        std::string key, value;
        double seconds = 0;
        if (!SplitOption(words[i], &key, &value) || key != "within") {
            *error = "unknown option '" + words[i] + "' of expect (within=SECONDS)";
            return false;
        }
        if (!ParseSeconds(value, &seconds)) {
            *error = "bad number of seconds '" + value + "'";
            return false;
        }
        step->within = seconds;
    }
    return true;
}

// Both options may be left out, and the step then keeps its defaults. A repeated option replaces
// the earlier value.
bool OnWaitExit(const std::vector<std::string>& words, const PeerMessageLookup&, PeerStep* step, PeerScript*,
                std::string* error)
{
    step->verb = PeerVerb::WaitExit;
    for (size_t i = 1; i < words.size(); ++i) {
        std::string key, value;
        if (!SplitOption(words[i], &key, &value)) {
            *error = "unknown option '" + words[i] + "' of wait-exit";
            return false;
        }
        if (key == "within") {
            double seconds = 0;
            if (!ParseSeconds(value, &seconds)) {
                *error = "bad number of seconds '" + value + "'";
                return false;
            }
            step->within = seconds;
        } else if (key == "status") {
            uint64_t status = 0;
            if (!ParseNumber(value, &status) || status > 255) {
                *error = "bad exit status '" + value + "' (0 to 255)";
                return false;
            }
            step->status = static_cast<int>(status);
        } else {
            *error = "unknown option '" + words[i] + "' of wait-exit (status=N, within=SECONDS)";
            return false;
        }
    }
    return true;
}

bool OnSleep(const std::vector<std::string>& words, const PeerMessageLookup&, PeerStep* step, PeerScript*,
             std::string* error)
{
    step->verb = PeerVerb::Sleep;
    if (words.size() != 2 || !ParseSeconds(words[1], &step->seconds)) {
        *error = "sleep needs one number of seconds";
        return false;
    }
    return true;
}

// Not a step: collected and written to the job's settings before the host starts.
bool OnSetting(const std::vector<std::string>& words, const PeerMessageLookup&, PeerStep* step, PeerScript* script,
               std::string* error)
{
    if (words.size() != 4) {
        *error = "setting needs SECTION KEY VALUE (quote a value with spaces)";
        return false;
    }
    PeerSetting setting;
    setting.line = step->line;
    setting.section = words[1];
    setting.key = words[2];
    setting.value = words[3];
    // Unquote reads from words[3] and not from setting.value, because it clears its output first.
    // Section and key are not unquoted: a quote in either makes CheckPeerSetting refuse it.
    if (!setting.value.empty() && setting.value[0] == '"' && !Unquote(words[3], &setting.value)) {
        *error = "bad quoted value '" + words[3] + "'";
        return false;
    }
    if (!CheckPeerSetting(setting, error))
        return false;
    script->settings.push_back(setting);
    return true;
}

// The value of a word that may be quoted.
bool WordText(const std::string& word, std::string* text)
{
    // Only a word that starts with a quote is unquoted; another word is taken as it stands,
    // backslashes included. The text "" gives an empty result, which the caller must refuse if it
    // needs something there.
    if (!word.empty() && word[0] == '"')
        return Unquote(word, text);
    *text = word;
    return true;
}

// Not a step: the archive directory the data mover serves.
bool OnArchive(const std::vector<std::string>& words, const PeerMessageLookup&, PeerStep* step, PeerScript* script,
               std::string* error)
{
    if (words.size() != 2) {
        *error = "archive needs one directory";
        return false;
    }
    // An empty archiveDir means that no archive line has been read yet. This holds because an
    // empty directory is refused below.
    if (!script->archiveDir.empty()) {
        *error = "the archive is given twice (line " + std::to_string(script->archiveLine) + ")";
        return false;
    }
    if (!WordText(words[1], &script->archiveDir) || script->archiveDir.empty()) {
        *error = "bad archive directory '" + words[1] + "'";
        return false;
    }
    script->archiveLine = step->line;
    return true;
}

// Collects the item paths in the order given, with duplicates kept. They are not compared with an
// archive's items here, and the message name is set without a lookup, so the step's layout stays
// at its default.
bool OnSeek(const std::vector<std::string>& words, const PeerMessageLookup&, PeerStep* step, PeerScript*,
            std::string* error)
{
    step->verb = PeerVerb::Seek;
    step->name = "FSR_MSG_SEEK_TO_OFFSET";
    if (words.size() < 2) {
        *error = "seek needs at least one item path";
        return false;
    }
    for (size_t i = 1; i < words.size(); ++i) {
        std::string path;
        if (!WordText(words[i], &path) || path.empty()) {
            *error = "bad item path '" + words[i] + "'";
            return false;
        }
        step->paths.push_back(path);
    }
    return true;
}

bool OnSeekAll(const std::vector<std::string>& words, const PeerMessageLookup&, PeerStep* step, PeerScript*,
               std::string* error)
{
    step->verb = PeerVerb::SeekAll;
    step->name = "FSR_MSG_SEEK_TO_OFFSET";
    for (size_t i = 1; i < words.size(); ++i) {
        std::string key, value;
        uint64_t batch = 0;
        if (!SplitOption(words[i], &key, &value) || key != "batch") {
            *error = "unknown option '" + words[i] + "' of seek-all (batch=N)";
            return false;
        }
        // Zero would be a batch that makes no progress, and the upper limit keeps the cast to 32
        // bits exact.
        if (!ParseNumber(value, &batch) || batch == 0 || batch > 0xffffffffu) {
            *error = "bad batch size '" + value + "' (1 or more)";
            return false;
        }
        step->batch = static_cast<uint32_t>(batch);
    }
    return true;
}

bool OnExpectRh(const std::vector<std::string>& words, const PeerMessageLookup& lookup, PeerStep* step,
                PeerScript* script, std::string* error)
{
    // OnExpect does the parsing and sets its own verb, so the verb is replaced afterwards. Field
    // words pass its syntax and layout checks before they are refused here.
    if (!OnExpect(words, lookup, step, script, error))
        return false;
    if (!step->fields.empty()) {
        *error = "expect-rh takes no fields";
        return false;
    }
    step->verb = PeerVerb::ExpectRh;
    return true;
}

// Not a step: one option of the job's task-options file.
bool OnTaskOption(const std::vector<std::string>& words, const PeerMessageLookup&, PeerStep* step, PeerScript* script,
                  std::string* error)
{
    if (words.size() != 4) {
        *error = "task-option needs CATEGORY NUMBER VALUE (quote a value with spaces)";
        return false;
    }
    PeerTaskOption option;
    option.line = step->line;
    if (!ParseNumber(words[1], &option.category) || !ParseNumber(words[2], &option.number)) {
        *error = "task-option needs a numeric category and option number";
        return false;
    }
    // A carriage return can get this far inside quotes, where the line splitter keeps it. Unlike a
    // directory or item path, the value may be empty.
    if (!WordText(words[3], &option.value) || option.value.find_first_of("\r\n") != std::string::npos) {
        *error = "bad task-option value '" + words[3] + "'";
        return false;
    }
    script->taskOptions.push_back(option);
    return true;
}

// What a command word stands for. The handler gets the whole line, so words[0] is the command
// itself and its arguments start at words[1].
struct Verb {
    Handler handler;
    bool isStep;  // false: the line configures the session and runs nothing
};

// The command table, built on the first call. A new command needs its handler here, with isStep
// false if it writes to the script instead of the step.
const std::map<std::string, Verb>& Verbs()
{
    static const std::map<std::string, Verb> verbs = {
        {"send", {OnSend, true}},          {"expect", {OnExpect, true}},
        {"wait-exit", {OnWaitExit, true}}, {"sleep", {OnSleep, true}},
        {"setting", {OnSetting, false}},   {"archive", {OnArchive, false}},
        {"seek", {OnSeek, true}},          {"seek-all", {OnSeekAll, true}},
        {"expect-rh", {OnExpectRh, true}}, {"task-option", {OnTaskOption, false}},
    };
    return verbs;
}

}  // namespace

// Section and key must be non-empty and free of the characters that delimit sections, keys and
// quoted values. The value is freer: it may be empty or hold brackets, equals signs and quotes,
// but no line break.
bool CheckPeerSetting(const PeerSetting& setting, std::string* error)
{
    for (const std::string* part : {&setting.section, &setting.key}) {
        if (part->empty() || part->find_first_of("[]=\"\r\n") != std::string::npos) {
            *error = "bad settings name '" + *part + "'";
            return false;
        }
    }
    if (setting.value.find_first_of("\r\n") != std::string::npos) {
        *error = "a setting value is one line";
        return false;
    }
    return true;
}

bool CheckPeerText(const std::string& text, std::string* error)
{
    // A NUL would end the text early at the receiver; a longer text is a receive error there.
    if (text.find('\0') != std::string::npos) {
        *error = "a text holds a NUL byte";
        return false;
    }
    // The length is counted in bytes after unescaping, and a text of exactly kWireMaxText bytes
    // still passes.
    if (text.size() > kWireMaxText) {
        *error = "a text of " + std::to_string(text.size()) + " bytes is longer than the limit of " +
                 std::to_string(kWireMaxText);
        return false;
    }
    return true;
}

// Writes a field as ParseField reads it, with the offset in decimal and quotes and backslashes
// escaped: the text a"b at offset 16 becomes @16="a\"b".
std::string PeerFieldText(const PeerField& field)
{
    std::string text = "@" + std::to_string(field.offset);
    switch (field.kind) {
    case PeerFieldKind::U64:
        return text + "=" + std::to_string(field.number);
    case PeerFieldKind::U32:
        return text + ":u32=" + std::to_string(field.number);
    case PeerFieldKind::Text:
        break;
    }
    // An absent text must look different from an empty one, which prints as "". The form without
    // quotes is for display: ParseField would refuse it as a bad number.
    if (field.absent)
        return text + "=(none)";
    text += "=\"";
    for (char c : field.text) {
        if (c == '"' || c == '\\')
            text += '\\';
        text += c;
    }
    return text + "\"";
}

std::string PeerSecondsText(double seconds)
{
    // to_string gives six decimals, so 1.5 is "1.500000" and trims to "1.5". For 10 the trimming
    // of "10.000000" stops at the point, which keeps the zero of the 10, and the point goes next.
    // Times that round to zero at six decimals print as "0".
    std::string text = std::to_string(seconds);
    text.erase(text.find_last_not_of('0') + 1);
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

std::string PeerScriptError::ToString() const
{
    return "line " + std::to_string(line) + ": " + message;
}

// Splits a line at blanks outside quotes. Quotes and backslashes stay in the words, so a handler
// can tell "5" from 5 and Unquote can do the unescaping. An empty or comment line gives no words
// and is a success.
bool SplitPeerScriptLine(const std::string& line, std::vector<std::string>* words, std::string* error)
{
    words->clear();
    std::string word;
    bool inWord = false, inQuote = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (inQuote) {
            word.push_back(c);
            // The character after a backslash is taken along unseen, so an escaped quote does not
            // end the quoted part.
            if (c == '\\' && i + 1 < line.size()) {
                word.push_back(line[++i]);
            } else if (c == '"') {
                inQuote = false;
            }
            continue;
        }
        // Treating a carriage return as a blank lets scripts with CRLF line ends parse the same
        // way, since getline removes just the newline.
        if (c == ' ' || c == '\t' || c == '\r') {
            if (inWord)
                words->push_back(word);
            word.clear();
            inWord = false;
            continue;
        }
        // A comment starts only where a word could start: in dir/a#1 the # belongs to the word.
        if (c == '#' && !inWord)
            break;
        inWord = true;
        word.push_back(c);
        // A quote may open in the middle of a word, which keeps @8="a b" in one piece.
        if (c == '"')
            inQuote = true;
    }
    if (inQuote) {
        *error = "unterminated quote";
        return false;
    }
    if (inWord)
        words->push_back(word);
    return true;
}

// Replaces what `script` held. On failure it keeps what was parsed before the bad line, so the
// caller must go by the result; `error` is written only on failure.
bool ParsePeerScript(std::istream& in, const PeerMessageLookup& lookup, PeerScript* script, PeerScriptError* error)
{
    *script = PeerScript();
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::vector<std::string> words;
        std::string message;
        if (!SplitPeerScriptLine(line, &words, &message)) {
            *error = {number, message};
            return false;
        }
        if (words.empty())
            continue;
        // The command must match exactly, in lower case and without quotes.
        auto verb = Verbs().find(words[0]);
        if (verb == Verbs().end()) {
            *error = {number, "unknown command '" + words[0] + "'"};
            return false;
        }
        PeerStep step;
        step.line = number;
        // Each handler gets a step, since those that write to the script still take the line
        // number from it.
        if (!verb->second.handler(words, lookup, &step, script, &message)) {
            *error = {number, message};
            return false;
        }
        // For a configuration line the step is dropped here; its handler has already stored what
        // it needs in the script.
        if (verb->second.isStep)
            script->steps.push_back(std::move(step));
    }
    // The archive line may come anywhere; the steps that need the data mover are checked at the end.
    if (script->archiveDir.empty()) {
        // The error names the first step that needs the archive, so the user is sent to a real
        // line and not to the end of the script.
        for (const PeerStep& step : script->steps) {
            if (step.verb == PeerVerb::Seek || step.verb == PeerVerb::SeekAll || step.verb == PeerVerb::ExpectRh) {
                *error = {step.line, "this step needs an archive line (archive DIR)"};
                return false;
            }
        }
    }
    return true;
}

bool ParsePeerScriptFile(const std::string& path, const PeerMessageLookup& lookup, PeerScript* script,
                         PeerScriptError* error)
{
    std::ifstream in(path);
    if (!in) {
        *error = {0, "cannot read script " + path};
        return false;
    }
    return ParsePeerScript(in, lookup, script, error);
}
