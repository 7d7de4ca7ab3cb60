/*
 * Small helpers over POSIX file calls; those that return Expected turn errno into text right where
 * the call failed, before a later call can overwrite it.
 */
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
        // pread leaves the descriptor's own offset alone, and a short read resumes at got: with
        // 4096 bytes wanted and 1000 read, the next call asks for 3096 at offset 1000.
        const ssize_t some = ::pread(fd, into + got, size - got, static_cast<off_t>(got));
        if (some < 0 && errno == EINTR) continue;
        if (some < 0) return Unexpected{reason_of(errno)};
        if (some == 0) break;
        got += static_cast<std::size_t>(some);
    }
    return got;
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // A slash at index 0 means the root itself: "/a" gives "/", where substr(0, 0) would give an
    // empty name.
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool sync_folder_of(const std::string& path) {
    const int fd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

Expected<int, std::string> unnamed_temporary_file(const std::string& folder) {
    const int fd = open_unnamed_file(folder);
    if (fd < 0) return Unexpected{reason_of(errno)};
    return fd;
}

}  // namespace quorvelin
