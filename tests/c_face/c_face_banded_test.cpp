// The banded entry points of the C face, held to the plain ones: each half
// is what hf_hash returns, scores are those of hf_compare on the halves the
// band rule picks, and the thresholded score equals the full one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvelin.h"
#include "support/known_answers.hpp"

namespace {

using quorvelin::testing::make_input;

using Bytes = std::vector<std::uint8_t>;

// Copies the result into a vector before freeing it, so tests need no cleanup of their own. A
// refused call has null data and length 0 and becomes an empty vector.
Bytes taken(hf_result result) {
    Bytes bytes(result.data, result.data + result.len);
    hf_result_free(result);
    return bytes;
}

Bytes banded(const Bytes& data, const HashConfig* config = nullptr) {
    return taken(hf_hash_banded(data.data(), data.size(), config));
}

Bytes plain(const Bytes& data, std::uint64_t min_modulus, bool parallel) {
    HashConfig* config = hf_config_new();
    hf_config_set_min_modulus(config, min_modulus);
    hf_config_set_parallel(config, parallel);
    auto bytes = taken(hf_hash(data.data(), data.size(), config));
    hf_config_free(config);
    return bytes;
}

// The fine and the coarse fingerprint of a banded one.
std::pair<Bytes, Bytes> halves(const Bytes& banded_bytes) {
    // Both halves describe the same input and so have profiles of the same length, which makes an
    // even split after the header correct. A 64-byte input leaves 2058 bytes, or 1029 for each
    // half.
    const std::size_t half = (banded_bytes.size() - HF_BANDED_HEADER_SIZE) / 2;
    const auto start = banded_bytes.begin() + HF_BANDED_HEADER_SIZE;
    return {Bytes(start, start + static_cast<std::ptrdiff_t>(half)), Bytes(start + static_cast<std::ptrdiff_t>(half),
                                                                           banded_bytes.end())};
}

unsigned band_of(const Bytes& banded_bytes) {
    unsigned band = 0;
    std::uint64_t length = 0;
    // A failed expectation does not stop the function, so an unreadable fingerprint is reported
    // and then gives band 0.
    EXPECT_EQ(hf_banded_info(banded_bytes.data(), banded_bytes.size(), &band, &length), HF_OK);
    return band;
}

std::uint8_t compare(const Bytes& a, const Bytes& b) {
    return hf_compare(a.data(), a.size(), b.data(), b.size());
}

// Holds back the diagnostic lines that hashing writes to standard error. Only one capture can be
// open at a time, so a test that captures for itself must not use this fixture.
class CFaceBanded : public ::testing::Test {
protected:
    void SetUp() override { ::testing::internal::CaptureStderr(); }
    void TearDown() override { ::testing::internal::GetCapturedStderr(); }
};

TEST_F(CFaceBanded, HalvesAreWhatHfHashReturns) {
    for (const char* recipe : {"text:1:5000", "rand:2:45000", "text:3:1300000"}) {
        const auto data = make_input(recipe);
        for (bool parallel : {true, false}) {
            HashConfig* config = hf_config_new();
            hf_config_set_parallel(config, parallel);
            hf_config_set_min_modulus(config, 12345);  // not read
            const auto bytes = banded(data, config);
            hf_config_free(config);
            ASSERT_FALSE(bytes.empty()) << recipe;
            unsigned band = 0;
            std::uint64_t length = 0;
            ASSERT_EQ(hf_banded_info(bytes.data(), bytes.size(), &band, &length), HF_OK);
            EXPECT_EQ(length, data.size());
            const auto [fine, coarse] = halves(bytes);
            // Band b stands for modulus 2 to the power b in the fine half and twice that in the
            // coarse half: band 4 gives 16 and 32. Each half must equal hf_hash run with that
            // value as its minimum modulus.
            EXPECT_EQ(fine, plain(data, std::uint64_t{1} << band, parallel)) << recipe;
            EXPECT_EQ(coarse, plain(data, std::uint64_t{2} << band, parallel)) << recipe;
        }
    }
}

TEST_F(CFaceBanded, ScoresFollowTheBandRule) {
    // A copy with 2 KiB appended crosses a band edge; one a third the size
    // lies two bands away.
    const auto base = make_input("text:7:77000");
    const auto appended = make_input("text:7:77000+text:8:2048");
    const auto third = make_input("text:7:15000");
    const auto a = banded(base);
    const auto b = banded(appended);
    const auto c = banded(third);
    // The score checks below mean something only if the inputs really lie one and two bands apart,
    // so these are fatal.
    ASSERT_EQ(band_of(a) + 1, band_of(b));
    ASSERT_EQ(band_of(a), band_of(c) + 2);
    // The smaller input's coarse half and the larger one's fine half share a modulus, as 2 << n
    // equals 1 << (n + 1), and are the pair compared. Swapping the arguments swaps the halves. Two
    // bands apart no modulus is shared, and the score is 0.
    EXPECT_EQ(hf_compare_banded(a.data(), a.size(), b.data(), b.size()), compare(halves(a).second, halves(b).first));
    EXPECT_EQ(hf_compare_banded(b.data(), b.size(), a.data(), a.size()), compare(halves(b).first, halves(a).second));
    EXPECT_EQ(hf_compare_banded(a.data(), a.size(), c.data(), c.size()), 0);
    EXPECT_EQ(hf_compare_banded(a.data(), a.size(), a.data(), a.size()), 100);
    for (int threshold = 0; threshold <= 100; ++threshold) {
        for (const auto* other : {&a, &b, &c}) {
            const int full = hf_compare_banded(a.data(), a.size(), other->data(), other->size());
            const int at_least = hf_compare_banded_at_least(a.data(), a.size(), other->data(), other->size(),
                                                            static_cast<std::uint8_t>(threshold));
            // The thresholded call returns the full score or -1. For the input two bands away,
            // whose score is 0, threshold 0 gives 0 and threshold 1 gives -1. The results are held
            // as int so that -1 stays distinct from a score.
            EXPECT_EQ(at_least, full >= threshold ? full : -1) << threshold;
        }
    }
}

TEST_F(CFaceBanded, RefusedInputs) {
    const auto good = banded(make_input("text:1:3000"));
    const Bytes garbage(3000, 0x42);
    const std::uint8_t byte = 1;
    EXPECT_EQ(hf_hash_banded(nullptr, 10, nullptr).error_code, HF_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(hf_hash_banded(&byte, 0, nullptr).error_code, HF_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(hf_compare_banded(good.data(), good.size(), garbage.data(), garbage.size()), 0);
    EXPECT_EQ(hf_compare_banded(good.data(), good.size(), nullptr, 5), 0);
    EXPECT_EQ(hf_compare_banded(good.data(), good.size() - 1, good.data(), good.size()), 0);
    // -2 marks input that cannot be read and differs from -1 for a score below the threshold;
    // hf_compare_banded answers 0 for both unreadable and unrelated input.
    EXPECT_EQ(hf_compare_banded_at_least(good.data(), good.size(), garbage.data(), garbage.size(), 0), -2);
    EXPECT_EQ(hf_compare_banded_at_least(nullptr, 0, good.data(), good.size(), 0), -2);
    EXPECT_EQ(hf_banded_info(garbage.data(), garbage.size(), nullptr, nullptr), HF_ERROR_INVALID_FINGERPRINT);
    EXPECT_EQ(hf_banded_info(nullptr, 3, nullptr, nullptr), HF_ERROR_INVALID_ARGUMENT);
    // A plain fingerprint is not a banded one.
    const auto fine = halves(good).first;
    EXPECT_EQ(hf_compare_banded(fine.data(), fine.size(), fine.data(), fine.size()), 0);
}

TEST_F(CFaceBanded, CheckAcceptsWhatGenerationMakesAndSaysWhyNot) {
    const auto good_banded = banded(make_input("text:1:3000"));
    const auto good_plain = halves(good_banded).first;
    // The header is well formed and the length agrees with the stated 131 profile bytes, so the
    // profile's size is the only reason left to refuse it.
    Bytes long_profile(1028 + 131, 0);
    long_profile[0] = 72;
    long_profile[1] = 1;
    long_profile[2] = 131;
    Bytes bad_band = good_banded;
    // Byte 2 of the banded header is the band. A 3000-byte input belongs to band 4, so 9
    // contradicts the stored input length.
    bad_band[2] = 9;
    Bytes longer_banded = good_banded;
    longer_banded.push_back(0);
    Bytes longer_plain = good_plain;
    longer_plain.insert(longer_plain.end(), {1, 2, 3});
    struct Case {
        const char* what;
        const Bytes* bytes;
        std::uint8_t status;
        const char* reason;
    };
    const Case cases[] = {
        {"plain", &good_plain, HF_OK, ""},
        {"banded", &good_banded, HF_OK, ""},
        {"profile of 131 bytes", &long_profile, HF_ERROR_INVALID_FINGERPRINT,
         "entropy profile of 131 bytes, longer than any input gives"},
        {"wrong band", &bad_band, HF_ERROR_INVALID_FINGERPRINT, "its band does not belong to its input length"},
        {"banded with a byte appended", &longer_banded, HF_ERROR_INVALID_FINGERPRINT, "it has bytes after its end"},
        {"plain with bytes appended", &longer_plain, HF_ERROR_INVALID_FINGERPRINT, "it has 3 bytes after its end"},
    };
    for (const auto& c : cases) {
        char reason[128] = "untouched";
        EXPECT_EQ(hf_check(c.bytes->data(), c.bytes->size(), reason, sizeof reason), c.status) << c.what;
        // The reason is compared for refusals only; accepted cases check the status alone.
        if (c.status != HF_OK) {
            EXPECT_STREQ(reason, c.reason) << c.what;
        }
    }
    // Eight bytes hold the seven letters of "Invalid" and the terminating NUL.
    char reason[8];
    const Bytes short_plain(good_plain.begin(), good_plain.begin() + 100);
    EXPECT_EQ(hf_check(short_plain.data(), short_plain.size(), reason, sizeof reason), HF_ERROR_INVALID_FINGERPRINT);
    EXPECT_STREQ(reason, "Invalid");  // cut to fit, NUL-terminated
    EXPECT_EQ(hf_check(nullptr, 0, nullptr, 0), HF_ERROR_INVALID_ARGUMENT);
}

// A banded fingerprint with bytes appended is not the fingerprint: every
// function that takes one refuses it, so that a value and its longer copy
// can never both pass as the same fingerprint.
TEST_F(CFaceBanded, BytesAfterTheEndAreRefusedEverywhere) {
    const auto good = banded(make_input("text:1:3000"));
    // The tails are a single zero, seven other bytes and a second complete fingerprint, so neither
    // padding nor a valid continuation is let through.
    for (const Bytes& tail : {Bytes{0}, Bytes(7, 0x42), good}) {
        Bytes longer = good;
        longer.insert(longer.end(), tail.begin(), tail.end());
        EXPECT_EQ(hf_check(longer.data(), longer.size(), nullptr, 0), HF_ERROR_INVALID_FINGERPRINT);
        EXPECT_EQ(hf_compare_banded(longer.data(), longer.size(), good.data(), good.size()), 0);
        EXPECT_EQ(hf_compare_banded_at_least(good.data(), good.size(), longer.data(), longer.size(), 0), HF_UNREADABLE);
        hf_match_result match{};
        EXPECT_EQ(hf_match(longer.data(), longer.size(), good.data(), good.size(), 0, 0, &match),
                  HF_ERROR_INVALID_FINGERPRINT);
        hf_containment_result containment{};
        // The longer value is the second argument here and the first in hf_match, so both
        // positions see a refusal.
        EXPECT_EQ(hf_containment(good.data(), good.size(), longer.data(), longer.size(), 0, 0, &containment),
                  HF_ERROR_INVALID_FINGERPRINT);
        EXPECT_EQ(hf_banded_info(longer.data(), longer.size(), nullptr, nullptr), HF_ERROR_INVALID_FINGERPRINT);
        std::int64_t keys[HF_INDEX_KEYS_MAX];
        std::size_t count = 0;
        EXPECT_EQ(hf_index_keys(longer.data(), longer.size(), keys, HF_INDEX_KEYS_MAX, &count),
                  HF_ERROR_INVALID_FINGERPRINT);
    }
}

TEST(CFaceDiagnostics, LinesCanBeTurnedOff) {
    const auto data = make_input("text:1:3000");
    HashConfig* config = hf_config_new();
    ::testing::internal::CaptureStderr();
    // A banded hash writes one line for each half. For 3000 bytes these show moduli 16 and 32, the
    // pair of band 4.
    hf_result_free(hf_hash_banded(data.data(), data.size(), config));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "DEBUG: file_size=3000, target_features=1200, min_modulus=16, calculated_modulus=16\n"
              "DEBUG: file_size=3000, target_features=1200, min_modulus=32, calculated_modulus=32\n");
    hf_config_set_diagnostics(config, false);
    ::testing::internal::CaptureStderr();
    const auto quiet_plain = taken(hf_hash(data.data(), data.size(), config));
    const auto quiet_banded = taken(hf_hash_banded(data.data(), data.size(), config));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    hf_config_free(config);
    ::testing::internal::CaptureStderr();
    // Turning diagnostics off must not change the result, so the quiet fingerprints are compared
    // with ones made under the default configuration. That configuration prints, hence the capture
    // around these calls.
    EXPECT_EQ(quiet_plain, taken(hf_hash(data.data(), data.size(), nullptr)));
    EXPECT_EQ(quiet_banded, banded(data));
    ::testing::internal::GetCapturedStderr();
}

}  // namespace
