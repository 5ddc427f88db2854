// The program's one error type: a user-readable message and an optional help page
// (a path below the web directory, e.g. "/config/error/cdrecord.html", or an HTML
// fragment). Thrown by value, caught by const reference.
#pragma once

#include <exception>

#include "base/String.h"

class Exception : public std::exception {
public:
    Exception(String message, String helpPage = String())
        : message_(std::move(message)), helpPage_(std::move(helpPage)) {}
    Exception(const char* message) : message_(message) {}

    // printf-style; the result is cut to 4095 characters.
    static Exception format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

    const String& getMessage() const { return message_; }
    const String& getHelpPage() const { return helpPage_; }
    const char* what() const noexcept override { return message_.cStr(); }

private:
    String message_;
    String helpPage_;
};

// Thrown by StringTokenizer when no token is left.
class NoSuchElementException : public Exception {
public:
    NoSuchElementException() : Exception("NoSuchElementException") {}
};
