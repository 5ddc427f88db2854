#include "tests/support/Thrown.h"

#include "base/Exception.h"

namespace zedtest {

std::string thrownMessage(const std::function<void()>& call, const std::string& whenNothing) {
    try {
        call();
    } catch (const Exception& e) {
        return e.getMessage().str();
    }
    return whenNothing;
}

}  // namespace zedtest
