/*
 * Encodes, decodes and compares banded fingerprints. Both ways of decoding go through
 * BandedDecoder: decode_banded leaves the profiles viewing the caller's bytes, while
 * deserialize_banded copies everything into an owning value. Scoring first picks the two halves
 * that share a modulus, then hands them to the ordinary score.
 */
#include "banded.hpp"

#include <algorithm>
#include <bit>

#include "utils/little_endian.hpp"

namespace quorvelin {
// bit_width(floor - 1) is the base-2 logarithm rounded up. A length of 12000 gives 10, raised to
// 16, and bit_width(15) is 4; 24000 gives 20, and bit_width(19) is 5. The lower bound also keeps
// the subtraction from wrapping.
unsigned band_of_length(std::uint64_t length) noexcept {
    const std::uint64_t floor = std::max<std::uint64_t>(band_modulus(MIN_BAND), length / TARGET_FEATURES);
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
        case Kind::TrailingBytes: return "it has bytes after its end";
    }
    raise_abort("unknown BandedError kind");
}

bool plausible_profile_size(std::size_t bytes) noexcept {
    return bytes <= MAX_GENERATED_PROFILE;
}

std::size_t banded_serialized_size(const BandedFingerprint& banded) noexcept {
    return BANDED_HEADER_SIZE + serialized_size(banded.fine) + serialized_size(banded.coarse);
}

void serialize_banded_into(const BandedFingerprint& banded, std::uint8_t* out) noexcept {
    out[0] = BANDED_MAGIC;
    out[1] = BANDED_VERSION;
    out[2] = static_cast<std::uint8_t>(banded.band);
    // The decoder refuses anything but 0 here, as a BandMismatch.
    out[3] = 0;
    store_le64(out + 4, banded.length);
    serialize_into(banded.fine, out + BANDED_HEADER_SIZE);
    serialize_into(banded.coarse, out + BANDED_HEADER_SIZE + serialized_size(banded.fine));
}

std::vector<std::uint8_t> serialize_banded(const BandedFingerprint& banded) {
    std::vector<std::uint8_t> out(banded_serialized_size(banded));
    serialize_banded_into(banded, out.data());
    return out;
}

// Reads both halves of a banded fingerprint into a DecodedBanded; the one
// place where a banded fingerprint's consistency is checked.
class BandedDecoder {
public:
    static std::optional<BandedError> decode(const std::uint8_t* bytes, std::uint64_t size, DecodedBanded& out,
                                             bool whole) noexcept {
        using Kind = BandedError::Kind;
        // The size of two halves with empty profiles. Past this check the fixed header reads below
        // stay inside the buffer.
        if (size < BANDED_HEADER_SIZE + 2 * FINGERPRINT_HEADER_SIZE) return BandedError(Kind::InvalidSize);
        if (bytes[0] != BANDED_MAGIC) return BandedError(Kind::InvalidMagic);
        if (bytes[1] != BANDED_VERSION) return BandedError(Kind::UnsupportedVersion, bytes[1]);
        const std::uint64_t length = load_le64(bytes + 4);
        const unsigned band = bytes[2];
        // The band repeats what the length already says, so it is recomputed and must agree: a
        // length of 24000 needs band 5.
        if (length == 0 || bytes[3] != 0 || band != band_of_length(length)) return BandedError(Kind::BandMismatch);
        // The profile length is known from the input length, so both halves'
        // extent is known before either is read.
        const std::size_t profile = entropy_profile_size(length);
        const std::uint64_t half = FINGERPRINT_HEADER_SIZE + profile;
        // size is already known to exceed the header, so the subtraction cannot wrap. After this
        // check both halves lie wholly inside the buffer.
        if (size - BANDED_HEADER_SIZE < 2 * half) return BandedError(Kind::InvalidSize);
        const std::uint8_t* fine = bytes + BANDED_HEADER_SIZE;
        const std::uint8_t* coarse = fine + half;
        for (const std::uint8_t* part : {fine, coarse}) {
            if (part[0] != FINGERPRINT_MAGIC || part[1] != FINGERPRINT_VERSION) return BandedError(Kind::BadHalf);
            // Bytes 2 and 3 hold the profile length, low byte first: 300 would be stored as 44, 1.
            if (part[2] + 256U * part[3] != profile) return BandedError(Kind::ProfileMismatch);
        }
        // Checked once the halves agree on their extent, so that a header
        // whose length gives another extent is said to be that.
        if (whole && size - BANDED_HEADER_SIZE > 2 * half) return BandedError(Kind::TrailingBytes);
        // Both halves describe one input, so their profiles must be equal byte for byte; that lets
        // a single levels span serve both views below.
        if (!std::equal(fine + FINGERPRINT_HEADER_SIZE, fine + half, coarse + FINGERPRINT_HEADER_SIZE)) {
            return BandedError(Kind::ProfileMismatch);
        }
        // out is written from here on and the filter check can still fail, so its view is
        // meaningful only after success.
        load_le64_words(fine + 4, out.fine_words_.data(), BLOOM_WORDS);
        load_le64_words(coarse + 4, out.coarse_words_.data(), BLOOM_WORDS);
        // Every trigger at 2m is one at m, in whichever chunks the scan ran.
        std::uint64_t coarse_only = 0;
        // Gathers the bits that are set in the coarse filter alone: coarse 0110 with fine 0100
        // leaves 0010, which is refused.
        for (std::size_t i = 0; i < BLOOM_WORDS; ++i) coarse_only |= out.coarse_words_[i] & ~out.fine_words_[i];
        if (coarse_only != 0) return BandedError(Kind::FilterMismatch);
        const std::span<const std::uint8_t> levels(fine + FINGERPRINT_HEADER_SIZE, profile);
        // The views point into out's own word arrays, so out must outlive any copy of its view.
        out.view_ = BandedView{length, band, FingerprintView(out.fine_words_, levels),
                               FingerprintView(out.coarse_words_, levels)};
        return std::nullopt;
    }
};

std::optional<BandedError> decode_banded(const std::uint8_t* bytes, std::uint64_t size, DecodedBanded& out) noexcept {
    return BandedDecoder::decode(bytes, size, out, true);
}

BandedResult deserialize_banded(const std::uint8_t* bytes, std::uint64_t size) {
    DecodedBanded decoded;
    // The view points into decoded, which is local, and into bytes, so everything is copied before
    // returning. Passing false accepts bytes after the second half.
    if (const auto error = BandedDecoder::decode(bytes, size, decoded, false)) return Unexpected{*error};
    const BandedView& view = decoded.view();
    BandedFingerprint banded;
    banded.length = view.length;
    banded.band = view.band;
    for (Fingerprint* half : {&banded.fine, &banded.coarse}) {
        half->entropy.assign(view.fine.entropy.begin(), view.fine.entropy.end());
        // The cast loses nothing: the decoder matched this length against a 16-bit field.
        half->entropy_len = static_cast<std::uint16_t>(half->entropy.size());
    }
    std::copy(view.fine.bloom.begin(), view.fine.bloom.end(), banded.fine.bloom.begin());
    std::copy(view.coarse.bloom.begin(), view.coarse.bloom.end(), banded.coarse.bloom.begin());
    return banded;
}

std::optional<std::pair<FingerprintView, FingerprintView>> comparable_pair(const BandedView& a,
                                                                            const BandedView& b) noexcept {
    const Meetings meetings = halves_meeting(a.band, b.band);
    if (meetings.count == 0) return std::nullopt;
    // Two pairs arise only when one band is 0, the mark of a plain fingerprint, so for banded ones
    // the first pair is the whole answer. Bands 5 and 6 pair a's coarse half with b's fine one,
    // both at modulus 64.
    const Meeting m = meetings.pairs[0];
    return std::pair{m.a == Half::Fine ? a.fine : a.coarse, m.b == Half::Fine ? b.fine : b.coarse};
}

std::uint8_t banded_score(const BandedView& a, const BandedView& b) {
    const auto pair = comparable_pair(a, b);
    return pair ? score(pair->first, pair->second) : 0;
}

}  // namespace quorvelin
