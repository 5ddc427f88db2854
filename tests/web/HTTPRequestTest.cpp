#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Exception.h"
#include "base/Streams.h"
#include "web/HTTPRequest.h"

namespace {

// A reader over a pipe that holds `text` and then ends.
class PipeReader {
public:
    explicit PipeReader(const std::string& text) {
        int fds[2];
        EXPECT_EQ(0, pipe2(fds, O_CLOEXEC));
        EXPECT_EQ(static_cast<ssize_t>(text.size()), ::write(fds[1], text.data(), text.size()));
        ::close(fds[1]);
        fd_ = fds[0];
        reader_ = std::make_unique<MarkableReader>(fd_, 4096);
    }
    ~PipeReader() { ::close(fd_); }
    MarkableReader& reader() { return *reader_; }

private:
    int fd_;
    std::unique_ptr<MarkableReader> reader_;
};

std::string languagesOf(const HTTPRequest& r) {
    std::string out;
    for (const auto& l : r.languages) {
        if (!out.empty()) out += ",";
        out += std::string(l.language) + std::string(l.country) + std::to_string(l.quality);
    }
    return out;
}

struct RequestCase {
    const char* text;
    const char* error;  // null: parses
    const char* method;
    const char* uri;
    const char* protocol;
    const char* host;
};

TEST(HTTPRequest, RequestLinesAndSyntaxErrors) {
    const RequestCase cases[] = {
        {"GET /index.html HTTP/1.0\r\n\r\n", nullptr, "GET", "/index.html", "HTTP/1.0", ""},
        {"head / HTTP/1.1\n\n", nullptr, "head", "/", "HTTP/1.1", ""},
        {"GET /a:b:c HTTP/1.0\r\n\r\n", nullptr, "GET", "/a:b:c", "HTTP/1.0", ""},
        {"POST /config/x.html HTTP/1.0\rHost: example.org:8080\r\r", nullptr, "POST", "/config/x.html", "HTTP/1.0",
         "example.org"},
        {"GET / HTTP/1.0\r\nhOsT: Box\r\nX-Other: a, b\r\n\r\n", nullptr, "GET", "/", "HTTP/1.0", "Box"},
        // The head may end with the input instead of an empty line.
        {"GET / HTTP/1.0\r\nHost: h\r\n", nullptr, "GET", "/", "HTTP/1.0", "h"},
        {"", "method expected", nullptr, nullptr, nullptr, nullptr},
        {"\r\nGET / HTTP/1.0\r\n", "method expected", nullptr, nullptr, nullptr, nullptr},
        {"GET\r\n", "URI expected", nullptr, nullptr, nullptr, nullptr},
        {"GET /a\r\n\r\n", "protocol expected", nullptr, nullptr, nullptr, nullptr},
        {"GET /a: \r\n", "protocol expected", nullptr, nullptr, nullptr, nullptr},
        {"GET / HTTP/1.0 more\r\n\r\n", "EOL expected", nullptr, nullptr, nullptr, nullptr},
        // The input ends inside the last token, which is then lost.
        {"GET / HTTP/1.0", "protocol expected", nullptr, nullptr, nullptr, nullptr},
        {"GET / HTTP/1.0\r\nHost example\r\n\r\n", ": expected", nullptr, nullptr, nullptr, nullptr},
        {"GET / HTTP/1.0\r\nHost\r\n\r\n", ": expected", nullptr, nullptr, nullptr, nullptr},
        {"GET / HTTP/1.0\r\nContent-Length: 12x\r\n\r\n", "invalid integer <12x>", nullptr, nullptr, nullptr, nullptr},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.text);
        PipeReader in(c.text);
        if (c.error) {
            try {
                HTTPRequest r(in.reader());
                ADD_FAILURE() << "parsed, method " << r.method.str();
            } catch (const Exception& e) {
                EXPECT_EQ(c.error, e.getMessage().str());
            }
            continue;
        }
        HTTPRequest r(in.reader());
        EXPECT_EQ(c.method, r.method.str());
        EXPECT_EQ(c.uri, r.uri.str());
        EXPECT_EQ(c.protocol, r.protocol.str());
        EXPECT_EQ(c.host, r.host.str());
    }
}

TEST(HTTPRequest, OtherFirstWordLeavesTheRestOfTheLineUnread) {
    PipeReader in("VLXP 4 hello\nnext\n");
    HTTPRequest r(in.reader());
    EXPECT_EQ("VLXP", r.method.str());
    EXPECT_TRUE(r.uri.isEmpty());
    EXPECT_TRUE(r.protocol.isEmpty());
    ASSERT_EQ(3, in.reader().readToken());
    EXPECT_EQ("4", in.reader().lastToken().str());
}

TEST(HTTPRequest, NumericHeaders) {
    PipeReader in(
        "POST /x HTTP/1.0\r\nContent-Length: 42\r\n"
        "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\nbody");
    HTTPRequest r(in.reader());
    EXPECT_EQ(42, r.contentLength);
    EXPECT_EQ(784111777, r.ifModifiedSince);
    EXPECT_TRUE(r.bodyLengthAcceptable());

    PipeReader none("GET / HTTP/1.0\r\n\r\n");
    HTTPRequest plain(none.reader());
    EXPECT_EQ(0, plain.contentLength);
    EXPECT_EQ(0, plain.ifModifiedSince);

    for (const char* length : {"-1", "65537", "2000000000"}) {
        PipeReader big(std::string("POST /x HTTP/1.0\r\nContent-Length: ") + length + "\r\n\r\n");
        HTTPRequest post(big.reader());
        EXPECT_FALSE(post.bodyLengthAcceptable()) << length;
    }
}

TEST(HTTPRequest, DatesAgreeWithTheCalendar) {
    struct Case {
        std::vector<const char*> tokens;
        int year, month, day, hour, minute, second;  // expected UTC time; year 0: result 0
    };
    const Case cases[] = {
        {{"Sun", ",", "06", "Nov", "1994", "08", ":", "49", ":", "37", "GMT"}, 1994, 11, 6, 8, 49, 37},
        {{"06", "Nov", "1994", "08", ":", "49", ":", "37", "GMT"}, 1994, 11, 6, 8, 49, 37},
        {{"Thu", ",", "29", "Feb", "2024", "23", ":", "59", ":", "59", "GMT"}, 2024, 2, 29, 23, 59, 59},
        {{"Fri", ",", "01", "Mar", "2024", "00", ":", "00", ":", "00", "GMT"}, 2024, 3, 1, 0, 0, 0},
        {{"Tue", ",", "31", "Dec", "2030", "12", ":", "00", ":", "01", "GMT"}, 2030, 12, 31, 12, 0, 1},
        {{"Thu", ",", "01", "Jan", "1970", "00", ":", "00", ":", "00", "GMT"}, 1970, 1, 1, 0, 0, 0},
        // A month name that is none of the first eleven counts as December.
        {{"Mon", ",", "02", "Foo", "2000", "10", ":", "20", ":", "30", "GMT"}, 2000, 12, 2, 10, 20, 30},
        {{"Wed", ",", "31", "Dec", "1969", "23", ":", "59", ":", "59", "GMT"}, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<String> tokens(c.tokens.begin(), c.tokens.end());
        time_t expected = 0;
        if (c.year) {
            struct tm tm {};
            tm.tm_year = c.year - 1900;
            tm.tm_mon = c.month - 1;
            tm.tm_mday = c.day;
            tm.tm_hour = c.hour;
            tm.tm_min = c.minute;
            tm.tm_sec = c.second;
            expected = timegm(&tm);
        }
        EXPECT_EQ(expected, HTTPRequest::parseDate(tokens)) << c.tokens[0] << " " << c.year;
    }

    // Client numbers far outside the calendar neither overflow nor crash.
    std::vector<String> huge = {"Sun", ",", "2000000000", "Nov", "2000000000", "2000000000", ":",
                                "2000000000", ":", "2000000000", "GMT"};
    EXPECT_GT(HTTPRequest::parseDate(huge), 0);
    std::vector<String> negative = {"Sun", ",", "-2000000000", "Nov", "1994", "08", ":", "49", ":", "37"};
    EXPECT_EQ(0, HTTPRequest::parseDate(negative));

    std::vector<String> bad = {"Sunday", ",", "06-Nov-94", "08", ":", "49", ":", "37", "GMT"};
    EXPECT_THROW(HTTPRequest::parseDate(bad), Exception);
}

TEST(HTTPRequest, AcceptLanguageEntriesAndQualities) {
    struct Case {
        const char* header;
        const char* expected;  // language+country+quality, best first
    };
    const Case cases[] = {
        {"de-de,en;q=0.5", "deDE100,en  50"},
        {"fr;q=0.85, de;q=0, x, en-US;q=1.0, en_gb;q=0.8, it-1x, 12", "de  100,enUS100,fr  85,enGB80"},
        {"nl;q=0.8, pt-BR;q=0.9, sv;q=0.05", "ptBR90,nl  80,sv  5"},
        {"EN;q=0.7,DA", "da  100,en  70"},
        {"*", ""},
    };
    for (const Case& c : cases) {
        PipeReader in(std::string("GET / HTTP/1.0\r\nAccept-Language: ") + c.header + "\r\n\r\n");
        HTTPRequest r(in.reader());
        EXPECT_EQ(c.expected, languagesOf(r)) << c.header;
    }

    std::string many;
    for (int i = 0; i < 25; ++i) many += std::string(i ? "," : "") + static_cast<char>('a' + i) + "a";
    PipeReader in("GET / HTTP/1.0\r\nAccept-Language: " + many + "\r\n\r\n");
    HTTPRequest r(in.reader());
    ASSERT_EQ(20u, r.languages.size());
    EXPECT_STREQ("ta", r.languages.back().language);
}

}  // namespace
