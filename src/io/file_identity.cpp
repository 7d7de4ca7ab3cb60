/*
 * Reduces a stat or fstat result to device and inode; a failed call gives an empty optional, so a
 * caller learns that there is no identity but not why.
 */
#include "io/file_identity.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace quorvelin {

std::optional<FileId> file_id_of_path(const std::string& path) {
    if (path == "-") return file_id_of_descriptor(STDIN_FILENO);
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return FileId{status.st_dev, status.st_ino};
}

std::optional<FileId> file_id_of_descriptor(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::nullopt;
    return FileId{status.st_dev, status.st_ino};
}

// Pipes, terminals and directories give nothing here, though file_id_of_descriptor accepts them.
std::optional<FileId> regular_file_id_of_descriptor(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return FileId{status.st_dev, status.st_ino};
}

}  // namespace quorvelin
