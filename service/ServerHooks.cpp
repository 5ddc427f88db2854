// What the hooks do until their subsystems fill them in: no recorder slots, no detected
// recorders, the configuration's built-in maximum of copies, no UTF-8 file names.
#include "service/ServerHooks.h"

#include "config/Config.h"
#include "service/Server.h"

namespace serverHooks {

int heldWriterSlot() { return -1; }
bool takeLineForSlot(int, std::string&) { return false; }
bool leaveLineForSlot(int, const std::string&) { return false; }
std::string mediumInSlot(int) { return std::string(); }
void reloadMedium(int) {}

bool copyPossibleWithWriters() { return false; }
// The configuration's initial maxSpeed until writer detection sets it.
int highestWriterSpeed() { return 8; }
std::string supportedMedia() { return std::string(); }

int configuredMaxCopies() { return 10; }
bool fileNamesAreUTF8() { return false; }

void releaseConnection(Server&) {}
void runDeferredReload() {}
void saveUnknownLine(Server&, const std::string&) {}

}  // namespace serverHooks
