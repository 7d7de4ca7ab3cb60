#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "console.hpp"
#include "directory_walk.hpp"
#include "model/screen.hpp"
#include "stored.hpp"

namespace quorvelin::cli {

// What one input path yields: the fingerprint of the file, or the records of
// a file of stored fingerprints; problems to report, in order.
struct Loaded {
    std::vector<StoredFingerprint> records;
    std::vector<std::pair<std::string, std::string>> problems;  // subject, reason
    std::uint64_t bytes = 0;
    // Filled by the parallel step of match: the matches of each record.
    std::vector<std::vector<FingerprintScreen::Match>> matches;
};

struct LoadOptions {
    bool read_stored = true;  // a named file in the stored format gives its records
    unsigned max_in_flight = 2;
};

// Reads and fingerprints the files on the worker threads, several at once,
// and hands each result to in_order in the order of files, on one thread at
// a time. Memory is bounded by the files in flight. after_load runs on the
// worker thread, for work that belongs with the load (screening).
void load_in_order(const std::vector<InputFile>& files, const LoadOptions& options, Console& console,
                   const std::function<void(Loaded&)>& after_load, const std::function<void(Loaded&)>& in_order);

// A file of stored fingerprints, read whole (for -k). Problems are reported.
std::vector<StoredFingerprint> read_stored_file(const std::string& path, Console& console);

}  // namespace quorvelin::cli
