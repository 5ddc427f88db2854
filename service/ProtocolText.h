// Framing helpers of the client protocol that work on plain text: splitting a command
// line into words, decoding escaped arguments and encoding names sent back to clients.
// Pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace protocol {

// At most this many words per command line (the command and five arguments).
constexpr int maxWords = 6;
// Longest word kept; longer words are cut.
constexpr int maxWordLength = 2047;

// Splits at blanks (runs of blanks count as one separator) into at most maxWords words,
// each cut to maxWordLength bytes; words beyond the sixth are dropped.
std::vector<std::string> splitWords(std::string_view line);

// Decodes one argument for the connection's protocol level.
//  level >= 4: "%XX" and "%uXXXX" become the character of that code; with utf8FileNames
//              codes >= 128 are written as UTF-8, otherwise 128-255 as that byte and larger
//              codes as "_"; bad hex digits, a short escape or the code 0 give "_"; a "%"
//              at the very end ends the text.
//  level <= 3: a backslash makes the next character literal; backslash + "_" is a blank.
std::string decodeArgument(std::string_view text, int level, bool utf8FileNames);

// Encodes a name for a message line: every byte outside "!".."~" and every "%" becomes
// "%XX"; with utf8FileNames a well-formed UTF-8 sequence is taken as one character,
// "%XX" for codes up to 255 and "%uXXXX" above. Hex digits are upper case.
std::string encodeName(std::string_view name, bool utf8FileNames);

}  // namespace protocol
