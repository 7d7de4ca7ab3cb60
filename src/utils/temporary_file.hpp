#pragma once

#include <string>

namespace quorvelin {

// Where temporary files go: $TMPDIR, or /tmp.
std::string temporary_folder();

// A file in folder that no other process can open and that vanishes with
// its last descriptor or mapping: its descriptor, or -1 with errno set.
int open_unnamed_file(const std::string& folder) noexcept;

}  // namespace quorvelin
