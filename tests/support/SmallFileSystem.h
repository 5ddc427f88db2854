// A tiny file system for tests of a full disk: a tmpfs of a given size mounted over a
// directory in a mount namespace of the test process's own, so the mount is seen by the
// test and the daemons it starts, and by nothing else on the machine; it goes when they
// end. As root the test process only needs a mount namespace; otherwise it tries a user
// namespace (possible while the process has one thread) in which it may mount.
//
//   std::string why = zedtest::mountSmallFileSystem(root.spoolDir, 16 << 20);
//   if (!why.empty()) GTEST_SKIP() << why;
#pragma once

#include <cstddef>
#include <string>

namespace zedtest {

// Mounts a tmpfs of `bytes` over `dir` (which must exist and is hidden while mounted).
// Returns "" on success, else the reason it cannot be done here.
std::string mountSmallFileSystem(const std::string& dir, size_t bytes);
// Unmounts it again (lazily; the directory's old content reappears).
void unmountSmallFileSystem(const std::string& dir);
// Fills the file system that holds `dir` with a file of that name until no byte more fits.
void fillFileSystem(const std::string& file);

}  // namespace zedtest
