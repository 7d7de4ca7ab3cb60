#include "commands.hpp"

#include <algorithm>
#include <memory>
#include <thread>

#include <tbb/parallel_for.h>

#include "directory_walk.hpp"
#include "lib/worker_pool.hpp"
#include "loader.hpp"
#include "path_text.hpp"
#include "record_set.hpp"
#include "search.hpp"

namespace quorvelin::cli {
namespace {

PairRule pair_rule(const Options& options) {
    return PairRule{ReachTable(static_cast<std::uint8_t>(options.threshold)), options.significance};
}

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
    const PairRule rule = pair_rule(options);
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
                    work->matches[q] = matches_of(*query, known, rule, small);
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
    const PairRule rule = pair_rule(options);
    SmallInputs small(options.include_small);
    small.count(records);
    Groups groups(records.size());

    console.start_progress(records.size(), 0, "rows");
    find_pairs(
        records, rule, small, worker_threads(options),
        [&](std::size_t i, const Matches& pairs) {
            const std::string_view a = pairs.empty() ? std::string_view{} : records.view(i)->path;
            for (const auto& [j, score] : pairs) {
                output.pair(a, records.view(j)->path, score);
                groups.join(i, j);
            }
        },
        [&](std::size_t rows) { console.advance(rows); });
    console.finish_progress();

    const auto members = groups.members();
    for (std::size_t g = 0; g < members.size(); ++g) {
        std::vector<std::string_view> paths;
        for (std::size_t i : members[g]) paths.push_back(records.view(i)->path);
        output.group(g + 1, paths);
    }
    small.tell(console);
    return status(console);
}

}  // namespace quorvelin::cli
