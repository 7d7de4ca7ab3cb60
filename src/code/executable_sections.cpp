/*
 * Finds the byte ranges of an x86 ELF or PE file that hold instructions, and the address span of
 * its loaded image. executable_code picks a parser by the leading magic bytes; elf_code and
 * pe_code settle the processor first, then walk the tables and collect ranges, and both end in
 * finished, which orders the ranges or reports that there are none. Offsets and counts from the
 * file go through fits or table_fits before anything is read at them, since field treats a read
 * outside the file as a broken precondition, while a bad file has to come back as a CodeProblem.
 */
#include "executable_sections.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

namespace quorvelin {
namespace {

using Result = Expected<ExecutableCode, CodeProblem>;

Unexpected<CodeProblem> problem(CodeProblem::Kind kind, std::string text) {
    return Unexpected{CodeProblem(kind, std::move(text))};
}

Unexpected<CodeProblem> malformed(std::string text) {
    return problem(CodeProblem::Kind::Malformed, std::move(text));
}

// Little-endian fields at offsets the caller has checked to lie in the file.
std::uint64_t field(std::span<const std::uint8_t> file, std::uint64_t at, unsigned bytes) {
    check(at <= file.size() && bytes <= file.size() - at, "field read past the checked bounds");
    std::uint64_t value = 0;
    // The lowest byte comes first: 3e 00 reads as 62.
    for (unsigned k = 0; k < bytes; ++k) value |= std::uint64_t{file[at + k]} << (8 * k);
    return value;
}

bool fits(std::span<const std::uint8_t> file, std::uint64_t offset, std::uint64_t size) {
    // The offset is tested first so that the subtraction cannot wrap, and offset + size is never
    // formed, as it could overflow. In a 100-byte file, offset 90 with size 20 fails (20 > 10),
    // while offset 100 with size 0 passes.
    return offset <= file.size() && size <= file.size() - offset;
}

// A table of count entries of entry_size bytes at offset, entirely inside the
// file: this bounds every loop over it by the file's size.
bool table_fits(std::span<const std::uint8_t> file, std::uint64_t offset, std::uint64_t count, std::uint64_t entry_size) {
    // Dividing before multiplying keeps count * entry_size from overflowing: once count passes,
    // the product is at most the file size.
    return entry_size != 0 && count <= file.size() / entry_size && fits(file, offset, count * entry_size);
}

// Sorted, overlaps joined: several sections may name the same bytes, which
// are then decoded once.
std::vector<CodeRange> joined(std::vector<CodeRange> ranges) {
    // The loop below compares a range with the last one kept only, which is enough once offsets
    // ascend.
    std::sort(ranges.begin(), ranges.end(),
              [](const CodeRange& a, const CodeRange& b) { return a.offset < b.offset; });
    std::vector<CodeRange> out;
    for (const CodeRange& range : ranges) {
        if (range.size == 0) continue;
        // Ranges that merely touch stay apart, so each is decoded from its own first byte. A
        // joined range keeps the address of its earliest part.
        if (!out.empty() && range.offset < out.back().offset + out.back().size) {
            // The maximum keeps a nested range from shrinking its container: 100 bytes at 100
            // followed by 10 at 120 stays max(100, 30) = 100, while 100 bytes at 150 would extend
            // it to 150.
            out.back().size = std::max(out.back().size, range.offset + range.size - out.back().offset);
        } else {
            out.push_back(range);
        }
    }
    return out;
}

Result finished(ExecutableCode code, const char* what) {
    code.ranges = joined(std::move(code.ranges));
    // Tested after joining, which drops empty ranges, so a file whose executable sections all have
    // size 0 ends here too.
    if (code.ranges.empty()) {
        return problem(CodeProblem::Kind::NoCode, std::string("no executable bytes: the ") + what +
                                                      " file has no executable section with contents");
    }
    return code;
}

// The layout of the ELF fields read here, for one class.
struct ElfLayout {
    unsigned word;  // 4 or 8
    std::uint64_t header_size;
    // Offsets from the start of the file; the ph_ and sh_ ones below count from the start of a
    // table entry, and ph_min and sh_min are the smallest entry sizes accepted.
    std::uint64_t phoff, shoff, phentsize, phnum, shentsize, shnum;
    std::uint64_t ph_min, ph_offset, ph_vaddr, ph_filesz, ph_memsz, ph_flags;
    std::uint64_t sh_min, sh_flags, sh_addr, sh_offset, sh_size;
};

// Filled by position, so the values must keep the order of the members. The classes differ in more
// than width: the segment flags are at 24 in a 32-bit entry and at 4 in a 64-bit one.
constexpr ElfLayout ELF32{4, 52, 28, 32, 42, 44, 46, 48, 32, 4, 8, 16, 20, 24, 40, 8, 12, 16, 20};
constexpr ElfLayout ELF64{8, 64, 32, 40, 54, 56, 58, 60, 56, 8, 16, 32, 40, 4, 64, 8, 16, 24, 32};

constexpr std::uint32_t PT_LOAD = 1;
constexpr std::uint32_t PF_X = 1;
constexpr std::uint32_t SHT_PROGBITS = 1;
constexpr std::uint64_t SHF_EXECINSTR = 4;

// The names of the sections, when the string table they point into is
// readable; a name that is not is empty, which only keeps its section.
struct SectionNames {
    // A view into the file's bytes, as are the names returned from it, so neither may outlive the
    // file.
    std::span<const std::uint8_t> table;
    std::string_view of(std::uint64_t offset) const {
        if (offset >= table.size()) return {};
        const auto* start = reinterpret_cast<const char*>(table.data() + offset);
        // The search stops at the table's end, so a last name without a terminator comes back
        // empty.
        const auto* end = static_cast<const char*>(std::memchr(start, 0, table.size() - offset));
        return end == nullptr ? std::string_view() : std::string_view(start, static_cast<std::size_t>(end - start));
    }
};

SectionNames section_names(std::span<const std::uint8_t> file, const ElfLayout& layout, std::uint64_t shoff,
                           std::uint64_t shnum, std::uint64_t shentsize) {
    // The caller has already checked the whole section table and that it has at least one entry,
    // which the read from section 0 below relies on.
    std::uint64_t index = field(file, layout.word == 8 ? 62 : 50, 2);
    // SHN_XINDEX: the index is in section 0's sh_link.
    if (index == 0xffff) index = field(file, shoff + (layout.word == 8 ? 40 : 24), 4);
    // An unusable index or string table is not an error: every name is then empty, and no section
    // is left out as boilerplate.
    if (index >= shnum) return {};
    const std::uint64_t at = shoff + index * shentsize;
    const std::uint64_t offset = field(file, at + layout.sh_offset, layout.word);
    const std::uint64_t size = field(file, at + layout.sh_size, layout.word);
    if (!fits(file, offset, size)) return {};
    return {file.subspan(offset, size)};
}

// The procedure linkage table and the init and fini stubs are written by the
// linker and the C runtime, the same in every program of a toolchain, with
// as many near-identical entries as the program imports functions: kept,
// they make unrelated programs of similar size look alike.
bool is_linker_boilerplate(std::string_view name) {
    return name == ".init" || name == ".fini" || name.starts_with(".plt");
}

Result elf_code(std::span<const std::uint8_t> file) {
    // Twenty bytes reach just past the machine field at 18, enough to name an unsupported
    // processor before the full header is required.
    if (file.size() < 20) return malformed("ELF header truncated");
    const unsigned elf_class = file[4];
    if (elf_class != 1 && elf_class != 2) return malformed("ELF class " + std::to_string(elf_class) + " is neither 32 nor 64 bits");
    if (file[5] != 1) return problem(CodeProblem::Kind::Unsupported, "big-endian ELF file: only x86 code is read");
    const std::uint64_t machine = field(file, 18, 2);
    const ElfLayout& layout = elf_class == 1 ? ELF32 : ELF64;
    ExecutableCode code;
    // Machine and class must agree: machine 62 in a 32-bit file is reported as unsupported.
    if (machine == 3 && elf_class == 1) {
        code.isa = CodeIsa::X86_32;
    } else if (machine == 62 && elf_class == 2) {
        code.isa = CodeIsa::X86_64;
    } else {
        return problem(CodeProblem::Kind::Unsupported,
                       "ELF file for machine " + std::to_string(machine) + ": only x86 and x86-64 code is read");
    }
    if (file.size() < layout.header_size) return malformed("ELF header truncated");
    const unsigned w = layout.word;
    const std::uint64_t phoff = field(file, layout.phoff, w);
    const std::uint64_t shoff = field(file, layout.shoff, w);
    const std::uint64_t phentsize = field(file, layout.phentsize, 2);
    std::uint64_t phnum = field(file, layout.phnum, 2);
    const std::uint64_t shentsize = field(file, layout.shentsize, 2);
    std::uint64_t shnum = field(file, layout.shnum, 2);

    // With more than 0xff00 sections or segments the header's count is a
    // marker and the real one is in section 0.
    if (shoff != 0 && (shnum == 0 || phnum == 0xffff)) {
        // Only entry 0 is checked here, because the real count is not known until it has been
        // read; the full tables are checked further down.
        if (shentsize < layout.sh_min || !table_fits(file, shoff, 1, shentsize)) {
            return malformed("ELF section header 0 lies past the end of the file");
        }
        if (shnum == 0) shnum = field(file, shoff + layout.sh_size, w);
        if (phnum == 0xffff) phnum = field(file, shoff + (elf_class == 1 ? 28 : 44), 4);
    }

    if (phnum != 0) {
        // Entries larger than the minimum are accepted, and phentsize is then the stride of the
        // loop.
        if (phentsize < layout.ph_min) return malformed("ELF program header entries of " + std::to_string(phentsize) + " bytes");
        if (!table_fits(file, phoff, phnum, phentsize)) {
            return malformed("ELF program header table of " + std::to_string(phnum) + " entries lies past the end of the file");
        }
    }
    // Starting values that leave low above high when there is no loadable segment, so the image
    // span stays empty.
    std::uint64_t low = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t high = 0;
    std::vector<CodeRange> segments;
    for (std::uint64_t k = 0; k < phnum; ++k) {
        const std::uint64_t at = phoff + k * phentsize;
        if (field(file, at, 4) != PT_LOAD) continue;
        const std::uint64_t vaddr = field(file, at + layout.ph_vaddr, w);
        const std::uint64_t memsz = field(file, at + layout.ph_memsz, w);
        low = std::min(low, vaddr);
        // The end is capped at the largest 64-bit value instead of wrapping. A segment at 0x400000
        // of 0x1000 bytes gives 0x401000. Segments without execute permission count too, since
        // code also refers to addresses of data.
        high = std::max(high, vaddr + std::min(memsz, std::numeric_limits<std::uint64_t>::max() - vaddr));
        if ((field(file, at + layout.ph_flags, 4) & PF_X) == 0) continue;
        const std::uint64_t offset = field(file, at + layout.ph_offset, w);
        // The size in the file, not in memory: a segment may be larger once loaded, and the rest
        // has no bytes to decode.
        const std::uint64_t size = field(file, at + layout.ph_filesz, w);
        if (!fits(file, offset, size)) {
            return malformed("ELF executable segment " + std::to_string(k) + " lies past the end of the file");
        }
        segments.push_back({offset, size, vaddr});
    }
    if (low < high) {
        code.image_low = low;
        code.image_high = high;
    }

    // Without sections the executable segments are taken whole; there are no names here by which
    // to leave out the linker's stubs.
    if (shnum == 0 || shoff == 0) {
        code.ranges = std::move(segments);
        return finished(std::move(code), "ELF");
    }
    if (shentsize < layout.sh_min) return malformed("ELF section header entries of " + std::to_string(shentsize) + " bytes");
    if (!table_fits(file, shoff, shnum, shentsize)) {
        return malformed("ELF section header table of " + std::to_string(shnum) + " entries lies past the end of the file");
    }
    const SectionNames names = section_names(file, layout, shoff, shnum, shentsize);
    for (std::uint64_t k = 0; k < shnum; ++k) {
        const std::uint64_t at = shoff + k * shentsize;
        // Both tests are needed: executable permission marks code, and PROGBITS means that the
        // section has contents in the file. The type is at offset 4 in both classes.
        if (field(file, at + 4, 4) != SHT_PROGBITS || (field(file, at + layout.sh_flags, w) & SHF_EXECINSTR) == 0) {
            continue;
        }
        if (is_linker_boilerplate(names.of(field(file, at, 4)))) continue;
        const std::uint64_t offset = field(file, at + layout.sh_offset, w);
        const std::uint64_t size = field(file, at + layout.sh_size, w);
        if (!fits(file, offset, size)) {
            return malformed("ELF executable section " + std::to_string(k) + " lies past the end of the file");
        }
        code.ranges.push_back({offset, size, field(file, at + layout.sh_addr, w)});
    }
    // If every executable section was skipped the result is NoCode; the segments gathered above
    // are not used as a fallback.
    return finished(std::move(code), "ELF");
}

constexpr std::uint32_t SCN_CNT_CODE = 0x20;
constexpr std::uint32_t SCN_MEM_EXECUTE = 0x20000000;

Result pe_code(std::span<const std::uint8_t> file) {
    if (file.size() < 0x40) return malformed("MZ header truncated");
    const std::uint64_t pe = field(file, 0x3c, 4);
    // The 24 bytes are the 4-byte signature and the 20-byte file header, which covers the reads up
    // to the optional header.
    if (!fits(file, pe, 24) || std::memcmp(file.data() + pe, "PE\0\0", 4) != 0) {
        return problem(CodeProblem::Kind::NotExecutable, "an MZ file without a PE header: neither ELF nor PE");
    }
    const std::uint64_t machine = field(file, pe + 4, 2);
    ExecutableCode code;
    if (machine == 0x14c) {
        code.isa = CodeIsa::X86_32;
    } else if (machine == 0x8664) {
        code.isa = CodeIsa::X86_64;
    } else {
        return problem(CodeProblem::Kind::Unsupported,
                       "PE file for machine " + std::to_string(machine) + ": only x86 and x86-64 code is read");
    }
    const std::uint64_t sections = field(file, pe + 6, 2);
    const std::uint64_t optional = pe + 24;
    const std::uint64_t optional_size = field(file, pe + 20, 2);
    // Sixty bytes reach the end of the image size at offset 56, the last optional header field
    // read here.
    if (optional_size < 60 || !fits(file, optional, optional_size)) return malformed("PE optional header truncated");
    const std::uint64_t magic = field(file, optional, 2);
    std::uint64_t image_base = 0;
    // The two header kinds hold the image base differently: 4 bytes at 28 for 0x10b, 8 bytes at 24
    // for 0x20b.
    if (magic == 0x10b) {
        image_base = field(file, optional + 28, 4);
    } else if (magic == 0x20b) {
        image_base = field(file, optional + 24, 8);
    } else {
        return malformed("PE optional header of unknown kind " + std::to_string(magic));
    }
    const std::uint64_t image_size = field(file, optional + 56, 4);
    // With no size, or an end that would overflow, the span stays empty and no constant is later
    // taken for an address.
    if (image_size != 0 && image_base <= std::numeric_limits<std::uint64_t>::max() - image_size) {
        code.image_low = image_base;
        code.image_high = image_base + image_size;
    }
    // The section table follows the optional header at its declared size, not at a fixed distance.
    const std::uint64_t table = optional + optional_size;
    if (!table_fits(file, table, sections, 40)) {
        return malformed("PE section table of " + std::to_string(sections) + " entries lies past the end of the file");
    }
    for (std::uint64_t k = 0; k < sections; ++k) {
        const std::uint64_t at = table + k * 40;
        // Either flag is enough to count a section as code.
        if ((field(file, at + 36, 4) & (SCN_CNT_CODE | SCN_MEM_EXECUTE)) == 0) continue;
        const std::uint64_t virtual_size = field(file, at + 8, 4);
        const std::uint64_t raw_size = field(file, at + 16, 4);
        const std::uint64_t offset = field(file, at + 20, 4);
        // The raw size is rounded up to the file alignment; past the virtual
        // size lies padding the loader zeroes.
        const std::uint64_t size = virtual_size != 0 ? std::min(raw_size, virtual_size) : raw_size;
        if (!fits(file, offset, size)) {
            return malformed("PE executable section " + std::to_string(k) + " lies past the end of the file");
        }
        // Section addresses are relative to the image base, which is added so that they compare
        // with image_low and image_high.
        code.ranges.push_back({offset, size, image_base + field(file, at + 12, 4)});
    }
    return finished(std::move(code), "PE");
}

}  // namespace

Expected<ExecutableCode, CodeProblem> executable_code(std::span<const std::uint8_t> file) {
    // The literal is split because the E of ELF is a hex digit and would otherwise be read as part
    // of the \x7f escape.
    if (file.size() >= 4 && std::memcmp(file.data(), "\x7f" "ELF", 4) == 0) return elf_code(file);
    if (file.size() >= 2 && file[0] == 'M' && file[1] == 'Z') return pe_code(file);
    return problem(CodeProblem::Kind::NotExecutable, "neither an ELF nor a PE file");
}

}  // namespace quorvelin
