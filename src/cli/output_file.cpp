#include "output_file.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/path_text.hpp"
#include "io/system_io.hpp"

namespace quorvelin::cli {
namespace {

// The temporary file a signal must remove before the process dies. One -o
// file per process, so one slot, outside any object so that the handler
// never reads memory that moves or goes.
std::array<char, PATH_MAX> pending_path{};
std::atomic<bool> pending{false};
constexpr int INTERRUPTIONS[] = {SIGINT, SIGTERM, SIGHUP};

void set_pending(const std::string& path) {
    pending.store(false);
    if (path.size() >= pending_path.size()) return;  // too long to have been created
    path.copy(pending_path.data(), path.size());
    pending_path[path.size()] = '\0';
    pending.store(true);
}

void remove_temporary_and_die(int signal) {
    if (pending.load()) ::unlink(pending_path.data());
    // The action was reset to the default on entry: once this returns, the
    // signal, raised again, ends the process as it would have.
    ::raise(signal);
}

void remove_temporary_on_interruption() {
    for (int signal : INTERRUPTIONS) {
        struct sigaction old {};
        ::sigaction(signal, nullptr, &old);
        if (old.sa_handler == SIG_IGN) continue;  // nohup and background jobs ignore some on purpose
        struct sigaction action {};
        action.sa_handler = &remove_temporary_and_die;
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
}

Unexpected<std::string> cannot_write(int error) {
    return Unexpected{"cannot write: " + reason_of(error)};
}

std::string name_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Permissions for a file that takes the place of old (or of nothing: what
// creating it would have given).
void take_permissions(int fd, const struct stat* old) {
    if (old != nullptr) {
        // Only root may give a file away; others keep what they can.
        if (::fchown(fd, old->st_uid, old->st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), old->st_gid);
        ::fchmod(fd, old->st_mode & 07777);
        return;
    }
    // Read before any worker thread exists, so no other thread sees the mask at 0.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
}

Expected<std::FILE*, std::string> stream_on(int fd) {
    std::FILE* stream = ::fdopen(fd, "w");
    if (stream == nullptr) {
        const int error = errno;
        ::close(fd);
        return cannot_write(error);
    }
    return stream;
}

}  // namespace

Expected<OutputFile, std::string> OutputFile::open(const std::string& path) {
    OutputFile file;
    struct stat status {};
    const bool exists = ::stat(path.c_str(), &status) == 0;
    if (!exists && errno != ENOENT) return cannot_write(errno);
    struct stat link {};
    const bool dangling_link = !exists && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    const auto id = exists ? std::optional<FileId>(FileId{status.st_dev, status.st_ino}) : std::nullopt;
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        // Already open for writing (-o /dev/stdout onto a file): renaming
        // would take the file from under the caller's own writes.
        if (id && S_ISREG(status.st_mode) && file_id_of_descriptor(fd) == id) {
            const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            if (copy < 0) return cannot_write(errno);
            auto stream = stream_on(copy);
            if (!stream) return Unexpected{stream.error()};
            file.stream_ = *stream;
            return file;
        }
    }
    if ((exists && !S_ISREG(status.st_mode)) || dangling_link) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0) return cannot_write(errno);
        auto stream = stream_on(fd);
        if (!stream) return Unexpected{stream.error()};
        file.stream_ = *stream;
        return file;
    }
    if (exists) {
        // Replacing must not allow what writing in place would refuse.
        if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return cannot_write(errno);
        // Through a link, the file it points to is replaced and the link kept.
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved == nullptr) return cannot_write(errno);
        file.target_ = resolved;
        std::free(resolved);
        file.old_target_ = id;
    } else {
        file.target_ = path;
    }
    const std::string folder = folder_of(file.target_);
    std::string temporary = folder + "/." + name_of(file.target_) + ".XXXXXX";
    remove_temporary_on_interruption();
    // An interruption between making the file and noting its name would leave it behind.
    sigset_t interruptions;
    sigset_t previous;
    sigemptyset(&interruptions);
    for (int signal : INTERRUPTIONS) sigaddset(&interruptions, signal);
    ::pthread_sigmask(SIG_BLOCK, &interruptions, &previous);
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    const int error = errno;
    if (fd >= 0) set_pending(temporary);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (fd < 0) return Unexpected{"cannot make a temporary file in " + escape_path(folder) + ": " + reason_of(error)};
    file.temporary_ = std::move(temporary);
    take_permissions(fd, exists ? &status : nullptr);
    auto stream = stream_on(fd);
    if (!stream) return Unexpected{stream.error()};  // the destructor of file removes the temporary
    file.stream_ = *stream;
    return file;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : stream_(std::exchange(other.stream_, nullptr)),
      target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      old_target_(other.old_target_) {
    other.temporary_.clear();
}

OutputFile::~OutputFile() {
    discard();
}

void OutputFile::discard() noexcept {
    if (stream_ != nullptr) std::fclose(stream_);
    stream_ = nullptr;
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        pending.store(false);
        temporary_.clear();
    }
}

std::string OutputFile::folder() const {
    return temporary_.empty() ? std::string{} : folder_of(target_);
}

std::vector<FileId> OutputFile::own_files() const {
    std::vector<FileId> files;
    if (old_target_) files.push_back(*old_target_);
    if (const auto id = regular_file_id_of_descriptor(::fileno(stream_))) files.push_back(*id);
    return files;
}

Expected<std::monostate, std::string> OutputFile::commit() {
    const bool flushed = std::fflush(stream_) == 0;
    int error = errno;
    // Renaming is atomic, but without this the new name could reach the disk
    // before the data, and a crash would leave an empty or partial file.
    const bool synced = flushed && (temporary_.empty() || ::fsync(::fileno(stream_)) == 0);
    if (flushed && !synced) error = errno;
    const bool closed = std::fclose(stream_) == 0;
    if (flushed && synced && !closed) error = errno;
    stream_ = nullptr;
    if (!flushed || !synced || !closed) {
        discard();
        return Unexpected{"write failed: " + reason_of(error)};
    }
    if (temporary_.empty()) return std::monostate{};
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        error = errno;
        discard();
        return Unexpected{"cannot put the results in place: " + reason_of(error)};
    }
    pending.store(false);
    temporary_.clear();
    // The rename itself reaches the disk with the folder.
    sync_folder_of(target_);
    return std::monostate{};
}

std::optional<std::string> input_at_output(const std::string& output, const std::vector<std::string>& inputs) {
    struct stat status {};
    // A FIFO or a device is written directly, never emptied first.
    if (::stat(output.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    const FileId target{status.st_dev, status.st_ino};
    for (const auto& input : inputs) {
        if (file_id_of_path(input) == target) return input;
    }
    return std::nullopt;
}

}  // namespace quorvelin::cli
