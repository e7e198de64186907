#include "fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/encoding.h"
#include "server/core/server_globals.h"
#include "server/service/commands.h"
#include "server/service/database_file.h"
#include "server/service/defaults.h"

namespace fuzz {

namespace {

// The command thread's budgets: a command name, then one request's arguments.
constexpr std::uint64_t max_name_bytes = 4 + 1024;
constexpr std::uint64_t max_request_bytes = 4u << 20;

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

void serve_one_request(buffered_stream& connection, zr_core_base& core, Login_State& login,
                       bool& authenticated) {
    std::string name;
    connection.set_read_budget(max_name_bytes);
    connection >> name;
    const Command* command = find_command(name);
    if (command == nullptr) {
        connection.clear_read_budget();
        connection << status::unknown_command;
        connection.flush();
        return;
    }
    connection.set_read_budget(max_request_bytes);
    Execute_Step execute = command->read_request(connection);
    connection.clear_read_budget();

    memory_stream reply;
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        memory_stream results;
        Command_Context context{core, login, authenticated, results, &lock};
        const std::int32_t result = execute(context);
        reply << result;
        if (result == status::done && !results.bytes().empty())
            reply.write(results.bytes().data(), static_cast<int>(results.bytes().size()));
    }
    connection.write(reply.bytes().data(), static_cast<int>(reply.bytes().size()));
    connection.flush();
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
        core.scan_processes();
        core.account_time();
        core.close_forbidden_programs();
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
