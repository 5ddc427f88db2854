// The HTTP request parser, fed through a pipe as a connection would feed it.
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

#include "base/Exception.h"
#include "base/Streams.h"
#include "web/HTTPRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 60000) return 0;  // stays within one pipe buffer
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return 0;
    fcntl(fds[1], F_SETPIPE_SZ, 65536);
    ssize_t written = write(fds[1], data, size);
    close(fds[1]);
    if (written == static_cast<ssize_t>(size)) {
        MarkableReader reader(fds[0]);
        try {
            HTTPRequest request(reader);
        } catch (const Exception&) {
        }
    }
    close(fds[0]);
    return 0;
}
