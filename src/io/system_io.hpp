#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "driver/engine.hpp"

// The tool's system helpers, in one place: reads and writes that retry when
// interrupted, temporary files, the text of errno, and the one type a
// problem with an input is told in. Descriptors and read_some are the
// engine's (utils/descriptor.hpp).
namespace quorvelin {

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

// Up to size bytes from the start of a file, fewer only at its end.
Expected<std::size_t, std::string> read_from_start(int fd, std::uint8_t* into, std::size_t size);

// All size bytes of data; false, with errno telling why, when they could not be written.
bool write_all(int fd, const std::uint8_t* data, std::size_t size);
// The same at offset, leaving the file offset alone; how many bytes were
// written before a failure goes to written.
bool write_all_at(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset, std::size_t& written);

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

}  // namespace quorvelin
