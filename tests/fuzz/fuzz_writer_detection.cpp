// cdrecord's -scanbus, -inq and -prcap output and the configuration's devices list, as
// the writer detection reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/Exception.h"
#include "recorder/WriterDetection.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    writerDetection::Capabilities caps;
    for (std::string_view line : fuzzsupport::lines(text)) {
        if (auto address = writerDetection::scanbusAddress(line)) (void)address->length();
        if (auto field = writerDetection::inquiryField(line)) (void)field->length();
        (void)writerDetection::prefixName(line);
        caps.scan(line);
    }
    try {
        for (const auto& entry : writerDetection::parseDeviceList(text)) {
            (void)entry.first.length();
            (void)entry.second.length();
        }
    } catch (const Exception&) {
    }
    return 0;
}
