#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "file_identity.hpp"

namespace quorvelin::cli {

// Measured on this project's machine (README, "Choosing a threshold"):
// unrelated C headers score at most 43 and unrelated random data 54 to 60,
// while copies with 5% of their lines edited score 77 or more in 95 cases of
// 100 (median 83).
inline constexpr int DEFAULT_THRESHOLD = 70;

enum class Format { Text, Csv, Jsonl };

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
