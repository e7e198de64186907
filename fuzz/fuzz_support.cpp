#include "fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/encoding.h"
#include "server/core/server_globals.h"
#include "server/service/database_file.h"
#include "server/service/defaults.h"

namespace fuzz {

namespace {

// The socket stream's buffer size, so reads are split as on a connection.
constexpr int connection_buffer_bytes = 20480;

}  // namespace

void fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

input_connection::input_connection(const std::uint8_t* data, std::size_t size)
    : buffered_stream(connection_buffer_bytes), data_(data), size_(size) {}

int input_connection::raw_read(void* destination, int count) {
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), size_ - next_);
    if (n > 0) std::memcpy(destination, data_ + next_, n);
    next_ += n;
    return static_cast<int>(n);
}

int input_connection::raw_write(const void*, int count) {
    written_ += static_cast<std::uint64_t>(count);
    return count;
}

std::unique_ptr<zr_core> new_database_core(const fake_world& world) {
    auto core = std::make_unique<zr_core>(world.services());
    fill_new_database(*core);
    return core;
}

void run_main_cycle(zr_core& core, fake_world& world, int passes) {
    std::vector<platform::ProcessInfo> running;
    pid_t pid = 100;
    for (const auto& [id, p] : core.program_map)
        for (const std::string& path : p.paths) {
            running.push_back({pid++, path});
            if (running.size() >= 64) break;
        }
    world.processes->set_processes(running);
    std::lock_guard lock(g_mutex);
    for (int i = 0; i < passes; ++i) {
        core.run_pass();
        (void)core.kill_message_pending();
        world.clock->advance(boost::posix_time::seconds(1));
    }
}

void check_database_round_trip(zr_core& core) {
    std::vector<std::uint8_t> first;
    {
        std::lock_guard lock(g_mutex);
        first = encode_database(core);
    }
    // Loading re-evaluates the rules and may raise counters, so the image of a loaded core is
    // compared with the image of that image loaded again: saving must reach a fixed point.
    auto reload = [](const std::vector<std::uint8_t>& image) {
        fake_world world;
        auto loaded = std::make_unique<zr_core>(world.services());
        try {
            decode_database(image, *loaded);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "saved database does not load: %s\n", e.what());
            fail("a saved database must load");
        }
        // Whether a rule blocks and its time left are worked out anew by every load; in a
        // cycle of rules they depend on the stored results, so they are left out of the check.
        std::lock_guard lock(g_mutex);
        for (auto& [id, r] : loaded->rule_map) {
            r->blocked.clear();
            r->time_left.clear();
        }
        return encode_database(*loaded);
    };
    const std::vector<std::uint8_t> second = reload(first);
    const std::vector<std::uint8_t> third = reload(second);
    if (second != third) {
        size_t at = 0;
        while (at < second.size() && at < third.size() && second[at] == third[at]) ++at;
        std::fprintf(stderr, "images of %zu and %zu bytes differ from byte %zu\n", second.size(),
                     third.size(), at);
        fail("saving a loaded database must be stable");
    }
}

}  // namespace fuzz
