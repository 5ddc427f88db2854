#include "service/ClientService.h"

#include <sys/stat.h>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/Path.h"
#include "config/Config.h"
#include "net/SSLSocket.h"
#include "net/Socket.h"
#include "service/ServerPro.h"

namespace {

String configDirectory() {
    Config::ReadLock lock(theConfig);
    return theConfig.configDir;
}

}  // namespace

void runClientProtocol(Socket& socket, bool ssl) {
    // The web server has read the keyword; the rest of its line is not a command.
    MarkableReader& reader = socket.getReader();
    for (int c = reader.read(); c >= 0 && c != '\n'; c = reader.read()) {
    }
    // What the reader took in beyond that line is the first of the command stream.
    socket.continueWithInput();
    // A connection in the handshake counts as a protocol connection, so that clients
    // that never finish it cannot take more than the allowed number of threads.
    Server::ConnectionSlot slot;
    if (ssl && !theConfig.getActiveBoolean("SSL")) {
        socket.write(String("SSL: not available\n"));
    } else if (ssl) {
        theLog.log(3, "Switching to SSL...");
        String dir = configDirectory();
        String pem = joinPath(dir.view(), kCertificateFileName);
        struct stat st;
        bool own = ::stat(pem.cStr(), &st) == 0;
        socket.write(String(own ? "SSL: JRE\n" : "SSL: internal\n"));
        if (!Server::waitForConnectionRoom()) {
            theLog.log(1, emptyString + "SSL: " + theConfig.getActiveInt("maxOpenConnections") +
                              " users (the maximum) are already connected; no handshake");
            return;
        }
        startSSL(socket, own ? pem : String(), joinPath(dir.view(), kInternalCertificateFileName));
        theLog.log(3, own ? "JRE SSL_accept OK" : "SSL_accept OK");
    }
    {
        ServerPro server(socket);
        slot.release();
        server.run();
        theLog.log(5, "~ServerPro()");
    }
}
