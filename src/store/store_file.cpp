/*
 * Writes a store, then reads it back from path to build its index from what is on disk, so the
 * store must be in place before the index step starts.
 */
#include "store/store_file.hpp"

#include <unistd.h>

#include "io/file_content.hpp"
#include "io/system_io.hpp"
#include "io/replaced_file.hpp"
#include "store/index_format.hpp"
#include "store/index_writer.hpp"
#include "store/store_reader.hpp"

namespace quorvelin {

Expected<std::monostate, std::string> write_store_file(const std::string& path, StoreWriter& writer) {
    auto stored = replace_file(path, [&](std::FILE* out) -> Expected<std::monostate, std::string> {
        if (!writer.finish(out)) return Unexpected{std::string("writing the store failed")};
        return std::monostate{};
    });
    if (!stored) return stored;
    const std::string index = index_path_of(path);
    // Gathers the steps that can fail, so that one place removes the index and puts its name
    // before the reason; the new store stays at path even then. content must outlive reader, which
    // reads its bytes in place.
    const auto indexed = [&]() -> Expected<std::monostate, std::string> {
        auto content = FileContent::open(path);
        if (!content) return Unexpected{content.error()};
        auto reader = StoreReader::open(content->bytes(), {});
        if (!reader) return Unexpected{reader.error()};
        return replace_file(
            index, [&](std::FILE* out) { return write_index(*reader, identity_of_store(content->bytes()), out, IndexBuild{folder_of(index)});
        });
    }();
    if (!indexed) {
        ::unlink(index.c_str());
        return Unexpected{index + ": " + indexed.error()};
    }
    return std::monostate{};
}

}  // namespace quorvelin
