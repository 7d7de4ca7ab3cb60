#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <variant>

#include "driver/engine.hpp"

namespace quorvelin {

// Writes a file through a temporary file in the same folder that replaces
// path only once write succeeded and everything reached the disk: on failure
// path is as it was and the temporary is removed. For library callers, which
// own their process's signals (the tool's -o file also cleans up on SIGINT,
// cli/output_file.hpp). The reason on failure: what write said, or the
// system's.
Expected<std::monostate, std::string> replace_file(const std::string& path,
                                                   const std::function<Expected<std::monostate, std::string>(std::FILE*)>& write);

}  // namespace quorvelin
