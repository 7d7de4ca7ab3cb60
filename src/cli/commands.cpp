#include "commands.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <numeric>
#include <set>
#include <span>
#include <string>
#include <thread>

#include "directory_walk.hpp"
#include "driver/engine.hpp"
#include "loader.hpp"
#include "io/path_text.hpp"
#include "store/record_set.hpp"
#include "store/search.hpp"
#include "store/journal.hpp"

namespace quorvelin::cli {
namespace {

PairRule pair_rule(const Options& options) {
    return pair_rule_of(
        options.threshold_given ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(options.threshold)) : std::nullopt,
        options.significance_given ? std::optional<std::uint32_t>(options.significance) : std::nullopt,
        options.no_code);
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

// The indexes are opened for the searches they serve (the default rule
// among them); --exact scores every record.
IndexUse index_use(const Options& options) {
    const bool search = options.command == "match" || options.command == "cluster";
    return search && !options.exact && index_serves(pair_rule(options)) ? IndexUse::On : IndexUse::Off;
}

// How many inputs were left out for their size, told once at the end.
void tell_small(const SmallInputs& small, Console& console) {
    const std::uint64_t count = small.counted();
    if (count == 0) return;
    console.note(std::to_string(count) + (count == 1 ? " input" : " inputs") + " under " + std::to_string(SMALL_INPUT) +
                 " bytes left out: their scores mean little (--small includes them)");
}

LoadOptions load_options(const Options& options, bool read_stored) {
    return LoadOptions{read_stored && !options.as_data,
                       options.plain,
                       // Decoding every instruction of an executable costs about ten
                       // times its content's fingerprint: made when asked.
                       options.code && !options.plain,
                       FILES_IN_FLIGHT_PER_THREAD * worker_threads(options),
                       engine_pool(options),
                       index_use(options),
                       {}};
}

WalkOptions walk_options(const Options& options) {
    return {options.recursive, options.follow_links, options.not_inputs};
}

int status(const Console& console) {
    return console.failures() ? 1 : 0;
}

// The records of the journal beside store, which has stored records, for
// convert to fold in, and which of the store's records were deleted.
JournalRecords journal_records(const std::string& store, std::uint64_t next, Console& console) {
    JournalRecords journal = journal_records_of(store, next);
    const std::string path = journal_path_of(store);
    for (const std::string& note : journal.notes) console.skip(path, note);
    if (journal.failure) {
        console.fail(path, *journal.failure);
    } else if (journal.present) {
        console.note(escape_path(path) + ": " + std::to_string(journal.records.size()) + " added records folded in" +
                     (journal.deleted_stored.empty()
                          ? std::string()
                          : ", " + std::to_string(journal.deleted_stored.size()) + " deleted records left out"));
    }
    return journal;
}

void add_to(RecordSet& set, Loaded& loaded) {
    set.add(std::move(loaded.records));
    if (loaded.store != nullptr) set.add(std::move(loaded.store));
}

// Every record of paths: files fingerprinted, text stores read, binary
// stores opened in place.
RecordSet load_all(const Options& options, const std::vector<std::string>& paths, Console& console) {
    RecordSet set;
    DirectoryWalk walk(paths, walk_options(options));
    load_in_order(walk, load_options(options, true), console, {},
                  [&](Loaded& loaded) { add_to(set, loaded); });
    set.seal();
    return set;
}


// A scored pair ready to print: its paths copied out of the records, which
// may lie in a store that changes before they are printed.
struct Scored {
    std::size_t a;
    std::size_t b;
    std::uint8_t score;
    std::string a_path;
    std::string b_path;
    std::optional<std::uint8_t> code = std::nullopt;  // --code-score: the code fingerprints' score
};

// The pairs of found whose records are in no store found changed once
// they were copied: a and b index a_set and b_set.
void keep_sound(std::vector<Scored>& found, const RecordSet& a_set, const RecordSet& b_set) {
    a_set.check_stores();
    if (&b_set != &a_set) b_set.check_stores();
    std::erase_if(found, [&](const Scored& pair) { return a_set.changed(pair.a) || b_set.changed(pair.b); });
}

}  // namespace

int run_hash(const Options& options, Console& console, Output& output) {
    DirectoryWalk walk(options.paths, walk_options(options));
    load_in_order(walk, load_options(options, false), console, {},
                  [&](Loaded& loaded) {
                      for (const auto& record : loaded.records) output.hash(record.view());
                  });
    return status(console);
}

namespace {

// What convert writes of a record: with --no-code, its content alone.
RecordView without_code(RecordView record, const Options& options) {
    if (options.no_code) record.code.reset();
    return record;
}

}  // namespace

int run_convert(const Options& options, Console& console, Output& output) {
    // Ids would be shared between stores converted into one.
    std::size_t carrying = 0;
    for (const auto& path : options.paths) {
        Loaded loaded = read_stored_file(path, console);
        if (!loaded.records.empty() || loaded.store != nullptr) console.input_read();
        const std::shared_ptr<const OpenedStore> store = loaded.store;
        RecordSet set;
        add_to(set, loaded);
        const std::size_t stored = set.size();
        // The ids the store's records are served under: its items', else
        // their numbers.
        const std::vector<StoreItem> no_items;
        const StoreReader* reader = store != nullptr ? &store->reader() : nullptr;
        const std::vector<StoreItem>& items = reader != nullptr ? reader->items() : no_items;
        const std::optional<std::uint64_t> kept = reader != nullptr ? reader->next_id() : std::nullopt;
        // Records added through serve wait in a journal beside the store,
        // with the deletions of the store's own.
        JournalRecords journal = journal_records(path, std::max<std::uint64_t>(stored, kept.value_or(0)), console);
        const bool keep_ids = kept.has_value() || journal.present;
        // A text store numbers its records in its order: folded into one, the
        // journal's ids would change when it is served.
        if (journal.gave_ids && output.format() != Format::Store) {
            console.fail(journal_path_of(path), "its items keep the ids they were served under, which only a binary "
                                                "store holds (-f store, or -o FILE.qvs); nothing converted");
            continue;
        }
        if (kept && output.format() != Format::Store) {
            console.note(escape_path(path) + ": the ids its records are served under, their SHA-256 and tags are "
                                             "not written (only a binary store holds them)");
        }
        if (keep_ids && output.format() == Format::Store && ++carrying > 1) {
            console.fail(path, "the ids of two stores' records would be mixed in one: convert a store whose records "
                               "keep ids alone; nothing converted");
            continue;
        }
        set.add(std::move(journal.records));
        const std::set<std::uint64_t> deleted(journal.deleted_stored.begin(), journal.deleted_stored.end());
        if (keep_ids) output.keep_next_id(journal.next_id);
        std::size_t next_item = 0;
        // Copied a block at a time, and written once the store is known to
        // have been whole while they were copied.
        constexpr std::size_t RECORDS_PER_BLOCK = 256;
        struct Copied {
            Record record;
            std::uint64_t id;
            ItemMeta meta;
        };
        std::vector<Copied> block;
        for (std::size_t first = 0; first < set.size(); first += RECORDS_PER_BLOCK) {
            block.clear();
            for (std::size_t i = first; i < std::min(set.size(), first + RECORDS_PER_BLOCK); ++i) {
                std::uint64_t id = i;
                ItemMeta meta;
                if (i >= stored) {
                    id = journal.ids[i - stored];
                    meta = journal.metas[i - stored];
                } else {
                    while (next_item < items.size() && items[next_item].record < i) ++next_item;
                    if (next_item < items.size() && items[next_item].record == i) {
                        id = items[next_item].id;
                        meta = items[next_item].meta;
                    }
                    if (deleted.contains(id)) continue;
                }
                if (const auto record = set.view(i)) block.push_back({copy_of(*record), id, std::move(meta)});
            }
            set.check_stores();
            if (set.size() > 0 && set.changed(0)) break;
            for (Copied& copied : block) {
                output.hash(without_code(copied.record.view(), options));
                if (keep_ids) output.item(copied.id, std::move(copied.meta));
            }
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
    std::vector<Scored> row;
    for (std::size_t i = 0; i < first.size(); ++i) {
        const auto a = first.view(i);
        row.clear();
        for (std::size_t j = 0; a && j < second.size(); ++j) {
            if (const auto b = second.view(j)) {
                row.push_back({i, j, record_score(*a, *b), std::string(a->path), std::string(b->path)});
            }
        }
        keep_sound(row, first, second);
        for (const Scored& pair : row) output.score(pair.a_path, pair.b_path, pair.score);
    }
    return status(console);
}

namespace {

// Queries answered together: their matches, paths copied, best first for
// each query in the order of queries.
std::vector<Scored> answer(const RecordSet& queries, std::size_t first, std::size_t last, const RecordSet& known,
                           const PairRule& rule, SmallInputs& small, bool through_index, bool with_code_score) {
    std::vector<std::vector<Scored>> rows(last - first);
    parallel_for(first, last, [&](std::size_t q) {
        const auto query = queries.view(q);
        if (!query) return;
        small.count(queries.summary(q));
        for (const auto& [k, score] : matches_of(*query, known, rule, small, through_index)) {
            const RecordView found = *known.view(k);
            rows[q - first].push_back({q, k, score, std::string(query->path), std::string(found.path),
                                       with_code_score ? code_score(*query, found) : std::nullopt});
        }
    });
    std::vector<Scored> found;
    for (auto& row : rows) std::move(row.begin(), row.end(), std::back_inserter(found));
    return found;
}

// A pair in which one side lies inside the other (match --containment).
struct Held {
    std::string input;
    std::string known;
    std::size_t query_record;  // its number among the input's records
    std::size_t known_record;  // and among the known ones
    Containment found;
    bool input_inside;
};

// What one input file asked: a fingerprinted file's matches, answered on
// its worker thread; a store's records are asked in the in-order step.
struct Asked {
    RecordSet queries;
    std::vector<Scored> found;
    std::vector<Held> held;
    bool bytes_seen = false;  // held came from the input's bytes
};

// The known banded records, which alone have a modulus to compare at.
struct KnownBanded {
    std::vector<BandedView> views;
    std::vector<std::string> paths;
    std::vector<std::size_t> records;  // their numbers in the known set
    std::size_t plain = 0;
};

KnownBanded known_banded(const RecordSet& known) {
    KnownBanded banded;
    for (std::size_t i = 0; i < known.size(); ++i) {
        const auto view = known.view(i);
        if (!view) continue;
        if (!view->banded()) {
            ++banded.plain;
            continue;
        }
        banded.views.push_back(BandedView{view->length, view->band, view->fine, view->coarse});
        banded.paths.emplace_back(view->path);
        banded.records.push_back(i);
    }
    return banded;
}

// The input's bytes against every known banded record: a small known file
// is found inside a large input and a large known file's part in a small
// one, whatever their bands.
std::vector<Held> held_in_bytes(const std::string& input, std::span<const std::uint8_t> bytes,
                                const KnownBanded& known) {
    std::vector<Held> held;
    // A long input against many known files is the most work of a search;
    // its pieces go to every thread the command may use.
    const ParallelFor spread = [](std::size_t count, const std::function<void(std::size_t)>& work) {
        parallel_for(0, count, work);
    };
    for (const KnownHeld& one :
         bytes_held(known.views, bytes, CONTAINMENT_SHARE, CONTAINMENT_SIGNIFICANCE, spread)) {
        held.push_back({input, known.paths[one.known], 0, known.records[one.known], one.found,
                        one.found.inside == Inside::SecondInFirst});
    }
    return held;
}

// Stored fingerprints have no bytes left: only records whose bands meet
// can be compared, so parts down to about half of a whole are found.
std::vector<Held> held_in_records(const RecordSet& queries, const KnownBanded& known) {
    std::vector<Held> held;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        const auto query = queries.view(i);
        if (!query || !query->banded()) continue;
        const BandedView view{query->length, query->band, query->fine, query->coarse};
        for (std::size_t k = 0; k < known.views.size(); ++k) {
            const Containment found = banded_containment(view, known.views[k]);
            if (!contained(found, CONTAINMENT_SHARE, CONTAINMENT_SIGNIFICANCE)) continue;
            held.push_back({std::string(query->path), known.paths[k], i, known.records[k], found,
                            found.inside == Inside::FirstInSecond});
        }
    }
    return held;
}

}  // namespace

int run_match(const Options& options, Console& console, Output& output) {
    RecordSet known;
    for (const auto& path : options.known) {
        Loaded loaded = read_stored_file(path, console, index_use(options));
        add_to(known, loaded);
    }
    known.seal();
    const PairRule rule = pair_rule(options);
    const bool through_index = index_use(options) == IndexUse::On;
    SmallInputs small(options.include_small);
    small.count(known);
    if (options.code_score) output.add_code_score_column();

    KnownBanded banded;
    if (options.containment) {
        banded = known_banded(known);
        output.add_containment_columns();
        if (banded.plain > 0) {
            const char* are = banded.plain == 1 ? " known record is" : " known records are";
            console.note(std::to_string(banded.plain) + are +
                         " plain (qv1): plain fingerprints have no modulus to compare at, so --containment leaves "
                         "them out");
        }
    }

    auto print = [&](std::vector<Scored>& found, const RecordSet& queries) {
        keep_sound(found, queries, known);
        for (const Scored& pair : found) output.match(pair.a_path, pair.b_path, pair.score, pair.code);
    };
    auto print_held = [&](const Asked& asked) {
        // As keep_sound does for scores: a pair read from a store found
        // changed meanwhile is left out.
        if (!asked.held.empty()) {
            asked.queries.check_stores();
            known.check_stores();
        }
        for (const Held& pair : asked.held) {
            if (asked.queries.changed(pair.query_record) || known.changed(pair.known_record)) continue;
            output.containment(pair.input, pair.known, pair.found.share, pair.found.significance, pair.input_inside);
        }
    };
    LoadOptions load = load_options(options, true);
    // Known records with code fingerprints are what the executables rule
    // needs an input's for: made then, unless --no-code.
    if (!load.code && !options.no_code && !options.plain) {
        for (std::size_t k = 0; k < known.size() && !load.code; ++k) load.code = known.summary(k).code;
    }
    if (options.containment) {
        load.with_bytes = [&](Loaded& loaded, std::span<const std::uint8_t> bytes) {
            auto asked = std::make_shared<Asked>();
            asked->held = held_in_bytes(std::string(loaded.records.front().view().path), bytes, banded);
            asked->bytes_seen = true;
            loaded.work = std::move(asked);
        };
    }
    DirectoryWalk walk(options.paths, walk_options(options));
    load_in_order(
        walk, load, console,
        [&](Loaded& loaded) {
            auto asked = loaded.work ? std::static_pointer_cast<Asked>(loaded.work) : std::make_shared<Asked>();
            add_to(asked->queries, loaded);
            asked->queries.seal();
            if (asked->queries.size() == 1) {
                asked->found = answer(asked->queries, 0, 1, known, rule, small, through_index, options.code_score);
            }
            if (options.containment && !asked->bytes_seen) asked->held = held_in_records(asked->queries, banded);
            loaded.work = std::move(asked);
        },
        [&](Loaded& loaded) {
            auto& asked = *std::static_pointer_cast<Asked>(loaded.work);
            if (asked.queries.size() == 1) {
                print(asked.found, asked.queries);
                print_held(asked);
                return;
            }
            // A store given as input asks one question per record; its
            // answers are written a block of queries at a time, so that
            // memory holds one block's matches, however many there are.
            constexpr std::size_t QUERIES_PER_BLOCK = 16;
            for (std::size_t first = 0; first < asked.queries.size(); first += QUERIES_PER_BLOCK) {
                const std::size_t last = std::min(asked.queries.size(), first + QUERIES_PER_BLOCK);
                auto found = answer(asked.queries, first, last, known, rule, small, through_index, options.code_score);
                print(found, asked.queries);
            }
            print_held(asked);
        });
    tell_small(small, console);
    return status(console);
}

int run_cluster(const Options& options, Console& console, Output& output) {
    const RecordSet records = load_all(options, options.paths, console);
    const PairRule rule = pair_rule(options);
    SmallInputs small(options.include_small);
    small.count(records);
    if (options.code_score) output.add_code_score_column();
    Groups groups(records.size());

    // Each block of rows is written once the stores it was read from are
    // known to have been whole meanwhile.
    std::vector<Scored> found;
    console.start_progress(records.size(), 0, "rows");
    find_pairs(
        records, rule, small, worker_threads(options), records.indexed(),
        [&](std::size_t i, const Matches& row) {
            if (row.empty()) return;
            const RecordView a = *records.view(i);
            for (const auto& [j, score] : row) {
                const RecordView b = *records.view(j);
                found.push_back({i, j, score, std::string(a.path), std::string(b.path),
                                 options.code_score ? code_score(a, b) : std::nullopt});
            }
        },
        [&](std::size_t rows) {
            keep_sound(found, records, records);
            for (const Scored& pair : found) {
                output.pair(pair.a_path, pair.b_path, pair.score, pair.code);
                groups.join(pair.a, pair.b);
            }
            found.clear();
            console.advance(rows);
        });
    console.finish_progress();

    // Largest first; equal sizes in the order of their first member.
    const std::vector<std::vector<std::size_t>> members = groups.members();
    std::vector<std::vector<std::string>> paths(members.size());
    for (std::size_t g = 0; g < members.size(); ++g) {
        for (std::size_t i : members[g]) paths[g].emplace_back(records.view(i)->path);
    }
    // A group with a member in a store that changed lacks the pairs the
    // change kept from being found.
    records.check_stores();
    std::size_t number = 0;
    for (std::size_t g = 0; g < members.size(); ++g) {
        if (std::any_of(members[g].begin(), members[g].end(), [&](std::size_t i) { return records.changed(i); })) {
            continue;
        }
        output.group(++number, std::vector<std::string_view>(paths[g].begin(), paths[g].end()));
    }
    tell_small(small, console);
    return status(console);
}

}  // namespace quorvelin::cli
