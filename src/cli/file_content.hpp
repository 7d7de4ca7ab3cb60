#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "truncation_guard.hpp"
#include "utils/expected.hpp"

namespace quorvelin::cli {

// Inputs without a size known in advance (pipes, devices, /proc files) are
// held in memory up to this length; a longer one goes on into an unlinked
// temporary file in $TMPDIR (or /tmp), which is then mapped, so memory stays
// bounded however long the input runs.
inline constexpr std::size_t STREAM_MEMORY_LIMIT = std::size_t{64} << 20;

// The bytes of one input, memory-mapped when it is a regular file, read
// for pipes and special files (see STREAM_MEMORY_LIMIT). "-" is standard
// input.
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

    // True when the mapped file shrank while it was read: the missing part
    // read as zeros, and whatever was computed from bytes() is not the file's.
    bool shrank() const noexcept;

private:
    FileContent() = default;
    void adopt_mapping(void* mapping, std::size_t mapping_size, std::size_t size) noexcept;
    void release() noexcept;

    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    void* mapping_ = nullptr;
    std::size_t mapping_size_ = 0;
    std::unique_ptr<TruncationGuard> guard_;
};

// The size of a path for progress reports, 0 when unknown.
std::uint64_t file_size_hint(const std::string& path);

}  // namespace quorvelin::cli
