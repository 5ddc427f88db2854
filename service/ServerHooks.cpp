// What the hooks do until their subsystems fill them in: no recorder slots; the writer
// data, copies limit, UTF-8 flag and reload come from the configuration store.
#include "service/ServerHooks.h"

#include "config/Config.h"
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

void releaseConnection(Server&) {}
// The reload runs the rebuild of store, queues and accounts through its listeners
// (Config::onReloaded).
void runDeferredReload() { theConfig.reload(); }
void saveUnknownLine(Server&, const std::string&) {}

}  // namespace serverHooks
