// VLXverify's output lines as a verification reads them, and the verdict at its end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "recorder/Verifier.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first eight bytes are the kilobytes the verification expects.
    int64_t expected = 0;
    if (size >= sizeof expected) {
        memcpy(&expected, data, sizeof expected);
        data += sizeof expected;
        size -= sizeof expected;
    }
    std::string_view text(reinterpret_cast<const char*>(data), size);
    VerifyOutput output(expected);
    for (std::string_view line : fuzzsupport::lines(text)) {
        VerifyLine got = output.feed(line);
        if (got.percent) (void)*got.percent;
    }
    if (output.errors() < 0) __builtin_trap();  // a count of error lines
    for (bool directory : {false, true}) {
        for (bool cancelled : {false, true}) {
            for (int result : {0, 1, 3}) {
                if (auto failure = verifyFailure(output, directory, cancelled, result)) (void)failure->size();
            }
        }
    }
    return 0;
}
