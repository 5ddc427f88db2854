#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/Clock.h"
#include "base/Exception.h"
#include "base/Log.h"
#include "base/Streams.h"
#include "net/Socket.h"
#include "web/ContentType.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "tests/support/TempDir.h"

namespace {

const char* const kServerLines = "Server: ZEDozadoz/2.8.0\r\nConnection: close\r\n";

// A private directory with a way to put files (of a given age) in it.
class TempDir : public zedtest::TempDir {
public:
    TempDir() : zedtest::TempDir("zed-web") {}
    std::string write(const std::string& name, const std::string& content, time_t mtime = 0) const {
        std::string p = *this / name;
        std::ofstream(p, std::ios::binary) << content;
        if (mtime) {
            struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
            utimes(p.c_str(), tv);
        }
        return p;
    }
};

// Everything a response writes, read back from a pipe.
std::string sent(HTTPResponse& response, bool headOnly = false) {
    int fds[2];
    EXPECT_EQ(0, pipe2(fds, O_CLOEXEC));
    {
        PrintWriter writer(fds[1]);
        response.send(writer, headOnly);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    return out;
}

TEST(HTTPResponse, ErrorPagesAndRedirect) {
    HTTPResponse notFound = HTTPResponse::notFound();
    const std::string page404 =
        "<html>\n<head><title>Not Found</title></head>\n<body><h1>Error 404: Not Found</h1></body>\n</html>\n";
    EXPECT_EQ("HTTP/1.0 404 Not Found\r\n" + std::string(kServerLines) + "Content-Length: " +
                  std::to_string(page404.size()) + "\r\nContent-Type: text/html\r\n\r\n" + page404,
              sent(notFound));
    EXPECT_EQ(static_cast<long long>(page404.size()), notFound.getBytesSent());

    HTTPResponse notImplemented = HTTPResponse::notImplemented();
    EXPECT_EQ(501, notImplemented.getStatus());
    EXPECT_NE(std::string::npos, notImplemented.getBody().str().find("<h1>Error 501: Not Implemented</h1>"));

    HTTPResponse moved = HTTPResponse::redirect("/docs/");
    std::string text = sent(moved, true);
    EXPECT_EQ(0u, text.find("HTTP/1.0 301 Moved Permanently\r\nLocation: /docs/\r\nServer: "));
    EXPECT_EQ(text.size() - 4, text.find("\r\n\r\n")) << "head only";
    EXPECT_EQ(0, moved.getBytesSent());

    // A code outside the table keeps the reason it had.
    HTTPResponse odd;
    odd.setStatus(304);
    odd.setStatus(299);
    EXPECT_EQ("Not Modified", odd.getReason().str());
    HTTPResponse plain;
    EXPECT_EQ("HTTP/1.0 200 OK\r\n" + std::string(kServerLines) + "\r\n", plain.head().str());
}

TEST(HTTPResponse, FilesWithLastModifiedAndNotModified) {
    TempDir dir;
    const time_t mtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    std::string content(10000, 'c');
    content += "end";
    std::string path = dir.write("style.css", content, mtime);

    HTTPResponse r;
    r.setFile(path, 0);
    EXPECT_EQ("Content-Length: 10003\r\n", r.getContentLengthLine().str());
    EXPECT_EQ("Content-Type: text/css\r\n", r.getContentTypeLine().str());
    EXPECT_EQ("Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n", r.getLastModifiedLine().str());
    std::string text = sent(r);
    EXPECT_EQ("HTTP/1.0 200 OK\r\n" + std::string(kServerLines) +
                  "Content-Length: 10003\r\nContent-Type: text/css\r\n"
                  "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n" + content,
              text);
    EXPECT_EQ(10003, r.getBytesSent());

    struct Case {
        time_t ifModifiedSince;
        int status;
    };
    for (Case c : {Case{mtime, 304}, Case{mtime + 3600, 304}, Case{mtime - 1, 200}}) {
        HTTPResponse cond;
        cond.setFile(path, c.ifModifiedSince);
        EXPECT_EQ(c.status, cond.getStatus()) << c.ifModifiedSince;
        std::string head = sent(cond);
        if (c.status == 304) {
            EXPECT_EQ(0u, head.find("HTTP/1.0 304 Not Modified\r\n"));
            EXPECT_EQ(std::string::npos, head.find("Content-Length"));
            EXPECT_EQ(head.size() - 4, head.find("\r\n\r\n"));
        }
    }

    // A file dated at the epoch still goes to a request without If-Modified-Since.
    std::string old = dir.write("old.txt", "x");
    struct timeval epoch[2] = {{0, 0}, {0, 0}};
    utimes(old.c_str(), epoch);
    HTTPResponse fromEpoch;
    fromEpoch.setFile(old, 0);
    EXPECT_EQ(200, fromEpoch.getStatus());

    HTTPResponse missing;
    try {
        missing.setFile(dir.path() + "/none.txt", 0);
        FAIL() << "missing file attached";
    } catch (const Exception& e) {
        EXPECT_EQ("Cannot open " + dir.path() + "/none.txt", e.getMessage().str());
    }
    EXPECT_THROW(missing.setFile(dir.path(), 0), Exception) << "a directory is no file";
}

TEST(HTTPResponse, ContentTypes) {
    setMimeTable(
        "# MIME types\n"
        "application/pdf\t\t\t\tpdf\n"
        "image/jpeg\t\t\t\tjpeg jpg jpe\r\n"
        "image/png png\n"
        "text/plain\t\t\t\ttxt text\n");
    struct Case {
        const char* path;
        const char* type;
    };
    const Case cases[] = {
        {"/w/index.html", "text/html"},
        {"/w/default.css", "text/css"},
        {"/w/Quillon.jar", "application/x-jar"},
        {"/w/launch.jnlp", "application/x-java-jnlp-file"},
        {"/w/Messages_de.properties", "text/plain"},
        {"/w/README", "text/plain"},
        {"/w/dir.d/README", "text/plain"},
        {"/w/a.pdf", "application/pdf"},
        {"/w/photo.jpg", "image/jpeg"},
        {"/w/photo.jpe", "image/jpeg"},
        {"/w/logo.png", "image/png"},
        {"/w/notes.txt", "text/plain"},
        {"/w/a.ng", "application/octet-stream"},     // inside "png", not a whole word
        {"/w/a.jp", "application/octet-stream"},     // start of "jpeg"
        {"/w/a.image", "application/octet-stream"},  // part of a type, not an extension
        {"/w/a.", "application/octet-stream"},
        {"/w/a.htm", "application/octet-stream"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.type, contentTypeFor(c.path).str()) << c.path;
    EXPECT_EQ("application/octet-stream", lookupMimeType("", "png").str());

    // The table comes from mime.types in the configuration directory.
    TempDir config;
    config.write("mime.types", "image/svg+xml\tsvg svgz\n");
    EXPECT_TRUE(loadMimeTable(config.path()));
    EXPECT_EQ("image/svg+xml", contentTypeFor("/w/drawing.svgz").str());
    EXPECT_FALSE(loadMimeTable(config.path() + "/missing"));
    EXPECT_EQ("application/octet-stream", contentTypeFor("/w/drawing.svgz").str());
    setMimeTable("");
}

TEST(HTTPResponse, FormBodies) {
    struct Case {
        std::string body;
        int length;
        const char* decoded;
    };
    const Case cases[] = {
        {"a=1&b=x+y%21", 12, "a=1\nb=x y!"},
        {"name=%e4%C3%7e", 14, "name=__~"},
        {"a=%4", 4, "a=%4"},
        {"a=%", 3, "a=%"},
        {"a=%zz", 5, "a=%zz"},
        {"a=1\r\nb=2", 8, "a=1\nb=2"},
        {"a=1\rb=2", 7, "a=1\nb=2"},
        {"a=1\r+b", 6, "a=1\n+b"},  // the byte after a lone carriage return is not decoded
        {"a=1&b=2&rest", 3, "a=1"},
        {"short", 100, "short"},
    };
    for (const Case& c : cases) {
        int fds[2];
        ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
        ASSERT_EQ(static_cast<ssize_t>(c.body.size()), ::write(fds[1], c.body.data(), c.body.size()));
        ::close(fds[1]);
        MarkableReader reader(fds[0]);
        EXPECT_EQ(c.decoded, HTTPResponse::decodeFormBody(reader, c.length).str()) << c.body;
        ::close(fds[0]);
    }
    int fds[2];
    ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
    MarkableReader reader(fds[0]);
    EXPECT_THROW(HTTPResponse::decodeFormBody(reader, -1), Exception);
    EXPECT_THROW(HTTPResponse::decodeFormBody(reader, HTTPRequest::maxBodyLength + 1), Exception);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(HTTPResponse, AccessLogLine) {
    TempDir dir;
    DefaultLogSettings settings;
    settings.dir = dir.path();
    theLog.setSettings(&settings);
    theLog.open(false);
    struct tm tm {};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 21;
    tm.tm_hour = 1;
    tm.tm_min = 2;
    tm.tm_sec = 3;
    tm.tm_isdst = -1;
    time_t when = mktime(&tm);
    Clock::setNowForTest([when] { return when; });

    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    ::close(pair[1]);
    {
        Socket socket(pair[0]);
        int fds[2];
        ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
        std::string text = "GET /a.html HTTP/1.0\r\n\r\n";
        ASSERT_EQ(static_cast<ssize_t>(text.size()), ::write(fds[1], text.data(), text.size()));
        ::close(fds[1]);
        MarkableReader reader(fds[0]);
        HTTPRequest request(reader);
        ::close(fds[0]);
        HTTPResponse response = HTTPResponse::notFound();
        sent(response);
        HTTPResponse::logAccess(request, response, socket);
        std::string expected = "unknown - - [2026-12-21 01:02:03] \"GET /a.html HTTP/1.0\" 404 " +
                               std::to_string(response.getBytesSent()) + "\n";
        theLog.close();
        std::ifstream in(dir.path() + "/log");
        std::stringstream log;
        log << in.rdbuf();
        EXPECT_NE(std::string::npos, log.str().find(expected)) << log.str();
    }
    Clock::setNowForTest({});
    theLog.setSettings(nullptr);
}

}  // namespace
