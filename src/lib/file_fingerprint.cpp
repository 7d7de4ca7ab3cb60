/*
 * Fingerprints a regular file in one forward pass. fingerprint_file opens and checks the path,
 * takes the length from fstat, and feeds a FingerprintStream built for exactly that length. The
 * length therefore has to be known before the first read, and a file found shorter or longer than
 * it ends in a Changed failure. Descriptor closes the file on each way out.
 */
#include "file_fingerprint.hpp"

#include <array>
#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvelin {
namespace {

using Result = Expected<std::vector<std::uint8_t>, FileError>;

// Sole owner of a descriptor; copying is off because two owners would close the same number twice.
// A negative value from a failed open is held but not closed.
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

}  // namespace

Result fingerprint_file(const char* path, const HashConfig& config, FingerprintStream::Kind kind) {
    // Opened without blocking so that a FIFO with no writer is refused at once instead of
    // waiting for one; a regular file reads the same either way.
    const Descriptor fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return failure(FileError::Kind::Unreadable, errno);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return failure(FileError::Kind::Unreadable, errno);
    // No call failed here, so the errno value is chosen: EISDIR for a folder, EINVAL for a FIFO,
    // socket or device.
    if (!S_ISREG(status.st_mode)) return failure(FileError::Kind::NotRegular, S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
    const int flags = ::fcntl(fd.get(), F_GETFL);
    // Clears just the one bit and keeps the other status flags.
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return failure(FileError::Kind::Unreadable, errno);
    }
    if (status.st_size == 0) return failure(FileError::Kind::Empty);
    const auto length = static_cast<std::uint64_t>(status.st_size);
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    FingerprintStream stream(length, config, kind);
    const auto piece = std::make_unique<std::array<std::uint8_t, CHUNK_SIZE>>();
    while (stream.received() < length) {
        const ssize_t got = read_some(fd.get(), piece->data(), piece->size());
        if (got < 0) return failure(FileError::Kind::Unreadable, errno);
        if (got == 0) return failure(FileError::Kind::Changed);  // it shrank
        // Each read asks for a full piece even near the end, so a file that grew can deliver more
        // bytes than length leaves room for.
        if (!stream.update({piece->data(), static_cast<std::size_t>(got)})) return failure(FileError::Kind::Changed);
    }
    std::uint8_t extra = 0;
    // The loop stops once length bytes are in, so growth past that point shows only by asking for
    // one more byte.
    const ssize_t more = read_some(fd.get(), &extra, 1);
    if (more < 0) return failure(FileError::Kind::Unreadable, errno);
    if (more > 0) return failure(FileError::Kind::Changed);  // it grew
    auto bytes = stream.finish();
    check(bytes.has_value(), "a stream fed its whole length gave no fingerprint");
    return std::move(*bytes);
}

}  // namespace quorvelin
