#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "executable_sections.hpp"

namespace quorvelin {

// How instructions become the bytes that are fingerprinted. The defaults are
// the ones every face uses; the others exist for the evaluation that chose
// them (bench/matching/code_eval.cpp).
struct CodeStreamSettings {
    // Bytes written per instruction: the low bytes of a hash of its
    // normalised form.
    unsigned token_bytes = 3;
    // A register written as its class (general-purpose 64-bit, vector 128-bit,
    // ...) rather than by name, so that a new register allocation leaves the
    // instruction as it was.
    bool register_classes = false;
    // Immediates and displacements that are not addresses kept as they are;
    // otherwise only whether they are small.
    bool keep_constants = true;
};

// The normalised instruction stream of the code ranges of file: each
// instruction, decoded by its processor mode, becomes token_bytes bytes that
// name its mnemonic, its prefixes and each operand's kind, register and
// constant, with what moves when code is relinked written as its kind. At
// most token_bytes bytes per byte of code.
std::vector<std::uint8_t> code_stream(std::span<const std::uint8_t> file, const ExecutableCode& code,
                                      const CodeStreamSettings& settings = {});

}  // namespace quorvelin
