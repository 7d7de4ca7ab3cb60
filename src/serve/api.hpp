#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "serve/collection.hpp"
#include "serve/journal_lock.hpp"
#include "serve/stats.hpp"
#include "store/journal.hpp"

namespace httplib {
class Server;
}

namespace quorvelin::serve {

// Bodies of JSON requests (a fingerprint is a few kilobytes) are held in
// memory up to this length; raw files are fingerprinted as they arrive.
inline constexpr std::size_t MAX_JSON_BODY = std::size_t{1} << 20;
// Results per search unless the request asks for another number, and at most.
inline constexpr std::size_t DEFAULT_LIMIT = 100;
inline constexpr std::size_t MAX_LIMIT = 10000;

// What the request handlers share.
struct Service {
    Collection collection;
    ServeStats stats;
    // Set once the stores and the journal are loaded; nothing before.
    std::optional<JournalLock> journal_lock;  // taken before the journal is read, held until the end
    std::unique_ptr<Journal> journal;
    std::atomic<bool> ready{false};
    std::size_t max_body = 0;
    std::optional<std::string> token;  // required as "Authorization: Bearer TOKEN" when set
};

// The JSON API under /v1/ and the page at /, on server.
void add_routes(httplib::Server& server, Service& service);

}  // namespace quorvelin::serve
