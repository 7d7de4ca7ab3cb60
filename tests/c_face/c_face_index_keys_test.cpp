// hf_index_keys: the engine's keys through the C face, and its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "quorvelin.h"
#include "support/known_answers.hpp"
#include "support/quiet_banded.hpp"

namespace {

using quorvelin::testing::make_input;
using quorvelin::testing::quiet_banded;
using Bytes = std::vector<std::uint8_t>;
using Keys = std::vector<std::int64_t>;

// Gives the call room for the largest number of keys, then shrinks the vector to the count
// written. Without the shrink, the unused zeros at the end would count as keys and make unrelated
// fingerprints seem to share one.
Keys keys_of(const Bytes& fingerprint) {
    Keys keys(HF_INDEX_KEYS_MAX);
    std::size_t count = 0;
    EXPECT_EQ(hf_index_keys(fingerprint.data(), fingerprint.size(), keys.data(), keys.size(), &count), HF_OK);
    keys.resize(count);
    return keys;
}

TEST(CFaceIndexKeys, CopiesAndNearCopiesShareKeys) {
    const auto original = quiet_banded(make_input("text:4:60000"));
    // Hashed a second time from the same recipe, so equal keys below show that nothing but the
    // input's bytes decides them.
    const auto copy = quiet_banded(make_input("text:4:60000"));
    // All 60000 original bytes are kept, with 200 foreign ones put in the middle. The second half
    // therefore sits 200 bytes later, and keys tied to positions in the input would not survive
    // it.
    const auto edited = quiet_banded(make_input("text:4:30000+text:5:200+text:4:30000:30000"));
    const auto keys = keys_of(original);
    ASSERT_FALSE(keys.empty());
    EXPECT_LE(keys.size(), std::size_t{HF_INDEX_KEYS_MAX});
    // Sorted order is part of what callers get, and std::set_intersection below needs it on both
    // sides.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys, keys_of(copy));
    const auto edited_keys = keys_of(edited);
    Keys common;
    std::set_intersection(keys.begin(), keys.end(), edited_keys.begin(), edited_keys.end(), std::back_inserter(common));
    // One shared key is enough for a lookup to find the edited copy; the score below then confirms
    // how near the two are.
    EXPECT_FALSE(common.empty());
    EXPECT_GE(hf_compare_banded_at_least(original.data(), original.size(), edited.data(), edited.size(), 70), 70);
}

// Indexes built on hf_index_keys (a PostgreSQL GIN index) stay valid only
// while it gives the keys it always gave: known answers, with the keys of
// hf_index_keys_v2, which never meet them.
TEST(CFaceIndexKeys, FirstKeysNeverChange) {
    struct Case {
        const char* recipe;
        std::size_t count;
        std::uint64_t hash;  // FNV-1a of the keys
    };
    for (const Case& c : {Case{"text:4:60000", 48, 0xf6d7a463411623efULL}, Case{"rand:3:300000", 72, 0x0094fa38170e22b7ULL},
                          Case{"text:2:700", 48, 0xf7b213056a98ebbdULL}}) {
        const auto fingerprint = quiet_banded(make_input(c.recipe));
        const Keys keys = keys_of(fingerprint);
        std::uint64_t hash = 1469598103934665603ULL;
        // Each key goes in whole, xor first and multiply after, with unsigned arithmetic that
        // wraps at 64 bits. The order of the keys counts as well as their values, so a reordering
        // shows up like a changed key does.
        for (const std::int64_t key : keys) hash = (hash ^ static_cast<std::uint64_t>(key)) * 1099511628211ULL;
        EXPECT_EQ(keys.size(), c.count) << c.recipe;
        EXPECT_EQ(hash, c.hash) << c.recipe;
        // The second kind of keys has its own maximum; a buffer sized for the first kind could be
        // too small, as these recipes give more keys of the second kind.
        Keys second(HF_INDEX_KEYS_V2_MAX);
        std::size_t count = 0;
        ASSERT_EQ(hf_index_keys_v2(fingerprint.data(), fingerprint.size(), second.data(), second.size(), &count), HF_OK);
        second.resize(count);
        EXPECT_TRUE(std::is_sorted(second.begin(), second.end()));
        Keys common;
        std::set_intersection(keys.begin(), keys.end(), second.begin(), second.end(), std::back_inserter(common));
        // With no key in common, a lookup by one kind cannot hit entries stored under the other.
        EXPECT_TRUE(common.empty()) << c.recipe;
        EXPECT_GT(second.size(), keys.size()) << c.recipe;
    }
}

TEST(CFaceIndexKeys, PlainFingerprintsHaveNoKeys) {
    const auto data = make_input("text:4:60000");
    const hf_result result = hf_hash(data.data(), data.size(), nullptr);
    // The two starting values tell the outcomes apart: the count must be overwritten with 0, while
    // the key must stay 7. A plain fingerprint is thus a success without keys and not a refusal,
    // and room for one key is enough.
    std::int64_t key = 7;
    std::size_t count = 99;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(hf_index_keys(result.data, result.len, &key, 1, &count), HF_OK);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count, 0U);
    EXPECT_EQ(key, 7);
    hf_result_free(result);
}

TEST(CFaceIndexKeys, RefusalsWriteNothing) {
    const auto good = quiet_banded(make_input("text:4:60000"));
    // The exact number of keys for this input, 48 by the known answers above. It sets the capacity
    // one short, 47, and the exact one at the end.
    const std::size_t needed = keys_of(good).size();
    Bytes bad_band = good;
    // Only the third byte changes and the length stays right, so the refusal must come from what
    // the bytes say. The cast keeps the sum within a byte.
    bad_band[2] = static_cast<std::uint8_t>(bad_band[2] + 1);
    const Bytes cut(good.begin(), good.begin() + 100);
    const Bytes garbage(3000, 0x42);
    // Filled with 5 so that a single key written by a refused call would show. All rows use this
    // one buffer, so it must still be untouched when the next row begins.
    Keys keys(HF_INDEX_KEYS_MAX, 5);
    struct Case {
        const char* what;
        const std::uint8_t* bytes;
        std::uint64_t length;
        std::int64_t* keys;
        std::size_t capacity;
        bool with_count;
        std::uint8_t status;
    };
    const Case cases[] = {
        {"wrong band", bad_band.data(), bad_band.size(), keys.data(), keys.size(), true, HF_ERROR_INVALID_FINGERPRINT},
        {"cut short", cut.data(), cut.size(), keys.data(), keys.size(), true, HF_ERROR_INVALID_FINGERPRINT},
        {"not a fingerprint", garbage.data(), garbage.size(), keys.data(), keys.size(), true,
         HF_ERROR_INVALID_FINGERPRINT},
        {"no bytes", nullptr, 10, keys.data(), keys.size(), true, HF_ERROR_INVALID_ARGUMENT},
        {"zero length", good.data(), 0, keys.data(), keys.size(), true, HF_ERROR_INVALID_ARGUMENT},
        {"no keys", good.data(), good.size(), nullptr, keys.size(), true, HF_ERROR_INVALID_ARGUMENT},
        {"no count", good.data(), good.size(), keys.data(), keys.size(), false, HF_ERROR_INVALID_ARGUMENT},
        {"one key short", good.data(), good.size(), keys.data(), needed - 1, true, HF_ERROR_INVALID_ARGUMENT},
    };
    for (const auto& c : cases) {
        // The count stays as it was on every refusal, also when the buffer is too small. A caller
        // cannot learn the needed size that way and should start from HF_INDEX_KEYS_MAX.
        std::size_t count = 1234;
        EXPECT_EQ(hf_index_keys(c.bytes, c.length, c.keys, c.capacity, c.with_count ? &count : nullptr), c.status)
            << c.what;
        EXPECT_EQ(count, 1234U) << c.what;
        EXPECT_TRUE(std::all_of(keys.begin(), keys.end(), [](std::int64_t key) { return key == 5; })) << c.what;
    }
    std::size_t count = 0;
    // A capacity equal to the number of keys is accepted, 48 for 48, so the refusal one below it
    // is the exact edge.
    EXPECT_EQ(hf_index_keys(good.data(), good.size(), keys.data(), needed, &count), HF_OK);
    EXPECT_EQ(count, needed);
}

}  // namespace
