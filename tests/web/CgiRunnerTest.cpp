// The CGI runner behind HTTPServer on a socket pair: which uris may run a program, what
// the program gets (body, environment) and how a run ends (end of output, silence,
// too much output).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/Exception.h"
#include "config/Config.h"
#include "net/Socket.h"
#include "tests/config/ConfigFixture.h"
#include "web/CgiRunner.h"
#include "web/HTTPServer.h"

namespace fs = std::filesystem;

namespace {

class CgiRunner : public ConfigWorld {
protected:
    void SetUp() override {
        web = root + "/http";
        fs::create_directories(web + "/cgi-bin/sub");
        loadWith("");
        script("cgi-bin/echo",
               "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
               "echo \"method=$REQUEST_METHOD script=$SCRIPT_NAME query=$QUERY_STRING length=$CONTENT_LENGTH\"\n"
               "echo \"gateway=$GATEWAY_INTERFACE server=$SERVER_SOFTWARE name=$SERVER_NAME\"\n"
               "echo \"marker=${ZED_CGI_TEST_MARKER-unset} home=${HOME-unset} config=${CONFIGDIR-unset}\"\n"
               "echo \"dir=$(pwd)\"\n"
               "echo 'to the log' >&2\n"
               "cat\n");
        script("cgi-bin/sub/inner", "printf 'X: inner\\n\\n'\n");
        script("outside", "printf 'X: outside\\n\\n'\n");
        writeFile(web + "/cgi-bin/plain", "#!/bin/sh\necho not executable\n");
        fs::create_symlink(web + "/outside", web + "/cgi-bin/leaving");
        fs::create_symlink(web + "/cgi-bin/sub/inner", web + "/cgi-bin/staying");
        ::setenv("ZED_CGI_TEST_MARKER", "daemon's own", 1);
    }
    void TearDown() override {
        ::unsetenv("ZED_CGI_TEST_MARKER");
        setCgiLimitsForTest(60000, 4 * 1024 * 1024);
    }
    void script(const std::string& name, const std::string& body) {
        std::string path = web + "/" + name;
        writeFile(path, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
    }
    // Everything the server sends for a request.
    std::string exchange(const std::string& request) {
        int pair[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
        EXPECT_EQ(static_cast<ssize_t>(request.size()), ::write(pair[1], request.data(), request.size()));
        ::shutdown(pair[1], SHUT_WR);
        {
            Socket socket(pair[0]);
            HTTPServer server(socket, WebContext{config});
            try {
                server.run();
            } catch (const Exception& e) {
                ADD_FAILURE() << e.getMessage().str();
            }
        }
        std::string out;
        char buf[8192];
        ssize_t n;
        while ((n = ::read(pair[1], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        ::close(pair[1]);
        return out;
    }
    static std::string post(const std::string& uri, const std::string& body = "") {
        return "POST " + uri + " HTTP/1.0\r\nHost: box\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    std::string web;
};

const char* const kNotFound = "HTTP/1.0 404 Not Found\r\n";

TEST_F(CgiRunner, RunsTheProgramWithTheBodyAndTheCgiVariablesOnly) {
    std::string answer = exchange(post("/cgi-bin/echo?a=1&b=2", "name=value&x=%41"));
    std::string real = fs::canonical(web + "/cgi-bin").string();
    EXPECT_EQ(answer,
              "HTTP/1.0 200 OK\n"
              "Content-Type: text/plain\r\n\r\n"
              "method=POST script=/cgi-bin/echo query=a=1&b=2 length=16\n"
              "gateway=CGI/1.1 server=ZEDozadoz/2.8.0 name=box\n"
              "marker=unset home=unset config=unset\n"
              "dir=" + real + "\n"
              "name=value&x=%41");
}

TEST_F(CgiRunner, OnlyExecutableFilesBelowCgiBinRun) {
    const std::pair<const char*, const char*> cases[] = {
        {"/cgi-bin/sub/inner", "HTTP/1.0 200 OK\nX: inner\n\n"},
        {"/cgi-bin/staying", "HTTP/1.0 200 OK\nX: inner\n\n"},  // a link that stays inside
        {"/cgi-bin/missing", kNotFound},
        {"/cgi-bin/leaving", kNotFound},  // a link out of cgi-bin
        {"/cgi-bin/plain", kNotFound},    // not executable
        {"/cgi-bin/sub", kNotFound},      // a directory
        {"/cgi-bin/", kNotFound},
        {"/cgi-bin/sub/../echo", kNotFound},
        {"/cgi-bin/%2e%2e/outside", kNotFound},
    };
    for (const auto& [uri, start] : cases) {
        SCOPED_TRACE(uri);
        std::string answer = exchange(post(uri, "x=1"));
        EXPECT_EQ(answer.substr(0, std::string(start).size()), start) << answer;
        if (std::string(start) != kNotFound) {
            EXPECT_EQ(answer, start);
        }
    }
    EXPECT_EQ(cgiProgramPath(String(web), "/cgi-bin/staying").str(), fs::canonical(web + "/cgi-bin/sub/inner").string());
    EXPECT_EQ(cgiProgramPath(String(web), "/cgi-bin/leaving").str(), "");
    EXPECT_EQ(cgiProgramPath(String(web), "/cgi-bin/../outside").str(), "");
    EXPECT_EQ(cgiProgramPath(String(web), "/other/outside").str(), "");
    // Without a cgi-bin directory nothing runs.
    fs::remove_all(web + "/cgi-bin");
    EXPECT_EQ(exchange(post("/cgi-bin/echo")).substr(0, strlen(kNotFound)), kNotFound);
}

// A program that goes quiet is ended after the wait; the client gets what it printed.
TEST_F(CgiRunner, SilentProgramIsEnded) {
    setCgiLimitsForTest(300, 4 * 1024 * 1024);
    script("cgi-bin/hang", "printf 'X: started\\n\\n'\nexec sleep 30\n");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(post("/cgi-bin/hang")), "HTTP/1.0 200 OK\nX: started\n\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A program that keeps printing is cut off at the cap and ended.
TEST_F(CgiRunner, OutputIsCappedAndTheProgramEnded) {
    setCgiLimitsForTest(10000, 1000);
    script("cgi-bin/endless", "printf 'X: y\\n\\n'\nexec yes\n");
    auto start = std::chrono::steady_clock::now();
    std::string answer = exchange(post("/cgi-bin/endless"));
    EXPECT_EQ(answer.size(), std::string("HTTP/1.0 200 OK\n").size() + 1000);
    EXPECT_EQ(answer.substr(0, 22), "HTTP/1.0 200 OK\nX: y\n\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A program that does not read its input still answers; a big body does not block it.
TEST_F(CgiRunner, ProgramThatIgnoresItsInput) {
    script("cgi-bin/deaf", "printf 'X: deaf\\n\\n'\n");
    EXPECT_EQ(exchange(post("/cgi-bin/deaf", std::string(60000, 'a'))), "HTTP/1.0 200 OK\nX: deaf\n\n");
}

}  // namespace
