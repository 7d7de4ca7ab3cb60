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
    // Bytes written per instruction, seven bits of a hash of its normalised
    // form each. The feature windows are 64 bytes long, so this sets how many
    // instructions a feature spans: 8 instructions at 8 bytes, where a change
    // in one instruction spoils fewer features than at 3 bytes (21
    // instructions a window). Measured on release pairs of programs against
    // unrelated executables (bench/README.md, "Executables"): at 3 bytes the
    // code score alone finds 50% of the held-aside release pairs at 0.01%
    // false positives, at 6 bytes 62%, at 8 bytes 78% (with register classes).
    unsigned token_bytes = 8;
    // A register written as its class and width (general-purpose 64-bit,
    // vector 128-bit, ...) rather than by name: a new release reallocates
    // registers throughout a function that changed only in one place. Found
    // more release pairs at every token length tried (at 3 bytes 70% rather
    // than 50% at 0.01% false positives).
    bool register_classes = true;
    // Immediates and displacements that are not addresses kept as they are;
    // otherwise only whether they are small.
    bool keep_constants = true;
};

// The normalised instruction stream of the code ranges of file: each
// instruction, decoded by its processor mode, becomes token_bytes bytes that
// name its mnemonic, its prefixes and each operand's kind, register and
// constant, with what moves when code is relinked written as its kind. At
// most token_bytes bytes per byte of code (about two on compiled code, whose
// instructions average about four bytes).
std::vector<std::uint8_t> code_stream(std::span<const std::uint8_t> file, const ExecutableCode& code,
                                      const CodeStreamSettings& settings = {});

}  // namespace quorvelin
