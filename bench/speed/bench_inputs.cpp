#include "bench_inputs.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace quorvelin::bench {
namespace {

// All of the licence texts and C headers, so that even the largest input
// repeats little: an input made of one short text over and over would let
// the scan skip whole copies as repeated windows, which real files rarely
// allow.
std::vector<std::uint8_t> corpus() {
    constexpr std::size_t CORPUS_LIMIT = std::size_t{160} << 20;
    std::vector<std::uint8_t> text;
    for (const char* folder : {"/usr/share/common-licenses", "/usr/include"}) {
        std::error_code error;
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
            if (entry.is_regular_file() && !entry.is_symlink()) files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        for (const auto& path : files) {
            if (text.size() >= CORPUS_LIMIT) break;
            std::ifstream file(path, std::ios::binary);
            text.insert(text.end(), std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
    }
    if (text.empty()) text = random_bytes(1 << 20, 99);  // no corpus on this machine
    return text;
}

}  // namespace

std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint64_t seed) {
    std::vector<std::uint8_t> out(size);
    std::uint64_t state = seed;
    for (std::size_t i = 0; i < size; i += 8) {
        state += 0x9e3779b97f4a7c15;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        z ^= z >> 31;
        for (std::size_t b = 0; b < 8 && i + b < size; ++b) out[i + b] = static_cast<std::uint8_t>(z >> (8 * b));
    }
    return out;
}

std::vector<std::uint8_t> text_bytes(std::size_t size) {
    static const std::vector<std::uint8_t> source = corpus();
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; i += source.size()) {
        std::copy_n(source.begin(), std::min(source.size(), size - i), out.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return out;
}

std::vector<std::uint8_t> pattern_bytes(std::size_t size, std::size_t period) {
    const auto pattern = random_bytes(period, period);
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = pattern[i % period];
    return out;
}

}  // namespace quorvelin::bench
