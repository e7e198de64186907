// Feeds the fuzzer's bytes to the server as one client connection: the command names, the
// request of every command and its execution on a core that holds a new database. The first
// byte says whether the connection starts logged in, so that the administrator's commands are
// reached without a password hash on every input. Whatever the requests did, the main cycle
// must then run and the database must save and load again.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "fuzz_support.h"
#include "server/core/log.h"
#include "server/core/server_globals.h"
#include "server/service/server_thread.h"

namespace {

// Requests per input, so that a long input of tiny requests stays fast.
constexpr int max_requests = 200;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Log lines are escaped and written as in the server; /dev/null keeps them from piling up.
    g_log.open_file("/dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool logged_in = (data[0] & 1) != 0;
    fuzz::fake_world world;
    std::unique_ptr<zr_core> core = fuzz::new_database_core(world);
    Login_State login(Default_Login{"admin", "secret"});
    Connection_Login connection_login;
    connection_login.authenticated = logged_in;

    fuzz::input_connection connection(data + 1, size - 1);
    for (int i = 0; i < max_requests && !connection.exhausted(); ++i) {
        try {
            // The pause before answering a failed login would only slow the fuzzer down.
            serve_request(connection, *core, login, connection_login,
                          [](std::chrono::milliseconds) { return true; });
        } catch (const stream_exception&) {
            break;  // malformed or cut short: the server closes the connection
        } catch (const not_found&) {
            break;
        } catch (const std::invalid_argument&) {
            break;  // refused values (a password with a NUL byte)
        } catch (const std::logic_error& e) {
            // out_of_range, length_error and the like mean a command trusted its input.
            std::fprintf(stderr, "command failed: %s\n", e.what());
            fuzz::fail("a command must not fail with a logic error");
        } catch (const std::runtime_error&) {
            break;  // the server logs it and closes the connection
        }
    }
    fuzz::run_main_cycle(*core, world, 3);
    fuzz::check_database_round_trip(*core);
    return 0;
}
