// Scores pairs of executables by their code fingerprints, for the
// executables evaluation (bench/matching/exe_eval.py --code drives it).
//
//   code_eval [--token-bytes N] [--register-classes] [--drop-large-constants] FILES PAIRS
//
// FILES and PAIRS as matching_eval reads them. Prints one line a pair:
// "SCORE SIGNIFICANCE LENGTH", the banded score of the two code fingerprints,
// how far their common bits lie above chance and the shorter of their
// instruction streams' lengths, or "-1 0 0" when either file has no code
// fingerprint. The options try other normalisations than the library's
// (code_stream.hpp); without them it scores what hf_hash_code makes.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "code/code_fingerprint.hpp"
#include "driver/engine.hpp"
#include "io/file_content.hpp"

namespace {

using namespace quorvelin;

void silent(std::string_view) {}

}  // namespace

int main(int argc, char** argv) {
    CodeStreamSettings settings;
    int at = 1;
    for (; at < argc && argv[at][0] == '-'; ++at) {
        if (std::strcmp(argv[at], "--token-bytes") == 0 && at + 1 < argc) {
            settings.token_bytes = static_cast<unsigned>(std::atoi(argv[++at]));
        } else if (std::strcmp(argv[at], "--register-classes") == 0) {
            settings.register_classes = true;
        } else if (std::strcmp(argv[at], "--drop-large-constants") == 0) {
            settings.keep_constants = false;
        } else {
            break;
        }
    }
    if (argc - at != 2 || settings.token_bytes < 1 || settings.token_bytes > 8) {
        std::fputs("usage: code_eval [--token-bytes 1..8] [--register-classes] [--drop-large-constants] FILES PAIRS\n",
                   stderr);
        return 2;
    }
    set_diagnostic_sink(&silent);
    std::vector<std::string> paths;
    {
        std::ifstream list(argv[at]);
        for (std::string path; std::getline(list, path);) paths.push_back(path);
    }
    std::vector<std::optional<BandedFingerprint>> code(paths.size());
    HashConfig config;
    config.parallel = false;
    config.diagnostics = false;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t k; (k = next++) < paths.size();) {
            auto content = FileContent::open(paths[k]);
            if (!content) continue;
            auto banded = code_fingerprint(content->bytes(), config, settings);
            if (banded) code[k] = std::move(banded).value();
        }
    };
    std::vector<std::thread> workers;
    const unsigned threads = std::max(1U, std::thread::hardware_concurrency());
    for (unsigned t = 0; t < threads; ++t) workers.emplace_back(work);
    for (auto& worker : workers) worker.join();

    std::ifstream pairs(argv[at + 1]);
    std::ostringstream out;
    for (std::string line; std::getline(pairs, line);) {
        std::istringstream fields(line);
        std::size_t a = 0;
        std::size_t b = 0;
        fields >> a >> b;
        const auto& x = code.at(a);
        const auto& y = code.at(b);
        if (!x || !y) {
            out << "-1 0 0\n";
            continue;
        }
        std::uint32_t significance = 0;
        if (const auto pair = comparable_pair(x->view(), y->view())) {
            significance = chance_significance(bit_count(pair->first.bloom), bit_count(pair->second.bloom),
                                               common_bit_count(pair->first.bloom, pair->second.bloom));
        }
        out << int{banded_score(x->view(), y->view())} << ' ' << significance << ' ' << std::min(x->length, y->length)
            << '\n';
        if (out.tellp() > (1 << 20)) {
            std::cout << out.str();
            out.str({});
        }
    }
    std::cout << out.str();
    return 0;
}
