#include "loader.hpp"

#include <algorithm>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

#include <tbb/parallel_pipeline.h>

#include "file_content.hpp"
#include "index_format.hpp"
#include "lib/generate.hpp"
#include "store_format.hpp"
#include "stored.hpp"

namespace quorvelin::cli {
namespace {

void parse_stored(const std::string& path, std::string_view text, Loaded& loaded) {
    // One record a line: reserved at once, so that growing never moves them.
    loaded.records.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    parse_stored_text(
        text, [&](Record&& record) { loaded.records.push_back(std::move(record)); },
        [&](std::size_t line, const std::string& reason) {
            loaded.problems.push_back({path + ":" + std::to_string(line), reason});
        });
}

// The fingerprint of a file's bytes, banded unless asked for a plain one.
Expected<Record, std::string> fingerprint_record(const std::string& path, std::span<const std::uint8_t> bytes,
                                                 const LoadOptions& options) {
    if (options.plain) {
        auto fingerprint = generate_fingerprint(bytes, HashConfig{}, options.pool);
        if (!fingerprint) return Unexpected{"cannot fingerprint: " + fingerprint.error().text()};
        return Record(path, std::move(fingerprint).value());
    }
    auto banded = generate_banded(bytes, HashConfig{}, options.pool);
    if (!banded) return Unexpected{"cannot fingerprint: " + banded.error().text()};
    return Record(path, std::move(banded).value());
}

// The index beside a store, when there is one and it belongs to it; any
// other index is reported once, and the search reads every record.
void open_index(OpenedStore& store, IndexUse use, Console& console) {
    const std::string path = index_path_of(store.path);
    if (use == IndexUse::Off || ::access(path.c_str(), F_OK) != 0) return;
    const std::string instead = "; searching every record instead";
    auto content = FileContent::open(path);
    if (!content) {
        console.skip(path, content.error() + instead);
        return;
    }
    auto index = StoreIndex::open(content->bytes(), identity_of_store(store.content.bytes()),
                                  [&console, path, instead](const std::string& reason) {
                                      console.skip(path, reason + instead);
                                  });
    if (!index) {
        console.skip(path, index.error() + instead);
        return;
    }
    store.index_content.emplace(std::move(content).value());
    store.index.emplace(std::move(index).value());
}

// Opens a binary store; its damaged records are reported as they are met.
void open_store(const std::string& path, FileContent&& content, Console& console, Loaded& loaded, IndexUse index) {
    // A search reads a store's records out of order and more than once; the
    // kernel's read-once handling of a file being hashed would drop its pages.
    const auto bytes = content.bytes();
    ::madvise(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), MADV_NORMAL);
    auto reader = StoreReader::open(content.bytes(), [&console, path](std::size_t record, const std::string& reason) {
        console.fail(path + ": record " + std::to_string(record + 1), reason);
    });
    if (!reader) {
        loaded.problems.push_back({path, reader.error()});
        return;
    }
    auto store = std::make_shared<OpenedStore>(OpenedStore{path, std::move(content), std::move(reader).value(), {}, {}});
    open_index(*store, index, console);
    loaded.store = std::move(store);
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
    if (read_stored && looks_stored(text)) {
        parse_stored(path, text, loaded);
        return loaded;
    }
    if (read_stored && looks_like_store(bytes)) {
        open_store(path, std::move(content).value(), console, loaded, options.index);
        return loaded;
    }
    if (bytes.empty()) {
        loaded.problems.push_back({path, "empty file, skipped (an empty input has no fingerprint)", true});
        return loaded;
    }
    auto record = fingerprint_record(path, bytes, options);
    if (content->shrank()) {
        loaded.problems.push_back({path, "changed while being read (it shrank), skipped"});
        return loaded;
    }
    if (!record) {
        loaded.problems.push_back({path, record.error()});
        return loaded;
    }
    loaded.records.push_back(std::move(record).value());
    return loaded;
}

}  // namespace

void load_in_order(const std::vector<InputFile>& files, const LoadOptions& options, Console& console,
                   const std::function<void(Loaded&)>& after_load, const std::function<void(Loaded&)>& in_order) {
    std::uint64_t total_bytes = 0;
    for (const auto& file : files) total_bytes += file.size ? *file.size : file_size_hint(file.path);
    console.start_progress(files.size(), total_bytes);
    std::size_t next = 0;
    tbb::parallel_pipeline(std::min(options.max_in_flight, MAX_FILES_IN_FLIGHT),
                           tbb::make_filter<void, std::size_t>(tbb::filter_mode::serial_in_order,
                                                               [&](tbb::flow_control& control) -> std::size_t {
                                                                   if (next == files.size()) {
                                                                       control.stop();
                                                                       return 0;
                                                                   }
                                                                   return next++;
                                                               }) &
                               tbb::make_filter<std::size_t, Loaded*>(tbb::filter_mode::parallel,
                                                                      [&](std::size_t index) {
                                                                          auto* loaded = new Loaded(
                                                                              load(files[index], options, console));
                                                                          if (after_load) after_load(*loaded);
                                                                          return loaded;
                                                                      }) &
                               tbb::make_filter<Loaded*, void>(tbb::filter_mode::serial_in_order, [&](Loaded* loaded) {
                                   std::unique_ptr<Loaded> owned(loaded);
                                   report(owned->problems, console);
                                   console.advance(owned->bytes);
                                   in_order(*owned);
                               }));
    console.finish_progress();
}

Loaded read_stored_file(const std::string& path, Console& console, IndexUse index) {
    Loaded loaded;
    auto content = FileContent::open(path);
    if (!content) {
        console.fail(path, content.error());
        return loaded;
    }
    const auto bytes = content->bytes();
    if (looks_like_store(bytes)) {
        open_store(path, std::move(content).value(), console, loaded, index);
    } else {
        parse_stored(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), loaded);
        if (loaded.records.empty() && loaded.problems.empty()) console.fail(path, "holds no stored fingerprints");
    }
    report(loaded.problems, console);
    return loaded;
}

}  // namespace quorvelin::cli
