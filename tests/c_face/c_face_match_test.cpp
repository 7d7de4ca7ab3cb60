// hf_match: its score is hf_compare_banded's, its verdict follows the least
// score and significance asked for, and half-full filters of unrelated
// random inputs, which the score alone ranks near edited copies, are no match.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quorvelin.h"
#include "support/known_answers.hpp"
#include "support/quiet_banded.hpp"

namespace {

using quorvelin::testing::make_input;
using quorvelin::testing::quiet_banded;
using Bytes = std::vector<std::uint8_t>;

// Runs hf_match on two banded fingerprints and returns its result, with the header's default rule
// unless the caller names another. Least values of 0 and 0 accept any score and significance,
// which is how the tests read the bare measurements.
hf_match_result matched(const Bytes& a, const Bytes& b, std::uint8_t least_score = HF_DEFAULT_MATCH_SCORE,
                        std::uint32_t least_significance = HF_MATCH_SIGNIFICANCE) {
    hf_match_result out{};
    EXPECT_EQ(hf_match(a.data(), a.size(), b.data(), b.size(), least_score, least_significance, &out), HF_OK);
    return out;
}

TEST(CFaceMatch, VerdictFollowsWhatIsAskedAndScoreIsTheBandedScore) {
    const auto text = quiet_banded(make_input("text:4:90000"));
    // 900 bytes replace as many of the original: 40000 kept, 900 foreign, then 49000 from offset
    // 41000. The 100 bytes between 40900 and 41000 are simply gone, so the rest is also shifted.
    const auto edited = quiet_banded(make_input("text:4:40000+text:9:900+text:4:49000:41000"));
    const auto appended = quiet_banded(make_input("text:4:90000+text:5:9000"));  // the next band
    const auto third = quiet_banded(make_input("text:4:30000"));                 // two bands away
    const auto random_a = quiet_banded(make_input("rand:1:90000"));
    const auto random_b = quiet_banded(make_input("rand:2:90000"));
    const Bytes* all[] = {&text, &edited, &appended, &third, &random_a, &random_b};
    // Every ordered pair is tried, each fingerprint with itself included: 36 pairs under 84 rules
    // each. Both orders are checked against hf_compare_banded called in that same order.
    for (const Bytes* a : all) {
        for (const Bytes* b : all) {
            const int score = hf_compare_banded(a->data(), a->size(), b->data(), b->size());
            const std::uint32_t significance = matched(*a, *b, 0, 0).significance;
            for (int least_score = 0; least_score <= 100; least_score += 5) {
                for (std::uint32_t least_significance : {0U, 1U, 6U, 50U}) {
                    const hf_match_result out =
                        matched(*a, *b, static_cast<std::uint8_t>(least_score), least_significance);
                    ASSERT_EQ(out.score, score);
                    ASSERT_EQ(out.significance, significance);
                    // Both bounds are inclusive and both must be met, so a high score with too low
                    // a significance is no match.
                    ASSERT_EQ(out.match, out.score >= least_score && out.significance >= least_significance);
                }
            }
        }
    }
    EXPECT_TRUE(matched(text, text, 100).match);
    EXPECT_TRUE(matched(text, edited).match);
    EXPECT_TRUE(matched(text, appended).match);
    // Two bands apart the inputs are not compared: the score is 0 although the third is a true
    // prefix of the text.
    const hf_match_result far = matched(text, third);
    EXPECT_FALSE(far.match);
    EXPECT_EQ(far.score, 0);
    // In two half-full filters a quarter of the bits are set in both and three quarters in at
    // least one, which makes the third named below. The score is therefore well above 0, and it is
    // the significance that stays under its least value.
    const hf_match_result unrelated = matched(random_a, random_b);
    EXPECT_FALSE(unrelated.match);
    EXPECT_GE(unrelated.score, 40);  // half-full filters share a third of their bits by chance
    EXPECT_LT(unrelated.significance, static_cast<std::uint32_t>(HF_MATCH_SIGNIFICANCE));
}

TEST(CFaceMatch, RefusedInputsLeaveAZeroResult) {
    const auto good = quiet_banded(make_input("text:1:3000"));
    const Bytes garbage(3000, 0x42);
    // Nonzero to begin with, so the zeros below prove that the refused call cleared the result.
    hf_match_result out{7, 7, true};
    EXPECT_EQ(hf_match(good.data(), good.size(), garbage.data(), garbage.size(), 0, 0, &out),
              HF_ERROR_INVALID_FINGERPRINT);
    EXPECT_EQ(out.score, 0);
    EXPECT_EQ(out.significance, 0U);
    EXPECT_FALSE(out.match);
    // Filled again because the refusal above has already cleared it; otherwise the next check
    // would pass even if the call wrote nothing.
    out = hf_match_result{7, 7, true};
    EXPECT_EQ(hf_match(nullptr, 5, good.data(), good.size(), 0, 0, &out), HF_ERROR_INVALID_ARGUMENT);
    EXPECT_FALSE(out.match);
    EXPECT_EQ(hf_match(good.data(), 0, good.data(), good.size(), 0, 0, &out), HF_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(hf_match(good.data(), good.size(), good.data(), good.size(), 0, 0, nullptr), HF_ERROR_INVALID_ARGUMENT);
    // A single missing byte at the end is enough to refuse a fingerprint.
    EXPECT_EQ(hf_match(good.data(), good.size() - 1, good.data(), good.size(), 0, 0, &out),
              HF_ERROR_INVALID_FINGERPRINT);
}

// hf_match_executables: its content half is hf_match at the executables'
// least values, its code half hf_match of the code fingerprints, counted
// only when both streams are long enough; without code, the content decides.
// Any banded fingerprint stands for a code fingerprint here: its length is
// the stream's.
TEST(CFaceMatch, ExecutablesRuleTakesEitherHalf) {
    const auto text = quiet_banded(make_input("text:4:90000"));
    const auto edited = quiet_banded(make_input("text:4:40000+text:9:900+text:4:49000:41000"));
    const auto random_a = quiet_banded(make_input("rand:1:90000"));
    const auto random_b = quiet_banded(make_input("rand:2:90000"));
    // Used as the code of both sides below, so the streams agree fully and only their length can
    // keep them from counting.
    const auto short_code = quiet_banded(make_input("text:6:4000"));  // a stream under HF_EXECUTABLE_LEAST_CODE
    // Absent code is passed as a null pointer with length 0, which the call accepts for either
    // side or both. The contents are always given.
    const auto decide = [](const Bytes& a, const Bytes& b, const Bytes* a_code, const Bytes* b_code) {
        hf_executables_result out{};
        EXPECT_EQ(hf_match_executables(a.data(), a.size(), b.data(), b.size(), a_code ? a_code->data() : nullptr,
                                       a_code ? a_code->size() : 0, b_code ? b_code->data() : nullptr,
                                       b_code ? b_code->size() : 0, &out),
                  HF_OK);
        return out;
    };
    // The two flags are the expected verdicts of the halves; the overall one is worked out from
    // them in the loop.
    struct Case {
        const char* name;
        const Bytes* a;
        const Bytes* b;
        const Bytes* a_code;
        const Bytes* b_code;
        bool content_match;
        bool code_match;
    } const cases[] = {
        {"content alone", &text, &edited, nullptr, nullptr, true, false},
        {"unrelated content, no code", &random_a, &random_b, nullptr, nullptr, false, false},
        {"unrelated content, one code only", &random_a, &random_b, &text, nullptr, false, false},
        {"unrelated content, related code", &random_a, &random_b, &text, &edited, false, true},
        {"unrelated content, unrelated code", &random_a, &random_b, &random_a, &random_b, false, false},
        {"identical code, a stream too short", &random_a, &random_b, &short_code, &short_code, false, false},
    };
    for (const Case& c : cases) {
        const hf_executables_result out = decide(*c.a, *c.b, c.a_code, c.b_code);
        // The content half must equal a plain hf_match under the executables' own least values,
        // which are passed here in place of the defaults.
        const hf_match_result content =
            matched(*c.a, *c.b, HF_EXECUTABLE_CONTENT_SCORE, HF_EXECUTABLE_CONTENT_SIGNIFICANCE);
        EXPECT_EQ(out.content.score, content.score) << c.name;
        EXPECT_EQ(out.content.significance, content.significance) << c.name;
        EXPECT_EQ(out.content.match, c.content_match) << c.name;
        EXPECT_EQ(out.code.match, c.code_match) << c.name;
        // Either half alone is enough, so related code makes a match of contents that have nothing
        // in common.
        EXPECT_EQ(out.match, c.content_match || c.code_match) << c.name;
        // Only score and significance are held against hf_match for the code. The verdict is left
        // out because a stream that is too short turns it down whatever the numbers say.
        if (c.a_code != nullptr && c.b_code != nullptr) {
            const hf_match_result code = matched(*c.a_code, *c.b_code, 0, 0);
            EXPECT_EQ(out.code.score, code.score) << c.name;
            EXPECT_EQ(out.code.significance, code.significance) << c.name;
        } else {
            // With one side's code absent there is nothing to compare, so the half stays zero and
            // does not refuse the call.
            EXPECT_EQ(out.code.score, 0) << c.name;
            EXPECT_EQ(out.code.significance, 0U) << c.name;
        }
    }
    const hf_executables_result same_short = decide(random_a, random_b, &short_code, &short_code);
    EXPECT_EQ(same_short.code.score, 100);  // the score is reported; the rule does not count it
}

TEST(CFaceMatch, ExecutablesRuleRefusesWhatDoesNotDecode) {
    const auto good = quiet_banded(make_input("text:1:3000"));
    const Bytes garbage(3000, 0x42);
    // Passes the code under test as the second side's, with a good one as the first side's and one
    // same fingerprint as both contents. The contents alone would match, so the false verdict
    // shows that bad code refuses the whole call and does not fall back on the content. The status
    // goes back to the caller to be compared.
    const auto refused = [&](const std::uint8_t* code, std::uint64_t code_length) {
        hf_executables_result out{{7, 7, true}, {7, 7, true}, true};
        const std::uint8_t status = hf_match_executables(good.data(), good.size(), good.data(), good.size(),
                                                         good.data(), good.size(), code, code_length, &out);
        EXPECT_FALSE(out.match);
        EXPECT_EQ(out.content.score, 0);
        EXPECT_EQ(out.code.score, 0);
        return status;
    };
    EXPECT_EQ(refused(garbage.data(), garbage.size()), HF_ERROR_INVALID_FINGERPRINT);
    EXPECT_EQ(refused(good.data(), good.size() - 1), HF_ERROR_INVALID_FINGERPRINT);
    // A code pointer with length 0 is a bad argument; only null with length 0 means that there is
    // no code.
    EXPECT_EQ(refused(good.data(), 0), HF_ERROR_INVALID_ARGUMENT);
    hf_executables_result out{};
    // Here a content fails to decode while neither side has code, which is refused with the same
    // status as bad code.
    EXPECT_EQ(hf_match_executables(garbage.data(), garbage.size(), good.data(), good.size(), nullptr, 0, nullptr, 0,
                                   &out),
              HF_ERROR_INVALID_FINGERPRINT);
    EXPECT_EQ(hf_match_executables(nullptr, 5, good.data(), good.size(), nullptr, 0, nullptr, 0, &out),
              HF_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(hf_match_executables(good.data(), good.size(), good.data(), good.size(), nullptr, 0, nullptr, 0,
                                   nullptr),
              HF_ERROR_INVALID_ARGUMENT);
}

// Sketches (hf_sketch, hf_sketch_may_match), for edited copies of text and
// of random data (half-full filters) in every size band, under the default
// rule and stricter ones: a pair that hf_match accepts is ruled out only at
// the rule's edge, where the estimate's error decides (a score within 2 of
// the least one), and rarely; most unrelated pairs are ruled out. The
// edits are chosen to put many pairs near the edges.
Bytes sketch_of(const Bytes& fingerprint) {
    // Eight bytes more than a sketch needs, so that the written count is shown to be the sketch's
    // own size and not the capacity. The spare bytes are cut off before the return, because a
    // sketch of any other length is unreadable.
    Bytes sketch(HF_SKETCH_SIZE + 8, 0);
    std::size_t written = 0;
    EXPECT_EQ(hf_sketch(fingerprint.data(), fingerprint.size(), sketch.data(), sketch.size(), &written), HF_OK);
    EXPECT_EQ(written, static_cast<std::size_t>(HF_SKETCH_SIZE));
    sketch.resize(written);
    return sketch;
}

// Returns 1 when the pair may match, 0 when it is ruled out and HF_UNREADABLE for a malformed
// sketch. A 1 is no verdict: the pair still has to go through hf_match.
int may_match(const Bytes& a, const Bytes& b, std::uint8_t least_score = HF_DEFAULT_MATCH_SCORE,
              std::uint32_t least_significance = HF_MATCH_SIGNIFICANCE) {
    return hf_sketch_may_match(a.data(), a.size(), b.data(), b.size(), least_score, least_significance);
}

TEST(CFaceSketch, NeverRulesOutAMatchAndRulesOutMostUnrelatedPairs) {
    // The first rule is the default one. The others ask for a higher score, a higher significance
    // or both, some of them with a significance of 0 so that the score decides alone.
    struct Rule {
        std::uint8_t score;
        std::uint32_t significance;
    } const rules[] = {{HF_DEFAULT_MATCH_SCORE, HF_MATCH_SIGNIFICANCE}, {44, 20}, {56, 0}, {56, 6}, {70, 0}, {80, 6}};
    // Filled in step, one entry per kind, length and seed, 18 in all. Seeds change fastest, so
    // each three in a row have the same kind and length; the unrelated pairs at the end rely on
    // this order.
    std::vector<Bytes> bases;
    std::vector<Bytes> base_sketches;
    std::size_t matches = 0;
    std::size_t ruled_out_matches = 0;
    for (const char* kind : {"text", "rand"}) {
        for (std::uint64_t length : {3000ULL, 40000ULL, 500000ULL}) {
            for (int seed = 1; seed <= 3; ++seed) {
                const std::string base = std::string(kind) + ":" + std::to_string(seed) + ":";
                // Gives the recipe of a stretch of the original: its size, then how many bytes to
                // skip before it.
                const auto part = [&](std::uint64_t size, std::uint64_t skip) {
                    return base + std::to_string(size) + ":" + std::to_string(skip);
                };
                // Foreign text for the edits. Its seeds start at 101 and so never meet the
                // originals' seeds 1 to 3.
                const std::string other = "text:" + std::to_string(seed + 100) + ":";
                const std::uint64_t third = length / 3;
                // Replaced blocks of 2% to 40%, a cut end, a grown end (the
                // last two may move the copy to a neighbouring band).
                std::vector<std::string> copies;
                for (std::uint64_t percent : {2ULL, 10ULL, 25ULL, 40ULL}) {
                    const std::uint64_t replaced = length * percent / 100;
                    // Keeps the first third, puts foreign text over the next stretch and goes on
                    // with the original behind it, so the length stays the same. For 3000 bytes
                    // and 10%: 1000 kept, 300 foreign, then 1700 from offset 1300. Even at 40% the
                    // last piece is 800 bytes, so the unsigned subtraction does not go below zero.
                    copies.push_back(part(third, 0) + "+" + other + std::to_string(replaced) + "+" +
                                     part(length - third - replaced, third + replaced));
                }
                // For 3000 bytes the cut copy has 2100 and the grown one 3000 + 1350 = 4350.
                copies.push_back(part(length * 70 / 100, 0));
                copies.push_back(part(length, 0) + "+" + other + std::to_string(length * 45 / 100));
                const Bytes original = quiet_banded(make_input(part(length, 0)));
                const Bytes original_sketch = sketch_of(original);
                for (const std::string& recipe : copies) {
                    const Bytes copy = quiet_banded(make_input(recipe));
                    const Bytes copy_sketch = sketch_of(copy);
                    for (const Rule& rule : rules) {
                        // Only pairs that the full comparison accepts under this very rule count,
                        // since ruling out the rest is what a sketch is for.
                        if (!matched(original, copy, rule.score, rule.significance).match) continue;
                        ++matches;
                        const int verdict = may_match(original_sketch, copy_sketch, rule.score, rule.significance);
                        // The verdict must not depend on which sketch comes first.
                        ASSERT_EQ(may_match(copy_sketch, original_sketch, rule.score, rule.significance), verdict);
                        if (verdict == 1) continue;
                        ++ruled_out_matches;
                        // Reached only when a true match was ruled out. Its score must then lie
                        // close above the least one: for a rule of 70, at most 72. A pair well
                        // past the edge that is ruled out fails here, however rare it is.
                        EXPECT_LE(matched(original, copy, 0, 0).score, rule.score + 2)
                            << recipe << " at " << int{rule.score} << " and " << rule.significance;

                    }
                }
                bases.push_back(original);
                base_sketches.push_back(original_sketch);
            }
        }
    }
    // 18 originals with 6 copies and 6 rules make 648 checks, of which more than 108 must be
    // matches. With few or none, the share tested on the next line would say little.
    EXPECT_GT(matches, bases.size() * 6);  // most copies match by several rules
    // At most one match in a hundred may be ruled out, written as a product to stay in whole
    // numbers: 500 matches allow 5.
    EXPECT_LE(ruled_out_matches * 100, matches) << ruled_out_matches << " of " << matches;  // most copies match by several rules
    // Inputs of one size made from different seeds share nothing.
    std::size_t unrelated = 0;
    std::size_t ruled_out = 0;
    for (std::size_t i = 0; i < bases.size(); ++i) {
        for (std::size_t j = 0; j < bases.size(); ++j) {
            // Keeps to pairs of different seeds within one group of three, as index / 3 is the
            // same for one kind and length. Each of the 6 groups gives 6 ordered pairs, 36 in all.
            if (i == j || i / 3 != j / 3) continue;
            // Makes sure that the pair is truly no match, so that ruling it out is right.
            ASSERT_FALSE(matched(bases[i], bases[j]).match);
            ++unrelated;
            // Only a 0 counts; an unreadable result would not pass for a pair ruled out.
            ruled_out += may_match(base_sketches[i], base_sketches[j]) == 0 ? 1 : 0;
        }
    }
    // At least nine in ten: of 36 pairs, 33 must be ruled out, as 32 would give 320 against 324.
    EXPECT_GE(ruled_out * 10, unrelated * 9) << ruled_out << " of " << unrelated;
}

TEST(CFaceSketch, RulesOutNothingWhereTheGateDoesNotApply) {
    const Bytes a = sketch_of(quiet_banded(make_input("text:1:40000")));
    const Bytes b = sketch_of(quiet_banded(make_input("text:2:40000")));
    const Bytes far = sketch_of(quiet_banded(make_input("text:2:400000")));  // bands apart
    // Shows first that this pair is ruled out under the default rule. Without it, the answers of 1
    // below could come from the pair itself and not from the rule asked for.
    ASSERT_EQ(may_match(a, b), 0);
    for (const std::uint8_t score : {0, 30, 43, 55}) {
        EXPECT_EQ(may_match(a, b, score, 5), 1) << int{score};  // laxer than the default rule
    }
    // The score alone is strict enough here: 56 with no significance asked still rules the pair
    // out, while 55 with a significance of 5 did not.
    EXPECT_EQ(may_match(a, b, 56, 0), 0);
    // Sketches of bands apart are never ruled out in this test, although their texts come from one
    // seed; that decision is left to hf_match.
    EXPECT_EQ(may_match(a, far), 1);
    // A sketch held against itself passes even under the strictest score and a very high
    // significance.
    EXPECT_EQ(may_match(a, a, 100, 1000), 1);
}

TEST(CFaceSketch, LayoutAndRefusals) {
    const Bytes banded = quiet_banded(make_input("text:3:40000"));
    const Bytes sketch = sketch_of(banded);
    unsigned band = 0;
    // The band is read from the fingerprint itself, to be compared with the one stored in the
    // sketch's second byte.
    ASSERT_EQ(hf_banded_info(banded.data(), banded.size(), &band, nullptr), HF_OK);
    EXPECT_EQ(sketch[0], HF_SKETCH_FORMAT);
    EXPECT_EQ(sketch[1], band);
    // Both counts are 16 bits wide with the low byte first, so the bytes 0x34 and 0x12 read as
    // 0x1234. Sketches that were stored depend on this layout.
    const unsigned fine_bits = sketch[2] | (sketch[3] << 8U);
    const unsigned coarse_bits = sketch[4] | (sketch[5] << 8U);
    EXPECT_GT(coarse_bits, 0U);
    // The coarse count can never be above the fine one, and a sketch that says otherwise is
    // refused further down.
    EXPECT_LE(coarse_bits, fine_bits);
    EXPECT_EQ(sketch_of(banded), sketch);

    // A plain fingerprint has none; what does not decode is refused, and
    // nothing is written on a refusal.
    HashConfig* config = hf_config_new();
    hf_config_set_diagnostics(config, false);
    const Bytes input = make_input("text:3:40000");
    const hf_result plain = hf_hash(input.data(), input.size(), config);
    hf_config_free(config);
    // Exactly one sketch in size and filled with 5. The plain fingerprint and all the refusals
    // share it, so any byte written by one of them shows in the check at the end.
    Bytes out(HF_SKETCH_SIZE, 5);
    std::size_t written = 1234;
    // A plain fingerprint is a success with nothing written, as with hf_index_keys. Callers must
    // look at the written count, because the status alone does not say that there is a sketch.
    EXPECT_EQ(hf_sketch(plain.data, plain.len, out.data(), out.size(), &written), HF_OK);
    EXPECT_EQ(written, 0U);
    // Freed only now, since the call above reads the result's bytes in place.
    hf_result_free(plain);
    const Bytes cut(banded.begin(), banded.end() - 1);
    struct Refusal {
        const char* what;
        const std::uint8_t* bytes;
        std::uint64_t length;
        std::uint8_t* out;
        std::size_t capacity;
        bool with_written;
        std::uint8_t status;
    } const refusals[] = {
        {"cut short", cut.data(), cut.size(), out.data(), out.size(), true, HF_ERROR_INVALID_FINGERPRINT},
        {"no bytes", nullptr, 10, out.data(), out.size(), true, HF_ERROR_INVALID_ARGUMENT},
        {"zero length", banded.data(), 0, out.data(), out.size(), true, HF_ERROR_INVALID_ARGUMENT},
        {"no out", banded.data(), banded.size(), nullptr, out.size(), true, HF_ERROR_INVALID_ARGUMENT},
        {"no written", banded.data(), banded.size(), out.data(), out.size(), false, HF_ERROR_INVALID_ARGUMENT},
        {"one byte short", banded.data(), banded.size(), out.data(), out.size() - 1, true, HF_ERROR_INVALID_ARGUMENT},
    };
    for (const Refusal& r : refusals) {
        // Set anew for each row, because a refusal must leave the count as it was. That holds for
        // a buffer one byte short too: the needed size is not reported.
        written = 1234;
        EXPECT_EQ(hf_sketch(r.bytes, r.length, r.out, r.capacity, r.with_written ? &written : nullptr), r.status)
            << r.what;
        EXPECT_EQ(written, 1234U) << r.what;
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 5; })) << r.what;
    }

    // Blobs no fingerprint gives, on either side.
    const auto changed = [&](std::size_t at, unsigned value, std::size_t width) {
        Bytes blob = sketch;
        for (std::size_t k = 0; k < width; ++k) blob[at + k] = static_cast<std::uint8_t>(value >> (8 * k));
        return blob;
    };
    Bytes longer = sketch;
    longer.push_back(0);
    // A sketch has one valid length: one byte less, one byte more and none at all are refused. The
    // other rows have the right length and a single field out of its range.
    const Bytes malformed[] = {
        Bytes(sketch.begin(), sketch.end() - 1),
        longer,
        changed(0, HF_SKETCH_FORMAT + 1, 1),
        changed(1, 0, 1),                // a plain fingerprint's band
        changed(1, 64, 1),               // past the last band
        changed(2, 8193, 2),             // more bits than a filter has
        changed(4, fine_bits + 1, 2),    // more coarse bits than fine ones
        Bytes{},
    };
    for (const Bytes& blob : malformed) {
        EXPECT_EQ(may_match(blob, sketch), HF_UNREADABLE) << blob.size();
        // The malformed sketch now comes second and under a rule of 0 and 0, which would rule
        // nothing out. The sketches are therefore checked even where the answer would otherwise be
        // 1 for any pair.
        EXPECT_EQ(may_match(sketch, blob, 0, 0), HF_UNREADABLE) << blob.size();
    }
    // A null pointer is reported as HF_UNREADABLE even with the right length, since this function
    // returns its verdict directly and has no separate status.
    EXPECT_EQ(hf_sketch_may_match(nullptr, HF_SKETCH_SIZE, sketch.data(), sketch.size(), 44, 6), HF_UNREADABLE);
}

}  // namespace
