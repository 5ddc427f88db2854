// Serves one connection: parses the first request and answers it (static files,
// templates, status pages, the configuration editor), or hands the connection to the
// client protocol when the first word is "VLXP"/"VLXPS". Runs on the connection's own
// thread; returns when the connection is finished.
#pragma once

class Socket;

class HTTPServer {
public:
    explicit HTTPServer(Socket& socket) : socket_(socket) {}
    void run();

private:
    Socket& socket_;
};
