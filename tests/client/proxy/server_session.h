// The real server program on a temporary installation with a proxy connected to it: how every
// client test gets a running server. The proxy goes through a recording relay when a test
// checks the requests it sent, else straight to the server's port.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "client/proxy/core_client.h"
#include "relay.h"
#include "tests/server/service/server_fixture.h"

class ServerSession {
  public:
    // The administrator the installation starts with.
    static constexpr const char* kLogin = "admin";
    static constexpr const char* kPassword = "s3cret-pass";

    enum class route { recorded, direct };

    explicit ServerSession(route way = route::recorded);
    ~ServerSession();
    ServerSession(const ServerSession&) = delete;
    ServerSession& operator=(const ServerSession&) = delete;

    // Logs the proxy in as the administrator.
    bool log_in() { return core->auth(kLogin, kPassword); }
    // Ends the first run as the client's set-up does: logs the proxy in with the installation's
    // login, stores the same pair as the administrator's own login, logs in with that and sets
    // "first_run" to "n". The proxy stays logged in.
    bool end_first_run() {
        return log_in() && core->set_property("user.username", kLogin) &&
               core->set_property("user.password", kPassword) && log_in() &&
               core->set_property("first_run", "n");
    }
    // The bytes of the requests sent since the last call (all of them at the first call); ""
    // without the relay.
    std::string since_mark();
    // A second, separate administrator connection, as another client would be; made once (the
    // server serves only a few connections at a time).
    CoreClient& other_client();
    // Runs `act` on a proxy of a connection of its own, closed afterwards; returns its result.
    template <class Act>
    auto on_new_connection(Act act) {
        smstream other(platform::loopback_address(server.port()));
        other.open();
        CoreClient c(other);
        auto result = act(c);
        other.close();
        return result;
    }

    running_server server;
    std::optional<RecordingRelay> relay;  // only on the recorded route
    smstream stream;
    std::optional<CoreClient> core;

  private:
    size_t mark_ = 0;
    std::unique_ptr<smstream> other_stream_;
    std::unique_ptr<CoreClient> other_;
};
