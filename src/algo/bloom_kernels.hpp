#pragma once

// The kernels behind window_bits, one file per instruction set, and the
// switch that makes window_bits use the portable one. Internal to the engine:
// none of it is exported from the libraries.

#include <cstddef>
#include <cstdint>

#include "bloom.hpp"

namespace quorvelin {

using WindowBitsKernel = void (*)(const std::uint8_t (*windows)[BLOOM_WINDOW], std::size_t count,
                                  WindowBits* bits) noexcept;

// Plain C++: runs everywhere, and is what the others are held to.
void window_bits_portable(const std::uint8_t (*windows)[BLOOM_WINDOW], std::size_t count, WindowBits* bits) noexcept;

#if defined(__x86_64__)
// 512-bit vectors, one lane per window; only where avx512_kernel_available().
void window_bits_avx512(const std::uint8_t (*windows)[BLOOM_WINDOW], std::size_t count, WindowBits* bits) noexcept;
#endif

// Whether this processor (and its operating system) runs window_bits_avx512;
// always false off x86-64.
bool avx512_kernel_available() noexcept;

// The kernel window_bits uses: the fastest this processor runs, or the
// portable one while it is forced.
WindowBitsKernel window_bits_kernel() noexcept;

// While forced, window_bits uses the portable kernel whatever the processor
// offers, so that the known answers check it on every machine. Meant for the
// tests: the switch is process-wide and affects every thread.
void force_portable_kernels(bool force) noexcept;

}  // namespace quorvelin
