// What the hooks do until their subsystems fill them in: no recorder slots, no detected
// recorders; the configuration fields come from the store.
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

bool copyPossibleWithWriters() { return false; }
// The store's maxSpeed: its initial value until writer detection raises it.
int highestWriterSpeed() {
    Config::ReadLock lock(theConfig);
    return theConfig.maxSpeed;
}
std::string supportedMedia() { return std::string(); }

int configuredMaxCopies() {
    Config::ReadLock lock(theConfig);
    return theConfig.maxCopies;
}

bool fileNamesAreUTF8() {
    Config::ReadLock lock(theConfig);
    return theConfig.utf8FileNames;
}

// No writer queues yet: only the connection record.
void releaseConnection(Server& server) { logConnect(server.connectionFacts()); }

void runDeferredReload() {}

void saveUnknownLine(Server&, const std::string& line) {
    try {
        saveLineStr(line);
    } catch (const Exception&) {
        // The dump is for diagnosis only; the client still gets "unknown command".
    }
}

}  // namespace serverHooks
