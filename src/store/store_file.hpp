#pragma once

#include <string>
#include <variant>

#include "driver/engine.hpp"
#include "store/store_writer.hpp"

namespace quorvelin {

// The records of writer as a binary store at path, and its index beside it
// (path.qvi), each through a temporary file that replaces the old one only
// once whole and on the disk. On failure the reason; no partial store is
// left at path, and an index that could not be written is removed rather
// than left stale beside the new store.
Expected<std::monostate, std::string> write_store_file(const std::string& path, StoreWriter& writer);

}  // namespace quorvelin
