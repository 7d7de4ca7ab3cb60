// Scores pairs of files with Quorvelin (banded and plain), ssdeep and TLSH,
// for the matching evaluation (bench/matching_eval.py drives it).
//
//   matching_eval FILES PAIRS
//
// FILES holds one path a line; PAIRS one pair a line: "A B LABEL", A and B
// being 0-based line numbers in FILES. Prints one line a pair:
// "LABEL SIZE_A SIZE_B BANDED PLAIN SSDEEP TLSH", TLSH being its distance
// (lower is closer) or -1 when either file is too small or too uniform for it.
#include <fuzzy.h>
#include <tlsh.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/diagnostic.hpp"
#include "lib/generate.hpp"
#include "model/banded.hpp"

namespace {

using namespace quorvelin;

struct Hashes {
    std::uint64_t size = 0;
    std::optional<BandedFingerprint> banded;
    std::optional<Fingerprint> plain;
    std::string ssdeep;
    std::unique_ptr<Tlsh> tlsh;
};

void silent(std::string_view) {}

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Hashes hash_file(const std::string& path) {
    const auto data = read_file(path);
    Hashes hashes;
    hashes.size = data.size();
    if (data.empty()) return hashes;
    hashes.banded = *generate_banded(data, HashConfig{});
    hashes.plain = *generate_fingerprint(data, HashConfig{});
    char ssdeep[FUZZY_MAX_RESULT];
    if (fuzzy_hash_buf(data.data(), static_cast<std::uint32_t>(data.size()), ssdeep) == 0) hashes.ssdeep = ssdeep;
    auto tlsh = std::make_unique<Tlsh>();
    tlsh->update(data.data(), static_cast<unsigned>(data.size()));
    tlsh->final();
    // An input too short or too uniform for TLSH gets an empty hash string.
    const char* text = tlsh->getHash();
    if (text != nullptr && text[0] != '\0') hashes.tlsh = std::move(tlsh);
    return hashes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: matching_eval FILES PAIRS\n", stderr);
        return 2;
    }
    set_diagnostic_sink(&silent);
    std::vector<Hashes> files;
    {
        std::ifstream list(argv[1]);
        for (std::string path; std::getline(list, path);) files.push_back(hash_file(path));
    }
    std::ifstream pairs(argv[2]);
    std::string line;
    std::ostringstream out;
    while (std::getline(pairs, line)) {
        std::istringstream fields(line);
        std::size_t a = 0;
        std::size_t b = 0;
        std::string label;
        fields >> a >> b >> label;
        const Hashes& x = files.at(a);
        const Hashes& y = files.at(b);
        int banded = 0;
        int plain = 0;
        if (x.banded && y.banded) {
            banded = banded_score(*x.banded, *y.banded);
            plain = score(*x.plain, *y.plain);
        }
        const int ssdeep =
            x.ssdeep.empty() || y.ssdeep.empty() ? 0 : fuzzy_compare(x.ssdeep.c_str(), y.ssdeep.c_str());
        const int tlsh = x.tlsh && y.tlsh ? x.tlsh->totalDiff(y.tlsh.get()) : -1;
        out << label << ' ' << x.size << ' ' << y.size << ' ' << banded << ' ' << plain << ' ' << ssdeep << ' '
            << tlsh << '\n';
        if (out.tellp() > (1 << 20)) {
            std::cout << out.str();
            out.str({});
        }
    }
    std::cout << out.str();
    return 0;
}
