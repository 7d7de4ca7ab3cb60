#include "io/system_io.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace quorvelin {

std::string reason_of(int error) {
    return std::strerror(error);
}

std::string system_reason(const char* what) {
    return std::string(what) + ": " + reason_of(errno);
}

Expected<std::size_t, std::string> read_from_start(int fd, std::uint8_t* into, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t some = ::pread(fd, into + got, size - got, static_cast<off_t>(got));
        if (some < 0 && errno == EINTR) continue;
        if (some < 0) return Unexpected{reason_of(errno)};
        if (some == 0) break;
        got += static_cast<std::size_t>(some);
    }
    return got;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool write_all_at(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset, std::size_t& written) {
    written = 0;
    while (written < size) {
        const ssize_t put = ::pwrite(fd, data + written, size - written, static_cast<off_t>(offset + written));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        written += static_cast<std::size_t>(put);
    }
    return true;
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool sync_folder_of(const std::string& path) {
    const int fd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

std::string temporary_folder() {
    const char* folder = std::getenv("TMPDIR");
    return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

Expected<int, std::string> unnamed_temporary_file(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
        // The file system cannot make unnamed files: a named one, unlinked at once.
        std::string name = folder + "/.quorvelin-XXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(name.c_str());
    }
    if (fd < 0) return Unexpected{reason_of(errno)};
    return fd;
}

}  // namespace quorvelin
