#include "editor_server.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "common/encoding.h"
#include "platform/socket.h"
#include "platform/spawn.h"

std::vector<SentRequest> decode_rule_requests(const std::string& bytes) {
    std::vector<SentRequest> out;
    memory_stream s(bytes);
    while (s.bytes_left().value_or(0) > 0) {
        SentRequest r;
        r.command = read_string(s);
        if (r.command != "get rule" && r.command != "set rule") {
            out.push_back(r);
            break;
        }
        r.id = read_int32(s);
        if (r.command == "set rule") r.record = read_rule(s);
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<std::string> request_names(const std::vector<SentRequest>& requests) {
    std::vector<std::string> out;
    for (const SentRequest& r : requests) out.push_back(r.command + " " + std::to_string(r.id));
    return out;
}

ServerProcess::ServerProcess(const std::string& login, const std::string& password) {
    char pattern[] = "/tmp/pladorn-editor-test-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("no temporary folder");
    dir_ = pattern;
    const std::string port_file = dir_ + "/port";
    platform::spawn_request request;
    request.argv = {EDITOR_TEST_SERVER, port_file, login, password};
    request.env = platform::current_environment();
    pid_ = platform::spawn_process(request);
    for (int attempt = 0; attempt < 200 && port_ == 0; ++attempt) {
        std::ifstream in(port_file);
        unsigned port = 0;
        if (in >> port)
            port_ = static_cast<uint16_t>(port);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (port_ == 0) throw std::runtime_error("the test server did not start");
}

ServerProcess::~ServerProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

EditorServer::EditorServer()
    : server(kLogin, kPassword),
      relay(server.port()),
      stream(platform::loopback_address(relay.port())) {
    stream.open();
    core.emplace(stream);
}

EditorServer::~EditorServer() {
    core.reset();
    stream.close();
    other_.reset();
    if (other_stream_) other_stream_->close();
}

void EditorServer::log_in() {
    EXPECT_TRUE(core->auth(kLogin, kPassword));
    sent();
}

std::vector<SentRequest> EditorServer::sent() {
    // The relay forwards on its own thread; what the server answered has certainly passed it.
    const std::string all = relay.sent();
    std::string fresh = all.substr(mark_);
    mark_ = all.size();
    return decode_rule_requests(fresh);
}

CoreClient& EditorServer::other_client() {
    if (!other_) {
        other_stream_ = std::make_unique<smstream>(platform::loopback_address(server.port()));
        other_stream_->open();
        other_ = std::make_unique<CoreClient>(*other_stream_);
        EXPECT_TRUE(other_->auth(kLogin, kPassword));
    }
    return *other_;
}
