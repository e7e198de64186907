#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// A loopback relay between one client and a server port that records every byte the client
// sends, so that a test can check the exact requests that reached the real server.
class RecordingRelay {
  public:
    // Listens on a free loopback port and forwards its one client to `server_port`.
    explicit RecordingRelay(uint16_t server_port);
    // Joins the relay thread, which ends when either side closes.
    ~RecordingRelay();
    RecordingRelay(const RecordingRelay&) = delete;
    RecordingRelay& operator=(const RecordingRelay&) = delete;

    uint16_t port() const { return port_; }
    // Everything the client sent so far.
    std::string sent() const;

  private:
    void run();

    int listen_fd_ = -1;
    uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::string sent_;  // guarded by mutex_
    uint16_t server_port_;
    std::thread thread_;
};
