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

#include <httplib.h>
#include <nlohmann/json.hpp>
#include "store/base64.hpp"
#include "driver/engine.hpp"
#include "io/path_text.hpp"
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

// Sends an answer with status success or its refusal, 503 until the stores
// are loaded, and counts the request.
template <class Handle>
void respond(Service& service, const httplib::Request& request, httplib::Response& response, int success,
             Handle&& handle) {
    const auto start = Clock::now();
    if (!service.ready.load(std::memory_order_acquire)) {
        response.set_header("Retry-After", "1");
        send_refusal(response, {503, "loading the stores; try again shortly"});
    } else if (const Answer<json> answer = handle(); answer) {
        send_json(response, success, *answer);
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

// The records the query lies inside or holds, each with its share, its
// significance and which side holds which, in place of scores.
Answer<json> contained_answer(Service& service, const RecordView& view, Page page) {
    const auto found = service.collection.containing(view, page);
    if (!found) return refuse(503, found.error());
    json results = json::array();
    for (const auto& item : found->items) {
        results.push_back({{"id", item.id},
                           {"path", escape_path(item.path)},
                           {"containment",
                            {{"share", item.found.share},
                             {"significance", item.found.significance},
                             {"side", item.query_inside ? "inside" : "holds"}}}});
    }
    json answer = fingerprint_json(view);
    answer.erase("line");
    answer["offset"] = page.offset;
    answer["total"] = found->total;
    answer["results"] = std::move(results);
    if (!view.banded()) answer["note"] = "a plain fingerprint has no modulus to compare at: nothing is contained";
    return answer;
}

Answer<json> similar(Service& service, const httplib::Request& request, const httplib::ContentReader& reader) {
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
    if (*containment == 1) return contained_answer(service, view, page);
    // As the tool's -t and -s: a threshold given alone lets the score alone
    // decide.
    const PairRule rule = pair_rule_of(
        request.has_param("threshold") ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*threshold)) : std::nullopt,
        request.has_param("significance") ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*significance))
                                          : std::nullopt);
    const auto found = service.collection.search(view, {rule, page, *small == 1});
    if (!found) return refuse(503, found.error());
    json results = json::array();
    for (const auto& item : found->items) {
        results.push_back({{"id", item.id}, {"path", escape_path(item.path)}, {"score", item.score}});
    }
    json answer = fingerprint_json(view);
    answer.erase("line");
    answer["threshold"] = *threshold;
    answer["significance"] = rule.least_significance;
    answer["offset"] = page.offset;
    answer["total"] = found->total;
    answer["results"] = std::move(results);
    if (view.small() && *small == 0) {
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

// Writes record to the journal, then makes it searchable.
Answer<json> add_record(Service& service, Record record) {
    // Refused before it is acknowledged: read back, an entry longer than the
    // journal's limit would be taken for damage.
    if (const auto refusal = journal_refusal(record.view())) return refuse(400, *refusal);
    const auto written = service.journal->append(record.view());
    if (!written) return refuse(500, escape_path(service.journal->path()) + ": " + written.error());
    json answer{{"added", escape_path(record.view().path)}};
    answer["id"] = service.collection.add(std::move(record));
    return answer;
}

// A file sent to /v1/items: fingerprinted, and added under the path the
// query gives, or else the file name of its multipart part.
Answer<json> add_file(Service& service, const httplib::Request& request, const httplib::ContentReader& reader) {
    std::string path;
    if (request.has_param("path")) {
        const auto raw = unescape_path(request.get_param_value("path"));
        if (!raw || raw->empty()) return refuse(400, "path must be a non-empty escaped path");
        path = *raw;
    } else if (!request.is_multipart_form_data()) {
        return refuse(400, "a file added needs its path (?path=PATH, or the file name of a multipart part)");
    }
    auto upload = read_upload(request, reader, service.max_body, path, "");
    if (!upload) return Unexpected{upload.error()};
    if (upload->record.view().path.empty()) {
        return refuse(400, "a file added needs its path (?path=PATH, or the file name of a multipart part)");
    }
    return add_record(service, std::move(upload->record));
}

Answer<json> add_item(Service& service, const httplib::Request& request, const httplib::ContentReader& reader) {
    if (!is_json(request)) return add_file(service, request, reader);
    const auto body = read_json(request, reader);
    if (!body) return Unexpected{body.error()};
    std::string path;
    if (body->is_object() && body->contains("path")) {
        const json& value = body->at("path");
        if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
            return refuse(400, "\"path\" must be a non-empty string");
        }
        // Given as shown in results: escaped, which any name survives.
        const auto raw = unescape_path(value.get_ref<const std::string&>());
        if (!raw) return refuse(400, "\"path\": malformed escape");
        path = *raw;
    } else if (!(body->is_object() && body->contains("fingerprint") && body->at("fingerprint").is_string() &&
                 looks_stored(body->at("fingerprint").get_ref<const std::string&>()))) {
        return refuse(400, "no \"path\" in the body (a stored line carries its own)");
    }
    auto record = record_in(*body, "fingerprint", path);
    if (!record) return Unexpected{record.error()};
    if (!path.empty() && std::string_view(record->view().path) != path) {
        auto renamed = record_of_serialized(serialized(record->view()), path);
        if (!renamed) return refuse(400, renamed.error());
        record = std::move(renamed).value();
    }
    return add_record(service, std::move(record).value());
}

Answer<json> item(Service& service, const httplib::Request& request) {
    const std::string& text = request.matches[1];
    std::size_t id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (error != std::errc() || end != text.data() + text.size()) return refuse(404, "no such item");
    const auto record = service.collection.item(id);
    if (!record) return refuse(404, "no item " + text + " (ids change when the stores are reloaded)");
    json answer = fingerprint_json(record->view());
    answer["id"] = id;
    answer["path"] = escape_path(record->view().path);
    return answer;
}

json stats(Service& service) {
    const auto stores = service.collection.snapshot();
    json paths = json::array();
    if (stores != nullptr) {
        for (const auto& path : stores->paths) paths.push_back(escape_path(path));
    }
    const std::size_t stored = stores != nullptr ? stores->records.size() : 0;
    return json{{"records", stored + service.collection.added()},
                {"stored", stored},
                {"added", service.collection.added()},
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
    const char* method;  // GET (HEAD too) or POST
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
    {"GET", "/v1/items/([^/]+)",
     [](Service& service, const httplib::Request& request, httplib::Response& response,
        const httplib::ContentReader*) { respond(service, request, response, 200, [&] { return item(service, request); }); }},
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
        found.allow = ROUTES[r].method;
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
    response.set_header("Access-Control-Allow-Methods", destination.allow == "GET" ? "GET, HEAD" : destination.allow);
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
                                {403, "this token may only read: adding needs a write token"});
        }
    }
    if (std::string_view(destination.route->method) == "GET" && carries_body(request)) {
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
