#include "serve/gated_server.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvelin::serve {

using Clock = std::chrono::steady_clock;

struct GatedServer::Connection {
    explicit Connection(int socket, Clock::time_point until) : fd(socket), deadline(until) {}
    ~Connection() {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    std::size_t unread() const { return received.size() - offset; }

    int fd;
    std::string received;     // bytes taken from the socket and not yet read by the library
    std::size_t offset = 0;   // the first of them unread
    std::size_t scanned = 0;  // how far the end of the head was looked for
    Clock::time_point deadline;
    bool started = false;  // a byte of the next head has arrived
    // Answered for the last time: what the client still sends is dropped
    // until it closes or the deadline passes. Closed at once, a connection
    // with bytes unread (a refused body) is reset, and the reset can destroy
    // the answer before the client reads it.
    bool lingering = false;
    std::size_t answered = 0;
};

namespace {

constexpr std::string_view HEAD_END = "\r\n\r\n";

// Set while a worker answers a request whose answer says Connection: close
// (a refusal that left its body unread): the library writes the header but
// reads the next request from the same connection all the same.
thread_local bool answer_closes = false;

int milliseconds_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000 * 1000));
}

bool wait_for(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd one{fd, events, 0};
    const Clock::time_point until = Clock::now() + timeout;
    while (true) {
        const int ready = ::poll(&one, 1, milliseconds_until(until));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

// The library's reads and writes on a connection: first the bytes the gate
// took from the socket, then the socket itself, each wait bounded.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(GatedServer::Connection& connection, const ConnectionLimits& limits)
        : connection_(connection), limits_(limits) {}

    bool is_readable() const override {
        return connection_.unread() > 0 || wait_for(connection_.fd, POLLIN, limits_.read);
    }
    bool is_writable() const override { return wait_for(connection_.fd, POLLOUT, limits_.write); }

    ssize_t read(char* ptr, size_t size) override {
        if (connection_.unread() > 0) {
            const std::size_t given = std::min(size, connection_.unread());
            std::memcpy(ptr, connection_.received.data() + connection_.offset, given);
            connection_.offset += given;
            return static_cast<ssize_t>(given);
        }
        while (true) {
            if (!wait_for(connection_.fd, POLLIN, limits_.read)) return -1;
            const ssize_t got = ::recv(connection_.fd, ptr, size, MSG_DONTWAIT);
            if (got >= 0 || (errno != EINTR && errno != EAGAIN)) return got;
        }
    }

    ssize_t write(const char* ptr, size_t size) override {
        while (true) {
            if (!wait_for(connection_.fd, POLLOUT, limits_.write)) return -1;
            const ssize_t sent = ::send(connection_.fd, ptr, size, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent >= 0 || (errno != EINTR && errno != EAGAIN)) return sent;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getpeername(connection_.fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            text_of(address, ip, port);
        }
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(connection_.fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            text_of(address, ip, port);
        }
    }
    socket_t socket() const override { return connection_.fd; }

private:
    static void text_of(const sockaddr_storage& address, std::string& ip, int& port) {
        char text[INET6_ADDRSTRLEN] = {};
        if (address.ss_family == AF_INET) {
            const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
            ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
            port = ntohs(v4.sin_port);
        } else if (address.ss_family == AF_INET6) {
            const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
            ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
            port = ntohs(v6.sin6_port);
        }
        ip = text;
    }

    GatedServer::Connection& connection_;
    const ConnectionLimits& limits_;
};

// Whether the bytes received hold a whole head, looking only at what was
// not looked at before (a head sent a byte at a time is scanned once).
bool head_arrived(GatedServer::Connection& connection) {
    const std::string_view unread = std::string_view(connection.received).substr(connection.offset);
    const std::size_t from = connection.scanned > HEAD_END.size() ? connection.scanned - HEAD_END.size() : 0;
    connection.scanned = unread.size();
    return unread.find(HEAD_END, std::min(from, unread.size())) != std::string_view::npos;
}

// A last word to a client the gate gives up on; it may not be read.
void refuse(int fd, int status, std::string_view reason) {
    const std::string body = "{\"error\":\"" + std::string(reason) + "\"}\n";
    const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " +
                               (status == 408 ? "Request Timeout" : "Request Header Fields Too Large") +
                               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n" + body;
    [[maybe_unused]] const ssize_t sent = ::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Stops sending on connection and drops what it still receives.
void linger_on(GatedServer::Connection& connection, Clock::time_point now, std::chrono::milliseconds linger) {
    ::shutdown(connection.fd, SHUT_WR);
    connection.lingering = true;
    connection.received.clear();
    connection.offset = 0;
    connection.deadline = now + linger;
}

// Reads and drops what has arrived; false once the client has closed (or
// the connection failed).
bool drop_input(int fd) {
    char sink[16384];
    for (int round = 0; round < 64; ++round) {
        const ssize_t got = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (got == 0) return false;
        if (got < 0) return errno == EAGAIN || errno == EINTR;
    }
    return true;
}

}  // namespace

// The library's task queue, fed one job per accepted connection by its
// accepting thread. The job runs there and then: it only hands the
// connection to the gate, waiting while limits.connections are open.
class GatedServer::Admission final : public httplib::TaskQueue {
public:
    explicit Admission(GatedServer& server) : server_(server) { server_.start(); }
    void enqueue(std::function<void()> job) override { job(); }
    void shutdown() override { server_.finish(); }

private:
    GatedServer& server_;
};

GatedServer::GatedServer(const ConnectionLimits& limits, GateRefusal refused)
    : limits_(limits), refused_(std::move(refused)) {
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    new_task_queue = [this] { return new Admission(*this); };
    set_post_routing_handler([](const httplib::Request&, httplib::Response& response) {
        if (response.get_header_value("Connection") == "close") answer_closes = true;
    });
}

GatedServer::~GatedServer() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool GatedServer::widen_backlog(int backlog) {
    // Listening again on a listening socket changes only its backlog.
    return ::listen(svr_sock_, backlog) == 0;
}

void GatedServer::halt() {
    stop();
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    room_.notify_all();
    ready_.notify_all();
    wake();
}

bool GatedServer::process_and_close_socket(socket_t sock) {
    admit(sock);
    return true;
}

void GatedServer::start() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = false;
    }
    gate_ = std::thread([this] { watch(); });
    for (std::size_t k = 0; k < std::max<std::size_t>(1, limits_.workers); ++k) {
        workers_.emplace_back([this] { work(); });
    }
}

void GatedServer::finish() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    room_.notify_all();
    ready_.notify_all();
    wake();
    for (auto& worker : workers_) worker.join();
    workers_.clear();
    gate_.join();
    const std::lock_guard lock(mutex_);
    arriving_.clear();
    heads_.clear();
    open_ = 0;
}

void GatedServer::wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
}

void GatedServer::admit(int fd) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return open_ < limits_.connections || stopping_; });
    if (stopping_) {
        ::close(fd);
        return;
    }
    ++open_;
    arriving_.push_back(std::make_unique<Connection>(fd, Clock::now() + limits_.head));
    lock.unlock();
    wake();
}

void GatedServer::release(std::unique_ptr<Connection> connection) {
    connection.reset();
    {
        const std::lock_guard lock(mutex_);
        --open_;
    }
    room_.notify_one();
}

void GatedServer::hand_back(std::unique_ptr<Connection> connection) {
    connection->started = connection->unread() > 0;
    connection->deadline = Clock::now() + (connection->started ? limits_.head : limits_.idle);
    connection->scanned = 0;
    {
        const std::lock_guard lock(mutex_);
        arriving_.push_back(std::move(connection));
    }
    wake();
}

void GatedServer::close_gently(std::unique_ptr<Connection> connection) {
    linger_on(*connection, Clock::now(), limits_.linger);
    {
        const std::lock_guard lock(mutex_);
        arriving_.push_back(std::move(connection));
    }
    wake();
}

void GatedServer::watch() {
    std::vector<std::unique_ptr<Connection>> waiting;
    std::vector<pollfd> polled;
    const auto to_workers = [&](std::unique_ptr<Connection> connection) {
        {
            const std::lock_guard lock(mutex_);
            heads_.push_back(std::move(connection));
        }
        ready_.notify_one();
    };
    while (true) {
        {
            std::unique_lock lock(mutex_);
            if (stopping_) break;
            for (auto& connection : arriving_) waiting.push_back(std::move(connection));
            arriving_.clear();
        }
        // A connection handed back may hold the next head already (sent
        // with the request before it).
        for (auto& connection : waiting) {
            if (!connection->lingering && connection->unread() > 0 && head_arrived(*connection)) {
                to_workers(std::move(connection));
            }
        }
        std::erase(waiting, nullptr);

        Clock::time_point soonest = Clock::time_point::max();
        polled.assign(1, pollfd{wake_fd_, POLLIN, 0});
        for (const auto& connection : waiting) {
            polled.push_back(pollfd{connection->fd, POLLIN, 0});
            soonest = std::min(soonest, connection->deadline);
        }
        const int timeout = soonest == Clock::time_point::max() ? -1 : milliseconds_until(soonest) + 1;
        if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) continue;
        if ((polled[0].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(wake_fd_, &count, sizeof count);
        }

        const Clock::time_point now = Clock::now();
        for (std::size_t k = 0; k < waiting.size(); ++k) {
            auto& connection = waiting[k];
            if (connection->lingering) {
                const bool input = (polled[k + 1].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
                if (now >= connection->deadline || (input && !drop_input(connection->fd))) {
                    release(std::move(connection));
                }
                continue;
            }
            if ((polled[k + 1].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
                if (connection->offset > 0) {
                    connection->received.erase(0, connection->offset);
                    connection->offset = 0;
                }
                const std::size_t before = connection->received.size();
                connection->received.resize(limits_.head_bytes);
                const ssize_t got = ::recv(connection->fd, connection->received.data() + before,
                                           limits_.head_bytes - before, MSG_DONTWAIT);
                const int error = errno;
                connection->received.resize(before + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
                if (got == 0 || (got < 0 && error != EAGAIN && error != EINTR)) {
                    release(std::move(connection));
                    continue;
                }
                if (got > 0 && !connection->started) {
                    connection->started = true;
                    // A kept-alive connection's head is timed from its first byte.
                    if (connection->answered > 0) connection->deadline = now + limits_.head;
                }
                if (head_arrived(*connection)) {
                    to_workers(std::move(connection));
                    continue;
                }
                if (connection->unread() >= limits_.head_bytes) {
                    refuse(connection->fd, 431, "the request head is too long");
                    if (refused_) refused_(431);
                    linger_on(*connection, now, limits_.linger);
                    continue;
                }
            }
            if (now >= connection->deadline) {
                if (connection->started) {
                    refuse(connection->fd, 408, "the request head did not arrive in time");
                    if (refused_) refused_(408);
                    linger_on(*connection, now, limits_.linger);
                } else {
                    release(std::move(connection));
                }
            }
        }
        std::erase(waiting, nullptr);
    }
    for (auto& connection : waiting) release(std::move(connection));
}

void GatedServer::work() {
    while (true) {
        std::unique_ptr<Connection> connection;
        bool last = false;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return stopping_ || !heads_.empty(); });
            // Heads that arrived before the stop are answered.
            if (heads_.empty()) return;
            connection = std::move(heads_.front());
            heads_.pop_front();
            last = stopping_;
        }
        if (answer(*connection, last)) {
            hand_back(std::move(connection));
        } else {
            close_gently(std::move(connection));
        }
    }
}

bool GatedServer::answer(Connection& connection, bool last) {
    ConnectionStream stream(connection, limits_);
    last = last || ++connection.answered >= limits_.requests_per_connection;
    bool closed = false;
    answer_closes = false;
    // The library catches what the handlers throw; what it throws itself
    // (out of memory) ends this connection, not the server.
    try {
        const bool answered = process_request(stream, last, closed, nullptr);
        return answered && !closed && !last && !answer_closes;
    } catch (...) {
        return false;
    }
}

}  // namespace quorvelin::serve
