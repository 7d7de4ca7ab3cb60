#pragma once

#include "console.hpp"
#include "options.hpp"

namespace quorvelin::cli {

// Serves the stores of options.known until SIGINT or SIGTERM; SIGHUP loads
// them again. Returns the exit status: 0 after a clean stop, 1 when the
// stores or the journal cannot be loaded or the address cannot be bound, 2
// for a refused configuration (no token beyond the loopback, a token file
// others can read).
int run_serve(const Options& options, Console& console);

}  // namespace quorvelin::cli
