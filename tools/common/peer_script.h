// The script language of fsr-peer, the stand-in control peer: parsing and checking only, no sockets.
//
//   send NAME [@OFFSET=NUMBER | @OFFSET:u32=NUMBER | @OFFSET="TEXT"]...
//   expect NAME [FIELD]... [within=SECONDS]   the received record holds these fields (as for send)
//   wait-exit [status=N] [within=SECONDS]
//   sleep SECONDS
//   setting SECTION KEY VALUE
//   archive DIR                      serve DIR's archive files as data mover and Restore Head
//                                    (a relative DIR is taken from the current directory)
//   seek PATH...                     one FSR_MSG_SEEK_TO_OFFSET with these items of the archive
//   seek-all [batch=N]               every item of the archive, in arrays of N (default: one array)
//   expect-rh NAME [within=SECONDS]  the Restore Head has received NAME (earlier ones passed over)
//   task-option CATEGORY NUMBER VALUE   a line of the job's task-options file
//   # comment (also after the words of a line), blank lines
//
// Numbers are decimal or 0x hex; a field is a u64 unless ":u32" is given; texts are in double
// quotes with \" and \\ as escapes. The whole script is parsed before anything runs, so a bad
// line is reported before the host is started.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <vector>

// What the script needs to know of one message code: its code and the layout of its body record.
enum class PeerSlotKind { U64, U32, Text, Pointer };
struct PeerSlot {
    uint32_t offset = 0;
    PeerSlotKind kind = PeerSlotKind::U64;  // U32 also stands for signed 32-bit words
};
struct PeerRecordLayout {
    uint64_t code = 0;
    std::string record;           // the record's name, for messages; empty when bodiless
    uint32_t size = 0;            // record size in bytes; 0 = bodiless
    std::vector<PeerSlot> slots;  // the fields the connection carries; only these can be set
};

// Finds a message code by its name; false when the name is not a message code.
using PeerMessageLookup = std::function<bool(const std::string& name, PeerRecordLayout* layout)>;

// The lookup over the control protocol's codes and record schema.
PeerMessageLookup DefaultPeerMessageLookup();
// The printable name of a code ("0x18000042" for a code without a name).
std::string PeerMessageName(uint64_t code);

enum class PeerFieldKind { U64, U32, Text };

struct PeerField {
    uint32_t offset = 0;
    PeerFieldKind kind = PeerFieldKind::U64;
    uint64_t number = 0;
    std::string text;
    bool absent = false;  // a received text field that the record left out (null)
};

enum class PeerVerb { Send, Expect, WaitExit, Sleep, Seek, SeekAll, ExpectRh };

struct PeerStep {
    int line = 0;  // line number in the script, from 1
    PeerVerb verb = PeerVerb::Send;
    std::string name;                // send, expect: the message name
    PeerRecordLayout layout;         // send, expect: its code and record
    std::vector<PeerField> fields;   // send: the record's fields; expect: what the received record holds
    std::optional<double> within;    // expect, wait-exit: seconds
    std::optional<int> status;       // wait-exit
    double seconds = 0;              // sleep
    std::vector<std::string> paths;  // seek: item paths as backed up
    uint32_t batch = 0;              // seek-all: entries per array; 0 = all in one
};

struct PeerSetting {
    int line = 0;
    std::string section;
    std::string key;
    std::string value;
};

struct PeerTaskOption {
    int line = 0;
    uint64_t category = 0;
    uint64_t number = 0;
    std::string value;
};

struct PeerScript {
    std::vector<PeerStep> steps;
    std::vector<PeerSetting> settings;  // applied before the host starts, in script order
    std::string archiveDir;             // archive DIR (as written); empty: no data mover
    int archiveLine = 0;
    std::vector<PeerTaskOption> taskOptions;  // written to the task-options file, in script order
};

struct PeerScriptError {
    int line = 0;
    std::string message;
    // "line N: message"
    std::string ToString() const;
};

// Parses a whole script. Returns false at the first bad line, with `error` naming it.
bool ParsePeerScript(std::istream& in, const PeerMessageLookup& lookup, PeerScript* script, PeerScriptError* error);
bool ParsePeerScriptFile(const std::string& path, const PeerMessageLookup& lookup, PeerScript* script,
                         PeerScriptError* error);

// A setting the job's settings file can hold: section and key without brackets, '=', quotes or
// line breaks, a value of one line. False with `error` naming the fault.
bool CheckPeerSetting(const PeerSetting& setting, std::string* error);

// A text the connection can carry as a text field: no NUL, at most the receiver's limit of bytes.
// False with `error` naming the fault.
bool CheckPeerText(const std::string& text, std::string* error);

// A field as a script would write it: @8=5, @8:u32=5, @16="a \"b\"" (absent texts: @16=(none)).
std::string PeerFieldText(const PeerField& field);

// "2.5" for 2.5 seconds, "30" for 30: how limits are shown in reports.
std::string PeerSecondsText(double seconds);

// Default time limits, in seconds.
constexpr double kPeerExpectSeconds = 30;
constexpr double kPeerWaitExitSeconds = 30;

// Splits one line into words. Double quotes group (and may sit inside a word, as in @8="a b");
// the quotes and escapes stay in the word for the field parser. A word starting with '#' outside
// quotes ends the line. False on an unterminated quote.
bool SplitPeerScriptLine(const std::string& line, std::vector<std::string>* words, std::string* error);
