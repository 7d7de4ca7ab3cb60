#include "commands.hpp"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>

#include <tbb/parallel_for.h>

#include "band_index.hpp"
#include "input_files.hpp"
#include "loader.hpp"
#include "path_text.hpp"

namespace quorvelin::cli {
namespace {

LoadOptions load_options(const Options& options, bool read_stored) {
    const unsigned threads = options.jobs != 0 ? options.jobs : std::max(1U, std::thread::hardware_concurrency());
    return LoadOptions{read_stored && !options.as_data, options.plain, 2 * threads};
}

std::vector<std::string> input_files(const Options& options, const std::vector<std::string>& paths, Console& console) {
    return expand_paths(paths, options.recursive, options.follow_links,
                        [&](const std::string& path, const std::string& reason) { console.fail(path, reason); });
}

int status(const Console& console) {
    return console.failures() ? 1 : 0;
}

std::vector<Record> load_all(const Options& options, const std::vector<std::string>& paths, Console& console) {
    std::vector<Record> all;
    load_in_order(input_files(options, paths, console), load_options(options, true), console, {}, [&](Loaded& loaded) {
        for (auto& record : loaded.records) all.push_back(std::move(record));
    });
    return all;
}

std::vector<RecordView> views_of(const std::vector<Record>& records) {
    std::vector<RecordView> views;
    views.reserve(records.size());
    for (const auto& record : records) views.push_back(record.view());
    return views;
}

std::vector<unsigned> bands_of(const std::vector<RecordView>& views) {
    std::vector<unsigned> bands;
    bands.reserve(views.size());
    for (const auto& view : views) bands.push_back(view.band);
    return bands;
}

// Pairs with a small input are left out of match and cluster unless asked
// for; how many were is told once, at the end.
class SmallPairs {
public:
    explicit SmallPairs(bool include) : include_(include) {}

    bool left_out(const RecordView& a, const RecordView& b) {
        if (include_ || (!a.small() && !b.small())) return false;
        count_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    void tell(Console& console) const {
        const std::uint64_t count = count_.load();
        if (count == 0) return;
        console.note(std::to_string(count) + (count == 1 ? " pair" : " pairs") + " with an input under " +
                     std::to_string(SMALL_INPUT) + " bytes left out: such scores mean little (--small includes them)");
    }

private:
    bool include_;
    std::atomic<std::uint64_t> count_{0};
};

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
                      for (const auto& record : loaded.records) output.hash(record);
                  });
    return status(console);
}

int run_compare(const Options& options, Console& console, Output& output) {
    const auto first = load_all(options, {options.paths[0]}, console);
    const auto second = load_all(options, {options.paths[1]}, console);
    for (const auto* side : {&first, &second}) {
        for (const auto& record : *side) {
            if (record.view().small()) {
                console.note(escape_path(record.path()) + ": under " + std::to_string(SMALL_INPUT) +
                             " bytes, too small for its scores to mean much");
            }
        }
    }
    for (const auto& a : first) {
        for (const auto& b : second) output.score(a.path(), b.path(), record_score(a.view(), b.view()));
    }
    return status(console);
}

int run_match(const Options& options, Console& console, Output& output) {
    std::vector<Record> known;
    for (const auto& path : options.known) {
        for (auto& record : read_stored_file(path, console)) known.push_back(std::move(record));
    }
    const auto known_views = views_of(known);
    const BandIndex index(bands_of(known_views));
    const auto threshold = static_cast<std::uint8_t>(options.threshold);
    SmallPairs small(options.include_small);

    load_in_order(
        input_files(options, options.paths, console), load_options(options, true), console,
        [&](Loaded& loaded) {
            for (const auto& record : loaded.records) {
                const RecordView query = record.view();
                std::vector<std::pair<std::size_t, std::uint8_t>> found;
                index.for_each_candidate(query.band, 0, [&](std::size_t k) {
                    if (small.left_out(query, known_views[k])) return;
                    if (const auto score = record_score_at_least(query, known_views[k], threshold)) {
                        found.emplace_back(k, *score);
                    }
                });
                // Best first; equal scores in the order of the known files.
                std::sort(found.begin(), found.end(), [](const auto& x, const auto& y) {
                    return x.second != y.second ? x.second > y.second : x.first < y.first;
                });
                loaded.matches.push_back(std::move(found));
            }
        },
        [&](Loaded& loaded) {
            for (std::size_t r = 0; r < loaded.records.size(); ++r) {
                for (const auto& [k, score] : loaded.matches[r]) output.match(loaded.records[r].path(), known[k].path(), score);
            }
        });
    small.tell(console);
    return status(console);
}

int run_cluster(const Options& options, Console& console, Output& output) {
    const auto records = load_all(options, options.paths, console);
    const auto views = views_of(records);
    const BandIndex index(bands_of(views));
    const auto threshold = static_cast<std::uint8_t>(options.threshold);
    SmallPairs small(options.include_small);

    // Row i holds the pairs (i, j > i); rows are independent.
    std::vector<std::vector<std::pair<std::size_t, std::uint8_t>>> rows(records.size());
    tbb::parallel_for(std::size_t{0}, records.size(), [&](std::size_t i) {
        index.for_each_candidate(views[i].band, i + 1, [&](std::size_t j) {
            if (small.left_out(views[i], views[j])) return;
            if (const auto score = record_score_at_least(views[i], views[j], threshold)) rows[i].emplace_back(j, *score);
        });
        std::sort(rows[i].begin(), rows[i].end());
    });

    Groups groups(records.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (const auto& [j, score] : rows[i]) {
            output.pair(records[i].path(), records[j].path(), score);
            groups.join(i, j);
        }
    }
    std::vector<std::vector<std::size_t>> members(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) members[groups.root(i)].push_back(i);
    std::erase_if(members, [](const auto& group) { return group.size() < 2; });
    // Largest first; equal sizes in the order of their first member.
    std::stable_sort(members.begin(), members.end(), [](const auto& x, const auto& y) { return x.size() > y.size(); });
    for (std::size_t g = 0; g < members.size(); ++g) {
        std::vector<std::string_view> paths;
        for (std::size_t i : members[g]) paths.push_back(records[i].path());
        output.group(g + 1, paths);
    }
    small.tell(console);
    return status(console);
}

}  // namespace quorvelin::cli
