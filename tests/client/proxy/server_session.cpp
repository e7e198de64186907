/*
 * Sets up a server with the test login, optionally a RecordingRelay in front of it, a stream to
 * the relay or the server, and a CoreClient on that stream. since_mark() returns the suffix of the
 * recorded bytes after the previous mark. other_client() lazily opens a second, logged-in client
 * straight to the server.
 */
#include "server_session.h"

#include <gtest/gtest.h>

namespace {

std::optional<RecordingRelay> relay_for(ServerSession::route way, uint16_t server_port) {
    if (way == ServerSession::route::recorded)
        return std::optional<RecordingRelay>(std::in_place, server_port);
    return std::nullopt;
}

}  // namespace

// relay_for needs server.port() and the stream needs the relay's port, so this relies on server
// and relay being built first.
ServerSession::ServerSession(route way)
    : server(std::make_pair(std::string(kLogin), std::string(kPassword))),
      relay(relay_for(way, server.port())),
      stream(platform::loopback_address(relay ? relay->port() : server.port())) {
    stream.open();
    core.emplace(stream);
}

ServerSession::~ServerSession() {
    // Clients are destroyed before the streams they were built on are closed.
    core.reset();
    stream.close();
    other_.reset();
    if (other_stream_) other_stream_->close();
}

std::string ServerSession::since_mark() {
    if (!relay) return "";
    // The relay forwards on its own thread; what the server answered has certainly passed it.
    const std::string all = relay->sent();
    std::string fresh = all.substr(mark_);
    mark_ = all.size();
    return fresh;
}

CoreClient& ServerSession::other_client() {
    if (!other_) {
        other_stream_ = std::make_unique<smstream>(platform::loopback_address(server.port()));
        other_stream_->open();
        other_ = std::make_unique<CoreClient>(*other_stream_);
        EXPECT_TRUE(other_->auth(kLogin, kPassword));
    }
    return *other_;
}
