// Quorvelin against ssdeep and TLSH in one process, so that the ratios hold
// on a noisy machine. Run: build/bench/quorvelin_bench (see bench/README.md).
#include <benchmark/benchmark.h>
#include <tlsh.h>
#if defined(QUORVELIN_BENCH_SSDEEP)
#include <fuzzy.h>
#endif

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "driver/engine.hpp"
#include "support/plain_reference.hpp"
#include "bench_inputs.hpp"
#include "store/record.hpp"
#include "store/text_store.hpp"

namespace quorvelin::bench {
namespace {

// Both constants are std::size_t, so a product such as 128 * MIB (134217728) is formed in that
// type before the size lists below convert it to the signed arguments of a benchmark.
constexpr std::size_t KIB = 1024;
constexpr std::size_t MIB = 1024 * KIB;

// The values travel as the first benchmark argument and come back through state.range(0). The enum
// is unscoped so that they convert to integers without a cast in Args.
enum Kind : int { RANDOM = 0, TEXT = 1 };

// Builds each (kind, size) input on first request and keeps it until the process ends, so
// benchmarks given equal arguments read the same buffer. References stay valid as more inputs are
// added, because std::map does not move its elements. There is no lock around the cache: call it
// from the benchmark's own thread, before the timed loop.
const std::vector<std::uint8_t>& input(int kind, std::size_t size) {
    static std::map<std::pair<int, std::size_t>, std::vector<std::uint8_t>> cache;
    auto& slot = cache[{kind, size}];
    // An empty slot means not built yet. The size doubles as the seed, so the random 4 KiB input
    // is not just the start of the 16 KiB one.
    if (slot.empty()) slot = kind == RANDOM ? random_bytes(size, size) : text_bytes(size);
    return slot;
}

void silent(std::string_view) {}

// Call it after the timed loop, when state.iterations() holds the final count: 10 iterations over
// 1 MiB report 10485760 bytes, which the library divides by the measured time.
void set_bytes(benchmark::State& state, std::size_t size) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The shared loop of the single-fingerprint benchmarks. Callers obtain data before the call, so
// building an input is never timed, and DoNotOptimize keeps the compiler from dropping a result
// nobody reads.
void generate(benchmark::State& state, const std::vector<std::uint8_t>& data, bool parallel, WorkerPool* pool) {
    HashConfig config;
    config.parallel = parallel;
    for (auto _ : state) benchmark::DoNotOptimize(generate_fingerprint(data, config, pool));
    set_bytes(state, data.size());
}

void BM_Quorvelin_Hash(benchmark::State& state) {
    generate(state, input(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1))), false, nullptr);
}

// Both halves of a banded fingerprint from one pass, against BM_Quorvelin_Hash.
void BM_Quorvelin_Hash_Banded(benchmark::State& state) {
    const auto& data = input(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    HashConfig config;
    config.parallel = false;
    for (auto _ : state) benchmark::DoNotOptimize(generate_banded(data, config));
    set_bytes(state, data.size());
}

void BM_Quorvelin_Hash_Parallel2(benchmark::State& state) {
    // Static because the library may call this function several times while it settles on an
    // iteration count: the threads start once and stay outside the timed loop.
    static WorkerPool pool(2);
    generate(state, input(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1))), true, &pool);
}

// The parallel path on a pool of one thread: the same chunks, one after
// another, against Parallel2 in the same run.
void BM_Quorvelin_Hash_Parallel1(benchmark::State& state) {
    static WorkerPool pool(1);
    generate(state, input(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1))), true, &pool);
}

// Takes the pool by reference so that the one-thread and two-thread variants run the same loop.
// The config keeps its defaults here, whereas BM_Quorvelin_Hash_Banded turns parallel off.
void banded_on_pool(benchmark::State& state, WorkerPool& pool) {
    const auto& data = input(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(generate_banded(data, HashConfig{}, &pool));
    set_bytes(state, data.size());
}

void BM_Quorvelin_Hash_Banded_Parallel1(benchmark::State& state) {
    static WorkerPool pool(1);
    banded_on_pool(state, pool);
}

void BM_Quorvelin_Hash_Banded_Parallel2(benchmark::State& state) {
    static WorkerPool pool(2);
    banded_on_pool(state, pool);
}

// The algorithm as written, step by step: what the fast paths are measured against.
void BM_Quorvelin_Hash_Plain(benchmark::State& state) {
    const auto& data = input(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    // Worked out once, before the loop, so the time covers only the feature scan, the entropy
    // profile and the building of the Fingerprint from them.
    const std::uint64_t modulus = calculated_modulus(data.size(), DEFAULT_MIN_MODULUS);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Fingerprint(plain_scan_features(data, modulus), plain_compute_entropy_profile(data)));
    }
    set_bytes(state, data.size());
}

// Generation with the portable Bloom kernel forced: what the vector kernel
// gains end to end, in the same run.
void BM_Quorvelin_Hash_PortableKernel(benchmark::State& state) {
    // The setting outlasts this call, so it has to be undone after the loop. An early return
    // between the two calls would leave later benchmarks in the process on the portable kernel as
    // well.
    force_portable_kernels(true);
    generate(state, input(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1))), false, nullptr);
    force_portable_kernels(false);
}

void BM_Quorvelin_Hash_Zeros(benchmark::State& state) {
    static const std::vector<std::uint8_t> zeros(MIB, 0);
    generate(state, zeros, false, nullptr);
}

void BM_Quorvelin_Hash_Pattern(benchmark::State& state) {
    // The argument is the period. With 7, the 1 MiB input holds 149796 whole copies of the pattern
    // and the first 4 bytes of another.
    const auto data = pattern_bytes(MIB, static_cast<std::size_t>(state.range(0)));
    generate(state, data, false, nullptr);
}

#if defined(QUORVELIN_BENCH_SSDEEP)
void BM_Ssdeep_Hash(benchmark::State& state) {
    const auto& data = input(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    // The library writes its text digest into a buffer the caller supplies, which must hold
    // FUZZY_MAX_RESULT characters.
    char result[FUZZY_MAX_RESULT];
    for (auto _ : state) {
        fuzzy_hash_buf(data.data(), static_cast<std::uint32_t>(data.size()), result);
        benchmark::DoNotOptimize(result);
    }
    set_bytes(state, data.size());
}
#endif

// What the tool pays per file beyond reading it: the banded fingerprint,
// its serialised form in base64 and the output line.
void BM_Quorvelin_ToolLine(benchmark::State& state) {
    const auto& data = input(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) {
        // The record is built anew in each iteration, so its construction and destruction count
        // too. It is a named variable because the view passed to the formatter must not outlive
        // it. The fixed path keeps that part of the line constant across inputs.
        Record record("some/folder/file.h", *generate_banded(data, HashConfig{}));
        benchmark::DoNotOptimize(format_stored_line(record.view()));
    }
    set_bytes(state, data.size());
}

// The entropy profile alone, fast and as written.
void BM_Quorvelin_Entropy(benchmark::State& state) {
    const auto& data = input(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(compute_entropy_profile(data));
    set_bytes(state, data.size());
}

// Registered with the same sizes as BM_Quorvelin_Entropy and fed from the same cached buffers, so
// the two differ only in the function they time.
void BM_Quorvelin_Entropy_Plain(benchmark::State& state) {
    const auto& data = input(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(plain_compute_entropy_profile(data));
    set_bytes(state, data.size());
}

void BM_Tlsh_Hash(benchmark::State& state) {
    const auto& data = input(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) {
        // A Tlsh object accumulates data until final closes the digest, so each iteration needs a
        // fresh one. Reading the hash inside the loop includes the cost of producing its text
        // form.
        Tlsh tlsh;
        tlsh.update(data.data(), static_cast<unsigned>(data.size()));
        tlsh.final();
        benchmark::DoNotOptimize(tlsh.getHash());
    }
    set_bytes(state, data.size());
}

// Windows hashed in batches of state.range(0), as the feature scan passes
// them, from 16 KiB of random windows (they stay in the first-level cache,
// as the scan's pending windows do).
void window_bits_bench(benchmark::State& state, decltype(&window_bits) kernel) {
    constexpr std::size_t WINDOWS = 256;
    static const auto bytes = random_bytes(WINDOWS * WINDOW_SIZE, 11);
    // Views the flat bytes as rows of WINDOW_SIZE, so that windows + first moves by whole windows
    // rather than by bytes.
    const auto* windows = reinterpret_cast<const std::uint8_t(*)[WINDOW_SIZE]>(bytes.data());
    const auto batch = static_cast<std::size_t>(state.range(0));
    std::vector<WindowBits> bits(batch);
    std::size_t first = 0;
    for (auto _ : state) {
        kernel(windows + first, batch, bits.data());
        benchmark::DoNotOptimize(bits.data());
        // Together with the exposed pointer above, this makes the compiler treat the written bits
        // as observed, so it cannot drop the kernel's stores.
        benchmark::ClobberMemory();
        // Moves on only if another full batch fits. With a batch of 64, first runs 0, 64, 128, 192
        // and then returns to 0, since 192 + 128 exceeds 256. The batch itself must not exceed
        // WINDOWS, or even the first call would read past the buffer.
        first = first + 2 * batch <= WINDOWS ? first + batch : 0;
    }
    // Seconds per window: printed with an SI prefix, so "35.2n" is 35.2 ns.
    state.counters["per_window"] = benchmark::Counter(static_cast<double>(state.iterations() * batch),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Bloom_WindowBits_Portable(benchmark::State& state) {
    window_bits_bench(state, &window_bits_portable);
}

void BM_Bloom_WindowBits_Avx512(benchmark::State& state) {
#if defined(__x86_64__)
    // The processor is asked at run time; the preprocessor test only keeps the kernel's name out
    // of builds for other architectures. Either failing leads to the skip below.
    if (avx512_kernel_available()) return window_bits_bench(state, &window_bits_avx512);
#endif
    state.SkipWithError("no AVX-512 on this processor");
}

// Two 1 MiB inputs: similar (a block moved and some bytes changed) or unrelated.
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> pair_of(bool similar) {
    auto a = text_bytes(MIB);
    if (!similar) return {a, random_bytes(MIB, 77)};
    auto b = a;
    // Swaps two neighbouring blocks without changing the length: bytes 300000 to 399999 move to
    // 100000, and the 200000 bytes that were there move up by 100000.
    std::rotate(b.begin() + 100000, b.begin() + 300000, b.begin() + 400000);
    // Changes 2858 bytes, every seventh one in a stretch of 20000. XOR with a nonzero constant
    // guarantees that each of them really differs.
    for (std::size_t i = 500000; i < 520000; i += 7) b[i] ^= 0x5a;
    return {a, b};
}

void BM_Quorvelin_Compare(benchmark::State& state) {
    const auto [a, b] = pair_of(state.range(0) != 0);
    // Hashing and serialising happen once, ahead of the loop, so their cost stays out of the
    // comparison time.
    const auto fa = serialize(*generate_fingerprint(a, HashConfig{}));
    const auto fb = serialize(*generate_fingerprint(b, HashConfig{}));
    for (auto _ : state) {
        // What a caller of the library pays: decode both, then score.
        const auto x = deserialize(fa.data(), fa.size());
        const auto y = deserialize(fb.data(), fb.size());
        benchmark::DoNotOptimize(similarity(*x, *y, DEFAULT_ALPHA));
    }
}

// Starts from fingerprints already in memory, so unlike BM_Quorvelin_Compare its time includes no
// deserialising. Keep that in mind when setting the two results side by side.
void BM_Quorvelin_Compare_Plain(benchmark::State& state) {
    const auto [a, b] = pair_of(state.range(0) != 0);
    const auto x = *generate_fingerprint(a, HashConfig{});
    const auto y = *generate_fingerprint(b, HashConfig{});
    for (auto _ : state) {
        const float jaccard = BloomFilter::from_words(x.bloom).jaccard(BloomFilter::from_words(y.bloom));
        const auto lx = unpack_levels(x.entropy);
        const auto ly = unpack_levels(y.entropy);
        // Turns the distance into a similarity by dividing by the longer profile: a distance of 60
        // between profiles of 200 and 150 levels gives 1 - 60 / 200 = 0.7.
        const float entropy =
            1.0F - static_cast<float>(plain_edit_distance(lx, ly)) / static_cast<float>(std::max(lx.size(), ly.size()));
        benchmark::DoNotOptimize(mix_score(entropy, jaccard, DEFAULT_ALPHA));
    }
}

#if defined(QUORVELIN_BENCH_SSDEEP)
void BM_Ssdeep_Compare(benchmark::State& state) {
    const auto [a, b] = pair_of(state.range(0) != 0);
    char ha[FUZZY_MAX_RESULT];
    char hb[FUZZY_MAX_RESULT];
    // Both digests are made before the loop. The comparison takes them as text, so parsing them is
    // part of what is timed.
    fuzzy_hash_buf(a.data(), static_cast<std::uint32_t>(a.size()), ha);
    fuzzy_hash_buf(b.data(), static_cast<std::uint32_t>(b.size()), hb);
    for (auto _ : state) benchmark::DoNotOptimize(fuzzy_compare(ha, hb));
}
#endif

void BM_Tlsh_Compare(benchmark::State& state) {
    const auto [a, b] = pair_of(state.range(0) != 0);
    Tlsh ta;
    Tlsh tb;
    ta.update(a.data(), static_cast<unsigned>(a.size()));
    ta.final();
    tb.update(b.data(), static_cast<unsigned>(b.size()));
    tb.final();
    // Both objects must be finalised before this call. The result is a distance, where 0 means
    // alike, so only its time, not its value, can be set against the similarity scores above.
    for (auto _ : state) benchmark::DoNotOptimize(ta.totalDiff(&tb));
}

// One query against stored fingerprints of unrelated 1 MiB inputs.
void BM_Quorvelin_Query(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    // Kept across calls, since filling a set of 10000 means hashing almost 10 GiB of random input.
    static std::map<std::size_t, std::vector<std::pair<Fingerprint, std::uint32_t>>> sets;
    auto& stored = sets[count];
    if (stored.empty()) {
        stored.resize(count);
        // The vector already has its full size, so each task writes only its own element and
        // nothing is reallocated under the others. Hashing inside a task is kept serial because
        // the work is already divided by input.
        parallel_for(0, count, [&](std::size_t i) {
            auto fingerprint = *generate_fingerprint(random_bytes(MIB, 1000 + i), HashConfig{.parallel = false});
            const std::uint32_t bits = bit_count(fingerprint.bloom);
            stored[i] = {std::move(fingerprint), bits};
        });
    }
    // Seed 5 lies outside the stored seeds, which start at 1000, so the query input is not
    // generated from the seed of a stored one.
    const auto query = *generate_fingerprint(random_bytes(MIB, 5), HashConfig{});
    const std::uint32_t query_bits = bit_count(query.bloom);
    std::size_t found = 0;
    for (auto _ : state) {
        for (const auto& [fingerprint, bits] : stored)
            found += score_at_least(query, query_bits, fingerprint, bits, 70).has_value();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    // The count runs over all iterations, so it is divided back to matches per pass: 30 found in
    // 10 iterations shows as 3. Using it here also keeps the scoring loop from being optimised
    // away.
    state.counters["matches"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

// Two crafted fingerprints with the longest profiles the format allows.
void BM_Quorvelin_Compare_LongestProfiles(benchmark::State& state) {
    // Both filters are empty, so the two fingerprints differ only in their random entropy
    // profiles.
    auto crafted = [](std::uint64_t seed) {
        Fingerprint fingerprint(BloomFilter{}, random_bytes(MAX_ENTROPY_BYTES, seed));
        return fingerprint;
    };
    const auto a = crafted(1);
    const auto b = crafted(2);
    for (auto _ : state) benchmark::DoNotOptimize(similarity(a, b, DEFAULT_ALPHA));
}

// The index keys of one filter with the given count of set bits: the work
// `quorvelin index` does twice a record.
void BM_Quorvelin_IndexKeys(benchmark::State& state) {
    const auto bits = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint64_t> words(BLOOM_WORDS, 0);
    // The xorshift steps below would stay at zero for ever from a zero state, so the seed must be
    // nonzero. Adding bits gives each argument its own sequence.
    std::uint64_t seed = 88172645463325252ULL + bits;
    // Counts a position only when it was still clear, so repeated draws do not matter and exactly
    // the requested number of bits ends up set. The loop ends only if that number is at most
    // BLOOM_BITS. Position 130, for example, is bit 2 of word 2.
    for (std::size_t set = 0; set < bits;) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        const std::size_t position = seed % BLOOM_BITS;
        if ((words[position / 64] >> (position % 64) & 1U) == 0) ++set;
        words[position / 64] |= std::uint64_t{1} << (position % 64);
    }
    std::array<std::int64_t, INDEX_KEYS_MAX> keys{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            filter_keys(FilterWords(words.data(), BLOOM_WORDS), 10, INDEX_KEY_SCHEME, keys.data()));
    }
}

// Registers 12 runs, two kinds by six sizes. The order in Args has to match the benchmarks, which
// read the kind from range(0) and the size from range(1).
void hash_sizes(benchmark::internal::Benchmark* b) {
    for (int kind : {RANDOM, TEXT}) {
        for (std::int64_t size : {4 * KIB, 16 * KIB, 64 * KIB, MIB, 16 * MIB, 128 * MIB}) b->Args({kind, size});
    }
    // Wall-clock time is needed for the pool variants: the default CPU time covers the benchmark's
    // own thread and would miss work done by the pool's threads.
    b->ArgNames({"text", "bytes"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Up to 1 MiB, where the Bloom kernel's share of generation is largest.
void small_hash_sizes(benchmark::internal::Benchmark* b) {
    for (int kind : {RANDOM, TEXT}) {
        for (std::int64_t size : {4 * KIB, 16 * KIB, 64 * KIB, MIB}) b->Args({kind, size});
    }
    b->ArgNames({"text", "bytes"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

// The files of source trees and documentation: per-fingerprint costs weigh
// most here.
void small_input_sizes(benchmark::internal::Benchmark* b) {
    for (int kind : {RANDOM, TEXT}) {
        // The first size is spelled as std::size_t because a braced list in a range-for needs one
        // common type, and a plain 512 would be an int.
        for (std::int64_t size : {std::size_t{512}, 4 * KIB, 16 * KIB, 64 * KIB}) b->Args({kind, size});
    }
    b->ArgNames({"text", "bytes"})->Unit(benchmark::kMicrosecond)->UseRealTime();
}

BENCHMARK(BM_Quorvelin_Hash)->Apply(hash_sizes);
// The same function registered again under another name, so that the small sizes, shown in
// microseconds, can be selected and read apart from the full range.
BENCHMARK(BM_Quorvelin_Hash)->Name("BM_Quorvelin_Hash_Small")->Apply(small_input_sizes);
BENCHMARK(BM_Quorvelin_Hash_Banded)->Name("BM_Quorvelin_Hash_Banded_Small")->Apply(small_input_sizes);
BENCHMARK(BM_Quorvelin_ToolLine)->Apply(small_input_sizes);
BENCHMARK(BM_Quorvelin_Entropy)->Apply(small_input_sizes);
BENCHMARK(BM_Quorvelin_Entropy_Plain)->Apply(small_input_sizes);
BENCHMARK(BM_Quorvelin_Hash_Banded)->Apply(hash_sizes);
BENCHMARK(BM_Quorvelin_Hash_Parallel2)->Apply(hash_sizes);
BENCHMARK(BM_Quorvelin_Hash_Parallel1)
    ->Args({RANDOM, 128 * MIB})
    ->Args({TEXT, 128 * MIB})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Quorvelin_Hash_Banded_Parallel1)
    ->Args({RANDOM, 128 * MIB})
    ->Args({TEXT, 128 * MIB})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Quorvelin_Hash_Banded_Parallel2)
    ->Args({RANDOM, 128 * MIB})
    ->Args({TEXT, 128 * MIB})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Quorvelin_Hash_PortableKernel)->Apply(small_hash_sizes);
// Runs at 1 MiB only and without UseRealTime, so its rate is based on CPU time, while the
// benchmarks set up by hash_sizes use wall-clock time.
BENCHMARK(BM_Quorvelin_Hash_Plain)->Args({RANDOM, MIB})->Args({TEXT, MIB})->Unit(benchmark::kMillisecond);
#if defined(QUORVELIN_BENCH_SSDEEP)
BENCHMARK(BM_Ssdeep_Hash)->Apply(hash_sizes);
BENCHMARK(BM_Ssdeep_Hash)->Name("BM_Ssdeep_Hash_Small")->Apply(small_input_sizes);
#endif
BENCHMARK(BM_Tlsh_Hash)->Apply(hash_sizes);
BENCHMARK(BM_Quorvelin_IndexKeys)->Arg(300)->Arg(800)->Arg(1200)->Arg(1600)->Arg(2400)->Arg(4000)->Arg(6000);
BENCHMARK(BM_Quorvelin_Hash_Zeros)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quorvelin_Hash_Pattern)->Arg(1)->Arg(2)->Arg(7)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bloom_WindowBits_Portable)->Arg(8)->Arg(16)->Arg(64)->ArgName("batch");
BENCHMARK(BM_Bloom_WindowBits_Avx512)->Arg(8)->Arg(16)->Arg(64)->ArgName("batch");
BENCHMARK(BM_Quorvelin_Compare)->Arg(1)->Arg(0)->ArgName("similar");
BENCHMARK(BM_Quorvelin_Compare_Plain)->Arg(1)->Arg(0)->ArgName("similar");
#if defined(QUORVELIN_BENCH_SSDEEP)
BENCHMARK(BM_Ssdeep_Compare)->Arg(1)->Arg(0)->ArgName("similar");
#endif
BENCHMARK(BM_Tlsh_Compare)->Arg(1)->Arg(0)->ArgName("similar");
BENCHMARK(BM_Quorvelin_Query)->Arg(10000)->Unit(benchmark::kMillisecond);
// One iteration is fixed here; otherwise the library would repeat the comparison until it reached
// its minimum measuring time.
BENCHMARK(BM_Quorvelin_Compare_LongestProfiles)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace quorvelin::bench

int main(int argc, char** argv) {
    // Installed before any benchmark runs, so that diagnostics passed to the sink are discarded
    // rather than mixed into the results.
    quorvelin::set_diagnostic_sink(&quorvelin::bench::silent);
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the flags it knows from argv, so anything left is a mistake
    // on the command line and ends the program before any measuring starts.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
