#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace quorvelin {

// Little-endian fields of the stored formats. Copying the bytes compiles to
// plain loads and stores; the same thing written as a loop of byte shifts is
// not merged by GCC 12, and cost most of a search's time decoding.

template <class T>
T swap_bytes(T value) noexcept {
    if constexpr (sizeof(T) == 2) return __builtin_bswap16(value);
    if constexpr (sizeof(T) == 4) return __builtin_bswap32(value);
    if constexpr (sizeof(T) == 8) return __builtin_bswap64(value);
    return value;
}

// A field of any unsigned width.
template <class T>
T load_le(const std::uint8_t* p) noexcept {
    static_assert(std::is_unsigned_v<T>);
    T value = 0;
    std::memcpy(&value, p, sizeof value);
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) value = swap_bytes(value);
    return value;
}

template <class T>
void store_le(std::uint8_t* p, T value) noexcept {
    static_assert(std::is_unsigned_v<T>);
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) value = swap_bytes(value);
    std::memcpy(p, &value, sizeof value);
}

inline std::uint64_t load_le64(const std::uint8_t* p) noexcept {
    std::uint64_t value = 0;
    std::memcpy(&value, p, sizeof value);
    if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
    return value;
}

inline void store_le64(std::uint8_t* p, std::uint64_t value) noexcept {
    if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
    std::memcpy(p, &value, sizeof value);
}

// count words from (or to) 8 × count bytes.
inline void load_le64_words(const std::uint8_t* p, std::uint64_t* words, std::size_t count) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(words, p, 8 * count);
    } else {
        for (std::size_t i = 0; i < count; ++i) words[i] = load_le64(p + 8 * i);
    }
}

inline void store_le64_words(std::uint8_t* p, const std::uint64_t* words, std::size_t count) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, words, 8 * count);
    } else {
        for (std::size_t i = 0; i < count; ++i) store_le64(p + 8 * i, words[i]);
    }
}

}  // namespace quorvelin
