// Look-ups in the colon-separated user and group databases (/etc/passwd, /etc/group or
// files of the same form given by the caller). Thread-safe; each call reads the file.
#pragma once

#include <sys/types.h>

#include "base/String.h"

// On the first line whose field number keyField equals key, its field number valueField
// (fields counted from 0); empty when no line matches or the file cannot be read.
String lookupField(const String& file, std::string_view key, int keyField, int valueField);

// Numeric ids by name. Throw Exception "Unknown user: <name>" / "Unknown group: <name>".
uid_t userID(std::string_view name, const String& passwdFile = "/etc/passwd");
gid_t groupID(std::string_view name, const String& groupFile = "/etc/group");

// Names by id; the id itself, as text, when no line has it.
String userName(uid_t id, const String& passwdFile = "/etc/passwd");
String groupName(gid_t id, const String& groupFile = "/etc/group");
