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
    // form each (eight bytes hold 56 of its 64 bits; more would repeat
    // them). The feature windows are 64 bytes long, so this sets how many
    // instructions a feature spans: 8 at 8 bytes, 21 at 3, and a change in
    // one instruction spoils every feature that spans it. Chosen on the
    // tuning half of the executables evaluation (bench/README.md,
    // "Executables by their code"): the rule over the content and code
    // fingerprints found 89% of its release pairs at 3 bytes, 94% at 6 and
    // 96% at 8 (registers by class), at 20 false positives per million.
    unsigned token_bytes = 8;
    // A register written as its class and width (general-purpose 64-bit,
    // vector 128-bit, ...) rather than by name: a new release reallocates
    // registers throughout a function that changed in one place. At 3 bytes
    // it raised the rule above from 84% to 89% of the tuning half's release
    // pairs.
    bool register_classes = true;
    // Immediates and displacements that are not addresses kept as they are;
    // otherwise only whether they are small. Writing the large ones as their
    // kind found no more release pairs on the tuning half (96.2% either
    // way), and large constants (hash seeds, masks) tell programs apart.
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
