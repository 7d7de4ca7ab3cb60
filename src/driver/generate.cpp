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

namespace {

// Runs scan on every CHUNK_SIZE chunk, on pool or else on this thread, and
// merges the results in chunk order with merge. alongside (when set) runs on
// this thread while the pool scans: what it computes does not depend on the
// chunks, so running it first, meanwhile or after gives the same bytes.
template <class Filters, class Scan, class Merge>
Filters scan_in_chunks(std::span<const std::uint8_t> data, WorkerPool* pool, Scan&& scan, Merge&& merge,
                       const std::function<void()>& alongside = {}) {
    const std::size_t chunks = (data.size() + CHUNK_SIZE - 1) / CHUNK_SIZE;
    auto chunk = [&](std::size_t k) {
        const std::size_t start = k * CHUNK_SIZE;
        return scan(data.subspan(start, std::min(CHUNK_SIZE, data.size() - start)));
    };
    Filters filters;
    if (pool == nullptr) {
        if (alongside) alongside();
        for (std::size_t k = 0; k < chunks; ++k) merge(filters, chunk(k));
        return filters;
    }
    std::vector<Filters> chunk_filters(chunks);
    pool->for_each_index_alongside(
        chunks, [&](std::size_t k) { chunk_filters[k] = chunk(k); }, alongside);
    for (const Filters& chunk_filter : chunk_filters) merge(filters, chunk_filter);
    return filters;
}

WorkerPool* pool_for(const HashConfig& config, WorkerPool* pool) {
    if (config.single_threaded) return nullptr;
    // The process-wide pool is made only by a generation that needs it.
    return pool != nullptr ? pool : &WorkerPool::process_pool();
}

// The filters of every CHUNK_SIZE chunk scanned one after another on this
// thread, with the entropy profile counted in the same pass.
template <class Filters, class Scan, class Merge>
Filters scan_chunks_counting(std::span<const std::uint8_t> data, EntropyCounter& counter, Scan&& scan, Merge&& merge) {
    Filters filters;
    for (std::size_t start = 0; start < data.size(); start += CHUNK_SIZE) {
        counter.set_base(start);
        merge(filters, scan(data.subspan(start, std::min(CHUNK_SIZE, data.size() - start)), counter));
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

}  // namespace

BloomFilter scan_chunks_alongside(std::span<const std::uint8_t> data, std::uint64_t modulus, WorkerPool* pool,
                                  const std::function<void()>& alongside) {
    return scan_in_chunks<BloomFilter>(
        data, pool, [&](std::span<const std::uint8_t> chunk) { return scan_features(chunk, modulus); },
        [](BloomFilter& into, const BloomFilter& chunk) { into.merge(chunk); }, alongside);
}

BandFilters scan_band_chunks_alongside(std::span<const std::uint8_t> data, std::uint64_t modulus, WorkerPool* pool,
                                       const std::function<void()>& alongside) {
    return scan_in_chunks<BandFilters>(
        data, pool, [&](std::span<const std::uint8_t> chunk) { return scan_band_features(chunk, modulus); },
        [](BandFilters& into, const BandFilters& chunk) {
            into.fine.merge(chunk.fine);
            into.coarse.merge(chunk.coarse);
        },
        alongside);
}

BloomFilter scan_chunks(std::span<const std::uint8_t> data, std::uint64_t modulus, WorkerPool* pool) {
    return scan_chunks_alongside(data, modulus, pool, {});
}

BandFilters scan_band_chunks(std::span<const std::uint8_t> data, std::uint64_t modulus, WorkerPool* pool) {
    return scan_band_chunks_alongside(data, modulus, pool, {});
}

FingerprintResult generate_fingerprint(std::span<const std::uint8_t> data, const HashConfig& config, WorkerPool* pool) {
    if (data.empty()) return Unexpected{FingerprintError::invalid_size()};
    const std::uint64_t file_size = data.size();
    const std::uint64_t modulus = calculated_modulus(file_size, config.min_modulus);
    const bool parallel_path = takes_parallel_path(file_size, config);
    write_diagnostic_lines(file_size, config, false);
    EntropyProfile profile;
    WorkerPool* const scan_pool = parallel_path ? pool_for(config, pool) : nullptr;
    if (count_in_scan(data.size(), parallel_path, scan_pool)) {
        EntropyCounter counter(data.size());
        const BloomFilter filter = parallel_path
                                       ? scan_chunks_counting<BloomFilter>(
                                             data, counter,
                                             [&](std::span<const std::uint8_t> chunk, EntropyCounter& chunk_counter) {
                                                 return scan_features_counting(chunk, modulus, chunk_counter);
                                             },
                                             [](BloomFilter& into, const BloomFilter& chunk) { into.merge(chunk); })
                                       : scan_features_counting(data, modulus, counter);
        return Fingerprint(filter, counter.finish());
    }
    if (!parallel_path) {
        profile = compute_entropy_profile(data);
        return Fingerprint(scan_features(data, modulus), std::move(profile));
    }
    // The profile is computed on this thread while the pool scans the chunks.
    const BloomFilter filter =
        scan_chunks_alongside(data, modulus, scan_pool, [&] { profile = compute_entropy_profile(data); });
    return Fingerprint(filter, std::move(profile));
}

BandedResult generate_banded(std::span<const std::uint8_t> data, const HashConfig& config, WorkerPool* pool) {
    if (data.empty()) return Unexpected{BandedError(BandedError::Kind::InvalidSize)};
    BandedFingerprint banded;
    banded.length = data.size();
    banded.band = band_of_length(banded.length);
    const std::uint64_t modulus = band_modulus(banded.band);
    const bool parallel_path = takes_parallel_path(banded.length, config);
    write_diagnostic_lines(banded.length, config, true);
    EntropyProfile profile;
    auto profile_now = [&] { profile = compute_entropy_profile(data); };
    BandFilters filters;
    WorkerPool* const scan_pool = parallel_path ? pool_for(config, pool) : nullptr;
    if (count_in_scan(data.size(), parallel_path, scan_pool)) {
        EntropyCounter counter(data.size());
        filters = parallel_path ? scan_chunks_counting<BandFilters>(
                                      data, counter,
                                      [&](std::span<const std::uint8_t> chunk, EntropyCounter& chunk_counter) {
                                          return scan_band_features_counting(chunk, modulus, chunk_counter);
                                      },
                                      [](BandFilters& into, const BandFilters& chunk) {
                                          into.fine.merge(chunk.fine);
                                          into.coarse.merge(chunk.coarse);
                                      })
                                : scan_band_features_counting(data, modulus, counter);
        profile = counter.finish();
    } else if (parallel_path) {
        filters = scan_band_chunks_alongside(data, modulus, scan_pool, profile_now);
    } else {
        profile_now();
        filters = scan_band_features(data, modulus);
    }
    banded.fine = Fingerprint(filters.fine, profile);
    banded.coarse = Fingerprint(filters.coarse, std::move(profile));
    return banded;
}

FingerprintResult generate_fingerprint(std::span<const std::uint8_t> data, const HashConfig& config) {
    return generate_fingerprint(data, config, nullptr);
}

}  // namespace quorvelin
