// The web server hands protocol connections to runClientProtocol. This program tests the
// hand-off through HTTPServer::setClientProtocolForTest; the weak entry here only lets it
// link when the client service is not part of the link, and yields to the real one.
#include "base/Exception.h"
#include "service/ClientService.h"

__attribute__((weak)) void runClientProtocol(Socket&, bool) {
    throw Exception("client protocol not linked into this program");
}
