/*
 * Converts fingerprints to and from a flat byte record and scores one against another. The record
 * is a magic byte, a version byte, a 16-bit profile length, the filter words and then the profile,
 * with numbers little-endian. Writer and reader each spell out these offsets, so a layout change
 * must touch both. Scoring needs no record: it reduces two views to an entropy and a Jaccard
 * similarity and mixes them into one integer.
 */
#include "fingerprint.hpp"

#include <cmath>

#include "utils/little_endian.hpp"

namespace quorvelin {

std::string FingerprintError::text() const {
    switch (kind_) {
        case Kind::InvalidSize: return "InvalidSize";
        case Kind::InvalidMagic: return "InvalidMagic";
        case Kind::UnsupportedVersion: return "UnsupportedVersion(" + std::to_string(version_) + ")";
    }
    raise_abort("unknown FingerprintError kind");
}

Fingerprint::Fingerprint(const BloomFilter& filter, EntropyProfile profile) : entropy(std::move(profile)) {
    // Must come before the narrowing below, where a length of 65536 would become 0. The parameter
    // has been moved from by now, so the member is read.
    check(entropy.size() <= MAX_ENTROPY_BYTES, "entropy profile longer than 65535 bytes");
    entropy_len = static_cast<std::uint16_t>(entropy.size());
    bloom = filter.words();
}

std::size_t serialized_size(const Fingerprint& fingerprint) noexcept {
    return FINGERPRINT_HEADER_SIZE + fingerprint.entropy.size();
}

// The header takes entropy_len while the copy takes the vector's own size, so the two must agree.
void serialize_into(const Fingerprint& fingerprint, std::uint8_t* out) noexcept {
    out[0] = FINGERPRINT_MAGIC;
    out[1] = fingerprint.version;
    out[2] = static_cast<std::uint8_t>(fingerprint.entropy_len & 0xFF);
    out[3] = static_cast<std::uint8_t>(fingerprint.entropy_len >> 8);
    store_le64_words(out + 4, fingerprint.bloom.data(), BLOOM_WORDS);
    std::copy(fingerprint.entropy.begin(), fingerprint.entropy.end(), out + FINGERPRINT_HEADER_SIZE);
}

std::vector<std::uint8_t> serialize(const Fingerprint& fingerprint) {
    std::vector<std::uint8_t> out(serialized_size(fingerprint));
    serialize_into(fingerprint, out.data());
    return out;
}

FingerprintResult deserialize(const std::uint8_t* bytes, std::uint64_t size) {
    // Covers every fixed-offset read below and keeps the later subtraction from wrapping.
    if (size < FINGERPRINT_HEADER_SIZE) return Unexpected{FingerprintError::invalid_size()};
    if (bytes[0] != FINGERPRINT_MAGIC) return Unexpected{FingerprintError::invalid_magic()};
    if (bytes[1] != FINGERPRINT_VERSION) {
        return Unexpected{FingerprintError::unsupported_version(bytes[1])};
    }
    const std::size_t entropy_len = bytes[2] + 256U * bytes[3];
    // Only a shortfall is refused; bytes beyond the profile are ignored.
    if (size - FINGERPRINT_HEADER_SIZE < entropy_len) {
        return Unexpected{FingerprintError::invalid_size()};
    }
    Fingerprint fingerprint;
    fingerprint.entropy_len = static_cast<std::uint16_t>(entropy_len);
    load_le64_words(bytes + 4, fingerprint.bloom.data(), BLOOM_WORDS);
    fingerprint.entropy.assign(bytes + FINGERPRINT_HEADER_SIZE, bytes + FINGERPRINT_HEADER_SIZE + entropy_len);
    return fingerprint;
}

std::uint8_t score(FingerprintView a, FingerprintView b) {
    return mix_score(entropy_similarity(a.entropy, b.entropy), jaccard_of_words(a.bloom, b.bloom), SCORE_ALPHA);
}

std::uint8_t mix_score(float entropy, float jaccard, float alpha) noexcept {
    // Each step is rounded to float32 in this order; the order decides ties
    // (E = 0.5, J = 1 lands halfway and rounds up to a score of 85).
    const float t1 = entropy * alpha;
    const float t2 = 1.0F - alpha;
    const float t3 = t2 * jaccard;
    float s = t1 + t3;
    s = s * 100.0F;
    // Fractions are dropped: E = 0.5 and J = 0.25 give about 32.5, so 32.
    float f = floorf(s);
    f = std::min(f, 100.0F);
    f = std::max(f, 0.0F);
    // A NaN alpha would survive both clamps; no caller passes one, but the
    // conversion below must never see it.
    if (std::isnan(f)) return 0;
    return static_cast<std::uint8_t>(f);
}

}  // namespace quorvelin
