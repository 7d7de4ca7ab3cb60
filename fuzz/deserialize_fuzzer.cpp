// Untrusted serialised fingerprints: decoding never reads past the input,
// and what decodes re-encodes to the same bytes and scores 100 against
// itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "driver/engine.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvelin;
    const auto decoded = deserialize(data, size);
    if (!decoded) return 0;
    const auto bytes = serialize(*decoded);
    if (bytes.size() > size || std::memcmp(bytes.data(), data, bytes.size()) != 0) std::abort();
    if (similarity(*decoded, *decoded, 0.3F) != 100) std::abort();
    return 0;
}
