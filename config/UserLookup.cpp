#include "config/UserLookup.h"

#include <cstdio>
#include <memory>
#include <string>

#include "base/Exception.h"

namespace {

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

// Field number `n` of a colon-separated line, or npos-marked empty view when absent.
bool field(std::string_view line, int n, std::string_view& out) {
    size_t start = 0;
    for (int i = 0; i < n; ++i) {
        size_t colon = line.find(':', start);
        if (colon == std::string_view::npos) return false;
        start = colon + 1;
    }
    size_t end = line.find(':', start);
    out = line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    return true;
}

}  // namespace

String lookupField(const String& file, std::string_view key, int keyField, int valueField) {
    std::unique_ptr<FILE, FileCloser> f(fopen(file.cStr(), "re"));
    if (!f) return String();
    std::string line;
    int c;
    bool more = true;
    while (more) {
        line.clear();
        while ((c = getc(f.get())) != EOF && c != '\n') line.push_back(static_cast<char>(c));
        more = c != EOF;
        if (line.empty() && !more) break;
        std::string_view k, v;
        if (field(line, keyField, k) && k == key) {
            if (!field(line, valueField, v)) return String();
            return String(v);
        }
    }
    return String();
}

namespace {

// The id in a database line: the decimal number of field 2.
bool parseId(const String& text, unsigned long& id) {
    if (text.isEmpty()) return false;
    unsigned long v = 0;
    for (char c : text.view()) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    id = v;
    return true;
}

}  // namespace

uid_t userID(std::string_view name, const String& passwdFile) {
    unsigned long id;
    if (name.empty() || !parseId(lookupField(passwdFile, name, 0, 2), id))
        throw Exception(emptyString + "Unknown user: " + name);
    return static_cast<uid_t>(id);
}

gid_t groupID(std::string_view name, const String& groupFile) {
    unsigned long id;
    if (name.empty() || !parseId(lookupField(groupFile, name, 0, 2), id))
        throw Exception(emptyString + "Unknown group: " + name);
    return static_cast<gid_t>(id);
}

String userName(uid_t id, const String& passwdFile) {
    String idText = String::valueOf(static_cast<long long>(id));
    String name = lookupField(passwdFile, idText.view(), 2, 0);
    return name.isEmpty() ? idText : name;
}

String groupName(gid_t id, const String& groupFile) {
    String idText = String::valueOf(static_cast<long long>(id));
    String name = lookupField(groupFile, idText.view(), 2, 0);
    return name.isEmpty() ? idText : name;
}
