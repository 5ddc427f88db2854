// The syntax of one line of a configuration file.
//
// A "#" in the first column makes a comment; leading spaces and tabs are skipped; the key
// runs to the first space, tab, "=" or line feed; any run of spaces, tabs and "=" follows;
// the value is the rest up to the line feed without trailing spaces and tabs (a carriage
// return stays). Files are read in pieces of at most kMaxConfigLine characters; a longer
// line is read as several lines.
#pragma once

#include <string_view>

#include "base/String.h"

inline constexpr int kMaxConfigLine = 1023;

struct ConfigLine {
    String key;
    String value;
};

// Splits one line (with or without its line feed). False for a line with neither key nor
// value (empty, blank, comment): such a line is skipped.
bool splitConfigLine(std::string_view line, ConfigLine& out);
