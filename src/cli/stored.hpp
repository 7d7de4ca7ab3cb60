#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/fingerprint.hpp"

namespace quorvelin::cli {

// One line of the stored format: the tag, the serialised fingerprint in
// base64 and the escaped path, separated by single spaces.
inline constexpr std::string_view STORED_TAG = "qv1";

struct StoredFingerprint {
    std::string path;  // raw bytes of the file name
    Fingerprint fingerprint;
};

std::string format_stored_line(std::string_view path, const Fingerprint& fingerprint);

// Parses one line (without its line feed); on failure returns the reason.
struct ParsedLine {
    bool ok;
    StoredFingerprint record;
    std::string error;
};
ParsedLine parse_stored_line(std::string_view line);

// True when text starts like a file of stored fingerprints.
bool looks_stored(std::string_view text);

}  // namespace quorvelin::cli
