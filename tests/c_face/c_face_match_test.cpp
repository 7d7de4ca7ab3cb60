// hf_match: its score is hf_compare_banded's, its verdict follows the least
// score and significance asked for, and half-full filters of unrelated
// random inputs, which the score alone ranks near edited copies, are no match.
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

hf_match_result matched(const Bytes& a, const Bytes& b, std::uint8_t least_score = HF_DEFAULT_MATCH_SCORE,
                        std::uint32_t least_significance = HF_MATCH_SIGNIFICANCE) {
    hf_match_result out{};
    EXPECT_EQ(hf_match(a.data(), a.size(), b.data(), b.size(), least_score, least_significance, &out), HF_OK);
    return out;
}

TEST(CFaceMatch, VerdictFollowsWhatIsAskedAndScoreIsTheBandedScore) {
    const auto text = quiet_banded(make_input("text:4:90000"));
    const auto edited = quiet_banded(make_input("text:4:40000+text:9:900+text:4:49000:41000"));
    const auto appended = quiet_banded(make_input("text:4:90000+text:5:9000"));  // the next band
    const auto third = quiet_banded(make_input("text:4:30000"));                 // two bands away
    const auto random_a = quiet_banded(make_input("rand:1:90000"));
    const auto random_b = quiet_banded(make_input("rand:2:90000"));
    const Bytes* all[] = {&text, &edited, &appended, &third, &random_a, &random_b};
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
                    ASSERT_EQ(out.match, out.score >= least_score && out.significance >= least_significance);
                }
            }
        }
    }
    EXPECT_TRUE(matched(text, text, 100).match);
    EXPECT_TRUE(matched(text, edited).match);
    EXPECT_TRUE(matched(text, appended).match);
    const hf_match_result far = matched(text, third);
    EXPECT_FALSE(far.match);
    EXPECT_EQ(far.score, 0);
    const hf_match_result unrelated = matched(random_a, random_b);
    EXPECT_FALSE(unrelated.match);
    EXPECT_GE(unrelated.score, 40);  // half-full filters share a third of their bits by chance
    EXPECT_LT(unrelated.significance, static_cast<std::uint32_t>(HF_MATCH_SIGNIFICANCE));
}

TEST(CFaceMatch, RefusedInputsLeaveAZeroResult) {
    const auto good = quiet_banded(make_input("text:1:3000"));
    const Bytes garbage(3000, 0x42);
    hf_match_result out{7, 7, true};
    EXPECT_EQ(hf_match(good.data(), good.size(), garbage.data(), garbage.size(), 0, 0, &out),
              HF_ERROR_INVALID_FINGERPRINT);
    EXPECT_EQ(out.score, 0);
    EXPECT_EQ(out.significance, 0U);
    EXPECT_FALSE(out.match);
    out = hf_match_result{7, 7, true};
    EXPECT_EQ(hf_match(nullptr, 5, good.data(), good.size(), 0, 0, &out), HF_ERROR_INVALID_ARGUMENT);
    EXPECT_FALSE(out.match);
    EXPECT_EQ(hf_match(good.data(), 0, good.data(), good.size(), 0, 0, &out), HF_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(hf_match(good.data(), good.size(), good.data(), good.size(), 0, 0, nullptr), HF_ERROR_INVALID_ARGUMENT);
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
    const auto short_code = quiet_banded(make_input("text:6:4000"));  // a stream under HF_EXECUTABLE_LEAST_CODE
    const auto decide = [](const Bytes& a, const Bytes& b, const Bytes* a_code, const Bytes* b_code) {
        hf_executables_result out{};
        EXPECT_EQ(hf_match_executables(a.data(), a.size(), b.data(), b.size(), a_code ? a_code->data() : nullptr,
                                       a_code ? a_code->size() : 0, b_code ? b_code->data() : nullptr,
                                       b_code ? b_code->size() : 0, &out),
                  HF_OK);
        return out;
    };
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
        const hf_match_result content =
            matched(*c.a, *c.b, HF_EXECUTABLE_CONTENT_SCORE, HF_EXECUTABLE_CONTENT_SIGNIFICANCE);
        EXPECT_EQ(out.content.score, content.score) << c.name;
        EXPECT_EQ(out.content.significance, content.significance) << c.name;
        EXPECT_EQ(out.content.match, c.content_match) << c.name;
        EXPECT_EQ(out.code.match, c.code_match) << c.name;
        EXPECT_EQ(out.match, c.content_match || c.code_match) << c.name;
        if (c.a_code != nullptr && c.b_code != nullptr) {
            const hf_match_result code = matched(*c.a_code, *c.b_code, 0, 0);
            EXPECT_EQ(out.code.score, code.score) << c.name;
            EXPECT_EQ(out.code.significance, code.significance) << c.name;
        } else {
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
    EXPECT_EQ(refused(good.data(), 0), HF_ERROR_INVALID_ARGUMENT);
    hf_executables_result out{};
    EXPECT_EQ(hf_match_executables(garbage.data(), garbage.size(), good.data(), good.size(), nullptr, 0, nullptr, 0,
                                   &out),
              HF_ERROR_INVALID_FINGERPRINT);
    EXPECT_EQ(hf_match_executables(nullptr, 5, good.data(), good.size(), nullptr, 0, nullptr, 0, &out),
              HF_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(hf_match_executables(good.data(), good.size(), good.data(), good.size(), nullptr, 0, nullptr, 0,
                                   nullptr),
              HF_ERROR_INVALID_ARGUMENT);
}

}  // namespace
