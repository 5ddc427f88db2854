#include "base/Log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <ctime>

#include "base/Clock.h"
#include "base/Path.h"
#include "base/Thread.h"

namespace {

constexpr int kConstructed = 2411;

// The log this thread is writing right now: a log call made from inside it is dropped.
thread_local const Log* writingLog = nullptr;

struct WritingGuard {
    explicit WritingGuard(const Log* log) : previous(writingLog) { writingLog = log; }
    ~WritingGuard() { writingLog = previous; }
    WritingGuard(const WritingGuard&) = delete;
    WritingGuard& operator=(const WritingGuard&) = delete;
    const Log* previous;
};

const DefaultLogSettings& defaultSettings() {
    // Never destroyed: the log may still be used while static objects go away.
    static const DefaultLogSettings* defaults = new DefaultLogSettings();
    return *defaults;
}

bool fileExists(const String& path) {
    struct stat st;
    return lstat(path.cStr(), &st) == 0;
}

String sanitise(const String& message) {
    String out;
    std::string& s = out.buffer().mutableStr();
    s.reserve(static_cast<size_t>(message.length()) + 1);
    for (char c : message.str()) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '\n')
            s += "<br>";
        else if (u < 0x20 || u >= 0x80)
            s += '_';
        else
            s += c;
    }
    s += '\n';
    return out;
}

String formatted(const char* fmt, va_list args) {
    char text[1024];
    int n = vsnprintf(text, sizeof text, fmt, args);
    if (n < 0) text[0] = '\0';
    return String(text);
}

}  // namespace

// A fork while another thread writes the log would leave the child's log locked.
struct LogForkGuard {
    static void prepare() { theLog.mutex_.lock(); }
    static void release() { theLog.mutex_.unlock(); }
};

Log theLog __attribute__((init_priority(103)));

namespace {
struct LogForkSetup {
    LogForkSetup() { pthread_atfork(LogForkGuard::prepare, LogForkGuard::release, LogForkGuard::release); }
};
LogForkSetup logForkSetup __attribute__((init_priority(104)));
}  // namespace

Log::Log(const LogSettings* settings) : settings_(settings), excerpt_(8192, 8192) {
    marker_ = kConstructed;
}

Log::~Log() {
    close();
    marker_ = 0;
}

void Log::setSettings(const LogSettings* settings) {
    std::lock_guard<std::mutex> g(mutex_);
    settings_.store(settings, std::memory_order_release);
}

const LogSettings& Log::settings() const {
    const LogSettings* s = settings_.load(std::memory_order_acquire);
    return s ? *s : defaultSettings();
}

String Log::path() const { return joinPath(settings().logDir().view(), "log"); }

void Log::open(bool toStdout) {
    // The path is looked up before anything changes, so a failing lookup leaves the log as it was.
    String p = toStdout ? String() : path();
    std::lock_guard<std::mutex> g(mutex_);
    if (file_ && !toStdout_) fclose(file_);
    file_ = nullptr;
    toStdout_ = toStdout;
    filePath_ = p;
    if (toStdout)
        file_ = stdout;
    else
        file_ = fopen(p.cStr(), "ae");
}

void Log::reopen() {
    std::lock_guard<std::mutex> g(mutex_);
    if (!file_ || toStdout_) return;
    fclose(file_);
    file_ = fopen(filePath_.cStr(), "ae");
}

void Log::close() {
    std::lock_guard<std::mutex> g(mutex_);
    if (file_ && !toStdout_) fclose(file_);
    if (file_ && toStdout_) fflush(file_);
    file_ = nullptr;
    toStdout_ = false;
}

void Log::write(int level, String message) {
    if (marker_ != kConstructed) return;
    if (writingLog == this) return;
    // From here on a log call of this thread into this log (from the settings look-ups,
    // the buffer diagnostics, ...) is dropped instead of recursing or deadlocking.
    WritingGuard guard(this);
    // Settings come from the configuration; a failing look-up must not make logging throw.
    const LogSettings& s = settings();
    std::unique_lock<std::mutex> lk(mutex_, std::defer_lock);
    int logLevel = 1;
    bool support = true;
    try {
        logLevel = s.logLevel();
        support = s.supportForm();
    } catch (...) {
    }
    if (!((support && level <= 5) || level <= logLevel)) return;

    String text = sanitise(message);

    lk.lock();
    if (!file_) return;
    writer_ = Thread::current();
    hasWriter_ = true;

    if (text == lastLine_) {
        ++repeatCount_;
    } else {
        if (repeatCount_ > 0) {
            if (lastLevel_ <= logLevel) fprintf(file_, "repeated %d times\n", repeatCount_);
            repeatCount_ = 0;
        }
        // The clock time of the line is now's; the date (for the rotated name) is yesterday's.
        time_t yesterday = Clock::now() - 86400;
        struct tm tm;
        localtime_r(&yesterday, &tm);
        if (logLevel >= 2 && tm.tm_hour < lastHour_ && !toStdout_) rotateLocked(filePath_, tm);
        lastHour_ = tm.tm_hour;

        Thread* t = Thread::current();
        char prefix[64];
        snprintf(prefix, sizeof prefix, "%02d%02d%02d T%05d L%d ", tm.tm_hour, tm.tm_min,
                 tm.tm_sec, t ? t->getId() : 0, level);
        String line(prefix);
        line += text;
        if (file_ && level <= logLevel) fputs(line.cStr(), file_);

        if (support) {
            excerpt_.append(line.view());
            ++excerptLines_;
            if (excerptLines_ <= 200) {
                headerEnd_ = cutStart_ = cutEnd_ = excerpt_.length();
                // The start-up header ends with the first wait for a request.
                if (text.startsWith("waiting for request...")) excerptLines_ = 200;
            } else if (excerptLines_ == 600) {
                cutEnd_ = excerpt_.length();
            } else if (excerptLines_ == 1000) {
                excerpt_.remove(cutStart_, cutEnd_);
                excerpt_.insert(cutStart_, std::string_view("<-- cut -->\n"));
                cutEnd_ = excerpt_.length();
                excerptLines_ = 600;
            }
        }
    }
    lastLine_ = text;
    lastLevel_ = level;
    writer_ = nullptr;
    hasWriter_ = false;
    if (file_) fflush(file_);
}

void Log::rotateLocked(const String& path, const struct tm& yesterday) {
    char date[48];
    snprintf(date, sizeof date, "%04d%02d%02d", yesterday.tm_year + 1900, yesterday.tm_mon + 1,
             yesterday.tm_mday);
    String base = emptyString + path + "-" + date;
    String target = base + ".txt";
    fprintf(file_, "End of %s\n", target.cStr());
    fclose(file_);
    file_ = nullptr;
    if (fileExists(target)) {
        for (int k = 2; k <= 999; ++k) {
            target = base + "_" + k + ".txt";
            if (!fileExists(target)) break;
        }
    }
    rename(path.cStr(), target.cStr());
    file_ = fopen(path.cStr(), "ae");
}

void Log::logf3(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    String text = formatted(fmt, args);
    va_end(args);
    write(3, std::move(text));
}

void Log::logf4(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    String text = formatted(fmt, args);
    va_end(args);
    write(4, std::move(text));
}

bool Log::categoryEnabled(const char* category) const {
    const LogSettings* s = &settings();
    try {
        if (s->logLevel() > 8) return true;
        return category && s->debugCategories().indexOf(category) >= 0;
    } catch (...) {
        return false;
    }
}

void Log::logCategory(const char* category, const char* fmt, ...) {
    if (!categoryEnabled(category)) return;
    va_list args;
    va_start(args, fmt);
    String text = formatted(fmt, args);
    va_end(args);
    logCategory(category, std::move(text));
}

void Log::logCategory(const char* category, String message) {
    if (!categoryEnabled(category)) return;
    int level = 1;
    {
        const LogSettings* s = &settings();
        try {
            level = s->logLevel();
        } catch (...) {
        }
    }
    write(level, emptyString + category + " " + message);
}

void Log::error(String message) {
    write(1, std::move(message));
    std::lock_guard<std::mutex> g(mutex_);
    bool support = true;
    try {
        support = settings().supportForm();
    } catch (...) {
    }
    if (support && file_) excerpt_.append(std::string_view("--> error\n"));
}

String Log::takeExcerpt() {
    std::lock_guard<std::mutex> g(mutex_);
    String copy(excerpt_.str());
    excerpt_.remove(headerEnd_, excerpt_.length());
    // What follows the header starts afresh, so the cut positions must not point past it.
    cutStart_ = cutEnd_ = headerEnd_;
    if (excerptLines_ > 200) excerptLines_ = 200;
    return copy;
}
