// What the public header names beyond the functions' results: the version,
// status texts, the magic bytes, the thresholded comparison's two other
// results, and banded bytes pinned by literal known answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quorvelin.h"
#include "support/known_answers.hpp"

namespace {

using quorvelin::testing::known_answers;
using quorvelin::testing::make_input;
using quorvelin::testing::to_hex;

// Stderr is captured around the loop because the null config leaves the hash's diagnostics as they
// are by default; the captured text is thrown away.
TEST(CFaceHeader, KnownBandedFingerprints) {
    ::testing::internal::CaptureStderr();
    // Each record has two fields, the recipe of an input and the expected fingerprint in hex.
    const auto records = known_answers("banded", 2);
    // Without this an empty list of answers would skip the loop and pass.
    ASSERT_FALSE(records.empty());
    for (const auto& record : records) {
        const auto data = make_input(record.fields[0]);
        const hf_result result = hf_hash_banded(data.data(), data.size(), nullptr);
        ASSERT_EQ(result.error_code, HF_OK);
        EXPECT_EQ(to_hex(result.data, result.len), record.fields[1]) << "line " << record.line;
        hf_result_free(result);
    }
    ::testing::internal::GetCapturedStderr();
}

TEST(CFaceHeader, VersionAndStatusTexts) {
    EXPECT_STREQ(hf_version(), QUORVELIN_VERSION_STRING);
    const std::uint8_t codes[] = {HF_OK,
                                  HF_ERROR_NO_MODULUS,
                                  HF_ERROR_FILE_CHANGED,
                                  HF_ERROR_FILE,
                                  HF_ERROR_STREAM_LENGTH,
                                  HF_ERROR_INVALID_FINGERPRINT,
                                  HF_ERROR_GENERATION,
                                  HF_ERROR_INVALID_ARGUMENT};
    // The texts are copied into strings, so the comparisons below are of characters and not of
    // pointers.
    std::vector<std::string> texts;
    for (const std::uint8_t code : codes) texts.emplace_back(hf_error_text(code));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_NE(texts[i], "unknown status code") << int{codes[i]};
        // Each text is held against those before it, 28 pairs for 8 codes, so no two codes may
        // share a text.
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(texts[i], texts[j]);
    }
    // 7 must stay without a meaning: a new status with that value and a text of its own would fail
    // here.
    EXPECT_STREQ(hf_error_text(7), "unknown status code");
}

TEST(CFaceHeader, NamedMagicBytesAndThresholdResults) {
    const auto data = make_input("text:1:5000");
    hf_result plain = hf_hash(data.data(), data.size(), nullptr);
    hf_result banded = hf_hash_banded(data.data(), data.size(), nullptr);
    ASSERT_EQ(plain.error_code, HF_OK);
    ASSERT_EQ(banded.error_code, HF_OK);
    EXPECT_EQ(plain.data[0], HF_PLAIN_MAGIC);
    EXPECT_EQ(banded.data[0], HF_BANDED_MAGIC);
    // The bound is inclusive: a score of 100 reaches a least value of 100 and is returned as the
    // score.
    EXPECT_EQ(hf_compare_banded_at_least(banded.data, banded.len, banded.data, banded.len, 100), 100);
    // A bound of 0, which any score reaches, still does not turn a plain fingerprint into a score.
    EXPECT_EQ(hf_compare_banded_at_least(banded.data, banded.len, plain.data, plain.len, 0), HF_UNREADABLE);
    const auto other = make_input("rand:2:5000");
    hf_result unrelated = hf_hash_banded(other.data(), other.size(), nullptr);
    EXPECT_EQ(hf_compare_banded_at_least(banded.data, banded.len, unrelated.data, unrelated.len, 100),
              HF_BELOW_THRESHOLD);
    // The loop copies the structs but not the bytes they point to, so each buffer is freed once,
    // after its last use.
    for (hf_result result : {plain, banded, unrelated}) hf_result_free(result);
}

}  // namespace
