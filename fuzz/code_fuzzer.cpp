// Any bytes as an executable, what hf_hash_code receives: the parser refuses
// them with a problem that has a text, or finds code ranges that lie inside
// the file, in order and apart; the stream of those ranges is at most a
// token a byte of code, and the code fingerprint through the C face is the
// banded fingerprint of that stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "code/code_stream.hpp"
#include "driver/engine.hpp"
#include "quorvelin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvelin;
    const std::span<const std::uint8_t> file(data, size);
    const auto code = executable_code(file);
    ::HashConfig* config = hf_config_new();
    hf_config_set_diagnostics(config, false);
    const hf_result made = hf_hash_code(data, size, config);
    if (!code) {
        if (code.error().text().empty()) std::abort();
        if (size != 0 && made.error_code != HF_ERROR_NO_CODE) std::abort();
        hf_config_free(config);
        return 0;
    }
    std::uint64_t end = 0;
    std::uint64_t total = 0;
    for (const CodeRange& range : code->ranges) {
        if (range.size == 0 || range.offset < end || range.offset > size || range.size > size - range.offset) {
            std::abort();
        }
        end = range.offset + range.size;
        total += range.size;
    }
    const std::vector<std::uint8_t> stream = code_stream(file, *code);
    if (stream.size() > CodeStreamSettings{}.token_bytes * total) std::abort();
    if (stream.empty()) {
        if (made.error_code != HF_ERROR_NO_CODE) std::abort();
    } else {
        const hf_result banded = hf_hash_banded(stream.data(), stream.size(), config);
        if (made.error_code != HF_OK || banded.error_code != HF_OK || made.len != banded.len ||
            std::memcmp(made.data, banded.data, made.len) != 0) {
            std::abort();
        }
        hf_result_free(banded);
    }
    hf_result_free(made);
    hf_config_free(config);
    return 0;
}
