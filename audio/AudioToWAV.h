// Converters that turn an uploaded audio track (WAV of any parameters, MP3, Ogg Vorbis)
// into a CD-format WAV file while it streams in.
//
// The undecoded bytes go to an external decoder (sox, mpg123, or ogg123 followed by sox)
// that writes raw CD audio (16-bit signed stereo, 44 100 samples per second) to its
// standard output; its standard error is a pipe of its own, so standard output carries
// nothing but audio. Every decoder is told that output format, whatever its input holds.
//
// A decoder that fails (ends with a non-zero status or a signal) fails the track: the
// output ends with an Exception, never with a short track that looks complete.
// The output is handed out in pieces of 4096 bytes, the first of which begins with 44
// bytes of room for the WAV header that writeHeader() fills in when the track is done.
//
// Calling order (the session's track): construct; for each upload piece setInput(),
// addInput(length), then readOutput() until it returns 0, appending every piece to the
// track file; at the end finishInput(), readOutput() until 0, writeHeader() on the track
// file, destroy.
//
// Ownership and threads: a converter owns its decoder process; destroying it stops the
// decoder (SIGTERM, then waits for it). It does not own the input stream. One converter
// belongs to one session and is used only by that connection's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/String.h"
#include "config/Config.h"
#include "audio/AudioConverter.h"

class Process;

class AudioToWAV : public AudioConverter {
public:
    static constexpr int kBufSize = 4096;
    static constexpr int kHeaderSize = 44;

    ~AudioToWAV() override;
    AudioToWAV(const AudioToWAV&) = delete;
    AudioToWAV& operator=(const AudioToWAV&) = delete;

    void setInput(InputStream& input) override;
    void addInput(int64_t length) override;
    void finishInput() override;
    // Serves both pipes without blocking on either, so a decoder with a full output pipe
    // never deadlocks against a full input pipe. Returns 4096 for a full piece; 0 while
    // input is open means every announced byte has been written to the decoder; after
    // finishInput() the rest of the output comes (the last piece may be shorter), then 0.
    // Throws "unexpected end of inStream" (the input ended before the announced length)
    // and "unexpected end of converter" (the decoder ended before it took all input; the
    // rest of the announced input has been read and dropped first); "cannot decode the
    // track" + the decoder's first message (the decoder failed after taking all input);
    // with checkInputStart(), "not a WAV file", "not an MP3 file", "not an Ogg Vorbis
    // file" (the upload does not begin like its type; the rest of the announced input is
    // dropped). Each failure is raised once; afterwards the converter gives what is left.
    int readOutput(const char*& data) override;
    // Reads and drops the rest of the announced input and any bytes not yet given to the
    // decoder, so that the connection stays in step after a failure.
    void discardInput() override;
    // Writes the 44-byte header for the output so far at the start of the file open on
    // fd (read-write, not append). Throws "Cannot write the WAV header".
    void writeHeader(int fd) override;

    // Makes the converter check that its input begins like a file of its type, so that a
    // file of another kind fails in the reply to its own upload (mpg123 would take any
    // bytes and make noise or nothing of them). The session's converters do this.
    void checkInputStart() { checkStart_ = true; }

    // Bytes received from the decoder so far: the data size of the track.
    int64_t outputTotal() const { return outTotal_; }
    // The header of a CD-format WAV file whose data has dataSize bytes.
    static void makeHeader(uint32_t dataSize, unsigned char header[kHeaderSize]);

protected:
    enum class Format { WAV, MP3, Ogg };
    // Takes the decoder with its arguments and starts it with standard error apart. With
    // a `front` process, the input goes to front and front's standard output is the
    // decoder's standard input (ogg123 decoding, sox converting).
    AudioToWAV(Format format, std::unique_ptr<Process> decoder, std::unique_ptr<Process> front = nullptr);

private:
    enum State { kAccepting = 0, kInputComplete = 1, kDecoderInputClosed = 2, kOutputEnded = 3 };

    void waitForIO();
    void readDecoderOutput();
    void fillInBuf();
    void writeToDecoder();
    bool unsentInput() const { return inPos_ < inFill_; }
    void dropInput();
    Process& inputSide() { return front_ ? *front_ : *decoder_; }
    void drainStderr(int which, int fd);
    void checkStart(const char* data, int n);
    // The failure to raise when the output has ended, or "" when the track is complete.
    String verdict();

    const Format format_;
    std::unique_ptr<Process> decoder_;  // its standard output is the track's audio
    std::unique_ptr<Process> front_;    // or null; takes the input before the decoder
    InputStream* input_ = nullptr;  // not owned
    int64_t inputLeft_ = 0;         // announced bytes not yet taken from input_
    int inPos_ = 0;                 // inBuf_[inPos_, inFill_) is not yet written to the decoder
    int inFill_ = 0;
    int outFill_ = kHeaderSize;     // the first piece leaves room for the header
    int64_t outTotal_ = 0;
    State state_ = kAccepting;
    bool stderrOpen_[2] = {true, true};  // decoder, front: standard error is drained
    std::string messages_[2];       // the first bytes of each one's standard error
    bool checkStart_ = false;       // see checkInputStart()
    bool startChecked_ = false;     // the check has decided
    std::string start_;             // input bytes kept until the check decides
    int64_t mp3Skip_ = -1;          // ID3 tag bytes still to skip; -1 before the tag header
    bool failureRaised_ = false;
    char inBuf_[kBufSize];
    char outBuf_[kBufSize] = {};
};

// WAV of any sample rate, size or channel count, through `soxPath`.
class WAVToWAV : public AudioToWAV {
public:
    explicit WAVToWAV(const Config& config = theConfig);
};

// MP3 through `mpg123Path` with the words of `mpg123Args`, and the options that force CD
// output where those words do not already ask for it.
class MP3ToWAV : public AudioToWAV {
public:
    explicit MP3ToWAV(const Config& config = theConfig);
};

// Ogg Vorbis through `ogg123Path`, whose WAV output (the stream's own rate and channels)
// `soxPath` turns into CD audio.
class OggToWAV : public AudioToWAV {
public:
    explicit OggToWAV(const Config& config = theConfig);

private:
    template <class Pipeline>
    explicit OggToWAV(Pipeline&& p) : AudioToWAV(Format::Ogg, std::move(p.sox), std::move(p.ogg123)) {}
};

// The converter for a track type: "wav", "mp3" or "ogg" (checking its input start); null
// for any other type.
// Throws the configuration look-up errors ("soxPath does not exist", "invalid item in
// getActiveValue") and the process runner's start errors.
std::unique_ptr<AudioToWAV> makeAudioToWAV(const String& type, const Config& config = theConfig);

// Registers makeAudioToWAV (with the daemon's configuration) as the session's converter
// factory. Called once at start-up.
void registerAudioConverters();
