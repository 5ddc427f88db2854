// VLXverify: compares a written disc with its source, and reads the ISO 9660 header of a
// session. The command line is described in VerifyMain.h.
#include <clocale>
#include <string>
#include <vector>

#include "tools/verify/VerifyMain.h"

int main(int argc, char** argv) {
    // File names on discs and in sources are compared as bytes; Joliet names are turned
    // into UTF-8.
    if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "");
    std::vector<std::string> args(argv + 1, argv + argc);
    isoverify::DiscAccess access{isoverify::openRealDisc, isoverify::openRealSourceDisc};
    return isoverify::verifyMain(args, access);
}
