#pragma once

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

}  // namespace quorvelin::cli
