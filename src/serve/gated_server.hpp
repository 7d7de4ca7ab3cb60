#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace quorvelin::serve {

// How connections are let in and how long each may take.
struct ConnectionLimits {
    std::size_t workers = 8;        // threads that answer requests
    std::size_t connections = 512;  // open at once; further clients wait in the kernel's queue
    std::chrono::milliseconds head{std::chrono::seconds(10)};   // a request head arrives whole within this
    std::chrono::milliseconds idle{std::chrono::seconds(5)};    // between the requests of a kept-alive connection
    std::chrono::milliseconds read{std::chrono::seconds(10)};   // without a byte of a body
    std::chrono::milliseconds write{std::chrono::seconds(10)};  // without a byte of an answer taken
    std::size_t head_bytes = 64 * 1024;                         // the longest request head taken
    std::size_t requests_per_connection = 100;
    // How long what a client still sends is read and dropped after the last
    // answer on its connection, before the connection is closed.
    std::chrono::milliseconds linger{std::chrono::seconds(2)};
};

// Told of each request the gate refuses itself (408, 431), for the
// statistics; called on the gate's thread.
using GateRefusal = std::function<void(int status)>;

// The library's server with its connections behind a gate. The library
// gives each connection a thread from accept to close, so that a client
// sending its head a byte at a time, or a connection kept alive and idle,
// holds one while it says nothing; a few such clients silence the server,
// and a read timeout does not help when each byte comes just inside it.
// Here one thread (the gate) waits on every connection at once with poll,
// and hands a connection to the workers only once a whole request head has
// arrived; a head that does not arrive whole within limits.head, or an idle
// connection past limits.idle, is closed by the gate. After the answer the
// connection goes back to the gate. Workers thus wait only for bodies and
// for the clients taking answers, each within its timeout.
class GatedServer final : public httplib::Server {
public:
    GatedServer(const ConnectionLimits& limits, GateRefusal refused);
    ~GatedServer() override;
    GatedServer(const GatedServer&) = delete;
    GatedServer& operator=(const GatedServer&) = delete;

    // The queue of connections the kernel holds before they are accepted,
    // once bound: the library's is 5, past which a burst of clients is
    // answered only by the retransmissions of their connects, seconds later.
    bool widen_backlog(int backlog);

    // Stops listening; requests whose heads have arrived are answered, and
    // listen_after_bind returns once they are.
    void halt();

    struct Connection;

private:
    class Admission;

    bool process_and_close_socket(socket_t sock) override;
    void start();
    void finish();
    void admit(int fd);
    void watch();
    void work();
    // Answers one request; whether the connection may carry another.
    bool answer(Connection& connection, bool last);
    void hand_back(std::unique_ptr<Connection> connection);
    // Closes connection once the client has stopped sending (see linger).
    void close_gently(std::unique_ptr<Connection> connection);
    void release(std::unique_ptr<Connection> connection);
    void wake() const;

    ConnectionLimits limits_;
    GateRefusal refused_;
    int wake_fd_ = -1;
    std::mutex mutex_;
    std::condition_variable room_;                       // for admit: fewer than limits_.connections open
    std::condition_variable ready_;                      // for the workers: a head has arrived, or stopping
    std::vector<std::unique_ptr<Connection>> arriving_;  // for the gate: new, or answered and kept alive
    std::deque<std::unique_ptr<Connection>> heads_;      // for the workers
    std::size_t open_ = 0;
    bool stopping_ = false;
    std::thread gate_;
    std::vector<std::thread> workers_;
};

}  // namespace quorvelin::serve
