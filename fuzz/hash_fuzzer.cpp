// Hashing any bytes with any configuration: the fast scan equals the plain
// algorithm, the fingerprint survives serialisation, and a stream fed the
// same bytes in pieces (cut where the input's own bytes say) gives the same
// bytes, plain and banded.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>

#include "driver/engine.hpp"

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

    const auto banded = generate_banded(input, config);
    if (!banded) std::abort();
    const auto banded_bytes = serialize_banded(*banded);
    for (const auto kind : {FingerprintStream::Kind::Plain, FingerprintStream::Kind::Banded}) {
        FingerprintStream stream(input.size(), config, kind);
        std::size_t at = 0;
        for (std::size_t cut = 0; at < input.size(); ++cut) {
            // Piece sizes from 1 byte up, taken from the input itself.
            const std::size_t want = 1 + (std::size_t{input[cut % input.size()]} << (cut % 12));
            const std::size_t piece = std::min(want, input.size() - at);
            if (!stream.update(input.subspan(at, piece))) std::abort();
            at += piece;
        }
        const auto streamed = stream.finish();
        const auto& expected = kind == FingerprintStream::Kind::Plain ? bytes : banded_bytes;
        if (!streamed || *streamed != expected) std::abort();
    }
    return 0;
}
