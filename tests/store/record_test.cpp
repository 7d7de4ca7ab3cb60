// The rule for two records, decided once for every face: plain or banded,
// bands that meet or not, a least score, a least significance, and what a
// threshold given alone means.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "driver/diagnostic.hpp"
#include "driver/generate.hpp"
#include "store/record.hpp"
#include "support/known_answers.hpp"

namespace quorvelin {
namespace {

void silent(std::string_view) {}

TEST(PairRule, WhatTheCallerGaveDecidesTheRule) {
    struct Case {
        std::optional<std::uint8_t> score;
        std::optional<std::uint32_t> significance;
        unsigned least_score;
        std::uint32_t least_significance;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, DEFAULT_MATCH_SCORE, MATCH_SIGNIFICANCE},  // the default rule
        {70, std::nullopt, 70, 0},                                              // a threshold alone: the score alone
        {std::nullopt, 3, DEFAULT_MATCH_SCORE, 3},
        {44, 6, 44, 6},
        {0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const PairRule rule = pair_rule_of(c.score, c.significance);
        EXPECT_EQ(rule.reach.threshold(), c.least_score);
        EXPECT_EQ(rule.least_significance, c.least_significance);
    }
}

TEST(PairRule, ScoreAtLeastAgreesWithTheFullScoreOnEveryKindOfPair) {
    set_diagnostic_sink(&silent);
    const auto text = testing::make_input("text:11:40000");
    std::vector<std::uint8_t> edited = text;
    for (std::size_t i = 5000; i < edited.size(); i += 3000) edited[i] ^= 0x20;
    const std::vector<std::uint8_t> grown = [&] {
        auto longer = text;
        const auto more = testing::make_input("text:12:30000");
        longer.insert(longer.end(), more.begin(), more.end());
        return longer;
    }();
    const std::vector<std::uint8_t> prefix(text.begin(), text.begin() + 9000);
    std::vector<Record> records;
    for (const std::vector<std::uint8_t>* data :
         std::vector<const std::vector<std::uint8_t>*>{&text, &edited, &grown, &prefix}) {
        records.emplace_back("banded", *generate_banded(*data, HashConfig{}));
        records.emplace_back("plain", *generate_fingerprint(*data, HashConfig{}));
    }
    records.emplace_back("random", *generate_banded(testing::make_input("rand:13:40000"), HashConfig{}));
    set_diagnostic_sink(nullptr);
    // Same band, neighbour bands, bands two apart (prefix against grown),
    // plain against banded and plain against plain, random against text.
    for (const unsigned least : {0U, 30U, 44U, 56U, 90U}) {
        for (const std::uint32_t significance : {0U, 6U}) {
            const PairRule rule{ReachTable(static_cast<std::uint8_t>(least)), significance};
            for (const Record& x : records) {
                for (const Record& y : records) {
                    const RecordView a = x.view();
                    const RecordView b = y.view();
                    SCOPED_TRACE(std::string(a.path) + " band " + std::to_string(a.band) + " against " +
                                 std::string(b.path) + " band " + std::to_string(b.band) + ", rule " +
                                 std::to_string(least) + "/" + std::to_string(significance));
                    const auto found = record_score_at_least(a, b, rule);
                    const std::uint8_t full = record_score(a, b);
                    if (found) {
                        EXPECT_GE(*found, least);
                        EXPECT_LE(*found, full);
                        EXPECT_GE(record_significance(a, b), significance);
                        // Records compared at one meeting score exactly as the full score.
                        if (a.banded() == b.banded()) {
                            EXPECT_EQ(*found, full);
                        }
                    } else if (a.banded() == b.banded()) {
                        EXPECT_TRUE(full < least || record_significance(a, b) < significance);
                    }
                    // Nothing a search skips by bit counts could have met the rule.
                    if (!may_reach(summary_of(a), summary_of(b), rule.reach)) {
                        EXPECT_FALSE(found);
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace quorvelin
