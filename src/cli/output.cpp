/*
 * Turns results into rows of text, CSV or JSON lines on one stdio stream, or gathers records into
 * a binary store that reaches the stream only at the end. Scored pairs of the different commands
 * share one routine, which is handed the labels that differ, while groups and containment rows are
 * built separately. The column switches must be set before the first row, because the CSV header
 * is written once, along with that row. Write failures do not stop a run: they stay in the
 * stream's error flag or the stored message until finish() reports them, so its result must be
 * checked.
 */
#include "output.hpp"

#include "store/base64.hpp"
#include "io/path_text.hpp"
#include "store/text_store.hpp"

namespace quorvelin::cli {
namespace {

// Every field is quoted, needed or not, so a comma in a path cannot split a column. A quote inside
// is doubled: a"b becomes "a""b".
std::string csv_field(std::string_view text) {
    std::string field = "\"";
    for (char c : text) {
        if (c == '"') field += '"';
        field += c;
    }
    field += '"';
    return field;
}

// Escaped paths hold no control characters, so only quotes and backslashes
// need escaping to make a JSON string.
std::string json_string(std::string_view text) {
    std::string value = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') value += '\\';
        value += c;
    }
    value += '"';
    return value;
}

// The score's columns first, as without --containment, so a reader of
// those keeps working.
constexpr const char* CONTAINMENT_HEADER = "score,input,known,share,significance,side";

}  // namespace

// Row writers call this before every CSV row. Only the first call writes, so all rows of one run
// must fit the columns passed first.
void Output::header(const char* columns) {
    if (header_written_ || format_ != Format::Csv) return;
    header_written_ = true;
    line(columns);
}

// The results of both writes are ignored here because stdio's error flag stays set, and finish()
// tests it.
void Output::line(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream_);
    std::fputc('\n', stream_);
}

void Output::hash(const RecordView& record) {
    switch (format_) {
        case Format::Text: line(format_stored_line(record)); break;
        case Format::Csv:
            header("path,fingerprint");
            line(csv_field(escape_path(record.path)) + "," + encode_base64(serialized(record)));
            break;
        case Format::Jsonl:
            // The code fingerprint's key only for a record that has one, so
            // that readers of the other lines see what they always did.
            line("{\"path\":" + json_string(escape_path(record.path)) + ",\"fingerprint\":\"" +
                 encode_base64(serialized(record)) + "\"" +
                 (record.code ? ",\"code\":\"" + encode_base64(serialized_code(record)) + "\"" : std::string()) + "}");
            break;
        case Format::Store:
            // After a failure later records are dropped, which keeps the first error message as
            // the one reported.
            if (!error_.empty()) break;
            // Created on first use, so the other formats never touch the staging folder.
            if (!store_) {
                auto writer = StoreWriter::create(staging_folder_);
                if (!writer) {
                    error_ = writer.error();
                    break;
                }
                store_.emplace(std::move(writer).value());
            }
            if (!store_->add(record)) {
                error_ = "the temporary file of the store in " + escape_path(staging_folder_) +
                         " cannot grow (is the disk full?)";
            }
            break;
    }
}

void Output::scored(std::uint8_t score, std::string_view a, std::string_view b, const ScoredNames& names,
                    std::optional<std::uint8_t> code) {
    // The code score's column, last, only when asked for.
    const auto code_text = [&](const char* none) { return code ? std::to_string(*code) : std::string(none); };
    // A pair without a code score still fills its column, so the rows keep the same width: "-" in
    // text, an empty field in CSV, null in JSON.
    switch (format_) {
        case Format::Text:
            line(std::to_string(score) + "\t" + escape_path(a) + "\t" + escape_path(b) +
                 (code_score_column_ ? "\t" + code_text("-") : std::string()));
            break;
        case Format::Csv:
            header(names.csv_header);
            line(names.csv_prefix + std::to_string(score) + "," + csv_field(escape_path(a)) + "," +
                 csv_field(escape_path(b)) + (code_score_column_ ? "," + code_text("") : std::string()));
            break;
        case Format::Jsonl: {
            const std::string object = "{\"score\":" + std::to_string(score) + ",\"" + names.a +
                                       "\":" + json_string(escape_path(a)) + ",\"" + names.b +
                                       "\":" + json_string(escape_path(b)) +
                                       (code_score_column_ ? ",\"code_score\":" + code_text("null") : std::string()) +
                                       "}";
            // With the wrapper "pair" a line reads {"pair":{"score":90,...}}, which tells it from
            // a group's line; an empty wrapper leaves the object bare.
            line(names.json_wrapper.empty() ? object : "{\"" + names.json_wrapper + "\":" + object + "}");
            break;
        }
        case Format::Store: break;  // only hash and convert write stores
    }
}

void Output::score(std::string_view a, std::string_view b, std::uint8_t score) {
    scored(score, a, b, {"a", "b", "score,a,b", "", ""});
}

void Output::match(std::string_view input, std::string_view known, std::uint8_t score,
                   std::optional<std::uint8_t> code) {
    if (format_ == Format::Csv && containment_columns_) {
        header(CONTAINMENT_HEADER);
        // The three trailing commas leave share, significance and side empty, making six fields as
        // in the header.
        line(std::to_string(score) + "," + csv_field(escape_path(input)) + "," + csv_field(escape_path(known)) + ",,,");
        return;
    }
    // The header chosen here must name code_score exactly when scored() appends that column.
    scored(score, input, known,
           {"input", "known", code_score_column_ ? "score,input,known,code_score" : "score,input,known", "", ""},
           code);
}

void Output::containment(std::string_view input, std::string_view known, std::uint8_t share,
                         std::uint32_t significance, bool inside) {
    const char* side = inside ? "inside" : "holds";
    switch (format_) {
        case Format::Text:
            // The share stands where a match row has its score, and the side follows as a fourth
            // column. The significance appears only in CSV and JSON.
            line(std::to_string(share) + "\t" + escape_path(input) + "\t" + escape_path(known) + "\t" + side);
            break;
        case Format::Csv:
            header(CONTAINMENT_HEADER);
            // The leading comma leaves the score empty, so this row also has six fields.
            line("," + csv_field(escape_path(input)) + "," + csv_field(escape_path(known)) + "," +
                 std::to_string(share) + "," + std::to_string(significance) + "," + side);
            break;
        case Format::Jsonl:
            line("{\"input\":" + json_string(escape_path(input)) + ",\"known\":" + json_string(escape_path(known)) +
                 ",\"share\":" + std::to_string(share) + ",\"significance\":" + std::to_string(significance) +
                 ",\"side\":\"" + side + "\"}");
            break;
        case Format::Store: break;
    }
}

void Output::pair(std::string_view a, std::string_view b, std::uint8_t score, std::optional<std::uint8_t> code) {
    scored(score, a, b, {"a", "b", cluster_header(), "pair,", "pair"}, code);
}

// Shared by pair() and group(), since either may write the first row and the header has to fit
// both kinds.
const char* Output::cluster_header() const noexcept {
    return code_score_column_ ? "record,value,a,b,code_score" : "record,value,a,b";
}

void Output::group(std::size_t number, const std::vector<std::string_view>& members) {
    switch (format_) {
        case Format::Text:
            // One blank line sets the groups apart from what precedes them; the flag set at the
            // end of this method keeps it from repeating.
            if (!cluster_groups_started_) line("");
            line("group " + std::to_string(number) + ": " + std::to_string(members.size()) + " files");
            for (auto member : members) line("  " + escape_path(member));
            break;
        case Format::Csv:
            header(cluster_header());
            // One row for each member, with b left empty: group 3 gives group,3,"x", and a further
            // comma when there is a code score column, matching the width of the pair rows.
            for (auto member : members)
                line("group," + std::to_string(number) + "," + csv_field(escape_path(member)) + "," +
                     (code_score_column_ ? "," : ""));
            break;
        case Format::Jsonl: {
            std::string text = "{\"group\":" + std::to_string(number) + ",\"members\":[";
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (i > 0) text += ",";
                text += json_string(escape_path(members[i]));
            }
            line(text + "]}");
            break;
        }
        case Format::Store: break;
    }
    cluster_groups_started_ = true;
}

void Output::item(std::uint64_t id, ItemMeta meta) {
    // Without a store there is no record to attach to, so a call before the first hash() does
    // nothing, as does one after an error.
    if (format_ == Format::Store && store_ && error_.empty()) store_->add_item(id, std::move(meta));
}

bool Output::finish() {
    if (format_ == Format::Store && error_.empty()) {
        // No record was added, yet the output must still be a valid store rather than an empty
        // file.
        if (!store_) {
            auto writer = StoreWriter::create(staging_folder_);  // an empty store
            if (!writer) {
                error_ = writer.error();
                return false;
            }
            store_.emplace(std::move(writer).value());
        }
        // Must come before the store's finish(), which writes it out.
        if (next_id_) store_->keep_next_id(*next_id_);
        if (!store_->finish(stream_)) error_ = "writing the store failed";
    }
    // A flush can succeed after an earlier write has failed, so ferror() is checked as well. When
    // only the stream failed, the result is false while error() stays empty.
    return error_.empty() && std::fflush(stream_) == 0 && !std::ferror(stream_);
}

}  // namespace quorvelin::cli
