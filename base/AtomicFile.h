// Replaces a file so that readers and a crash see either the old or the new content:
// the content is written to a temporary file in the same directory, flushed to disk and
// renamed over the target. The new file gets `mode`; when the target exists, its owner
// is kept (when the caller is allowed to). Throws Exception with `errorMessage` (or
// "Cannot write <path>" when empty) on any failure, leaving the old file untouched and
// no temporary file behind.
#pragma once

#include <sys/types.h>

#include "base/String.h"

void writeFileAtomically(const String& path, std::string_view content, mode_t mode,
                         const String& errorMessage = String());

// Like writeFileAtomically, with an explicit owner for the new file (-1 keeps it).
void writeFileAtomically(const String& path, std::string_view content, mode_t mode,
                         uid_t uid, gid_t gid, const String& errorMessage = String());
