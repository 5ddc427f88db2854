// Path helpers shared by every subsystem.
#pragma once

#include <string>

#include "base/String.h"

// Joins with one "/" and removes trailing "/" characters; a lone "/" stays.
String joinPath(std::string_view dir, std::string_view name);
String stripTrailingSlashes(std::string_view path);
// The text of strerror(errnum), thread-safe.
String errnoText(int errnum);
