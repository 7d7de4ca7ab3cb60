#pragma once

#include <string>
#include <vector>

#include "utils/expected.hpp"

namespace quorvelin::cli {

// A path that cannot be used as an input, and why.
struct PathProblem {
    std::string path;
    std::string reason;
};

using WalkEntry = Expected<std::string, PathProblem>;

// Expands the command line's paths into the files to read, in order: a
// folder is walked (sorted by name) only when recursive is set; symbolic
// links inside folders are followed only with follow_links. Paths that cannot
// be used come out as problems, in their place.
std::vector<WalkEntry> expand_paths(const std::vector<std::string>& paths, bool recursive, bool follow_links);

}  // namespace quorvelin::cli
