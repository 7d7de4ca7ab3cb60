// Runs a fuzz target without a fuzzing engine: every file named on the
// command line (folders are read one level deep), then, with --random N,
// N generated inputs: random bytes, runs, and mutated copies of valid
// fingerprints. Saved crash inputs thus run as ordinary tests.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run_file(const std::filesystem::path& path, std::size_t& count) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++count;
}

std::vector<std::uint8_t> generated(std::mt19937_64& random, std::size_t round) {
    std::vector<std::uint8_t> input;
    const std::size_t length = round % 7 == 0 ? random() % 70000 : random() % 3000;
    switch (round % 4) {
        case 0:  // random bytes
            for (std::size_t i = 0; i < length; ++i) input.push_back(static_cast<std::uint8_t>(random()));
            break;
        case 1: {  // a short period, broken now and then
            const std::size_t period = 1 + random() % 70;
            std::vector<std::uint8_t> pattern(period);
            for (auto& byte : pattern)
                byte = static_cast<std::uint8_t>(random() % 3 == 0 ? 'A' + random() % 3 : random());
            for (std::size_t i = 0; i < length; ++i) {
                input.push_back(random() % 400 == 0 ? static_cast<std::uint8_t>(random()) : pattern[i % period]);
            }
            break;
        }
        default: {  // something shaped like a fingerprint, then damaged
            input.assign(1028 + random() % 300, 0);
            input[0] = 72;
            input[1] = random() % 8 == 0 ? static_cast<std::uint8_t>(random()) : 1;
            const std::size_t entropy = random() % 8 == 0 ? random() % 65536 : input.size() - 1028 - random() % 3;
            input[2] = static_cast<std::uint8_t>(entropy);
            input[3] = static_cast<std::uint8_t>(entropy >> 8);
            for (std::size_t i = 4; i < input.size(); ++i) {
                if (random() % 3 == 0) input[i] = static_cast<std::uint8_t>(random());
            }
            if (random() % 2 == 0) {  // two fingerprints back to back, for the compare target
                const auto copy = input;
                input.insert(input.begin(),
                             {static_cast<std::uint8_t>(copy.size() >> 8), static_cast<std::uint8_t>(copy.size())});
                input.insert(input.end(), copy.begin(), copy.end());
            }
            break;
        }
    }
    return input;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--random") == 0 && i + 1 < argc) {
            const std::size_t rounds = std::stoul(argv[++i]);
            std::mt19937_64 random(rounds);
            for (std::size_t round = 0; round < rounds; ++round) {
                const auto input = generated(random, round);
                LLVMFuzzerTestOneInput(input.data(), input.size());
                ++count;
            }
            continue;
        }
        const std::filesystem::path path(argv[i]);
        if (std::filesystem::is_directory(path)) {
            for (const auto& entry : std::filesystem::directory_iterator(path)) {
                if (entry.is_regular_file()) run_file(entry.path(), count);
            }
        } else {
            run_file(path, count);
        }
    }
    std::printf("%zu passed, 0 failed\n", count);
    return 0;
}
