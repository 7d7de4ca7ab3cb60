#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "io/file_identity.hpp"
#include "driver/engine.hpp"

namespace quorvelin::cli {

// The file given with -o. A regular file, or a name not yet taken, is
// written through a temporary file in the same folder that replaces it only
// once everything was written and reached the disk, as `sort -o` does: an
// input is never emptied before it is read, and a failed or interrupted run
// (a full disk, SIGINT, SIGTERM, SIGHUP) leaves the old file whole and no
// temporary behind. Anything else cannot be replaced by renaming (a FIFO, a
// terminal, /dev/null, /dev/full, the file standard output is already
// writing) and is written directly.
class OutputFile {
public:
    // Ready to write, or why not (with the system's reason).
    static Expected<OutputFile, std::string> open(const std::string& path);

    ~OutputFile();
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    std::FILE* stream() const noexcept { return stream_; }
    // The folder of the file that will be replaced, where whatever is staged
    // for it goes; empty when the file is written directly.
    std::string folder() const;

    // The files that must never be read as inputs: the target as it is now
    // and the file written (the temporary, or the target written directly).
    std::vector<FileId> own_files() const;

    // Closes the stream and puts the file in place; on failure the target is
    // as it was, and the reason is returned.
    Expected<std::monostate, std::string> commit();

private:
    OutputFile() = default;
    void discard() noexcept;

    std::FILE* stream_ = nullptr;
    std::string target_;     // what the temporary file is renamed to
    std::string temporary_;  // empty when writing directly
    std::optional<FileId> old_target_;
};

// The first of the inputs (paths, "-" for standard input) that is the same
// file as output, if any: writing to it would destroy it.
std::optional<std::string> input_at_output(const std::string& output, const std::vector<std::string>& inputs);

}  // namespace quorvelin::cli
