#include "loader.hpp"

#include <string_view>

#include <tbb/parallel_pipeline.h>

#include "file_content.hpp"
#include "lib/generate.hpp"

namespace quorvelin::cli {
namespace {

void parse_stored(const std::string& path, std::string_view text, Loaded& loaded) {
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line == "\r") continue;
        ParsedLine parsed = parse_stored_line(line);
        if (parsed.ok) {
            loaded.records.push_back(std::move(parsed.record));
        } else {
            loaded.problems.emplace_back(path + ":" + std::to_string(number), parsed.error);
        }
    }
}

Loaded load(const InputFile& input, bool read_stored) {
    const std::string& path = input.path;
    Loaded loaded;
    const auto content = FileContent::open(path);
    if (!content) {
        loaded.problems.emplace_back(path, content.error());
        return loaded;
    }
    const auto bytes = content->bytes();
    loaded.bytes = bytes.size();
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (read_stored && input.named && looks_stored(text)) {
        parse_stored(path, text, loaded);
        return loaded;
    }
    if (bytes.empty()) {
        loaded.problems.emplace_back(path, "empty file, skipped (an empty input has no fingerprint)");
        return loaded;
    }
    auto fingerprint = generate_fingerprint(bytes, HashConfig{});
    if (content->shrank()) {
        loaded.problems.emplace_back(path, "changed while being read (it shrank), skipped");
        return loaded;
    }
    if (!fingerprint) {
        loaded.problems.emplace_back(path, "cannot fingerprint: " + fingerprint.error().text());
        return loaded;
    }
    loaded.records.push_back(StoredFingerprint{path, std::move(fingerprint).value()});
    return loaded;
}

}  // namespace

void load_in_order(const std::vector<InputFile>& files, const LoadOptions& options, Console& console,
                   const std::function<void(Loaded&)>& after_load, const std::function<void(Loaded&)>& in_order) {
    std::uint64_t total_bytes = 0;
    for (const auto& file : files) total_bytes += file_size_hint(file.path);
    console.start_progress(files.size(), total_bytes);
    std::size_t next = 0;
    tbb::parallel_pipeline(options.max_in_flight,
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
                                                                              load(files[index], options.read_stored));
                                                                          if (after_load) after_load(*loaded);
                                                                          return loaded;
                                                                      }) &
                               tbb::make_filter<Loaded*, void>(tbb::filter_mode::serial_in_order, [&](Loaded* loaded) {
                                   std::unique_ptr<Loaded> owned(loaded);
                                   for (const auto& [subject, reason] : owned->problems) console.fail(subject, reason);
                                   console.advance(owned->bytes);
                                   in_order(*owned);
                               }));
    console.finish_progress();
}

std::vector<StoredFingerprint> read_stored_file(const std::string& path, Console& console) {
    Loaded loaded;
    const auto content = FileContent::open(path);
    if (!content) {
        console.fail(path, content.error());
        return {};
    }
    const auto bytes = content->bytes();
    parse_stored(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), loaded);
    for (const auto& [subject, reason] : loaded.problems) console.fail(subject, reason);
    if (loaded.records.empty() && loaded.problems.empty()) console.fail(path, "holds no stored fingerprints");
    return std::move(loaded.records);
}

}  // namespace quorvelin::cli
