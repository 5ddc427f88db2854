#include "audio/AudioToWAV.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <vector>
#include <poll.h>
#include <unistd.h>

#include "base/Exception.h"
#include "base/Streams.h"
#include "recorder/Process.h"

namespace {

void putLE16(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
void putLE32(unsigned char* p, uint32_t v) {
    putLE16(p, v);
    putLE16(p + 2, v >> 16);
}

// The decoder of `pathKey` with its fixed arguments, then the words of `argsKey` (when
// given). The configuration is read in the order its errors are reported: the path, the
// extra arguments, then the log settings.
std::unique_ptr<Process> decoderFor(const Config& config, std::string_view pathKey,
                                    std::initializer_list<const char*> args, const char* argsKey = nullptr) {
    String path = config.getActiveValue(pathKey);
    String extra = argsKey != nullptr ? config.getActiveValue(argsKey) : String();
    auto p = std::make_unique<Process>(path, processLogSettings(config));
    for (const char* a : args) p->addArg(String(a));
    if (argsKey != nullptr) p->addArgs(extra.view());
    return p;
}

// The first message line of a decoder's standard error that tells why it failed: the
// first line with "FAIL" or "rror" in it, else the first non-empty one; at most 200
// characters.
std::string_view decoderMessage(std::string_view text) {
    std::string_view first;
    while (!text.empty()) {
        size_t end = text.find_first_of("\r\n");
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty()) continue;
        if (first.empty()) first = line;
        if (line.find("FAIL") != std::string_view::npos || line.find("rror") != std::string_view::npos) {
            first = line;
            break;
        }
    }
    return first.substr(0, 200);
}

// The start checks: 1 the input begins like its type, -1 it does not, 0 more bytes are
// needed to tell. `ended`: no more bytes will come.
bool startsWith(const std::string& b, size_t at, std::string_view text) {
    return b.size() >= at + text.size() && std::string_view(b).substr(at, text.size()) == text;
}

int wavStart(const std::string& b, bool ended) {
    if (b.size() < 12) return ended ? -1 : 0;
    return (startsWith(b, 0, "RIFF") || startsWith(b, 0, "RF64")) && startsWith(b, 8, "WAVE") ? 1 : -1;
}

// An Ogg page whose first packet is the Vorbis identification header.
int oggStart(const std::string& b, bool ended) {
    if (b.size() < 27) return ended ? -1 : 0;
    if (!startsWith(b, 0, "OggS")) return -1;
    size_t packet = 27 + static_cast<unsigned char>(b[26]);
    if (b.size() < packet + 7) return ended ? -1 : 0;
    return startsWith(b, packet, "\x01vorbis") ? 1 : -1;
}

// The length of the MPEG audio frame whose header starts at b[i] (MPEG 1, 2 and 2.5,
// layers 1 to 3), 0 for free format, -1 when the four bytes are no frame header.
int mpegFrameLength(const std::string& b, size_t i) {
    auto at = [&](size_t k) { return static_cast<unsigned char>(b[i + k]); };
    if (at(0) != 0xFF || (at(1) & 0xE0) != 0xE0) return -1;
    int version = (at(1) >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    int layerBits = (at(1) >> 1) & 3;  // 3 layer 1, 2 layer 2, 1 layer 3
    int index = at(2) >> 4;
    int rateIndex = (at(2) >> 2) & 3;
    if (version == 1 || layerBits == 0 || index == 15 || rateIndex == 3) return -1;
    if (index == 0) return 0;
    static constexpr int kRates[3] = {44100, 48000, 32000};
    int rate = kRates[rateIndex] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    static constexpr int kMpeg1[3][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    };
    static constexpr int kMpeg2[2][15] = {
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
    };
    int layer = 4 - layerBits;
    int kbit = version == 3 ? kMpeg1[layer - 1][index] : kMpeg2[layer == 1 ? 0 : 1][index];
    int padding = (at(2) >> 1) & 1;
    if (layer == 1) return (12 * kbit * 1000 / rate + padding) * 4;
    if (layer == 3 && version != 3) return 72 * kbit * 1000 / rate + padding;
    return 144 * kbit * 1000 / rate + padding;
}

// An MP3 begins, after an ID3v2 tag, within 4 KiB with a frame header that is followed
// by a second one of the same stream where the first frame ends. The window is small, so
// that a file of another kind is refused while its upload is still running. `skip`
// counts the tag bytes still to come, so that a large tag is never kept.
int mp3Start(std::string& b, bool ended, int64_t& skip) {
    constexpr size_t kSearch = 4096;
    constexpr size_t kLongestFrame = 2881;
    if (skip < 0) {  // the tag header is not yet judged
        if (b.size() < 10 && !ended && std::string_view("ID3").substr(0, b.size()) == std::string_view(b).substr(0, 3))
            return 0;
        skip = 0;
        if (b.size() >= 10 && startsWith(b, 0, "ID3")) {
            auto at = [&](size_t k) { return static_cast<int64_t>(static_cast<unsigned char>(b[k]) & 0x7F); };
            skip = 10 + ((at(6) << 21) | (at(7) << 14) | (at(8) << 7) | at(9)) +
                   ((static_cast<unsigned char>(b[5]) & 0x10) ? 10 : 0);
        }
    }
    if (skip > 0) {
        size_t drop = static_cast<size_t>(std::min<int64_t>(skip, static_cast<int64_t>(b.size())));
        b.erase(0, drop);
        skip -= static_cast<int64_t>(drop);
        if (skip > 0) return ended ? -1 : 0;
    }
    for (size_t i = 0; i + 4 <= b.size() && i < kSearch; ++i) {
        int length = mpegFrameLength(b, i);
        if (length < 0) continue;
        if (length == 0) return 1;  // free format: no length to look ahead by
        size_t next = i + static_cast<size_t>(length);
        if (next + 4 > b.size()) return ended ? 1 : 0;
        if (mpegFrameLength(b, next) >= 0 && (b[next + 1] & 0xFE) == (b[i + 1] & 0xFE) &&
            (b[next + 2] & 0x0C) == (b[i + 2] & 0x0C))
            return 1;
    }
    if (ended || b.size() >= kSearch + kLongestFrame + 4) return -1;
    return 0;
}

}  // namespace

AudioToWAV::AudioToWAV(Format format, std::unique_ptr<Process> decoder, std::unique_ptr<Process> front)
    : format_(format), decoder_(std::move(decoder)), front_(std::move(front)) {
    if (front_) {
        front_->start(nullptr, true);
        // The decoder reads what front writes. The front's own copy of that read end is
        // never read; it is closed when the front is reaped.
        int fd = fcntl(front_->getStdoutFd(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) throw Exception("inPipe failed");
        decoder_->setStdin(fd);
    }
    decoder_->start(nullptr, true);
    if (!front_) stderrOpen_[1] = false;
}

AudioToWAV::~AudioToWAV() {
    for (Process* p : {front_.get(), decoder_.get()}) {
        if (p == nullptr) continue;
        try {
            p->terminate();
        } catch (const Exception&) {
            // The Process destructor still kills and reaps the child.
        }
    }
}

void AudioToWAV::setInput(InputStream& input) { input_ = &input; }

void AudioToWAV::addInput(int64_t length) {
    if (length > 0) inputLeft_ += length;
}

void AudioToWAV::finishInput() {
    if (state_ == kAccepting) state_ = kInputComplete;
}

void AudioToWAV::waitForIO() {
    // Standard error is drained too: a decoder blocked on a full error pipe would never
    // write output nor read input again. Its first bytes name the cause of a failure.
    struct pollfd p[4];
    int n = 0;
    int outFd = decoder_->getStdoutFd();
    int inFd = inputSide().getStdinWriteFd();
    if (outFd >= 0) p[n++] = {outFd, POLLIN, 0};
    if (inFd >= 0) p[n++] = {inFd, POLLOUT, 0};
    int errIndex[2] = {-1, -1};
    Process* sides[2] = {decoder_.get(), front_.get()};
    for (int i = 0; i < 2; ++i) {
        if (!stderrOpen_[i] || sides[i] == nullptr || sides[i]->getStderrFd() < 0) continue;
        errIndex[i] = n;
        p[n++] = {sides[i]->getStderrFd(), POLLIN, 0};
    }
    if (n == 0) return;
    int r;
    while ((r = poll(p, n, -1)) < 0 && errno == EINTR) {
    }
    if (r <= 0) return;
    for (int i = 0; i < 2; ++i)
        if (errIndex[i] >= 0 && p[errIndex[i]].revents != 0) drainStderr(i, p[errIndex[i]].fd);
}

void AudioToWAV::drainStderr(int which, int fd) {
    char junk[kBufSize];
    ssize_t got = read(fd, junk, sizeof junk);
    if (got > 0) {
        std::string& kept = messages_[which];
        if (kept.size() < 2048) kept.append(junk, static_cast<size_t>(std::min<ssize_t>(got, 2048)));
    } else if (!(got < 0 && (errno == EINTR || errno == EAGAIN))) {
        stderrOpen_[which] = false;
    }
}

void AudioToWAV::readDecoderOutput() {
    int n = decoder_->readRaw(outBuf_ + outFill_, kBufSize - outFill_);
    if (n > 0) {
        outFill_ += n;
        outTotal_ += n;
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        state_ = kOutputEnded;
    }
}

void AudioToWAV::fillInBuf() {
    int want = static_cast<int>(std::min<int64_t>(inputLeft_, kBufSize));
    int got = 0;
    if (input_ != nullptr) got = input_->read(inBuf_, static_cast<size_t>(want));
    if (got == 0) {
        // Nothing more will come from this input.
        inputLeft_ = 0;
        throw Exception("unexpected end of inStream");
    }
    inPos_ = 0;
    inFill_ = got;
    inputLeft_ -= got;
    if (checkStart_ && !startChecked_) checkStart(inBuf_, got);
}

void AudioToWAV::writeToDecoder() {
    Process& in = inputSide();
    if (in.getStdinWriteFd() < 0) return;
    int n = in.writeToChild(inBuf_ + inPos_, inFill_ - inPos_);
    if (n > 0) {
        inPos_ += n;
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // The decoder takes no more input (EPIPE): stop offering it, and let the end of
        // its output report the rest as not consumed.
        in.closeStdin();
    }
}

void AudioToWAV::dropInput() {
    char junk[kBufSize];
    while (inputLeft_ > 0 && input_ != nullptr) {
        int want = static_cast<int>(std::min<int64_t>(inputLeft_, kBufSize));
        int got = input_->read(junk, static_cast<size_t>(want));
        if (got <= 0) break;
        inputLeft_ -= got;
    }
    inputLeft_ = 0;
    inPos_ = inFill_ = 0;
}

int AudioToWAV::readOutput(const char*& data) {
    data = outBuf_;
    for (;;) {
        if (state_ != kOutputEnded) {
            waitForIO();
            readDecoderOutput();
        }
        if (state_ == kOutputEnded) {
            if (!failureRaised_) {
                String failure = verdict();
                if (!failure.isEmpty()) {
                    failureRaised_ = true;
                    throw Exception(failure);
                }
            }
            int length = outFill_;
            outFill_ = 0;
            return length;
        }
        if (outFill_ == kBufSize) {
            outFill_ = 0;
            return kBufSize;
        }
        if (inputLeft_ == 0 && !unsentInput()) {
            if (state_ == kAccepting) return 0;
            if (state_ == kInputComplete) {
                // A start too short to decide on is judged as it is.
                if (checkStart_ && !startChecked_) checkStart(nullptr, 0);
                inputSide().closeStdin();
                state_ = kDecoderInputClosed;
            }
        }
        if (!unsentInput() && inputLeft_ > 0) fillInBuf();
        if (unsentInput()) writeToDecoder();
    }
}

String AudioToWAV::verdict() {
    if (inputLeft_ > 0 || unsentInput()) {
        // Read the rest first, so the connection stays in step; what was not given to
        // the decoder can never be, so a later close still finishes the track.
        dropInput();
        return String("unexpected end of converter");
    }
    // Both ends have finished their output; a failure of the front (which feeds the
    // decoder) is the cause of whatever the decoder did.
    int frontResult = front_ ? front_->getResult() : 0;
    int decoderResult = decoder_->getResult();
    int which = frontResult != 0 ? 1 : decoderResult != 0 ? 0 : -1;
    if (which < 0) return String();
    String text("cannot decode the track");
    std::string_view message = decoderMessage(messages_[which]);
    if (!message.empty()) text = text + ": " + message;
    return text;
}

void AudioToWAV::checkStart(const char* data, int n) {
    bool ended = data == nullptr;
    if (!ended) start_.append(data, static_cast<size_t>(n));
    int result = 0;
    const char* error = "";
    switch (format_) {
    case Format::WAV:
        result = wavStart(start_, ended);
        error = "not a WAV file";
        break;
    case Format::MP3:
        result = mp3Start(start_, ended, mp3Skip_);
        error = "not an MP3 file";
        break;
    case Format::Ogg:
        result = oggStart(start_, ended);
        error = "not an Ogg Vorbis file";
        break;
    }
    if (result == 0) return;
    startChecked_ = true;
    start_.clear();
    start_.shrink_to_fit();
    if (result > 0) return;
    failureRaised_ = true;
    inPos_ = inFill_;
    dropInput();
    throw Exception(error);
}

void AudioToWAV::discardInput() { dropInput(); }

void AudioToWAV::makeHeader(uint32_t dataSize, unsigned char h[kHeaderSize]) {
    memcpy(h, "RIFF", 4);
    putLE32(h + 4, dataSize + 36);
    memcpy(h + 8, "WAVE", 4);
    memcpy(h + 12, "fmt ", 4);
    putLE32(h + 16, 16);
    putLE16(h + 20, 1);       // PCM
    putLE16(h + 22, 2);       // channels
    putLE32(h + 24, 44100);   // samples per second
    putLE32(h + 28, 176400);  // bytes per second
    putLE16(h + 32, 4);       // block align
    putLE16(h + 34, 16);      // bits per sample
    memcpy(h + 36, "data", 4);
    putLE32(h + 40, dataSize);
}

void AudioToWAV::writeHeader(int fd) {
    unsigned char h[kHeaderSize];
    makeHeader(static_cast<uint32_t>(outTotal_), h);
    if (lseek(fd, 0, SEEK_SET) != 0) throw Exception("Cannot write the WAV header");
    int done = 0;
    while (done < kHeaderSize) {
        ssize_t n = write(fd, h + done, kHeaderSize - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Exception("Cannot write the WAV header");
        done += static_cast<int>(n);
    }
}

// sox reads WAV from standard input and writes raw CD audio. Its old "-w" (16-bit words)
// is rejected by current versions, which then print their usage on standard output (it
// would become the track): the sample size is given as "-b 16", and "-e signed-integer"
// keeps 8-bit (unsigned) input from turning into unsigned 16-bit samples.
namespace {

constexpr std::initializer_list<const char*> kSoxToCD = {"-t", ".raw", "-r", "44100", "-b", "16", "-e",
                                                         "signed-integer", "-c", "2", "-"};

std::unique_ptr<Process> soxFromWAV(const Config& config) {
    std::vector<const char*> args = {"-t", ".wav", "-"};
    args.insert(args.end(), kSoxToCD.begin(), kSoxToCD.end());
    String path = config.getActiveValue("soxPath");
    auto p = std::make_unique<Process>(path, processLogSettings(config));
    for (const char* a : args) p->addArg(String(a));
    return p;
}

// mpg123 writes the MP3's own rate and channels unless told otherwise, so the options that
// make CD audio (44.1 kHz, 16-bit signed, stereo, to standard output) are added where
// the words of mpg123Args do not already give them; they go before the input name "-".
std::unique_ptr<Process> mpg123ToCD(const Config& config) {
    String path = config.getActiveValue("mpg123Path");
    String extra = config.getActiveValue("mpg123Args");
    std::vector<std::string> words;
    std::string_view rest = extra.view();
    while (!rest.empty()) {
        size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        size_t end = rest.find_first_of(" \t", start);
        words.emplace_back(rest.substr(start, end == std::string_view::npos ? end : end - start));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    bool input = !words.empty() && words.back() == "-";
    if (input) words.pop_back();
    auto has = [&](std::string_view option, std::string_view value) {
        for (size_t i = 0; i < words.size(); ++i)
            if (words[i] == option && (value.empty() || (i + 1 < words.size() && words[i + 1] == value))) {
                // The last word of its kind counts: "-r 22050 -r 44100" is 44.1 kHz.
                bool later = false;
                for (size_t k = i + 1; k < words.size(); ++k) later = later || words[k] == option;
                if (!later) return true;
            }
        return false;
    };
    if (!has("-r", "44100")) words.insert(words.end(), {"-r", "44100"});
    if (!has("-e", "s16")) words.insert(words.end(), {"-e", "s16"});
    if (!has("--stereo", "")) words.emplace_back("--stereo");
    if (!has("-s", "")) words.emplace_back("-s");
    words.emplace_back("-");
    auto p = std::make_unique<Process>(path, processLogSettings(config));
    for (const std::string& w : words) p->addArg(String(w));
    return p;
}

// ogg123 writes WAV with the stream's own rate and channels; sox makes CD audio of it.
// ogg123's key is read first, so that its errors come before sox's.
struct OggPipeline {
    std::unique_ptr<Process> ogg123, sox;
    explicit OggPipeline(const Config& config)
        : ogg123(decoderFor(config, "ogg123Path", {"-d", "wav", "-f", "-", "-q", "-"})), sox(soxFromWAV(config)) {}
};

}  // namespace

WAVToWAV::WAVToWAV(const Config& config) : AudioToWAV(Format::WAV, soxFromWAV(config)) {}

MP3ToWAV::MP3ToWAV(const Config& config) : AudioToWAV(Format::MP3, mpg123ToCD(config)) {}

OggToWAV::OggToWAV(const Config& config) : OggToWAV(OggPipeline(config)) {}

std::unique_ptr<AudioToWAV> makeAudioToWAV(const String& type, const Config& config) {
    std::unique_ptr<AudioToWAV> converter;
    if (type == "wav") converter = std::make_unique<WAVToWAV>(config);
    else if (type == "mp3") converter = std::make_unique<MP3ToWAV>(config);
    else if (type == "ogg") converter = std::make_unique<OggToWAV>(config);
    if (converter) converter->checkInputStart();
    return converter;
}

void registerAudioConverters() {
    setAudioConverterFactory(
        [](const String& type) -> std::unique_ptr<AudioConverter> { return makeAudioToWAV(type); });
}
