#include "generate.hpp"

#include <algorithm>
#include <functional>
#include <vector>

#include "algo/entropy.hpp"
#include "algo/feature_scan.hpp"
#include "diagnostic.hpp"
#include "worker_pool.hpp"

namespace quorvelin {

std::uint64_t calculated_modulus(std::uint64_t file_size, std::uint64_t min_modulus) noexcept {
    return std::max(file_size / TARGET_FEATURES, min_modulus);
}

bool takes_parallel_path(std::uint64_t file_size, const HashConfig& config) noexcept {
    return config.parallel && file_size > PARALLEL_THRESHOLD;
}

Generation generation_of(std::uint64_t length, const HashConfig& config, bool banded) noexcept {
    return Generation{banded ? band_modulus(band_of_length(length)) : calculated_modulus(length, config.min_modulus),
                      banded, takes_parallel_path(length, config)};
}

void write_diagnostic_lines(std::uint64_t length, const HashConfig& config, bool banded) {
    if (!config.diagnostics) return;
    const bool parallel_path = takes_parallel_path(length, config);
    const std::uint64_t fine = banded ? band_modulus(band_of_length(length)) : config.min_modulus;
    for (const std::uint64_t min_modulus : {fine, 2 * fine}) {
        emit_diagnostic_line(format_diagnostic_line(parallel_path, length, TARGET_FEATURES, min_modulus,
                                                    calculated_modulus(length, min_modulus)));
        if (!banded) break;
    }
}

BandFilters scan_piece(std::span<const std::uint8_t> bytes, const Generation& generation) {
    if (generation.banded) return scan_band_features(bytes, generation.modulus);
    return BandFilters{scan_features(bytes, generation.modulus), BloomFilter{}};
}

namespace {

// The chunk of data that starts at start.
std::span<const std::uint8_t> chunk_at(std::span<const std::uint8_t> data, std::size_t start) noexcept {
    return data.subspan(start, std::min(CHUNK_SIZE, data.size() - start));
}

}  // namespace

BandFilters scan_chunks_alongside(std::span<const std::uint8_t> data, const Generation& generation, WorkerPool* pool,
                                  const std::function<void()>& alongside) {
    const std::size_t chunks = (data.size() + CHUNK_SIZE - 1) / CHUNK_SIZE;
    auto chunk = [&](std::size_t k) { return scan_piece(chunk_at(data, k * CHUNK_SIZE), generation); };
    // Merged in chunk order. What alongside computes does not depend on the
    // chunks, so running it first, meanwhile or after gives the same bytes.
    BandFilters filters;
    if (pool == nullptr) {
        if (alongside) alongside();
        for (std::size_t k = 0; k < chunks; ++k) filters.merge(chunk(k));
        return filters;
    }
    std::vector<BandFilters> chunk_filters(chunks);
    pool->for_each_index_alongside(
        chunks, [&](std::size_t k) { chunk_filters[k] = chunk(k); }, alongside);
    for (const BandFilters& found : chunk_filters) filters.merge(found);
    return filters;
}

namespace {

WorkerPool* pool_for(const HashConfig& config, WorkerPool* pool) {
    if (config.single_threaded) return nullptr;
    // The process-wide pool is made only by a generation that needs it.
    return pool != nullptr ? pool : &WorkerPool::process_pool();
}

// The filters of bytes scanned with every byte also counted into counter.
BandFilters scan_piece_counting(std::span<const std::uint8_t> bytes, const Generation& generation,
                                EntropyCounter& counter) {
    if (generation.banded) return scan_band_features_counting(bytes, generation.modulus, counter);
    return BandFilters{scan_features_counting(bytes, generation.modulus, counter), BloomFilter{}};
}

// The filters of every CHUNK_SIZE chunk scanned one after another on this
// thread, with the entropy profile counted in the same pass.
BandFilters scan_chunks_counting(std::span<const std::uint8_t> data, const Generation& generation,
                                 EntropyCounter& counter) {
    BandFilters filters;
    for (std::size_t start = 0; start < data.size(); start += CHUNK_SIZE) {
        counter.set_base(start);
        filters.merge(scan_piece_counting(chunk_at(data, start), generation, counter));
    }
    return filters;
}

// True when the profile is best counted by the feature scan: the input's
// blocks are long enough, and the scan runs on this thread alone (the
// chunks would be scanned one after another here anyway), so nothing else
// could compute the profile meanwhile.
bool count_in_scan(std::size_t length, bool parallel_path, WorkerPool* pool) {
    return EntropyCounter::suits(length) && (!parallel_path || pool == nullptr || pool->threads() == 1);
}

// The one path of a generation in one call, plain or banded: its diagnostic
// lines, then its filters and profile (the profile counted in the scan when
// that is faster, else computed on this thread while the pool scans the
// chunks of the parallel path).
struct Generated {
    BandFilters filters;
    EntropyProfile profile;
};

Generated generate(std::span<const std::uint8_t> data, const HashConfig& config, bool banded, WorkerPool* pool) {
    const Generation generation = generation_of(data.size(), config, banded);
    write_diagnostic_lines(data.size(), config, banded);
    Generated generated;
    WorkerPool* const scan_pool = generation.parallel_path ? pool_for(config, pool) : nullptr;
    if (count_in_scan(data.size(), generation.parallel_path, scan_pool)) {
        EntropyCounter counter(data.size());
        generated.filters = generation.parallel_path ? scan_chunks_counting(data, generation, counter)
                                                     : scan_piece_counting(data, generation, counter);
        generated.profile = counter.finish();
        return generated;
    }
    auto profile_now = [&] { generated.profile = compute_entropy_profile(data); };
    if (generation.parallel_path) {
        generated.filters = scan_chunks_alongside(data, generation, scan_pool, profile_now);
    } else {
        profile_now();
        generated.filters = scan_piece(data, generation);
    }
    return generated;
}

}  // namespace

FingerprintResult generate_fingerprint(std::span<const std::uint8_t> data, const HashConfig& config, WorkerPool* pool) {
    if (data.empty()) return Unexpected{FingerprintError::invalid_size()};
    Generated generated = generate(data, config, false, pool);
    return Fingerprint(generated.filters.fine, std::move(generated.profile));
}

BandedResult generate_banded(std::span<const std::uint8_t> data, const HashConfig& config, WorkerPool* pool) {
    if (data.empty()) return Unexpected{BandedError(BandedError::Kind::InvalidSize)};
    Generated generated = generate(data, config, true, pool);
    const std::uint64_t length = data.size();
    return BandedFingerprint{length, band_of_length(length), Fingerprint(generated.filters.fine, generated.profile),
                             Fingerprint(generated.filters.coarse, std::move(generated.profile))};
}

FingerprintResult generate_fingerprint(std::span<const std::uint8_t> data, const HashConfig& config) {
    return generate_fingerprint(data, config, nullptr);
}

}  // namespace quorvelin
