#include "tools/client/Upload.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "tools/client/Options.h"
#include "tools/client/Protocol.h"

namespace vlxclient {

namespace {

std::string octal(unsigned mode) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%o", mode & 07777);
    return buf;
}

std::vector<std::string> sortedNames(const std::string& dir, std::string& error) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        error = std::strerror(errno);
        return names;
    }
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

class Walker {
public:
    explicit Walker(UploadPlan& plan) : plan_(plan) {}

    void file(const std::string& local, const std::string& name, const struct stat& st) {
        claim(name, local);
        UploadEntry e;
        e.kind = UploadEntry::Kind::File;
        e.localPath = local;
        e.name = name;
        e.size = static_cast<uint64_t>(st.st_size);
        e.mode = st.st_mode & 07777;
        e.mtime = st.st_mtim.tv_sec;
        putFileLine(e);  // refuses a name the protocol cannot carry, before anything is sent
        plan_.totalBytes += e.size;
        plan_.files += 1;
        plan_.entries.push_back(std::move(e));
    }

    // The contents of `local` below `prefix` ("" = the top of the session).
    void contents(const std::string& local, const std::string& prefix, std::vector<std::pair<dev_t, ino_t>>& above) {
        std::string error;
        std::vector<std::string> names = sortedNames(local, error);
        if (!error.empty()) throw UsageError("cannot read the directory " + local + ": " + error);
        for (const std::string& n : names) {
            std::string path = local + "/" + n;
            std::string name = prefix.empty() ? n : prefix + "/" + n;
            struct stat st{};
            if (::stat(path.c_str(), &st) != 0) {
                plan_.warnings.push_back(path + " left out: " + std::strerror(errno));
                continue;
            }
            if (S_ISREG(st.st_mode)) {
                file(path, name, st);
            } else if (S_ISDIR(st.st_mode)) {
                auto id = std::make_pair(st.st_dev, st.st_ino);
                if (std::find(above.begin(), above.end(), id) != above.end()) {
                    plan_.warnings.push_back(path + " left out: it leads back into its own tree");
                    continue;
                }
                claim(name, path);
                above.push_back(id);
                contents(path, name, above);
                above.pop_back();
                UploadEntry e;
                e.kind = UploadEntry::Kind::Directory;
                e.localPath = path;
                e.name = name;
                e.mode = st.st_mode & 07777;
                e.mtime = st.st_mtim.tv_sec;
                mkdirLine(e);
                plan_.entries.push_back(std::move(e));
            } else {
                plan_.warnings.push_back(path + " left out: not a file or directory");
            }
        }
    }

private:
    void claim(const std::string& name, const std::string& local) {
        auto [it, fresh] = claimed_.emplace(name, local);
        if (!fresh)
            throw UsageError("two paths give the same name \"" + name + "\" on the disc: " + it->second + " and " +
                             local);
    }
    UploadPlan& plan_;
    std::map<std::string, std::string> claimed_;
};

}  // namespace

UploadPlan planUpload(const std::vector<std::string>& paths) {
    UploadPlan plan;
    Walker walker(plan);
    for (std::string path : paths) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) throw UsageError("cannot read " + path + ": " + std::strerror(errno));
        if (S_ISDIR(st.st_mode)) {
            std::vector<std::pair<dev_t, ino_t>> above{{st.st_dev, st.st_ino}};
            walker.contents(path, "", above);
        } else if (S_ISREG(st.st_mode)) {
            size_t slash = path.rfind('/');
            walker.file(path, slash == std::string::npos ? path : path.substr(slash + 1), st);
        } else {
            throw UsageError(path + " is neither a file nor a directory");
        }
    }
    return plan;
}

std::string putFileLine(const UploadEntry& e) {
    return commandLine("putFile", {e.name, std::to_string(e.size), octal(e.mode), std::to_string(e.mtime)});
}

std::string mkdirLine(const UploadEntry& e) {
    return commandLine("mkdir", {e.name, octal(e.mode), std::to_string(e.mtime)});
}

}  // namespace vlxclient
