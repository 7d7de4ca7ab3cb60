#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "algo/entropy_stream.hpp"
#include "algo/feature_scan.hpp"
#include "generate.hpp"
#include "model/banded.hpp"
#include "model/fingerprint.hpp"

namespace quorvelin {

// A fingerprint of an input whose length is known in advance but whose
// bytes arrive in pieces of any size: the same bytes as generate_fingerprint
// (or generate_banded) of the whole input, with memory independent of its
// length. The feature scan runs over pieces of CHUNK_SIZE bytes: on the
// parallel path those are the chunks themselves, on the sequential path each
// piece is scanned after the 64 bytes before it, which makes the scan's
// state at its first tested byte exactly what one pass would have.
class FingerprintStream {
public:
    enum class Kind : std::uint8_t { Plain, Banded };

    // length must be at least 1.
    FingerprintStream(std::uint64_t length, const HashConfig& config, Kind kind);

    // False, and the stream is spent, when the pieces add up to more than
    // the length.
    bool update(std::span<const std::uint8_t> piece);

    // The serialised fingerprint (plain or banded) once exactly the length
    // arrived; nothing otherwise, or when the stream is spent. Writes the
    // diagnostic lines the one-call generation writes.
    std::optional<std::vector<std::uint8_t>> finish();

    std::uint64_t received() const noexcept { return received_; }

private:
    void scan_buffer();

    std::uint64_t length_;
    HashConfig config_;
    Kind kind_;
    std::uint64_t modulus_;  // the plain modulus, or the band's finer one
    bool parallel_path_;
    std::uint64_t received_ = 0;
    bool spent_ = false;
    EntropyStream entropy_;
    // Bytes not scanned yet; on the sequential path the first 64 of them are
    // the end of the piece scanned before.
    std::vector<std::uint8_t> buffer_;
    std::size_t carried_ = 0;
    BandFilters filters_;
};

}  // namespace quorvelin
