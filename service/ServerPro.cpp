#include "service/ServerPro.h"

#include <algorithm>

#include "config/Config.h"
#include "service/ServerHooks.h"

void ServerPro::sendFeatures() {
    Server::sendFeatures();
    auto on = [](const char* key) { return theConfig.getActiveBoolean(key); };
    if (on("importImageSupport")) sendMessage("HINT", "importImageSupport");
    if (on("DVDSupport")) {
        std::string media = serverHooks::supportedMedia();
        std::replace(media.begin(), media.end(), '_', ' ');
        sendMessage("HINT", String(emptyString + "media " + std::string_view(media)));
    }
    for (const char* key : {"managedAccounts", "saveImageAs", "writeProtection"})
        if (on(key)) sendMessage("HINT", String(key));
    // The pieces " DnD," and " writerSelection," joined, without the leading blank and
    // the trailing comma.
    std::string list = std::string(" DnD,") + " writerSelection,";
    sendMessage("HINT", String(list.substr(1, list.size() - 2)));
}
