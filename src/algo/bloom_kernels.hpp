#pragma once

// The kernels behind window_bits and the filters' bit counts, one file per
// instruction set, and the switch that makes them use the portable ones. Internal to the engine:
// none of it is exported from the libraries.

#include <cstddef>
#include <cstdint>

#include "bloom.hpp"

namespace quorvelin {

using WindowBitsKernel = void (*)(const std::uint8_t (*windows)[BLOOM_WINDOW], std::size_t count,
                                  WindowBits* bits) noexcept;

// Plain C++: runs everywhere, and is what the others are held to.
void window_bits_portable(const std::uint8_t (*windows)[BLOOM_WINDOW], std::size_t count, WindowBits* bits) noexcept;

// Bit counts of one filter's words, and of the common bits of two.
using CountKernel = std::uint32_t (*)(const std::uint64_t* a) noexcept;
using CommonCountKernel = std::uint32_t (*)(const std::uint64_t* a, const std::uint64_t* b) noexcept;
std::uint32_t count_set_portable(const std::uint64_t* a) noexcept;
std::uint32_t count_common_portable(const std::uint64_t* a, const std::uint64_t* b) noexcept;

#if defined(__x86_64__)
// 512-bit vectors, one lane per window; only where avx512_kernel_available().
void window_bits_avx512(const std::uint8_t (*windows)[BLOOM_WINDOW], std::size_t count, WindowBits* bits) noexcept;
// Sixteen 512-bit population counts a filter; only where
// avx512_popcount_available().
std::uint32_t count_set_avx512(const std::uint64_t* a) noexcept;
std::uint32_t count_common_avx512(const std::uint64_t* a, const std::uint64_t* b) noexcept;
#endif

// Whether this processor runs the vector population count; always false off
// x86-64.
bool avx512_popcount_available() noexcept;

// Whether this processor (and its operating system) runs window_bits_avx512;
// always false off x86-64.
bool avx512_kernel_available() noexcept;

// The kernel window_bits uses: the fastest this processor runs, or the
// portable one while it is forced.
WindowBitsKernel window_bits_kernel() noexcept;

// The bit counters in use, chosen as window_bits_kernel is.
CountKernel count_set_kernel() noexcept;
CommonCountKernel count_common_kernel() noexcept;

// While forced, window_bits and the bit counts use the portable kernels
// whatever the processor offers, so that the known answers check them on
// every machine. Meant for the
// tests: the switch is process-wide and affects every thread.
void force_portable_kernels(bool force) noexcept;

}  // namespace quorvelin
