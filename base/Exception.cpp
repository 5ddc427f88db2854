#include "base/Exception.h"

#include <cstdarg>
#include <cstdio>

Exception Exception::format(const char* fmt, ...) {
    char text[4096];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (n < 0) text[0] = '\0';
    return Exception(String(text));
}
