#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "options.hpp"
#include "store/record.hpp"
#include "store/store_writer.hpp"

namespace quorvelin::cli {

// Results on standard output (or -o FILE) in the chosen format. Paths are
// always written escaped (see path_text.hpp), so every record is one line.
class Output {
public:
    // A binary store is staged in staging_folder before it is written.
    Output(std::FILE* stream, Format format, std::string staging_folder)
        : stream_(stream), format_(format), staging_folder_(std::move(staging_folder)) {}

    // A fingerprinted file or a stored record (hash, convert).
    void hash(const RecordView& record);
    void score(std::string_view a, std::string_view b, std::uint8_t score);  // compare
    // --code-score: the pairs of match and cluster get a last column, the
    // code score given with each (none when a side has no code fingerprint).
    // Called before the first row.
    void add_code_score_column() noexcept { code_score_column_ = true; }
    void match(std::string_view input, std::string_view known, std::uint8_t score,
               std::optional<std::uint8_t> code = std::nullopt);
    // match --containment: csv then has the columns share, significance and
    // side after the score's (empty on the other kind of row). Called before
    // the first row.
    void add_containment_columns() noexcept { containment_columns_ = true; }
    // One input lying inside the other; inside: the input inside the known
    // file, else the input holding it.
    void containment(std::string_view input, std::string_view known, std::uint8_t share, std::uint32_t significance,
                     bool inside);
    void pair(std::string_view a, std::string_view b, std::uint8_t score,
              std::optional<std::uint8_t> code = std::nullopt);  // cluster
    void group(std::size_t number, const std::vector<std::string_view>& members);

    // A binary store only: the record written last is served under id and
    // carries meta, and the store keeps ids below next_id (convert, which
    // carries a server's ids).
    void item(std::uint64_t id, ItemMeta meta);
    void keep_next_id(std::uint64_t next_id) noexcept { next_id_ = next_id; }

    // False when writing failed (a full disk, a closed pipe); error() says
    // more when it can.
    bool finish();
    Format format() const noexcept { return format_; }
    const std::string& error() const noexcept { return error_; }

private:
    // How one kind of scored pair is labelled in csv and jsonl.
    struct ScoredNames {
        std::string a;
        std::string b;
        const char* csv_header;
        std::string csv_prefix;
        std::string json_wrapper;
    };
    void scored(std::uint8_t score, std::string_view a, std::string_view b, const ScoredNames& names,
                std::optional<std::uint8_t> code = std::nullopt);
    void header(const char* columns);
    const char* cluster_header() const noexcept;
    void line(const std::string& text);

    std::FILE* stream_;
    Format format_;
    std::string staging_folder_;
    std::optional<StoreWriter> store_;  // made on the first record
    std::optional<std::uint64_t> next_id_;
    std::string error_;
    bool header_written_ = false;
    bool cluster_groups_started_ = false;
    bool containment_columns_ = false;
    bool code_score_column_ = false;
};

}  // namespace quorvelin::cli
