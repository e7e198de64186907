/*
 * Implements the test client and the in-process server declared in protocol_client.h. A request
 * goes out through `send`, which only buffers, then `status`, which flushes and reads the 32-bit
 * status, and then `read` for each result. The helpers `add_controlled_game` and `block_rule` read
 * every result before sending the next request, so the stream stays aligned. `local_server` puts a
 * fresh core in g_core under g_mutex and starts two `Server_Thread`s that share one listening
 * socket and one `Login_State`. Its destructor stops them before resetting g_core.
 */
#include "protocol_client.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/beep.h"
#include "platform/clock.h"
#include "platform/processes.h"
#include "platform/socket.h"
#include "platform/testing/fake_beep.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/fake_processes.h"
#include "server/core/server_globals.h"
#include "server/core/zr_core.h"
#include "server/service/defaults.h"

// Each attempt reopens the stream. 50 attempts with 100 ms between them give about five seconds
// before the constructor throws.
protocol_client::protocol_client(uint16_t port) : stream_(platform::loopback_address(port)) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        stream_.open();
        if (stream_.is_connected()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("cannot connect to the server");
}

protocol_client& protocol_client::send_raw(const std::vector<uint8_t>& bytes) {
    // The size is cast to int, so a byte vector must fit that range.
    stream_.write(bytes.data(), static_cast<int>(bytes.size()));
    return *this;
}

int32_t protocol_client::status() {
    // The flush is needed because `send` only buffers: without it the read would wait for an
    // answer to a request the server never received.
    stream_.flush();
    return read<int32_t>();
}

int32_t protocol_client::progs_count() {
    // A count follows only status 0. On any other status nothing more is read, and -1 is returned
    // in place of the count.
    if (call("get progs count") != 0) return -1;
    return read<int32_t>();
}

bool protocol_client::login(const std::string& name, const std::string& password) {
    return call("auth", name, password) == 0;
}

bool protocol_client::set_as_administrator(
    const std::string& name, const std::string& password,
    const std::vector<std::pair<std::string, std::string>>& properties) {
    // When this first login is refused, nothing is stored and false is returned.
    if (!login(name, password)) return false;
    // The first run ends only once the administrator's own login is stored, and the installation's
    // login ends with it: as the client's set-up does, the pair is stored and logged in with first.
    for (const auto& [key, value] : properties) {
        // Only a "first_run" entry whose value is not "y" triggers this. For example,
        // {"first_run", "n"} stores the pair and logs in again before the second loop sets
        // "first_run" itself.
        if (key != "first_run" || value == "y") continue;
        if (call("set property", std::string("user.username"), name) != 0 ||
            call("set property", std::string("user.password"), password) != 0 ||
            !login(name, password))
            return false;
    }
    // The second loop sends every pair in the given order, including "first_run", so the first run
    // ends after the administrator's login is stored.
    for (const auto& [key, value] : properties)
        if (call("set property", key, value) != 0) return false;
    return call("logout") == 0;
}

bool protocol_client::closed_by_server() {
    try {
        stream_.flush();
        // One byte is read after flushing: a byte means the connection is still open, and a
        // stream_exception means the read ended without one.
        read<uint8_t>();
        return false;
    } catch (const stream_exception&) {
        return true;
    }
}

std::vector<uint8_t> bytes_of_int32(int32_t value) {
    // The value is taken as unsigned so that the shifts give the low byte first. For example, 1
    // gives {1, 0, 0, 0} and -1 gives {255, 255, 255, 255}.
    const auto u = static_cast<uint32_t>(value);
    return {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
            static_cast<uint8_t>(u >> 24)};
}

controlled_game add_controlled_game(protocol_client& client, const std::string& path,
                                    const rule& game_rule) {
    if (client.call("add rule", game_rule) != 0) return {};
    // The new rule's id is read before "add prog" is sent, both to keep the stream aligned and to
    // put the program under that rule.
    const auto rule_id = client.read<int32_t>();
    program p;
    p.name = "Game";
    p.paths = {path};
    p.rule_id = rule_id;
    if (client.call("add prog", p) != 0) return {};
    return {client.read<int32_t>(), rule_id};
}

bool block_rule(protocol_client& client, int32_t rule_id) {
    if (client.call("get rule", rule_id) != 0) return false;
    // The rule is fetched first so that every field except the intervals is sent back as it
    // stands.
    rule blocking = client.read<rule>();
    blocking.intervals.clear();
    return client.call("set rule", rule_id, blocking) == 0;
}

local_server::local_server(std::optional<Default_Login> login, database_saver* saver) {
    core_services services{std::make_shared<platform::FakeClock>(),
                           std::make_shared<platform::FakeProcesses>(),
                           std::make_shared<platform::FakeToneSink>()};
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_core = std::make_unique<zr_core>(services);
        fill_new_database(*g_core);
    }
    // Port 0 lets the system choose a free port, and `bound_port` reads which one it chose.
    listen_fd_ = platform::make_listener(0, 2);
    port_ = platform::bound_port(listen_fd_);
    // Both threads share one login state.
    auto shared = std::make_shared<Login_State>(std::move(login));
    for (int i = 0; i < 2; ++i) {
        threads_.push_back(std::make_unique<Server_Thread>(listen_fd_, shared, saver));
        threads_.back()->start();
    }
}

local_server::~local_server() {
    // The threads are stopped before the socket is closed and g_core is reset, so no command
    // thread can still use the core when it is destroyed.
    stop();
    platform::close_socket(listen_fd_);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_core.reset();
}

void local_server::stop() {
    for (auto& thread : threads_) thread->stop();
}
