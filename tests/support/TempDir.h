// A fresh private directory below the temporary directory, removed again with everything
// in it (write permission is given back to the owner first, so tests that take it away
// still clean up).
//
//   zedtest::TempDir dir("zedbase");
//   writeFile(dir / "config", "...");
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace zedtest {

class TempDir {
public:
    // `prefix` names the directory (prefix + "-" + six random characters); `mode` is the
    // directory's permission bits (mkdtemp's 0700 unless asked otherwise).
    explicit TempDir(const std::string& prefix = "zedtest", mode_t mode = 0700);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Names in the directory, sorted.
    std::vector<std::string> list() const;

private:
    std::string path_;
};

}  // namespace zedtest
