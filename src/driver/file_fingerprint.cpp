#include "file_fingerprint.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace quorvelin {
namespace {

using Result = Expected<std::vector<std::uint8_t>, FileError>;

class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor() {
        // Closing must not change the errno a failure left for the caller.
        const int saved = errno;
        if (fd_ >= 0) ::close(fd_);
        errno = saved;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

Result failure(FileError::Kind kind, int errno_value = 0) {
    return Unexpected{FileError{kind, errno_value}};
}

// read(2) retried on interruption.
ssize_t read_some(int fd, std::uint8_t* into, std::size_t size) noexcept {
    ssize_t got = 0;
    do {
        got = ::read(fd, into, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

// Pseudo file systems, whose files report a size that is not their length.
constexpr decltype(statfs::f_type) HINTED_SIZE_FILE_SYSTEMS[] = {
    0x9fa0,      // proc
    0x62656572,  // sysfs
    0x64626720,  // debugfs
    0x74726163,  // tracefs
    0x73636673,  // securityfs
    0x62656570,  // configfs
    0x27e0eb,    // cgroup
    0x63677270,  // cgroup2
    0xde5e81e4,  // efivarfs
    0x6165676c,  // pstore
};

// A file whose size is a hint, read to its end in memory: its fingerprint
// needs its length first.
Result fingerprint_whole(int fd, const HashConfig& config, FingerprintStream::Kind kind) {
    std::vector<std::uint8_t> content;
    std::size_t size = 0;
    while (true) {
        if (size == content.size()) {
            if (size == HINTED_FILE_LIMIT) return failure(FileError::Kind::Unreadable, EFBIG);
            content.resize(std::min(HINTED_FILE_LIMIT, std::max<std::size_t>(2 * size, 1 << 16)));
        }
        const ssize_t got = read_some(fd, content.data() + size, content.size() - size);
        if (got < 0) return failure(FileError::Kind::Unreadable, errno);
        if (got == 0) break;
        size += static_cast<std::size_t>(got);
    }
    if (size == 0) return failure(FileError::Kind::Empty);
    FingerprintStream stream(size, config, kind);
    check(stream.update({content.data(), size}), "a stream refused the length it was made for");
    auto bytes = stream.finish();
    check(bytes.has_value(), "a stream fed its whole length gave no fingerprint");
    return std::move(*bytes);
}

}  // namespace

bool size_is_a_hint(int fd) noexcept {
    struct statfs system {};
    if (::fstatfs(fd, &system) != 0) return false;
    return std::find(std::begin(HINTED_SIZE_FILE_SYSTEMS), std::end(HINTED_SIZE_FILE_SYSTEMS), system.f_type) !=
           std::end(HINTED_SIZE_FILE_SYSTEMS);
}

Result fingerprint_file(const char* path, const HashConfig& config, FingerprintStream::Kind kind) {
    // Opened without blocking so that a FIFO with no writer is refused at once instead of
    // waiting for one; a regular file reads the same either way.
    const Descriptor fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return failure(FileError::Kind::Unreadable, errno);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return failure(FileError::Kind::Unreadable, errno);
    if (!S_ISREG(status.st_mode)) return failure(FileError::Kind::NotRegular, S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return failure(FileError::Kind::Unreadable, errno);
    }
    if (status.st_size == 0 || size_is_a_hint(fd.get())) return fingerprint_whole(fd.get(), config, kind);
    const auto length = static_cast<std::uint64_t>(status.st_size);
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    FingerprintStream stream(length, config, kind);
    const auto piece = std::make_unique<std::array<std::uint8_t, CHUNK_SIZE>>();
    while (stream.received() < length) {
        const ssize_t got = read_some(fd.get(), piece->data(), piece->size());
        if (got < 0) return failure(FileError::Kind::Unreadable, errno);
        if (got == 0) return failure(FileError::Kind::Changed);  // it shrank
        if (!stream.update({piece->data(), static_cast<std::size_t>(got)})) return failure(FileError::Kind::Changed);
    }
    std::uint8_t extra = 0;
    const ssize_t more = read_some(fd.get(), &extra, 1);
    if (more < 0) return failure(FileError::Kind::Unreadable, errno);
    if (more > 0) return failure(FileError::Kind::Changed);  // it grew
    auto bytes = stream.finish();
    check(bytes.has_value(), "a stream fed its whole length gave no fingerprint");
    return std::move(*bytes);
}

}  // namespace quorvelin
