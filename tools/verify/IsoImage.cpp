#include "tools/verify/IsoImage.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace isoverify {

namespace {

// Pieces the stream is read in: large, so a drive streams instead of seeking per block.
constexpr size_t kPiece = 1 << 20;
// The volume descriptor set starts at block 16 of a session; a sane one is short.
constexpr int64_t kDescriptorBlock = 16;
constexpr int kMaxDescriptors = 32;

uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void putBoth32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
        p[7 - i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

std::string field(const unsigned char* p, size_t len) {
    std::string s(reinterpret_cast<const char*>(p), len);
    size_t end = s.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

bool isDescriptor(const unsigned char* b) { return std::memcmp(b + 1, "CD001", 5) == 0; }

la_ssize_t readCallback(struct archive*, void* self, const void** buf) {
    return static_cast<IsoReader*>(self)->streamRead(buf);
}
la_int64_t seekCallback(struct archive*, void* self, la_int64_t offset, int whence) {
    return static_cast<IsoReader*>(self)->streamSeek(offset, whence);
}
la_int64_t skipCallback(struct archive*, void* self, la_int64_t request) {
    return static_cast<IsoReader*>(self)->streamSkip(request);
}

// "./a/b/" -> "a/b"; "." and "/" -> "" (the root): empty and "." components are dropped.
// False for a path with a ".." component: a disc's tree cannot hold one, and it would
// name a file outside the directory the disc is compared with.
bool cleanPath(const char* raw, std::string& clean) {
    clean.clear();
    std::string_view rest = raw ? raw : "";
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") return false;
        if (!clean.empty()) clean += '/';
        clean += part;
    }
    return true;
}

const char* entryPath(archive_entry* e) {
    const char* p = archive_entry_pathname(e);
    if (!p) p = archive_entry_pathname_utf8(e);
    return p;
}

}  // namespace

FdSource::FdSource(int fd) : fd_(fd), size_(-1) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        size_ = st.st_size;
    } else {
        off_t end = ::lseek(fd, 0, SEEK_END);
        if (end > 0) size_ = end;
    }
}

ssize_t FdSource::readAt(void* buf, size_t len, int64_t offset) {
    size_t got = 0;
    char* out = static_cast<char*>(buf);
    while (got < len) {
        ssize_t n = ::pread(fd_, out + got, len - got, static_cast<off_t>(offset + static_cast<int64_t>(got)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return got > 0 ? static_cast<ssize_t>(got) : -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

ssize_t MemorySource::readAt(void* buf, size_t len, int64_t offset) {
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    if (static_cast<uint64_t>(offset) >= len_) return 0;
    size_t n = std::min(len, len_ - static_cast<size_t>(offset));
    std::memcpy(buf, data_ + offset, n);
    return static_cast<ssize_t>(n);
}

bool readFully(BlockSource& source, void* buf, size_t len, int64_t offset) {
    return source.readAt(buf, len, offset) == static_cast<ssize_t>(len);
}

std::optional<VolumeInfo> readVolumeInfo(BlockSource& source, int64_t sessionStart) {
    VolumeInfo info;
    unsigned char b[kBlock];
    bool primary = false;
    for (int i = 0; i < kMaxDescriptors; ++i) {
        int64_t at = (sessionStart + kDescriptorBlock + i) * kBlock;
        ssize_t n = source.readAt(b, sizeof b, at);
        if (n < 0) throw IsoError("read error at sector " + std::to_string(at / kBlock) + ": " + std::strerror(errno));
        if (n != kBlock || !isDescriptor(b)) break;
        ++info.descriptors;
        unsigned type = b[0];
        if (type == 255) break;
        if (type == 1 && !primary) {
            primary = true;
            info.volumeId = field(b + 40, 32);
            info.volumeBlocks = le32(b + 80);
            info.publisherId = field(b + 318, 128);
            info.preparerId = field(b + 446, 128);
            info.applicationId = field(b + 574, 128);
            info.rootExtent = le32(b + 156 + 2);
        } else if (type == 2) {
            int64_t root = le32(b + 156 + 2);
            if (root > 0 && (info.rootExtent == 0 || root < info.rootExtent)) info.rootExtent = root;
        } else if (type == 0 && std::memcmp(b + 7, "EL TORITO SPECIFICATION", 23) == 0) {
            info.bootCatalog = le32(b + 71);
        }
    }
    if (!primary) return std::nullopt;
    return info;
}

IsoReader::IsoReader(BlockSource& source, int64_t sessionStart, std::function<bool()> stop)
    : source_(source), sessionStart_(sessionStart), stop_(std::move(stop)) {}

IsoReader::~IsoReader() {
    if (archive_) archive_read_free(archive_);
}

void IsoReader::fail(const char* what) {
    if (cancelled_) throw IsoCancelled();
    std::string text = what;
    if (!readError_.empty()) text = readError_;
    else if (archive_ && archive_error_string(archive_)) text += std::string(": ") + archive_error_string(archive_);
    throw IsoError(text);
}

void IsoReader::open() {
    std::optional<VolumeInfo> info = readVolumeInfo(source_, sessionStart_);
    if (!info)
        throw IsoError("no ISO 9660 file system at sector " + std::to_string(sessionStart_ + kDescriptorBlock));
    volume_ = *info;

    // The descriptors as libarchive is to see them at block 16. The volume space size
    // of a later session counts from the session's start, and the image of a grown
    // file system may be larger still; libarchive only uses it to check that extents
    // lie inside the volume, so it becomes the end of the disc as far as it is known.
    int64_t sourceBlocks = source_.size() > 0 ? source_.size() / kBlock : 0;
    descriptors_.assign(static_cast<size_t>(volume_.descriptors) * kBlock, 0);
    if (!readFully(source_, descriptors_.data(), descriptors_.size(), (sessionStart_ + kDescriptorBlock) * kBlock))
        throw IsoError("read error in the volume descriptors");
    for (int i = 0; i < volume_.descriptors; ++i) {
        unsigned char* b = reinterpret_cast<unsigned char*>(descriptors_.data()) + static_cast<size_t>(i) * kBlock;
        if (b[0] != 1 && b[0] != 2) continue;
        int64_t blocks = std::max<int64_t>(static_cast<int64_t>(le32(b + 80)) + sessionStart_, sourceBlocks);
        putBoth32(b + 80, static_cast<uint32_t>(std::min<int64_t>(blocks, UINT32_MAX)));
    }
    int64_t volumeEnd = (sessionStart_ + volume_.volumeBlocks) * kBlock;
    streamSize_ = std::max<int64_t>(source_.size(), volumeEnd);

    archive_ = archive_read_new();
    if (!archive_) throw IsoError("out of memory");
    archive_read_support_format_iso9660(archive_);
    archive_read_set_callback_data(archive_, this);
    archive_read_set_read_callback(archive_, readCallback);
    archive_read_set_seek_callback(archive_, seekCallback);
    archive_read_set_skip_callback(archive_, skipCallback);
    pos_ = 0;
    if (archive_read_open1(archive_) != ARCHIVE_OK) fail("cannot read the ISO 9660 file system");
}

bool IsoReader::next(IsoEntry& entry) {
    for (;;) {
        archive_entry* e = nullptr;
        int r = archive_read_next_header(archive_, &e);
        if (r == ARCHIVE_EOF) return false;
        if (r < ARCHIVE_WARN) fail("cannot read the directory");
        if (cancelled_) throw IsoCancelled();
        entry = IsoEntry();
        if (!cleanPath(entryPath(e), entry.path)) throw IsoError("a name in the directory holds \"..\"");
        if (entry.path.empty()) {
            // The root itself; a second one means a directory that holds itself.
            if (rootSeen_) throw IsoError("the root directory appears twice");
            rootSeen_ = true;
            continue;
        }
        switch (archive_entry_filetype(e)) {
        case AE_IFREG: entry.type = IsoEntry::Type::File; break;
        case AE_IFDIR: entry.type = IsoEntry::Type::Directory; break;
        case AE_IFLNK: entry.type = IsoEntry::Type::Symlink; break;
        default: entry.type = IsoEntry::Type::Other; break;
        }
        if (const char* hl = archive_entry_hardlink(e)) {
            if (!cleanPath(hl, entry.hardlink) || entry.hardlink.empty())
                throw IsoError("a hard link in the directory names \"..\" or the root");
            entry.type = IsoEntry::Type::File;
        }
        if (const char* sl = archive_entry_symlink(e)) entry.symlink = sl;
        if (entry.type == IsoEntry::Type::File) {
            entry.size = archive_entry_size(e);
            // libarchive has moved to the start of the file's data by now.
            if (entry.hardlink.empty() && entry.size > 0) entry.dataOffset = archive_filter_bytes(archive_, 0);
        }
        return true;
    }
}

bool IsoReader::readData(const char*& data, size_t& len) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(archive_, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return false;
    if (r < ARCHIVE_WARN) fail("cannot read a file");
    if (cancelled_) throw IsoCancelled();
    data = static_cast<const char*>(buf);
    len = size;
    return true;
}

ssize_t IsoReader::streamRead(const void** buf) {
    if (stop_ && stop_()) {
        cancelled_ = true;
        archive_set_error(archive_, ECANCELED, "cancelled");
        return -1;
    }
    const int64_t descStart = kDescriptorBlock * kBlock;
    const int64_t descEnd = descStart + static_cast<int64_t>(descriptors_.size());
    if (pos_ >= streamSize_) return 0;
    if (pos_ >= descStart && pos_ < descEnd) {
        *buf = descriptors_.data() + (pos_ - descStart);
        ssize_t n = static_cast<ssize_t>(descEnd - pos_);
        pos_ = descEnd;
        return n;
    }
    int64_t want = static_cast<int64_t>(kPiece) - pos_ % static_cast<int64_t>(kPiece);
    if (pos_ < descStart) want = std::min(want, descStart - pos_);
    want = std::min(want, streamSize_ - pos_);
    piece_.resize(static_cast<size_t>(want));
    ssize_t n = source_.readAt(piece_.data(), piece_.size(), pos_);
    if (n < 0) {
        readError_ = "read error at sector " + std::to_string(pos_ / kBlock) + ": " + std::strerror(errno);
        archive_set_error(archive_, EIO, "%s", readError_.c_str());
        return -1;
    }
    *buf = piece_.data();
    pos_ += n;
    return n;
}

int64_t IsoReader::streamSeek(int64_t offset, int whence) {
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : streamSize_;
    int64_t to = base + offset;
    if (to < 0) return ARCHIVE_FATAL;
    pos_ = to;
    return pos_;
}

int64_t IsoReader::streamSkip(int64_t request) {
    if (request <= 0) return 0;
    int64_t n = std::min(request, std::max<int64_t>(0, streamSize_ - pos_));
    pos_ += n;
    return n;
}

}  // namespace isoverify
