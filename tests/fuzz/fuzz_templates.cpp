// The page templates: the template steps over a page (status page, editor page, launch
// file, directory page ...), the translation of its marked texts, and the look-up in a
// translation table. Page templates and tables come from the web directory, which an
// administrator may fill with anything.
//
// The input is one selector byte (which page and which languages), the page, and
// optionally "\0\0" followed by a translation table.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exception.h"
#include "base/Streams.h"
#include "config/Config.h"
#include "web/HTTPRequest.h"
#include "web/Status.h"
#include "web/Templates.h"
#include "tests/fuzz/FuzzConfig.h"

namespace {

using fuzzsupport::writeFile;

// A configuration with its defaults and a web directory with the fragments and tables
// the steps read; made once, never changed by a page.
struct World {
    std::string root = fuzzsupport::scratchDir();
    std::string etc = root + "/etc", web = root + "/http";
    std::map<std::string, std::string> env;
    Config config;
    std::unique_ptr<Status> status;
    std::vector<HTTPRequest> requests;

    World() {
        writeFile(etc + "/config", "portNo=4711\n");
        writeFile(web + "/head", "<head>\n<meta name=\"x\">");
        writeFile(web + "/header", "<body>\n<div id=\"top\">");
        writeFile(web + "/footer", "<div id=\"end\"></div>\n</body>");
        writeFile(web + "/config/menu", "<ul>menu</ul>");
        writeFile(web + "/config/writeBox", "<p>box</p>");
        writeFile(web + "/dir/a.html", "a");
        writeFile(web + "/dir/b b&.txt", "b");
        writeFile(web + "/messages", "Sessions = Sessions\ncolorTableCellBackground=#FFFFFF\n");
        writeFile(web + "/messages_de", "Sessions = Sitzungen\nLong = eins \\\n  zwei\n");
        writeFile(web + "/messages_fr_CA", "Sessions = Sessions (CA)\n");
        writeFile(web + "/Quillon/i18n/Messages_de.properties", "");
        env = {{"CONFIGDIR", etc}, {"HTTPDIR", web}, {"LOGDIR", root + "/log"}, {"SPOOLDIR", root + "/spool"}};
        fuzzsupport::useScratchSystem(config, root, env);
        fflush(stdout);
        config.load("");
        status = std::make_unique<Status>(config, Status::Sources{});
        for (const char* uri : {"/index.html", "/config/main.html", "/config.html", "/about.html", "/start.jnlp",
                                "/dir/page.html", "/status.html", "/help.html"}) {
            requests.push_back(parse(std::string("GET ") + uri +
                                     " HTTP/1.0\r\nHost: example\r\nAccept-Language: de-DE, fr-CA;q=0.5\r\n\r\n"));
        }
    }

    static HTTPRequest parse(const std::string& text) {
        int fds[2];
        if (pipe(fds) != 0) abort();
        if (write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) abort();
        close(fds[1]);
        MarkableReader reader(fds[0]);
        HTTPRequest request(reader);
        close(fds[0]);
        return request;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* world = new World;
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string_view page = fuzzsupport::takePart(rest, std::string_view("\0\0", 2));
    std::string_view table = rest;

    const HTTPRequest& request = world->requests[selector % world->requests.size()];
    Languages languages;
    if (selector & 0x08) languages = request.languages;
    TemplateContext c{world->config, *world->status, request};
    c.webDir = world->web;
    c.root = world->web;
    c.pagePath = world->web + request.uri.str();
    c.peerAddress = "10.0.0.7";
    c.localAddress = "10.0.0.1";
    c.refreshInterval = (selector & 0x10) ? 5 : 0;
    c.showErrorHelp = (selector & 0x20) != 0;
    c.outdated = (selector & 0x40) != 0;
    if (selector & 0x80) launchArguments.setFromForm(String("-open x"), String("10.0.0.7"));

    String out;
    try {
        out = processTemplate(String(std::string(page)), c);
    } catch (const Exception&) {
        out = String(std::string(page));
    }
    (void)translate(languages, out, String(world->web)).length();

    // One look-up in a table of the input for the first marked text of the page (or the
    // page's first line).
    std::string_view text = page;
    if (size_t open = page.find("<i18n>"); open != std::string_view::npos) {
        text = page.substr(open + 6);
        text = text.substr(0, text.find("</i18n>"));
    } else {
        text = text.substr(0, text.find('\n'));
    }
    String translated;
    (void)lookUpTranslation(table, text, translated);
    (void)replaceAll(String(std::string(page)), text, table).length();

    launchArguments.clear();
    return 0;
}
