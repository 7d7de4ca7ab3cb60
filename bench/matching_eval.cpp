// Scores pairs of files with Quorvelin (banded and plain), ssdeep and TLSH,
// for the matching evaluation (bench/matching_eval.py drives it).
//
//   matching_eval FILES PAIRS
//   matching_eval --rule    (the match rule's defaults: least score, least significance)
//
// FILES holds one path a line; PAIRS one pair a line: "A B LABEL", A and B
// being 0-based line numbers in FILES. Prints one line a pair:
// "LABEL SIZE_A SIZE_B BANDED PLAIN SSDEEP TLSH SHARED BITS_A BITS_B COMMON
// ENTROPY SIGNIFICANCE", TLSH being its distance (lower is closer) or -1 when either
// file is too small or too uniform for it, and SHARED 1 when the files have
// a run of at least 256 bytes in common, else 0. Text and binary pairs are
// looked at only when some method reports them; executables ("unrelated:exe")
// always, and there a run counts only when it is not padding or a fill
// pattern (see CodeSample). BITS_A, BITS_B and COMMON are the bit counts of
// the comparable pair's filters and of their intersection, ENTROPY their
// entropy similarity (all 0 when the sizes are too far apart), SIGNIFICANCE
// how far their common count lies above chance (match_rule.hpp).
#include <fuzzy.h>
#include <tlsh.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <deque>
#include <unordered_map>
#include <vector>

#include "driver/engine.hpp"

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

constexpr std::size_t SHARED_RUN = 256;
constexpr std::size_t PROBE = SHARED_RUN / 2;

std::uint64_t window_hash(const std::uint8_t* p) {
    std::uint64_t h = 0;
    for (std::size_t k = 0; k < PROBE; ++k) h = h * 1099511628211ULL + p[k];
    return h;
}

// Whether a and b share a run of SHARED_RUN bytes: any such run holds a
// PROBE-byte window of b that starts at a multiple of PROBE, so those
// windows are indexed, every window of a is looked up (a rolling hash), and
// each hit is extended both ways to its full length.
bool shares_run(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() < SHARED_RUN || b.size() < SHARED_RUN) return false;
    std::unordered_multimap<std::uint64_t, std::size_t> starts;
    for (std::size_t j = 0; j + PROBE <= b.size(); j += PROBE) starts.emplace(window_hash(&b[j]), j);
    std::uint64_t power = 1;
    for (std::size_t k = 1; k < PROBE; ++k) power *= 1099511628211ULL;
    std::uint64_t h = window_hash(a.data());
    for (std::size_t i = 0;; ++i) {
        const auto [first, last] = starts.equal_range(h);
        for (auto it = first; it != last; ++it) {
            const std::size_t j = it->second;
            if (std::memcmp(&a[i], &b[j], PROBE) != 0) continue;
            std::size_t before = 0;
            while (before < i && before < j && a[i - before - 1] == b[j - before - 1]) ++before;
            std::size_t after = PROBE;
            while (i + after < a.size() && j + after < b.size() && a[i + after] == b[j + after]) ++after;
            if (before + after >= SHARED_RUN) return true;
        }
        if (i + PROBE >= a.size()) return false;
        h = (h - a[i] * power) * 1099511628211ULL + a[i + PROBE];
    }
}

// Executables share short runs that say nothing about shared code: zero
// padding, fill patterns, tables of one repeated entry. A window of PROBE
// bytes counts only when it holds at least VARIED_BYTES distinct values, as
// machine code and real data do.
constexpr unsigned VARIED_BYTES = 32;

std::uint64_t mixed(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
}

// A file's code sample: the winnowed hashes of its varied PROBE-byte windows
// (the least hash of every run of PROBE consecutive windows), sorted. Two
// files sharing a run of SHARED_RUN - 1 bytes whose windows are all varied
// have a hash in common in both samples, and about one window in 64 is kept.
std::vector<std::uint64_t> code_sample(const std::vector<std::uint8_t>& data) {
    std::vector<std::uint64_t> sample;
    if (data.size() < PROBE) return sample;
    constexpr std::uint64_t NONE = ~std::uint64_t{0};
    std::array<std::uint32_t, 256> counts{};
    unsigned distinct = 0;
    for (std::size_t k = 0; k < PROBE; ++k) distinct += counts[data[k]]++ == 0;
    std::uint64_t power = 1;
    for (std::size_t k = 1; k < PROBE; ++k) power *= 1099511628211ULL;
    std::uint64_t h = window_hash(data.data());
    std::deque<std::pair<std::uint64_t, std::size_t>> minima;  // increasing hashes of the last PROBE windows
    std::size_t last_kept = ~std::size_t{0};
    for (std::size_t i = 0;; ++i) {
        const std::uint64_t value = distinct >= VARIED_BYTES ? mixed(h) : NONE;
        while (!minima.empty() && minima.back().first >= value) minima.pop_back();
        minima.emplace_back(value, i);
        if (minima.front().second + PROBE <= i) minima.pop_front();
        if (i + 1 >= PROBE && minima.front().first != NONE && minima.front().second != last_kept) {
            last_kept = minima.front().second;
            sample.push_back(minima.front().first);
        }
        if (i + PROBE >= data.size()) break;
        distinct -= --counts[data[i]] == 0;
        distinct += counts[data[i + PROBE]]++ == 0;
        h = (h - data[i] * power) * 1099511628211ULL + data[i + PROBE];
    }
    std::sort(sample.begin(), sample.end());
    sample.erase(std::unique(sample.begin(), sample.end()), sample.end());
    return sample;
}

bool samples_meet(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
    auto i = a.begin();
    auto j = b.begin();
    while (i != a.end() && j != b.end()) {
        if (*i == *j) return true;
        if (*i < *j) {
            ++i;
        } else {
            ++j;
        }
    }
    return false;
}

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
    if (argc == 2 && std::strcmp(argv[1], "--rule") == 0) {
        std::printf("%d %u\n", DEFAULT_MATCH_SCORE, MATCH_SIGNIFICANCE);
        return 0;
    }
    if (argc != 3) {
        std::fputs("usage: matching_eval FILES PAIRS | --rule\n", stderr);
        return 2;
    }
    set_diagnostic_sink(&silent);
    std::vector<Hashes> files;
    std::vector<std::string> paths;
    {
        std::ifstream list(argv[1]);
        for (std::string path; std::getline(list, path);) {
            files.push_back(hash_file(path));
            paths.push_back(path);
        }
    }
    std::vector<std::optional<std::vector<std::uint64_t>>> samples(files.size());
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
        std::uint32_t significance = 0;
        std::uint32_t bits_a = 0;
        std::uint32_t bits_b = 0;
        std::uint32_t common = 0;
        float entropy = 0.0F;
        if (x.banded && y.banded) {
            banded = banded_score(*x.banded, *y.banded);
            plain = score(*x.plain, *y.plain);
            if (const auto pair = comparable_pair(x.banded->view(), y.banded->view())) {
                bits_a = bit_count(pair->first.bloom);
                bits_b = bit_count(pair->second.bloom);
                common = common_bit_count(pair->first.bloom, pair->second.bloom);
                entropy = entropy_similarity(pair->first.entropy, pair->second.entropy);
                significance = chance_significance(bits_a, bits_b, common);
            }
        }
        const int ssdeep =
            x.ssdeep.empty() || y.ssdeep.empty() ? 0 : fuzzy_compare(x.ssdeep.c_str(), y.ssdeep.c_str());
        const int tlsh = x.tlsh && y.tlsh ? x.tlsh->totalDiff(y.tlsh.get()) : -1;
        const bool reported = banded >= 40 || ssdeep >= 1 || (tlsh >= 0 && tlsh <= 100);
        bool shared = false;
        if (label == "unrelated:exe") {
            for (const std::size_t k : {a, b}) {
                if (!samples[k]) samples[k] = code_sample(read_file(paths.at(k)));
            }
            shared = samples_meet(*samples[a], *samples[b]);
        } else if (reported && (label == "unrelated:text" || label == "unrelated:binary")) {
            shared = shares_run(read_file(paths.at(a)), read_file(paths.at(b)));
        }
        char entropy_text[32];
        std::snprintf(entropy_text, sizeof entropy_text, "%.9g", static_cast<double>(entropy));
        out << label << ' ' << x.size << ' ' << y.size << ' ' << banded << ' ' << plain << ' ' << ssdeep << ' '
            << tlsh << ' ' << (shared ? 1 : 0) << ' ' << bits_a << ' ' << bits_b << ' ' << common << ' '
            << entropy_text << ' ' << significance << '\n';
        if (out.tellp() > (1 << 20)) {
            std::cout << out.str();
            out.str({});
        }
    }
    std::cout << out.str();
    return 0;
}
