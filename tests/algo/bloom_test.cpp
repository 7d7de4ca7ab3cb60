/*
 * Checks the Bloom filter from its hash upwards: feature_hash against recorded answers, then
 * inserting, comparing, merging and the byte form, and last the kernels that work on many windows
 * or words at once. The recorded answers pin feature_hash, which then serves as the reference for
 * the window kernels, as single inserts do for batched ones. AVX-512 variants run only where the
 * processor reports them, so elsewhere just the portable ones are exercised.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "algo/bloom.hpp"
#include "algo/bloom_kernels.hpp"
#include "support/filter_bits.hpp"
#include "support/known_answers.hpp"

namespace quorvelin {
namespace {

using testing::bits_of;
using testing::known_answers;
using testing::make_input;
using testing::parse_list;

BloomFilter with_bits(std::initializer_list<unsigned> bits) {
    BloomFilter filter;
    for (unsigned bit : bits) filter.set(bit);
    return filter;
}

// Field 0 is the recipe of the window; the fields after it hold one hexadecimal hash per seed, in
// the order of BLOOM_SEEDS.
TEST(Bloom, FeatureHashesPerSeed) {
    for (const auto& record : known_answers("featurehash", 6)) {
        const auto window = make_input(record.fields[0]);
        for (std::size_t s = 0; s < BLOOM_HASHES; ++s) {
            EXPECT_EQ(feature_hash(BLOOM_SEEDS[s], window), testing::parse_u64(record.fields[1 + s], 16))
                << "seed " << s;
        }
    }
}

TEST(Bloom, InsertSetsSelectedBits) {
    for (const auto& record : known_answers("windowbits", 2)) {
        BloomFilter filter;
        filter.insert(make_input(record.fields[0]));
        auto expected = parse_list(record.fields[1]);
        // The recorded positions may come in any order, while bits_of lists the set bits in
        // ascending order.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(bits_of(filter), expected) << "line " << record.line;
    }
}

TEST(Bloom, InsertIsIdempotentAndOrderFree) {
    std::vector<std::vector<std::uint8_t>> windows;
    for (int seed = 0; seed < 40; ++seed) windows.push_back(make_input("rand:" + std::to_string(seed) + ":64"));
    BloomFilter forward;
    for (const auto& window : windows) forward.insert(window);
    BloomFilter twice = forward;
    for (const auto& window : windows) twice.insert(window);
    // The fixed generator seed keeps the shuffled order the same from run to run.
    std::shuffle(windows.begin(), windows.end(), std::mt19937(7));
    BloomFilter shuffled;
    for (const auto& window : windows) shuffled.insert(window);
    EXPECT_EQ(forward, twice);
    EXPECT_EQ(forward, shuffled);
}

// The result is common bits over bits in either filter, and two empty filters count as equal (1)
// rather than dividing zero by zero. Each pair is compared both ways, as the order of the operands
// must not matter.
TEST(Bloom, Jaccard) {
    const BloomFilter empty;
    const BloomFilter some = with_bits({0, 77, 8191});
    struct Case {
        BloomFilter a, b;
        float expected;
    };
    const Case cases[] = {
        {empty, empty, 1.0F},
        {empty, some, 0.0F},
        {with_bits({0}), with_bits({0, 1}), 0.5F},
        {some, some, 1.0F},
        {with_bits({1}), with_bits({1, 2, 3}), 0.33333334F},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a.jaccard(c.b), c.expected);
        EXPECT_EQ(c.b.jaccard(c.a), c.expected);
    }
    // One common bit out of three gives 1/3, whose nearest float has exactly this pattern; a
    // different rounding would show here.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(with_bits({1}).jaccard(with_bits({1, 2, 3}))), 0x3eaaaaabU);
}

TEST(Bloom, MergeIsUnion) {
    const BloomFilter a = with_bits({0, 5, 700});
    const BloomFilter b = with_bits({5, 8191});
    BloomFilter ab = a;
    ab.merge(b);
    BloomFilter ba = b;
    ba.merge(a);
    EXPECT_EQ(ab, ba);
    EXPECT_EQ(bits_of(ab), (std::vector<unsigned>{0, 5, 700, 8191}));
    // Merging an empty filter, or one whose bits are already present, must change nothing.
    BloomFilter same = a;
    same.merge(BloomFilter{});
    same.merge(a);
    EXPECT_EQ(same, a);
}

// Bit 0 is the lowest bit of byte 0. Bit 8191 is 1023 * 8 + 7, so it lands in the top bit of byte
// 1023, which reads 0x80.
TEST(Bloom, ByteFormIsLittleEndianWords) {
    const auto low = with_bits({0}).to_bytes();
    EXPECT_EQ(low[0], 0x01);
    EXPECT_TRUE(std::all_of(low.begin() + 1, low.end(), [](auto b) { return b == 0; }));
    const auto high = with_bits({8191}).to_bytes();
    EXPECT_EQ(high[1023], 0x80);
    EXPECT_TRUE(std::all_of(high.begin(), high.end() - 1, [](auto b) { return b == 0; }));
    const BloomFilter some = with_bits({3, 64, 1000, 4097});
    EXPECT_EQ(BloomFilter::from_words(some.words()), some);
}

// Every kernel this processor runs.
std::vector<std::pair<std::string, WindowBitsKernel>> runnable_kernels() {
    std::vector<std::pair<std::string, WindowBitsKernel>> kernels = {{"portable", window_bits_portable}};
#if defined(__x86_64__)
    // The processor is asked at run time, because calling the AVX-512 kernel on one without those
    // instructions would end the test with an illegal instruction.
    if (avx512_kernel_available()) kernels.emplace_back("avx512", window_bits_avx512);
#endif
    return kernels;
}

// Windows back to back from one byte past an aligned address, as a caller's
// buffer may hold them.
class WindowBatch {
public:
    explicit WindowBatch(const std::vector<std::vector<std::uint8_t>>& windows)
        : bytes_(1 + windows.size() * WINDOW_SIZE) {
        for (std::size_t w = 0; w < windows.size(); ++w) {
            // Window w starts at byte 1 + 64 * w, so the first one follows the single padding byte
            // counted in the constructor's size.
            std::copy(windows[w].begin(), windows[w].end(), bytes_.begin() + 1 + w * WINDOW_SIZE);
        }
    }
    // The pointer reaches into bytes_, so it is valid only while the batch lives.
    const std::uint8_t (*windows() const)[WINDOW_SIZE] {
        return reinterpret_cast<const std::uint8_t(*)[WINDOW_SIZE]>(bytes_.data() + 1);
    }
    std::span<const std::uint8_t> window(std::size_t w) const { return {windows()[w], WINDOW_SIZE}; }

private:
    std::vector<std::uint8_t> bytes_;
};

// The reference result, one window and one seed at a time. A remainder is at most 8191, so the
// narrowing to 16 bits loses nothing.
std::vector<WindowBits> expected_bits(const WindowBatch& batch, std::size_t count) {
    std::vector<WindowBits> bits(count);
    for (std::size_t w = 0; w < count; ++w) {
        for (std::size_t s = 0; s < BLOOM_HASHES; ++s) {
            bits[w][s] = static_cast<std::uint16_t>(feature_hash(BLOOM_SEEDS[s], batch.window(w)) % BLOOM_BITS);
        }
    }
    return bits;
}

// Each kernel against feature_hash for every count from 0 to 40, so every
// partial lane group and every lane position: random windows, and windows of
// all 0x00 and all 0xFF bytes (a byte widened with its sign shows up there).
// Nothing past count may be written.
TEST(Bloom, EveryKernelEqualsFeatureHash) {
    constexpr std::size_t MOST = 40;
    std::vector<std::vector<std::uint8_t>> random;
    std::vector<std::vector<std::uint8_t>> extreme;
    for (std::size_t w = 0; w < MOST; ++w) {
        random.push_back(make_input("rand:" + std::to_string(w) + ":64"));
        // Windows 0, 3, 6 and so on are all zeros and the two between them all ones, so
        // neighbouring lanes hold different data and a mix-up between them shows.
        extreme.push_back(std::vector<std::uint8_t>(WINDOW_SIZE, w % 3 == 0 ? 0x00 : 0xFF));
    }
    const std::pair<const char*, WindowBatch> batches[] = {{"random", WindowBatch(random)},
                                                           {"extreme", WindowBatch(extreme)}};
    // 0xdead is 57005, beyond the highest bit position of 8191, so no kernel can write it as a
    // real result.
    const WindowBits untouched = {0xdead, 0xdead, 0xdead, 0xdead, 0xdead};
    for (const auto& [kernel_name, kernel] : runnable_kernels()) {
        for (const auto& [batch_name, batch] : batches) {
            for (std::size_t count = 0; count <= MOST; ++count) {
                SCOPED_TRACE(kernel_name + " " + batch_name + " count " + std::to_string(count));
                // Eight spare entries follow the requested ones. A kernel that stores a whole lane
                // group for a partial count overwrites some of them, and with count 0 all eight
                // must survive.
                std::vector<WindowBits> bits(count + 8, untouched);
                kernel(batch.windows(), count, bits.data());
                EXPECT_EQ(std::vector<WindowBits>(bits.begin(), bits.begin() + count), expected_bits(batch, count));
                EXPECT_TRUE(std::all_of(bits.begin() + count, bits.end(), [&](auto b) { return b == untouched; }));
            }
        }
    }
}

TEST(Bloom, BatchedInsertsEqualSingleInserts) {
    std::vector<std::vector<std::uint8_t>> windows;
    for (std::size_t w = 0; w < 37; ++w) windows.push_back(make_input("rand:" + std::to_string(w) + ":64"));
    const WindowBatch batch(windows);
    // Count 0 must leave the filter empty, and the odd counts leave a remainder for a batch of any
    // even width.
    for (std::size_t count : {0, 1, 5, 16, 17, 37}) {
        BloomFilter expected;
        for (std::size_t w = 0; w < count; ++w) expected.insert(batch.window(w));
        BloomFilter batched;
        testing::insert_windows(batched, batch.windows(), count);
        EXPECT_EQ(batched, expected) << count;
    }
}

// Every bit counter the machine runs gives the portable counts.
TEST(Bloom, BitCountKernelsAgree) {
    std::mt19937_64 random(5);
    for (int round = 0; round < 200; ++round) {
        BloomFilter::Words a;
        BloomFilter::Words b;
        const int density = round % 4;  // empty, sparse, dense, full
        for (std::size_t w = 0; w < BLOOM_WORDS; ++w) {
            // Density 1 ands two random words, leaving about a quarter of the bits set; density 2
            // keeps one random word, about half. The all-zero and all-one rounds reach the
            // smallest and largest totals a counter can meet.
            a[w] = density == 0   ? 0
                   : density == 3 ? ~std::uint64_t{0}
                                  : random() & (density == 1 ? random() : ~std::uint64_t{0});
            b[w] = random();
        }
        const std::uint32_t set = count_set_portable(a.data());
        const std::uint32_t common = count_common_portable(a.data(), b.data());
        std::uint32_t expected_set = 0;
        std::uint32_t expected_common = 0;
        for (std::size_t w = 0; w < BLOOM_WORDS; ++w) {
            expected_set += static_cast<std::uint32_t>(std::popcount(a[w]));
            expected_common += static_cast<std::uint32_t>(std::popcount(a[w] & b[w]));
        }
        ASSERT_EQ(set, expected_set);
        ASSERT_EQ(common, expected_common);
#if defined(__x86_64__)
        if (avx512_popcount_available()) {
            ASSERT_EQ(count_set_avx512(a.data()), expected_set);
            ASSERT_EQ(count_common_avx512(a.data(), b.data()), expected_common);
        }
#endif
        // The general entry points must give the same totals as the kernels called directly above.
        ASSERT_EQ(bit_count(a), expected_set);
        ASSERT_EQ(common_bit_count(a, b), expected_common);
    }
}

}  // namespace
}  // namespace quorvelin
