// Pieces the fuzz targets share: a private scratch directory that lives as long as the
// fuzzer process (removed with everything in it at exit), splitting an input into
// lines and into parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzsupport {

// A fresh directory below TMPDIR (or /tmp), made on first use.
inline const std::string& scratchDir() {
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zedfuzz-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) abort();
        static std::string forExit = templ;
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(forExit, ec);
        });
        return templ;
    }();
    return path;
}

inline void writeFile(const std::string& path, std::string_view text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) abort();
}

// The lines of `text` split at "\n" (the last one may be empty).
inline std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The first part of `text` up to `separator` (all of it when there is none); `text`
// keeps the rest.
inline std::string_view takePart(std::string_view& text, std::string_view separator) {
    size_t at = text.find(separator);
    if (at == std::string_view::npos) {
        std::string_view all = text;
        text = {};
        return all;
    }
    std::string_view part = text.substr(0, at);
    text.remove_prefix(at + separator.size());
    return part;
}

}  // namespace fuzzsupport
