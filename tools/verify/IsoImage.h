// Reading an ISO 9660 file system from a disc or an image: the volume descriptors of a
// session, and its tree (names with Rock Ridge or Joliet where the disc has them) with
// each file's data, through libarchive.
//
// A disc can hold several sessions. The file system of a later session lies at the
// session's start block, but its directory records name absolute blocks of the disc
// (files carried over from earlier sessions lie before the session). IsoReader presents
// the disc to libarchive as a stream in which the session's volume descriptors stand at
// block 16 and every other block is where it is on the disc, so every extent resolves.
//
// Nothing here prints or exits; failures are thrown as IsoError, a stop asked for by the
// caller as IsoCancelled. Nothing is thread-safe; one reader belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

struct archive;

namespace isoverify {

constexpr int64_t kBlock = 2048;

class IsoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The caller's stop function asked to end the work.
class IsoCancelled : public std::runtime_error {
public:
    IsoCancelled() : std::runtime_error("cancelled") {}
};

// Random access to the bytes of a disc or an image file.
class BlockSource {
public:
    virtual ~BlockSource() = default;
    // Up to `len` bytes at `offset`; fewer only at the end. -1 on a read error (errno set).
    virtual ssize_t readAt(void* buf, size_t len, int64_t offset) = 0;
    // Size in bytes; -1 when not known.
    virtual int64_t size() const = 0;
};

// A file or device opened by the caller. Does not own the descriptor.
class FdSource : public BlockSource {
public:
    explicit FdSource(int fd);
    ssize_t readAt(void* buf, size_t len, int64_t offset) override;
    int64_t size() const override { return size_; }

private:
    int fd_;
    int64_t size_;
};

// Bytes held in memory (for tests and fuzzing). Does not own them.
class MemorySource : public BlockSource {
public:
    MemorySource(const void* data, size_t len) : data_(static_cast<const unsigned char*>(data)), len_(len) {}
    ssize_t readAt(void* buf, size_t len, int64_t offset) override;
    int64_t size() const override { return static_cast<int64_t>(len_); }

private:
    const unsigned char* data_;
    size_t len_;
};

// Reads exactly `len` bytes at `offset`; false at a short read or an error.
bool readFully(BlockSource& source, void* buf, size_t len, int64_t offset);

// What the volume descriptors of one session say.
struct VolumeInfo {
    std::string volumeId, publisherId, preparerId, applicationId;
    int64_t volumeBlocks = 0;   // the primary descriptor's volume space size
    int64_t rootExtent = 0;     // first block of the session's root directory (lowest of PVD/SVD)
    int64_t bootCatalog = -1;   // block of the El Torito boot catalog; -1 without one
    int descriptors = 0;        // volume descriptors up to and with the terminator
};

// The descriptors of the session starting at block `sessionStart`; none when block
// sessionStart + 16 holds no primary volume descriptor. Throws IsoError on a read error.
std::optional<VolumeInfo> readVolumeInfo(BlockSource& source, int64_t sessionStart);

struct IsoEntry {
    enum class Type { File, Directory, Symlink, Other };
    std::string path;      // relative, "/"-separated, no leading "./" or trailing "/"
    Type type = Type::Other;
    int64_t size = 0;      // of a file; a hard link's size is its target's
    std::string hardlink;  // path of the entry whose data this one shares ("" for none)
    std::string symlink;   // target of a symbolic link
    // Where the file's data starts on the disc (bytes); -1 when it has none of its own
    // (empty files, hard links, directories).
    int64_t dataOffset = -1;
};

// The tree of one session. One pass: entries come in the order libarchive finds them
// (directories first as they are read, files roughly in the order of their data).
class IsoReader {
public:
    // `stop` is asked before every large read; true ends the work with IsoCancelled.
    IsoReader(BlockSource& source, int64_t sessionStart, std::function<bool()> stop = {});
    ~IsoReader();
    IsoReader(const IsoReader&) = delete;
    IsoReader& operator=(const IsoReader&) = delete;

    // Reads the volume descriptors and opens the tree. Throws IsoError when the session
    // holds no ISO 9660 file system or cannot be read.
    void open();
    const VolumeInfo& volume() const { return volume_; }
    // The next entry ("." itself is skipped); false at the end. Throws IsoError, also for
    // a name with a ".." component and for a second root (a directory holding itself).
    bool next(IsoEntry& entry);
    // The next piece of the current entry's data; false at its end. Throws IsoError.
    bool readData(const char*& data, size_t& len);

    // The stream libarchive reads (public for its C callbacks).
    ssize_t streamRead(const void** buf);
    int64_t streamSeek(int64_t offset, int whence);
    int64_t streamSkip(int64_t request);

private:
    [[noreturn]] void fail(const char* what);

    BlockSource& source_;
    const int64_t sessionStart_;
    std::function<bool()> stop_;
    VolumeInfo volume_;
    archive* archive_ = nullptr;
    int64_t streamSize_ = 0;
    int64_t pos_ = 0;
    std::vector<char> descriptors_;  // the session's descriptors as presented at block 16
    std::vector<char> piece_;
    bool cancelled_ = false;
    bool rootSeen_ = false;
    std::string readError_;
};

}  // namespace isoverify
