#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "io/file_identity.hpp"
#include "driver/engine.hpp"

namespace quorvelin::cli {

// A pair is reported when its score reaches the threshold and its filters
// share more bits than chance explains (model/match_rule.hpp; the defaults
// are in model/policy.hpp, with how they were measured).
inline constexpr int DEFAULT_THRESHOLD = DEFAULT_MATCH_SCORE;

// Text is the stored format of lines; Store the binary store (hash and
// convert only).
enum class Format { Text, Csv, Jsonl, Store };

// Files named so are written as binary stores unless -f says otherwise.
inline constexpr std::string_view STORE_EXTENSION = ".qvs";

struct Options {
    std::string command;
    std::vector<std::string> paths;
    std::vector<std::string> known;
    std::vector<std::string> files_from;  // lists of further paths (- is standard input)
    bool null_separated = false;          // -0: the lists are NUL-separated, not one path a line
    std::string output_path;
    Format format = Format::Text;
    int threshold = DEFAULT_THRESHOLD;
    // Standard deviations above chance the common filter bits must reach
    // (-s); 0: the score alone decides.
    std::uint32_t significance = MATCH_SIGNIFICANCE;
    unsigned jobs = 0;  // 0: every logical processor
    bool recursive = false;
    bool follow_links = false;
    // 1 (-q): no progress bar and no notes; 2 (-qq): not even the inputs
    // skipped. Errors are always shown.
    int quiet = 0;
    bool verbose = false;
    bool as_data = false;
    bool plain = false;        // fingerprint files plainly (stored as qv1 lines)
    // No code fingerprints: hash and convert leave them out, match and
    // cluster neither make nor use them (the content rule decides every pair).
    bool code = false;     // hash, match and cluster: make the code fingerprints of executables
    bool no_code = false;
    bool code_score = false;  // match and cluster: the pair's code score as a last column
    bool include_small = false;  // match and cluster: also pairs with an input under SMALL_INPUT
    bool exact = false;          // match and cluster: every record scored, no index read
    bool containment = false;    // match: also pairs where one input lies inside the other
    std::string listen = "127.0.0.1:8080";  // serve: HOST:PORT
    std::string token_file;                // serve: bearer tokens with their scopes
    std::string cors_origin;               // serve: the one origin browsers may call the API from
    std::uint64_t max_body = std::uint64_t{256} << 20;  // serve: longest request body
    bool help = false;
    bool version = false;
    // Given explicitly, for the checks of what goes with what.
    bool threshold_given = false;
    bool significance_given = false;
    bool format_given = false;
    bool serve_option_given = false;
    // Set at run time: the files results go to (the -o file and its temporary,
    // or the file standard output writes to), never read as inputs.
    std::vector<FileId> not_inputs;
};

// A usage error: the message for the user, exit status 2.
using UsageError = std::string;

// The command line as given: the command, each option's value read, and
// unknown options and malformed values refused. Nothing about which options
// go together is checked here.
Expected<Options, UsageError> parse_arguments(int argc, char** argv);

// The parsed options checked as a whole (which options go with which
// command, the number of paths) and completed (-o FILE.qvs means -f store
// for hash and convert). The number of paths is not checked while lists
// (--files-from) are still to be read; check_path_count does it then.
Expected<Options, UsageError> check_options(Options options);
Expected<Options, UsageError> check_path_count(Options options);
std::string usage_text(const std::string& command);

}  // namespace quorvelin::cli
