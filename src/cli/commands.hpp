#pragma once

#include <string>

#include "console.hpp"
#include "options.hpp"
#include "output.hpp"

namespace quorvelin::cli {

// Each returns the exit status: 0 when all went well, 1 when some inputs failed.
int run_hash(const Options& options, Console& console, Output& output);
int run_convert(const Options& options, Console& console, Output& output);
int run_compare(const Options& options, Console& console, Output& output);
int run_match(const Options& options, Console& console, Output& output);
int run_cluster(const Options& options, Console& console, Output& output);
int run_index(const Options& options, Console& console);

// Writes the index of the binary store at store_path beside it
// (index_path_of); false, after reporting, when it could not (the store is
// not one, is damaged, or the index could not be written).
bool index_store(const std::string& store_path, Console& console);
bool is_regular_file(const std::string& path);

}  // namespace quorvelin::cli
