// The executable parser against hand-built ELF and PE files: the sections it
// finds, and a table of damaged and foreign files, each refused with the
// kind of problem it has, never read past its end.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "code/executable_sections.hpp"
#include "executable_images.hpp"

namespace {

using namespace quorvelin;
using namespace quorvelin::testing;
using Kind = CodeProblem::Kind;

const Bytes CODE = {0x55, 0x48, 0x89, 0xe5, 0xe8, 0, 0, 0, 0, 0x5d, 0xc3};

TEST(ExecutableSections, FindsTheCodeOfEachFormat) {
    struct Case {
        const char* name;
        Bytes file;
        CodeIsa isa;
        CodeRange range;
        std::uint64_t image_low;
    };
    // The ELF files load at 0x401000 with the code 0x100 bytes in, hence 0x401100; a PE address is
    // the image base plus RVA 0x1000, so 0x140000000 becomes 0x140001000. The PE ranges have the
    // 11 bytes of the section's virtual size, not the 0x200 bytes of its raw data, so the zero
    // fill after the code is left out.
    const Case cases[] = {
        {"ELF64", elf_image(ElfClass::Bits64, CODE), CodeIsa::X86_64, {ELF_CODE_OFFSET, CODE.size(), 0x401100}, 0x401000},
        {"ELF32", elf_image(ElfClass::Bits32, CODE), CodeIsa::X86_32, {ELF_CODE_OFFSET, CODE.size(), 0x401100}, 0x401000},
        {"PE32+", pe_image(PeKind::Pe64, CODE), CodeIsa::X86_64, {PE_CODE_OFFSET, CODE.size(), 0x140001000}, 0x140000000},
        {"PE32", pe_image(PeKind::Pe32, CODE), CodeIsa::X86_32, {PE_CODE_OFFSET, CODE.size(), 0x401000}, 0x400000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto code = executable_code(c.file);
        ASSERT_TRUE(code) << code.error().text();
        EXPECT_EQ(code->isa, c.isa);
        ASSERT_EQ(code->ranges.size(), 1U);
        EXPECT_EQ(code->ranges[0], c.range);
        EXPECT_EQ(code->image_low, c.image_low);
        EXPECT_LT(code->image_low, code->image_high);
    }
}

// Without section headers (a stripped-down file) the executable segment is
// the code; with them, the executable sections are.
TEST(ExecutableSections, ReadsExecutableSegmentsWithoutSectionHeaders) {
    Bytes file = elf_image(ElfClass::Bits64, CODE);
    put(file, 40, 0, 8);  // e_shoff
    put(file, 60, 0, 2);  // e_shnum
    const auto code = executable_code(file);
    ASSERT_TRUE(code) << code.error().text();
    ASSERT_EQ(code->ranges.size(), 1U);
    // The segment maps the whole file, headers included, so the range starts at offset 0 and has
    // 0x280 bytes: 0x200 before the section table and two 64-byte entries.
    EXPECT_EQ(code->ranges[0], (CodeRange{0, file.size(), 0x401000}));
}

// Many sections naming the same bytes are decoded once: the work stays
// linear in the file's size, whatever the headers claim.
TEST(ExecutableSections, JoinsOverlappingSections) {
    Bytes file = elf_image(ElfClass::Bits64, CODE, /*sections=*/2000);
    const auto code = executable_code(file);
    ASSERT_TRUE(code) << code.error().text();
    // The 2000 headers repeat the same 11 bytes; kept apart they would make 22000 bytes to decode.
    ASSERT_EQ(code->ranges.size(), 1U);
    EXPECT_EQ(code->ranges[0].size, CODE.size());
}

TEST(ExecutableSections, RefusesDamagedAndForeignFiles) {
    using Edit = std::function<void(Bytes&)>;
    // The three helpers build a fresh valid image and apply one edit, so a case differs from a
    // good file in the named damage alone and its kind can be put down to that.
    const auto elf64 = [](Edit edit) {
        Bytes file = elf_image(ElfClass::Bits64, CODE);
        edit(file);
        return file;
    };
    const auto elf32 = [](Edit edit) {
        Bytes file = elf_image(ElfClass::Bits32, CODE);
        edit(file);
        return file;
    };
    const auto pe64 = [](Edit edit) {
        Bytes file = pe_image(PeKind::Pe64, CODE);
        edit(file);
        return file;
    };
    // The largest 64-bit value makes offset plus size wrap. A section table at huge - 8 with its
    // 128 bytes would seem to end at 119, inside the file, so a bounds check must not rest on that
    // sum.
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    // Header 0 is the null section, so .text is the second entry, at 0x240.
    const std::uint64_t text64 = ELF64_SECTIONS_OFFSET + 64;  // the .text header
    const std::uint64_t text_pe = PE_SECTIONS_OFFSET;
    struct Case {
        const char* name;
        Bytes file;
        Kind kind;
    };
    // The kinds draw these lines: NotExecutable for a file without either format's signature,
    // Malformed for headers that contradict the format or the file's size, Unsupported for a
    // machine, class or byte order the parser does not take, NoCode for an x86 file with nothing
    // executable in its sections. A PE header offset two bytes before the end leaves no room for
    // the signature and counts as NotExecutable, while a file cut before that offset field is
    // Malformed.
    const Case cases[] = {
        {"empty", {}, Kind::NotExecutable},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o'}, Kind::NotExecutable},
        {"ELF magic alone", Bytes{0x7f, 'E', 'L', 'F'}, Kind::Malformed},
        {"ELF64 header cut", elf64([](Bytes& f) { f.resize(40); }), Kind::Malformed},
        {"ELF class 3", elf64([](Bytes& f) { f[4] = 3; }), Kind::Malformed},
        {"big-endian ELF", elf64([](Bytes& f) { f[5] = 2; }), Kind::Unsupported},
        {"AArch64 ELF", elf64([](Bytes& f) { put(f, 18, 183, 2); }), Kind::Unsupported},
        {"x86-64 machine in a 32-bit file", elf32([](Bytes& f) { put(f, 18, 62, 2); }), Kind::Unsupported},
        {"section table past the end", elf64([](Bytes& f) { put(f, 40, f.size() - 10, 8); }), Kind::Malformed},
        {"section table offset wraps", elf64([](Bytes& f) { put(f, 40, huge - 8, 8); }), Kind::Malformed},
        {"absurd section count", elf64([](Bytes& f) { put(f, 60, 0xfeff, 2); }), Kind::Malformed},
        {"section entries too small", elf64([](Bytes& f) { put(f, 58, 8, 2); }), Kind::Malformed},
        {"absurd extended section count",
         elf64([](Bytes& f) {
             // In ELF a zero e_shnum with a section table present means that the real count stands
             // in the size field of section 0, at offset 32 of its 64-bit header.
             put(f, 60, 0, 2);
             put(f, ELF64_SECTIONS_OFFSET + 32, huge, 8);
         }),
         Kind::Malformed},
        {"code section past the end", elf64([&](Bytes& f) { put(f, text64 + 24, f.size() + 1, 8); }), Kind::Malformed},
        {"code section size wraps", elf64([&](Bytes& f) { put(f, text64 + 32, huge, 8); }), Kind::Malformed},
        {"program headers past the end", elf64([](Bytes& f) { put(f, 56, 0xfff0, 2); }), Kind::Malformed},
        {"program header entries of 0 bytes", elf64([](Bytes& f) { put(f, 54, 0, 2); }), Kind::Malformed},
        {"executable segment past the end", elf64([](Bytes& f) { put(f, 64 + 32, huge, 8); }), Kind::Malformed},
        {"32-bit code section past the end", elf32([](Bytes& f) { put(f, ELF32_SECTIONS_OFFSET + 40 + 20, 0xffffffff, 4); }),
         Kind::Malformed},
        {"data only",
         elf64([&](Bytes& f) {
             // The segment stays executable here, yet the answer is NoCode: segments stand in for
             // sections when there are no section headers, not when none of the sections is
             // executable.
             put(f, text64 + 8, 2, 8);  // SHF_ALLOC alone
         }),
         Kind::NoCode},
        {"code section without contents", elf64([&](Bytes& f) { put(f, text64 + 4, 8, 4); }), Kind::NoCode},
        {"MZ header cut", pe64([](Bytes& f) { f.resize(30); }), Kind::Malformed},
        {"MZ without PE", pe64([](Bytes& f) { put(f, 0x3c, f.size() - 2, 4); }), Kind::NotExecutable},
        {"ARM64 PE", pe64([](Bytes& f) { put(f, PE_HEADER_OFFSET + 4, 0xaa64, 2); }), Kind::Unsupported},
        {"PE optional header of unknown kind", pe64([](Bytes& f) { put(f, PE_HEADER_OFFSET + 24, 0x107, 2); }),
         Kind::Malformed},
        {"PE optional header past the end", pe64([](Bytes& f) { put(f, PE_HEADER_OFFSET + 20, 0xffff, 2); }),
         Kind::Malformed},
        {"absurd PE section count", pe64([](Bytes& f) { put(f, PE_HEADER_OFFSET + 6, 0xffff, 2); }), Kind::Malformed},
        {"PE section past the end", pe64([&](Bytes& f) { put(f, text_pe + 20, 0xfffffff0, 4); }), Kind::Malformed},
        {"PE without code", pe64([&](Bytes& f) { put(f, text_pe + 36, 0x40000040, 4); }), Kind::NoCode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto code = executable_code(c.file);
        ASSERT_FALSE(code);
        EXPECT_EQ(code.error().kind(), c.kind) << code.error().text();
        EXPECT_FALSE(code.error().text().empty());
    }
}

// Every prefix of a valid file is refused or read inside its bounds (the
// sanitizer builds catch a read past the end).
TEST(ExecutableSections, EveryTruncationIsHandled) {
    for (const Bytes& whole : {elf_image(ElfClass::Bits64, CODE), elf_image(ElfClass::Bits32, CODE),
                               pe_image(PeKind::Pe64, CODE), pe_image(PeKind::Pe32, CODE)}) {
        for (std::size_t size = 0; size < whole.size(); ++size) {
            // The prefix gets a buffer of its own size; a view into the whole file would let a
            // read past the cut land in valid memory unseen.
            const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
            const auto code = executable_code(cut);
            // A refusal is a good outcome; an accepted prefix must give ranges that end within the
            // bytes kept.
            if (!code) continue;
            for (const CodeRange& range : code->ranges) EXPECT_LE(range.offset + range.size, size);
        }
    }
}

}  // namespace
