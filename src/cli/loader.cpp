#include "loader.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "code/code_fingerprint.hpp"
#include "driver/engine.hpp"
#include "io/file_content.hpp"
#include "io/path_text.hpp"
#include "store/store_format.hpp"
#include "store/stored_file.hpp"
#include "store/text_store.hpp"

namespace quorvelin::cli {
namespace {

// Where a binary store's problems go: a record damaged or the store
// changed fails the input; an index that cannot be used is passed over.
OpenedStore::Report report_to(Console& console) {
    return [&console](const std::string& what, const std::string& reason, bool passed_over) {
        if (passed_over) {
            console.skip(what, reason);
        } else {
            console.fail(what, reason);
        }
    };
}

// The stored fingerprints of a file, as the tool tells them: a file that is
// neither kind of store, or a text store whose lines are all refused, is
// not a store.
void take_stored(const std::string& path, FileContent&& content, Console& console, IndexUse index, Loaded& loaded) {
    StoredFile stored = open_stored(path, std::move(content), report_to(console), index);
    loaded.problems = problems_of(path, stored);
    loaded.records = std::move(stored.records);
    loaded.store = std::move(stored.store);
}

// The fingerprint of a file's bytes, banded unless asked for a plain one,
// with the code fingerprint of an executable when asked for it. An
// executable whose code cannot be read gets its content fingerprint alone
// and a note.
Expected<Record, std::string> fingerprint_record(const std::string& path, std::span<const std::uint8_t> bytes,
                                                 const LoadOptions& options, std::vector<std::string>& notes) {
    if (options.plain) {
        auto fingerprint = generate_fingerprint(bytes, HashConfig{}, options.pool);
        if (!fingerprint) return Unexpected{"cannot fingerprint: " + fingerprint.error().text()};
        return Record(path, std::move(fingerprint).value());
    }
    auto banded = generate_banded(bytes, HashConfig{}, options.pool);
    if (!banded) return Unexpected{"cannot fingerprint: " + banded.error().text()};
    if (!options.code) return Record(path, std::move(banded).value());
    auto code = code_fingerprint(bytes, HashConfig{});
    if (code) return Record(path, std::move(banded).value(), std::move(code).value());
    if (code.error().kind() != CodeProblem::Kind::NotExecutable) {
        notes.push_back(escape_path(path) + ": no code fingerprint (" + code.error().text() + ")");
    }
    return Record(path, std::move(banded).value());
}

// True when the input could be read, though it may have been left out on
// purpose (an empty file) or hold damaged records among sound ones.
bool was_read(const Loaded& loaded) {
    return !loaded.records.empty() || loaded.store != nullptr ||
           std::any_of(loaded.problems.begin(), loaded.problems.end(), [](const Problem& p) { return p.skipped; });
}

void report(const std::vector<Problem>& problems, Console& console) {
    for (const auto& problem : problems) {
        if (problem.skipped) {
            console.skip(problem.subject, problem.reason);
        } else {
            console.fail(problem.subject, problem.reason);
        }
    }
}

// Reads path as a store when it is one (and stores are read), else
// fingerprints it.
Loaded load(const InputFile& input, const LoadOptions& options, Console& console) {
    const std::string& path = input.path;
    Loaded loaded;
    auto content = FileContent::open(path);
    if (!content) {
        loaded.problems.push_back({path, content.error()});
        return loaded;
    }
    const auto bytes = content->bytes();
    loaded.bytes = bytes.size();
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Only a file named on the command line may be a store (see InputFile).
    const bool read_stored = options.read_stored && input.named;
    if (read_stored && (looks_stored(text) || looks_like_store(bytes))) {
        take_stored(path, std::move(content).value(), console, options.index, loaded);
        return loaded;
    }
    if (bytes.empty()) {
        loaded.problems.push_back({path, "empty file, skipped (an empty input has no fingerprint)", true});
        return loaded;
    }
    auto record = fingerprint_record(path, bytes, options, loaded.notes);
    if (content->shrank()) {
        loaded.problems.push_back({path, "changed while being read (it shrank), skipped"});
        return loaded;
    }
    if (!record) {
        loaded.problems.push_back({path, record.error()});
        return loaded;
    }
    loaded.records.push_back(std::move(record).value());
    if (options.with_bytes) options.with_bytes(loaded, bytes);
    return loaded;
}

}  // namespace

void load_in_order(DirectoryWalk& walk, const LoadOptions& options, Console& console,
                   const std::function<void(Loaded&)>& after_load, const std::function<void(Loaded&)>& in_order) {
    // The totals grow as the walk finds files.
    console.start_progress(0, 0);
    // A walk's entry is a file to load, or a problem the walk found, which
    // is reported in its place.
    struct Outcome {
        std::optional<Problem> walk_problem;
        Loaded loaded;
    };
    ordered_pipeline<WalkEntry, Outcome>(
        std::min(options.max_in_flight, MAX_FILES_IN_FLIGHT),
        [&]() {
            auto entry = walk.next();
            if (entry && *entry) {
                const InputFile& file = entry->value();
                console.add_to_progress(1, file.size ? *file.size : file_size_hint(file.path));
            }
            return entry;
        },
        [&](WalkEntry& entry) {
            Outcome outcome;
            if (!entry) {
                outcome.walk_problem = entry.error();
                return outcome;
            }
            outcome.loaded = load(entry.value(), options, console);
            if (after_load) after_load(outcome.loaded);
            return outcome;
        },
        [&](Outcome& outcome) {
            if (outcome.walk_problem) {
                report({*outcome.walk_problem}, console);
                return;
            }
            Loaded& loaded = outcome.loaded;
            if (was_read(loaded)) console.input_read();
            report(loaded.problems, console);
            for (const std::string& note : loaded.notes) console.verbose_note(note);
            console.advance(loaded.bytes);
            in_order(loaded);
        });
    console.finish_progress();
}

Loaded read_stored_file(const std::string& path, Console& console, IndexUse index) {
    Loaded loaded;
    auto content = FileContent::open(path);
    if (!content) {
        console.fail(path, content.error());
        return loaded;
    }
    take_stored(path, std::move(content).value(), console, index, loaded);
    report(loaded.problems, console);
    return loaded;
}

}  // namespace quorvelin::cli
