#include "banded.hpp"

#include <algorithm>
#include <bit>

namespace quorvelin {
namespace {

constexpr std::uint64_t BAND_FEATURES = 1200;  // the features a fingerprint aims at
constexpr std::size_t MAX_COMPUTED_PROFILE = 130;

std::uint64_t load_le64(const std::uint8_t* p) noexcept {
    std::uint64_t value = 0;
    for (int b = 7; b >= 0; --b) value = (value << 8) | p[b];
    return value;
}

}  // namespace

unsigned band_of_length(std::uint64_t length) noexcept {
    const std::uint64_t floor = std::max<std::uint64_t>(band_modulus(MIN_BAND), length / BAND_FEATURES);
    return static_cast<unsigned>(std::bit_width(floor - 1));
}

std::string BandedError::text() const {
    switch (kind_) {
        case Kind::InvalidSize: return "too short for its declared length";
        case Kind::InvalidMagic: return "not a banded fingerprint (wrong first byte)";
        case Kind::UnsupportedVersion: return "unsupported banded version " + std::to_string(detail_);
        case Kind::BadHalf: return "one of its two fingerprints does not decode";
        case Kind::BandMismatch: return "its band does not belong to its input length";
        case Kind::ProfileMismatch: return "its entropy profiles do not fit its input length";
        case Kind::FilterMismatch: return "its coarse filter has bits its fine filter lacks";
    }
    raise_abort("unknown BandedError kind");
}

bool plausible_profile_size(std::size_t bytes) noexcept {
    return bytes <= MAX_COMPUTED_PROFILE;
}

std::size_t banded_serialized_size(const BandedFingerprint& banded) noexcept {
    return BANDED_HEADER_SIZE + serialized_size(banded.fine) + serialized_size(banded.coarse);
}

void serialize_banded_into(const BandedFingerprint& banded, std::uint8_t* out) noexcept {
    out[0] = BANDED_MAGIC;
    out[1] = BANDED_VERSION;
    out[2] = static_cast<std::uint8_t>(banded.band);
    out[3] = 0;
    for (int b = 0; b < 8; ++b) out[4 + b] = static_cast<std::uint8_t>(banded.length >> (8 * b));
    serialize_into(banded.fine, out + BANDED_HEADER_SIZE);
    serialize_into(banded.coarse, out + BANDED_HEADER_SIZE + serialized_size(banded.fine));
}

std::vector<std::uint8_t> serialize_banded(const BandedFingerprint& banded) {
    std::vector<std::uint8_t> out(banded_serialized_size(banded));
    serialize_banded_into(banded, out.data());
    return out;
}

BandedResult deserialize_banded(const std::uint8_t* bytes, std::uint64_t size) {
    using Kind = BandedError::Kind;
    if (size < BANDED_HEADER_SIZE + 2 * FINGERPRINT_HEADER_SIZE) return Unexpected{BandedError(Kind::InvalidSize)};
    if (bytes[0] != BANDED_MAGIC) return Unexpected{BandedError(Kind::InvalidMagic)};
    if (bytes[1] != BANDED_VERSION) return Unexpected{BandedError(Kind::UnsupportedVersion, bytes[1])};
    BandedFingerprint banded;
    banded.length = load_le64(bytes + 4);
    banded.band = bytes[2];
    if (banded.length == 0 || bytes[3] != 0 || banded.band != band_of_length(banded.length)) {
        return Unexpected{BandedError(Kind::BandMismatch)};
    }
    // The profile length is known from the input length, so both halves'
    // extent is known before either is decoded.
    const std::size_t profile = entropy_profile_size(banded.length);
    const std::uint64_t half = FINGERPRINT_HEADER_SIZE + profile;
    if (size - BANDED_HEADER_SIZE < 2 * half) return Unexpected{BandedError(Kind::InvalidSize)};
    auto fine = deserialize(bytes + BANDED_HEADER_SIZE, half);
    auto coarse = deserialize(bytes + BANDED_HEADER_SIZE + half, half);
    if (!fine || !coarse) {
        // A half too short for its own length field declares a profile
        // longer than the input length allows.
        const bool short_half = (!fine && fine.error() == FingerprintError::invalid_size()) ||
                                (!coarse && coarse.error() == FingerprintError::invalid_size());
        return Unexpected{BandedError(short_half ? Kind::ProfileMismatch : Kind::BadHalf)};
    }
    if (fine->entropy.size() != profile || fine->entropy != coarse->entropy) {
        return Unexpected{BandedError(Kind::ProfileMismatch)};
    }
    for (std::size_t i = 0; i < BLOOM_WORDS; ++i) {
        // Every trigger at 2m is one at m, in whichever chunks the scan ran.
        if ((coarse->bloom[i] & ~fine->bloom[i]) != 0) return Unexpected{BandedError(Kind::FilterMismatch)};
    }
    banded.fine = std::move(fine).value();
    banded.coarse = std::move(coarse).value();
    return banded;
}

std::optional<std::pair<const Fingerprint*, const Fingerprint*>> comparable_pair(const BandedFingerprint& a,
                                                                                  const BandedFingerprint& b) noexcept {
    if (a.band == b.band) return std::pair{&a.fine, &b.fine};
    if (b.band == a.band + 1) return std::pair{&a.coarse, &b.fine};
    if (a.band == b.band + 1) return std::pair{&a.fine, &b.coarse};
    return std::nullopt;
}

std::uint8_t banded_score(const BandedFingerprint& a, const BandedFingerprint& b) {
    const auto pair = comparable_pair(a, b);
    return pair ? score(*pair->first, *pair->second) : 0;
}

}  // namespace quorvelin
