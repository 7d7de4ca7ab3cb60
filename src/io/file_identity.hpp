#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvelin {

// What makes two names one file: its device and inode.
struct FileId {
    std::uint64_t device;
    std::uint64_t inode;
    bool operator==(const FileId&) const = default;
};

// The file a path names, following links ("-" is standard input), or
// nothing when there is none.
std::optional<FileId> file_id_of_path(const std::string& path);
std::optional<FileId> file_id_of_descriptor(int fd);
// The same, only when fd is open on a regular file.
std::optional<FileId> regular_file_id_of_descriptor(int fd);

}  // namespace quorvelin
