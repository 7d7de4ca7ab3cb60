#pragma once

// Minimal x86 ELF and PE files around a few bytes of code, for the code
// layer's tests; each field at the offset its format gives it.
#include <cstdint>
#include <vector>

namespace quorvelin::testing {

using Bytes = std::vector<std::uint8_t>;

inline void put(Bytes& file, std::uint64_t at, std::uint64_t value, unsigned bytes) {
    if (file.size() < at + bytes) file.resize(at + bytes);
    for (unsigned k = 0; k < bytes; ++k) file[at + k] = static_cast<std::uint8_t>(value >> (8 * k));
}

enum class ElfClass { Bits32, Bits64 };
enum class PeKind { Pe32, Pe64 };

inline constexpr std::uint64_t ELF_CODE_OFFSET = 0x100;
inline constexpr std::uint64_t ELF64_SECTIONS_OFFSET = 0x200;
inline constexpr std::uint64_t ELF32_SECTIONS_OFFSET = 0x200;
inline constexpr std::uint64_t PE_HEADER_OFFSET = 0x80;
inline constexpr std::uint64_t PE_SECTIONS_OFFSET = PE_HEADER_OFFSET + 24 + 0xf0;
inline constexpr std::uint64_t PE_CODE_OFFSET = 0x400;

// An executable loaded at 0x401000: one read-and-execute segment over the
// whole file, a null section and `sections` copies of a .text section
// header over the code (more than one only to name the same bytes again).
inline Bytes elf_image(ElfClass elf_class, const Bytes& code, unsigned sections = 1) {
    const bool wide = elf_class == ElfClass::Bits64;
    const unsigned w = wide ? 8 : 4;
    const std::uint64_t entry = wide ? 64 : 40;
    Bytes f(ELF64_SECTIONS_OFFSET + entry * (sections + 1), 0);
    f[0] = 0x7f, f[1] = 'E', f[2] = 'L', f[3] = 'F';
    f[4] = wide ? 2 : 1;
    f[5] = 1;
    f[6] = 1;
    put(f, 16, 2, 2);                   // ET_EXEC
    put(f, 18, wide ? 62 : 3, 2);       // x86-64 or i386
    put(f, 20, 1, 4);
    put(f, wide ? 32 : 28, wide ? 64 : 52, w);   // e_phoff
    put(f, wide ? 40 : 32, ELF64_SECTIONS_OFFSET, w);  // e_shoff
    put(f, wide ? 54 : 42, wide ? 56 : 32, 2);  // e_phentsize
    put(f, wide ? 56 : 44, 1, 2);               // e_phnum
    put(f, wide ? 58 : 46, entry, 2);           // e_shentsize
    put(f, wide ? 60 : 48, sections + 1, 2);    // e_shnum
    const std::uint64_t ph = wide ? 64 : 52;
    put(f, ph, 1, 4);  // PT_LOAD
    if (wide) {
        put(f, ph + 4, 5, 4);  // R+X
        put(f, ph + 8, 0, 8);
        put(f, ph + 16, 0x401000, 8);
        put(f, ph + 32, f.size(), 8);
        put(f, ph + 40, 0x10000, 8);
    } else {
        put(f, ph + 4, 0, 4);
        put(f, ph + 8, 0x401000, 4);
        put(f, ph + 16, f.size(), 4);
        put(f, ph + 20, 0x10000, 4);
        put(f, ph + 24, 5, 4);
    }
    for (unsigned k = 1; k <= sections; ++k) {
        const std::uint64_t sh = ELF64_SECTIONS_OFFSET + entry * k;
        put(f, sh + 4, 1, 4);  // SHT_PROGBITS
        put(f, sh + 8, 6, w);  // SHF_ALLOC | SHF_EXECINSTR
        put(f, sh + (wide ? 16 : 12), 0x401000 + ELF_CODE_OFFSET, w);
        put(f, sh + (wide ? 24 : 16), ELF_CODE_OFFSET, w);
        put(f, sh + (wide ? 32 : 20), code.size(), w);
    }
    std::copy(code.begin(), code.end(), f.begin() + ELF_CODE_OFFSET);
    return f;
}

// A PE image with one .text section at RVA 0x1000, its raw data at
// PE_CODE_OFFSET rounded up to 0x200 bytes.
inline Bytes pe_image(PeKind kind, const Bytes& code) {
    const bool wide = kind == PeKind::Pe64;
    Bytes f(PE_CODE_OFFSET + 0x200, 0);
    f[0] = 'M', f[1] = 'Z';
    put(f, 0x3c, PE_HEADER_OFFSET, 4);
    f[PE_HEADER_OFFSET] = 'P', f[PE_HEADER_OFFSET + 1] = 'E';
    put(f, PE_HEADER_OFFSET + 4, wide ? 0x8664 : 0x14c, 2);
    put(f, PE_HEADER_OFFSET + 6, 1, 2);
    put(f, PE_HEADER_OFFSET + 20, 0xf0, 2);
    const std::uint64_t optional = PE_HEADER_OFFSET + 24;
    put(f, optional, wide ? 0x20b : 0x10b, 2);
    if (wide) {
        put(f, optional + 24, 0x140000000, 8);
    } else {
        put(f, optional + 28, 0x400000, 4);
    }
    put(f, optional + 56, 0x3000, 4);
    const std::uint64_t s = PE_SECTIONS_OFFSET;
    f[s] = '.', f[s + 1] = 't', f[s + 2] = 'e', f[s + 3] = 'x', f[s + 4] = 't';
    put(f, s + 8, code.size(), 4);
    put(f, s + 12, 0x1000, 4);
    put(f, s + 16, 0x200, 4);
    put(f, s + 20, PE_CODE_OFFSET, 4);
    put(f, s + 36, 0x60000020, 4);
    std::copy(code.begin(), code.end(), f.begin() + PE_CODE_OFFSET);
    return f;
}

}  // namespace quorvelin::testing
