/*
 * Checks fingerprint generation from input to serialised bytes, in plain and banded form, and the
 * pool and diagnostics around it. Input descriptions such as text:2:30000 are turned into data,
 * run through generation and held to recorded answers or to a reference put together from the scan
 * and the entropy profile. Tests on the Generate fixture share one list of captured diagnostic
 * lines, filled by the sink that the fixture installs before a test; a test that counts lines per
 * round clears the list itself. The parallel tests repeat the work over several pool sizes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "algo/buzhash.hpp"
#include "driver/diagnostic.hpp"
#include "algo/feature_scan.hpp"
#include "driver/generate.hpp"
#include "driver/worker_pool.hpp"
#include "support/known_answers.hpp"
#include "support/plain_reference.hpp"

namespace quorvelin {
namespace {

using testing::known_answers;
using testing::make_input;
using testing::parse_u64;
using testing::to_hex;

// Guards captured_lines while the sink runs; the tests read the list without it, once generation
// has returned.
std::mutex captured_mutex;
std::vector<std::string> captured_lines;

void capture_line(std::string_view line) {
    std::lock_guard lock(captured_mutex);
    captured_lines.emplace_back(line);
}

class Generate : public ::testing::Test {
protected:
    void SetUp() override {
        captured_lines.clear();
        set_diagnostic_sink(&capture_line);
    }
    // Null brings back the default sink, which the Diagnostic test at the end needs.
    void TearDown() override { set_diagnostic_sink(nullptr); }
};

std::string serialized_hex(std::span<const std::uint8_t> data, const HashConfig& config = {}) {
    const auto fingerprint = generate_fingerprint(data, config);
    // A failure comes back as its text, so the comparison in the test fails and shows the reason.
    if (!fingerprint) return fingerprint.error().text();
    const auto bytes = serialize(*fingerprint);
    return to_hex(bytes.data(), bytes.size());
}

TEST_F(Generate, EmptyInputIsRefusedSilently) {
    const auto result = generate_fingerprint({}, HashConfig{});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), FingerprintError::invalid_size());
    EXPECT_TRUE(captured_lines.empty());
}

TEST_F(Generate, DiagnosticLines) {
    for (const auto& record : known_answers("diagnostic", 3)) {
        SCOPED_TRACE("line " + std::to_string(record.line));
        // SetUp runs once for the whole loop, so the lines of the previous record must go before
        // the next is counted.
        captured_lines.clear();
        HashConfig config;
        config.min_modulus = parse_u64(record.fields[1]);
        config.parallel = record.fields[2] == "1";
        ASSERT_TRUE(generate_fingerprint(make_input(record.fields[0]), config).has_value());
        ASSERT_EQ(captured_lines.size(), 1U);
        EXPECT_EQ(captured_lines[0], record.rest + "\n");
    }
}

TEST_F(Generate, KnownFingerprints) {
    for (const auto& record : known_answers("fingerprint", 2)) {
        SCOPED_TRACE("line " + std::to_string(record.line) + " " + record.fields[0]);
        ASSERT_NE(record.fields[1], "?") << "run known_answers_tool to fill in generated answers";
        EXPECT_EQ(serialized_hex(make_input(record.fields[0])), record.fields[1]);
    }
}

TEST_F(Generate, KnownBandedFingerprints) {
    const auto records = known_answers("banded", 2);
    // Without records the loop would check nothing and pass.
    ASSERT_FALSE(records.empty());
    for (const auto& record : records) {
        SCOPED_TRACE("line " + std::to_string(record.line) + " " + record.fields[0]);
        ASSERT_NE(record.fields[1], "?") << "run known_answers_tool to fill in generated answers";
        const auto banded = generate_banded(make_input(record.fields[0]), HashConfig{});
        ASSERT_TRUE(banded.has_value());
        const auto bytes = serialize_banded(*banded);
        EXPECT_EQ(testing::to_hex(bytes.data(), bytes.size()), record.fields[1]);
    }
}

TEST_F(Generate, KnownScores) {
    for (const auto& record : known_answers("compare", 3)) {
        SCOPED_TRACE("line " + std::to_string(record.line));
        ASSERT_NE(record.fields[2], "?") << "run known_answers_tool to fill in generated answers";
        const auto a = generate_fingerprint(make_input(record.fields[0]), HashConfig{});
        const auto b = generate_fingerprint(make_input(record.fields[1]), HashConfig{});
        ASSERT_TRUE(a.has_value() && b.has_value());
        EXPECT_EQ(similarity(*a, *b, DEFAULT_ALPHA), parse_u64(record.fields[2]));
    }
}

TEST_F(Generate, EntropyLengthInHeader) {
    EXPECT_EQ(serialized_hex(make_input("rand:1:1000")).substr(0, 8), "48010800");
    EXPECT_EQ(serialized_hex(make_input("text:1:100000")).substr(0, 8), "48018100");
}

TEST_F(Generate, AlphaDoesNotChangeTheFingerprint) {
    const auto data = make_input("text:2:30000");
    HashConfig odd;
    // Alpha belongs to the comparison, where similarity takes it as an argument, so it must leave
    // no trace in the bytes.
    odd.alpha = 0.9F;
    EXPECT_EQ(serialized_hex(data, odd), serialized_hex(data));
}

TEST_F(Generate, ModulusZeroOnShortInputTakesEveryWindow) {
    const auto data = make_input("text:3:500");
    HashConfig config;
    config.min_modulus = 0;
    const auto result = generate_fingerprint(data, config);
    ASSERT_TRUE(result.has_value());
    // Zero must act as modulus 1. The fingerprint holds the filter as words, so it is rebuilt
    // before it is compared.
    EXPECT_EQ(BloomFilter::from_words(result->bloom), scan_features(data, 1));
}

// Parallel bits are a subset of the sequential ones: a chunk scan misses only
// windows that end in the first 64 bytes of a chunk after the first.
TEST_F(Generate, ParallelPathIsSubsetOfSequential) {
    const auto data = make_input("text:4:1300000");
    const std::uint64_t modulus = calculated_modulus(data.size(), DEFAULT_MIN_MODULUS);
    WorkerPool pool(2);
    const BloomFilter parallel = scan_chunks_alongside(data, Generation{modulus, false, true}, &pool, {}).fine;
    const BloomFilter sequential = scan_features(data, modulus);
    // Merging is a union, so the result equals the sequential filter exactly when the parallel one
    // adds no bit to it: 0101 merged with 0111 gives 0111.
    BloomFilter both = parallel;
    both.merge(sequential);
    EXPECT_EQ(both, sequential);

    // Rebuild the sequential filter without the windows that straddle a chunk
    // start; it must then equal the parallel one exactly.
    BloomFilter expected;
    BuzHash hash;
    for (std::size_t i = 0; i < data.size(); ++i) {
        hash.roll(normalize_byte(data[i]));
        // With a window of 64, i = CHUNK_SIZE + 63 is dropped and i = CHUNK_SIZE + 64 is the first
        // kept; its window starts at i + 1 - 64 = CHUNK_SIZE + 1. The hash still rolls over the
        // dropped positions, so that it is right when the kept ones come.
        const bool straddles = i % CHUNK_SIZE < WINDOW_SIZE;
        if (i >= WINDOW_SIZE && !straddles && hash.is_trigger(modulus)) {
            std::array<std::uint8_t, WINDOW_SIZE> window;
            for (std::size_t k = 0; k < WINDOW_SIZE; ++k) window[k] = normalize_byte(data[i + 1 - WINDOW_SIZE + k]);
            expected.insert(window);
        }
    }
    EXPECT_EQ(parallel, expected);
}

TEST_F(Generate, ParallelResultIndependentOfPoolSize) {
    const auto data = make_input("rand:5:2000000+text:5:700000");
    HashConfig config;
    std::vector<std::vector<std::uint8_t>> results;
    for (int threads : {1, 2, 8}) {
        WorkerPool pool(threads);
        const auto fingerprint = generate_fingerprint(data, config, &pool);
        ASSERT_TRUE(fingerprint.has_value());
        results.push_back(serialize(*fingerprint));
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], results[2]);
    // Without a pool argument generation uses the process-wide pool, whose size must not show in
    // the bytes either.
    const auto process_wide = generate_fingerprint(data, config);
    EXPECT_EQ(serialize(*process_wide), results[0]);
    // Three pools and the process-wide one make four generations, with one line for each.
    EXPECT_EQ(captured_lines.size(), 4U);
}

// Long enough that one thread counts the profile in the scan.
TEST_F(Generate, SingleThreadedParallelPathGivesThePoolsBytes) {
    const auto data = make_input("text:6:1500000");
    HashConfig alone;
    alone.single_threaded = true;
    EXPECT_EQ(serialize(*generate_fingerprint(data, alone)), serialize(*generate_fingerprint(data, HashConfig{})));
    EXPECT_EQ(serialize_banded(*generate_banded(data, alone)), serialize_banded(*generate_banded(data, HashConfig{})));
    // rfind from position 0 can match at the very start alone, so a result of 0 means the line
    // begins with this text.
    EXPECT_EQ(captured_lines[0].rfind("DEBUG PARALLEL:", 0), 0U);
    HashConfig sequential;
    sequential.parallel = false;
    // With parallel off the bytes are those of one unbroken scan, which takes in the windows
    // across chunk starts that the chunked path misses.
    const std::uint64_t modulus = calculated_modulus(data.size(), DEFAULT_MIN_MODULUS);
    EXPECT_EQ(serialize(*generate_fingerprint(data, sequential)),
              serialize(Fingerprint(scan_features(data, modulus), compute_entropy_profile(data))));
}

// The parallel path computes the profile on the calling thread while the
// pool scans (a pool of one thread counts it in the scan): the bytes must be
// those of the chunks scanned one after another with the profile computed
// first, for every pool size, and the
// diagnostic lines (plain: one, banded: two) come out before either.
TEST_F(Generate, ParallelProfileAlongsideGivesSequentialBytes) {
    const auto data = make_input("rand:7:1600000+text:7:900000");
    const std::uint64_t modulus = calculated_modulus(data.size(), DEFAULT_MIN_MODULUS);
    // A null pool scans the chunks in turn and the empty task computes nothing, so the profile is
    // computed apart and joined in here.
    const auto expected = serialize(Fingerprint(scan_chunks_alongside(data, Generation{modulus, false, true}, nullptr, {}).fine, compute_entropy_profile(data)));
    const unsigned band = band_of_length(data.size());
    const BandFilters band_filters = scan_chunks_alongside(data, Generation{band_modulus(band), true, true}, nullptr, {});
    // Both filters come from one scan, at the band's modulus, and the two halves carry the same
    // profile of the whole input.
    BandedFingerprint expected_banded{data.size(), band, Fingerprint(band_filters.fine, compute_entropy_profile(data)),
                                      Fingerprint(band_filters.coarse, compute_entropy_profile(data))};
    for (int threads : {1, 2, 8}) {
        SCOPED_TRACE("pool of " + std::to_string(threads));
        WorkerPool pool(threads);
        captured_lines.clear();
        EXPECT_EQ(serialize(*generate_fingerprint(data, HashConfig{}, &pool)), expected);
        EXPECT_EQ(serialize_banded(*generate_banded(data, HashConfig{}, &pool)), serialize_banded(expected_banded));
        ASSERT_EQ(captured_lines.size(), 3U);
        for (const auto& line : captured_lines) EXPECT_EQ(line.rfind("DEBUG PARALLEL:", 0), 0U) << line;
    }
}

// alongside runs once, on the calling thread; every index runs once; a
// failure of alongside reaches the caller after the pool's work has stopped.
TEST_F(Generate, ParallelPoolRunsIndexesAlongsideTheCaller) {
    constexpr std::size_t COUNT = 100;
    for (int threads : {1, 2, 8}) {
        SCOPED_TRACE("pool of " + std::to_string(threads));
        WorkerPool pool(threads);
        // Atomic because pool threads count at the same time; alongside_runs can be a plain int
        // since that task stays on the calling thread.
        std::vector<std::atomic<int>> runs(COUNT);
        int alongside_runs = 0;
        std::thread::id alongside_thread;
        pool.for_each_index_alongside(
            COUNT, [&](std::size_t i) { runs[i].fetch_add(1); },
            [&] {
                ++alongside_runs;
                alongside_thread = std::this_thread::get_id();
            });
        EXPECT_EQ(alongside_runs, 1);
        EXPECT_EQ(alongside_thread, std::this_thread::get_id());
        for (const auto& run : runs) EXPECT_EQ(run.load(), 1);

        std::atomic<int> running{0};
        EXPECT_THROW(pool.for_each_index_alongside(
                         COUNT,
                         [&](std::size_t) {
                             // The counter is above zero while a task is inside its 100
                             // microsecond sleep, so a call that threw before the pool came to
                             // rest could leave it non-zero at the check below.
                             running.fetch_add(1);
                             std::this_thread::sleep_for(std::chrono::microseconds(100));
                             running.fetch_sub(1);
                         },
                         [] { throw std::runtime_error("alongside failed"); }),
                     std::runtime_error);
        EXPECT_EQ(running.load(), 0);
    }
}

// Callers sharing a pool: a pool with fewer slots than callers hands some
// callers' work to threads of its own, but alongside stays on each caller.
// Not in the ThreadSanitizer set: with callers joining one arena at once it
// reports writes inside the uninstrumented oneTBB library itself.
TEST_F(Generate, SharedPoolKeepsAlongsideOnEachCaller) {
    constexpr int CALLERS = 4;
    constexpr int ROUNDS = 20;
    constexpr std::size_t COUNT = 8;
    for (int threads : {1, 2}) {
        SCOPED_TRACE("pool of " + std::to_string(threads));
        WorkerPool pool(threads);
        std::atomic<int> wrong{0};
        std::vector<std::thread> callers;
        for (int c = 0; c < CALLERS; ++c) {
            callers.emplace_back([&] {
                for (int round = 0; round < ROUNDS; ++round) {
                    // Plain ints do: an index that runs once is written by one thread, and the
                    // caller reads them after the call has returned.
                    std::vector<int> runs(COUNT, 0);
                    std::thread::id alongside_thread;
                    pool.for_each_index_alongside(
                        COUNT, [&](std::size_t i) { ++runs[i]; },
                        [&] {
                            // Long enough for the callers to meet in the pool.
                            std::this_thread::sleep_for(std::chrono::microseconds(200));
                            alongside_thread = std::this_thread::get_id();
                        });
                    if (alongside_thread != std::this_thread::get_id()) wrong.fetch_add(1);
                    for (int run : runs) wrong.fetch_add(run == 1 ? 0 : 1);
                }
            });
        }
        // The threads hold references to pool and wrong, so they must end before this round's pool
        // is destroyed.
        for (auto& caller : callers) caller.join();
        EXPECT_EQ(wrong.load(), 0);
    }
}

TEST(WorkerPool, SizeSetting) {
    struct Case {
        const char* value;
        int threads;
    };
    // 0 stands for no usable setting. A value counts if the whole string is a positive number that
    // fits: 3x and a leading space are refused though a lenient parse would give 3, and
    // 99999999999 is beyond a 32-bit int.
    const Case cases[] = {{nullptr, 0}, {"", 0},   {"4", 4},  {"1", 1},          {"0", 0},
                          {"-2", 0},    {"3x", 0}, {" 3", 0}, {"99999999999", 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(pool_size_from_setting(c.value), c.threads) << (c.value ? c.value : "null");
    }
}

TEST(Diagnostic, DefaultSinkWritesOneLineToStandardError) {
    ::testing::internal::CaptureStderr();
    // One byte is too short to raise the modulus, so the calculated value stays at the minimum of
    // 16. The test is outside the Generate fixture, so the capturing sink is not installed.
    ASSERT_TRUE(generate_fingerprint(make_input("hex:00"), HashConfig{}).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "DEBUG: file_size=1, target_features=1200, min_modulus=16, calculated_modulus=16\n");
}

}  // namespace
}  // namespace quorvelin
