#include "web/ContentType.h"

#include <cstdio>
#include <mutex>

#include "base/Log.h"
#include "base/Path.h"
#include "config/Config.h"

namespace {

std::mutex mimeTableMutex;  // guards mimeTable and mimeTableSet
String mimeTable;
bool mimeTableSet = false;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

String lookupMimeType(std::string_view table, std::string_view extension) {
    if (!extension.empty()) {
        for (size_t from = 1; from < table.size();) {
            size_t hit = table.find(extension, from);
            if (hit == std::string_view::npos) break;
            size_t after = hit + extension.size();
            bool startOk = isBlank(table[hit - 1]);
            bool endOk = after >= table.size() || isBlank(table[after]) || table[after] == '\n' ||
                         table[after] == '\r';
            if (startOk && endOk) {
                size_t line = table.rfind('\n', hit);
                line = line == std::string_view::npos ? 0 : line + 1;
                size_t stop = table.find_first_of(" \t", line);
                return String(table.substr(line, stop - line));
            }
            from = hit + 1;
        }
    }
    return "application/octet-stream";
}

String contentTypeFor(std::string_view path) {
    if (path.ends_with(".html")) return "text/html";
    if (path.ends_with(".css")) return "text/css";
    if (path.ends_with(".jar")) return "application/x-jar";
    if (path.ends_with(".jnlp")) return "application/x-java-jnlp-file";
    if (path.ends_with(".properties")) return "text/plain";
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return "text/plain";

    if (!mimeTableLoaded()) {
        String configDir;
        {
            Config::ReadLock hold(theConfig);
            configDir = theConfig.configDir;
        }
        loadMimeTable(configDir);
    }
    std::lock_guard<std::mutex> guard(mimeTableMutex);
    return lookupMimeType(mimeTable.view(), name.substr(dot + 1));
}

bool loadMimeTable(const String& configDir) {
    String path = joinPath(configDir.view(), "mime.types");
    String text;
    bool ok = false;
    if (FILE* f = std::fopen(path.cStr(), "re")) {
        char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text += std::string_view(chunk, n);
        std::fclose(f);
        ok = true;
    } else {
        theLog.log(2, emptyString + "Cannot open " + path);
    }
    setMimeTable(std::move(text));
    return ok;
}

void setMimeTable(String text) {
    std::lock_guard<std::mutex> guard(mimeTableMutex);
    mimeTable = std::move(text);
    mimeTableSet = true;
}

bool mimeTableLoaded() {
    std::lock_guard<std::mutex> guard(mimeTableMutex);
    return mimeTableSet;
}
