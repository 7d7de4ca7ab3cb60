#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvelin::bench {

// splitmix64 bytes: incompressible input.
std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint64_t seed);
// Licence texts and C headers of this machine, repeated to size: real text
// and source code.
std::vector<std::uint8_t> text_bytes(std::size_t size);
// A pattern of period bytes repeated to size.
std::vector<std::uint8_t> pattern_bytes(std::size_t size, std::size_t period);

}  // namespace quorvelin::bench
