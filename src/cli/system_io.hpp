#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "driver/engine.hpp"

// The tool's system helpers, in one place: descriptors, reads and writes
// that retry when interrupted, temporary files, the text of errno, and the
// one type a problem with an input is told in.
namespace quorvelin::cli {

// Something to tell about an input: a failure, or an input skipped on
// purpose (an empty file, a FIFO or a device met inside a folder), which
// is told without failing the run.
struct Problem {
    std::string subject;
    std::string reason;
    bool skipped = false;
};

// The system's text for an errno value.
std::string reason_of(int error);

// "what: " and the text of errno as it stands.
std::string system_reason(const char* what);

// An open descriptor, closed with its owner; the standard streams are
// never closed.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor();
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Up to size bytes, fewer only at the end of the input; 0 at the end.
Expected<std::size_t, std::string> read_some(int fd, std::uint8_t* into, std::size_t size);

// Up to size bytes from the start of a file, fewer only at its end.
Expected<std::size_t, std::string> read_from_start(int fd, std::uint8_t* into, std::size_t size);

// All size bytes of data; false, with errno telling why, when they could not be written.
bool write_all(int fd, const std::uint8_t* data, std::size_t size);

// The folder that holds path ("." for a bare name).
std::string folder_of(const std::string& path);

// Syncs the folder that holds path: a new name is durable only once its
// folder is synced too.
bool sync_folder_of(const std::string& path);

// Where temporary files go: $TMPDIR, or /tmp.
std::string temporary_folder();

// A file in folder that no other process can open and that vanishes with
// its last descriptor or mapping; the error is the system's reason.
Expected<int, std::string> unnamed_temporary_file(const std::string& folder);

}  // namespace quorvelin::cli
