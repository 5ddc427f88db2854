// Temporary: usage only, until the accounts file lands.
#include "service/AccountTools.h"

#include <cstdio>

int accountToolMain(AccountTool, int argc, char** argv) {
    if (argc < 2) {
        printf("Usage: %s <userid>\n", argv[0]);
        return 1;
    }
    return 1;
}
