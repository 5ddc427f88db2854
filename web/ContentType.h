// Content types of the files the web server sends, by the ending of the file name, with
// the system's MIME table ("mime.types" in the configuration directory) for the rest.
//
// The table text is process-wide and guarded by its own mutex: the configuration reload
// replaces it while connection threads look types up.
#pragma once

#include <string_view>

#include "base/String.h"

// The type for a file path: ".html" text/html, ".css" text/css, ".jar" application/x-jar,
// ".jnlp" application/x-java-jnlp-file, ".properties" text/plain; other names with a "."
// are looked up in the MIME table (application/octet-stream when absent); names without
// a "." are text/plain. Only the last path component counts.
String contentTypeFor(std::string_view path);

// The type the MIME table text gives for an extension, or "application/octet-stream".
String lookupMimeType(std::string_view table, std::string_view extension);

// Reads "<configDir>/mime.types" into the process-wide table. When it cannot be opened
// "Cannot open " + path is logged at level 2, the table becomes empty and false returned.
bool loadMimeTable(const String& configDir);
// Sets the table text directly.
void setMimeTable(String text);
// Whether a table was loaded or set; until then contentTypeFor loads it from
// theConfig.configDir on first use.
bool mimeTableLoaded();
