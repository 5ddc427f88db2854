#include "tools/client/Protocol.h"

#include <cctype>
#include <cstdio>

namespace vlxclient {

namespace {

// The next code point of UTF-8 text at `at`; a byte that does not start a valid
// sequence counts as one Latin-1 letter.
uint32_t nextCodePoint(std::string_view s, size_t& at) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b = byte(at);
    int extra = b >= 0xF0 && b < 0xF5 ? 3 : b >= 0xE0 && b < 0xF0 ? 2 : b >= 0xC2 && b < 0xE0 ? 1 : 0;
    if (extra > 0 && at + extra < s.size()) {
        uint32_t cp = b & (0x3F >> extra);
        bool ok = true;
        for (int i = 1; ok && i <= extra; ++i) {
            if ((byte(at + i) & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (byte(at + i) & 0x3F);
        }
        // Overlong forms, surrogates and codes beyond Unicode are not valid UTF-8 either.
        if (ok && !((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                    (cp >= 0xD800 && cp <= 0xDFFF))) {
            at += extra + 1;
            return cp;
        }
    }
    at += 1;
    return b;
}

void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of `digits` hex digits at `at`, or -1.
long hexAt(std::string_view s, size_t at, size_t digits) {
    if (at + digits > s.size()) return -1;
    long v = 0;
    for (size_t i = 0; i < digits; ++i) {
        int h = hexValue(s[at + i]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

bool allDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

std::string encodeArgument(std::string_view text) {
    if (text.empty()) throw ProtocolLimit("an empty text cannot be sent as an argument");
    std::string out;
    char buf[8];
    for (size_t at = 0; at < text.size();) {
        uint32_t cp = nextCodePoint(text, at);
        if (cp == 0) throw ProtocolLimit("a text with the character 0 cannot be sent");
        if (cp > 0xFFFF)
            throw ProtocolLimit("the protocol cannot carry characters beyond U+FFFF (" + std::string(text) + ")");
        if (cp > 0xFF) {
            std::snprintf(buf, sizeof buf, "%%u%04X", static_cast<unsigned>(cp));
            out += buf;
        } else if (cp <= 0x20 || cp == '%' || cp > 0x7E) {
            std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned>(cp));
            out += buf;
        } else {
            out += static_cast<char>(cp);
        }
    }
    return out;
}

std::string decodeText(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            if (i + 1 < text.size() && text[i + 1] == 'u') {
                long v = hexAt(text, i + 2, 4);
                if (v > 0) {
                    appendUtf8(out, static_cast<uint32_t>(v));
                    i += 5;
                    continue;
                }
            } else {
                long v = hexAt(text, i + 1, 2);
                if (v > 0) {
                    appendUtf8(out, static_cast<uint32_t>(v));
                    i += 2;
                    continue;
                }
            }
        }
        out += text[i];
    }
    return out;
}

std::string commandLine(std::string_view command, std::initializer_list<std::string_view> rawArguments) {
    std::string line(command);
    for (std::string_view raw : rawArguments) {
        std::string word = encodeArgument(raw);
        if (word.size() > kMaxWord) throw ProtocolLimit("too long for the protocol: " + std::string(raw));
        line += ' ';
        line += word;
    }
    if (line.size() > kMaxCommandLine)
        throw ProtocolLimit("too long for the protocol (" + std::to_string(line.size()) + " bytes, at most " +
                            std::to_string(kMaxCommandLine) + " in a command): " + std::string(line, 0, 80) + "...");
    return line;
}

ReplyLine parseReplyLine(std::string_view line) {
    ReplyLine r;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // "W<n> " in front of the lines of a parallel recorder.
    if (line.size() > 2 && line[0] == 'W') {
        size_t blank = line.find(' ');
        if (blank != std::string_view::npos && blank > 1 && allDigits(line.substr(1, blank - 1))) {
            r.recorder = std::stoi(std::string(line.substr(1, blank - 1)));
            line.remove_prefix(blank + 1);
        }
    }
    size_t blank = line.find(' ');
    std::string_view first = line.substr(0, blank);
    std::string_view rest = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    if (r.recorder == 0 && first == "OK") {
        r.kind = ReplyLine::Kind::Ok;
        r.text = rest;
    } else if (r.recorder == 0 && first == "ERR") {
        r.kind = ReplyLine::Kind::Err;
        r.text = rest;
    } else if (allDigits(first) && first.size() <= 4) {
        r.kind = ReplyLine::Kind::Status;
        r.code = std::stoi(std::string(first));
        r.text = rest;
    } else if (!first.empty() && std::isupper(static_cast<unsigned char>(first[0]))) {
        r.kind = ReplyLine::Kind::Message;
        r.messageKind = first;
        r.text = rest;
    } else {
        r.text = line;
    }
    return r;
}

}  // namespace vlxclient
