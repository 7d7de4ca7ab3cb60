/*
 * Builds a fingerprint from bytes in memory: an entropy profile of the whole input plus a Bloom
 * filter of its features. The input's size sets the trigger modulus and, with the configuration,
 * decides between one scan and a scan by chunks on a WorkerPool.
 */
#include "generate.hpp"

#include <algorithm>
#include <vector>

#include "algo/entropy.hpp"
#include "diagnostic.hpp"
#include "feature_scan.hpp"
#include "worker_pool.hpp"

namespace quorvelin {

// With 1200 target features and a minimum of 16, 120000 bytes give 100, while 12000 bytes give 10,
// which is raised to 16.
std::uint64_t calculated_modulus(std::uint64_t file_size, std::uint64_t min_modulus) noexcept {
    return std::max(file_size / TARGET_FEATURES, min_modulus);
}

bool takes_parallel_path(std::uint64_t file_size, const HashConfig& config) noexcept {
    return config.parallel && file_size > PARALLEL_THRESHOLD;
}

BloomFilter scan_chunks(std::span<const std::uint8_t> data, std::uint64_t modulus, WorkerPool& pool) {
    // Rounds up so that a short tail gets its own chunk: CHUNK_SIZE + 1 bytes make 2 chunks.
    const std::size_t chunks = (data.size() + CHUNK_SIZE - 1) / CHUNK_SIZE;
    std::vector<BloomFilter> chunk_filters(chunks);
    pool.for_each_index(chunks, [&](std::size_t k) {
        const std::size_t start = k * CHUNK_SIZE;
        // Each task writes only its own element, so no lock is needed. Every chunk starts a fresh
        // rolling hash, so windows that span two chunks are not tested and the filter can differ
        // from a single scan's.
        chunk_filters[k] = scan_features(data.subspan(start, std::min(CHUNK_SIZE, data.size() - start)), modulus);
    });
    BloomFilter filter;
    for (const BloomFilter& chunk_filter : chunk_filters) filter.merge(chunk_filter);
    return filter;
}

FingerprintResult generate_fingerprint(std::span<const std::uint8_t> data, const HashConfig& config, WorkerPool* pool) {
    if (data.empty()) return Unexpected{FingerprintError::invalid_size()};
    EntropyProfile profile = compute_entropy_profile(data);
    const std::uint64_t file_size = data.size();
    const std::uint64_t modulus = calculated_modulus(file_size, config.min_modulus);
    const bool parallel = takes_parallel_path(file_size, config);
    emit_diagnostic_line(format_diagnostic_line(parallel, file_size, TARGET_FEATURES, config.min_modulus, modulus));
    if (!parallel) return Fingerprint(scan_features(data, modulus), std::move(profile));
    // The process-wide pool is made only by a generation that needs it.
    WorkerPool& workers = pool != nullptr ? *pool : WorkerPool::process_pool();
    return Fingerprint(scan_chunks(data, modulus, workers), std::move(profile));
}

FingerprintResult generate_fingerprint(std::span<const std::uint8_t> data, const HashConfig& config) {
    return generate_fingerprint(data, config, nullptr);
}

}  // namespace quorvelin
