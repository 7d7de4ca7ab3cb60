#include "serve/api.hpp"

#include <charconv>
#include <chrono>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "store/base64.hpp"
#include "driver/engine.hpp"
#include "io/path_text.hpp"
#include "serve_page.hpp"
#include "store/text_store.hpp"

namespace quorvelin::serve {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A request that cannot be answered: its status and the reason, sent as
// {"error": reason}.
struct Refusal {
    int status;
    std::string reason;
};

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
    } catch (const json::parse_error& error) {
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

// The raw bytes of a file, fingerprinted as they arrive (banded), so that
// memory does not grow with the file.
Answer<Record> fingerprint_body(const httplib::Request& request, const httplib::ContentReader& reader,
                                std::size_t max_body, std::string name) {
    if (!request.has_header("Content-Length")) {
        return refuse(411, "a file must be sent with its length (Content-Length)");
    }
    const std::string length_text = request.get_header_value("Content-Length");
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
    if (error != std::errc() || end != length_text.data() + length_text.size()) {
        return refuse(400, "malformed Content-Length");
    }
    if (length > max_body) return refuse(413, "the body is over the limit of " + std::to_string(max_body) + " bytes");
    if (length == 0) return refuse(400, "empty body: an empty input has no fingerprint");
    FingerprintStream stream(length, HashConfig{}, FingerprintStream::Kind::Banded);
    const bool read = reader([&](const char* data, std::size_t size) {
        return stream.update({reinterpret_cast<const std::uint8_t*>(data), size});
    });
    if (!read || stream.received() != length) return refuse(400, "the body ended before its length");
    const auto bytes = stream.finish();
    if (!bytes) return refuse(500, "the body could not be fingerprinted");
    auto record = record_of_serialized(*bytes, std::move(name));
    if (!record) return refuse(500, record.error());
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
void respond(Service& service, httplib::Response& response, int success, Handle&& handle) {
    const auto start = Clock::now();
    if (!service.ready.load(std::memory_order_acquire)) {
        response.set_header("Retry-After", "1");
        send_refusal(response, {503, "loading the stores; try again shortly"});
    } else if (const Answer<json> answer = handle(); answer) {
        send_json(response, success, *answer);
    } else {
        send_refusal(response, answer.error());
        // The body may be left unread: the next request must not start in it.
        response.set_header("Connection", "close");
    }
    service.stats.record(Clock::now() - start, response.status);
}

template <class Handle>
httplib::Server::HandlerWithContentReader with_body(Service& service, Handle handle, int success = 200) {
    return [&service, handle, success](const httplib::Request& request, httplib::Response& response,
                                       const httplib::ContentReader& reader) {
        respond(service, response, success, [&] { return handle(request, reader); });
    };
}

template <class Handle>
httplib::Server::Handler without_body(Service& service, Handle handle) {
    return [&service, handle](const httplib::Request& request, httplib::Response& response) {
        respond(service, response, 200, [&] { return handle(request); });
    };
}

Answer<json> similar(Service& service, const httplib::Request& request, const httplib::ContentReader& reader) {
    const auto threshold = number_parameter(request, "threshold", DEFAULT_MATCH_SCORE, 100);
    if (!threshold) return Unexpected{threshold.error()};
    const auto limit = number_parameter(request, "limit", DEFAULT_LIMIT, MAX_LIMIT);
    if (!limit) return Unexpected{limit.error()};
    const auto small = number_parameter(request, "small", 0, 1);
    if (!small) return Unexpected{small.error()};
    Answer<Record> query = is_json(request) ? [&]() -> Answer<Record> {
        const auto body = read_json(request, reader);
        if (!body) return Unexpected{body.error()};
        return record_in(*body, "fingerprint", "query");
    }()
                                            : fingerprint_body(request, reader, service.max_body, "query");
    if (!query) return Unexpected{query.error()};
    const RecordView view = query->view();
    // As the tool's -t: a threshold given alone lets the score alone decide.
    const PairRule rule = pair_rule_of(
        request.has_param("threshold") ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*threshold)) : std::nullopt,
        std::nullopt);
    const auto found = service.collection.search(view, {rule, *limit, *small == 1});
    if (!found) return refuse(503, found.error());
    json results = json::array();
    for (const auto& item : *found) {
        results.push_back({{"id", item.id}, {"path", escape_path(item.path)}, {"score", item.score}});
    }
    json answer = fingerprint_json(view);
    answer.erase("line");
    answer["threshold"] = *threshold;
    answer["results"] = std::move(results);
    if (view.small() && *small == 0) {
        answer["note"] = "the query is under " + std::to_string(SMALL_INPUT) +
                         " bytes: its scores mean little and it is left out unless small=1";
    }
    return answer;
}

Answer<json> hash(Service& service, const httplib::Request& request, const httplib::ContentReader& reader) {
    std::string name = request.has_param("name") ? request.get_param_value("name") : "upload";
    if (name.empty()) return refuse(400, "name must not be empty");
    const auto record = fingerprint_body(request, reader, service.max_body, std::move(name));
    if (!record) return Unexpected{record.error()};
    return fingerprint_json(record->view());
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

Answer<json> add_item(Service& service, const httplib::Request& request, const httplib::ContentReader& reader) {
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
    // Refused before it is acknowledged: read back, an entry longer than the
    // journal's limit would be taken for damage.
    if (const auto refusal = journal_refusal(record->view())) return refuse(400, *refusal);
    const auto written = service.journal->append(record->view());
    if (!written) return refuse(500, escape_path(service.journal->path()) + ": " + written.error());
    json answer{{"added", escape_path(record->view().path)}};
    answer["id"] = service.collection.add(std::move(record).value());
    return answer;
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

// Equal strings compare in the same time whatever their content, so that
// the time of a refusal tells nothing about the token.
bool token_matches(const std::string& given, const std::string& token) {
    return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// The endpoints and the methods each answers; anything else on them is 405.
struct Endpoint {
    const char* pattern;
    const char* allow;
};
constexpr Endpoint ENDPOINTS[] = {
    {"/", "GET"},           {"/page\\.(css|js)", "GET"}, {"/v1/similar", "POST"}, {"/v1/hash", "POST"},
    {"/v1/compare", "POST"}, {"/v1/items", "POST"},      {"/v1/items/([^/]+)", "GET"},
    {"/v1/health", "GET"},  {"/v1/stats", "GET"},
};

}  // namespace

void add_routes(httplib::Server& server, Service& service) {
    server.set_pre_routing_handler([&service](const httplib::Request& request, httplib::Response& response) {
        // The page holds no data and sends the token with each of its own
        // requests; health is for load balancers, which hold no token.
        const bool open = request.path == "/v1/health" || request.path == "/" || request.path == "/page.css" ||
                          request.path == "/page.js";
        if (!service.token || open) return httplib::Server::HandlerResponse::Unhandled;
        const std::string given = request.get_header_value("Authorization");
        constexpr std::string_view BEARER = "Bearer ";
        if (given.starts_with(BEARER) && token_matches(given.substr(BEARER.size()), *service.token)) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        response.set_header("WWW-Authenticate", "Bearer");
        send_refusal(response, {401, "a bearer token is required (Authorization: Bearer TOKEN)"});
        service.stats.record({}, 401);
        return httplib::Server::HandlerResponse::Handled;
    });
    // The library's own refusals (413 past --max-body, 400 for a request it
    // cannot parse, 404 for no route) get a JSON body too.
    server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
        if (!response.body.empty()) return;
        const char* reason = response.status == 413   ? "the body is over the limit (--max-body)"
                             : response.status == 404 ? "no such endpoint"
                                                      : "malformed request";
        send_refusal(response, {response.status, reason});
    });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        send_refusal(response, {500, "internal error"});
    });

    server.Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(PAGE_HTML.data(), PAGE_HTML.size(), "text/html; charset=utf-8");
    });
    server.Get("/page\\.(css|js)", [](const httplib::Request& request, httplib::Response& response) {
        if (request.matches[1] == "css") {
            response.set_content(PAGE_CSS.data(), PAGE_CSS.size(), "text/css; charset=utf-8");
        } else {
            response.set_content(PAGE_JS.data(), PAGE_JS.size(), "text/javascript; charset=utf-8");
        }
    });
    server.Post("/v1/similar", with_body(service, [&service](const httplib::Request& request, const httplib::ContentReader& reader) {
                    return similar(service, request, reader);
                }));
    server.Post("/v1/hash", with_body(service, [&service](const httplib::Request& request, const httplib::ContentReader& reader) {
                    return hash(service, request, reader);
                }));
    server.Post("/v1/compare", with_body(service, [](const httplib::Request& request, const httplib::ContentReader& reader) {
                    return compare(request, reader);
                }));
    server.Post("/v1/items", with_body(service, [&service](const httplib::Request& request, const httplib::ContentReader& reader) {
                    return add_item(service, request, reader);
                }, 201));
    server.Get("/v1/items/([^/]+)", without_body(service, [&service](const httplib::Request& request) {
                   return item(service, request);
               }));
    server.Get("/v1/stats", without_body(service, [&service](const httplib::Request&) -> Answer<json> {
                   return stats(service);
               }));
    server.Get("/v1/health", [&service](const httplib::Request&, httplib::Response& response) {
        const bool ready = service.ready.load(std::memory_order_acquire);
        send_json(response, ready ? 200 : 503, json{{"status", ready ? "ok" : "loading"}});
    });

    for (const Endpoint& endpoint : ENDPOINTS) {
        const std::string allow = endpoint.allow;
        const auto not_allowed = [allow](const httplib::Request& request, httplib::Response& response) {
            response.set_header("Allow", allow);
            send_refusal(response, {405, request.method + " is not allowed here (" + allow + " is)"});
        };
        if (allow != "GET") server.Get(endpoint.pattern, not_allowed);
        if (allow != "POST") server.Post(endpoint.pattern, not_allowed);
        server.Put(endpoint.pattern, not_allowed);
        server.Delete(endpoint.pattern, not_allowed);
        server.Patch(endpoint.pattern, not_allowed);
    }
}

}  // namespace quorvelin::serve
