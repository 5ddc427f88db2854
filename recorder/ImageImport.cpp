#include "recorder/ImageImport.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Exception.h"
#include "base/Log.h"
#include "config/Config.h"
#include "recorder/BurnJob.h"
#include "recorder/ClientLink.h"
#include "recorder/JobRequest.h"
#include "recorder/Medium.h"
#include "recorder/PrivateDir.h"
#include "recorder/Process.h"
#include "recorder/ReadcdArgs.h"
#include "recorder/ReadcdOutput.h"
#include "recorder/Recorder.h"
#include "recorder/WriterQueues.h"

namespace {

// readcd silent this long (neither sectors nor messages) hangs: it is stopped.
constexpr int kReadcdTimeoutSeconds = 120;

// The next message line of readcd (null at its end); a readcd silent for too long is
// stopped.
const char* nextReadcdLine(Process& p) {
    try {
        return p.nextLine(kReadcdTimeoutSeconds);
    } catch (const Exception&) {
        p.terminate();
        throw Exception("readcd timeout");
    }
}
// Sectors taken from readcd's standard output at a time.
constexpr size_t kSectorsPerRead = 64;

// A readcd child with its arguments logged and shown, started.
std::unique_ptr<Process> readcdProcess(Recorder& reader, const std::vector<std::string>& args) {
    auto p = std::make_unique<Process>(reader.ctx.config.getToolPath("readcd"), reader.ctx.processLog());
    for (const std::string& a : args) p->addArg(String(a));
    String logName = reader.link.nextProgramLogName();
    p->setLogFile(logName.isEmpty() ? nullptr : logName.cStr());
    p->logCommandLine();
    return p;
}

// What one readcd run has read, sector by sector.
class SectorReader {
public:
    SectorReader(Recorder& reader, int64_t count, ImageTrackSink* sink)
        : reader_(reader), count_(count), sink_(sink), buffer_(kSectorsPerRead * kSectorBytes) {}

    // Takes what standard output holds now; false at its end.
    bool take(Process& p) {
        int n = p.readRaw(buffer_.data() + held_, static_cast<int>(buffer_.size() - held_));
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        held_ += static_cast<size_t>(n);
        size_t whole = held_ / kSectorBytes * kSectorBytes;
        for (size_t at = 0; at < whole; at += kSectorBytes) sector(reinterpret_cast<unsigned char*>(buffer_.data() + at));
        flush();
        held_ -= whole;
        if (held_ > 0) std::copy(buffer_.begin() + static_cast<long>(whole), buffer_.begin() + static_cast<long>(whole + held_), buffer_.begin());
        return true;
    }

    int64_t sectors() const { return sectors_; }
    const std::optional<IsoVolume>& volume() const { return volume_; }

private:
    void sector(const unsigned char* data) {
        int64_t index = sectors_++;
        if (count_ == 0) {
            // The probe: the first primary volume descriptor names the image.
            if (!volume_) volume_ = primaryVolume(data);
            return;
        }
        if (index >= count_) return;  // beyond what was asked for
        pending_.insert(pending_.end(), data, data + kSectorBytes);
        int64_t percent = (index + 1) * 100 / count_;
        if (percent > shownPercent_) {
            shownPercent_ = percent;
            reader_.link.sendMessage("HINT", percentDoneHint(static_cast<double>(percent)));
            reader_.state.progress = static_cast<int32_t>(percent);
        }
    }
    void flush() {
        if (pending_.empty() || sink_ == nullptr) return;
        sink_->append(pending_.data(), pending_.size());
        pending_.clear();
    }

    Recorder& reader_;
    const int64_t count_;
    ImageTrackSink* const sink_;
    std::vector<char> buffer_;
    size_t held_ = 0;
    int64_t sectors_ = 0;
    int64_t shownPercent_ = -1;
    std::vector<char> pending_;
    std::optional<IsoVolume> volume_;
};

}  // namespace

int64_t runReadcd(Recorder& reader, int64_t start, int64_t count, ImageTrackSink* sink) {
    RecorderContext& ctx = reader.ctx;
    ClientLink& link = reader.link;
    if (ctx.config.getActiveBoolean("simulation")) return 0;
    theLog.write(2, emptyString + "Server::run_readcd(" + start + ", " + count + ")");
    int64_t end = readcdEnd(start, count);
    int speed = maxReadSpeed(reader.writer, reader.medium.mediumName);
    std::vector<std::string> args = buildReadcdArgs(reader.writer.devArg.str(), speed, start, end);
    for (const std::string& line : readcdArgumentLines(args)) link.sendMessage("READCD", String(line));

    std::unique_ptr<Process> p = readcdProcess(reader, args);
    p->start(nullptr, true);
    p->closeStdin();

    SectorReader sectors(reader, count, sink);
    ReadcdMessageFilter filter;
    bool outputOpen = true, messagesOpen = true, cancelSent = false;
    auto readMessages = [&] {
        do {
            const char* line = nextReadcdLine(*p);
            if (line == nullptr) {
                messagesOpen = false;
                return;
            }
            if (filter.show(line, Clock::now())) link.sendMessage("READCD", String(line));
        } while (p->hasBufferedLine());
    };
    while (outputOpen || messagesOpen) {
        if (messagesOpen && p->hasBufferedLine()) {
            readMessages();
        } else {
            struct pollfd fds[2] = {{outputOpen ? p->getStdoutFd() : -1, POLLIN, 0},
                                    {messagesOpen ? p->getStderrFd() : -1, POLLIN, 0}};
            int n = ::poll(fds, 2, kReadcdTimeoutSeconds * 1000);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                p->terminate();
                throw Exception("readcd timeout");
            }
            if (outputOpen && fds[0].revents != 0 && !sectors.take(*p)) outputOpen = false;
            if (messagesOpen && fds[1].revents != 0) readMessages();
        }
        // A client's cancel stops readcd; its status then fails the run.
        if (!cancelSent && (link.isCancelled() || link.wasCancelled(0))) {
            theLog.write(5, "cancelling readcd...");
            p->cancel();
            cancelSent = true;
        }
    }
    int result = p->getResult();
    if (result != 0 || cancelSent) throw Exception("readcd failed");
    if (count == 0) {
        if (!sectors.volume()) return 0;
        const IsoVolume& volume = *sectors.volume();
        link.sendMessage("HINT", emptyString + "size/KB " + 2 * volume.sectors);
        theLog.write(2, emptyString + "size = " + 2 * volume.sectors + " KB");
        link.sendMessage("HINT", emptyString + "volumeID " + volume.volumeID);
        theLog.write(2, emptyString + "volume ID = " + volume.volumeID);
        return volume.sectors;
    }
    // A disc that ends before its image does gives no usable image.
    if (sectors.sectors() < count) {
        theLog.write(2, emptyString + "readcd delivered " + sectors.sectors() + " of " + count + " sectors");
        throw Exception("readcd failed");
    }
    return count;
}

void testRead(Recorder& recorder) {
    RecorderContext& ctx = recorder.ctx;
    if (ctx.config.getActiveBoolean("simulation")) return;
    theLog.write(2, "Server::run_readcd");
    std::string dir = privateWorkDir(ctx.config);
    std::string name = "CD-" + std::to_string(recorder.slot) + "-S0";
    std::string file = dir + "/" + name;
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) throw Exception(emptyString + "Cannot use the private directory " + dir);
    // Nothing of an earlier read is in the way, and nothing stays after this one.
    struct Cleanup {
        int dirFd;
        std::string name;
        ~Cleanup() {
            ::unlinkat(dirFd, name.c_str(), 0);
            ::close(dirFd);
        }
    } cleanup{dirFd, name};
    ::unlinkat(dirFd, name.c_str(), 0);

    int speed = maxReadSpeed(recorder.writer, recorder.medium.mediumName);
    std::unique_ptr<Process> p =
        readcdProcess(recorder, buildTestReadArgs(recorder.writer.devArg.str(), speed, file));
    p->start();
    p->closeStdin();
    while (nextReadcdLine(*p) != nullptr) {
    }
    if (p->getResult() != 0) throw Exception("readcd failed");
}

String importImage(RecorderContext& ctx, const JobRequest& job, ClientLink& connection, ImageTrackSink& sink) {
    String reply("readcd success");
    try {
        withReservedReader(ctx, job, connection, WriterQueues::readerFlowId(job.connectionSerial, 0),
                           [&](Recorder& reader) {
            try {
                reader.link.clearCancel();
                waitForMedium(reader);
                readTOC(reader);
                reader.link.sendMessage("HINT", String("readcd started"));
                reader.state.state = kWriterReading;
                int64_t sectors = runReadcd(reader, 0, 0, nullptr);
                if (sectors <= 0) throw Exception("No ISO 9660 image");
                sink.expect(sectors * static_cast<int64_t>(kSectorBytes));
                reader.link.sendMessage("HINT", String("readcd started"));
                runReadcd(reader, 0, sectors, &sink);
                reader.state.progress = 100;
                ejectMedium(reader);
            } catch (const Exception&) {
                try {
                    if (!noDisc(reader, false) && ctx.config.getActiveBoolean("ejectOnDone")) ejectMedium(reader);
                } catch (const Exception&) {
                    // The drive is freed whatever the clean-up meets.
                }
                ctx.states.release(reader.slot);
                throw;
            }
            ctx.states.release(reader.slot);
        });
    } catch (const Exception&) {
        sink.discard();
        throw;
    }
    theLog.write(3, reply);
    return reply;
}
