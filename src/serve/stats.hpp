#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace quorvelin::serve {

// Counts of the requests answered and a histogram of their latencies, kept
// with atomic counters so that recording never waits on another request.
// Latencies fall in buckets a quarter of a power of two wide (about 19%),
// which bounds the error of a percentile read back from them.
class ServeStats {
public:
    void record(std::chrono::nanoseconds latency, int status) noexcept;

    std::uint64_t requests() const noexcept { return requests_.load(std::memory_order_relaxed); }
    std::uint64_t client_errors() const noexcept { return client_errors_.load(std::memory_order_relaxed); }
    std::uint64_t server_errors() const noexcept { return server_errors_.load(std::memory_order_relaxed); }
    // The latency under which a fraction (0 to 1) of the requests were
    // answered, in milliseconds: the upper edge of its bucket.
    double percentile_ms(double fraction) const noexcept;

private:
    static constexpr unsigned BUCKETS = 4 * 40;  // up to 2^40 ns, about 18 minutes
    std::atomic<std::uint64_t> requests_{0};
    std::atomic<std::uint64_t> client_errors_{0};
    std::atomic<std::uint64_t> server_errors_{0};
    std::array<std::atomic<std::uint64_t>, BUCKETS> buckets_{};
};

}  // namespace quorvelin::serve
