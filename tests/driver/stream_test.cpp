// Fingerprints made from pieces equal those of the whole input, for every
// way of cutting it, on both paths and in both forms; a wrong total gives no
// fingerprint.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "algo/entropy_stream.hpp"
#include "driver/diagnostic.hpp"
#include "driver/fingerprint_stream.hpp"
#include "driver/generate.hpp"
#include "support/known_answers.hpp"

namespace quorvelin {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Shared between the sink and the tests, because the sink is a plain function without state of its
// own. SetUp empties it, and a test that compares lines must also clear it before each generation,
// or lines of the previous run would be counted in.
std::vector<std::string> lines;
void keep(std::string_view line) {
    // Copies the text, so the stored line does not depend on the view after the sink returns.
    lines.emplace_back(line);
}

class Stream : public ::testing::Test {
protected:
    void SetUp() override {
        lines.clear();
        set_diagnostic_sink(&keep);
    }
    void TearDown() override { set_diagnostic_sink(nullptr); }
};

// The pieces of data: sizes drawn from a mix of tiny, window-sized and large.
std::vector<std::span<const std::uint8_t>> cut(const Bytes& data, std::mt19937_64& random) {
    // The pieces are views into data, not copies, so data must outlive them. Empty data gives no
    // pieces at all.
    std::vector<std::span<const std::uint8_t>> pieces;
    std::size_t at = 0;
    while (at < data.size()) {
        const std::size_t sizes[] = {1, 63, 64, 65, 1000, 262143, 262144, 262145, 700000};
        // One draw in three gives a size from 1 to 5000, the others come from the table. No size
        // is zero, so the loop advances, and the minimum makes the last piece end exactly at the
        // end: with 100 bytes left, a draw of 1000 gives 100.
        const std::size_t size = std::min(data.size() - at, random() % 3 == 0 ? random() % 5000 + 1 : sizes[random() % 9]);
        pieces.push_back(std::span<const std::uint8_t>(data).subspan(at, size));
        at += size;
    }
    return pieces;
}

TEST_F(Stream, EqualsTheWholeInputForAnyCut) {
    const char* recipes[] = {"hex:41", "text:1:64", "text:1:65", "rand:2:5000", "text:3:262144",
                             "text:4:1048576", "text:5:1048577", "rand:6:1300000", "fill:20:600000+text:7:900000"};
    // A fixed seed repeats the same cuts on every run, so a failure can be reproduced.
    std::mt19937_64 random(17);
    for (const char* recipe : recipes) {
        const Bytes data = testing::make_input(recipe);
        for (const bool parallel : {true, false}) {
            HashConfig config;
            config.parallel = parallel;
            lines.clear();
            const Bytes plain = serialize(*generate_fingerprint(data, config));
            // Copied before the next clear, since the banded run collects into the same vector.
            const auto plain_lines = lines;
            lines.clear();
            const Bytes banded = serialize_banded(*generate_banded(data, config));
            const auto banded_lines = lines;
            for (int round = 0; round < 3; ++round) {
                for (const auto kind : {FingerprintStream::Kind::Plain, FingerprintStream::Kind::Banded}) {
                    SCOPED_TRACE(std::string(recipe) + (parallel ? " parallel" : " sequential") + " round " +
                                 std::to_string(round) + (kind == FingerprintStream::Kind::Banded ? " banded" : ""));
                    lines.clear();
                    // The total is declared before the first piece. Each round and kind takes a
                    // new stream, as a stream finishes only once.
                    FingerprintStream stream(data.size(), config, kind);
                    for (const auto piece : cut(data, random)) ASSERT_TRUE(stream.update(piece));
                    const auto bytes = stream.finish();
                    ASSERT_TRUE(bytes.has_value());
                    EXPECT_EQ(*bytes, kind == FingerprintStream::Kind::Banded ? banded : plain);
                    // The diagnostics must agree too, in text and in order, not only the bytes.
                    EXPECT_EQ(lines, kind == FingerprintStream::Kind::Banded ? banded_lines : plain_lines);
                }
            }
        }
    }
}

TEST_F(Stream, WrongTotalsGiveNoFingerprint) {
    const Bytes data = testing::make_input("text:1:3000");
    {
        // One byte too few: the update cannot tell yet, so only finish refuses.
        FingerprintStream fewer(data.size() + 1, HashConfig{}, FingerprintStream::Kind::Plain);
        ASSERT_TRUE(fewer.update(data));
        EXPECT_FALSE(fewer.finish().has_value());
    }
    {
        // One byte too many: the update itself refuses, and finish gives nothing afterwards.
        FingerprintStream more(data.size() - 1, HashConfig{}, FingerprintStream::Kind::Banded);
        EXPECT_FALSE(more.update(data));
        EXPECT_FALSE(more.finish().has_value());
    }
    {
        FingerprintStream twice(data.size(), HashConfig{}, FingerprintStream::Kind::Plain);
        ASSERT_TRUE(twice.update(data));
        EXPECT_TRUE(twice.finish().has_value());
        // A second finish gives nothing, even after a good one.
        EXPECT_FALSE(twice.finish().has_value());
    }
    EXPECT_EQ(lines.size(), 1U);  // only the finished stream wrote one
}

TEST(EntropyStream, EqualsTheWholeProfileForAnyCut) {
    std::mt19937_64 random(23);
    for (const char* recipe : {"hex:00", "ramp:65", "text:1:16639", "text:2:16640", "rand:3:100000", "text:4:2000000"}) {
        const Bytes data = testing::make_input(recipe);
        EntropyStream stream(data.size());
        for (const auto piece : cut(data, random)) stream.update(piece);
        EXPECT_EQ(stream.finish(), compute_entropy_profile(data)) << recipe;
    }
}

}  // namespace
}  // namespace quorvelin
