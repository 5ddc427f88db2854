// Integration fixture: a private root for the real daemon, the daemon as a child
// process, and small clients (protocol lines, raw HTTP) that talk to it over loopback.
//
//   zedtest::PrivateRoot root({{"maxOpenConnections", "2"}});  // temp dirs + config file
//   zedtest::Daemon daemon(root);                               // ZEDozadoz --fg
//   ASSERT_TRUE(daemon.waitForPort());
//   zedtest::LineClient c(root.port);
//   c.send("VLXP");
//   auto lines = c.readUntilFinal();                             // ... "OK connected"
//   EXPECT_EQ(daemon.stop(), 0);                                 // SIGTERM, exit status
//
// Everything lives below one temporary directory that the root removes again; the port
// is a free one, so tests run in parallel. Time-outs are in milliseconds.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zedtest {

// The build's program directory (ZEDozadoz, the simulators, the helpers).
std::string binDir();
// A TCP port on which nothing listens right now.
int freePort();
// The whole content of a file ("" when it cannot be read).
std::string readFile(const std::string& path);

// A temporary root: config, log, spool, export, projects, http and simulation
// directories, a configuration file with simulation on, a free port, logLevel and the
// directories, plus `extraConfig` lines; a key of extraConfig replaces its default.
class PrivateRoot {
public:
    explicit PrivateRoot(const std::map<std::string, std::string>& extraConfig = {},
                         int logLevel = 9);
    ~PrivateRoot();
    PrivateRoot(const PrivateRoot&) = delete;
    PrivateRoot& operator=(const PrivateRoot&) = delete;

    // Rewrites the configuration file with the defaults and these extra lines.
    void writeConfig(const std::map<std::string, std::string>& extraConfig);
    // Writes a file below the root (relative path), creating parent directories.
    void writeFile(const std::string& relativePath, const std::string& content) const;
    // The daemon's log file ("" when missing).
    std::string readLog() const;
    // Waits until the log file contains `text`.
    bool waitForLog(const std::string& text, int timeoutMs = 10000) const;
    // The environment for the daemon and the account tools: CONFIGDIR, BINDIR, TOOLSDIR,
    // ZEDozadozSimulationDir, pidFile, LOGDIR, SPOOLDIR, ... plus PATH.
    std::vector<std::string> environment() const;
    // Variables added to (or replacing those of) environment(), e.g. a PATH with fake
    // programs first, or what a preloaded library needs.
    std::map<std::string, std::string> extraEnvironment;

    std::string dir, configDir, logDir, spoolDir, exportDir, projectsDir, httpDir,
        simulationDir, pidFile, configFile;
    int port;
    int logLevel;
};

// Result of a program run to its end.
struct RunResult {
    int exitStatus = -1;     // exit status, or 128 + signal when killed, -1 on time-out
    std::string output;      // standard output
    std::string errors;      // standard error
};

// Runs program (argv[0] is the path, also the name it is started under) in the root's
// environment with `input` on standard input.
RunResult runProgram(const PrivateRoot& root, const std::vector<std::string>& argv,
                     const std::string& input = "", int timeoutMs = 20000);

// The daemon started as a child ("ZEDozadoz --fg" plus args from the build's bin dir).
// The destructor kills it when it is still running.
class Daemon {
public:
    explicit Daemon(const PrivateRoot& root, const std::vector<std::string>& args = {});
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Waits until the daemon accepts connections: the port listens and (with a log level
    // of 5 or more) the log shows "waiting for request...", so the signal handlers are in
    // place. False on time-out or when the daemon ended first.
    bool waitForPort(int timeoutMs = 30000);
    // Sends a signal to the daemon process.
    void signal(int signo) const;
    // Waits for the end: exit status, 128 + signal when killed, -1 on time-out.
    int waitExit(int timeoutMs = 20000);
    // SIGTERM and waitExit.
    int stop(int timeoutMs = 20000) {
        signal(15);
        return waitExit(timeoutMs);
    }
    pid_t pid() const { return pid_; }
    // What the daemon wrote to standard output/error so far (collected into files).
    std::string output() const;

private:
    const PrivateRoot& root_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string outputFile_;
};

// A connection that sends and reads lines.
class LineClient {
public:
    explicit LineClient(int port, int connectTimeoutMs = 10000);
    ~LineClient();
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    // Sends line + "\n".
    void send(const std::string& line);
    void sendRaw(const std::string& bytes);
    // The next line without its line feed; none on time-out or end of input.
    std::optional<std::string> readLine(int timeoutMs = 10000);
    // Lines up to and including the first one starting with "OK" or "ERR" (or up to a
    // time-out / end of input, when the last line is not final).
    std::vector<std::string> readUntilFinal(int timeoutMs = 10000);
    // True when the peer closes the connection within the time (no more lines).
    bool waitClosed(int timeoutMs = 10000);
    // Everything not yet read, up to the peer's close or the time-out.
    std::string readRest(int timeoutMs = 10000);
    void close();

private:
    int fd_ = -1;
    std::string buffer_;
    bool ended_ = false;
};

// A raw HTTP exchange: sends `request` verbatim and returns everything the server sends
// until it closes (or the time-out).
std::string rawExchange(int port, const std::string& request, int timeoutMs = 10000);
// "GET <path> HTTP/1.0" with a Host header.
std::string httpGet(int port, const std::string& path, int timeoutMs = 10000);

}  // namespace zedtest
