// What the hooks do until their subsystems fill them in: no recorder slots; the writer
// data, the configuration fields and the reload come from the store.
#include "service/ServerHooks.h"

#include "base/Exception.h"
#include "config/Config.h"
#include "service/ConnectionLog.h"
#include "service/Server.h"

namespace serverHooks {

int heldWriterSlot() { return -1; }
bool takeLineForSlot(int, std::string&) { return false; }
bool leaveLineForSlot(int, const std::string&) { return false; }
std::string mediumInSlot(int) { return std::string(); }
void reloadMedium(int) {}

// Writer detection and the reload checks keep these in the configuration store.
bool copyPossibleWithWriters() { return theConfig.copyPossible(); }
int highestWriterSpeed() { return theConfig.highestWriterSpeed(); }
std::string supportedMedia() { return theConfig.supportedMedia().str(); }

int configuredMaxCopies() { return theConfig.configuredMaxCopies(); }
bool fileNamesAreUTF8() { return theConfig.fileNamesAreUTF8(); }

// No writer queues yet: only the connection record.
void releaseConnection(Server& server) { logConnect(server.connectionFacts()); }

// The reload runs the rebuild of store, queues and accounts through its listeners
// (Config::onReloaded).
void runDeferredReload() { theConfig.reload(); }

void saveUnknownLine(Server&, const std::string& line) {
    try {
        saveLineStr(line);
    } catch (const Exception&) {
        // The dump is for diagnosis only; the client still gets "unknown command".
    }
}

}  // namespace serverHooks
