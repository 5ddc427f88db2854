// The client side of the line protocol: how arguments are written (protocol level 4 and
// above), how texts the server sends back are read, and what kind of line a reply is.
// Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vlxclient {

// A command line longer than this is cut by the server (the rest would become the next
// command, and the data after a putFile would be read as commands).
constexpr size_t kMaxCommandLine = 1023;
// Each word of a command line is cut to this many bytes.
constexpr size_t kMaxWord = 2047;

// A text that the protocol cannot carry (characters beyond U+FFFF, too long a line).
struct ProtocolLimit : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One argument in the %XX / %uXXXX form: blanks, control characters, "%" and everything
// outside "!".."~" are escaped, so the server gets the text back byte for byte in its
// file-name encoding. Input is UTF-8; bytes that are not valid UTF-8 are taken as
// Latin-1 letters. Characters beyond U+FFFF throw ProtocolLimit (the %u form holds four
// hex digits), and so does the character 0, which the server turns into "_".
std::string encodeArgument(std::string_view text);

// The server's encoding of names in messages undone: %XX and %uXXXX become the
// characters (as UTF-8); anything else is kept.
std::string decodeText(std::string_view text);

// A command and its encoded arguments as one line (without the line feed); throws
// ProtocolLimit when the line or a word would be cut by the server.
std::string commandLine(std::string_view command, std::initializer_list<std::string_view> rawArguments);

// One line from the server, classified.
struct ReplyLine {
    enum class Kind { Ok, Err, Message, Status, Other };
    Kind kind = Kind::Other;
    int recorder = 0;        // "W<n> " prefix of lines from a parallel recorder (1-based), 0 when none
    std::string messageKind;  // INFO, HINT, CDRECORD, MKISOFS, READCD, VLXverify, ...
    int code = 0;             // status code (701 sector, 101 copy done, 401 failure, ...)
    std::string text;         // the rest of the line
    bool final() const { return kind == Kind::Ok || kind == Kind::Err; }
};

ReplyLine parseReplyLine(std::string_view line);

}  // namespace vlxclient
