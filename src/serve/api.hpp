#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/access.hpp"
#include "serve/collection.hpp"
#include "serve/journal_lock.hpp"
#include "serve/stats.hpp"
#include "store/journal.hpp"

namespace httplib {
class ContentReader;
class Server;
struct Request;
struct Response;
}

namespace quorvelin::serve {

// Bodies of JSON requests (a fingerprint is a few kilobytes) are held in
// memory up to this length; raw files are fingerprinted as they arrive.
inline constexpr std::size_t MAX_JSON_BODY = std::size_t{1} << 20;
// Results per search unless the request asks for another number, and at most.
inline constexpr std::size_t DEFAULT_LIMIT = 100;
inline constexpr std::size_t MAX_LIMIT = 10000;
// Pages of a search go this far at most; a search with more results than
// that is better asked again with a stricter rule.
inline constexpr std::size_t MAX_OFFSET = 1000000;
// Lines of a bulk request at most; its bytes are bounded by --max-body.
inline constexpr std::size_t MAX_BULK_LINES = 100000;

// What the request handlers share.
struct Service {
    Collection collection;
    ServeStats stats;
    // Set once the stores and the journal are loaded; nothing before.
    std::optional<JournalLock> journal_lock;  // taken before the journal is read, held until the end
    std::unique_ptr<Journal> journal;
    std::mutex writes;  // one writer of items at a time (see ItemWriter)
    std::atomic<bool> ready{false};
    std::size_t max_body = 0;
    // When set, every request but health, the page and the API's description
    // carries one of them as "Authorization: Bearer TOKEN", a write token to add.
    std::optional<Tokens> tokens;
    // Without tokens, the Host values a request must carry (see
    // loopback_hosts); empty: any.
    std::vector<std::string> hosts;
    // The one origin whose pages may call the API from a browser; empty: none.
    std::string cors_origin;
    // Where a handler's failure is told: the request ("POST /v1/items") and why.
    std::function<void(std::string_view subject, std::string_view reason)> fail;
};

// The Host values of a server listening on host:port: the loopback names
// (localhost, 127.0.0.1, [::1]) and host itself, each alone or with the port.
std::vector<std::string> loopback_hosts(const std::string& host, int port);

// The JSON API under /v1/ and the page at /, on server.
void add_routes(httplib::Server& server, Service& service);

// Answers request as the routes of add_routes do once its head is read, with
// request.body as the body the client sends: the checks before routing, the
// route's handler (request.matches is set here), a failure logged and
// answered 500. Needs no socket.
void dispatch(Service& service, httplib::Request& request, httplib::Response& response) noexcept;
// The same with the body read through body, as the transport reads it.
void dispatch(Service& service, httplib::Request& request, httplib::Response& response,
              const httplib::ContentReader& body) noexcept;

}  // namespace quorvelin::serve
