// A stand-in for the server that answers every request of the client with a well-framed but
// hostile reply drawn from a seeded generator: negative and huge limits and used times,
// intervals that end before they start, unknown and missing rules, counts that disagree with
// lists, names that are not UTF-8, long strings within the decoders' bounds, and property values
// that are not what their keys promise. With `break_framing` set, a reply now and then breaks
// the framing or the bounds instead (status 5, an oversized length, a cut connection), which
// the client must treat as a lost server.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "common/smstream.h"

class hostile_server {
  public:
    hostile_server(uint32_t seed, bool break_framing);
    // Stops the thread (closing the connection) and joins it.
    ~hostile_server();
    hostile_server(const hostile_server&) = delete;
    hostile_server& operator=(const hostile_server&) = delete;

    uint16_t port() const { return port_; }
    // Requests answered so far (thread-safe).
    long requests() const { return requests_.load(); }
    // True once a reply broke the framing on purpose (thread-safe).
    bool broke() const { return broke_.load(); }
    // Commands the server could not parse; "" when none. Read after the destructor's join, or
    // after the client has gone.
    std::string problems() const;

  private:
    void serve();
    // Reads the arguments of one command; false for a command it does not know.
    bool read_arguments(const std::string& command);
    // Writes the reply to one command.
    void reply(const std::string& command);

    std::mt19937 rng_;
    bool break_framing_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    smstream stream_;
    std::atomic<long> requests_{0};
    std::atomic<bool> broke_{false};
    std::string problems_;  // the thread's until joined
    std::thread thread_;
};
