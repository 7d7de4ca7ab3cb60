#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvelin {

// A file name as one line of text that any byte string survives: valid
// UTF-8 stays as it is; a backslash becomes \\, a line feed \n, a tab \t, a
// carriage return \r, and every other control byte, DEL and every byte that
// is not part of valid UTF-8 becomes \xHH.
std::string escape_path(std::string_view raw);
// The inverse; nothing for a malformed escape.
std::optional<std::string> unescape_path(std::string_view text);

}  // namespace quorvelin
