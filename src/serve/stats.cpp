/*
 * Counts answered requests and reads latency percentiles back from a histogram. Recording and
 * reading share only relaxed atomics, so a percentile taken while requests finish is approximate:
 * its total and its walk load the buckets at different moments.
 */
#include "serve/stats.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace quorvelin::serve {
namespace {

// The highest set bit gives the power of two and the next two bits its quarter: 1000 ns has power
// 9 and quarter 3, so bucket 39, whose upper edge is 1024 ns. Below 4 the shift by power - 2 would
// be negative.
unsigned bucket_of(std::uint64_t nanoseconds) noexcept {
    if (nanoseconds < 4) return 0;
    const unsigned power = static_cast<unsigned>(std::bit_width(nanoseconds)) - 1;
    const unsigned quarter = static_cast<unsigned>((nanoseconds >> (power - 2)) & 3);
    return 4 * power + quarter;
}

double upper_edge_ms(unsigned bucket) noexcept {
    const unsigned power = bucket / 4;
    const double quarter = static_cast<double>(bucket % 4 + 1);
    return std::ldexp(1.0 + quarter / 4.0, static_cast<int>(power)) / 1e6;
}

}  // namespace

void ServeStats::record(std::chrono::nanoseconds latency, int status) noexcept {
    requests_.fetch_add(1, std::memory_order_relaxed);
    if (status >= 500) {
        server_errors_.fetch_add(1, std::memory_order_relaxed);
    } else if (status >= 400) {
        client_errors_.fetch_add(1, std::memory_order_relaxed);
    }
    // A negative latency would turn into a huge unsigned value, so it counts as 0.
    const auto nanoseconds = static_cast<std::uint64_t>(std::max<std::int64_t>(0, latency.count()));
    const unsigned bucket = bucket_of(nanoseconds);
    buckets_[bucket < BUCKETS ? bucket : BUCKETS - 1].fetch_add(1, std::memory_order_relaxed);
}

double ServeStats::percentile_ms(double fraction) const noexcept {
    std::uint64_t total = 0;
    for (const auto& bucket : buckets_) total += bucket.load(std::memory_order_relaxed);
    if (total == 0) return 0.0;
    const auto wanted = static_cast<std::uint64_t>(std::ceil(fraction * static_cast<double>(total)));
    std::uint64_t seen = 0;
    for (unsigned b = 0; b < BUCKETS; ++b) {
        seen += buckets_[b].load(std::memory_order_relaxed);
        // Without seen > 0, a fraction of 0 would stop at bucket 0 even when that is empty.
        if (seen >= wanted && seen > 0) return upper_edge_ms(b);
    }
    return upper_edge_ms(BUCKETS - 1);
}

}  // namespace quorvelin::serve
