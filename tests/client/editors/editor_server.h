// The real server program behind a recording relay, for the editors' tests: a proxy logged in
// as the administrator, and the requests it sent decoded back into commands and rules.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/record_io.h"
#include "server_session.h"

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

// The editors' fixture: the real server program behind the recording relay (ServerSession),
// with the requests decoded.
class EditorServer : public ::testing::Test, public ServerSession {
  protected:
    // Logs the proxy in and forgets what was sent so far.
    void log_in();
    // The requests sent since the last call (or since `log_in`).
    std::vector<SentRequest> sent() { return decode_rule_requests(since_mark()); }
};
