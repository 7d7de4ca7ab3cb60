#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "console.hpp"
#include "directory_walk.hpp"
#include "store/record.hpp"
#include "store/record_set.hpp"

namespace quorvelin {
class WorkerPool;
}

namespace quorvelin::cli {

// What one input path yields: the fingerprint of the file, or the records of
// a file of stored fingerprints; problems to report, in order.
struct Loaded {
    std::vector<Record> records;
    std::shared_ptr<const OpenedStore> store;  // a binary store, read in place
    std::vector<Problem> problems;
    std::vector<std::string> notes;  // shown only with -v
    std::uint64_t bytes = 0;
    // What a command's after_load step made of the file, for its in-order step.
    std::shared_ptr<void> work;
};

// Files a worker thread may have in flight: read and fingerprinted ahead of
// the one whose result is next in order. With only a couple per thread, one
// long file stopped every other thread within a few files, as the results
// behind it wait to be written in order; a result is a few kilobytes, so a
// deeper queue costs little memory.
inline constexpr unsigned FILES_IN_FLIGHT_PER_THREAD = 16;
// And in all, whatever the number of threads: each mapped file in flight
// takes one of the truncation guard's slots.
inline constexpr unsigned MAX_FILES_IN_FLIGHT = 512;

struct LoadOptions {
    bool read_stored = true;  // a named file in the stored format gives its records
    bool plain = false;       // fingerprint files plainly instead of banded
    bool code = false;        // add the code fingerprint of executables (banded records only)
    unsigned max_in_flight = 2;
    WorkerPool* pool = nullptr;  // scans the chunks of large files; nullptr: the library's own pool
    IndexUse index = IndexUse::Off;
    // Called on the worker thread with a fingerprinted file's bytes while
    // they are still mapped (or, for a pipe, still held), before after_load:
    // work that needs the input itself, not only its fingerprint.
    std::function<void(Loaded&, std::span<const std::uint8_t>)> with_bytes;
};

// Reads and fingerprints the files of a walk on the worker threads, several
// at once, and hands each result to in_order in the order of the walk, on
// one thread at a time. Files are taken from the walk as the pipeline has
// room for them, so that the first are read while the walk goes on; the
// walk's problems are reported in their place among the results, so the
// output is the same whatever the number of threads. Memory is bounded by
// the files in flight. after_load runs on the worker thread, for work that
// belongs with the load (screening).
void load_in_order(DirectoryWalk& walk, const LoadOptions& options, Console& console,
                   const std::function<void(Loaded&)>& after_load, const std::function<void(Loaded&)>& in_order);

// A text or binary store (for -k). Problems are reported.
Loaded read_stored_file(const std::string& path, Console& console, IndexUse index = IndexUse::Off);

}  // namespace quorvelin::cli
