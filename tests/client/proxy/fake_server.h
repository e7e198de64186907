#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/proxy/core_client.h"
#include "common/mstream.h"
#include "common/program.h"
#include "common/smstream.h"
#include "platform/socket.h"

// A scripted stand-in for the server: a loopback listener that accepts one client and plays a
// script of expected request bytes and canned replies. Every difference from the script is
// recorded, never thrown, and checked by the test once the client has gone.

// Builds protocol bytes with the shared encoders: bytes([](mstream& s) { write_int32(s, ...); }).
template <class Writer>
std::string bytes(Writer writer) {
    memory_stream s;
    writer(s);
    const std::vector<uint8_t>& b = s.bytes();
    return std::string(b.begin(), b.end());
}

// A request of a command without arguments, and a bare status reply.
std::string request(const char* command);
std::string status_bytes(int32_t code);

class FakeServer {
  public:
    struct Step {
        std::string expect;        // the request bytes the client must send next
        std::string reply;         // sent once they have arrived
        bool close_after = false;  // close the connection after the reply
    };

    // Listens on a free loopback port and serves the script on a thread of its own.
    explicit FakeServer(std::vector<Step> script);
    // Joins the thread; the client must have closed its connection (or the script closed it).
    ~FakeServer();

    uint16_t port() const { return port_; }

    // Waits until the client closed the connection and the thread has ended, then returns the
    // differences found: "" when the client sent exactly the script and nothing more.
    std::string finish();

  private:
    void serve();

    std::vector<Step> script_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::string problems_;  // written by the thread only, read after join
    std::thread thread_;
};

// ---- Script builders -------------------------------------------------------------------------

using Step = FakeServer::Step;

// The four bytes of a 32-bit value.
std::string i32(int32_t value);
// A request of a command followed by 32-bit arguments.
std::string request_ids(const char* command, std::initializer_list<int32_t> ids);
// The encodings of a string, a rule and a program.
std::string string_bytes(const std::string& value);
std::string rule_bytes(const rule& r);
std::string program_bytes(const program& p);
// A "get property" request with its key and default.
std::string get_property_request(const std::string& key, const std::string& def);
// The rule an added game gets of its own: one day with ten years' allowance.
rule added_game_rule();
// One script after the other.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b);
// A reply of status 0 followed by the result bytes.
Step ok(std::string expect, std::string result = {});
// A reply of a non-zero status alone.
Step refuse(std::string expect, int32_t code);
// What a proxy's reload asks: the four counts and, when their counts are not 0, the two root
// groups.
std::vector<Step> reload_steps(int32_t programs, int32_t rules, int32_t program_groups,
                               int32_t locker_groups, const program_group& root_programs = {},
                               const locker_group& root_lockers = {});

// A fake server with a client stream connected to it and, once `start`ed, the proxy on it.
// Members are destroyed client first, then the stream (which closes), then the server (which
// joins), so a failing test never hangs.
class ScriptedSession {
  public:
    explicit ScriptedSession(std::vector<Step> script)
        : server(std::move(script)), stream(platform::loopback_address(server.port())) {
        stream.open();
    }
    // Builds the proxy, which runs its reload at once.
    CoreClient& start() { return client.emplace(stream); }
    // Closes the client side and returns the script's differences ("" when none).
    std::string finish() {
        stream.close();
        return server.finish();
    }

    FakeServer server;
    smstream stream;
    std::optional<CoreClient> client;
};
