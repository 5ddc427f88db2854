// Text types of the program: StringBuffer (growable characters) and String (a text value).
//
// Characters are bytes; charAt() hands them out sign-extended, so bytes 0x80-0xFF come
// back as negative numbers, and cStr() gives the original bytes back. Messages are built
// as `emptyString + "piece" + n + ...`: the first `+` yields a new String (emptyString
// itself is never changed) and every further `+` on that rvalue appends in place, so a
// chain costs one allocation. Consumers take a String by value; nobody frees by hand.
//
// Not synchronised: a String belongs to one thread at a time (emptyString is shared and
// never modified). The buffer counters are diagnostics only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/Object.h"

class StringBuffer {
public:
    StringBuffer(int capacity = 16, int increment = 16);
    StringBuffer(const char* text);  // null gives "<null>"
    StringBuffer(std::string_view text);
    StringBuffer(const StringBuffer& other);
    StringBuffer(StringBuffer&& other) noexcept;
    StringBuffer& operator=(const StringBuffer& other);
    StringBuffer& operator=(StringBuffer&& other) noexcept;
    ~StringBuffer();

    int length() const { return static_cast<int>(chars_.size()); }
    // Throws Exception "StringBuffer::charAt: index = <i>, len = <length>".
    int charAt(int i) const;
    // Throws Exception "StringBuffer::setCharAt: index = <i>, len = <length>".
    void setCharAt(int i, int c);
    void insert(int i, char c);
    void insert(int i, std::string_view text);
    void insert(int i, std::string_view text, int from, int count);
    void insert(int i, int n);
    void insert(int i, long long n);
    void append(std::string_view text) { chars_.append(text); }
    void append(char c) { chars_.push_back(c); }
    // Deletes from..to-1; a `to` beyond the end cuts the buffer at `from`.
    void remove(int from, int to);
    // Throws "StringBuffer::substring: beginIndex = <b>, endIndex = <e>, len = <length>".
    StringBuffer substring(int begin, int end) const;
    bool equals(std::string_view text) const { return chars_ == text; }
    bool equalsIgnoreCase(std::string_view text) const;
    bool startsWith(std::string_view text) const;
    bool endsWith(std::string_view text) const;
    int indexOf(std::string_view text, int from = 0) const;
    int lastIndexOf(std::string_view text) const;
    StringBuffer toUpperCase() const;
    void clear() { chars_.clear(); }

    const std::string& str() const { return chars_; }
    std::string& mutableStr() { return chars_; }

    // Diagnostics: buffers created in total and alive now. When the alive count passes
    // the warning threshold (first 100, then every further 100) a level-1 line
    // "StringBuffer: no = <created> existing = <alive>" goes to the diagnostics log.
    static long long createdCount();
    static long long aliveCount();
    // The alive count above which the next warning line is written.
    static long long warningLevel();
    static void setDiagnosticsLog(class Log* log);

private:
    static void counted();
    std::string chars_;
    int increment_ = 16;
};

class String : public Object {
public:
    String() = default;
    String(const char* text);  // null gives "<null>"
    String(const char* text, size_t n) : buf_(std::string_view(text, n)) {}
    String(std::string_view text) : buf_(text) {}
    String(const std::string& text) : buf_(std::string_view(text)) {}
    String(StringBuffer buffer) : buf_(std::move(buffer)) {}
    String(const String&) = default;
    String(String&&) noexcept = default;
    String& operator=(const String&) = default;
    String& operator=(String&&) noexcept = default;
    String& operator=(const char* text);
    ~String() override = default;

    bool instanceOf(const char* name) const override;
    String toString() const override { return *this; }

    int length() const { return buf_.length(); }
    bool isEmpty() const { return buf_.length() == 0; }
    int charAt(int i) const { return buf_.charAt(i); }
    const char* cStr() const { return buf_.str().c_str(); }
    const std::string& str() const { return buf_.str(); }
    std::string_view view() const { return buf_.str(); }
    operator std::string_view() const { return buf_.str(); }

    bool equals(std::string_view text) const { return buf_.equals(text); }
    bool equalsIgnoreCase(std::string_view text) const { return buf_.equalsIgnoreCase(text); }
    bool startsWith(std::string_view text) const { return buf_.startsWith(text); }
    bool endsWith(std::string_view text) const { return buf_.endsWith(text); }
    int indexOf(std::string_view text, int from = 0) const { return buf_.indexOf(text, from); }
    int lastIndexOf(std::string_view text) const { return buf_.lastIndexOf(text); }
    // Case-insensitive, like strcasecmp: negative, zero or positive.
    int compareTo(std::string_view text) const;
    String substring(int begin) const;
    String substring(int begin, int end) const;
    String toUpperCase() const;
    String replace(char oldChar, char newChar) const;
    static String valueOf(int n);
    static String valueOf(long long n);

    // Appending in place (the `+` of a chain on an rvalue does the same).
    String& operator+=(std::string_view text) { buf_.append(text); return *this; }
    String& operator+=(const char* text);
    String& operator+=(const String& text) { buf_.append(text.view()); return *this; }
    String& operator+=(const std::string& text) { buf_.append(text); return *this; }
    String& operator+=(char c) { buf_.append(c); return *this; }
    String& operator+=(int n);
    String& operator+=(long n);
    String& operator+=(long long n);
    String& operator+=(unsigned n);
    String& operator+=(unsigned long n);
    String& operator+=(unsigned long long n);

    StringBuffer& buffer() { return buf_; }
    const StringBuffer& buffer() const { return buf_; }

private:
    StringBuffer buf_;
};

// The shared empty text every message chain starts from; never modified.
extern const String emptyString;

// `a + x` copies a (so emptyString stays empty); `std::move(a) + x` appends in place.
// The left operand must be a String itself: a plain `String` parameter would let these
// templates compete with std::string's own `+` through the implicit conversions.
template <typename S, typename T, typename = std::enable_if_t<std::is_same_v<S, String>>>
String operator+(const S& a, const T& x) {
    String r(a);
    r += x;
    return r;
}
template <typename S, typename T, typename = std::enable_if_t<std::is_same_v<S, String>>>
String operator+(S&& a, const T& x) {
    a += x;
    return std::move(a);
}

// Templates so that only real Strings match: with plain overloads, the implicit
// conversions to String would make `string_view == "text"` ambiguous everywhere.
template <typename S, typename = std::enable_if_t<std::is_same_v<S, String>>>
inline bool operator==(const S& a, const S& b) { return a.str() == b.str(); }
template <typename S, typename = std::enable_if_t<std::is_same_v<S, String>>>
inline bool operator==(const S& a, const char* b) { return a.str() == b; }
