// What a local program without the administrator login can make the server program do: it may
// store the unprotected properties, but it must not make the server write and sync its database
// at every request, nor grow the log with every bad request, nor keep a well-formed client
// waiting.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "protocol_client.h"
#include "server_fixture.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// A field of /proc/<pid>/io ("wchar", "write_bytes").
std::uint64_t io_field(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value)
        if (key == name + ":") return value;
    ADD_FAILURE() << "no " << name << " in /proc/" << pid << "/io";
    return 0;
}

// About 0.8 MB of properties stored without the login, then one small property set as fast as
// the server answers for 5 s: the server writes no more than the main cycle's saves would, at
// most three database images a second. Counted from what the server wrote through system calls
// (wchar, which counts on any file system; write_bytes counts only what reaches a disk) less the
// replies it sent.
TEST(GuestLoad, ChangesWithoutTheLoginAreSavedWithTheMainCycle) {
    running_server server({{"admin", "secret"}});
    protocol_client guest(server.port());
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(guest.call("set property", "guest.ballast." + std::to_string(i),
                             std::string(64 << 10, 'g')),
                  0);
    std::this_thread::sleep_for(1200ms);  // the ballast saved by the cycle
    const auto image_bytes = static_cast<double>(
        temp_installation::read_file(server.installation().database_path()).size());
    ASSERT_GT(image_bytes, 750e3);

    const pid_t pid = server.child().pid();
    const std::uint64_t wrote_before = io_field(pid, "wchar");
    const std::uint64_t disk_before = io_field(pid, "write_bytes");
    const auto start = steady_clock::now();
    std::uint64_t requests = 0;
    while (steady_clock::now() - start < 5s) {
        ASSERT_EQ(
            guest.call("set property", std::string("guest.small"), std::to_string(requests % 1000)),
            0);
        ++requests;
    }
    const double seconds = std::chrono::duration<double>(steady_clock::now() - start).count();
    const std::uint64_t wrote = io_field(pid, "wchar") - wrote_before - 4 * requests;
    const std::uint64_t disk = io_field(pid, "write_bytes") - disk_before;
    const double images_per_second = static_cast<double>(wrote) / image_bytes / seconds;
    std::printf("%llu requests in %.1f s; %.2f images a second written; %llu bytes to the disk\n",
                static_cast<unsigned long long>(requests), seconds, images_per_second,
                static_cast<unsigned long long>(disk));
    EXPECT_GT(requests, 50u);
    EXPECT_LE(images_per_second, 3.0);
    EXPECT_LE(static_cast<double>(disk), 3.0 * image_bytes * seconds);

    // The last value is saved by the cycle within half a second or so.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(
        load_database_file(server.installation().database_path())->get_property("guest.small", ""),
        std::to_string((requests - 1) % 1000));
}

// Four programs send bad frames (a string length of -1) on new connections as fast as they can
// for 10 s: the log grows by at most 64 KiB, and a well-formed client's requests are answered
// within a second throughout.
TEST(GuestLoad, BadRequestsCannotFloodTheLogNorHoldUpAClient) {
    running_server server({{"admin", "secret"}});
    const std::string log_path = server.installation().log_path();
    const auto log_before = temp_installation::read_file(log_path).size();
    std::atomic<bool> stop{false};
    std::atomic<long> bad{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i) {
        senders.emplace_back([&] {
            const sockaddr_in address = platform::loopback_address(server.port());
            while (!stop.load()) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd < 0) continue;
                if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
                    0) {
                    const unsigned char frame[] = {0xff, 0xff, 0xff, 0xff};
                    if (::send(fd, frame, sizeof frame, MSG_NOSIGNAL) == sizeof frame) ++bad;
                    char byte;
                    ::recv(fd, &byte, 1, 0);  // until the server closes it
                }
                ::close(fd);
            }
        });
    }

    std::chrono::microseconds slowest{0};
    int answered = 0;
    {
        protocol_client client(server.port());
        const auto start = steady_clock::now();
        while (steady_clock::now() - start < 10s) {
            const auto sent = steady_clock::now();
            ASSERT_GE(client.progs_count(), 0);
            slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::microseconds>(
                                            steady_clock::now() - sent));
            ++answered;
            std::this_thread::sleep_for(50ms);
        }
    }
    stop = true;
    for (auto& t : senders) t.join();

    const std::string log = temp_installation::read_file(log_path);
    std::printf("%ld bad requests, %d answers, slowest %lld us, log grew %zu bytes\n", bad.load(),
                answered, static_cast<long long>(slowest.count()), log.size() - log_before);
    EXPECT_GT(bad.load(), 100);
    EXPECT_LT(slowest, 1s);
    EXPECT_LE(log.size() - log_before, 64u << 10);
    EXPECT_NE(log.find("Bad request, connection closed: "), std::string::npos) << log;
}

}  // namespace
