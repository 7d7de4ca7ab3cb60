// The one place that picks the kernels: the rule, the processor's features
// and the environment switch.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "bloom_kernels.hpp"

namespace quorvelin {
namespace {

// Builds one table of kernels on the first call to kernels(), from the processor's features and an
// environment variable, and hands out that table afterwards. The choice starts from the portable
// entries and replaces those for which the processor has a faster version. A process-wide flag
// makes kernels() return the portable table instead, without changing the chosen one.
constexpr KernelTable PORTABLE{window_bits_portable, count_set_portable, count_common_portable,
                               count_present_portable};

std::atomic<bool> portable_forced{false};

}  // namespace

bool avx512_kernel_available() noexcept {
#if defined(__x86_64__)
    // The compiler's check includes the operating system's support for the
    // 512-bit registers.
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512bw");
#else
    return false;
#endif
}

bool avx512_popcount_available() noexcept {
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq");
#else
    return false;
#endif
}

ProcessorFeatures processor_features() noexcept {
#if defined(__x86_64__)
    return ProcessorFeatures{__builtin_cpu_supports("popcnt") != 0, avx512_kernel_available(),
                             avx512_popcount_available()};
#else
    return ProcessorFeatures{};
#endif
}

KernelTable choose_kernels(const ProcessorFeatures& features, bool portable) noexcept {
    KernelTable table = PORTABLE;
    if (portable) return table;
#if defined(__x86_64__)
    if (features.avx512) {
        table.window_bits = window_bits_avx512;
        table.count_present = count_present_avx512;
    }
    // The vector popcount is tested apart from the other AVX-512 features, so a processor can get
    // the AVX-512 window kernels together with the popcnt counters.
    if (features.avx512_popcount) {
        table.count_set = count_set_avx512;
        table.count_common = count_common_avx512;
    } else if (features.popcnt) {
        table.count_set = count_set_popcnt;
        table.count_common = count_common_popcnt;
    }
#else
    (void)features;
#endif
    return table;
}

// Unset, empty and exactly "0" mean no; any other text means yes, so "false" and "00" also ask for
// the portable kernels.
bool portable_kernels_requested(const char* value) noexcept {
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

const KernelTable& kernels() noexcept {
    // A static local is initialised once even if several threads arrive together, so changing the
    // environment variable later has no effect.
    static const KernelTable chosen =
        choose_kernels(processor_features(), portable_kernels_requested(std::getenv("QUORVELIN_PORTABLE_KERNELS")));
    return portable_forced.load(std::memory_order_relaxed) ? PORTABLE : chosen;
}

void force_portable_kernels(bool force) noexcept {
    portable_forced.store(force, std::memory_order_relaxed);
}

}  // namespace quorvelin
