#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "driver/engine.hpp"

namespace quorvelin {

enum class CodeIsa : std::uint8_t { X86_32, X86_64 };

// Bytes of the file that hold instructions, and the address they load at.
struct CodeRange {
    std::uint64_t offset;
    std::uint64_t size;
    std::uint64_t address;
    friend bool operator==(const CodeRange&, const CodeRange&) = default;
};

struct ExecutableCode {
    CodeIsa isa = CodeIsa::X86_64;
    // Ordered by offset and never overlapping, so that decoding them all is
    // at most one pass over the file however many sections point at the same
    // bytes.
    std::vector<CodeRange> ranges;
    // The addresses the loaded image spans: an immediate or displacement
    // inside them is taken for an address. Empty (low == high) when the file
    // does not say, as in an object file.
    std::uint64_t image_low = 0;
    std::uint64_t image_high = 0;
};

class CodeProblem {
public:
    enum class Kind : std::uint8_t {
        NotExecutable,  // neither ELF nor PE
        Malformed,      // a header, table or section that does not fit the file
        Unsupported,    // another processor, or a byte order or class not read
        NoCode,         // a well-formed file without executable bytes
    };
    CodeProblem(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }

private:
    Kind kind_;
    std::string text_;
};

// The executable sections of a 32- or 64-bit x86 ELF file (little-endian; its
// program headers' executable segments when it has no section headers; the
// linker's .plt*, .init and .fini sections left out) or of a PE image for x86
// or x86-64. Every offset, size and count is checked
// against the file; the work is linear in the headers' size.
Expected<ExecutableCode, CodeProblem> executable_code(std::span<const std::uint8_t> file);

}  // namespace quorvelin
