/*
 * Rewrites text byte by byte so that it can stand in HTML, XML or an href without being read as
 * markup.
 */
#include "web/Html.h"

String htmlEscape(std::string_view text, bool escapeAt) {
    String out;
    out.buffer().mutableStr().reserve(text.size() + 16);
    for (unsigned char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        case '@':
            if (escapeAt)
                out += "&#64;";
            else
                out += '@';
            break;
        default:
            // The byte is unsigned, so the bytes of multi-byte UTF-8 characters are above 127 and
            // pass unchanged.
            if ((c < 32 && c != '\t' && c != '\n' && c != '\r') || c == 127)
                out += '?';
            else
                out += static_cast<char>(c);
        }
    }
    return out;
}

// Keeps "@" as it is, unlike the default of htmlEscape().
String xmlEscape(std::string_view text) { return htmlEscape(text, false); }

String urlEncodePath(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    String out;
    for (unsigned char c : text) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_' || c == '.' || c == '~' || c == '/';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            // Each other byte becomes its two hex digits, high half first: a blank (0x20) gives
            // "%20", and a two-byte UTF-8 character gives two such groups.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}
