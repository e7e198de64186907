// Test helpers for the control protocol: a client over the client-role socket stream, and a
// server made of two command threads on a fresh core inside the test process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/encoding.h"
#include "common/record_io.h"
#include "common/smstream.h"
#include "server/service/auth.h"
#include "server/service/server_thread.h"

class database_saver;
class zr_core_base;

// The shared encoding of each kind of value a test sends or reads.
namespace protocol_values {
inline void write_value(mstream& s, int32_t value) {
    write_int32(s, value);
}
inline void write_value(mstream& s, const std::string& value) {
    write_string(s, value);
}
inline void write_value(mstream& s, boost::gregorian::date value) {
    write_date(s, value);
}
inline void write_value(mstream& s, const program& value) {
    write_program(s, value);
}
inline void write_value(mstream& s, const program_group& value) {
    write_program_group(s, value);
}
inline void write_value(mstream& s, const locker_group& value) {
    write_locker_group(s, value);
}
inline void write_value(mstream& s, const rule& value) {
    write_rule(s, value);
}
inline void write_value(mstream& s, const subrule_link& value) {
    write_subrule_link(s, value);
}
inline void write_value(mstream& s, const user_map& value) {
    write_user_map(s, value);
}

// The reader of each result type, by the type asked for.
template <typename T>
T read_value(mstream& s) {
    if constexpr (std::is_same_v<T, uint8_t>)
        return static_cast<uint8_t>(read_char(s));
    else if constexpr (std::is_same_v<T, int32_t>)
        return read_int32(s);
    else if constexpr (std::is_same_v<T, std::string>)
        return read_string(s);
    else if constexpr (std::is_same_v<T, std::vector<int32_t>>)
        return read_id_vector(s);
    else if constexpr (std::is_same_v<T, std::set<int32_t>>)
        return read_id_set(s);
    else if constexpr (std::is_same_v<T, program>)
        return read_program(s);
    else if constexpr (std::is_same_v<T, program_map>)
        return read_program_map(s);
    else if constexpr (std::is_same_v<T, program_group>)
        return read_program_group(s);
    else if constexpr (std::is_same_v<T, program_group_map>)
        return read_program_group_map(s);
    else if constexpr (std::is_same_v<T, locker_group>)
        return read_locker_group(s);
    else if constexpr (std::is_same_v<T, locker_group_map>)
        return read_locker_group_map(s);
    else if constexpr (std::is_same_v<T, rule>)
        return read_rule(s);
    else if constexpr (std::is_same_v<T, rule_map>)
        return read_rule_map(s);
    else if constexpr (std::is_same_v<T, user_map>)
        return read_user_map(s);
    else if constexpr (std::is_same_v<T, history>)
        return read_history(s);
    else
        static_assert(sizeof(T) == 0, "no reader for this type");
}
}  // namespace protocol_values

// One client connection. Requests are written with the shared encodings; `status` flushes and
// reads the reply's status, and `read` the results after it.
class protocol_client {
  public:
    // Connects to 127.0.0.1:port, retrying for up to five seconds; throws when it cannot.
    explicit protocol_client(uint16_t port);

    // Writes a command name and its arguments (not flushed).
    template <typename... Args>
    protocol_client& send(const std::string& command, const Args&... args) {
        write_string(stream_, command);
        (protocol_values::write_value(stream_, args), ...);
        return *this;
    }

    // Writes arguments only (not flushed).
    template <typename... Args>
    protocol_client& send_args(const Args&... args) {
        (protocol_values::write_value(stream_, args), ...);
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
        return protocol_values::read_value<T>(stream_);
    }

    // "get progs count": the count, or -1 when the status is not 0.
    int32_t progs_count();

    // "auth": true for status 0.
    bool login(const std::string& name, const std::string& password);

    // Logs in with `name` and `password`, sets each property, then logs out: true when every
    // request was answered 0. How the tests prepare a server for a client (first run done, no
    // tip of the day, ...). To end the first run, `name` and `password` are first stored as the
    // administrator's own login, as the client's set-up does, and so work afterwards too.
    bool set_as_administrator(const std::string& name, const std::string& password,
                              const std::vector<std::pair<std::string, std::string>>& properties);

    // True when the server has closed the connection: a read ends without a byte.
    bool closed_by_server();

    smstream& stream() { return stream_; }
    void close() { stream_.close(); }

  private:
    smstream stream_;
};

// A command-thread pair on a fresh core (fake clock, processes and tones) as g_core, listening
// on a free loopback port. The core holds the contents of a new database. The threads save
// changes with `saver` (which must outlive the server) before they answer; without one nothing
// is saved. There is no main cycle. Only one may exist at a time, since it owns g_core.
class local_server {
  public:
    explicit local_server(std::optional<Default_Login> login = std::nullopt,
                          database_saver* saver = nullptr);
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

// A game controlled as the Games page adds one: `game_rule` as a rule of its own ("add rule"),
// then the program "Game" at `path` under it ("add prog"). The ids of both; zeros when the
// server refused either.
struct controlled_game {
    int32_t program_id = 0;
    int32_t rule_id = 0;
};
controlled_game add_controlled_game(protocol_client& client, const std::string& path,
                                    const rule& game_rule);
// Takes every allowed interval from the rule, so that it blocks its programs at all times:
// true when the server made the change.
bool block_rule(protocol_client& client, int32_t rule_id);

#include "server/core/server_globals.h"

template <typename F>
auto local_server::with_core(F f) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return f(*g_core);
}
