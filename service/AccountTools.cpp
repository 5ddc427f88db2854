#include "service/AccountTools.h"

#include <cstdio>
#include <cstring>

#include "base/Exception.h"
#include "config/Config.h"
#include "service/Accounts.h"

namespace {

// Clears the password bytes when the tool is done with them.
struct PasswordBuffer {
    char text[20] = {};
    ~PasswordBuffer() {
        volatile char* p = text;
        for (size_t i = 0; i < sizeof text; ++i) p[i] = 0;
    }
};

}  // namespace

int accountToolMain(AccountTool tool, int argc, char** argv) {
    if (argc < 2) {
        printf("Usage: %s <userid>\n", argv[0]);
        return 1;
    }
    // The accounts file lives in the configuration directory.
    theConfig.load(String());

    const char* id = argv[1];
    printf(tool == AccountTool::Passwd ? "Enter new password for %s: " : "Enter password for %s: ",
           id);
    fflush(stdout);
    PasswordBuffer password;
    if (fgets(password.text, sizeof password.text, stdin) == nullptr) {
        // No line at all: never set an empty password from missing input.
        printf("\nNo password given.\n");
        return 1;
    }
    size_t len = strlen(password.text);
    if (len > 0 && password.text[len - 1] == '\n') password.text[len - 1] = '\0';

    try {
        Accounts accountsFile(theConfig.accountsFile);
        String hash = hashPassword(password.text);
        if (tool == AccountTool::Passwd) {
            if (accountsFile.setPassword(String(id), hash) == 0) throw Exception("Unknown user.");
        } else {
            accountsFile.addAccount(String(id), hash, String());
        }
    } catch (const Exception& e) {
        printf("%s\n", e.getMessage().cStr());
        return 1;
    }
    return 0;
}
