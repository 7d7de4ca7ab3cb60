#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/file_identity.hpp"
#include "io/system_io.hpp"
#include "driver/engine.hpp"

namespace quorvelin::cli {

// A file to read. Only a file named on the command line (or standard input)
// may be read as stored fingerprints; every file met inside a folder is data,
// so a file planted in a scanned folder cannot pose as fingerprints.
struct InputFile {
    std::string path;
    bool named;
    // The length the walk saw for a regular file, for progress reports;
    // none for standard input and other kinds.
    std::optional<std::uint64_t> size = std::nullopt;
};

using WalkEntry = Expected<InputFile, Problem>;

struct WalkOptions {
    bool recursive = false;
    bool follow_links = false;
    std::vector<FileId> excluded;  // files met inside folders that are left out silently
};

// Expands the command line's paths into the files to read, in order, one at
// a time so that reading can start while the walk goes on: a folder is
// walked (sorted by name) only when recursive is set; symbolic links inside
// folders are followed only with follow_links. Inside folders only regular
// files are taken: reading a FIFO or a device found there could block
// forever or never end. Paths that cannot be used come out as problems, in
// their place. A folder is listed when the walk reaches it; the walk holds
// one listing per level of folders it is inside.
class DirectoryWalk {
public:
    DirectoryWalk(std::vector<std::string> paths, WalkOptions options);
    ~DirectoryWalk();
    DirectoryWalk(const DirectoryWalk&) = delete;
    DirectoryWalk& operator=(const DirectoryWalk&) = delete;

    // The next file or problem, none once the walk is over.
    std::optional<WalkEntry> next();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quorvelin::cli
