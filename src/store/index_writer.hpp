#pragma once

#include <cstdio>
#include <string>
#include <variant>

#include "store/index_format.hpp"
#include "store/store_reader.hpp"
#include "driver/engine.hpp"

namespace quorvelin {

// Writes the index of a store to out: the keys of every banded record that
// is sound (a damaged one is reported by the reader and left out; plain
// records have no keys, a search takes them all), and every record's
// sketches. Memory: the index's size and about 8 bytes per
// key while it is built. The keys are computed on the calling thread's task
// arena, as many threads as it allows.
Expected<std::monostate, std::string> write_index(const StoreReader& store, const StoreIdentity& identity,
                                                  std::FILE* out);

}  // namespace quorvelin
