// Test helpers for the control protocol: a client over the client-role socket stream, and a
// server made of two command threads on a fresh core inside the test process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/smstream.h"
#include "server/service/auth.h"
#include "server/service/server_thread.h"

class zr_core_base;

// One client connection. Requests are written with the shared encodings; `status` flushes and
// reads the reply's status, and `read` the results after it.
class protocol_client {
  public:
    // Connects to 127.0.0.1:port, retrying for up to five seconds; throws when it cannot.
    explicit protocol_client(uint16_t port);

    // Writes a command name and its arguments (not flushed).
    template <typename... Args>
    protocol_client& send(const std::string& command, const Args&... args) {
        stream_ << command;
        ((stream_ << args), ...);
        return *this;
    }

    // Writes arguments only (not flushed).
    template <typename... Args>
    protocol_client& send_args(const Args&... args) {
        ((stream_ << args), ...);
        return *this;
    }

    // Writes bytes as they stand (not flushed).
    protocol_client& send_raw(const std::vector<uint8_t>& bytes);

    // Flushes what was sent and reads a 32-bit status.
    int32_t status();

    // Sends a request and returns its status.
    template <typename... Args>
    int32_t call(const std::string& command, const Args&... args) {
        send(command, args...);
        return status();
    }

    // Reads one result value.
    template <typename T>
    T read() {
        T value{};
        stream_ >> value;
        return value;
    }

    // "get progs count": the count, or -1 when the status is not 0.
    int32_t progs_count();

    // "auth": true for status 0.
    bool login(const std::string& name, const std::string& password);

    // True when the server has closed the connection: a read ends without a byte.
    bool closed_by_server();

    smstream& stream() { return stream_; }
    void close() { stream_.close(); }

  private:
    smstream stream_;
};

// A command-thread pair on a fresh core (fake clock, processes and tones) as g_core, listening
// on a free loopback port. The core holds the contents of a new database. Only one may exist
// at a time, since it owns g_core.
class local_server {
  public:
    explicit local_server(std::optional<Default_Login> login = std::nullopt);
    ~local_server();

    uint16_t port() const { return port_; }

    // Runs f(core) under g_mutex and returns its result.
    template <typename F>
    auto with_core(F f);

    // Stops both command threads (the clients' connections end).
    void stop();

  private:
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::vector<std::unique_ptr<Server_Thread>> threads_;
};

// The four little-endian bytes of a 32-bit value, for hand-made requests.
std::vector<uint8_t> bytes_of_int32(int32_t value);

#include "server/core/server_globals.h"

template <typename F>
auto local_server::with_core(F f) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return f(*g_core);
}
