// The script language of fsr-peer: what a good line becomes, and which bad lines are refused
// (with their line number) before anything is sent.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/wire.h"
#include "tools/common/peer_script.h"

namespace {

// A small catalogue: one record with numbers and a text, one with an array pointer, one bodiless.
bool TestLookup(const std::string& name, PeerRecordLayout* layout)
{
    using K = PeerSlotKind;
    // The fields fill all 32 bytes without a gap: 0 to 7, 8 to 11, 12 to 15, 16 to 23 and 24 to
    // 31. The bad lines rely on this: offset 4 falls inside the first u64 and offset 32 is the
    // first one past the record. Changing the layout changes which message those lines produce.
    if (name == "MSG_REC") {
        *layout = {0x18000001, "REC", 32, {{0, K::U64}, {8, K::U32}, {12, K::U32}, {16, K::Text}, {24, K::U64}}};
        return true;
    }
    if (name == "MSG_ARRAY") {
        *layout = {0x18000095, "ARRAY", 16, {{0, K::U32}, {8, K::Pointer}}};
        return true;
    }
    if (name == "MSG_NONE") {
        *layout = {0x18000006, "", 0, {}};
        return true;
    }
    return false;
}

// Runs the parser on a string with TestLookup as the catalogue, so these tests do not depend on
// the real message layouts. Returns false on a bad line and leaves the reason in error.
bool Parse(const std::string& text, PeerScript* script, PeerScriptError* error)
{
    std::istringstream in(text);
    return ParsePeerScript(in, TestLookup, script, error);
}

TEST(PeerScript, GoodScriptBecomesSteps)
{
    PeerScript script;
    PeerScriptError error;
    ASSERT_TRUE(
        Parse("# start-up\n"
              "\n"
              "setting Platform LogLevel 10\n"
              "send MSG_REC @0=0x10 @8:u32=7 @16=\"a \\\"b\\\" c\"  # the job\n"
              "expect MSG_NONE within=2.5\n"
              "sleep 0.25\n"
              "send MSG_NONE\n"
              "wait-exit status=1 within=5\n"
              "expect MSG_REC\n"
              "wait-exit\n",
              &script, &error))
        << error.ToString();
    // Of the ten lines, the comment and the blank line yield nothing and the setting goes to its
    // own list, which leaves seven steps.
    ASSERT_EQ(script.steps.size(), 7u);
    ASSERT_EQ(script.settings.size(), 1u);
    EXPECT_EQ(script.settings[0].section, "Platform");
    EXPECT_EQ(script.settings[0].key, "LogLevel");
    EXPECT_EQ(script.settings[0].value, "10");

    const PeerStep& send = script.steps[0];
    EXPECT_EQ(send.line, 4);
    EXPECT_EQ(send.verb, PeerVerb::Send);
    EXPECT_EQ(send.layout.code, 0x18000001u);
    ASSERT_EQ(send.fields.size(), 3u);
    // The script wrote @0 without a type, and a plain number is taken as a u64. A u32 field needs
    // the :u32 suffix, which is why a plain @8=1 is among the refused lines.
    EXPECT_EQ(send.fields[0].kind, PeerFieldKind::U64);
    EXPECT_EQ(send.fields[0].number, 0x10u);
    EXPECT_EQ(send.fields[1].kind, PeerFieldKind::U32);
    EXPECT_EQ(send.fields[1].offset, 8u);
    EXPECT_EQ(send.fields[1].number, 7u);
    EXPECT_EQ(send.fields[2].kind, PeerFieldKind::Text);
    // The outer quotes are gone, each escaped quote has become a plain one, and the comment behind
    // the text was dropped.
    EXPECT_EQ(send.fields[2].text, "a \"b\" c");

    EXPECT_EQ(script.steps[1].verb, PeerVerb::Expect);
    // within and status are optional values. They may be dereferenced only where the line gave the
    // option; the last two steps show them empty otherwise.
    EXPECT_DOUBLE_EQ(*script.steps[1].within, 2.5);
    EXPECT_DOUBLE_EQ(script.steps[2].seconds, 0.25);
    EXPECT_TRUE(script.steps[3].fields.empty());
    EXPECT_EQ(*script.steps[4].status, 1);
    EXPECT_DOUBLE_EQ(*script.steps[4].within, 5);
    EXPECT_FALSE(script.steps[5].within.has_value());
    EXPECT_FALSE(script.steps[6].status.has_value());
    EXPECT_EQ(script.steps[6].line, 10);
}

TEST(PeerScript, BadLinesAreRefusedWithTheirLineNumber)
{
    struct Case {
        const char* what;
        // A std::string and not a C string, because one row holds a NUL byte. That row passes its
        // length of 22 explicitly; without it the text would end at the NUL and be a different
        // error.
        std::string line;
        const char* message;  // part of the error text
    };
    // Number rows sit just past a limit: 0x100000000 is one more than a u32 holds,
    // 18446744073709551616 is 2 to the power 64, and status 256 is one above 255. Each message is
    // only a part of the expected text, so the wording around it may change.
    const Case cases[] = {
        {"unknown command", "frobnicate", "unknown command"},
        {"unknown message", "send MSG_NOPE", "unknown message name"},
        {"expect without a name", "expect", "needs a message name"},
        {"field outside the record", "send MSG_REC @32=1", "outside"},
        {"offset inside a field", "send MSG_REC @4:u32=1", "no field at offset 4"},
        {"u64 given for a u32 field", "send MSG_REC @8=1", "is a u32"},
        {"u32 given for a u64 field", "send MSG_REC @0:u32=1", "is a u64"},
        {"too big for u32", "send MSG_REC @8:u32=0x100000000", "32 bits"},
        {"negative number", "send MSG_REC @0=-1", "bad number"},
        {"bad hex", "send MSG_REC @0=0xZZ", "bad number"},
        {"overflowing u64", "send MSG_REC @0=18446744073709551616", "bad number"},
        {"unknown type", "send MSG_REC @0:u16=1", "unknown field type"},
        {"text at a number field", "send MSG_REC @0=\"x\"", "is a u64"},
        {"number at a text field", "send MSG_REC @16=5", "is a text"},
        {"number at a pointer field", "send MSG_ARRAY @8=5", "array pointer"},
        {"field in a bodiless message", "send MSG_NONE @0=1", "no body"},
        {"field given twice", "send MSG_REC @0=1 @0=2", "twice"},
        {"not a field", "send MSG_REC 0=1", "expected a field"},
        {"unterminated quote", "send MSG_REC @16=\"abc", "unterminated"},
        {"unknown expect option", "expect MSG_NONE after=3", "unknown option"},
        {"expected field outside the record", "expect MSG_REC @32=1", "outside"},
        {"expected number at a text field", "expect MSG_REC @16=5", "is a text"},
        {"expected field given twice", "expect MSG_REC @0=1 @0=1", "twice"},
        {"field in an expect-rh", "expect-rh MSG_REC @0=1", "expect-rh takes no fields"},
        {"negative seconds", "expect MSG_NONE within=-1", "seconds"},
        {"endless seconds", "sleep 1e300", "sleep needs"},
        {"status out of range", "wait-exit status=256", "exit status"},
        {"unknown wait-exit option", "wait-exit code=1", "unknown option"},
        {"sleep without seconds", "sleep", "sleep needs"},
        {"sleep with words", "sleep soon", "sleep needs"},
        {"setting without value", "setting Platform LogLevel", "SECTION KEY VALUE"},
        {"setting with a bracket", "setting Plat]form LogLevel 3", "bad settings name"},
        // Texts the receiver would cut short or refuse.
        {"NUL in a text", std::string("send MSG_REC @16=\"a\0b\"", 22), "NUL byte in the field at offset 16"},
        {"text over the limit", "send MSG_REC @16=\"" + std::string(kWireMaxText + 1, 'a') + "\"",
         "longer than the limit"},
    };
    for (const Case& c : cases) {
        PeerScript script;
        PeerScriptError error;
        std::string text = std::string("sleep 0\n# fine so far\n") + c.line + "\nsleep 0\n";
        EXPECT_FALSE(Parse(text, &script, &error)) << c.what;
        EXPECT_EQ(error.line, 3) << c.what;
        EXPECT_NE(error.ToString().find(c.message), std::string::npos) << c.what << ": " << error.ToString();
    }
}

TEST(PeerScript, ExpectTakesTheFieldsTheReplyMustHold)
{
    PeerScript script;
    PeerScriptError error;
    ASSERT_TRUE(Parse("expect MSG_REC @0=5 within=3 @16=\"\" @8:u32=9\nexpect MSG_NONE\n", &script, &error))
        << error.ToString();
    const PeerStep& expect = script.steps[0];
    EXPECT_EQ(expect.verb, PeerVerb::Expect);
    EXPECT_DOUBLE_EQ(*expect.within, 3);
    // Fields keep the order in which they were written, here 0, 16, 8, and the within option
    // between them is not counted as a field. An empty text is a real value to compare, not a
    // missing field.
    ASSERT_EQ(expect.fields.size(), 3u);
    EXPECT_EQ(PeerFieldText(expect.fields[0]), "@0=5");
    EXPECT_EQ(PeerFieldText(expect.fields[1]), "@16=\"\"");
    // Numbers are shown in decimal, and only the u32 carries its type, so the shown text is again
    // a valid script field.
    EXPECT_EQ(PeerFieldText(expect.fields[2]), "@8:u32=9");
    EXPECT_TRUE(script.steps[1].fields.empty());

    // How the transcript shows texts: escaped as a script writes them; a missing one as (none).
    PeerField text;
    text.offset = 16;
    text.kind = PeerFieldKind::Text;
    text.text = "a \"b\" \\";
    EXPECT_EQ(PeerFieldText(text), "@16=\"a \\\"b\\\" \\\\\"");
    // The text set above is still there; absent takes precedence over it.
    text.absent = true;
    EXPECT_EQ(PeerFieldText(text), "@16=(none)");
}

TEST(PeerScript, NumbersTakeTheirFieldsFullRange)
{
    PeerScript script;
    PeerScriptError error;
    ASSERT_TRUE(Parse("send MSG_REC @24=0xffffffffffffffff @8:u32=0xffffffff @12:u32=2\n", &script, &error))
        << error.ToString();
    // The largest u64 must come through unchanged. The u32 beside it is the largest accepted
    // value, one below the number that is refused as too big.
    EXPECT_EQ(script.steps[0].fields[0].number, ~uint64_t{0});
    EXPECT_EQ(script.steps[0].fields.size(), 3u);
}

TEST(PeerScript, QuotesGroupWordsAndHashesInsideThemStay)
{
    std::vector<std::string> words;
    std::string error;
    // Splitting only finds the word borders: quotes and backslashes stay in the words as written,
    // and the parser removes them later. The first hash is inside quotes and is kept, the second
    // starts the comment.
    ASSERT_TRUE(SplitPeerScriptLine("send X @8=\"a # b\" @16=\"\\\\\" # tail", &words, &error));
    ASSERT_EQ(words.size(), 4u);
    EXPECT_EQ(words[2], "@8=\"a # b\"");
    // The word holds two backslashes. The first escapes the second, so the quote after them closes
    // the text instead of being escaped itself.
    EXPECT_EQ(words[3], "@16=\"\\\\\"");
}

TEST(PeerScript, TheRealCatalogueKnowsTheStartUpMessages)
{
    PeerScript script;
    PeerScriptError error;
    std::istringstream in(
        "send FSR_MSG_INIT_DATA @64=42 @96=3 @72=\"src\"\n"
        "expect FSR_MSG_SUCCESS\nsend FSR_MSG_RESTORE_END\n");
    ASSERT_TRUE(ParsePeerScript(in, DefaultPeerMessageLookup(), &script, &error)) << error.ToString();
    EXPECT_EQ(script.steps[0].layout.code, 0x18000001u);
    EXPECT_EQ(script.steps[0].layout.size, 176u);
    EXPECT_EQ(script.steps[1].layout.code, 0x18000006u);
    EXPECT_EQ(PeerMessageName(0x18000008), "FSR_MSG_FAILURE");

    // The same offset took the number 42 above, so this line is refused for the kind of its value
    // and not for its offset.
    std::istringstream bad("send FSR_MSG_INIT_DATA @64=\"not a text\"\n");
    EXPECT_FALSE(ParsePeerScript(bad, DefaultPeerMessageLookup(), &script, &error));
}

}  // namespace
