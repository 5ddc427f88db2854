// The protocol object as created for a connection: Server with the DVD operations
// (DVDplusRW) and the professional edition's capabilities (ServerPro).
#pragma once

#include "service/Server.h"

// DVD writing; its operations arrive with the DVD recording code.
class DVDplusRW : public Server {
public:
    explicit DVDplusRW(Socket& socket) : Server(socket) {}
    // DVDSupport off: "<type> support disabled!"; else the type must be one of the
    // writable media (serverHooks::supportedMedia), else "No <type> writer available!".
    void requireFeature(const std::string& medium) override;
};

class ServerPro : public DVDplusRW {
public:
    explicit ServerPro(Socket& socket) : DVDplusRW(socket) {}
    // Server's lines, then importImageSupport, media, managedAccounts, saveImageAs,
    // writeProtection and "DnD, writerSelection".
    void sendFeatures() override;
};
