#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "io/truncation_guard.hpp"
#include "driver/engine.hpp"

namespace quorvelin {

// Inputs without a size known in advance (pipes, devices, /proc files) are
// held in memory up to this length; a longer one goes on into an unlinked
// temporary file in $TMPDIR (or /tmp), which is then mapped, so memory stays
// bounded however long the input runs.
inline constexpr std::size_t STREAM_MEMORY_LIMIT = std::size_t{64} << 20;

// Regular files up to this length are read into memory instead of mapped.
// Unmapping in a process with several threads makes the kernel interrupt
// every other processor that ran one of them to flush its address
// translations; on a tree of small files that cost, not hashing, kept a
// second thread from helping. Above it, the copy a read makes costs more
// than mapping does.
inline constexpr std::size_t READ_INTO_MEMORY_LIMIT = std::size_t{1} << 20;

// The bytes of one input: read into memory when it is a regular file of at
// most READ_INTO_MEMORY_LIMIT bytes, memory-mapped when it is a longer one,
// read for pipes and special files (see STREAM_MEMORY_LIMIT). "-" is
// standard input.
class FileContent {
public:
    // The content of path, or the reason it cannot be read.
    static Expected<FileContent, std::string> open(const std::string& path);

    ~FileContent();
    FileContent(FileContent&& other) noexcept;
    FileContent& operator=(FileContent&& other) noexcept;
    FileContent(const FileContent&) = delete;
    FileContent& operator=(const FileContent&) = delete;

    std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }

    // True when the file shrank while it was read, or, for a mapped file,
    // since it was mapped: the missing part reads as zeros, and whatever was
    // computed from bytes() is not the file's. A mapped file is asked again
    // each time (one fstat), so a caller that keeps it open checks after
    // computing and before trusting what it computed.
    bool shrank() const noexcept;

private:
    FileContent() = default;
    void adopt_mapping(void* mapping, std::size_t mapping_size, std::size_t size) noexcept;
    void release() noexcept;
    // A regular file of size bytes read into buffer_.
    static Expected<FileContent, std::string> read_small(int fd, std::size_t size);

    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    void* mapping_ = nullptr;
    std::size_t mapping_size_ = 0;
    std::unique_ptr<TruncationGuard> guard_;
    // A mapped file's descriptor, to see whether it shrank within its last
    // page (a cut inside a page reads as zeros without a fault).
    int mapped_fd_ = -1;
    // The memory a small file was read into, handed back to a per-thread
    // spare on release so the next small file reuses it.
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t buffer_capacity_ = 0;
    bool read_short_ = false;
};

// The size of a path for progress reports, 0 when unknown.
std::uint64_t file_size_hint(const std::string& path);

}  // namespace quorvelin
