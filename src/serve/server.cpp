#include "serve/server.hpp"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include "driver/engine.hpp"
#include "io/path_text.hpp"
#include "serve/api.hpp"
#include "serve/gated_server.hpp"
#include "serve/upload.hpp"
#include "io/system_io.hpp"

namespace quorvelin::serve {
namespace {

constexpr int EXIT_REFUSED = 2;
// Past this many connections at once, further clients wait in the kernel's
// queue. The library answers 500 on a descriptor past FD_SETSIZE (it waits
// with select), which this keeps clear of.
constexpr std::size_t MAX_CONNECTIONS = 512;
constexpr int LISTEN_BACKLOG = 1024;

struct Address {
    std::string host;
    int port;
};

Expected<Address, std::string> parse_listen(const std::string& text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return Unexpected{std::string("--listen takes HOST:PORT")};
    std::string host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string port_text = text.substr(colon + 1);
    int port = -1;
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (error != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
        return Unexpected{"--listen: the port must be a whole number from 0 to 65535, not '" + port_text + "'"};
    }
    in_addr v4{};
    in6_addr v6{};
    if (host != "localhost" && ::inet_pton(AF_INET, host.c_str(), &v4) != 1 &&
        ::inet_pton(AF_INET6, host.c_str(), &v6) != 1) {
        return Unexpected{"--listen: '" + host + "' is not a numeric address (or localhost)"};
    }
    return Address{std::move(host), port};
}

// 127.0.0.0/8, ::1 and localhost: only this machine can connect.
bool is_loopback(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    if (host == "localhost") return true;
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// An origin as browsers send it in Origin: a scheme, a host and perhaps a
// port; no path, no wildcard.
bool is_origin(const std::string& text) {
    std::string_view rest(text);
    if (rest.starts_with("https://")) {
        rest.remove_prefix(8);
    } else if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    } else {
        return false;
    }
    return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == ':' || c == '[' ||
               c == ']';
    });
}

// Locks the journal of the first store for the server's life; false, with
// the reason told, when it cannot be had.
bool lock_journal(const Settings& settings, Service& service, const Reports& reports) {
    const std::string path = journal_path_of(settings.stores.front());
    auto lock = JournalLock::take(path);
    if (!lock) {
        reports.fail(path, lock.error());
        return false;
    }
    service.journal_lock.emplace(std::move(lock).value());
    return true;
}

// Loads the stores, and at the first load the journal too, then opens the
// service to searches. False when something could not be loaded.
bool load(const Settings& settings, Service& service, const Reports& reports, const OpenedStore::Report& report) {
    auto stores = load_stores(settings.stores, report);
    if (!stores) {
        reports.fail("serve", stores.error());
        return false;
    }
    const std::size_t records = stores.value()->records.size();
    if (const auto installed = service.collection.install(std::move(stores).value()); !installed) {
        reports.fail("serve", installed.error());
        return false;
    }
    if (service.journal == nullptr) {
        const std::string path = journal_path_of(settings.stores.front());
        if (!service.journal_lock && !lock_journal(settings, service, reports)) return false;
        // The items' ids follow the stores' records: the stores are
        // installed first.
        std::optional<std::string> conflict;
        auto journal = Journal::open(
            path,
            [&](JournalEntry&& entry) {
                if (auto problem = service.collection.replay(std::move(entry)); problem && !conflict) {
                    conflict = std::move(problem);
                }
            },
            [&](const std::string& note) { reports.skip(path, note); });
        if (!journal) {
            reports.fail(path, journal.error());
            return false;
        }
        if (conflict) {
            reports.fail(path, *conflict);
            return false;
        }
        service.journal = std::make_unique<Journal>(std::move(journal).value());
    }
    service.ready.store(true, std::memory_order_release);
    reports.note("serving " + std::to_string(records) + " stored and " + std::to_string(service.collection.added()) +
                 " added records");
    return true;
}

void ignore_diagnostic(std::string_view) {}

}  // namespace

int run(const Settings& settings, const Reports& reports) {
    const auto address = parse_listen(settings.listen);
    if (!address) {
        reports.fail("serve", address.error());
        return EXIT_REFUSED;
    }
    if (settings.stores.empty()) {
        reports.fail("serve", "no store to serve");
        return EXIT_REFUSED;
    }
    if (!settings.cors_origin.empty() && !is_origin(settings.cors_origin)) {
        reports.fail("serve", "--cors-origin takes one origin, as a browser sends it: http://host or "
                              "https://host, with :port when it is not the scheme's own, without a path");
        return EXIT_REFUSED;
    }
    // A binary store's problems met while it is served: a damaged record
    // fails, an index that cannot be used is passed over.
    const OpenedStore::Report report = [&reports](const std::string& what, const std::string& reason,
                                                  bool passed_over) {
        (passed_over ? reports.skip : reports.fail)(what, reason);
    };
    Service service;
    service.max_body = settings.max_body;
    service.cors_origin = settings.cors_origin;
    if (!settings.token_file.empty()) {
        auto tokens = Tokens::read_file(settings.token_file);
        if (!tokens) {
            reports.fail(settings.token_file, tokens.error());
            return EXIT_REFUSED;
        }
        service.tokens = std::move(tokens).value();
    } else if (!is_loopback(address->host)) {
        reports.fail("serve", "listening on " + address->host +
                                  " lets other machines connect: give --token-file FILE, or listen on 127.0.0.1");
        return EXIT_REFUSED;
    }
    // Before listening, so that a second server on the same store stops
    // before it says where it listens. A store that is not there is told
    // when the stores are loaded, and no journal is made beside it.
    if (::access(settings.stores.front().c_str(), F_OK) == 0 && !lock_journal(settings, service, reports)) return 1;
    // The engine's line per fingerprint has no reader in a server.
    set_diagnostic_sink(&ignore_diagnostic);

    // The signals are taken by one thread with sigwait; every other thread,
    // made after this, inherits the mask. A client that goes away while its
    // answer is written gives EPIPE, not the end of the server.
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&signals, signal);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    const unsigned jobs = settings.threads != 0 ? settings.threads : std::max(1U, std::thread::hardware_concurrency());
    ConnectionLimits limits;
    // A worker is held by a request while its body arrives and its answer is
    // taken, not while a connection is idle or sends its head: more workers
    // than processors, so that slow uploads do not starve searches.
    limits.workers = std::max<std::size_t>(8, 4 * std::size_t{jobs});
    limits.connections = MAX_CONNECTIONS;
    GatedServer server(limits, [&service](int status) { service.stats.record({}, status); });
    // Only for the Keep-Alive header of answers: the gate applies the limits.
    server.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits.idle).count());
    server.set_keep_alive_max_count(limits.requests_per_connection);
    // An answer goes out as two writes, headers then body: with Nagle's
    // algorithm the body waits for the client's delayed acknowledgement of
    // the headers, some 40 ms on Linux, on every request of a kept-alive
    // connection.
    server.set_tcp_nodelay(true);
    // The library's own options set SO_REUSEPORT, with which a second server
    // on a port in use starts without a word and the kernel splits the
    // connections between two servers of different stores. SO_REUSEADDR
    // alone lets a restart bind while the last run's connections linger in
    // TIME_WAIT, and a port in use is refused.
    server.set_socket_options([](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // A multipart body holds a file of up to max_body bytes and its framing.
    server.set_payload_max_length(std::max<std::uint64_t>(settings.max_body + MULTIPART_FRAMING, MAX_JSON_BODY));
    add_routes(server, service);

    int port = address->port;
    const bool bound = port == 0 ? (port = server.bind_to_any_port(address->host)) > 0
                                 : server.bind_to_port(address->host, port);
    if (!bound || !server.widen_backlog(LISTEN_BACKLOG)) {
        reports.fail("serve", "cannot listen on " + settings.listen + ": " + reason_of(errno));
        return 1;
    }
    if (!service.tokens) service.hosts = loopback_hosts(address->host, port);
    service.fail = reports.fail;
    const std::string shown_host = address->host.find(':') != std::string::npos ? "[" + address->host + "]" : address->host;
    // Always shown (even with -q): a caller that asked for port 0 learns the port here.
    std::fprintf(stderr, "quorvelin: listening on http://%s:%d/\n", shown_host.c_str(), port);
    std::fflush(stderr);

    std::atomic<int> status{0};
    std::atomic<bool> listening_ended{false};
    std::thread signal_thread([&] {
        const bool loaded = load(settings, service, reports, report);
        if (!loaded) status = 1;
        while (loaded) {
            int signal = 0;
            if (sigwait(&signals, &signal) != 0) continue;
            if (signal != SIGHUP) break;
            reports.note("SIGHUP: loading the stores again");
            auto stores = load_stores(settings.stores, report);
            if (!stores) {
                reports.fail("serve", stores.error() + "; still serving the stores loaded before");
                continue;
            }
            const std::size_t records = stores.value()->records.size();
            if (const auto installed = service.collection.install(std::move(stores).value()); !installed) {
                reports.fail("serve", installed.error() + "; still serving the stores loaded before");
                continue;
            }
            reports.note("serving " + std::to_string(records) + " stored records");
        }
        // stop() ends only a server that is already listening.
        while (!server.is_running() && !listening_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        server.halt();
    });
    // Returns once stop() was called, after every request in progress was answered.
    server.listen_after_bind();
    listening_ended = true;
    pthread_kill(signal_thread.native_handle(), SIGTERM);
    signal_thread.join();
    set_diagnostic_sink(nullptr);
    if (status == 0) reports.note("stopped");
    return status;
}

}  // namespace quorvelin::serve
