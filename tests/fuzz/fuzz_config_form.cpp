// A submitted editor page: the form body decoded as the web server reads it from the
// connection (also a launch file's POST body), then applied to the configuration.
// Whatever the form says, a refused submission changes neither the configuration file
// nor the items' file values; an accepted one is undone before the next input.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exception.h"
#include "base/Streams.h"
#include "config/Config.h"
#include "web/ConfigEditor.h"
#include "web/HTTPResponse.h"
#include "web/Templates.h"
#include "tests/fuzz/FuzzConfig.h"

namespace {

using fuzzsupport::writeFile;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A configuration in the scratch directory with a password stored in clear (so that
// checking a typed one costs no hashing).
struct World {
    std::string root = fuzzsupport::scratchDir();
    std::string etc = root + "/etc";
    std::map<std::string, std::string> env;
    Config config;
    std::string mainText = "# my settings\nportNo=12411\nlogLevel=2\n";
    std::string passwordText = "s3cret-Pw\n";
    std::vector<std::string> fileValues;

    World() {
        writeFile(etc + "/config", mainText);
        writeFile(etc + "/password", passwordText);
        env = {{"CONFIGDIR", etc}, {"HTTPDIR", root + "/http"}, {"LOGDIR", root + "/log"},
               {"SPOOLDIR", root + "/spool"}};
        fuzzsupport::useScratchSystem(config, root, env);
        fflush(stdout);
        config.load("");
        config.clearError();
        fileValues = currentFileValues();
    }

    std::vector<std::string> currentFileValues() {
        std::vector<std::string> out;
        Config::WriteLock hold(config);
        for (int i = 0; i < config.itemCount(); ++i) out.push_back(config.item(i).text(ConfigItem::File).str());
        return out;
    }

    // Back to the state after the load; true when anything had changed.
    bool restore() {
        bool changed = false;
        std::vector<std::string> now = currentFileValues();
        if (now != fileValues) {
            changed = true;
            Config::WriteLock hold(config);
            for (int i = 0; i < config.itemCount(); ++i) config.item(i).parse(ConfigItem::File, fileValues[i]);
        }
        if (readFile(etc + "/config") != mainText) {
            changed = true;
            writeFile(etc + "/config", mainText);
        }
        if (readFile(etc + "/password") != passwordText) writeFile(etc + "/password", passwordText);
        resetConfigForm(config);
        config.clearError();
        return changed;
    }
};

// Decodes `body` as a form of its own length read from a pipe.
String decodeThroughPipe(std::string_view body, bool launch) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) abort();
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 17);
    if (write(fds[1], body.data(), body.size()) != static_cast<ssize_t>(body.size())) abort();
    close(fds[1]);
    MarkableReader reader(fds[0]);
    String out;
    try {
        out = launch ? decodeLaunchBody(reader, static_cast<int>(body.size()))
                     : HTTPResponse::decodeFormBody(reader, static_cast<int>(body.size()));
    } catch (const Exception&) {
    }
    close(fds[0]);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* world = new World;
    if (size > static_cast<size_t>(HTTPRequest::maxBodyLength)) return 0;
    std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)decodeThroughPipe(body, true).length();
    String form = decodeThroughPipe(body, false);

    bool refused = false;
    try {
        (void)applyConfigForm(world->config, form);
    } catch (const Exception& e) {
        refused = true;
    }
    // A refused form leaves the file and the file values as they were (a new password may
    // already be stored when only the file could not be written).
    if (world->restore() && refused) __builtin_trap();
    return 0;
}
