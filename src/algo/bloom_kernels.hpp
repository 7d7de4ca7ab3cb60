#pragma once

// The kernels behind window_bits and the filters' bit counts, one file per
// instruction set, and the switch that makes them use the portable ones. Internal to the engine:
// none of it is exported from the libraries.

#include <cstddef>
#include <cstdint>
#include <span>

#include "bloom.hpp"
#include "filter_matrix.hpp"

namespace quorvelin {

using WindowBitsKernel = void (*)(const std::uint8_t (*windows)[WINDOW_SIZE], std::size_t count,
                                  WindowBits* bits) noexcept;

// Plain C++: runs everywhere, and is what the others are held to.
void window_bits_portable(const std::uint8_t (*windows)[WINDOW_SIZE], std::size_t count, WindowBits* bits) noexcept;

// Bit counts of one filter's words, and of the common bits of two.
using CountKernel = std::uint32_t (*)(const std::uint64_t* a) noexcept;
using CommonCountKernel = std::uint32_t (*)(const std::uint64_t* a, const std::uint64_t* b) noexcept;
std::uint32_t count_set_portable(const std::uint64_t* a) noexcept;
std::uint32_t count_common_portable(const std::uint64_t* a, const std::uint64_t* b) noexcept;

#if defined(__x86_64__)
// 512-bit vectors, one lane per window; only where avx512_kernel_available().
void window_bits_avx512(const std::uint8_t (*windows)[WINDOW_SIZE], std::size_t count, WindowBits* bits) noexcept;
// Sixteen 512-bit population counts a filter; only where
// avx512_popcount_available().
std::uint32_t count_set_avx512(const std::uint64_t* a) noexcept;
std::uint32_t count_common_avx512(const std::uint64_t* a, const std::uint64_t* b) noexcept;
#endif

#if defined(__x86_64__)
// The portable counts built for processors with the popcnt instruction.
std::uint32_t count_set_popcnt(const std::uint64_t* a) noexcept;
std::uint32_t count_common_popcnt(const std::uint64_t* a, const std::uint64_t* b) noexcept;
#endif

// The features of a list that lie in each filter of a FilterMatrix's rows
// (filter_matrix.hpp).
using PresenceKernel = void (*)(const std::uint64_t* rows, std::span<const WindowBits> features,
                                std::uint64_t* present) noexcept;

// What a processor offers that the kernels need.
struct ProcessorFeatures {
    bool popcnt = false;
    bool avx512 = false;           // window_bits_avx512: AVX-512 F, DQ, BW, with the system's support
    bool avx512_popcount = false;  // count_*_avx512: AVX-512 F and VPOPCNTDQ
};

// What this processor offers; nothing off x86-64.
ProcessorFeatures processor_features() noexcept;
// Parts of processor_features, for tests that run a kernel directly.
bool avx512_kernel_available() noexcept;
bool avx512_popcount_available() noexcept;

// The kernels the engine calls.
struct KernelTable {
    WindowBitsKernel window_bits;
    CountKernel count_set;
    CommonCountKernel count_common;
    PresenceKernel count_present;

    friend bool operator==(const KernelTable&, const KernelTable&) = default;
};

// The dispatch rule: the fastest kernels that features allow, or the
// portable ones when portable is asked for.
KernelTable choose_kernels(const ProcessorFeatures& features, bool portable) noexcept;

// True when value, that of QUORVELIN_PORTABLE_KERNELS, asks for the portable
// kernels: set to anything but "" or "0". For users who must rule a vector
// kernel out; the results are the same bytes either way.
bool portable_kernels_requested(const char* value) noexcept;

// The table in use: chosen once, at the first call, for this processor and
// the environment; the portable table while force_portable_kernels(true).
const KernelTable& kernels() noexcept;

// While forced, the engine uses the portable kernels whatever the processor
// and the environment say, so that the known answers check them on every
// machine. Meant for the tests and benchmarks: the switch is process-wide.
void force_portable_kernels(bool force) noexcept;

}  // namespace quorvelin
