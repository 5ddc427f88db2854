#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/Streams.h"
#include "tests/base/TestUtil.h"

namespace {

// Both ends of a pipe, closed on destruction.
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        if (r >= 0) close(r);
        closeWrite();
    }
    void put(const std::string& s) const { ASSERT_EQ(::write(w, s.data(), s.size()), (ssize_t)s.size()); }
    void closeWrite() {
        if (w >= 0) close(w);
        w = -1;
    }
};

struct SocketPair {
    int a = -1, b = -1;
    SocketPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        a = fds[0];
        b = fds[1];
    }
    ~SocketPair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
};

// A source whose refill fails like an SSL stream that was shut down (or otherwise broke).
class FailingInput : public InputStream {
public:
    explicit FailingInput(const char* message) : InputStream(-1, 16), message_(message) {}

protected:
    int fill() override { throw Exception(message_); }

private:
    const char* message_;
};

}  // namespace

TEST(InputStream, LongLineIsSplitAtTheBufferSize) {
    Pipe p;
    p.put(std::string(3000, 'A') + "\nnext\nlast");
    p.closeWrite();
    InputStream in(p.r);
    char buf[2048];
    ASSERT_NE(in.readLine(buf, sizeof buf), nullptr);
    EXPECT_EQ(std::string(buf), std::string(2047, 'A'));
    ASSERT_NE(in.readLine(buf, sizeof buf), nullptr);
    EXPECT_EQ(std::string(buf), std::string(953, 'A'));
    ASSERT_NE(in.readLine(buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "next");
    ASSERT_NE(in.readLine(buf, sizeof buf), nullptr);  // partial last line
    EXPECT_STREQ(buf, "last");
    EXPECT_EQ(in.readLine(buf, sizeof buf), nullptr);
    EXPECT_EQ(in.read(), -1);
}

TEST(InputStream, HighBytesAreNotEndOfInput) {
    const char data[] = "a\xff\x80\n\nz";
    BufferInputStream in(data, 6);
    EXPECT_EQ(in.read(), 'a');
    EXPECT_EQ(in.read(), 255);
    EXPECT_EQ(in.read(), 128);
    EXPECT_EQ(in.buffered(), 3);
    char buf[16];
    ASSERT_NE(in.readLine(buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "");
    ASSERT_NE(in.readLine(buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "");  // an empty line is a line, not the end
    char rest[4];
    EXPECT_EQ(in.takeBuffered(rest, 4), 1);
    EXPECT_EQ(rest[0], 'z');
    EXPECT_EQ(in.read(), -1);

    BufferInputStream line("x\xffy\n", 4);
    ASSERT_NE(line.readLine(buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "x\xffy");

    BufferInputStream nothing("", 0);
    EXPECT_EQ(nothing.readLine(buf, sizeof buf), nullptr);
}

TEST(InputStream, ClosedSslConnectionIsEndOfInputOtherErrorsPropagate) {
    FailingInput closed("SSL connection closed by peer");
    EXPECT_EQ(closed.read(), -1);
    char buf[8];
    EXPECT_EQ(closed.readLine(buf, sizeof buf), nullptr);

    FailingInput broken("decoder failure");
    try {
        broken.read();
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage().str(), "decoder failure");
    }
}

TEST(MarkableReader, ResetWithinTheReadLimitAcrossRefills) {
    Pipe p;
    MarkableReader r(p.r, 16);
    p.put("0123456789");
    for (int k = 0; k < 8; ++k) ASSERT_EQ(r.read(), '0' + k);
    r.mark(50);
    EXPECT_EQ(r.read(), '8');
    EXPECT_EQ(r.read(), '9');
    // The buffer is exhausted: the refill keeps the marked bytes.
    std::string more(30, 'x');
    p.put(more);
    for (int k = 0; k < 30; ++k) ASSERT_EQ(r.read(), 'x');
    EXPECT_EQ(r.reset(), 32);
    EXPECT_EQ(r.read(), '8');
    EXPECT_EQ(r.read(), '9');
    EXPECT_EQ(r.read(), 'x');
    EXPECT_TRUE(r.waitReadable(0));
}

TEST(MarkableReader, MarkIsDroppedBeyondTheReadLimit) {
    Pipe p;
    MarkableReader r(p.r);
    EXPECT_EQ(r.reset(), 0);  // no mark yet
    p.put("abcdef");
    r.mark(2);
    EXPECT_EQ(r.read(), 'a');
    EXPECT_EQ(r.read(), 'b');
    EXPECT_EQ(r.reset(), 2);
    EXPECT_EQ(r.read(), 'a');
    EXPECT_EQ(r.read(), 'b');
    EXPECT_EQ(r.read(), 'c');  // three bytes since the mark
    EXPECT_EQ(r.reset(), 0);
    EXPECT_EQ(r.read(), 'd');  // the position stayed
    EXPECT_EQ(r.reset(), 0);   // and the mark is gone

    EXPECT_EQ(r.read(), 'e');
    EXPECT_EQ(r.read(), 'f');
    EXPECT_FALSE(r.waitReadable(10));
    p.closeWrite();
    EXPECT_TRUE(r.waitReadable(1000));  // end of input is readable
    EXPECT_EQ(r.read(), -1);
}

TEST(MarkableReader, ReadTokenKinds) {
    struct Case {
        const char* input;
        std::vector<std::string> want;  // "1" end of line, "0" end of input, else a token
    } cases[] = {
        {"GET /x HTTP/1.0\r\nHost: a,b\r\n\r\n",
         {"GET", "/x", "HTTP/1.0", "1", "Host", ":", "a", ",", "b", "1", "1", "0"}},
        {"  \t:x\n", {":", "x", "1", "0"}},
        {"a\rb\n", {"a", "1", "b", "1", "0"}},  // a lone CR ends the line, b is kept
        {"a\r", {"a", "1", "0"}},
        {"tail", {"0"}},  // end of input inside a token
        {"", {"0"}},
        {"x\xff\x01y\n", {"x\xff", "y", "1", "0"}},
    };
    for (const auto& c : cases) {
        Pipe p;
        p.put(c.input);
        p.closeWrite();
        MarkableReader r(p.r);
        std::vector<std::string> got;
        for (int k = 0; k < 20; ++k) {
            int kind = r.readToken();
            if (kind == 3)
                got.push_back(r.lastToken().str());
            else
                got.push_back(std::to_string(kind));
            if (kind == 0) break;
        }
        EXPECT_EQ(got, c.want) << "input: " << c.input;
    }

    // Tokens are cut at 1024 bytes; the rest is the next token.
    Pipe p;
    p.put(std::string(1500, 'x') + "\n");
    p.closeWrite();
    MarkableReader r(p.r);
    ASSERT_EQ(r.readToken(), 3);
    EXPECT_EQ(r.lastToken().length(), 1024);
    ASSERT_EQ(r.readToken(), 3);
    EXPECT_EQ(r.lastToken().length(), 476);
    EXPECT_EQ(r.readToken(), 1);
}

TEST(PrintWriter, TimesOutWhenThePeerStopsReading) {
    SocketPair s;
    int small = 4096;
    setsockopt(s.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    PrintWriter::setWriteTimeoutMs(200);
    PrintWriter w(s.a);
    EXPECT_NE(w.fd(), s.a);  // writes go to a duplicate
    EXPECT_TRUE(fcntl(w.fd(), F_GETFD) & FD_CLOEXEC);
    std::string block(1 << 20, 'z');
    auto start = std::chrono::steady_clock::now();
    try {
        w.write(block.data(), 0, static_cast<int>(block.size()));
        ADD_FAILURE() << "no time-out";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage().str(), "timeout");
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(ms, 190);
    EXPECT_LT(ms, 5000);
    PrintWriter::setWriteTimeoutMs(60000);
}

TEST(PrintWriter, WritesEverythingAndLogsAFailedWrite) {
    TempDir dir;
    DefaultLogSettings settings;
    settings.dir = dir.path();
    settings.debug = "PrintWriter::write";
    theLog.setSettings(&settings);
    theLog.open(false);

    {
        SocketPair s;
        PrintWriter w(s.a);
        w.print("hello ");
        w.print(String("world"));
        w.print(StringBuffer("!"));
        w.write("xxabcxx", 2, 3);
        char buf[64] = {};
        ASSERT_EQ(::read(s.b, buf, sizeof buf), 15);
        EXPECT_STREQ(buf, "hello world!abc");

        PrintWriter moved(std::move(w));
        EXPECT_EQ(w.fd(), -1);
        // The peer is gone: the write fails (without SIGPIPE ending the process) and is
        // only logged.
        close(s.b);
        s.b = -1;
        moved.print("lost");
        moved.close();
        EXPECT_EQ(moved.fd(), -1);
        moved.print("ignored after close");
    }
    theLog.close();
    theLog.setSettings(nullptr);
    std::string text = readFile(dir / "log");
    EXPECT_NE(text.find(" L1 PrintWriter::write write: errno = 32 <Broken pipe>\n"), std::string::npos) << text;

    try {
        PrintWriter bad(-1);
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage().str(), "PrintWriter::PrintWriter: dup 9 Bad file descriptor");
    }
}

TEST(StreamHelpers, LittleEndianAndParentDirectories) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    fwrite("\x01\x02\x03\xf4\x05", 1, 5, f);
    rewind(f);
    EXPECT_EQ(readLittleEndian32(f), 0xf4030201u);
    try {
        readLittleEndian32(f);
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage().str(), "Unexpected end of input stream");
    }
    fclose(f);

    TempDir dir;
    makeParentDirectories((dir / "a/b/c").c_str());
    struct stat st;
    ASSERT_EQ(stat((dir / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(stat((dir / "a/b").c_str(), &st), 0);
    EXPECT_NE(stat((dir / "a/b/c").c_str(), &st), 0);
    makeParentDirectories((dir / "a/b/c").c_str());  // existing directories are fine
    makeParentDirectories("relative-no-slash");
    EXPECT_NE(stat("relative-no-slash", &st), 0);
}
