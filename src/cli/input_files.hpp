#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "truncation_guard.hpp"

namespace quorvelin::cli {

// The bytes of one input, memory-mapped when it is a regular file, read
// into memory for pipes and special files. "-" is standard input.
class FileContent {
public:
    FileContent() = default;
    ~FileContent();
    FileContent(FileContent&& other) noexcept;
    FileContent& operator=(FileContent&& other) noexcept;
    FileContent(const FileContent&) = delete;
    FileContent& operator=(const FileContent&) = delete;

    std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }

    // Opens path; on failure returns false with the reason in error.
    bool open(const std::string& path, std::string& error);

    // True when the mapped file shrank while it was read: the missing part
    // read as zeros, and whatever was computed from bytes() is not the file's.
    bool shrank() const noexcept;

private:
    void release() noexcept;

    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    void* mapping_ = nullptr;
    std::unique_ptr<TruncationGuard> guard_;
    std::vector<std::uint8_t> buffer_;
};

// Expands the command line's paths into the files to read, in order: a
// folder is walked (sorted by name) only when recursive is set; symbolic
// links inside folders are followed only with follow_links. Paths that cannot
// be used are reported through on_error and left out.
std::vector<std::string> expand_paths(const std::vector<std::string>& paths, bool recursive, bool follow_links,
                                      const std::function<void(const std::string&, const std::string&)>& on_error);

// The size of a path for progress reports, 0 when unknown.
std::uint64_t file_size_hint(const std::string& path);

}  // namespace quorvelin::cli
