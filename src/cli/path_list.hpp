#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "driver/engine.hpp"

namespace quorvelin::cli {

// The paths of a list given with --files-from: one a line, or, when
// null_separated, NUL-separated, so that any name (one holding a line feed
// included) can be listed. Empty entries are passed over, since no file has
// an empty name; nothing else is changed, so a name may hold blanks, a
// carriage return, a leading dash or bytes that are not UTF-8. A listed "-"
// is the file of that name, not standard input, and is given as "./-".
std::vector<std::string> split_path_list(std::string_view text, bool null_separated);

// Why a list cannot be used: the list (or the list and a line number) and
// the reason.
struct ListError {
    std::string subject;
    std::string reason;
};

// The paths listed in the file list ("-": standard input), or why it cannot
// be read. A line holding a NUL byte is refused: it would name one file and
// open another (the name ends at the NUL), and usually means a NUL-separated
// list given without -0.
Expected<std::vector<std::string>, ListError> read_path_list(const std::string& list, bool null_separated);

}  // namespace quorvelin::cli
