#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "algo/bloom.hpp"
#include "algo/entropy.hpp"
#include "policy.hpp"
#include "utils/expected.hpp"

namespace quorvelin {

inline constexpr std::uint8_t FINGERPRINT_MAGIC = 72;  // 'H'
inline constexpr std::uint8_t FINGERPRINT_VERSION = 1;
inline constexpr std::size_t FINGERPRINT_HEADER_SIZE = 4 + BLOOM_BYTES;
inline constexpr std::size_t MAX_ENTROPY_BYTES = 0xFFFF;  // the 16-bit length field

class FingerprintError {
public:
    enum class Kind : std::uint8_t { InvalidSize, InvalidMagic, UnsupportedVersion };

    static FingerprintError invalid_size() { return FingerprintError(Kind::InvalidSize, 0); }
    static FingerprintError invalid_magic() { return FingerprintError(Kind::InvalidMagic, 0); }
    static FingerprintError unsupported_version(std::uint8_t version) {
        return FingerprintError(Kind::UnsupportedVersion, version);
    }

    Kind kind() const noexcept { return kind_; }
    // "InvalidSize", "InvalidMagic" or "UnsupportedVersion(<byte>)".
    std::string text() const;

    friend bool operator==(const FingerprintError&, const FingerprintError&) = default;

private:
    FingerprintError(Kind kind, std::uint8_t version) : kind_(kind), version_(version) {}

    Kind kind_;
    std::uint8_t version_;
};

struct Fingerprint {
    std::uint8_t version = FINGERPRINT_VERSION;
    std::uint16_t entropy_len = 0;
    BloomFilter::Words bloom{};
    std::vector<std::uint8_t> entropy;

    Fingerprint() = default;
    // A profile longer than the 16-bit length field can hold is refused as a
    // broken invariant; none that the library computes comes near it.
    Fingerprint(const BloomFilter& filter, EntropyProfile profile);

    friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

using FingerprintResult = Expected<Fingerprint, FingerprintError>;

// A fingerprint's filter words and profile wherever they are kept (a record,
// a mapped file of many), for comparing without copying.
struct FingerprintView {
    FilterWords bloom;
    std::span<const std::uint8_t> entropy;

    FingerprintView(FilterWords words, std::span<const std::uint8_t> profile) noexcept
        : bloom(words), entropy(profile) {}
    // Implicit, so that every function over views takes fingerprints as they are.
    FingerprintView(const Fingerprint& fingerprint) noexcept
        : bloom(fingerprint.bloom), entropy(fingerprint.entropy) {}
};

std::size_t serialized_size(const Fingerprint& fingerprint) noexcept;
// Writes exactly serialized_size(fingerprint) bytes at out.
void serialize_into(const Fingerprint& fingerprint, std::uint8_t* out) noexcept;
std::vector<std::uint8_t> serialize(const Fingerprint& fingerprint);
FingerprintResult deserialize(const std::uint8_t* bytes, std::uint64_t size);

// Integer score 0..100 that every face reports: SCORE_ALPHA weighs the
// entropy similarity, 1 - SCORE_ALPHA the Jaccard similarity of the filters.
std::uint8_t score(FingerprintView a, FingerprintView b);

// The score's float32 mix of an entropy similarity and a Jaccard similarity:
// alpha weighs the first, 1 - alpha the second.
std::uint8_t mix_score(float entropy, float jaccard, float alpha) noexcept;

}  // namespace quorvelin
