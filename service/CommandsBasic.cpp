// Commands that need nothing but the connection itself: keep-alive, quitting, the
// client's identity, the protocol level, resetting the options, and the wait commands
// sent when no wait is running.
#include <cstring>

#include "base/Log.h"
#include "service/Commands.h"
#include "service/Server.h"

namespace {

// Client-supplied identity parts end up in session paths and log lines: a "/" or a
// control character in them becomes "_".
std::string identityPart(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
    return out;
}

void quit(Server& s, const Command&) {
    theLog.log(3, "connection terminated by client");
    s.terminated = true;
}

void client(Server& s, const Command& c) {
    if (c.arg(1).starts_with("Quillon"))
        s.clientName = String(c.arg(1) + c.arg(2));
    else if (c.arg(1) == "locale")
        s.language = String(c.arg(2));
}

void systemCommand(Server& s, const Command& c) {
    s.clientSystem = identityPart(c.arg(1));
    if (c.argc() >= 2) s.clientSystemVersion = c.arg(2);
}

void userCommand(Server& s, const Command& c) {
    if (c.argc() >= 1 && c.arg(1) != "noID") s.clientUser = identityPart(c.arg(1));
    if (c.argc() >= 2) s.clientHost = identityPart(c.arg(2));
    if (s.userId == "unknown") {
        if (s.clientUser == "unknown")
            s.userId = s.clientSystem + "-" + s.clientHost;
        else
            s.userId = s.clientSystem + "-" + s.clientUser + "-" + s.clientHost;
        s.publishUser();
    }
}

void setProtocol(Server& s, const Command& c) {
    s.options.protocol = parseNumberArgument(c.arg(1), "invalid");
    if (s.options.protocol > 1) {
        s.showCdrecord = true;
        s.showMkisofs = true;
    }
}

void resetOptions(Server& s, const Command&) { s.options.reset(); }

CommandSpec waitCommand(const char* name) {
    CommandSpec row{name, 0, anyArgs};
    row.finalReply = FinalReply::None;
    return row;
}

CommandSpec allowAnonymously(CommandSpec row) {
    row.allowedAnonymously = true;
    return row;
}

const CommandSpec rows[] = {
    {"noop", 0, 0},
    {"quit", 0, 0, Requirement::None, quit},
    allowAnonymously({"vm", 0, anyArgs}),
    allowAnonymously({"client", 2, 2, Requirement::None, client}),
    allowAnonymously({"system", 1, 2, Requirement::None, systemCommand}),
    allowAnonymously({"user", 0, 2, Requirement::None, userCommand}),
    allowAnonymously({"setProtocol", 1, 1, Requirement::None, setProtocol}),
    {"resetOptions", 0, 0, Requirement::None, resetOptions},
    waitCommand("cancel"),
    waitCommand("setAcceptEmptyCD"),
    waitCommand("setAcceptKey2"),
    waitCommand("setAcceptMedium"),
    waitCommand("setAcceptWithoutUserID"),
};

}  // namespace

std::span<const CommandSpec> basicCommands() { return rows; }
