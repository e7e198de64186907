/*
 * Decodes the bytes the relay recorded back into rule requests, and lets the editors' fixture log
 * in and then see only the requests sent after it.
 */
#include "editor_server.h"

#include "common/encoding.h"

std::vector<SentRequest> decode_rule_requests(const std::string& bytes) {
    std::vector<SentRequest> out;
    memory_stream s(bytes);
    while (s.bytes_left().value_or(0) > 0) {
        SentRequest r;
        r.command = read_string(s);
        // The arguments of other commands are not decoded, so such a command is kept by name alone
        // and ends the list.
        if (r.command != "get rule" && r.command != "set rule") {
            out.push_back(r);
            break;
        }
        r.id = read_int32(s);
        // Only "set rule" carries a rule after the id.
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

void EditorServer::log_in() {
    EXPECT_TRUE(ServerSession::log_in());
    // Discards what the login itself sent.
    since_mark();
}
