// The daemon's private working directory for the files its recording tools write (the
// empty tree a DVD quick blank writes, the sector a test read leaves): spoolDir +
// "/.ZEDozadoz", mode 0700 and owned by the daemon's user. A shared directory such as
// /tmp would let any local user put a link where a privileged tool (readcd is often
// installed setuid) then writes.
//
// The directory is made without following links: an entry of that name that is a link,
// not a directory, or not the daemon's own is refused, never used. The name cannot be a
// session's (a session name always holds a "-").
//
// Thread-safe (concurrent callers may create the same directory; both then use it).
#pragma once

#include <string>

class Config;

// The private directory below the configured spoolDir, created when missing. Throws
// Exception "Cannot use the private directory <path>" (and the spoolDir look-up errors).
std::string privateWorkDir(const Config& config);

// A directory `name` (one plain path component) inside the private directory, made the
// same way. Throws like privateWorkDir.
std::string privateSubdir(const Config& config, const std::string& name);
