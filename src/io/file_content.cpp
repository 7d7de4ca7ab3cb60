#include "io/file_content.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <span>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/engine.hpp"
#include "io/path_text.hpp"
#include "io/system_io.hpp"

namespace quorvelin {
namespace {

// A stream is read into an anonymous mapping that starts at this size and
// doubles up to STREAM_MEMORY_LIMIT; mremap moves its pages without copying
// them, so a stream never costs twice its length.
constexpr std::size_t FIRST_CAPACITY = std::size_t{1} << 20;

// The memory of the last small file released on this thread, kept for the
// next one: reading a tree then allocates once per thread, not once a file.
struct SpareBuffer {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity = 0;
};
thread_local SpareBuffer spare_buffer;

// The tests change a file between its mapping and its reading, which no
// timing can do reliably: in a build with the test hooks, when
// QUORVELIN_TEST_HOLD_AFTER_MAP names a FIFO, the first file mapped (whose
// name ends with QUORVELIN_TEST_HOLD_SUFFIX, when that is set) waits until
// the FIFO's writer closes it.
void hold_for_tests([[maybe_unused]] const std::string& path) {
#ifdef QUORVELIN_TEST_HOOKS
    static std::atomic<bool> held{false};
    const char* fifo = std::getenv("QUORVELIN_TEST_HOLD_AFTER_MAP");
    const char* suffix = std::getenv("QUORVELIN_TEST_HOLD_SUFFIX");
    if (fifo == nullptr || (suffix != nullptr && !std::string_view(path).ends_with(suffix))) return;
    if (held.exchange(true)) return;
    const int fd = ::open(fifo, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char byte = 0;
    while (::read(fd, &byte, 1) > 0 || errno == EINTR) {
    }
    ::close(fd);
#endif
}

// Anonymous memory, unmapped unless handed on.
class Region {
public:
    Region() = default;
    ~Region() {
        if (start_ != nullptr) ::munmap(start_, size_);
    }
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;

    std::uint8_t* start() const noexcept { return start_; }
    std::size_t size() const noexcept { return size_; }

    bool resize(std::size_t size) noexcept {
        void* moved = start_ == nullptr
                          ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                          : ::mremap(start_, size_, size, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) return false;
        start_ = static_cast<std::uint8_t*>(moved);
        size_ = size;
        return true;
    }
    std::uint8_t* release() noexcept { return std::exchange(start_, nullptr); }

private:
    std::uint8_t* start_ = nullptr;
    std::size_t size_ = 0;
};

// The folder as it is named in messages.
std::string shown(const std::string& folder) {
    return escape_path(folder);
}

struct Mapping {
    void* start;
    std::size_t mapped;  // the length to unmap
    std::size_t size;    // the length of the content
};

// The temporary file a long stream is appended to, then mapped.
class Spill {
public:
    Spill(std::string folder, int fd) : folder_(std::move(folder)), fd_(fd) {}
    ~Spill() { ::close(fd_); }
    Spill(const Spill&) = delete;
    Spill& operator=(const Spill&) = delete;

    // The length so far.
    Expected<std::uint64_t, std::string> append(const std::uint8_t* bytes, std::size_t size) {
        std::size_t written = 0;
        const bool whole = write_all_at(fd_, bytes, size, length_, written);
        length_ += written;
        if (!whole) {
            const int error = errno;
            if (error == ENOSPC || error == EDQUOT || error == EFBIG) {
                return Unexpected{"temporary space in " + shown(folder_) + " exhausted after " +
                                  std::to_string(length_) + " bytes (" + reason_of(error) +
                                  "); the input cannot be held"};
            }
            return Unexpected{"cannot write a temporary file in " + shown(folder_) + ": " + reason_of(error)};
        }
        return length_;
    }

    // The whole file, read-only; the file goes with the mapping.
    Expected<Mapping, std::string> map() const {
        void* mapping = ::mmap(nullptr, length_, PROT_READ, MAP_PRIVATE, fd_, 0);
        if (mapping == MAP_FAILED) return Unexpected{"cannot map its temporary file: " + reason_of(errno)};
        return Mapping{mapping, length_, length_};
    }

private:
    std::string folder_;
    int fd_;
    std::uint64_t length_ = 0;
};

// The stream whose first STREAM_MEMORY_LIMIT bytes are in head, and the next
// ones in more, through a temporary file.
Expected<Mapping, std::string> spill_stream(int fd, Region& head, std::span<const std::uint8_t> more) {
    const std::string folder = temporary_folder();
    const auto file = unnamed_temporary_file(folder);
    if (!file) return Unexpected{"cannot make a temporary file in " + shown(folder) + " to hold it: " + file.error()};
    Spill spill(folder, *file);
    if (auto put = spill.append(head.start(), head.size()); !put) return Unexpected{put.error()};
    if (auto put = spill.append(more.data(), more.size()); !put) return Unexpected{put.error()};
    // The rest passes through the start of the memory; the remainder goes back now.
    if (!head.resize(FIRST_CAPACITY)) return Unexpected{"cannot allocate memory to read it: " + reason_of(errno)};
    while (true) {
        const ssize_t got = read_some(fd, head.start(), head.size());
        if (got < 0) return Unexpected{reason_of(errno)};
        if (got == 0) return spill.map();
        if (auto put = spill.append(head.start(), static_cast<std::size_t>(got)); !put) return Unexpected{put.error()};
    }
}

// A stream read to its end: in memory, or past STREAM_MEMORY_LIMIT through a
// temporary file.
Expected<Mapping, std::string> read_stream(int fd) {
    Region region;
    std::size_t size = 0;
    while (true) {
        if (size == STREAM_MEMORY_LIMIT) {
            // Full: only a stream that goes on needs the temporary file.
            std::uint8_t more[4096];
            const ssize_t got = read_some(fd, more, sizeof more);
            if (got < 0) return Unexpected{reason_of(errno)};
            if (got == 0) break;
            return spill_stream(fd, region, {more, static_cast<std::size_t>(got)});
        }
        if (size == region.size()) {
            const std::size_t capacity = std::min(std::max(2 * region.size(), FIRST_CAPACITY), STREAM_MEMORY_LIMIT);
            if (!region.resize(capacity)) return Unexpected{"cannot allocate memory to read it: " + reason_of(errno)};
        }
        const ssize_t got = read_some(fd, region.start() + size, region.size() - size);
        if (got < 0) return Unexpected{reason_of(errno)};
        if (got == 0) break;
        size += static_cast<std::size_t>(got);
    }
    const std::size_t mapped = region.size();
    return Mapping{region.release(), mapped, size};
}

}  // namespace

FileContent::~FileContent() {
    release();
}

FileContent::FileContent(FileContent&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      mapping_size_(std::exchange(other.mapping_size_, 0)),
      guard_(std::move(other.guard_)),
      mapped_fd_(std::exchange(other.mapped_fd_, -1)),
      buffer_(std::move(other.buffer_)),
      buffer_capacity_(std::exchange(other.buffer_capacity_, 0)),
      read_short_(std::exchange(other.read_short_, false)) {}

FileContent& FileContent::operator=(FileContent&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapping_ = std::exchange(other.mapping_, nullptr);
        mapping_size_ = std::exchange(other.mapping_size_, 0);
        guard_ = std::move(other.guard_);
        mapped_fd_ = std::exchange(other.mapped_fd_, -1);
        buffer_ = std::move(other.buffer_);
        buffer_capacity_ = std::exchange(other.buffer_capacity_, 0);
        read_short_ = std::exchange(other.read_short_, false);
    }
    return *this;
}

bool FileContent::shrank() const noexcept {
    if (read_short_ || (guard_ != nullptr && guard_->truncated())) return true;
    struct stat status {};
    return mapped_fd_ >= 0 && ::fstat(mapped_fd_, &status) == 0 && static_cast<std::uint64_t>(status.st_size) < size_;
}

void FileContent::release() noexcept {
    guard_.reset();
    if (mapped_fd_ >= 0) ::close(mapped_fd_);
    mapped_fd_ = -1;
    if (mapping_ != nullptr) ::munmap(mapping_, mapping_size_);
    if (buffer_ != nullptr && buffer_capacity_ > spare_buffer.capacity) {
        spare_buffer.bytes = std::move(buffer_);
        spare_buffer.capacity = buffer_capacity_;
    }
    buffer_.reset();
    buffer_capacity_ = 0;
    read_short_ = false;
    mapping_ = nullptr;
    mapping_size_ = 0;
    data_ = nullptr;
    size_ = 0;
}

void FileContent::adopt_mapping(void* mapping, std::size_t mapping_size, std::size_t size) noexcept {
    mapping_ = mapping;
    mapping_size_ = mapping_size;
    data_ = static_cast<const std::uint8_t*>(mapping);
    size_ = size;
}

Expected<FileContent, std::string> FileContent::read_small(int fd, std::size_t size) {
    FileContent content;
    if (spare_buffer.capacity >= size) {
        content.buffer_ = std::move(spare_buffer.bytes);
        content.buffer_capacity_ = std::exchange(spare_buffer.capacity, 0);
    } else {
        // Every small file fits once the buffer has the largest size.
        content.buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(READ_INTO_MEMORY_LIMIT);
        content.buffer_capacity_ = READ_INTO_MEMORY_LIMIT;
    }
    std::uint8_t* into = content.buffer_.get();
    // From offset 0, as the mapping of a longer file starts there (standard
    // input redirected from a file included).
    const auto read = read_from_start(fd, into, size);
    if (!read) return Unexpected{read.error()};
    const std::size_t got = *read;
    // The kernel's size of a file in /proc or /sys is a guess (a page for
    // a line of text): what could be read is the file.
    if (got < size && size_is_a_hint(fd)) size = got;
    // As a mapping would, the content is the length fstat gave: bytes
    // appended since are not read, and a file that shrank meanwhile reads
    // as zeros past its new end and is reported.
    if (got < size) {
        std::memset(into + got, 0, size - got);
        content.read_short_ = true;
    }
    content.data_ = into;
    content.size_ = size;
    return content;
}

Expected<FileContent, std::string> FileContent::open(const std::string& path) {
    const bool standard_input = path == "-";
    Descriptor fd(standard_input ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC), !standard_input);
    if (fd.get() < 0) return Unexpected{reason_of(errno)};
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return Unexpected{reason_of(errno)};
    if (S_ISDIR(status.st_mode)) return Unexpected{std::string("is a directory")};
    if (S_ISREG(status.st_mode) && status.st_size > 0 &&
        static_cast<std::uint64_t>(status.st_size) <= READ_INTO_MEMORY_LIMIT) {
        return read_small(fd.get(), static_cast<std::size_t>(status.st_size));
    }
    if (S_ISREG(status.st_mode) && status.st_size > 0) {
        const auto size = static_cast<std::size_t>(status.st_size);
        void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (mapping != MAP_FAILED) {
            auto guard = std::make_unique<TruncationGuard>();
            if (guard->watch(mapping, size)) {
                ::madvise(mapping, size, MADV_SEQUENTIAL);
                FileContent content;
                content.adopt_mapping(mapping, size, size);
                content.guard_ = std::move(guard);
                // Standard input stays open for whoever else reads it.
                content.mapped_fd_ = standard_input ? ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3) : fd.release();
                hold_for_tests(path);
                return content;
            }
            ::munmap(mapping, size);
        }
    }
    // Pipes, character devices, and files whose size the kernel does not
    // report (as in /proc): read to the end.
    const auto read = read_stream(fd.get());
    if (!read) return Unexpected{read.error()};
    FileContent content;
    content.adopt_mapping(read->start, read->mapped, read->size);
    return content;
}

std::uint64_t file_size_hint(const std::string& path) {
    struct stat status {};
    if (path == "-" || ::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return 0;
    return static_cast<std::uint64_t>(status.st_size);
}

}  // namespace quorvelin
