// Hashing any bytes with any configuration: the fast scan equals the plain
// algorithm, and the fingerprint survives serialisation.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lib/diagnostic.hpp"
#include "lib/feature_scan.hpp"
#include "lib/generate.hpp"

namespace {
void silent(std::string_view) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvelin;
    if (size < 1) return 0;
    set_diagnostic_sink(&silent);
    // The first byte picks the configuration: small moduli (0 included) make
    // nearly every window a feature, where the fast scan's shortcuts work.
    HashConfig config;
    config.min_modulus = data[0] % 20;
    config.parallel = (data[0] & 0x80) != 0;
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    const auto fingerprint = generate_fingerprint(input, config);
    if (input.empty()) {
        if (fingerprint) std::abort();
        return 0;
    }
    if (!fingerprint) std::abort();
    const std::uint64_t modulus = calculated_modulus(input.size(), config.min_modulus);
    if (scan_features(input, modulus) != plain_scan_features(input, modulus)) std::abort();
    const auto bytes = serialize(*fingerprint);
    const auto decoded = deserialize(bytes.data(), bytes.size());
    if (!decoded || !(*decoded == *fingerprint)) std::abort();
    return 0;
}
