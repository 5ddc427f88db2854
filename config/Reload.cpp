// The configuration reload: re-reads the files and checks that the installation can work
// with them (identity, directories, tools and their versions, access rights, recorders).
//
// Locking: reloads are serialised by reloadLock_. Values are changed under WriteLock;
// the lock is not held while a child program runs (version tests, detection probes,
// device preparation), so status pages and the log are not held up by a slow tool. A
// check reads what it needs through the look-ups, which lock for themselves.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/Path.h"
#include "config/Config.h"
#include "config/WriterDetection.h"
#include "web/ContentType.h"

using writerDetection::runTool;
using writerDetection::ToolOutput;

namespace {

bool exists(const String& path) {
    struct stat st;
    return ::stat(path.cStr(), &st) == 0;
}

bool readable(const String& path) {
    int fd = ::open(path.cStr(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> list;
    size_t p = 0;
    while (p < line.size()) {
        p = line.find_first_not_of(" \t", p);
        if (p == std::string_view::npos) break;
        size_t end = line.find_first_of(" \t", p);
        if (end == std::string_view::npos) end = line.size();
        list.emplace_back(line.substr(p, end - p));
        p = end;
    }
    return list;
}

bool contains(std::string_view text, std::string_view piece) {
    return text.find(piece) != std::string_view::npos;
}

// True when `test` holds for every entry of the directory (its path, "." and ".."
// skipped), stopping at the first that fails; false when the directory cannot be read.
bool everyEntry(const std::string& path, const std::function<bool(const std::string&)>& test) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return false;
    bool ok = true;
    while (ok) {
        struct dirent* e = ::readdir(dir);
        if (!e) break;
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        ok = test(std::string(path).append("/").append(e->d_name));
    }
    ::closedir(dir);
    return ok;
}

// The read/write test of the daemon's user on a path and, for a directory, everything
// below it.
bool readWritable(const std::string& path, uid_t uid, gid_t gid) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    mode_t need = st.st_uid == uid   ? (S_IRUSR | S_IWUSR)
                  : st.st_gid == gid ? (S_IRGRP | S_IWGRP)
                                     : (S_IROTH | S_IWOTH);
    if ((st.st_mode & need) != need) return false;
    if (!S_ISDIR(st.st_mode)) return true;
    return everyEntry(path, [&](const std::string& entry) { return readWritable(entry, uid, gid); });
}

// The ownership test: links are followed at the first two levels, not below.
bool ownedBy(const std::string& path, uid_t uid, int depth = 0) {
    struct stat st;
    int r = depth < 2 ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (r != 0 || st.st_uid != uid) return false;
    if (!S_ISDIR(st.st_mode)) return true;
    return everyEntry(path, [&](const std::string& entry) { return ownedBy(entry, uid, depth + 1); });
}

bool readWholeFile(const String& path, std::string& text) {
    std::ifstream in(path.str(), std::ios::binary);
    if (!in) return false;
    std::stringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

}  // namespace

// ---- The reload ----------------------------------------------------------------------

void Config::reload() {
    std::lock_guard<std::recursive_mutex> serial(reloadLock_);
    theLog.write(1, "Config::reload() started");
    if (errorLevel() > 99 || errorText().indexOf("pending") >= 0) clearError();

    auto record = [this](const Exception& e) {
        theLog.write(1, emptyString + "reload(): " + e.getMessage());
        setError(100, e.getMessage(), e.getHelpPage());
    };
    try {
        runProbes();
        readMimeTypes();
        readConfigFiles();
        {
            ReadLock hold(*this);
            for (int i = 0; i < itemCount(); ++i) {
                const ConfigItem& it = item(i);
                // The legacy password item is a secret: its value never goes to the log.
                String value = it.name.equalsIgnoreCase("password") && !it.text(ConfigItem::Active).isEmpty()
                                   ? String("********")
                                   : it.text(ConfigItem::Active);
                theLog.write(5, emptyString + "\"" + it.name + "\" \"" + value + "\"");
            }
        }
        checkIdentity();
        checkDirectories();
        checkTools();
        refreshCachedValues();
        checkAccess();
        testMkisofs();
        testCdrecord();
        detectCdrecordOptions();
        detectWriters();
        checkRawDevices();
    } catch (const Exception& e) {
        record(e);
    }
    try {
        refreshCachedValues();
        testAudioTools();
    } catch (const Exception& e) {
        record(e);
    }

    if (errorLevel() > 99) return;
    std::vector<ReloadListener> listeners;
    {
        std::lock_guard<std::mutex> guard(listenersLock_);
        listeners = reloadListeners_;
    }
    for (const ReloadListener& listener : listeners) {
        try {
            listener(*this);
        } catch (const Exception& e) {
            theLog.write(1, emptyString + "Config::reload(): " + e.getMessage());
        }
    }
}

void Config::onReloaded(ReloadListener listener) {
    std::lock_guard<std::mutex> guard(listenersLock_);
    reloadListeners_.push_back(std::move(listener));
}

void Config::runProbes() {
    // Only for the log: what system and which tools this installation has.
    runTool("/bin/uname", {"-a"});
    runTool("/bin/rpm", {"-q", "Vorlix"});
    runTool(getActiveValue("cdrecordInternalPath"), {"-version"});
    runTool(getActiveValue("mkisofsInternalPath"), {"-version"});
}

void Config::readMimeTypes() {
    String path;
    {
        ReadLock hold(*this);
        path = joinPath(configDir.view(), "mime.types");
    }
    std::string text;
    if (!readWholeFile(path, text)) theLog.write(2, emptyString + "Cannot open " + path);
    {
        WriteLock hold(*this);
        mimeTable_ = String(text);
    }
    setMimeTable(String(text));
}

String Config::mimeTable() const {
    ReadLock hold(*this);
    return mimeTable_;
}

void Config::checkIdentity() {
    ReadLock hold(*this);
    uid_t euid = effectiveUid ? effectiveUid() : ::geteuid();
    gid_t egid = effectiveGid ? effectiveGid() : ::getegid();
    theLog.write(5, emptyString + "Config::reload(): geteuid() = " + static_cast<unsigned long>(euid));
    if (euid != uid || egid != gid)
        throw Exception(emptyString + "Cannot set user \"" + userName + "\" and group \"" + groupName + "\"",
                        emptyString + "Restart " + "ZEDozadoz" + " as root by" + " [" + "/etc/init.d" +
                            "/ZEDozadoz restart]");
}

void Config::checkDirectories() {
    static const std::pair<const char*, const char*> dirs[] = {
        {"logDir", "/config/directories.html#logDir"},
        {"projectsDir", "/config/directories.html#projectsDir"},
        {"spoolDir", "/config/directories.html#store"}};
    for (const auto& [key, help] : dirs) {
        String path = getActiveValue(key);
        theLog.write(5, emptyString + "Config::reload(): " + key + " = " + path);
        if (!exists(path)) throw Exception(emptyString + key + " " + path + " does not exist", String(help));
    }
}

void Config::checkTools() {
    bool simulation = getActiveBoolean("simulation");
    if (getActiveBoolean("cdrdao")) checkTool("cdrdao", 3);
    checkTool("cdrecord", 3);
    if (getActiveBoolean("DVDSupport")) {
        checkTool("dvd+rw-format", 2);
        checkTool("dvd+rw-mediainfo", 0);
        checkTool("growisofs", 2);
        testGrowisofs();
    }
    checkTool("mkisofs", 1);
    if (!simulation) {
        String path = getActiveValue("mkisofsInternalPath");
        if (!readable(path))
            throw Exception(emptyString + "Cannot read the required tool " + path,
                            emptyString + "/config/error/" + "mkisofs" + ".html");
    }
    if (getActiveBoolean("audioCDSupport")) {
        if (getActiveBoolean("MP3decoding")) checkTool("mpg123", 0);
        if (getActiveBoolean("oggDecoding")) checkTool("ogg123", 0);
        checkTool("sox", 0);
    }
    checkTool("rootGate", 4);
    if (getActiveInt("verify") > 0) checkTool("verify", 6);
}

void Config::checkTool(std::string_view name, int flags) {
    bool simulation = getActiveBoolean("simulation");
    if (!simulation && (flags & 1)) {
        String internal = getActiveValue(emptyString + name + "InternalPath");
        if (!readable(internal))
            throw Exception(emptyString + "Cannot read the required tool " + internal,
                            emptyString + "/config/error/" + name + ".html");
    }
    String path = stripTrailingSlashes(getToolPath(name).view());
    if (!exists(path))
        throw Exception(emptyString + "The tool " + name + " (" + path + ") does not exist",
                        emptyString + "/config/tools.html#" + name);
    bool setuidOn;
    {
        ReadLock hold(*this);
        setuidOn = setuid;
    }
    if (!simulation && ((flags & 4) || (setuidOn && (flags & 1)))) checkRunsAsRoot(path);
    theLog.write(2, emptyString + name + " = " + path);
}

void Config::checkRunsAsRoot(const String& path) const {
    ReadLock hold(*this);
    struct stat st;
    if (::stat(path.cStr(), &st) != 0) throw Exception(emptyString + "Cannot find " + path);
    if (uid == 0) return;
    bool executable = st.st_gid == gid ? (st.st_mode & S_IXGRP) != 0 : (st.st_mode & S_IXOTH) != 0;
    if (st.st_uid == 0 && (st.st_mode & S_ISUID) && executable) return;
    throw Exception(emptyString + "Cannot run " + path + " as root",
                    emptyString + "Try\n<ul>\n" + "<li>run<br>[chown root." + groupName + " " + path +
                        "<br>\n" + "chmod 4750 " + path + "]</li></ul>");
}

void Config::checkAccess() {
    ReadLock hold(*this);
    if (uid == 0) return;
    const std::pair<const char*, String> files[] = {
        {"accounts", accountsFile}, {"config", configFile}, {"password", passwordFile()}};
    for (const auto& [name, path] : files) {
        if (!readWritable(path.str(), uid, gid))
            throw Exception(emptyString + "The user \"" + userName + "\"" + " cannot read and/or write the " +
                                name + " \"" + path + "\"",
                            emptyString + "Try\n<ul>\n" + "<li>run<br>[chown " + userName + " " + path +
                                "]</li></ul>");
    }
    auto help = [this](const char* key, const String& path) {
        return emptyString + "Try one of\n<ul>\n" + "<li>change " + "<a href=\"/config/directories.html\">" +
               key + "</a></li>\n" + "<li>run<br>[chown " + userName + " " + path + " -R]</li></ul>";
    };
    for (const char* key : {"logDir", "projectsDir"}) {
        String path = getActiveValue(key);
        if (!readWritable(path.str(), uid, gid))
            throw Exception(emptyString + key + " " + path + " or a file below it" +
                                " is not read and/or writable by the user \"" + userName + "\"",
                            help(key, path));
    }
    String spool = getActiveValue("spoolDir");
    if (!ownedBy(spool.str(), uid))
        throw Exception(emptyString + "spoolDir " + spool + " or a file below it" + " is not owned by the user \"" +
                            userName + "\"",
                        help("spoolDir", spool));
}

// ---- Version tests -------------------------------------------------------------------

namespace {

// Whether the daemon's locale names the UTF-8 character set (LC_ALL, else LC_CTYPE,
// else LANG, the first one set and not empty).
bool localeIsUTF8(const std::function<const char*(const char*)>& env) {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = env ? env(name) : nullptr;
        if (!value || !*value) continue;
        std::string_view v(value);
        size_t dot = v.find('.');
        if (dot == std::string_view::npos) return false;
        std::string_view codeset = v.substr(dot + 1, v.find('@', dot) - dot - 1);
        std::string lower;
        for (char c : codeset) lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return lower == "utf-8" || lower == "utf8";
    }
    return false;
}

}  // namespace

void Config::testMkisofs() {
    ToolOutput out = runTool(getToolPath("mkisofs"), {"-version"});
    const std::string* line = nullptr;
    for (const std::string& l : out.lines)
        if (!contains(l, ".mkisofsrc")) {
            line = &l;
            break;
        }
    if (!line) throw Exception("Cannot run mkisofs");
    if (out.status != 0) throw Exception("Error running mkisofs -version");
    theLog.write(3, emptyString + "Config::testMkisofs(): " + *line);
    std::vector<std::string> w = words(*line);
    if (w.size() < 2) throw Exception("Cannot get the version of mkisofs");
    // Today's mkisofs (genisoimage) handles UTF-8 names by the locale and does not say so
    // in its version line, so the daemon's own locale counts too.
    bool utf8 = contains(w[1], "UTF-8") || localeIsUTF8(environment);
    WriteLock hold(*this);
    mkisofsVersion = String(w[0] + " " + w[1]);
    utf8FileNames = utf8;
}

void Config::testCdrecord() {
    String path = getToolPath("cdrecord");
    ToolOutput out = runTool(path, {"-version"});
    String version = "unknown cdrecord";
    std::vector<std::string> w;
    for (const std::string& line : out.lines) {
        size_t at = line.find("Copyright");
        if (at == std::string::npos || at == 0) continue;
        w = words(line);
        if (w.size() >= 2) version = String(w[0] + " " + w[1]);
        theLog.write(3, emptyString + "cdrecord: " + version);
        break;
    }
    {
        WriteLock hold(*this);
        cdrecordVersion = version;
    }
    if (getActiveBoolean("simulation")) return;

    theLog.write(3, emptyString + "Config::checkForResMgrPatch " + path);
    std::string program;
    if (!readWholeFile(path, program))
        throw Exception(emptyString + "Cannot read " + "cdrecord" + " (" + path + ")",
                        emptyString + "/config/error/" + "cdrecord" + ".html");
    if (contains(program, "resmgr"))
        throw Exception(emptyString + "cdrecord" + " with resmgr patch", "/config/error/resmgrPatch.html");
    if (out.status != 0) throw Exception("Error running \"cdrecord -version\"");
    if (!getActiveBoolean("tryPatchedCdrecord") && w.size() >= 2 &&
        (contains(w[0], "DVD") || contains(w[0], "dvd") || contains(w[1], "dvd")))
        throw Exception("no original cdrecord", "/config/error/noOriginalCdrecord.html");
}

void Config::detectCdrecordOptions() {
    {
        WriteLock hold(*this);
        itemOrThrow("cdrecordWantsTAO").parse(ConfigItem::Active, "false");
        itemOrThrow("gracetime");
    }
    ToolOutput out = runTool(getToolPath("cdrecord"), {"-help"});
    WriteLock hold(*this);
    for (const std::string& line : out.lines) {
        if (contains(line, "gracetime=#"))
            itemOrThrow("gracetime").parse(ConfigItem::Active, "2");
        else if (contains(line, "-tao"))
            itemOrThrow("cdrecordWantsTAO").parse(ConfigItem::Active, "true");
    }
}

void Config::testGrowisofs() {
    findItemOrThrow("growisofsPath");
    String path = getToolPath("growisofs");
    ToolOutput out = runTool(path, {"-version"});
    const char* help = "/config/error/dvd+rw-tools.html";
    if (out.lines.empty()) throw Exception(emptyString + "Cannot run growisofs (" + path + ")", help);
    std::string_view line = out.lines[0];
    Exception unexpected(emptyString + "Unexpected output of " + "\"growisofs -version\"", help);
    std::string_view text;
    if (line.starts_with("growisofs ")) {
        text = line.substr(10);
    } else if (contains(line, "growisofs by")) {
        size_t at = line.find("version ");
        if (at == std::string_view::npos) throw unexpected;
        text = line.substr(at + 8);
    } else {
        throw unexpected;
    }
    int major = 0, minor = 0;
    if (sscanf(std::string(text).c_str(), "%d.%d", &major, &minor) != 2) throw unexpected;
    if (major < 5 || (major == 5 && minor <= 9))
        throw Exception(emptyString + "growisofs " + major + "." + minor + " is too old", help);
    WriteLock hold(*this);
    dvdRwToolsVersion = String(text.substr(0, text.find(',')));
}

void Config::testAudioTools() {
    if (!getActiveBoolean("audioCDSupport")) return;
    // Runs one program and returns the field of the first line that matches.
    auto version = [this](const char* tool, const char* key, const char* arg, const char* pattern,
                          int field) -> String {
        String path = getActiveValue(key);
        ToolOutput out = runTool(path, {arg});
        if (out.lines.empty())
            throw Exception(emptyString + "Cannot run " + tool + " (" + path + ")",
                            emptyString + "/config/error/" + tool + ".html");
        for (const std::string& line : out.lines) {
            char first[256] = {0}, second[256] = {0};
            int n = sscanf(line.c_str(), pattern, first, second);
            if (n >= field) return String(field == 1 ? first : second);
        }
        return String();
    };
    if (getActiveBoolean("MP3decoding")) {
        String v = version("mpg123", "mpg123Path", "--longhelp", "Version %255s", 1);
        WriteLock hold(*this);
        mpg123Version = v;
    }
    if (getActiveBoolean("oggDecoding")) {
        String v = version("ogg123", "ogg123Path", "--version", "%255s %255[^:]", 2);
        {
            WriteLock hold(*this);
            ogg123Version = v;
        }
        if (v.indexOf("1.0rc") >= 0)
            throw Exception(emptyString + "ogg123 " + v + " does not work with Vorlix. Get 1.0!",
                            "/config/error/ogg123.html");
    }
    String v = version("sox", "soxPath", "-h", "%255[^:]: Version %255s", 2);
    WriteLock hold(*this);
    soxVersion = v;
}

// ---- Devices -------------------------------------------------------------------------

void Config::prepareDevice(const String& path) {
    if (getActiveBoolean("simulation")) return;
    if (!exists(path)) {
        theLog.write(1, emptyString + "FIXME: " + path + " does not exist");
        return;
    }
    if (::access(path.cStr(), R_OK | W_OK) != 0) theLog.write(3, emptyString + "Owner of " + path + " changed");
    uid_t owner;
    {
        ReadLock hold(*this);
        owner = uid;
    }
    runTool(getActiveValue("rootGatePath"), {"prepareDevice", path.str(), std::to_string(owner)});
}

void Config::checkRawDevices() {
    if (getActiveBoolean("simulation")) return;
    for (const WriterRecord& w : writerSnapshot()) {
        const String& path = w.rawDevice;
        if (!exists(path)) throw Exception(emptyString + "The raw device " + path + " does not exist!");
        prepareDevice(path);
        if (::access(path.cStr(), R_OK | W_OK) != 0) {
            String user;
            {
                ReadLock hold(*this);
                user = userName;
            }
            throw Exception(emptyString + "Cannot read and/or write the raw device " + path + "!",
                            emptyString + "Try\n" +
                                "<table bgcolor=\"#FFFFF0\" cellpadding=\"10\" width=\"100%\"><tr><td><pre>" +
                                "$ chown " + user + " " + path + "\n$ chmod u+rw " + path +
                                "</pre></td></tr></table>");
        }
    }
}
