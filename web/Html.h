// Escaping of texts that are put into generated pages. Every value that did not come
// from the web directory itself (client texts, file and session names, user IDs, log
// lines, configuration values, the Host header) goes through one of these before it is
// inserted into a page. Thread-safe (no state).
#pragma once

#include <string_view>

#include "base/String.h"

// & < > " ' as character references; with `escapeAt` also "@" (as "&#64;"), so that an
// inserted text can never be taken for an "@...@" variable by a later template step.
// Control characters other than tab, line feed and carriage return become "?".
String htmlEscape(std::string_view text, bool escapeAt = true);

// The text for XML (launch files): & < > " ' as character references.
String xmlEscape(std::string_view text);

// A path or name for use inside an href: bytes outside the unreserved set and "/" as %XX.
String urlEncodePath(std::string_view text);
