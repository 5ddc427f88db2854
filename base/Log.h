// The process-wide log: one file "<logDir>/log" (or standard output), a prefix with time,
// thread id and level on every line, collapsing of repeated lines, a daily rotation,
// reopening on request, debug categories, and the in-memory excerpt that the support
// form sends along.
//
// Thread-safe: every write, the rotation, reopen() and the excerpt are serialised by
// `mutex_`. A log call made from inside the log (by the writing thread) is dropped.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>

#include "base/String.h"

class Thread;

// Where the log reads its settings, at every write. The configuration implements it;
// tests provide their own. Implementations must be callable from any thread.
class LogSettings {
public:
    virtual ~LogSettings() = default;
    virtual int logLevel() const = 0;
    virtual bool supportForm() const = 0;
    virtual String debugCategories() const = 0;
    // May throw the configuration lookup exceptions ("logDir does not exist", ...).
    virtual String logDir() const = 0;
};

// Settings with the built-in defaults: logLevel 1, supportForm on, no categories,
// logDir "/var/log/ZEDozadoz".
class DefaultLogSettings : public LogSettings {
public:
    int logLevel() const override { return level; }
    bool supportForm() const override { return support; }
    String debugCategories() const override { return debug; }
    String logDir() const override { return dir; }
    int level = 1;
    bool support = true;
    String debug;
    String dir = "/var/log/ZEDozadoz";
};

class Log {
public:
    explicit Log(const LogSettings* settings = nullptr);
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // Settings are not owned and must outlive their use; null restores the defaults.
    void setSettings(const LogSettings* settings);

    // toStdout: write to standard output; else append to "<logDir>/log". A failed open
    // leaves no file: nothing is written and nothing kept in the excerpt.
    void open(bool toStdout);
    // Closes and reopens the log file (not standard output), e.g. after an outside rename.
    void reopen();
    void close();

    void write(int level, String message);
    void log(int level, String message) { write(level, std::move(message)); }
    void logf3(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void logf4(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Written at the current logLevel when logLevel > 8 or the debug text contains
    // `category`; the formatted text is cut to 1023 characters.
    void logCategory(const char* category, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void logCategory(const char* category, String message);
    bool categoryEnabled(const char* category) const;
    // write(1, message), then "--> error" is added to the excerpt.
    void error(String message);
    // A copy of the excerpt; afterwards only its start-up header is kept.
    String takeExcerpt();

    // The path of the log file ("<logDir>/log"); throws what logDir() throws.
    String path() const;

private:
    friend struct LogForkGuard;
    void rotateLocked(const String& path, const struct tm& yesterday);
    const LogSettings& settings() const;

    // Read without the lock: every log call looks at the settings first, also the many
    // that the level filters out, and connection threads must not queue for that.
    std::atomic<const LogSettings*> settings_;
    mutable std::mutex mutex_;  // guards everything below
    int repeatCount_ = 0;
    String lastLine_;
    int lastLevel_ = 0;
    int lastHour_ = 0;
    FILE* file_ = nullptr;
    bool toStdout_ = false;
    String filePath_;
    StringBuffer excerpt_;
    int headerEnd_ = 0, cutStart_ = 0, cutEnd_ = 0;
    int excerptLines_ = 0;
    int marker_ = 0;
    Thread* writer_ = nullptr;
    bool hasWriter_ = false;
};

// The daemon's log; writes nothing until opened.
extern Log theLog;
