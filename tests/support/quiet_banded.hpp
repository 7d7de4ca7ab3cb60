#pragma once

#include <cstdint>
#include <vector>

#include "quorvelin.h"

namespace quorvelin::testing {

// The banded fingerprint hf_hash_banded makes of data, without the
// diagnostic lines, as bytes the caller owns.
inline std::vector<std::uint8_t> quiet_banded(const std::vector<std::uint8_t>& data) {
    HashConfig* config = hf_config_new();
    hf_config_set_diagnostics(config, false);
    const hf_result result = hf_hash_banded(data.data(), data.size(), config);
    hf_config_free(config);
    std::vector<std::uint8_t> bytes(result.data, result.data + result.len);
    hf_result_free(result);
    return bytes;
}

}  // namespace quorvelin::testing
