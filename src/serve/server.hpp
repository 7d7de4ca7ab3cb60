#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelin::serve {

// How the service is run: where it listens, who may use it, what it serves.
struct Settings {
    std::string listen = "127.0.0.1:8080";  // HOST:PORT; port 0 picks a free one
    std::string token_file;                 // bearer tokens with their scopes (see Tokens)
    std::string cors_origin;                // the one origin browsers may call the API from; empty: none
    std::vector<std::string> stores;        // the first one's journal holds the records added
    std::uint64_t max_body = std::uint64_t{256} << 20;
    unsigned threads = 0;  // the processors the work is sized for; 0: every one
};

// Where the service tells what happens: a subject (a store, a record, the
// journal) and why it failed or was passed over, and notes.
struct Reports {
    std::function<void(std::string_view subject, std::string_view reason)> fail;
    std::function<void(std::string_view subject, std::string_view reason)> skip;
    std::function<void(std::string_view message)> note;
};

// Serves until SIGINT or SIGTERM (SIGHUP loads the stores again): 0 after a
// clean stop, 1 when the stores, the journal or the address could not be
// had, 2 when the settings are refused.
int run(const Settings& settings, const Reports& reports);

}  // namespace quorvelin::serve
