#include "commands.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <numeric>
#include <thread>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>

#include "directory_walk.hpp"
#include "lib/worker_pool.hpp"
#include "loader.hpp"
#include "path_text.hpp"
#include "record_set.hpp"
#include "serve_journal.hpp"

namespace quorvelin::cli {
namespace {

using Matches = std::vector<std::pair<std::size_t, std::uint8_t>>;  // record index, score

unsigned worker_threads(const Options& options) {
    return options.jobs != 0 ? options.jobs : std::max(1U, std::thread::hardware_concurrency());
}

// The pool that scans the chunks of large files: as many threads as -j asks
// for, made on first use and never destroyed (its threads may still be
// parked when static destructors run at exit).
WorkerPool* engine_pool(const Options& options) {
    if (options.jobs == 0) return &WorkerPool::process_pool();
    static WorkerPool* const pool = new WorkerPool(static_cast<int>(options.jobs));
    return pool;
}

LoadOptions load_options(const Options& options, bool read_stored) {
    return LoadOptions{read_stored && !options.as_data, options.plain,
                       FILES_IN_FLIGHT_PER_THREAD * worker_threads(options), engine_pool(options)};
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

void add_to(RecordSet& set, Loaded& loaded) {
    set.add(std::move(loaded.records));
    if (loaded.store != nullptr) set.add(std::move(loaded.store));
}

// Every record of paths: files fingerprinted, text stores read, binary
// stores opened in place.
RecordSet load_all(const Options& options, const std::vector<std::string>& paths, Console& console) {
    RecordSet set;
    load_in_order(input_files(options, paths, console), load_options(options, true), console, {},
                  [&](Loaded& loaded) { add_to(set, loaded); });
    set.seal();
    return set;
}

// Inputs under SMALL_INPUT bytes are left out of match and cluster unless
// asked for; how many were is told once, at the end.
class SmallInputs {
public:
    explicit SmallInputs(bool include) : include_(include) {}

    bool left_out(const RecordSummary& record) const noexcept { return !include_ && record.small; }
    bool left_out(const RecordSummary& a, const RecordSummary& b) const noexcept {
        return left_out(a) || left_out(b);
    }
    void count(const RecordSet& records) {
        for (std::size_t i = 0; i < records.size(); ++i) count(records.summary(i));
    }
    void count(const RecordSummary& record) noexcept {
        if (left_out(record)) count_.fetch_add(1, std::memory_order_relaxed);
    }

    void tell(Console& console) const {
        const std::uint64_t count = count_.load();
        if (count == 0) return;
        console.note(std::to_string(count) + (count == 1 ? " input" : " inputs") + " under " +
                     std::to_string(SMALL_INPUT) + " bytes left out: their scores mean little (--small includes them)");
    }

private:
    bool include_;
    std::atomic<std::uint64_t> count_{0};
};

// The score of a against record j of records when it reaches the threshold;
// summaries first, so that most pairs are passed over without reading the
// record.
std::optional<std::uint8_t> score_against(const RecordView& a, const RecordSummary& a_summary, const RecordSet& records,
                                          std::size_t j, const ReachTable& reach, const SmallInputs& small) {
    const RecordSummary b_summary = records.summary(j);
    if (small.left_out(b_summary) || !may_reach(a_summary, b_summary, reach)) return std::nullopt;
    const auto b = records.view(j);
    if (!b) return std::nullopt;
    return record_score_at_least(a, *b, reach);
}

// The records of known scoring at least the threshold against query, best
// first, equal scores in the order of known. The candidates are shared out
// among the worker threads: one query against a large store is the common
// case.
Matches matches_of(const RecordView& query, const RecordSet& known, const ReachTable& reach, const SmallInputs& small) {
    const RecordSummary query_summary = summary_of(query);
    if (small.left_out(query_summary)) return {};
    std::vector<std::size_t> candidates;
    known.for_each_in(bands_meeting(query.band), 0, [&](std::size_t k) { candidates.push_back(k); });
    tbb::enumerable_thread_specific<Matches> found_by_thread;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, candidates.size(), 4096),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          Matches& found = found_by_thread.local();
                          for (std::size_t c = range.begin(); c != range.end(); ++c) {
                              const std::size_t k = candidates[c];
                              if (const auto score = score_against(query, query_summary, known, k, reach, small)) {
                                  found.emplace_back(k, *score);
                              }
                          }
                      });
    Matches found;
    for (const Matches& part : found_by_thread) found.insert(found.end(), part.begin(), part.end());
    std::sort(found.begin(), found.end(), [](const auto& x, const auto& y) {
        return x.second != y.second ? x.second > y.second : x.first < y.first;
    });
    return found;
}

// Union-find over record indexes, for the groups that pairs form.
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
                      for (const auto& record : loaded.records) output.hash(record.view());
                  });
    return status(console);
}

int run_convert(const Options& options, Console& console, Output& output) {
    for (const auto& path : options.paths) {
        Loaded loaded = read_stored_file(path, console);
        RecordSet set;
        add_to(set, loaded);
        // Records added through serve wait in a journal beside the store.
        set.add(journal_records_of(path, console));
        for (std::size_t i = 0; i < set.size(); ++i) {
            if (const auto record = set.view(i)) output.hash(*record);
        }
    }
    return status(console);
}

int run_compare(const Options& options, Console& console, Output& output) {
    const RecordSet first = load_all(options, {options.paths[0]}, console);
    const RecordSet second = load_all(options, {options.paths[1]}, console);
    // One input is warned about by name; a store of many, once with a count,
    // as match and cluster do.
    for (std::size_t side = 0; side < 2; ++side) {
        const RecordSet& records = side == 0 ? first : second;
        std::uint64_t small = 0;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const auto record = records.view(i);
            small += record && record->small() ? 1 : 0;
        }
        if (small == 0) continue;
        const auto only = records.size() == 1 ? records.view(0) : std::nullopt;
        console.note(only ? escape_path(only->path) + ": under " + std::to_string(SMALL_INPUT) +
                                " bytes, too small for its scores to mean much"
                          : escape_path(options.paths[side]) + ": " + std::to_string(small) +
                                (small == 1 ? " record" : " records") + " under " +
                                std::to_string(SMALL_INPUT) + " bytes, too small for their scores to mean much");
    }
    for (std::size_t i = 0; i < first.size(); ++i) {
        const auto a = first.view(i);
        for (std::size_t j = 0; a && j < second.size(); ++j) {
            if (const auto b = second.view(j)) output.score(a->path, b->path, record_score(*a, *b));
        }
    }
    return status(console);
}

namespace {

// One loaded file's records as queries, and each query's matches, best first.
struct QueryMatches {
    RecordSet queries;
    std::vector<Matches> matches;
};

}  // namespace

int run_match(const Options& options, Console& console, Output& output) {
    RecordSet known;
    for (const auto& path : options.known) {
        Loaded loaded = read_stored_file(path, console);
        add_to(known, loaded);
    }
    known.seal();
    const ReachTable reach(static_cast<std::uint8_t>(options.threshold));
    SmallInputs small(options.include_small);
    small.count(known);

    load_in_order(
        input_files(options, options.paths, console), load_options(options, true), console,
        [&](Loaded& loaded) {
            // A store given as input asks one question per record.
            auto work = std::make_shared<QueryMatches>();
            add_to(work->queries, loaded);
            work->queries.seal();
            work->matches.resize(work->queries.size());
            tbb::parallel_for(std::size_t{0}, work->queries.size(), [&](std::size_t q) {
                if (const auto query = work->queries.view(q)) {
                    small.count(work->queries.summary(q));
                    work->matches[q] = matches_of(*query, known, reach, small);
                }
            });
            loaded.work = std::move(work);
        },
        [&](Loaded& loaded) {
            const auto& work = *std::static_pointer_cast<QueryMatches>(loaded.work);
            for (std::size_t q = 0; q < work.matches.size(); ++q) {
                if (work.matches[q].empty()) continue;
                const std::string_view input = work.queries.view(q)->path;
                for (const auto& [k, score] : work.matches[q]) output.match(input, known.view(k)->path, score);
            }
        });
    small.tell(console);
    return status(console);
}

int run_cluster(const Options& options, Console& console, Output& output) {
    const RecordSet records = load_all(options, options.paths, console);
    const ReachTable reach(static_cast<std::uint8_t>(options.threshold));
    SmallInputs small(options.include_small);
    small.count(records);
    Groups groups(records.size());

    // Blocks of rows are scored side by side and written in order as they
    // finish, so that memory holds only the blocks in flight, whatever the
    // number of pairs. Row i holds the pairs (i, j > i). Within a block every
    // candidate is read once for all its rows, which keeps the records in
    // the cache instead of streaming them from memory once a row.
    struct Block {
        std::size_t first = 0;
        std::vector<Matches> rows;
    };
    constexpr std::size_t ROWS_PER_BLOCK = 64;
    // Two blocks per thread keep every thread busy while the block next in
    // order is finished; memory holds only these.
    constexpr unsigned BLOCKS_IN_FLIGHT_PER_THREAD = 2;
    std::size_t next = 0;
    console.start_progress(records.size(), 0, "rows");
    tbb::parallel_pipeline(
        BLOCKS_IN_FLIGHT_PER_THREAD * worker_threads(options),
        tbb::make_filter<void, std::size_t>(tbb::filter_mode::serial_in_order,
                                            [&](tbb::flow_control& control) -> std::size_t {
                                                if (next >= records.size()) control.stop();
                                                const std::size_t first = next;
                                                next += ROWS_PER_BLOCK;
                                                return first;
                                            }) &
            tbb::make_filter<std::size_t, Block>(
                tbb::filter_mode::parallel,
                [&](std::size_t first) {
                    const std::size_t last = std::min(records.size(), first + ROWS_PER_BLOCK);
                    Block block{first, std::vector<Matches>(last - first)};
                    std::vector<std::optional<RecordView>> rows;
                    std::vector<RecordSummary> summaries;
                    std::uint64_t bands = 0;
                    for (std::size_t i = first; i < last; ++i) {
                        summaries.push_back(records.summary(i));
                        // A small row has no pairs to look for.
                        rows.push_back(small.left_out(summaries.back()) ? std::nullopt : records.view(i));
                        if (rows.back()) bands |= bands_meeting(rows.back()->band);
                    }
                    records.for_each_in(bands, first + 1, [&](std::size_t j) {
                        const RecordSummary b_summary = records.summary(j);
                        if (small.left_out(b_summary)) return;
                        std::optional<RecordView> b;
                        bool read = false;
                        for (std::size_t r = 0; r < rows.size() && first + r < j; ++r) {
                            if (!rows[r] || !bands_meet(summaries[r].band, b_summary.band) ||
                                !may_reach(summaries[r], b_summary, reach)) {
                                continue;
                            }
                            if (!read) {
                                b = records.view(j);
                                read = true;
                            }
                            if (!b) break;
                            if (const auto score = record_score_at_least(*rows[r], *b, reach)) {
                                block.rows[r].emplace_back(j, *score);
                            }
                        }
                    });
                    for (Matches& row : block.rows) std::sort(row.begin(), row.end());
                    return block;
                }) &
            tbb::make_filter<Block, void>(tbb::filter_mode::serial_in_order, [&](const Block& block) {
                for (std::size_t r = 0; r < block.rows.size(); ++r) {
                    const std::size_t i = block.first + r;
                    const std::string_view a = block.rows[r].empty() ? std::string_view{} : records.view(i)->path;
                    for (const auto& [j, score] : block.rows[r]) {
                        output.pair(a, records.view(j)->path, score);
                        groups.join(i, j);
                    }
                }
                console.advance(block.rows.size());
            }));
    console.finish_progress();

    std::vector<std::vector<std::size_t>> members(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) members[groups.root(i)].push_back(i);
    std::erase_if(members, [](const auto& group) { return group.size() < 2; });
    // Largest first; equal sizes in the order of their first member.
    std::stable_sort(members.begin(), members.end(), [](const auto& x, const auto& y) { return x.size() > y.size(); });
    for (std::size_t g = 0; g < members.size(); ++g) {
        std::vector<std::string_view> paths;
        for (std::size_t i : members[g]) paths.push_back(records.view(i)->path);
        output.group(g + 1, paths);
    }
    small.tell(console);
    return status(console);
}

}  // namespace quorvelin::cli
