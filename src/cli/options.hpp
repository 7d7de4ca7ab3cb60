#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_identity.hpp"

namespace quorvelin::cli {

// Measured with bench/matching_eval.py (README, "Choosing a threshold"):
// random and compressed inputs of similar sizes score at most 55 against
// each other, unrelated texts and binaries that share no run of 256 bytes
// under 50, while about 95% of near-copies (successive versions and edits of
// 0.1% to 20%) score 56 or more.
inline constexpr int DEFAULT_THRESHOLD = 56;

// Text is the stored format of lines; Store the binary store (hash and
// convert only).
enum class Format { Text, Csv, Jsonl, Store };

// Files named so are written as binary stores unless -f says otherwise.
inline constexpr std::string_view STORE_EXTENSION = ".qvs";

struct Options {
    std::string command;
    std::vector<std::string> paths;
    std::vector<std::string> known;
    std::string output_path;
    Format format = Format::Text;
    int threshold = DEFAULT_THRESHOLD;
    unsigned jobs = 0;  // 0: every logical processor
    bool recursive = false;
    bool follow_links = false;
    bool quiet = false;
    bool verbose = false;
    bool as_data = false;
    bool plain = false;        // fingerprint files plainly (stored as qv1 lines)
    bool include_small = false;  // match and cluster: also pairs with an input under SMALL_INPUT
    bool help = false;
    bool version = false;
    // Set at run time: the files results go to (the -o file and its temporary,
    // or the file standard output writes to), never read as inputs.
    std::vector<FileId> not_inputs;
};

struct ParseResult {
    std::optional<Options> options;
    std::string error;  // the usage error when options is empty
};

ParseResult parse_options(int argc, char** argv);
std::string usage_text(const std::string& command);

}  // namespace quorvelin::cli
