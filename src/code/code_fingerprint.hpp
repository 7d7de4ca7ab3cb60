#pragma once

#include <cstdint>
#include <span>

#include "code_stream.hpp"
#include "executable_sections.hpp"

namespace quorvelin {

// The banded fingerprint of the normalised instruction stream of an
// executable (code_stream), compared as any banded fingerprint. A problem
// when the file is not an x86 ELF or PE file with code, or when its code
// holds nothing but padding.
Expected<BandedFingerprint, CodeProblem> code_fingerprint(std::span<const std::uint8_t> file, const HashConfig& config,
                                                          const CodeStreamSettings& settings = {});

}  // namespace quorvelin
