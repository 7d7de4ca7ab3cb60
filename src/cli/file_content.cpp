/*
 * Turns one input path, or standard input for "-", into a span of bytes, preferring a read-only
 * mapping and falling back to reading to the end. open() sets data_ and size_ to cover either the
 * mapping or the buffer, so callers use the same view both ways. A TruncationGuard stays with the
 * mapping, so shrank() is worth asking once the bytes have been used, not before. release() frees
 * whichever was held, on destruction and before a move assignment.
 */
#include "file_content.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvelin::cli {
namespace {

constexpr std::size_t READ_STEP = 1 << 20;

std::string reason_of(int error) {
    return std::strerror(error);
}

// Closes the descriptor on every way out of open(), the early error returns included. Numbers 0 to
// 2 are left alone, so reading "-" does not close standard input, and neither is the -1 of a
// failed open passed to close.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ > 2) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

Expected<std::vector<std::uint8_t>, std::string> read_all(int fd) {
    std::vector<std::uint8_t> buffer;
    std::size_t size = 0;
    while (true) {
        // Keeps at least READ_STEP bytes free before a read. A first read of 65536 bytes leaves
        // 983040 free, so the buffer grows from 1048576 to 1114112.
        if (buffer.size() - size < READ_STEP) buffer.resize(size + READ_STEP);
        const ssize_t got = ::read(fd, buffer.data() + size, buffer.size() - size);
        if (got < 0) {
            if (errno == EINTR) continue;
            return Unexpected{reason_of(errno)};
        }
        if (got == 0) break;
        size += static_cast<std::size_t>(got);
    }
    buffer.resize(size);
    buffer.shrink_to_fit();
    return buffer;
}

}  // namespace

FileContent::~FileContent() {
    release();
}

FileContent::FileContent(FileContent&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      guard_(std::move(other.guard_)),
      buffer_(std::move(other.buffer_)) {}

FileContent& FileContent::operator=(FileContent&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapping_ = std::exchange(other.mapping_, nullptr);
        guard_ = std::move(other.guard_);
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

bool FileContent::shrank() const noexcept {
    return guard_ != nullptr && guard_->truncated();
}

void FileContent::release() noexcept {
    // The guard goes first, while the range it was given is still mapped. munmap needs size_, so
    // that is zeroed only afterwards.
    guard_.reset();
    if (mapping_ != nullptr) ::munmap(mapping_, size_);
    mapping_ = nullptr;
    data_ = nullptr;
    size_ = 0;
    buffer_.clear();
}

Expected<FileContent, std::string> FileContent::open(const std::string& path) {
    const bool standard_input = path == "-";
    Descriptor fd(standard_input ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return Unexpected{reason_of(errno)};
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return Unexpected{reason_of(errno)};
    if (S_ISDIR(status.st_mode)) return Unexpected{std::string("is a directory")};
    FileContent content;
    if (S_ISREG(status.st_mode) && status.st_size > 0) {
        const auto size = static_cast<std::size_t>(status.st_size);
        // The mapping stays valid after fd is closed on return.
        void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (mapping != MAP_FAILED) {
            auto guard = std::make_unique<TruncationGuard>();
            if (guard->watch(mapping, size)) {
                ::madvise(mapping, size, MADV_SEQUENTIAL);
                content.mapping_ = mapping;
                content.guard_ = std::move(guard);
                content.data_ = static_cast<const std::uint8_t*>(mapping);
                content.size_ = size;
                return content;
            }
            ::munmap(mapping, size);
        }
    }
    // Pipes, character devices, and files whose size the kernel does not
    // report (as in /proc): read to the end.
    auto buffer = read_all(fd.get());
    if (!buffer) return Unexpected{buffer.error()};
    content.buffer_ = std::move(buffer).value();
    // Taken once the bytes are in buffer_. The pointer survives a move of content, since a moved
    // vector hands over its storage.
    content.data_ = content.buffer_.data();
    content.size_ = content.buffer_.size();
    return content;
}

std::uint64_t file_size_hint(const std::string& path) {
    struct stat status {};
    if (path == "-" || ::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return 0;
    return static_cast<std::uint64_t>(status.st_size);
}

}  // namespace quorvelin::cli
