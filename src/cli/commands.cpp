#include "commands.hpp"

#include <algorithm>
#include <numeric>
#include <thread>

#include <tbb/parallel_for.h>

#include "directory_walk.hpp"
#include "lib/generate.hpp"
#include "loader.hpp"

namespace quorvelin::cli {
namespace {

constexpr float SCORE_ALPHA = DEFAULT_ALPHA;

LoadOptions load_options(const Options& options, bool read_stored) {
    const unsigned threads = options.jobs != 0 ? options.jobs : std::max(1U, std::thread::hardware_concurrency());
    return LoadOptions{read_stored && !options.as_data, 2 * threads};
}

std::vector<InputFile> input_files(const Options& options, const std::vector<std::string>& paths, Console& console) {
    std::vector<InputFile> files;
    for (auto& entry : expand_paths(paths, {options.recursive, options.follow_links, options.not_inputs})) {
        if (entry) {
            files.push_back(std::move(entry).value());
        } else if (entry.error().skipped) {
            console.skip(entry.error().path, entry.error().reason);
        } else {
            console.fail(entry.error().path, entry.error().reason);
        }
    }
    return files;
}

int status(const Console& console) {
    return console.failures() ? 1 : 0;
}

std::vector<StoredFingerprint> load_all(const Options& options, const std::vector<std::string>& paths,
                                        Console& console) {
    std::vector<StoredFingerprint> all;
    load_in_order(input_files(options, paths, console), load_options(options, true), console, {}, [&](Loaded& loaded) {
        for (auto& record : loaded.records) all.push_back(std::move(record));
    });
    return all;
}

// Union-find over input indexes, for the groups that pairs form.
class Groups {
public:
    explicit Groups(std::size_t size) : parent_(size) { std::iota(parent_.begin(), parent_.end(), 0); }

    std::size_t root(std::size_t i) {
        while (parent_[i] != i) i = parent_[i] = parent_[parent_[i]];
        return i;
    }
    void join(std::size_t a, std::size_t b) {
        a = root(a);
        b = root(b);
        if (a != b) parent_[std::max(a, b)] = std::min(a, b);
    }

private:
    std::vector<std::size_t> parent_;
};

}  // namespace

int run_hash(const Options& options, Console& console, Output& output) {
    load_in_order(input_files(options, options.paths, console), load_options(options, false), console, {},
                  [&](Loaded& loaded) {
                      for (const auto& record : loaded.records) output.hash(record.path, record.fingerprint);
                  });
    return status(console);
}

int run_compare(const Options& options, Console& console, Output& output) {
    const auto first = load_all(options, {options.paths[0]}, console);
    const auto second = load_all(options, {options.paths[1]}, console);
    for (const auto& a : first) {
        for (const auto& b : second)
            output.score(a.path, b.path, similarity(a.fingerprint, b.fingerprint, SCORE_ALPHA));
    }
    return status(console);
}

int run_match(const Options& options, Console& console, Output& output) {
    std::vector<StoredFingerprint> known_records;
    for (const auto& path : options.known) {
        for (auto& record : read_stored_file(path, console)) known_records.push_back(std::move(record));
    }
    std::vector<Fingerprint> known_fingerprints;
    known_fingerprints.reserve(known_records.size());
    for (const auto& record : known_records) known_fingerprints.push_back(record.fingerprint);
    const FingerprintScreen screen(std::move(known_fingerprints));
    const auto threshold = static_cast<std::uint8_t>(options.threshold);

    load_in_order(
        input_files(options, options.paths, console), load_options(options, true), console,
        [&](Loaded& loaded) {
            for (const auto& record : loaded.records) {
                auto found = screen.matches(record.fingerprint, threshold, SCORE_ALPHA);
                std::stable_sort(found.begin(), found.end(),
                                 [](const auto& x, const auto& y) { return x.score > y.score; });
                loaded.matches.push_back(std::move(found));
            }
        },
        [&](Loaded& loaded) {
            for (std::size_t r = 0; r < loaded.records.size(); ++r) {
                for (const auto& match : loaded.matches[r]) {
                    output.match(loaded.records[r].path, known_records[match.index].path, match.score);
                }
            }
        });
    return status(console);
}

int run_cluster(const Options& options, Console& console, Output& output) {
    const auto records = load_all(options, options.paths, console);
    std::vector<Fingerprint> fingerprints;
    fingerprints.reserve(records.size());
    for (const auto& record : records) fingerprints.push_back(record.fingerprint);
    const FingerprintScreen screen(std::move(fingerprints));
    const auto threshold = static_cast<std::uint8_t>(options.threshold);

    // Row i holds the pairs (i, j > i); rows are independent.
    std::vector<std::vector<FingerprintScreen::Match>> rows(records.size());
    tbb::parallel_for(std::size_t{0}, records.size(), [&](std::size_t i) {
        const std::uint32_t bits = screen.bits(i);
        for (std::size_t j = i + 1; j < records.size(); ++j) {
            if (const auto score = screen.score_if_at_least(screen[i], bits, j, threshold, SCORE_ALPHA)) {
                rows[i].push_back({j, *score});
            }
        }
    });

    Groups groups(records.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (const auto& match : rows[i]) {
            output.pair(records[i].path, records[match.index].path, match.score);
            groups.join(i, match.index);
        }
    }
    std::vector<std::vector<std::size_t>> members(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) members[groups.root(i)].push_back(i);
    std::erase_if(members, [](const auto& group) { return group.size() < 2; });
    // Largest first; equal sizes in the order of their first member.
    std::stable_sort(members.begin(), members.end(), [](const auto& x, const auto& y) { return x.size() > y.size(); });
    for (std::size_t g = 0; g < members.size(); ++g) {
        std::vector<std::string_view> paths;
        for (std::size_t i : members[g]) paths.push_back(records[i].path);
        output.group(g + 1, paths);
    }
    return status(console);
}

}  // namespace quorvelin::cli
