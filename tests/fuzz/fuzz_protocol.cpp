// Command-line framing of the client protocol: splitting, decoding and encoding back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "service/ProtocolText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    for (const std::string& word : protocol::splitWords(line)) {
        for (int level : {3, 4}) {
            for (bool utf8 : {false, true}) {
                std::string decoded = protocol::decodeArgument(word, level, utf8);
                protocol::encodeName(decoded, utf8);
            }
        }
    }
    return 0;
}
