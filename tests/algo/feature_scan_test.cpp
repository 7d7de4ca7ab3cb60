/*
 * Checks the feature scan against recorded answers, a plain reference scan and a separate count of
 * triggers. trigger_indexes rolls the hash byte by byte and yields the end index of each
 * triggering window; several tests rebuild those windows, normalise them and turn them into the
 * expected filter or feature bits. tricky_inputs supplies the repeating and noisy data on which
 * the fast and plain scans must agree. CollectedBits records what a scan hands to its sink, so
 * that features and their hashes can be compared as well as the final filter. The last test runs
 * the scan together with entropy counting, whole and in pieces.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <sstream>

#include <random>

#include "algo/buzhash.hpp"
#include "algo/feature_scan.hpp"
#include "support/filter_bits.hpp"
#include "support/known_answers.hpp"
#include "support/plain_reference.hpp"

namespace quorvelin {
namespace {

using testing::bits_of;
using testing::known_answers;
using testing::make_input;
using testing::parse_list;
using testing::parse_u64;

// The tested indexes whose hash triggers, counted independently of the scan.
std::vector<unsigned> trigger_indexes(const std::vector<std::uint8_t>& data, std::uint64_t modulus) {
    std::vector<unsigned> indexes;
    BuzHash hash;
    // Every byte is rolled in, but an index is tested only from WINDOW_SIZE on. The window ending
    // at WINDOW_SIZE - 1, which starts at byte 0, is therefore not counted, and an input of
    // WINDOW_SIZE bytes or fewer gives an empty list. Callers rely on this bound: end + 1 -
    // WINDOW_SIZE is at least 1 and cannot wrap below zero.
    for (std::size_t i = 0; i < data.size(); ++i) {
        hash.roll(normalize_byte(data[i]));
        if (i >= WINDOW_SIZE && hash.is_trigger(modulus)) indexes.push_back(static_cast<unsigned>(i));
    }
    return indexes;
}

TEST(FeatureScan, NormalizeByte) {
    for (const auto& record : known_answers("normalize", 2)) {
        EXPECT_EQ(normalize_byte(static_cast<std::uint8_t>(parse_u64(record.fields[0], 16))),
                  parse_u64(record.fields[1], 16))
            << "byte " << record.fields[0];
    }
}

TEST(FeatureScan, KnownFilters) {
    for (const auto& record : known_answers("scan", 3)) {
        SCOPED_TRACE("line " + std::to_string(record.line));
        const auto filter = scan_features(make_input(record.fields[0]), parse_u64(record.fields[1]));
        const std::string& expected = record.fields[2];
        // A record gives either the number of set bits, as in "count=12", where substr(6) leaves
        // "12", or the bits themselves. Listed bits are sorted first, so their order in the record
        // does not matter.
        if (expected.starts_with("count=")) {
            EXPECT_EQ(filter.count(), parse_u64(expected.substr(6)));
        } else {
            auto bits = parse_list(expected);
            std::sort(bits.begin(), bits.end());
            EXPECT_EQ(bits_of(filter), bits);
        }
    }
}

TEST(FeatureScan, KnownTriggers) {
    for (const auto& record : known_answers("triggers", 4)) {
        SCOPED_TRACE("line " + std::to_string(record.line));
        const auto indexes = trigger_indexes(make_input(record.fields[0]), parse_u64(record.fields[1]));
        EXPECT_EQ(indexes.size(), parse_u64(record.fields[2]));
        const auto first = parse_list(record.fields[3]);
        // This has to be fatal: std::equal reads first.size() elements from indexes, and would run
        // past its end if fewer triggers were found. The record may list just the leading indexes,
        // while the total is checked above.
        ASSERT_GE(indexes.size(), first.size());
        EXPECT_TRUE(std::equal(first.begin(), first.end(), indexes.begin()));
    }
}

TEST(FeatureScan, FilterHoldsExactlyTheTriggeredWindows) {
    const auto data = make_input("text:3:5000+rand:4:3000");
    for (std::uint64_t modulus : {1, 2, 16, 97}) {
        BloomFilter expected;
        for (unsigned end : trigger_indexes(data, modulus)) {
            // The window covers WINDOW_SIZE bytes and includes the one at end, hence the + 1 on
            // both bounds. Its bytes are raw here and must be normalised before insertion, as
            // trigger_indexes normalises them before hashing.
            std::vector<std::uint8_t> window(data.begin() + end + 1 - WINDOW_SIZE, data.begin() + end + 1);
            for (auto& byte : window) byte = normalize_byte(byte);
            expected.insert(window);
        }
        EXPECT_EQ(scan_features(data, modulus), expected) << modulus;
        EXPECT_EQ(plain_scan_features(data, modulus), expected) << modulus;
    }
}

TEST(FeatureScan, ModulusZeroActsAsOne) {
    const auto data = make_input("text:5:700");
    EXPECT_EQ(scan_features(data, 0), scan_features(data, 1));
    // Without this check the equality above would also hold for two empty filters.
    EXPECT_GT(scan_features(data, 0).count(), 0U);
}

TEST(FeatureScan, CaseAndControlBytesAreFolded) {
    auto data = make_input("text:6:3000");
    auto shouted = data;
    for (auto& byte : shouted) {
        // Subtracting 0x20 turns 'a' (0x61) into 'A' (0x41). The result is never a space, so the
        // next line changes only bytes that were spaces to begin with.
        if (byte >= 'a' && byte <= 'z') byte = static_cast<std::uint8_t>(byte - 0x20);
        if (byte == ' ') byte = 0x01;
    }
    EXPECT_EQ(scan_features(data, 16), scan_features(shouted, 16));
}

}  // namespace
}  // namespace quorvelin

namespace quorvelin {
namespace {

// Inputs where the fast scan's shortcuts matter: runs and short periods that
// trigger at nearly every byte, broken by noise, case and control bytes that
// normalise together, and ordinary data.
std::vector<std::vector<std::uint8_t>> tricky_inputs() {
    // The 13 recipes become inputs 0 to 12 and the periodic ones follow, so a failure that names
    // input n, for n of 13 or more, concerns period n - 12: input 13 has period 1 and input 82 has
    // period 70.
    std::vector<std::vector<std::uint8_t>> inputs;
    for (const char* recipe : {"fill:00:5000", "fill:20:300+fill:01:300+fill:20:300", "fill:61:700+fill:41:700",
                               "text:1:20000", "rand:2:20000", "ramp:4096", "fill:65:3000", "fill:0d:129", "fill:00:64",
                               "fill:00:65", "fill:00:66", "rand:3:130", "empty"}) {
        inputs.push_back(testing::make_input(recipe));
    }
    // The fixed seed gives each calling test the same inputs on every run. Adding or removing a
    // draw below changes all the data generated after it.
    std::mt19937_64 random(11);
    for (std::size_t period = 1; period <= 70; ++period) {
        std::vector<std::uint8_t> data;
        std::vector<std::uint8_t> pattern(period);
        // About a quarter of the pattern bytes are 'A', 'B' or 'C'; the others take any value, cut
        // to the low eight bits.
        for (auto& byte : pattern) byte = static_cast<std::uint8_t>(random() % 4 == 0 ? 0x41 + random() % 3 : random());
        // Lengths run from 300 to 3299, so even period 70 repeats at least four times.
        const std::size_t length = 300 + random() % 3000;
        for (std::size_t i = 0; i < length; ++i) {
            std::uint8_t byte = pattern[i % period];
            if (random() % 500 == 0) byte = static_cast<std::uint8_t>(random());  // noise breaks the period
            // Changing case alters the raw byte but not its normalised value, so the period seen
            // by the hash goes on, unlike with the noise above.
            if (random() % 97 == 0 && byte >= 'a' && byte <= 'z') byte = static_cast<std::uint8_t>(byte - 0x20);
            data.push_back(byte);
        }
        inputs.push_back(std::move(data));
    }
    return inputs;
}

TEST(FeatureScan, FastScanEqualsPlainScan) {
    const auto inputs = tricky_inputs();
    for (std::size_t n = 0; n < inputs.size(); ++n) {
        for (std::uint64_t modulus : {0, 1, 2, 3, 5, 16, 17, 64, 873, 1 << 20}) {
            ASSERT_EQ(scan_features(inputs[n], modulus), plain_scan_features(inputs[n], modulus))
                << "input " << n << " modulus " << modulus;
        }
    }
}

// What a scan hands to a sink: every feature's bits and hash, repeats kept.
class CollectedBits final : public FeatureSink {
public:
    void add(std::span<const WindowBits> features, std::span<const std::uint64_t> window_hashes) override {
        // The spans are copied because they are only views of the scan's data. Both vectors grow
        // in step, so hashes[k] belongs to all[k] across calls.
        all.insert(all.end(), features.begin(), features.end());
        hashes.insert(hashes.end(), window_hashes.begin(), window_hashes.end());
    }
    std::vector<WindowBits> all;
    std::vector<std::uint64_t> hashes;
};

std::vector<WindowBits> distinct(std::vector<WindowBits> bits) {
    // std::unique removes only neighbouring equals, so the sort must come first. The parameter is
    // a copy, which leaves the caller's order intact.
    std::sort(bits.begin(), bits.end());
    bits.erase(std::unique(bits.begin(), bits.end()), bits.end());
    return bits;
}

// The sink sees each distinct triggered window (repeats the scan passes over
// are the same windows), and nothing else; the filter is scan_features'.
TEST(FeatureScan, ScanIntoHandsOverEveryDistinctFeature) {
    const auto inputs = tricky_inputs();
    for (std::size_t n = 0; n < inputs.size(); ++n) {
        for (std::uint64_t modulus : {0, 1, 3, 16, 64, 873}) {
            SCOPED_TRACE("input " + std::to_string(n) + " modulus " + std::to_string(modulus));
            std::vector<WindowBits> expected;
            // The scan treats modulus 0 as 1, but trigger_indexes passes its modulus straight to
            // the hash, so the mapping is made here.
            for (unsigned end : trigger_indexes(inputs[n], modulus == 0 ? 1 : modulus)) {
                // window_bits takes an array of windows and their count; a single window is an
                // array with one row.
                std::uint8_t window[1][WINDOW_SIZE];
                for (std::size_t k = 0; k < WINDOW_SIZE; ++k) {
                    window[0][k] = normalize_byte(inputs[n][end + 1 - WINDOW_SIZE + k]);
                }
                WindowBits bits;
                window_bits(window, 1, &bits);
                expected.push_back(bits);
            }
            CollectedBits sink;
            const BloomFilter filter = scan_features_into(inputs[n], modulus, sink);
            ASSERT_EQ(filter, scan_features(inputs[n], modulus));
            // Both sides are reduced to distinct features, since expected holds one entry for each
            // trigger while the scan may pass over repeats.
            ASSERT_EQ(distinct(sink.all), distinct(expected));
        }
    }
}

// One scan at a power-of-two modulus gives the features of every coarser
// one: those whose window hash has at least that many trailing zero bits,
// which set exactly the coarser scan's filter.
TEST(FeatureScan, ScanIntoHashesGiveEveryCoarserModulus) {
    auto inputs = tricky_inputs();
    inputs.push_back(make_input("text:3:300000+fill:41:5000+text:3:20000"));
    for (std::size_t n = 0; n < inputs.size(); ++n) {
        CollectedBits finest;
        // Modulus 16 is 2 to the power 4, which is why the levels below start at 4; level 10
        // stands for modulus 1024. A level under 4 could not be derived from this scan, as its
        // extra features were never collected.
        scan_features_into(inputs[n], 16, finest);
        ASSERT_EQ(finest.all.size(), finest.hashes.size());
        for (unsigned level = 4; level <= 10; ++level) {
            SCOPED_TRACE("input " + std::to_string(n) + " level " + std::to_string(level));
            std::vector<WindowBits> kept;
            BloomFilter filter;
            for (std::size_t k = 0; k < finest.all.size(); ++k) {
                // A hash of 48 (binary 110000) has four trailing zeros: it is kept at level 4 and
                // dropped from level 5 on. A hash of 0 counts as 64 zeros and is kept at every
                // level.
                if (std::countr_zero(finest.hashes[k]) < static_cast<int>(level)) continue;
                kept.push_back(finest.all[k]);
                filter.set_bits(finest.all[k]);
            }
            CollectedBits coarser;
            ASSERT_EQ(scan_features_into(inputs[n], std::uint64_t{1} << level, coarser), filter);
            ASSERT_EQ(distinct(kept), distinct(coarser.all));
        }
    }
}

// The scan that also counts the entropy profile finds the same features, and
// its profile is the one computed alone, whole or in pieces of any base:
// blocks of odd length, a last block of a few bytes, and runs whose skipped
// bytes cross block and piece ends.
TEST(FeatureScan, CountingScanEqualsScanAndProfile) {
    std::vector<std::vector<std::uint8_t>> inputs;
    for (const char* recipe : {"fill:00:1100000", "fill:41:4097+text:6:1049000+fill:20:200003"}) {
        inputs.push_back(make_input(recipe));
    }
    std::mt19937_64 random(12);
    std::vector<std::uint8_t> periodic(1200000);
    for (std::size_t i = 0; i < periodic.size(); ++i) {
        // The remainder by 7 stays within the seven letters and never reaches the literal's
        // terminating NUL. Noise falls on about one byte in 20000, some 60 in the whole input,
        // which leaves long repeating stretches.
        periodic[i] = random() % 20000 == 0 ? static_cast<std::uint8_t>(random()) : "abcdefG"[i % 7];
    }
    inputs.push_back(std::move(periodic));
    for (std::size_t n = 0; n < inputs.size(); ++n) {
        const std::span<const std::uint8_t> data = inputs[n];
        const EntropyProfile profile = plain_compute_entropy_profile(data);
        // Modulus 1 makes every window a trigger, and repeats skip far.
        for (std::uint64_t modulus : {1, 873}) {
            SCOPED_TRACE("input " + std::to_string(n) + " modulus " + std::to_string(modulus));
            EntropyCounter whole(data.size());
            EXPECT_EQ(scan_features_counting(data, modulus, whole), scan_features(data, modulus));
            EXPECT_EQ(whole.finish(), profile);
            // The band scan is checked for powers of two only, so this runs for modulus 1 and not
            // for 873. Its coarse filter must equal a scan at twice the modulus.
            if (std::has_single_bit(modulus)) {
                EntropyCounter banded(data.size());
                const BandFilters filters = scan_band_features_counting(data, modulus, banded);
                EXPECT_EQ(filters.fine, scan_features(data, modulus));
                EXPECT_EQ(filters.coarse, scan_features(data, 2 * modulus));
                EXPECT_EQ(banded.finish(), profile);
            }
            // In pieces, each scanned from a fresh state as chunks are.
            EntropyCounter pieces(data.size());
            for (std::size_t start = 0; start < data.size(); start += 300001) {
                const auto piece = data.subspan(start, std::min<std::size_t>(300001, data.size() - start));
                // The base must be set before the piece is scanned, because the piece's own
                // indexes start again at 0 while the counter covers the whole input. An input of
                // 1100000 bytes gives pieces at 0, 300001, 600002 and 900003, the last of 199997
                // bytes.
                pieces.set_base(start);
                // The filter is compared with a scan of the same piece, not of the whole input,
                // since windows that straddle a cut are seen in neither piece. Only the profile
                // adds up across pieces, so finish waits until after the loop.
                EXPECT_EQ(scan_features_counting(piece, modulus, pieces), scan_features(piece, modulus));
            }
            EXPECT_EQ(pieces.finish(), profile);
        }
    }
}

}  // namespace
}  // namespace quorvelin
