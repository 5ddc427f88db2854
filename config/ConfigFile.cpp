// Reading, creating, showing and updating the configuration files.
#include <cstdio>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/AtomicFile.h"
#include "base/Exception.h"
#include "base/Path.h"
#include "config/Config.h"
#include "config/ConfigLine.h"
#include "config/ConfigTable.h"

namespace {

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Size of a file, or -1 when it does not exist.
long long fileSize(const String& path) {
    struct stat st;
    if (::stat(path.cStr(), &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

// Reads the next piece of a file: up to and including a line feed, at most
// kMaxConfigLine characters. False at the end of the file.
bool readPiece(FILE* f, std::string& piece) {
    piece.clear();
    int c;
    while (static_cast<int>(piece.size()) < kMaxConfigLine && (c = getc(f)) != EOF) {
        piece.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return !piece.empty();
}

}  // namespace

// ---- Reading -------------------------------------------------------------------------

void Config::readConfigFiles() {
    WriteLock hold(*this);
    if (fileSize(configFile) <= 0) createConfigFile();
    if (fileSize(greetingFile) <= 0)
        createDefaultTextFile(greetingFile, emptyString + "Welcome to ZEDozadoz.\n" + "\n" +
                                                "This is the contents of " + greetingFile + ".\n");
    if (fileSize(insertCDFile) <= 0)
        createDefaultTextFile(
            insertCDFile,
            emptyString + "The CD-writer No. @NO@ (@NAME@) was reserved for @MINUTES@ minutes.\n" +
                "Please insert a CD-R(W) and wait until it is ejected!\n" + "\n" +
                "To change this default message edit the file\n   " + insertCDFile +
                "\non the server.\n");

    theLog.write(2, emptyString + "Reading config file " + configFile + "...");
    readingMainFile = true;
    readConfigFile(configFile);

    String rootFile = configFile + "-root";
    theLog.write(2, emptyString + "Reading root config file " + rootFile + "...");
    readingMainFile = false;
    try {
        readConfigFile(rootFile);
    } catch (...) {
        readingMainFile = true;
        throw;
    }
    readingMainFile = true;

    activateFileValues();
    // The editor's forms show what the files now say.
    for (auto& it : items_) it->copy(ConfigItem::File, ConfigItem::Form);
    refreshCachedValues();
}

void Config::createDefaultTextFile(const String& path, const String& text) {
    writeFileAtomically(path, text.view(), 0644, emptyString + "Cannot create " + path);
}

void Config::readConfigFile(const String& path) {
    WriteLock hold(*this);
    File f(fopen(path.cStr(), "re"));
    if (!f) {
        if (readingMainFile) throw Exception(emptyString + "Cannot open the config file " + path);
        return;
    }
    if (readingMainFile) {
        for (auto& it : items_) {
            it->setInLine = -1;
            it->setInRootFile = false;
            it->copy(ConfigItem::File, ConfigItem::Form);
            it->note = String();
        }
        writerNumberMax = 0;
        writerCount = 0;
    }

    std::string piece;
    ConfigLine line;
    for (int n = 1; readPiece(f.get(), piece); ++n) {
        if (!splitConfigLine(piece, line)) continue;
        try {
            handleConfigLine(n, line.key, line.value);
        } catch (const Exception& e) {
            recordLineError(emptyString + "Error in " + path + ": line " + n + ": \"" + line.key +
                            "=" + line.value + "\": " + e.getMessage());
        }
    }
}

void Config::handleConfigLine(int n, const String& key, const String& value) {
    WriteLock hold(*this);
    const ConfigKey* row = findConfigKey(key.view());
    if (row && row->aliasOf) row = findConfigKey(row->aliasOf);
    const bool setting = row && row->kind != ConfigKey::Kind::Item;
    if (setting && row->kind == ConfigKey::Kind::Setting && !row->read) return;  // ignored
    String v = row && row->is(ConfigKey::AutoIsDefault) && value.equalsIgnoreCase("auto")
                   ? String(row->value)
                   : value;

    // A writer number raises the highest known number, on every read of the files.
    bool writerNumber = key.startsWith("device.") && key.indexOf(".no") >= 0;

    if (int index = findItemUnlocked(key.view()); index >= 0) {
        ConfigItem& it = *items_[index];
        if (it.setInLine != -1)
            throw Exception(emptyString + key + " already set in line " + it.setInLine);
        it.parse(ConfigItem::File, v.view());
        it.setInLine = n;
        it.setInRootFile = !readingMainFile;
        if (writerNumber && it.isInteger())
            writerNumberMax = std::max(writerNumberMax, it.intValue(ConfigItem::File));
        return;
    }

    if (key.startsWith("device.")) {
        int index = registerItem(ConfigItem(key, int32_t{writerNumber ? 99 : 0}));
        ConfigItem& it = *items_[index];
        it.parse(ConfigItem::File, v.view());
        it.copy(ConfigItem::File, ConfigItem::Active);
        it.setInLine = n;
        it.setInRootFile = !readingMainFile;
        if (writerNumber) writerNumberMax = std::max(writerNumberMax, it.intValue(ConfigItem::File));
        return;
    }

    if (!setting) throw Exception("unknown symbol");
    if (row->kind == ConfigKey::Kind::Retired) throw Exception(row->value);
    if (row->is(ConfigKey::RootFileOnly) && readingMainFile) return;
    row->read(*this, v);
}

// ---- Writing -------------------------------------------------------------------------

void Config::createConfigFile() {
    WriteLock hold(*this);
    String text = emptyString + "# Configuration of ZEDozadoz\n" + "# See config.html for details\n\n" +
                  showConfig(ShowMode::File);
    // Given to the daemon's user (when running as root; elsewhere it stays ours).
    writeFileAtomically(configFile, text.view(), 0644, uid, gid,
                        emptyString + "Cannot create configFile " + configFile);
}

String Config::showConfig(ShowMode mode) const {
    ReadLock hold(*this);
    const bool file = mode == ShowMode::File;
    String out;
    auto heading = [&](const char* text) {
        if (file)
            out += emptyString + "\n" + text + "\n\n";
        else
            out += emptyString + "<h2>" + text + "</h2>\n";
    };
    auto entry = [&](std::string_view key, const String& value) {
        if (file)
            out += emptyString + key + "=" + value + "\n";
        else
            out += emptyString + key + " = " + value + "<br>\n";
    };

    ConfigSection section = ConfigSection::None;
    for (const ConfigKey& key : configKeys()) {
        if (key.section == ConfigSection::None) continue;
        if (key.section != section) {
            section = key.section;
            heading(sectionHeading(section));
        }
        if (key.is(ConfigKey::FileOnly) && !file) continue;
        if (key.is(ConfigKey::NeedsDVD) && !getActiveBoolean("DVDSupport")) continue;
        String value;
        if (key.current) {
            if (!key.current(*this, key, value)) {
                // No value: the key stands commented out, with an example.
                entry(emptyString + "#" + key.name, String(key.value));
                continue;
            }
        } else if (key.type == ConfigItem::Type::Boolean) {
            value = getActiveBoolean(key.name) ? "on" : "off";
        } else if (key.type == ConfigItem::Type::Integer) {
            value = String::valueOf(getActiveInt(key.name));
        } else {
            value = getActiveValue(key.name);
        }
        entry(key.name, shownValue(&key, std::move(value)));
    }
    return out;
}

namespace {

// The bounds [begin, end) of the line of `text` that starts at `begin` (end at its line
// feed, which `text` always has).
size_t lineEnd(const std::string& text, size_t begin) {
    size_t nl = text.find('\n', begin);
    return nl == std::string::npos ? text.size() : nl;
}

// The first entry line for `name` as the reader would see it (key compared ignoring
// case), or npos.
size_t findEntry(const std::string& text, const String& name) {
    ConfigLine line;
    for (size_t begin = 0; begin < text.size(); begin = lineEnd(text, begin) + 1) {
        size_t end = lineEnd(text, begin);
        std::string_view l(text.data() + begin, end - begin);
        if (splitConfigLine(l, line) && line.key.equalsIgnoreCase(name.view())) return begin;
    }
    return std::string::npos;
}

// The first commented entry "#<name>..." for `name` (the key right after "#").
size_t findCommentedEntry(const std::string& text, const String& name) {
    ConfigLine line;
    for (size_t begin = 0; begin < text.size(); begin = lineEnd(text, begin) + 1) {
        size_t end = lineEnd(text, begin);
        std::string_view l(text.data() + begin, end - begin);
        if (l.size() < 2 || l[0] != '#' || l[1] == ' ' || l[1] == '\t') continue;
        if (splitConfigLine(l.substr(1), line) && line.key.equalsIgnoreCase(name.view()))
            return begin;
    }
    return std::string::npos;
}

}  // namespace

void Config::updateConfigFile() {
    WriteLock hold(*this);
    std::string text;
    mode_t mode = 0644;
    {
        File f(fopen(configFile.cStr(), "re"));
        if (!f) throw Exception(emptyString + "Cannot open " + configFile);
        struct stat st;
        if (fstat(fileno(f.get()), &st) == 0) mode = st.st_mode & 07777;
        text.reserve(10000);
        char buf[8192];
        size_t got;
        while ((got = fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, got);
        if (ferror(f.get())) throw Exception(emptyString + "Cannot open " + configFile);
    }
    if (text.empty() || text.back() != '\n') text.push_back('\n');

    for (int i = 0; i < static_cast<int>(items_.size()); ++i) {
        const ConfigItem& it = *items_[i];
        // Secret and derived keys never go into the file.
        if (it.key && !it.key->writtenBack()) continue;
        // A value of the root file stays there; in the main file it would be a second entry.
        if (it.setInRootFile) continue;
        const bool isDefault = it.equals(ConfigItem::File, ConfigItem::Default);
        String line = itemLine(i);

        size_t begin = findEntry(text, it.name);
        if (begin != std::string::npos) {
            size_t end = lineEnd(text, begin);
            if (it.name.startsWith("device.")) {
                text.erase(begin, end - begin + 1);
                if (!isDefault) text += line.str() + "\n";
            } else {
                text.replace(begin, end - begin, line.str());
            }
            continue;
        }
        if (isDefault) continue;
        begin = findCommentedEntry(text, it.name);
        if (begin != std::string::npos)
            text.replace(begin, lineEnd(text, begin) - begin, line.str());
        else
            text += line.str() + "\n";
    }

    writeFileAtomically(configFile, text, mode, emptyString + "Cannot write " + configFile);
}
