// Entry of the client protocol: called by the web server when the first line of a
// connection is the keyword "VLXP" or "VLXPS" instead of an HTTP method. Runs the
// greeting and the command loop until the client quits or the connection ends; SSL is
// negotiated here for "VLXPS". Runs on the connection's own thread.
#pragma once

class Socket;

void runClientProtocol(Socket& socket, bool ssl);
