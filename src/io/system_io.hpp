#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "driver/engine.hpp"

// The tool's system helpers, in one place: reads and writes that retry when
// interrupted, temporary files, the text of errno, and the one type a
// problem with an input is told in. Descriptors, read_some, write_all and
// write_all_at are the engine's (utils/descriptor.hpp), which it uses too.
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


// The folder that holds path ("." for a bare name).
std::string folder_of(const std::string& path);

// Syncs the folder that holds path: a new name is durable only once its
// folder is synced too.
bool sync_folder_of(const std::string& path);

// A file in folder that no other process can open and that vanishes with
// its last descriptor or mapping; the error is the system's reason.
Expected<int, std::string> unnamed_temporary_file(const std::string& folder);

}  // namespace quorvelin
