#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <sys/types.h>
#include <unistd.h>

namespace quorvelin {

// An open file descriptor (a negative one is none), closed with its owner
// unless it was borrowed (standard input). Closing keeps errno, so that the
// errno of a failure reaches the caller.
class Descriptor {
public:
    explicit Descriptor(int fd, bool owned = true) noexcept : fd_(fd), owned_(owned) {}
    ~Descriptor() {
        if (!owned_ || fd_ < 0) return;
        const int saved = errno;
        ::close(fd_);
        errno = saved;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return fd_; }
    // Hands the descriptor on; it is no longer closed here.
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
    bool owned_;
};

// read(2) retried on interruption: up to size bytes, fewer only at the end of
// the input, 0 at the end, or -1 with errno set.
inline ssize_t read_some(int fd, std::uint8_t* into, std::size_t size) noexcept {
    ssize_t got = 0;
    do {
        got = ::read(fd, into, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

// All size bytes of data, write(2) retried on interruption and after short
// writes; false, with errno telling why, when they could not be written.
inline bool write_all(int fd, const std::uint8_t* data, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// The same at offset, leaving the file offset alone; how many bytes were
// written before a failure goes to written.
inline bool write_all_at(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset,
                         std::size_t& written) noexcept {
    written = 0;
    while (written < size) {
        const ssize_t put = ::pwrite(fd, data + written, size - written, static_cast<off_t>(offset + written));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        written += static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace quorvelin
