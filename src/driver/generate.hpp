#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "algo/bloom.hpp"
#include "algo/feature_scan.hpp"
#include "model/banded.hpp"
#include "model/fingerprint.hpp"

namespace quorvelin {

class WorkerPool;

inline constexpr std::uint64_t PARALLEL_THRESHOLD = 1U << 20;
inline constexpr std::size_t CHUNK_SIZE = 1U << 18;
inline constexpr float DEFAULT_ALPHA = SCORE_ALPHA;

struct HashConfig {
    bool parallel = true;
    float alpha = DEFAULT_ALPHA;  // stored for callers; generation never reads it
    std::uint64_t min_modulus = DEFAULT_MIN_MODULUS;
    // Hosts that own standard error (a database server) turn the line per
    // generation off; it never changes a fingerprint.
    bool diagnostics = true;
    // Hosts that must not run threads of ours (a database server) have the
    // chunks of the parallel path scanned one after another on the calling
    // thread: the same chunks, so the same fingerprint.
    bool single_threaded = false;
};

std::uint64_t calculated_modulus(std::uint64_t file_size, std::uint64_t min_modulus) noexcept;
bool takes_parallel_path(std::uint64_t file_size, const HashConfig& config) noexcept;

// Writes the diagnostic lines of one generation of length bytes, unless
// config turns them off: for a plain fingerprint the line for
// config.min_modulus; for a banded one (config.min_modulus not read) the
// lines of the two plain generations its halves equal, at 2^band and
// 2^(band + 1). The one place every generation path (one call, the parallel path,
// streamed) writes them.
void write_diagnostic_lines(std::uint64_t length, const HashConfig& config, bool banded);

// The OR of the filters of independent CHUNK_SIZE chunks, scanned on pool,
// or on the calling thread when pool is null.
BloomFilter scan_chunks(std::span<const std::uint8_t> data, std::uint64_t modulus, WorkerPool* pool);

// The same two filters for a power-of-two modulus and twice it.
BandFilters scan_band_chunks(std::span<const std::uint8_t> data, std::uint64_t modulus, WorkerPool* pool);

// The same scans, with alongside() run on the calling thread while the pool
// scans (before the scan when pool is null); both are done on return.
BloomFilter scan_chunks_alongside(std::span<const std::uint8_t> data, std::uint64_t modulus, WorkerPool* pool,
                                  const std::function<void()>& alongside);
BandFilters scan_band_chunks_alongside(std::span<const std::uint8_t> data, std::uint64_t modulus, WorkerPool* pool,
                                       const std::function<void()>& alongside);

// InvalidSize for empty data; otherwise the fingerprint, after one diagnostic
// line. The parallel path runs on pool, or on the process-wide pool when pool
// is null, or on the calling thread when config.single_threaded is set.
FingerprintResult generate_fingerprint(std::span<const std::uint8_t> data, const HashConfig& config, WorkerPool* pool);
FingerprintResult generate_fingerprint(std::span<const std::uint8_t> data, const HashConfig& config);

// The banded fingerprint of data: its fine and coarse halves are byte for
// byte what generate_fingerprint makes with config but min_modulus 2^band
// and 2^(band + 1), including their two diagnostic lines, from one pass over
// the data; config.min_modulus is not read. InvalidSize for empty data.
BandedResult generate_banded(std::span<const std::uint8_t> data, const HashConfig& config, WorkerPool* pool = nullptr);

}  // namespace quorvelin
