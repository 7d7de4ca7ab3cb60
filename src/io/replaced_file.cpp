/*
 * Fills a temporary file through the caller's function, syncs it and renames it over the path, so
 * the old content stays in place until the new is complete.
 */
#include "io/replaced_file.hpp"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "io/system_io.hpp"

namespace quorvelin {

Expected<std::monostate, std::string> replace_file(
    const std::string& path, const std::function<Expected<std::monostate, std::string>(std::FILE*)>& write) {
    const std::string folder = folder_of(path);
    const std::size_t slash = path.rfind('/');
    // In the target's own folder, because rename cannot cross file systems.
    std::string temporary = folder + "/." + (slash == std::string::npos ? path : path.substr(slash + 1)) + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return Unexpected{system_reason(("cannot write in " + folder).c_str())};
    std::FILE* stream = ::fdopen(fd, "wb");
    if (stream == nullptr) {
        const auto reason = system_reason("cannot write");
        ::close(fd);
        ::unlink(temporary.c_str());
        return Unexpected{reason};
    }
    auto written = write(stream);
    // fflush must precede fsync, which sees only what has left the stream's buffer.
    const bool flushed = written && std::fflush(stream) == 0 && !std::ferror(stream) && ::fsync(fd) == 0;
    // Taken before fclose and unlink, which can overwrite errno.
    const std::string reason = written ? system_reason("cannot write") : written.error();
    // fclose stands first so that the stream is closed even when flushing failed.
    if (std::fclose(stream) != 0 || !flushed) {
        ::unlink(temporary.c_str());
        return Unexpected{reason};
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const auto failed = system_reason("cannot put the file in place");
        ::unlink(temporary.c_str());
        return Unexpected{failed};
    }
    // The new name reaches the disk with its folder.
    if (!sync_folder_of(path)) return Unexpected{system_reason("cannot sync the folder")};
    return std::monostate{};
}

}  // namespace quorvelin
