/*
 * Expands command-line paths into a flat list of inputs, and loads the bytes of a single input.
 * expand_paths() gives paths to a Walker, which recurses through folders, appends to one shared
 * list and reports unusable paths through on_error without stopping. FileContent::open() maps a
 * regular file or reads the input into buffer_, with data_ and size_ describing whichever was
 * used. The list holds names only, so a file may change or vanish before it is opened, and open()
 * examines it afresh.
 */
#include "input_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvelin::cli {
namespace {

constexpr std::size_t READ_STEP = 1 << 20;

std::string reason_of(int error) {
    return std::strerror(error);
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ > 2) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// On failure error holds the reason and buffer may keep unfilled space, so its size means nothing
// then.
bool read_all(int fd, std::vector<std::uint8_t>& buffer, std::string& error) {
    std::size_t size = 0;
    while (true) {
        if (buffer.size() - size < READ_STEP) buffer.resize(size + READ_STEP);
        const ssize_t got = ::read(fd, buffer.data() + size, buffer.size() - size);
        if (got < 0) {
            // A signal came before any data did, so nothing is lost by asking again.
            if (errno == EINTR) continue;
            error = reason_of(errno);
            return false;
        }
        if (got == 0) break;
        size += static_cast<std::size_t>(got);
    }
    // Cuts off the part no read filled: after 10 bytes of input the buffer is 1048586 long and
    // shrinks to 10.
    buffer.resize(size);
    buffer.shrink_to_fit();
    return true;
}

// A folder that already ends in a slash gets no second one: "/" and "a" make "/a", "d" and "a"
// make "d/a".
std::string join(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// Holds references to the caller's callback and list, so both must outlive it. folders_seen lasts
// for the whole expansion, not for one path.
struct Walker {
    bool recursive;
    bool follow_links;
    const std::function<void(const std::string&, const std::string&)>& on_error;
    std::vector<std::string>& files;
    std::set<std::pair<dev_t, ino_t>> folders_seen;

    void visit(const std::string& path, bool named_on_command_line) {
        struct stat status {};
        // lstat looks at the link itself, where stat below looks at its target. A link named on
        // the command line skips this test and is followed.
        if (!named_on_command_line && !follow_links) {
            if (::lstat(path.c_str(), &status) != 0) {
                on_error(path, reason_of(errno));
                return;
            }
            if (S_ISLNK(status.st_mode)) return;  // links inside folders are followed only with -L
        }
        if (::stat(path.c_str(), &status) != 0) {
            on_error(path, reason_of(errno));
            return;
        }
        if (!S_ISDIR(status.st_mode)) {
            files.push_back(path);
            return;
        }
        if (!recursive) {
            on_error(path, "is a directory (use -r to hash the files in it)");
            return;
        }
        // The device is part of the key because inode numbers repeat across file systems. A folder
        // named twice is also walked once, under the path that reached it first, while a plain
        // file named twice is listed twice.
        if (!folders_seen.insert({status.st_dev, status.st_ino}).second) return;  // a link loop
        DIR* folder = ::opendir(path.c_str());
        if (folder == nullptr) {
            on_error(path, reason_of(errno));
            return;
        }
        std::vector<std::string> names;
        // The names are gathered and the folder closed before going deeper, so a deep tree does
        // not hold an open folder for each level.
        while (const dirent* entry = ::readdir(folder)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(folder);
        // readdir promises no order; sorting makes the list repeatable.
        std::sort(names.begin(), names.end());
        for (const auto& name : names) visit(join(path, name), false);
    }
};

}  // namespace

FileContent::~FileContent() {
    release();
}

FileContent::FileContent(FileContent&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      guard_(std::move(other.guard_)),
      buffer_(std::move(other.buffer_)) {}

FileContent& FileContent::operator=(FileContent&& other) noexcept {
    // Without this test, assigning an object to itself would release the content it should keep.
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapping_ = std::exchange(other.mapping_, nullptr);
        guard_ = std::move(other.guard_);
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

bool FileContent::shrank() const noexcept {
    return guard_ != nullptr && guard_->truncated();
}

void FileContent::release() noexcept {
    // The guard must go before the range it watches is unmapped.
    guard_.reset();
    if (mapping_ != nullptr) ::munmap(mapping_, size_);
    mapping_ = nullptr;
    data_ = nullptr;
    size_ = 0;
    buffer_.clear();
}

// Can be called again on the same object: the earlier content is released first, which ends the
// spans bytes() gave out. After a failure bytes() is empty, as data_ and size_ are set only on
// success.
bool FileContent::open(const std::string& path, std::string& error) {
    release();
    const bool standard_input = path == "-";
    Descriptor fd(standard_input ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        error = reason_of(errno);
        return false;
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        error = reason_of(errno);
        return false;
    }
    if (S_ISDIR(status.st_mode)) {
        error = "is a directory";
        return false;
    }
    // An empty file is read instead, since mmap refuses a length of 0.
    if (S_ISREG(status.st_mode) && status.st_size > 0) {
        const auto size = static_cast<std::size_t>(status.st_size);
        void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (mapping != MAP_FAILED) {
            auto guard = std::make_unique<TruncationGuard>();
            // When mapping or watching fails, the file is read into memory and no guard is kept,
            // so shrank() stays false.
            if (guard->watch(mapping, size)) {
                ::madvise(mapping, size, MADV_SEQUENTIAL);
                mapping_ = mapping;
                guard_ = std::move(guard);
                data_ = static_cast<const std::uint8_t*>(mapping);
                size_ = size;
                return true;
            }
            ::munmap(mapping, size);
        }
    }
    // Pipes, character devices, and files whose size the kernel does not
    // report (as in /proc): read to the end.
    if (!read_all(fd.get(), buffer_, error)) return false;
    data_ = buffer_.data();
    size_ = buffer_.size();
    return true;
}

std::vector<std::string> expand_paths(const std::vector<std::string>& paths, bool recursive, bool follow_links,
                                      const std::function<void(const std::string&, const std::string&)>& on_error) {
    std::vector<std::string> files;
    Walker walker{recursive, follow_links, on_error, files, {}};
    for (const auto& path : paths) {
        // Standard input is listed without being examined, and again if "-" is given twice.
        if (path == "-") {
            files.push_back(path);
        } else {
            walker.visit(path, true);
        }
    }
    return files;
}

// An empty regular file also gives 0, so a caller cannot tell it from an unknown size.
std::uint64_t file_size_hint(const std::string& path) {
    struct stat status {};
    if (path == "-" || ::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return 0;
    return static_cast<std::uint64_t>(status.st_size);
}

}  // namespace quorvelin::cli
