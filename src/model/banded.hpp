#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fingerprint.hpp"
#include "policy.hpp"

namespace quorvelin {

// A fingerprint's trigger modulus follows the input's size, so two copies of
// a text whose sizes fall on either side of a step share almost no features.
// A banded fingerprint holds two ordinary fingerprints of one input, at the
// power-of-two modulus m of its size band and at 2m; inputs whose bands are
// equal or neighbours then always share one modulus.
inline constexpr std::uint8_t BANDED_MAGIC = 66;  // 'B'
inline constexpr std::uint8_t BANDED_VERSION = 1;
// Magic, version, band, a zero byte, and the input length as 8 bytes.
inline constexpr std::size_t BANDED_HEADER_SIZE = 12;

// The band of an input of length bytes (at least 1): the exponent of the
// smallest power of two that is at least max(16, length / 1200). A plain
// fingerprint made with that power as its minimum modulus has exactly that
// modulus, since it is at least length / 1200.
unsigned band_of_length(std::uint64_t length) noexcept;
inline std::uint64_t band_modulus(unsigned band) noexcept {
    return std::uint64_t{1} << band;
}

// Which halves of two records meet when they are compared: the one rule for
// the score, the screen, the tool's records and its band index. Band 0 is
// a plain fingerprint, whose modulus is not recorded: it meets a plain one,
// and both halves of a banded one (the better score counts). Banded ones
// meet at the finest modulus both carry: in the same band fine with fine,
// in neighbouring bands the lower band's coarse half with the higher band's
// fine one. Bands two or more apart meet nowhere, and such a pair scores 0.
enum class Half : std::uint8_t { Fine, Coarse };
struct Meeting {
    Half a;
    Half b;
};
struct Meetings {
    std::array<Meeting, 2> pairs{};
    std::size_t count = 0;

    const Meeting* begin() const noexcept { return pairs.data(); }
    const Meeting* end() const noexcept { return pairs.data() + count; }
};

constexpr Meetings halves_meeting(unsigned band_a, unsigned band_b) noexcept {
    constexpr Half F = Half::Fine;
    constexpr Half C = Half::Coarse;
    if (band_a == 0 && band_b == 0) return {{{{F, F}}}, 1};
    if (band_a == 0) return {{{{F, F}, {F, C}}}, 2};
    if (band_b == 0) return {{{{F, F}, {C, F}}}, 2};
    if (band_a == band_b) return {{{{F, F}}}, 1};
    if (band_b == band_a + 1) return {{{{C, F}}}, 1};
    if (band_a == band_b + 1) return {{{{F, C}}}, 1};
    return {};
}

// True when records of bands a and b can score above 0.
constexpr bool bands_meet(unsigned a, unsigned b) noexcept {
    return halves_meeting(a, b).count != 0;
}

// The bands (bit b for band b) that meet band, below BANDS.
constexpr std::uint64_t bands_meeting(unsigned band) noexcept {
    std::uint64_t bands = 0;
    for (unsigned other = 0; other < BANDS; ++other) {
        if (bands_meet(band, other)) bands |= std::uint64_t{1} << other;
    }
    return bands;
}

// A banded fingerprint wherever its halves are kept.
struct BandedView {
    std::uint64_t length;
    unsigned band;
    FingerprintView fine;
    FingerprintView coarse;
};

struct BandedFingerprint {
    std::uint64_t length = 0;  // bytes of the input
    unsigned band = MIN_BAND;
    Fingerprint fine;    // modulus 2^band
    Fingerprint coarse;  // modulus 2^(band + 1)

    BandedView view() const noexcept { return BandedView{length, band, fine, coarse}; }
    friend bool operator==(const BandedFingerprint&, const BandedFingerprint&) = default;
};

// A serialised banded fingerprint decoded without copying its profile: the
// filter words are copied into aligned storage here, the profile is viewed
// where it lies. For comparing many stored values without allocating.
class DecodedBanded {
public:
    DecodedBanded() = default;
    DecodedBanded(const DecodedBanded&) = delete;
    DecodedBanded& operator=(const DecodedBanded&) = delete;

    const BandedView& view() const noexcept { return view_; }

private:
    friend class BandedDecoder;
    BloomFilter::Words fine_words_{};
    BloomFilter::Words coarse_words_{};
    BandedView view_{0, MIN_BAND, FingerprintView(fine_words_, {}), FingerprintView(coarse_words_, {})};
};

class BandedError {
public:
    enum class Kind : std::uint8_t {
        InvalidSize,
        InvalidMagic,
        UnsupportedVersion,
        BadHalf,           // a half is not a fingerprint
        BandMismatch,      // the band is not the one of the length
        ProfileMismatch,   // a profile that no input of the length has, or halves that disagree
        FilterMismatch,    // a coarse bit the fine filter lacks
        TrailingBytes,     // bytes after the second fingerprint
    };

    BandedError(Kind kind, std::uint8_t detail = 0) : kind_(kind), detail_(detail) {}
    Kind kind() const noexcept { return kind_; }
    std::string text() const;

    friend bool operator==(const BandedError&, const BandedError&) = default;

private:
    Kind kind_;
    std::uint8_t detail_;  // the version byte for UnsupportedVersion
};

using BandedResult = Expected<BandedFingerprint, BandedError>;

std::size_t banded_serialized_size(const BandedFingerprint& banded) noexcept;
// Writes exactly banded_serialized_size(banded) bytes at out: the header,
// then the fine and the coarse fingerprint, each in its ordinary serialised
// form, so either can be passed on as a plain fingerprint.
void serialize_banded_into(const BandedFingerprint& banded, std::uint8_t* out) noexcept;
std::vector<std::uint8_t> serialize_banded(const BandedFingerprint& banded);

// Decodes and checks everything a generated banded fingerprint satisfies;
// bytes after the second fingerprint are left to the caller, which knows
// whether its buffer holds more (the tool's stores refuse them with their
// own message). A decoded record is cheap to compare: its profiles have the
// length its input gives, at most 130 bytes.
BandedResult deserialize_banded(const std::uint8_t* bytes, std::uint64_t size);

// The same checks, decoding into out, whose profiles then view bytes, which
// must outlive it, and size must be exactly the fingerprint's: a value with
// bytes appended would compare as its fingerprint while differing as bytes
// (two rows of a UNIQUE column), so it is refused (TrailingBytes). Nothing
// on success.
std::optional<BandedError> decode_banded(const std::uint8_t* bytes, std::uint64_t size, DecodedBanded& out) noexcept;

// The two fingerprints that meet when a and b are compared: at the finest
// modulus both carry. Nothing when their bands are two or more apart (their
// sizes differ by more than about twice).
std::optional<std::pair<FingerprintView, FingerprintView>> comparable_pair(const BandedView& a,
                                                                            const BandedView& b) noexcept;

// The score of two banded fingerprints: the ordinary score of their
// comparable pair, 0 when they have none.
std::uint8_t banded_score(const BandedView& a, const BandedView& b);

// True when an entropy profile of this many bytes can come from some input:
// generation never makes more than 130.
bool plausible_profile_size(std::size_t bytes) noexcept;

}  // namespace quorvelin
