#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <atomic>

#include "base/Exception.h"
#include "base/Streams.h"
#include "config/Config.h"
#include "net/Socket.h"
#include "web/ContentType.h"
#include "web/HTTPServer.h"
#include "tests/support/ScramblingLayer.h"

namespace {

// A parsed reply of the server.
struct Reply {
    std::string raw;
    std::string statusLine;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string error;  // message of an Exception that left HTTPServer::run

    explicit Reply(std::string text, std::string thrown) : raw(std::move(text)), error(std::move(thrown)) {
        size_t end = raw.find("\r\n\r\n");
        if (end == std::string::npos) return;
        std::string head = raw.substr(0, end + 2);
        body = raw.substr(end + 4);
        size_t pos = head.find("\r\n");
        statusLine = head.substr(0, pos);
        for (pos += 2; pos < head.size();) {
            size_t eol = head.find("\r\n", pos);
            std::string line = head.substr(pos, eol - pos);
            size_t colon = line.find(": ");
            headers[line.substr(0, colon)] = line.substr(colon + 2);
            pos = eol + 2;
        }
    }
    bool has(const std::string& name) const { return headers.count(name) != 0; }
};

// Sends a request on one end of a socket pair, lets the server answer on the other end and
// collects everything up to the end of the connection.
Reply exchange(const std::string& request, bool halfClose = true) {
    int pair[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    EXPECT_EQ(static_cast<ssize_t>(request.size()), ::write(pair[1], request.data(), request.size()));
    if (halfClose) ::shutdown(pair[1], SHUT_WR);
    std::string thrown;
    {
        Socket socket(pair[0]);
        HTTPServer server(socket, WebContext{theConfig});
        try {
            server.run();
        } catch (const Exception& e) {
            thrown = e.getMessage().str();
        }
    }
    std::string out;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(pair[1], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(pair[1]);
    return Reply(out, thrown);
}

void writeFile(const std::string& path, const std::string& content, time_t mtime = 0) {
    std::ofstream(path, std::ios::binary) << content;
    if (mtime) {
        struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
        utimes(path.c_str(), tv);
    }
}

void protocolMarker(Socket& socket, bool ssl) {
    // The rest of the first line belongs to the client protocol.
    MarkableReader& reader = socket.getReader();
    std::string rest = reader.readToken() == 3 ? reader.lastToken().str() : "";
    std::string line = std::string("client protocol ssl=") + (ssl ? "1" : "0") + " rest=" + rest + "\n";
    socket.write(line.data(), static_cast<int>(line.size()));
}

// A web directory in a private temporary root:
//   root/secret.txt           outside the web directory
//   root/web/hello.txt        plain file, dated 1994
//   root/web/status.html      the home page stand-in (no index.html at the top)
//   root/web/sub/index.html   directory with an index
//   root/web/toc/toc.html     directory with only a table of contents
//   root/web/vhost/hello.txt  a virtual host's copy
class HTTPServerTest : public ::testing::Test {
protected:
    static constexpr time_t kMtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

    void SetUp() override {
        char tmpl[] = "/tmp/zed-httpd-XXXXXX";
        root_ = mkdtemp(tmpl);
        web_ = root_ + "/web";
        mkdir(web_.c_str(), 0700);
        mkdir((web_ + "/sub").c_str(), 0700);
        mkdir((web_ + "/toc").c_str(), 0700);
        mkdir((web_ + "/vhost").c_str(), 0700);
        mkdir((web_ + "/Quillon").c_str(), 0700);
        mkdir((web_ + "/Quillon/4pluginRSA").c_str(), 0700);
        writeFile(root_ + "/secret.txt", "secret\n");
        writeFile(web_ + "/hello.txt", "hello world\n", kMtime);
        writeFile(web_ + "/status.html", "<html>status</html>\n");
        writeFile(web_ + "/sub/index.html", "<html>sub index</html>\n");
        writeFile(web_ + "/toc/toc.html", "<html>toc</html>\n");
        writeFile(web_ + "/vhost/hello.txt", "virtual hello\n");
        writeFile(web_ + "/Quillon/4pluginRSA/info.html", "<html>get the client</html>\n");
        setMimeTable("text/plain\t\ttxt asc\n");
        useHttpDir(web_);
        Socket::setDrainTimeoutMs(200);
    }
    void TearDown() override {
        HTTPServer::setClientProtocolForTest(nullptr);
        HTTPServer::setFirstRequestTimeoutMs(60000);
        Socket::setDrainTimeoutMs(10000);
        setMimeTable("");
        std::string cmd = "rm -rf '" + root_ + "'";
        (void)std::system(cmd.c_str());
    }

    static void useHttpDir(const std::string& dir);

    std::string root_;
    std::string web_;
};

TEST_F(HTTPServerTest, StaticFiles) {
    Reply r = exchange("GET /hello.txt HTTP/1.0\r\nUser-Agent: test\r\n\r\n");
    EXPECT_EQ("HTTP/1.0 200 OK", r.statusLine);
    EXPECT_EQ("ZEDozadoz/2.8.0", r.headers["Server"]);
    EXPECT_EQ("close", r.headers["Connection"]);
    EXPECT_EQ("12", r.headers["Content-Length"]);
    EXPECT_EQ("text/plain", r.headers["Content-Type"]);
    EXPECT_EQ("Sun, 06 Nov 1994 08:49:37 GMT", r.headers["Last-Modified"]);
    EXPECT_EQ("hello world\n", r.body);

    Reply head = exchange("HEAD /hello.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ("HTTP/1.0 200 OK", head.statusLine);
    EXPECT_EQ("12", head.headers["Content-Length"]);
    EXPECT_EQ("", head.body);

    for (const char* date : {"Sun, 06 Nov 1994 08:49:37 GMT", "Mon, 07 Nov 1994 00:00:00 GMT"}) {
        Reply cached = exchange(std::string("GET /hello.txt HTTP/1.0\r\nIf-Modified-Since: ") + date + "\r\n\r\n");
        EXPECT_EQ("HTTP/1.0 304 Not Modified", cached.statusLine) << date;
        EXPECT_FALSE(cached.has("Content-Length")) << date;
        EXPECT_EQ("", cached.body) << date;
    }
    Reply changed = exchange("GET /hello.txt HTTP/1.0\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:36 GMT\r\n\r\n");
    EXPECT_EQ("HTTP/1.0 200 OK", changed.statusLine);
    EXPECT_EQ("hello world\n", changed.body);
}

TEST_F(HTTPServerTest, RoutingAndRefusals) {
    struct Case {
        const char* request;
        const char* statusLine;
        const char* body;      // exact body, or null to skip
        const char* location;  // expected Location, or null for none
    };
    const char* const page404 =
        "<html>\n<head><title>Not Found</title></head>\n<body><h1>Error 404: Not Found</h1></body>\n</html>\n";
    const char* const page501 =
        "<html>\n<head><title>Not Implemented</title></head>\n<body><h1>Error 501: Not Implemented</h1></body>\n"
        "</html>\n";
    const Case cases[] = {
        {"GET /sub HTTP/1.0\r\n\r\n", "HTTP/1.0 301 Moved Permanently", nullptr, "/sub/"},
        {"GET /sub/ HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "<html>sub index</html>\n", nullptr},
        {"GET /toc/ HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "<html>toc</html>\n", nullptr},
        {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "<html>status</html>\n", nullptr},
        {"GET /index.html HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "<html>status</html>\n", nullptr},
        {"GET /Quillon/doc/manual.html HTTP/1.0\r\n\r\n", "HTTP/1.0 301 Moved Permanently", nullptr,
         "https://zedozadoz.example.org/Quillon/doc/manual.html"},
        {"GET /Quillon/4MJR.html HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "<html>get the client</html>\n", nullptr},
        {"GET /missing.txt HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", page404, nullptr},
        {"GET /../secret.txt HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", page404, nullptr},
        {"GET /sub/../../secret.txt HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", page404, nullptr},
        {"GET hello.txt HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", page404, nullptr},
        {"HEAD /missing.txt HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", "", nullptr},
        {"DELETE /hello.txt HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented", page501, nullptr},
        {"POST /anything HTTP/1.0\r\nContent-Length: 3\r\n\r\na=1", "HTTP/1.0 501 Not Implemented", page501,
         nullptr},
        {"POST /../x HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", page404, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Reply r = exchange(c.request);
        EXPECT_EQ("", r.error);
        EXPECT_EQ(c.statusLine, r.statusLine);
        if (c.body) {
            EXPECT_EQ(c.body, r.body);
        }
        if (c.location) {
            EXPECT_EQ(c.location, r.headers["Location"]);
        } else {
            EXPECT_FALSE(r.has("Location"));
        }
    }
}

TEST_F(HTTPServerTest, OversizedOrNegativePostBodiesAreNotRead) {
    for (const char* length : {"-5", "65537", "2147483647"}) {
        SCOPED_TRACE(length);
        // The client keeps its side open: a server that tried to read the body would wait
        // for it until the test times out.
        auto start = std::chrono::steady_clock::now();
        Reply r = exchange(std::string("POST /config/x.html HTTP/1.0\r\nContent-Length: ") + length + "\r\n\r\n",
                           false);
        EXPECT_EQ("HTTP/1.0 501 Not Implemented", r.statusLine);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

TEST_F(HTTPServerTest, VirtualHostsStayInsideTheWebDirectory) {
    struct Case {
        const char* host;
        const char* statusLine;
        const char* body;
    };
    const Case cases[] = {
        {"vhost", "HTTP/1.0 200 OK", "virtual hello\n"},
        {"vhost:8080", "HTTP/1.0 200 OK", "virtual hello\n"},
        {"unknown.example", "HTTP/1.0 200 OK", "hello world\n"},
        {"..", "HTTP/1.0 200 OK", "hello world\n"},
        {".", "HTTP/1.0 200 OK", "hello world\n"},
        {"vhost/../..", "HTTP/1.0 200 OK", "hello world\n"},
        {"\x7fvhost", "HTTP/1.0 200 OK", "hello world\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        Reply r = exchange(std::string("GET /hello.txt HTTP/1.0\r\nHost: ") + c.host + "\r\n\r\n");
        EXPECT_EQ(c.statusLine, r.statusLine);
        EXPECT_EQ(c.body, r.body);
    }
    // With Host ".." the file beside the web directory would be reachable as /secret.txt.
    Reply escape = exchange("GET /secret.txt HTTP/1.0\r\nHost: ..\r\n\r\n");
    EXPECT_EQ("HTTP/1.0 404 Not Found", escape.statusLine);

    EXPECT_TRUE(HTTPServer::isPlainHostName("box.example.org"));
    for (const char* bad : {"", ".", "..", "a/b", "/", "a\tb", "a\nb"})
        EXPECT_FALSE(HTTPServer::isPlainHostName(bad)) << bad;
}

TEST_F(HTTPServerTest, ProtocolKeywordsHandTheConnectionOver) {
    HTTPServer::setClientProtocolForTest(&protocolMarker);
    struct Case {
        const char* request;
        const char* reply;
    };
    const Case cases[] = {
        {"VLXP 4\n", "client protocol ssl=0 rest=4\n"},
        {"vlxp 3\n", "client protocol ssl=0 rest=3\n"},
        {"VLXPS 4\n", "client protocol ssl=1 rest=4\n"},
        {"VlxpS\n", "client protocol ssl=1 rest=\n"},
    };
    for (const Case& c : cases) {
        Reply r = exchange(c.request);
        EXPECT_EQ(c.reply, r.raw) << c.request;
        EXPECT_EQ("", r.error);
    }
}

TEST_F(HTTPServerTest, MalformedRequestsGetNoReply) {
    struct Case {
        const char* request;
        const char* error;
    };
    const Case cases[] = {
        {"GET /hello.txt\r\n\r\n", "protocol expected"},
        {"GET /hello.txt HTTP/1.0\r\nHost\r\n\r\n", ": expected"},
        {"GET /hello.txt HTTP/1.0\r\nContent-Length: many\r\n\r\n", "invalid integer <many>"},
        {"\r\n", "method expected"},
    };
    for (const Case& c : cases) {
        Reply r = exchange(c.request);
        EXPECT_EQ(c.error, r.error) << c.request;
        EXPECT_EQ("", r.raw) << c.request;
    }
}

TEST_F(HTTPServerTest, SilentConnectionIsClosed) {
    HTTPServer::setFirstRequestTimeoutMs(100);
    // Nothing at all, or a request that stops half-way: the thread is free again soon. The
    // time-out ends the input, so a request line already complete is still answered.
    const std::pair<const char*, bool> cases[] = {
        {"", false},
        {"G", false},
        {"GET /hello.txt", false},
        {"GET /hello.txt HTTP/1.0\r\nHost: x", true},
    };
    for (const auto& [start, answered] : cases) {
        auto begin = std::chrono::steady_clock::now();
        Reply r = exchange(start, false);
        EXPECT_EQ(answered, !r.raw.empty()) << start;
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5)) << start;
    }
}

// The time-out is for the whole request, not for each read: a client that trickles a byte
// now and then is cut off when the time is up.
TEST_F(HTTPServerTest, TrickledRequestEndsAtTheDeadline) {
    HTTPServer::setFirstRequestTimeoutMs(300);
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    std::atomic<bool> served{false};
    std::thread trickle([&, fd = pair[1]] {
        const std::string request = "GET /hello.txt HTTP/1.0\r\nHost: a-long-host-name-sent-slowly\r\n\r\n";
        for (char c : request) {
            if (served || ::write(fd, &c, 1) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    });
    std::chrono::steady_clock::duration took{};
    {
        Socket socket(pair[0]);
        HTTPServer server(socket, WebContext{theConfig});
        auto begin = std::chrono::steady_clock::now();
        try {
            server.run();
        } catch (const Exception&) {
            // A request cut short may not parse; the thread is free either way.
        }
        took = std::chrono::steady_clock::now() - begin;
        served = true;
    }
    trickle.join();
    ::close(pair[1]);
    // The whole request would take about 2.6 s to arrive.
    EXPECT_LT(took, std::chrono::milliseconds(1500));
}

// The limit is for the request only: a protocol client may pause between its lines.
TEST_F(HTTPServerTest, ProtocolConnectionsMayPauseAfterTheKeyword) {
    HTTPServer::setFirstRequestTimeoutMs(100);
    HTTPServer::setClientProtocolForTest(&protocolMarker);
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    ASSERT_EQ(5, ::write(pair[1], "VLXP ", 5));
    std::thread late([fd = pair[1]] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_EQ(5, ::write(fd, "late\n", 5));
        ::shutdown(fd, SHUT_WR);
    });
    {
        Socket socket(pair[0]);
        HTTPServer(socket, WebContext{theConfig}).run();
    }
    late.join();
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(pair[1], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(pair[1]);
    EXPECT_EQ("client protocol ssl=0 rest=late\n", out);
}

void HTTPServerTest::useHttpDir(const std::string& dir) {
    Config::WriteLock hold(theConfig);
    int i = theConfig.findItem("httpDir");
    if (i < 0) i = theConfig.registerItem(ConfigItem("httpDir", String(dir)));
    theConfig.item(i).setString(ConfigItem::Active, String(dir));
}

}  // namespace

// A layer beneath the connection (as an encrypted one would be) changes nothing above it:
// the request is parsed, the time limit holds and the page is written through the layer.
TEST_F(HTTPServerTest, RequestsAndPagesPassThroughALayer) {
    HTTPServer::setFirstRequestTimeoutMs(2000);
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    std::string request = zedtest::scramble("GET /hello.txt HTTP/1.0\r\nHost: vhost\r\n\r\n");
    ASSERT_EQ(static_cast<ssize_t>(request.size()), ::write(pair[1], request.data(), request.size()));
    ::shutdown(pair[1], SHUT_WR);
    {
        Socket socket(pair[0]);
        socket.addLayer([](Transport& below, std::string ahead) {
            return std::make_unique<zedtest::ScramblingLayer>(below, std::move(ahead));
        });
        HTTPServer(socket, WebContext{theConfig}).run();
    }
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(pair[1], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(pair[1]);
    Reply r(zedtest::scramble(out), "");
    EXPECT_EQ("HTTP/1.0 200 OK", r.statusLine);
    EXPECT_EQ("virtual hello\n", r.body);
}
