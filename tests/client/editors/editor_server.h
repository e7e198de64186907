// The real server program behind a recording relay, for the editors' tests: a proxy logged in
// as the administrator, and the requests it sent decoded back into commands and rules.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/proxy/core_client.h"
#include "common/record_io.h"
#include "relay.h"

// One request of the rule commands, as the server received it.
struct SentRequest {
    std::string command;
    int32_t id = 0;
    std::optional<rule> record;  // the rule of a "set rule"
};

// Decodes "get rule" and "set rule" requests; any other command ends the list with its name.
std::vector<SentRequest> decode_rule_requests(const std::string& bytes);

// "get rule 19" / "set rule 19" for each request, for readable comparisons.
std::vector<std::string> request_names(const std::vector<SentRequest>& requests);

// The real server program on a temporary installation, run by the editor_test_server helper.
class ServerProcess {
  public:
    ServerProcess(const std::string& login, const std::string& password);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    uint16_t port() const { return port_; }

  private:
    std::string dir_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

class EditorServer : public ::testing::Test {
  protected:
    static constexpr const char* kLogin = "admin";
    static constexpr const char* kPassword = "s3cret-pass";

    EditorServer();
    ~EditorServer() override;

    // Logs the proxy in and forgets what was sent so far.
    void log_in();
    // The requests sent since the last call (or since `log_in`).
    std::vector<SentRequest> sent();
    // A second, separate administrator connection, as another client would be; made once (the
    // server serves only a few connections at a time).
    CoreClient& other_client();

    ServerProcess server;
    RecordingRelay relay;
    smstream stream;
    std::optional<CoreClient> core;

  private:
    size_t mark_ = 0;
    std::unique_ptr<smstream> other_stream_;
    std::unique_ptr<CoreClient> other_;
};
