#include "serve/api.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <exception>
#include <iterator>
#include <regex>
#include <string_view>
#include <type_traits>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include "store/base64.hpp"
#include "driver/engine.hpp"
#include "io/path_text.hpp"
#include "serve/items.hpp"
#include "serve/upload.hpp"
#include "serve_page.hpp"
#include "store/text_store.hpp"

namespace quorvelin::serve {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

template <class T>
using Answer = Expected<T, Refusal>;

Unexpected<Refusal> refuse(int status, std::string reason) {
    return Unexpected{Refusal{status, std::move(reason)}};
}

void send_json(httplib::Response& response, int status, const json& body) {
    response.status = status;
    // Paths are escaped to UTF-8 before they get here; replacing keeps any
    // other invalid byte from ending the answer with an exception.
    response.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", "application/json");
}

void send_refusal(httplib::Response& response, const Refusal& refusal) {
    send_json(response, refusal.status, json{{"error", refusal.reason}});
}

bool is_json(const httplib::Request& request) {
    const std::string type = request.get_header_value("Content-Type");
    return std::string_view(type).substr(0, type.find(';')) == "application/json";
}

Answer<std::uint64_t> number_parameter(const httplib::Request& request, const char* name, std::uint64_t fallback,
                                       std::uint64_t maximum) {
    if (!request.has_param(name)) return fallback;
    const std::string text = request.get_param_value(name);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty() || value > maximum) {
        return refuse(400, std::string(name) + " must be a whole number from 0 to " + std::to_string(maximum));
    }
    return value;
}

// The body of a JSON request, refused past MAX_JSON_BODY before it is all read.
Answer<json> read_json(const httplib::Request& request, const httplib::ContentReader& reader) {
    if (!is_json(request)) return refuse(415, "the body must be JSON (Content-Type: application/json)");
    const std::string length = request.get_header_value("Content-Length");
    std::uint64_t declared = 0;
    std::from_chars(length.data(), length.data() + length.size(), declared);
    if (declared > MAX_JSON_BODY) {
        return refuse(413, "a JSON body is at most " + std::to_string(MAX_JSON_BODY) + " bytes");
    }
    std::string body;
    bool too_long = false;
    const bool read = reader([&](const char* data, std::size_t size) {
        if (body.size() + size > MAX_JSON_BODY) {
            too_long = true;
            return false;
        }
        body.append(data, size);
        return true;
    });
    if (too_long) return refuse(413, "a JSON body is at most " + std::to_string(MAX_JSON_BODY) + " bytes");
    if (!read) return refuse(400, "the body could not be read");
    try {
        return json::parse(body);
    } catch (const json::exception& error) {
        // Not only parse_error: a number past a double's range (1e999999)
        // is out_of_range, and is the client's fault as much.
        return refuse(400, std::string("malformed JSON: ") + error.what());
    }
}

// A fingerprint given in a JSON body: base64 of its bytes (banded or plain),
// or a stored line as hash writes it.
Answer<Record> record_in(const json& body, const char* key, std::string path) {
    if (!body.is_object() || !body.contains(key)) return refuse(400, std::string("no \"") + key + "\" in the body");
    const json& value = body.at(key);
    if (!value.is_string()) return refuse(400, std::string("\"") + key + "\" must be a string");
    const std::string& text = value.get_ref<const std::string&>();
    auto record = looks_stored(text) ? parse_stored_line(text) : record_of_base64(text, std::move(path));
    if (!record) return refuse(400, std::string("\"") + key + "\": " + record.error());
    return std::move(record).value();
}

json fingerprint_json(const RecordView& record) {
    return json{{"fingerprint", encode_base64(serialized(record))},
                {"line", format_stored_line(record)},
                {"band", record.band},
                {"length", record.length}};
}

// An answer whose status depends on what was done (201 added, 200 found).
struct Reply {
    int status;
    json body;
};

// Sends an answer with status success (or a Reply's own) or its refusal,
// 503 until the stores are loaded, and counts the request.
template <class Handle>
void respond(Service& service, const httplib::Request& request, httplib::Response& response, int success,
             Handle&& handle) {
    const auto start = Clock::now();
    if (!service.ready.load(std::memory_order_acquire)) {
        response.set_header("Retry-After", "1");
        send_refusal(response, {503, "loading the stores; try again shortly"});
    } else if (const auto answer = handle(); answer) {
        if constexpr (std::is_same_v<std::decay_t<decltype(*answer)>, Reply>) {
            send_json(response, answer->status, answer->body);
        } else if constexpr (std::is_same_v<std::decay_t<decltype(*answer)>, std::monostate>) {
            // The handler set the answer itself: one streamed as it is made.
        } else {
            send_json(response, success, *answer);
        }
    } else {
        send_refusal(response, answer.error());
        // The client is told why, and so is whoever runs the server: the
        // fault is here (a journal that cannot be written), not in the request.
        if (answer.error().status >= 500 && service.fail) {
            service.fail(request.method + " " + request.path, answer.error().reason);
        }
        // The body may be left unread: the next request must not start in it.
        response.set_header("Connection", "close");
    }
    service.stats.record(Clock::now() - start, response.status);
}

// What an item carries, beside its id and path in an answer: its SHA-256
// when known, its tags when it has some.
void put_meta(json& answer, const ItemMeta& meta) {
    if (!meta.sha256.empty()) answer["sha256"] = meta.sha256;
    if (meta.tags.empty()) return;
    // Checked when the item was added; a journal is read as untrusted, so a
    // tag set that no longer parses is left out rather than trusted.
    json tags = json::parse(meta.tags, nullptr, false);
    if (!tags.is_discarded() && tags.is_object()) answer["tags"] = std::move(tags);
}

// Tags as a request gives them: a JSON object of at most MAX_TAGS_SIZE bytes
// written compactly. An empty object is no tags.
Answer<std::string> tags_of(const json& tags) {
    if (!tags.is_object()) return refuse(400, "\"tags\" must be a JSON object");
    if (tags.empty()) return std::string();
    std::string text = tags.dump();
    if (text.size() > MAX_TAGS_SIZE) {
        return refuse(413, "\"tags\" is " + std::to_string(text.size()) + " bytes written compactly, more than " +
                               std::to_string(MAX_TAGS_SIZE));
    }
    return text;
}

// The SHA-256 and tags a JSON item may carry.
Answer<ItemMeta> meta_in(const json& body) {
    ItemMeta meta;
    if (body.contains("sha256")) {
        const json& value = body.at("sha256");
        std::string text = value.is_string() ? value.get<std::string>() : std::string();
        std::transform(text.begin(), text.end(), text.begin(),
                       [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
        if (!is_sha256_text(text)) return refuse(400, "\"sha256\" must be 64 hexadecimal digits");
        meta.sha256 = std::move(text);
    }
    if (body.contains("tags")) {
        auto tags = tags_of(body.at("tags"));
        if (!tags) return Unexpected{tags.error()};
        meta.tags = std::move(tags).value();
    }
    return meta;
}

// An item's id as a path gives it.
std::optional<std::uint64_t> id_in(const std::string& text) {
    std::uint64_t id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || id > MAX_ITEM_ID) {
        return std::nullopt;
    }
    return id;
}

// The records the query lies inside or holds, each with its share, its
// significance and which side holds which, in place of scores.
Answer<json> contained_answer(Service& service, const RecordView& view, Page page) {
    const auto found = service.collection.containing(view, page);
    if (!found) return refuse(503, found.error());
    json results = json::array();
    for (const auto& item : found->items) {
        json result{{"id", item.id},
                    {"path", escape_path(item.path)},
                    {"containment",
                     {{"share", item.found.share},
                      {"significance", item.found.significance},
                      {"side", item.query_inside ? "inside" : "holds"}}}};
        put_meta(result, item.meta);
        results.push_back(std::move(result));
    }
    json answer = fingerprint_json(view);
    answer.erase("line");
    answer["offset"] = page.offset;
    answer["total"] = found->total;
    answer["results"] = std::move(results);
    if (!view.banded()) answer["note"] = "a plain fingerprint has no modulus to compare at: nothing is contained";
    return answer;
}

// What a search is asked to find, from the query's parameters.
struct SimilarAsked {
    std::uint64_t threshold;
    SearchRequest search;
    bool containment;
};

Answer<SimilarAsked> similar_asked(const httplib::Request& request) {
    const auto threshold = number_parameter(request, "threshold", DEFAULT_MATCH_SCORE, 100);
    if (!threshold) return Unexpected{threshold.error()};
    const auto limit = number_parameter(request, "limit", DEFAULT_LIMIT, MAX_LIMIT);
    if (!limit) return Unexpected{limit.error()};
    const auto offset = number_parameter(request, "offset", 0, MAX_OFFSET);
    if (!offset) return Unexpected{offset.error()};
    const Page page{static_cast<std::size_t>(*offset), static_cast<std::size_t>(*limit)};
    const auto small = number_parameter(request, "small", 0, 1);
    if (!small) return Unexpected{small.error()};
    const auto containment = number_parameter(request, "containment", 0, 1);
    if (!containment) return Unexpected{containment.error()};
    const auto significance = number_parameter(request, "significance", MATCH_SIGNIFICANCE, 1000);
    if (!significance) return Unexpected{significance.error()};
    // As the tool's -t and -s: a threshold given alone lets the score alone
    // decide.
    const PairRule rule = pair_rule_of(
        request.has_param("threshold") ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*threshold)) : std::nullopt,
        request.has_param("significance") ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*significance))
                                          : std::nullopt);
    return SimilarAsked{*threshold, {rule, page, *small == 1}, *containment == 1};
}

// The similar items of a query: their page and how many there are in all.
Answer<json> similar_results(Service& service, const RecordView& view, const SimilarAsked& asked) {
    const auto found = service.collection.search(view, asked.search);
    if (!found) return refuse(503, found.error());
    json results = json::array();
    for (const auto& item : found->items) {
        json result{{"id", item.id}, {"path", escape_path(item.path)}, {"score", item.score}};
        put_meta(result, item.meta);
        results.push_back(std::move(result));
    }
    return json{{"offset", asked.search.page.offset}, {"total", found->total}, {"results", std::move(results)}};
}

Answer<json> similar(Service& service, const httplib::Request& request, const httplib::ContentReader& reader) {
    const auto asked = similar_asked(request);
    if (!asked) return Unexpected{asked.error()};
    Answer<Record> query = [&]() -> Answer<Record> {
        if (!is_json(request)) {
            auto upload = read_upload(request, reader, service.max_body, "query", "query");
            if (!upload) return Unexpected{upload.error()};
            return std::move(upload->record);
        }
        const auto body = read_json(request, reader);
        if (!body) return Unexpected{body.error()};
        return record_in(*body, "fingerprint", "query");
    }();
    if (!query) return Unexpected{query.error()};
    const RecordView view = query->view();
    if (asked->containment) return contained_answer(service, view, asked->search.page);
    auto found = similar_results(service, view, *asked);
    if (!found) return Unexpected{found.error()};
    json answer = fingerprint_json(view);
    answer.erase("line");
    answer["threshold"] = asked->threshold;
    answer["significance"] = asked->search.rule.least_significance;
    answer.update(*found);
    if (view.small() && !asked->search.include_small) {
        answer["note"] = "the query is under " + std::to_string(SMALL_INPUT) +
                         " bytes: its scores mean little and it is left out unless small=1";
    }
    return answer;
}

Answer<json> hash(Service& service, const httplib::Request& request, const httplib::ContentReader& reader) {
    const std::string name = request.has_param("name") ? request.get_param_value("name") : "";
    if (request.has_param("name") && name.empty()) return refuse(400, "name must not be empty");
    const auto upload = read_upload(request, reader, service.max_body, name, "upload");
    if (!upload) return Unexpected{upload.error()};
    return fingerprint_json(upload->record.view());
}

Answer<json> compare(const httplib::Request& request, const httplib::ContentReader& reader) {
    const auto body = read_json(request, reader);
    if (!body) return Unexpected{body.error()};
    const auto a = record_in(*body, "a", "a");
    if (!a) return Unexpected{a.error()};
    const auto b = record_in(*body, "b", "b");
    if (!b) return Unexpected{b.error()};
    return json{{"score", record_score(a->view(), b->view())}};
}

ItemWriter writer_of(Service& service) {
    return ItemWriter{service.collection, *service.journal, service.writes};
}

// Writes item to the journal, then makes it searchable: 201 with its new
// id, or 200 with the id of the same item already present.
Answer<Reply> add_record(Service& service, NewItem item) {
    const std::string path = escape_path(item.record.view().path);
    std::vector<NewItem> items;
    items.push_back(std::move(item));
    const ItemAnswer added = writer_of(service).add(std::move(items)).front();
    if (!added.added()) return refuse(added.status, added.error);
    json answer{{"added", path}, {"id", added.id}};
    if (added.status == 200) answer["existed"] = true;
    return Reply{added.status, std::move(answer)};
}

// A file sent to /v1/items: fingerprinted, and added under the path the
// query gives, or else the file name of its multipart part, with the
// SHA-256 of its bytes and the tags the query may give.
Answer<Reply> add_file(Service& service, const httplib::Request& request, const httplib::ContentReader& reader) {
    std::string path;
    if (request.has_param("path")) {
        const auto raw = unescape_path(request.get_param_value("path"));
        if (!raw || raw->empty()) return refuse(400, "path must be a non-empty escaped path");
        path = *raw;
    } else if (!request.is_multipart_form_data()) {
        return refuse(400, "a file added needs its path (?path=PATH, or the file name of a multipart part)");
    }
    ItemMeta meta;
    if (request.has_param("tags")) {
        const json tags = json::parse(request.get_param_value("tags"), nullptr, false);
        if (tags.is_discarded()) return refuse(400, "tags must be a JSON object");
        auto text = tags_of(tags);
        if (!text) return Unexpected{text.error()};
        meta.tags = std::move(text).value();
    }
    auto upload = read_upload(request, reader, service.max_body, path, "");
    if (!upload) return Unexpected{upload.error()};
    if (upload->record.view().path.empty()) {
        return refuse(400, "a file added needs its path (?path=PATH, or the file name of a multipart part)");
    }
    meta.sha256 = std::move(upload->sha256);
    return add_record(service, {std::move(upload->record), std::move(meta)});
}

// An item given as JSON: its fingerprint, its path (which a stored line
// carries itself), and perhaps its SHA-256 and tags.
Answer<NewItem> new_item_in(const json& body) {
    if (!body.is_object()) return refuse(400, "an item is a JSON object");
    std::string path;
    if (body.contains("path")) {
        const json& value = body.at("path");
        if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
            return refuse(400, "\"path\" must be a non-empty string");
        }
        // Given as shown in results: escaped, which any name survives.
        const auto raw = unescape_path(value.get_ref<const std::string&>());
        if (!raw) return refuse(400, "\"path\": malformed escape");
        path = *raw;
    } else if (!(body.contains("fingerprint") && body.at("fingerprint").is_string() &&
                 looks_stored(body.at("fingerprint").get_ref<const std::string&>()))) {
        return refuse(400, "no \"path\" in the body (a stored line carries its own)");
    }
    auto meta = meta_in(body);
    if (!meta) return Unexpected{meta.error()};
    auto record = record_in(body, "fingerprint", path);
    if (!record) return Unexpected{record.error()};
    if (!path.empty() && std::string_view(record->view().path) != path) {
        auto renamed = record_of_serialized(serialized(record->view()), path);
        if (!renamed) return refuse(400, renamed.error());
        record = std::move(renamed).value();
    }
    return NewItem{std::move(record).value(), std::move(meta).value()};
}

Answer<Reply> add_item(Service& service, const httplib::Request& request, const httplib::ContentReader& reader) {
    if (!is_json(request)) return add_file(service, request, reader);
    const auto body = read_json(request, reader);
    if (!body) return Unexpected{body.error()};
    auto item = new_item_in(*body);
    if (!item) return Unexpected{item.error()};
    return add_record(service, std::move(item).value());
}

Answer<json> item(Service& service, const httplib::Request& request) {
    const std::string& text = request.matches[1];
    const auto id = id_in(text);
    const auto found = id ? service.collection.item(*id) : std::nullopt;
    if (!found) return refuse(404, "no item " + text + " (never added, or deleted)");
    json answer = fingerprint_json(found->record.view());
    answer["id"] = found->id;
    answer["path"] = escape_path(found->record.view().path);
    put_meta(answer, found->meta);
    return answer;
}

Answer<json> delete_item(Service& service, const httplib::Request& request) {
    const std::string& text = request.matches[1];
    const auto id = id_in(text);
    if (!id) return refuse(404, "no item " + text + " (never added, or deleted)");
    const auto removed = writer_of(service).remove(*id);
    if (!removed) return Unexpected{removed.error()};
    return json{{"deleted", *id}};
}

// A page of the items in the order of their ids: those after the cursor
// (the id the last page ended with), with how many there are in all and,
// when more may follow, the cursor of the next page.
Answer<json> list_items(Service& service, const httplib::Request& request) {
    const auto limit = number_parameter(request, "limit", DEFAULT_LIMIT, MAX_LIMIT);
    if (!limit) return Unexpected{limit.error()};
    std::optional<std::uint64_t> after;
    if (request.has_param("after")) {
        after = id_in(request.get_param_value("after"));
        if (!after) return refuse(400, "after must be an item's id, a whole number from 0 to 2^53 - 1");
    }
    const auto items = service.collection.items_after(after, static_cast<std::size_t>(*limit));
    json listed = json::array();
    for (const StoredItem& item : items) {
        json entry{{"id", item.id}, {"path", escape_path(item.record.view().path)}};
        put_meta(entry, item.meta);
        listed.push_back(std::move(entry));
    }
    json answer{{"total", service.collection.total()}, {"items", std::move(listed)}};
    if (!items.empty() && items.size() == *limit) answer["next"] = items.back().id;
    return answer;
}

// A bulk request's lines, read whole before the first is answered (a line
// is answered as the answer is streamed, when the body has been read).
struct BulkLines {
    std::string body;
    std::size_t at = 0;    // where the next line starts
    std::size_t line = 0;  // the number of the last line taken, from 1
};

// Lines answered at once: one flush of the journal for bulk adds, one piece
// of the streamed answer.
constexpr std::size_t BULK_BATCH = 256;

bool is_json_lines(const httplib::Request& request) {
    const std::string type = request.get_header_value("Content-Type");
    const std::string_view bare = std::string_view(type).substr(0, type.find(';'));
    return bare == "application/x-ndjson" || bare == "application/jsonl" || bare == "application/json";
}

// The body of a bulk request: JSON lines, at most --max-body bytes and
// MAX_BULK_LINES lines, refused as a whole past either.
Answer<std::shared_ptr<BulkLines>> read_lines(const Service& service, const httplib::Request& request,
                                              const httplib::ContentReader& reader) {
    if (!is_json_lines(request)) {
        return refuse(415, "the body must be JSON lines, one object a line (Content-Type: application/x-ndjson)");
    }
    const std::string length = request.get_header_value("Content-Length");
    std::uint64_t declared = 0;
    std::from_chars(length.data(), length.data() + length.size(), declared);
    const std::string over = "a bulk body is at most " + std::to_string(service.max_body) + " bytes (--max-body)";
    if (declared > service.max_body) return refuse(413, over);
    auto lines = std::make_shared<BulkLines>();
    std::size_t count = 0;
    bool too_long = false;
    bool too_many = false;
    const bool read = reader([&](const char* data, std::size_t size) {
        if (lines->body.size() + size > service.max_body) {
            too_long = true;
            return false;
        }
        count += static_cast<std::size_t>(std::count(data, data + size, '\n'));
        if (count > MAX_BULK_LINES) {
            too_many = true;
            return false;
        }
        lines->body.append(data, size);
        return true;
    });
    if (too_long) return refuse(413, over);
    if (too_many) return refuse(413, "a bulk body is at most " + std::to_string(MAX_BULK_LINES) + " lines");
    if (!read) return refuse(400, "the body could not be read");
    return lines;
}

// The next line that is not blank, without its end, and its number; nothing
// at the end of the body.
std::optional<std::pair<std::size_t, std::string_view>> next_line(BulkLines& lines) {
    while (lines.at < lines.body.size()) {
        const std::size_t end = std::min(lines.body.find('\n', lines.at), lines.body.size());
        std::string_view text(lines.body.data() + lines.at, end - lines.at);
        lines.at = end + 1;
        ++lines.line;
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        if (text.find_first_not_of(" \t") != std::string_view::npos) return std::pair{lines.line, text};
    }
    return std::nullopt;
}

Answer<json> json_of_line(std::string_view text) {
    if (text.size() > MAX_JSON_BODY) {
        return refuse(413, "a line is at most " + std::to_string(MAX_JSON_BODY) + " bytes");
    }
    try {
        return json::parse(text);
    } catch (const json::exception& error) {
        return refuse(400, std::string("malformed JSON: ") + error.what());
    }
}

json line_refusal(std::size_t line, const Refusal& refusal) {
    return json{{"line", line}, {"status", refusal.status}, {"error", refusal.reason}};
}

void append_line(std::string& out, const json& answer) {
    out += answer.dump(-1, ' ', false, json::error_handler_t::replace);
    out += '\n';
}

using Batch = std::vector<std::pair<std::size_t, std::string_view>>;

// Answers the lines BULK_BATCH at a time as the client takes the answer:
// answer_batch turns a batch into the lines of the answer. A failure of
// the server's own ends the answer early (the client sees it cut short) and
// is told.
template <class AnswerBatch>
void stream_answers(Service& service, const httplib::Request& request, httplib::Response& response,
                    std::shared_ptr<BulkLines> lines, AnswerBatch answer_batch) {
    response.status = 200;
    response.set_chunked_content_provider(
        "application/x-ndjson",
        [&service, lines, answer_batch, subject = request.method + " " + request.path](std::size_t,
                                                                                    httplib::DataSink& sink) {
            try {
                Batch batch;
                while (batch.size() < BULK_BATCH) {
                    const auto line = next_line(*lines);
                    if (!line) break;
                    batch.push_back(*line);
                }
                if (!batch.empty()) {
                    const std::string out = answer_batch(batch);
                    if (!sink.write(out.data(), out.size())) return false;
                }
                if (lines->at >= lines->body.size()) sink.done();
                return true;
            } catch (const std::exception& error) {
                if (service.fail) service.fail(subject, error.what());
            } catch (...) {
                if (service.fail) service.fail(subject, "unknown failure");
            }
            return false;
        });
}

// Each line a query ({"fingerprint": ...}), each answered with its line's
// number and its results (or its refusal), under the query's parameters.
Answer<std::monostate> bulk_similar(Service& service, const httplib::Request& request, httplib::Response& response,
                                    const httplib::ContentReader& reader) {
    const auto asked = similar_asked(request);
    if (!asked) return Unexpected{asked.error()};
    auto lines = read_lines(service, request, reader);
    if (!lines) return Unexpected{lines.error()};
    stream_answers(service, request, response, std::move(lines).value(), [&service, asked = *asked](const Batch& batch) {
        // The lines of a batch are searched side by side: a bulk request
        // is many searches, where a request of one is one thread's work.
        std::vector<json> answers(batch.size());
        parallel_for(0, batch.size(), [&](std::size_t k) {
            const auto& [line, text] = batch[k];
            Answer<json> answer = [&]() -> Answer<json> {
                const auto body = json_of_line(text);
                if (!body) return Unexpected{body.error()};
                const auto query = record_in(*body, "fingerprint", "query");
                if (!query) return Unexpected{query.error()};
                if (!asked.containment) return similar_results(service, query->view(), asked);
                auto found = contained_answer(service, query->view(), asked.search.page);
                if (found) {
                    for (const char* key : {"fingerprint", "band", "length"}) found->erase(key);
                }
                return found;
            }();
            if (!answer) {
                answers[k] = line_refusal(line, answer.error());
                return;
            }
            answers[k] = json{{"line", line}};
            answers[k].update(*answer);
        });
        std::string out;
        for (const json& answer : answers) append_line(out, answer);
        return out;
    });
    return std::monostate{};
}

// Each line an item as POST /v1/items takes one in JSON, each answered with
// its line's number and its status: 201 and its new id, 200 and the id of
// the same item present, or a refusal. A batch of lines is written with
// one flush of the journal.
Answer<std::monostate> bulk_items(Service& service, const httplib::Request& request, httplib::Response& response,
                                  const httplib::ContentReader& reader) {
    auto lines = read_lines(service, request, reader);
    if (!lines) return Unexpected{lines.error()};
    const std::string subject = request.method + " " + request.path;
    stream_answers(service, request, response, std::move(lines).value(), [&service, subject](const Batch& batch) {
        std::vector<json> answers(batch.size());
        std::vector<NewItem> items;
        std::vector<std::size_t> placed;  // which line each of items came from
        for (std::size_t k = 0; k < batch.size(); ++k) {
            const auto body = json_of_line(batch[k].second);
            auto item = body ? new_item_in(*body) : Answer<NewItem>(Unexpected{body.error()});
            if (!item) {
                answers[k] = line_refusal(batch[k].first, item.error());
                continue;
            }
            items.push_back(std::move(item).value());
            placed.push_back(k);
        }
        const auto added = writer_of(service).add(std::move(items));
        bool failure_told = false;
        for (std::size_t n = 0; n < added.size(); ++n) {
            const std::size_t k = placed[n];
            if (!added[n].added()) {
                answers[k] = line_refusal(batch[k].first, {added[n].status, added[n].error});
                if (added[n].status >= 500 && service.fail && !failure_told) {
                    service.fail(subject, added[n].error);
                    failure_told = true;
                }
                continue;
            }
            answers[k] = json{{"line", batch[k].first}, {"status", added[n].status}, {"id", added[n].id}};
            if (added[n].status == 200) answers[k]["existed"] = true;
        }
        std::string out;
        for (const json& answer : answers) append_line(out, answer);
        return out;
    });
    return std::monostate{};
}

json stats(Service& service) {
    const auto stores = service.collection.snapshot();
    json paths = json::array();
    if (stores != nullptr) {
        for (const auto& path : stores->paths) paths.push_back(escape_path(path));
    }
    const std::size_t stored = stores != nullptr ? stores->records.size() : 0;
    return json{{"records", service.collection.total()},
                {"stored", stored},
                {"added", service.collection.added()},
                {"deleted", service.collection.deleted()},
                {"stores", std::move(paths)},
                {"index", stores != nullptr && stores->records.indexed()},
                {"requests", service.stats.requests()},
                {"client_errors", service.stats.client_errors()},
                {"server_errors", service.stats.server_errors()},
                {"latency_ms", {{"p50", service.stats.percentile_ms(0.5)}, {"p99", service.stats.percentile_ms(0.99)}}}};
}

// The answers of the routes, each with what it is sent: a reader of the body
// on POST routes, nothing on the others.
using RouteHandler = void (*)(Service&, const httplib::Request&, httplib::Response&, const httplib::ContentReader*);

struct Route {
    const char* method;  // GET (HEAD too), POST or DELETE
    const char* pattern;
    RouteHandler handle;
    bool writes = false;  // changes what is served: a read token is refused
};

void page(Service&, const httplib::Request& request, httplib::Response& response, const httplib::ContentReader*) {
    if (request.path == "/page.css") {
        response.set_content(PAGE_CSS.data(), PAGE_CSS.size(), "text/css; charset=utf-8");
    } else if (request.path == "/page.js") {
        response.set_content(PAGE_JS.data(), PAGE_JS.size(), "text/javascript; charset=utf-8");
    } else {
        response.set_content(PAGE_HTML.data(), PAGE_HTML.size(), "text/html; charset=utf-8");
    }
}

// The API's description: the same for every server, with no data in it.
void openapi(Service&, const httplib::Request&, httplib::Response& response, const httplib::ContentReader*) {
    response.status = 200;
    response.set_content(OPENAPI_JSON.data(), OPENAPI_JSON.size(), "application/json");
}

void health(Service& service, const httplib::Request&, httplib::Response& response, const httplib::ContentReader*) {
    const bool ready = service.ready.load(std::memory_order_acquire);
    send_json(response, ready ? 200 : 503, json{{"status", ready ? "ok" : "loading"}});
}

constexpr Route ROUTES[] = {
    {"GET", "/", page},
    {"GET", "/page\\.(css|js)", page},
    {"POST", "/v1/similar",
     [](Service& service, const httplib::Request& request, httplib::Response& response,
        const httplib::ContentReader* reader) {
         respond(service, request, response, 200, [&] { return similar(service, request, *reader); });
     }},
    {"POST", "/v1/hash",
     [](Service& service, const httplib::Request& request, httplib::Response& response,
        const httplib::ContentReader* reader) {
         respond(service, request, response, 200, [&] { return hash(service, request, *reader); });
     }},
    {"POST", "/v1/compare",
     [](Service& service, const httplib::Request& request, httplib::Response& response,
        const httplib::ContentReader* reader) {
         respond(service, request, response, 200, [&] { return compare(request, *reader); });
     }},
    {"POST", "/v1/items",
     [](Service& service, const httplib::Request& request, httplib::Response& response,
        const httplib::ContentReader* reader) {
         respond(service, request, response, 201, [&] { return add_item(service, request, *reader); });
     },
     true},
    {"GET", "/v1/items",
     [](Service& service, const httplib::Request& request, httplib::Response& response,
        const httplib::ContentReader*) {
         respond(service, request, response, 200, [&] { return list_items(service, request); });
     }},
    {"GET", "/v1/items/([^/]+)",
     [](Service& service, const httplib::Request& request, httplib::Response& response,
        const httplib::ContentReader*) { respond(service, request, response, 200, [&] { return item(service, request); }); }},
    {"DELETE", "/v1/items/([^/]+)",
     [](Service& service, const httplib::Request& request, httplib::Response& response,
        const httplib::ContentReader*) {
         respond(service, request, response, 200, [&] { return delete_item(service, request); });
     },
     true},
    {"POST", "/v1/bulk/similar",
     [](Service& service, const httplib::Request& request, httplib::Response& response,
        const httplib::ContentReader* reader) {
         respond(service, request, response, 200, [&] { return bulk_similar(service, request, response, *reader); });
     }},
    {"POST", "/v1/bulk/items",
     [](Service& service, const httplib::Request& request, httplib::Response& response,
        const httplib::ContentReader* reader) {
         respond(service, request, response, 200, [&] { return bulk_items(service, request, response, *reader); });
     },
     true},
    {"GET", "/v1/stats",
     [](Service& service, const httplib::Request& request, httplib::Response& response,
        const httplib::ContentReader*) {
         respond(service, request, response, 200, [&]() -> Answer<json> { return stats(service); });
     }},
    {"GET", "/v1/health", health},
    {"GET", "/v1/openapi\\.json", openapi},
};
constexpr std::size_t ROUTE_COUNT = std::size(ROUTES);

const std::array<std::regex, ROUTE_COUNT>& route_patterns() {
    static const auto patterns = [] {
        std::array<std::regex, ROUTE_COUNT> compiled;
        for (std::size_t r = 0; r < ROUTE_COUNT; ++r) compiled[r] = std::regex(ROUTES[r].pattern);
        return compiled;
    }();
    return patterns;
}

// What a request's method and path lead to: its route, or the methods its
// path answers (none: no such endpoint).
struct Destination {
    const Route* route = nullptr;
    std::string allow;
};

Destination destination_of(const httplib::Request& request) {
    const std::string& method = request.method == "HEAD" ? std::string("GET") : request.method;
    Destination found;
    for (std::size_t r = 0; r < ROUTE_COUNT; ++r) {
        if (!std::regex_match(request.path, route_patterns()[r])) continue;
        if (method == ROUTES[r].method) {
            found.route = &ROUTES[r];
            return found;
        }
        found.allow += (found.allow.empty() ? "" : ", ") + std::string(ROUTES[r].method);
    }
    return found;
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A body follows the head: its length is given and is not 0, or it is sent
// in chunks. A request with neither has none.
bool carries_body(const httplib::Request& request) {
    return request.has_header("Transfer-Encoding") ||
           (request.has_header("Content-Length") && request.get_header_value("Content-Length") != "0");
}

// Why the framing of a body cannot be trusted, or nothing. A proxy in front
// may pick another of two lengths than this server does, and the bytes one
// takes for a body the other takes for a request of its own.
std::optional<std::string> framing_refusal(const httplib::Request& request) {
    const std::size_t lengths = request.get_header_value_count("Content-Length");
    if (request.has_header("Transfer-Encoding")) {
        // The library reads any other coding as a body that ends when the
        // connection does.
        if (request.get_header_value_count("Transfer-Encoding") != 1 ||
            !same_name(request.get_header_value("Transfer-Encoding"), "chunked")) {
            return "the only transfer coding taken is chunked";
        }
    }
    if (lengths == 0) return std::nullopt;
    if (request.has_header("Transfer-Encoding")) return "both Content-Length and Transfer-Encoding";
    const std::string first = request.get_header_value("Content-Length");
    for (std::size_t k = 0; k < lengths; ++k) {
        const std::string value = request.get_header_value("Content-Length", k);
        if (value != first) return std::string("two different Content-Length headers");
        if (value.empty() || value.size() > 19 ||
            !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return "malformed Content-Length";
        }
    }
    return std::nullopt;
}

bool host_allowed(const Service& service, const httplib::Request& request) {
    if (service.tokens || service.hosts.empty()) return true;
    if (request.get_header_value_count("Host") != 1) return false;
    const std::string host = request.get_header_value("Host");
    return std::any_of(service.hosts.begin(), service.hosts.end(),
                       [&](const std::string& allowed) { return same_name(host, allowed); });
}

// Adds Access-Control-Allow-Origin for the one origin allowed, when the
// request comes from it; whether it does.
bool allow_origin(const Service& service, const httplib::Request& request, httplib::Response& response) {
    if (service.cors_origin.empty() || request.get_header_value_count("Origin") != 1 ||
        request.get_header_value("Origin") != service.cors_origin) {
        if (!service.cors_origin.empty()) response.set_header("Vary", "Origin");
        return false;
    }
    response.set_header("Access-Control-Allow-Origin", service.cors_origin);
    response.set_header("Vary", "Origin");
    return true;
}

// Refuses request before its body is read: the connection is closed after
// the answer, so that an unread body is not taken for the next request.
httplib::Server::HandlerResponse refuse_early(Service& service, const httplib::Request& request,
                                              httplib::Response& response, const Refusal& refusal) {
    send_refusal(response, refusal);
    if (carries_body(request)) response.set_header("Connection", "close");
    service.stats.record({}, refusal.status);
    return httplib::Server::HandlerResponse::Handled;
}

// A browser's question before a request from another origin: answered 204
// with what may be sent for the origin allowed and a route there is, and
// refused otherwise. It carries no token: the request that follows does.
httplib::Server::HandlerResponse preflight(Service& service, const httplib::Request& request,
                                           httplib::Response& response, const Destination& destination,
                                           bool cross_origin) {
    if (!cross_origin) {
        return refuse_early(service, request, response, {403, "this origin is not allowed (--cors-origin)"});
    }
    if (destination.allow.empty()) return refuse_early(service, request, response, {404, "no such endpoint"});
    response.status = 204;
    std::string methods = destination.allow;
    if (const std::size_t get = methods.find("GET"); get != std::string::npos) methods.insert(get + 3, ", HEAD");
    response.set_header("Access-Control-Allow-Methods", methods);
    response.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
    response.set_header("Access-Control-Max-Age", "600");
    if (carries_body(request)) response.set_header("Connection", "close");
    service.stats.record({}, 204);
    return httplib::Server::HandlerResponse::Handled;
}

// What is checked once the head is read and before any of the body is: the
// framing, the Host, the route, the token, and that a route which takes no
// body is sent none (the library would otherwise read it whole into memory,
// up to --max-body, before the handler could refuse it).
httplib::Server::HandlerResponse pre_route(Service& service, const httplib::Request& request,
                                           httplib::Response& response) {
    if (const auto problem = framing_refusal(request)) return refuse_early(service, request, response, {400, *problem});
    if (!host_allowed(service, request)) {
        // A web page whose name was made to resolve to this machine would
        // otherwise read and add records from the visitor's browser.
        return refuse_early(service, request, response,
                            {421, "Host must name this machine (localhost, 127.0.0.1 or [::1], with the port) "
                                  "unless a token is required"});
    }
    const bool cross_origin = allow_origin(service, request, response);
    const Destination destination = destination_of(request);
    if (request.method == "OPTIONS" && !service.cors_origin.empty() && request.has_header("Origin")) {
        return preflight(service, request, response, destination, cross_origin);
    }
    if (destination.route == nullptr) {
        if (destination.allow.empty()) return refuse_early(service, request, response, {404, "no such endpoint"});
        response.set_header("Allow", destination.allow);
        return refuse_early(service, request, response,
                            {405, request.method + " is not allowed here (" + destination.allow + " is)"});
    }
    // The page and the API's description hold no data (the page sends the
    // token with each of its own requests); health is for load balancers,
    // which hold no token.
    const bool open = destination.route->handle == page || destination.route->handle == health ||
                      destination.route->handle == openapi;
    if (service.tokens && !open) {
        const std::string given = request.get_header_value("Authorization");
        constexpr std::string_view BEARER = "Bearer ";
        const auto scope = given.starts_with(BEARER)
                               ? service.tokens->scope_of(std::string_view(given).substr(BEARER.size()))
                               : std::nullopt;
        if (!scope) {
            response.set_header("WWW-Authenticate", "Bearer");
            return refuse_early(service, request, response,
                                {401, "a bearer token is required (Authorization: Bearer TOKEN)"});
        }
        if (destination.route->writes && *scope != Scope::Write) {
            return refuse_early(service, request, response,
                                {403, "this token may only read: adding and deleting need a write token"});
        }
    }
    if (std::string_view(destination.route->method) != "POST" && carries_body(request)) {
        return refuse_early(service, request, response, {413, request.method + " " + request.path + " takes no body"});
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

// A handler that failed is a fault of this server: told with its reason,
// counted, and answered 500.
void fail_request(Service& service, const httplib::Request& request, httplib::Response& response,
                  const std::exception_ptr& failure) {
    std::string reason = "unknown failure";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        reason = error.what();
    } catch (...) {
    }
    if (service.fail) service.fail(request.method + " " + request.path, reason);
    response.headers.clear();
    allow_origin(service, request, response);
    send_refusal(response, {500, "internal error"});
    response.set_header("Connection", "close");
    service.stats.record({}, 500);
}

}  // namespace

std::vector<std::string> loopback_hosts(const std::string& host, int port) {
    std::vector<std::string> names{"localhost", "127.0.0.1", "[::1]"};
    const std::string listened = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (std::find(names.begin(), names.end(), listened) == names.end()) names.push_back(listened);
    const std::size_t bare = names.size();
    for (std::size_t k = 0; k < bare; ++k) names.push_back(names[k] + ":" + std::to_string(port));
    return names;
}

void add_routes(httplib::Server& server, Service& service) {
    server.set_pre_routing_handler([&service](const httplib::Request& request, httplib::Response& response) {
        return pre_route(service, request, response);
    });
    // A client that waits for 100 Continue before it sends its body is
    // refused before sending it.
    server.set_expect_100_continue_handler([&service](const httplib::Request& request, httplib::Response& response) {
        return pre_route(service, request, response) == httplib::Server::HandlerResponse::Handled ? response.status
                                                                                                 : 100;
    });
    // The library's own refusals (413 past --max-body, 400 for a request it
    // cannot parse) get a JSON body too.
    server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
        if (!response.body.empty()) return;
        const char* reason = response.status == 413   ? "the body is over the limit (--max-body)"
                             : response.status == 404 ? "no such endpoint"
                                                      : "malformed request";
        send_refusal(response, {response.status, reason});
    });
    server.set_exception_handler([&service](const httplib::Request& request, httplib::Response& response,
                                            std::exception_ptr failure) {
        fail_request(service, request, response, failure);
    });
    for (const Route& route : ROUTES) {
        const RouteHandler handle = route.handle;
        if (std::string_view(route.method) == "POST") {
            server.Post(route.pattern, [&service, handle](const httplib::Request& request, httplib::Response& response,
                                                          const httplib::ContentReader& reader) {
                handle(service, request, response, &reader);
            });
        } else if (std::string_view(route.method) == "DELETE") {
            server.Delete(route.pattern, [&service, handle](const httplib::Request& request, httplib::Response& response) {
                handle(service, request, response, nullptr);
            });
        } else {
            server.Get(route.pattern, [&service, handle](const httplib::Request& request, httplib::Response& response) {
                handle(service, request, response, nullptr);
            });
        }
    }
}

void dispatch(Service& service, httplib::Request& request, httplib::Response& response,
              const httplib::ContentReader& body) noexcept {
    try {
        if (pre_route(service, request, response) == httplib::Server::HandlerResponse::Handled) return;
        const Destination destination = destination_of(request);
        const auto pattern = static_cast<std::size_t>(destination.route - ROUTES);
        std::regex_match(request.path, request.matches, route_patterns()[pattern]);
        try {
            destination.route->handle(service, request, response, &body);
        } catch (...) {
            fail_request(service, request, response, std::current_exception());
        }
    } catch (...) {
        response.status = 500;
    }
}

void dispatch(Service& service, httplib::Request& request, httplib::Response& response) noexcept {
    try {
        const httplib::ContentReader body(
            [&request](const httplib::ContentReceiver& receive) {
                return request.body.empty() || receive(request.body.data(), request.body.size());
            },
            [](const httplib::MultipartContentHeader&, const httplib::ContentReceiver&) { return false; });
        dispatch(service, request, response, body);
    } catch (...) {
        response.status = 500;
    }
}

}  // namespace quorvelin::serve
