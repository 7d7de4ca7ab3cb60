#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <variant>

#include "store/index_format.hpp"
#include "store/store_reader.hpp"
#include "driver/engine.hpp"

namespace quorvelin {

// How an index is built: where its scratch files go (the index's own
// folder: they take about as much room as the index), how many records are
// keyed at a time, and about how many bytes of spilled entries are ordered
// at a time.
struct IndexBuild {
    std::string scratch_folder;
    std::size_t records_per_batch = std::size_t{1} << 15;
    std::uint64_t group_bytes = std::uint64_t{64} << 20;
};

// Writes the index of a store to out, which must be a regular file open for
// writing with nothing written yet: the keys of every banded record that is
// sound (a damaged one is reported by the reader and left out; plain records
// have no keys, a search takes them all), and every record's sketches.
//
// Memory stays bounded whatever the store's size: the records are keyed a
// batch at a time and their entries spilled to an unnamed scratch file,
// grouped by the top bits of their buckets; each group is then read back,
// ordered and written in place. Scratch: 8 bytes an entry and the sketches;
// memory: a batch's entries and about a thousandth of all entries. The keys
// are computed on the calling thread's task arena, as many threads as it
// allows.
Expected<std::monostate, std::string> write_index(const StoreReader& store, const StoreIdentity& identity,
                                                  std::FILE* out, const IndexBuild& build);

}  // namespace quorvelin
