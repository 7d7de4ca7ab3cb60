/*
 * Finds the code ranges of an executable, turns them into a token stream and fingerprints that
 * stream; a problem from the first step is passed on unchanged, and an empty banded result becomes
 * NoCode.
 */
#include "code_fingerprint.hpp"

namespace quorvelin {

Expected<BandedFingerprint, CodeProblem> code_fingerprint(std::span<const std::uint8_t> file, const HashConfig& config,
                                                          const CodeStreamSettings& settings) {
    const auto code = executable_code(file);
    if (!code) return Unexpected{code.error()};
    const std::vector<std::uint8_t> stream = code_stream(file, *code, settings);
    auto banded = generate_banded(stream, config);
    if (!banded) return Unexpected{CodeProblem(CodeProblem::Kind::NoCode, "its executable sections hold only padding")};
    return std::move(banded).value();
}

}  // namespace quorvelin
