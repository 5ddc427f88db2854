// Framing of the client protocol: words, argument decoding per protocol level, and the
// encoding of names sent back.
#include <gtest/gtest.h>

#include "service/ProtocolText.h"

using protocol::decodeArgument;
using protocol::encodeName;
using protocol::splitWords;

struct DecodeCase {
    const char* input;
    int level;
    bool utf8;
    std::string expected;
};

TEST(ProtocolText, DecodesArgumentsForEachProtocolLevel) {
    const DecodeCase cases[] = {
        // Level 4 and above: %XX and %uXXXX.
        {"%41%u00E9", 4, true, "A\xC3\xA9"},
        {"%41%u00E9", 4, false, "A\xE9"},
        {"%u20AC", 5, true, "\xE2\x82\xAC"},
        {"%u20AC", 4, false, "_"},            // above 255 without UTF-8 names
        {"%u07FF", 4, true, "\xDF\xBF"},       // largest two-byte sequence
        {"%C3", 4, true, "\xC3\x83"},
        {"DVD+R%20DL", 4, true, "DVD+R DL"},
        {"%zz", 4, true, "_"},                 // invalid hex digits
        {"a%4gb", 4, true, "a_b"},
        {"%00x", 4, true, "_x"},               // code 0
        {"%u0000", 4, true, "_"},
        {"abc%", 4, true, "abc"},              // trailing "%" ends the text
        {"ab%4", 6, true, "ab_"},              // short escape at the end
        {"%u12", 4, true, "_"},
        {"100%25", 4, true, "100%"},
        {"a\\_b", 4, true, "a\\_b"},           // backslashes are plain at level 4
        // Level 3 and below: backslash escapes.
        {"a\\_b", 3, false, "a b"},
        {"a\\\\b", 3, false, "a\\b"},
        {"\\%41", 1, false, "%41"},
        {"%41", 3, true, "%41"},               // no percent escapes below level 4
        {"end\\", 2, false, "end"},
    };
    for (const DecodeCase& c : cases)
        EXPECT_EQ(decodeArgument(c.input, c.level, c.utf8), c.expected)
            << "input " << c.input << " level " << c.level << " utf8 " << c.utf8;
}

TEST(ProtocolText, EncodesNamesForMessages) {
    struct Case {
        std::string input;
        bool utf8;
        std::string expected;
    } cases[] = {
        {"plain/name.txt", true, "plain/name.txt"},
        {"a b", true, "a%20b"},
        {"100%", true, "100%25"},
        {"tab\there", false, "tab%09here"},
        {"\x7f~!", false, "%7F~!"},
        {"caf\xC3\xA9", true, "caf%E9"},            // UTF-8 decoded first
        {"caf\xC3\xA9", false, "caf%C3%A9"},        // bytes as they are
        {"\xE2\x82\xAC", true, "%u20AC"},
        {"\xC3(", true, "%C3("},                    // broken sequence: bytes
        {"\xC0\x80", true, "%C0%80"},               // overlong form is not a character
    };
    for (const Case& c : cases)
        EXPECT_EQ(encodeName(c.input, c.utf8), c.expected) << "input " << c.input;
}

TEST(ProtocolText, EncodingRoundTripsThroughLevelFourDecoding) {
    for (std::string name : {"a b%c", "caf\xC3\xA9 \xE2\x82\xAC", "x\x01y"})
        EXPECT_EQ(decodeArgument(encodeName(name, true), 4, true), name) << name;
}

TEST(ProtocolText, SplitsAtMostSixWords) {
    struct Case {
        std::string line;
        std::vector<std::string> words;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"noop", {"noop"}},
        {"  mkdir  a   755 0 ", {"mkdir", "a", "755", "0"}},
        {"c 1 2 3 4 5 6 7", {"c", "1", "2", "3", "4", "5"}},
    };
    for (const Case& c : cases) EXPECT_EQ(splitWords(c.line), c.words) << "line <" << c.line << ">";
    std::vector<std::string> w = splitWords("x " + std::string(3000, 'y'));
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[1].size(), 2047u);
}
