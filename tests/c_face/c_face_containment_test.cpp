// hf_containment and hf_containment_bytes: parts and wholes found either way
// round and across sizes, the verdict following what is asked, the chance
// test hf_match's, and the refusals of the score with a plain fingerprint
// told apart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvelin.h"
#include "support/known_answers.hpp"
#include "support/quiet_banded.hpp"

namespace {

using quorvelin::testing::make_input;
using quorvelin::testing::quiet_banded;
using Bytes = std::vector<std::uint8_t>;

// Runs hf_containment on two banded fingerprints and hands back its result. The status check is an
// EXPECT, so a refused call is reported and the test goes on with whatever the call left in the
// struct. Least values of 0 and 0 read the measurements without asking anything of them.
hf_containment_result containment(const Bytes& a, const Bytes& b, std::uint8_t least_share = HF_CONTAINMENT_SHARE,
                                  std::uint32_t least_significance = HF_CONTAINMENT_SIGNIFICANCE) {
    hf_containment_result out{};
    EXPECT_EQ(hf_containment(a.data(), a.size(), b.data(), b.size(), least_share, least_significance, &out), HF_OK);
    return out;
}

// The first argument is a fingerprint, the second the raw bytes of an input that nobody has
// hashed. Swapping them compiles, since both are Bytes, but then the call gets raw data where it
// expects a fingerprint.
hf_containment_result containment_of_bytes(const Bytes& known, const Bytes& input) {
    hf_containment_result out{};
    EXPECT_EQ(hf_containment_bytes(known.data(), known.size(), input.data(), input.size(), HF_CONTAINMENT_SHARE,
                                   HF_CONTAINMENT_SIGNIFICANCE, &out),
              HF_OK);
    return out;
}

TEST(CFaceContainment, PartsAndWholesEitherWayRound) {
    // A recipe reads kind, seed, length and an optional number of bytes to skip, and "+" joins
    // pieces. So text:4:50000 is the first 50000 bytes of text:4:90000, which is what makes one a
    // part of the other.
    const Bytes whole = quiet_banded(make_input("text:4:90000"));
    const Bytes prefix = quiet_banded(make_input("text:4:50000"));
    const Bytes appended = quiet_banded(make_input("text:4:90000+rand:3:60000"));
    const Bytes far = quiet_banded(make_input("text:4:20000"));
    const Bytes random_a = quiet_banded(make_input("rand:1:90000"));
    const Bytes random_b = quiet_banded(make_input("rand:2:60000"));
    struct Case {
        const char* what;
        const Bytes* a;
        const Bytes* b;
        std::uint8_t inside;
        bool contained;
    };
    // The first two rows are one pair in both orders: the verdict stays true while the inside
    // value turns from first to second. The unrelated row still names a side, because inside says
    // which input would be the part and contained says whether it is.
    const Case cases[] = {
        {"a prefix inside its whole", &prefix, &whole, HF_INSIDE_FIRST, true},
        {"the whole holds its prefix", &whole, &prefix, HF_INSIDE_SECOND, true},
        {"a whole inside itself with data appended", &whole, &appended, HF_INSIDE_FIRST, true},
        {"unrelated random data", &random_a, &random_b, HF_INSIDE_SECOND, false},
    };
    for (const Case& c : cases) {
        const hf_containment_result found = containment(*c.a, *c.b);
        EXPECT_EQ(found.inside, c.inside) << c.what;
        EXPECT_EQ(found.contained, c.contained) << c.what;
        EXPECT_GT(found.modulus, 0U) << c.what;
        // The chance test is the match rule's.
        hf_match_result match{};
        // The least values of 0 and 0 matter only to hf_match's verdict, which is not read here;
        // its significance is the same whatever is asked.
        ASSERT_EQ(hf_match(c.a->data(), c.a->size(), c.b->data(), c.b->size(), 0, 0, &match), HF_OK);
        EXPECT_EQ(found.significance, match.significance) << c.what;
    }
    // The least values of 0 would let a measured share of 0 pass, so the false verdict below shows
    // that fingerprints of sizes this far apart are not measured at all. A modulus of 0 and
    // HF_INSIDE_NEITHER mark that outcome, while the status is still HF_OK.
    const hf_containment_result apart = containment(whole, far, 0, 0);
    EXPECT_EQ(apart.inside, HF_INSIDE_NEITHER);
    EXPECT_EQ(apart.share, 0);
    EXPECT_EQ(apart.modulus, 0U);
    EXPECT_FALSE(apart.contained);
}

TEST(CFaceContainment, VerdictFollowsWhatIsAsked) {
    const Bytes whole = quiet_banded(make_input("text:4:90000"));
    // 40000 bytes taken from offset 30000 of the whole, then 3000 bytes of other text. About 40000
    // of 43000 bytes, or 93%, come from the whole, so the largest shares asked for below should
    // lie above what is measured.
    const Bytes part = quiet_banded(make_input("text:4:40000:30000+text:8:3000"));
    // Measured once with nothing asked; the loop then holds each share and significance to these
    // values, so that the least values can change only the verdict.
    const hf_containment_result measured = containment(part, whole, 0, 0);
    // The counter is an int because the share is compared with it as a number; it is narrowed to a
    // byte only for the call. 21 shares with 4 significances make 84 verdicts.
    for (int least_share = 0; least_share <= 100; least_share += 5) {
        for (std::uint32_t least_significance : {0U, 8U, 100U, 1000U}) {
            const hf_containment_result out =
                containment(part, whole, static_cast<std::uint8_t>(least_share), least_significance);
            ASSERT_EQ(out.share, measured.share);
            ASSERT_EQ(out.significance, measured.significance);
            // Both bounds are inclusive and both must hold: a share equal to the least one passes,
            // but not with too low a significance.
            ASSERT_EQ(out.contained, out.share >= least_share && out.significance >= least_significance);
        }
    }
}

TEST(CFaceContainment, BytesAcrossSizes) {
    const Bytes known_large = quiet_banded(make_input("text:5:400000"));
    const Bytes known_small = quiet_banded(make_input("text:6:6000"));
    struct Case {
        const char* what;
        const Bytes* known;
        const char* input;
        std::uint8_t inside;
        bool contained;
    };
    // The input here is much smaller or much larger than the known one: 40000 of 400000 bytes in
    // the first row, 606000 bytes around 6000 in the second. Inside follows the sizes, second when
    // the input is the smaller and first when the known one is, also for the unrelated rows.
    const Case cases[] = {
        {"a tenth of the known input", &known_large, "text:5:40000:200000", HF_INSIDE_SECOND, true},
        {"the known input in 100 times its size", &known_small, "rand:7:300000+text:6:6000+rand:8:300000",
         HF_INSIDE_FIRST, true},
        {"an unrelated part", &known_large, "text:9:40000", HF_INSIDE_SECOND, false},
        {"an unrelated container", &known_small, "rand:7:600000", HF_INSIDE_FIRST, false},
    };
    for (const Case& c : cases) {
        const hf_containment_result found = containment_of_bytes(*c.known, make_input(c.input));
        EXPECT_EQ(found.inside, c.inside) << c.what;
        EXPECT_EQ(found.contained, c.contained) << c.what;
        // The modulus must be two to the power of the known fingerprint's band, whatever the size
        // of the input: band 3 would give 8. The 64-bit 1 keeps the shift from being done in a
        // 32-bit int.
        unsigned band = 0;
        ASSERT_EQ(hf_banded_info(c.known->data(), c.known->size(), &band, nullptr), HF_OK);
        EXPECT_EQ(found.modulus, std::uint64_t{1} << band) << c.what;
    }
}

TEST(CFaceContainment, RefusalsLeaveAZeroResult) {
    const Bytes good = quiet_banded(make_input("text:1:3000"));
    const Bytes input = make_input("text:1:3000");
    HashConfig* config = hf_config_new();
    hf_config_set_diagnostics(config, false);
    const hf_result made = hf_hash(input.data(), input.size(), config);
    hf_config_free(config);
    // The bytes are copied out before hf_result_free, because the table below keeps pointers into
    // this vector until the end of the test.
    const Bytes plain(made.data, made.data + made.len);
    hf_result_free(made);
    const Bytes garbage(3000, 0x42);
    struct Case {
        const char* what;
        const std::uint8_t* a;
        std::uint64_t a_length;
        const std::uint8_t* b;
        std::uint64_t b_length;
        std::uint8_t status;
    };
    // A null pointer with a length and a pointer with length 0 are bad arguments. A plain
    // fingerprint has its own status, apart from bytes that are no fingerprint and from a banded
    // one that lacks its last byte.
    const Case cases[] = {
        {"no first", nullptr, 5, good.data(), good.size(), HF_ERROR_INVALID_ARGUMENT},
        {"empty second", good.data(), good.size(), good.data(), 0, HF_ERROR_INVALID_ARGUMENT},
        {"plain first", plain.data(), plain.size(), good.data(), good.size(), HF_ERROR_NO_MODULUS},
        {"plain second", good.data(), good.size(), plain.data(), plain.size(), HF_ERROR_NO_MODULUS},
        {"garbage", good.data(), good.size(), garbage.data(), garbage.size(), HF_ERROR_INVALID_FINGERPRINT},
        {"cut", good.data(), good.size() - 1, good.data(), good.size(), HF_ERROR_INVALID_FINGERPRINT},
    };
    for (const Case& c : cases) {
        // Every field starts out nonzero, so the zeros checked below can only have been written by
        // the refused call.
        hf_containment_result out{7, 7, 7, 7, true};
        EXPECT_EQ(hf_containment(c.a, c.a_length, c.b, c.b_length, 0, 0, &out), c.status) << c.what;
        EXPECT_EQ(out.share, 0) << c.what;
        EXPECT_EQ(out.significance, 0U) << c.what;
        EXPECT_EQ(out.inside, HF_INSIDE_NEITHER) << c.what;
        EXPECT_EQ(out.modulus, 0U) << c.what;
        EXPECT_FALSE(out.contained) << c.what;
    }
    hf_containment_result out{};
    EXPECT_EQ(hf_containment(good.data(), good.size(), good.data(), good.size(), 0, 0, nullptr),
              HF_ERROR_INVALID_ARGUMENT);
    // The bytes form gives the same statuses for a bad known fingerprint, though the input beside
    // it is good. The two calls after these refuse an empty input and a null one.
    EXPECT_EQ(hf_containment_bytes(plain.data(), plain.size(), input.data(), input.size(), 0, 0, &out),
              HF_ERROR_NO_MODULUS);
    EXPECT_EQ(hf_containment_bytes(garbage.data(), garbage.size(), input.data(), input.size(), 0, 0, &out),
              HF_ERROR_INVALID_FINGERPRINT);
    EXPECT_EQ(hf_containment_bytes(good.data(), good.size(), input.data(), 0, 0, 0, &out), HF_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(hf_containment_bytes(good.data(), good.size(), nullptr, 10, 0, 0, &out), HF_ERROR_INVALID_ARGUMENT);
    EXPECT_STRNE(hf_error_text(HF_ERROR_NO_MODULUS), "unknown status code");
}

}  // namespace
